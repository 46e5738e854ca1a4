// The freeze watchdog: a thread that wakes every 100 ms, records a heartbeat
// of the emulation's progress, rewrites psx_freeze_heartbeat.json, sorts
// stalls into families and writes at most one automatic freeze dump per
// family, with stack samples of the main thread. Also the fatal freeze dump
// the fatal halt and the crash handlers ask for, and the end of a run whose
// guest never comes back to the host to see a stop signal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/clock.h"

enum FreezeKind {
    FREEZE_NONE = 0,
    FREEZE_HARD = 1,
    FREEZE_REENTRY_STORM = 2,
    FREEZE_SLOW_FRAMES = 3,
    FREEZE_FATAL = 4,
    FREEZE_SPIN = 5,
};
const char* freeze_kind_name(int kind);

// One tick's view of the emulation (read without locks from the thread that
// runs the guest).
struct FreezeSnapshot {
    int64_t wall;
    uint64_t frame;
    uint64_t cycles;
    uint64_t reentry_blocks;
    uint64_t dirty_insns;
    uint32_t current_func;
    uint32_t store_pc;
    uint32_t i_stat;
    uint32_t i_mask;
    uint16_t sio_stat, sio_ctrl;
    int32_t sio_irq_pending, sio_irq_countdown, sio_card_active;
    uint64_t tx_writes;
    uint8_t in_exception;
    uint8_t mc_max_state;
    uint64_t tcp_stall_ms;
    uint16_t t1_count, t1_target;
    uint32_t t1_mode;
    uint64_t t1_irq_fired;
    uint64_t safe_points;
    uint32_t checks_since_vblank;
    uint64_t holdoff_remaining;
    uint64_t exception_entries;
    // GP0 words the GPU has taken (drawing, transfers): a game that is
    // alive draws.
    uint64_t gp0_words;
    // Sectors the CD-ROM drive has delivered: a game waiting for its
    // loading is alive too.
    uint64_t cd_sectors;
    // The game's own code has been entered: before that the BIOS boots,
    // which waits for the drive without drawing and is start-up, not a
    // spin.
    uint8_t in_game;
    // The host's own pauses (start-up, menus, the rewind strip, dialogs):
    // held while one is open; the epoch changes whenever one opens or
    // closes, so a pause between two ticks is seen too.
    uint8_t held;
    uint32_t hold_epoch;
};

constexpr int kFreezeRing = 64;

struct FreezeDumpPolicy {
    int32_t written;
    int32_t failed;
    int32_t suppressed;
    int32_t healthy_ticks;
    int32_t stall_kind;
    int32_t pending_kind;
    int32_t other_failures;
    int32_t hard_failures;
    int32_t other_done;
    int32_t hard_done;
    int32_t in_stall;
};

// The stall kind over a ring of snapshots (oldest first, `count` entries):
// the newest compared with the one 19 ticks older. A spin is a window in
// which frames go on but the guest is at one place at every tick, draws
// nothing and reads nothing from the disc.
int freeze_classify(const FreezeSnapshot* oldest_first, int count);
// 1 when a dump is to be written for this tick's kind.
int freeze_policy_decide(FreezeDumpPolicy* policy, int kind, bool fatal_recorded);
void freeze_policy_record(FreezeDumpPolicy* policy, bool written);
// "psx_freeze_dump_<tag>_<epoch>_<seq>.json"; 0 when it does not fit.
int freeze_dump_path(char* buffer, size_t size, const char* tag, long long epoch, unsigned sequence);

// The end of a run whose main thread never comes back to the host to see a
// stop signal. Judged at each tick from the signal on, while no hold comes:
// after kFreezeStopTicks ticks, once the guest's clock has run on for
// kFreezeStopGuestCycles, or the main thread has spent kFreezeStopRunNs of
// its own since the first of them: on a CPU (its CPU time) or asleep in the
// host (each tick it is seen asleep counts a tick's length). Time it waits
// for a CPU that a busy machine gives to others, or stopped by a tracer, is
// not its own.
constexpr int kFreezeStopTicks = 30;
constexpr uint64_t kFreezeStopGuestCycles = 2 * PSX_CPU_CLOCK_HZ;
constexpr int64_t kFreezeStopRunNs = 2000000000;
constexpr int64_t kFreezeTickNs = 100000000;
// How the main thread stands at a tick (as the kernel says).
enum FreezeMainState {
    FREEZE_MAIN_UNKNOWN = 0,   // cannot be read: taken as asleep
    FREEZE_MAIN_RUNNABLE = 1,  // on a CPU, or waiting for one
    FREEZE_MAIN_ASLEEP = 2,    // waiting in a system call
    FREEZE_MAIN_STOPPED = 3,   // held by a tracer or job control
};
struct FreezeStopWatch {
    int ticks;
    uint32_t epoch;
    uint64_t cycles;   // at the first tick since the signal
    int64_t run_ns;    // the main thread's CPU time then (-1 unknown)
    int64_t asleep_ns; // its ticks asleep since then
};
// 1 when the main thread is to be ended where it is. `main_run_ns` is the
// main thread's CPU time now, -1 when it cannot be read; `main_state` a
// FreezeMainState.
int freeze_stop_judge(FreezeStopWatch* watch, const FreezeSnapshot& snapshot, bool stop_signal, int64_t main_run_ns,
                      int main_state);

// Starts the watchdog thread once (tag "psx-runtime" when empty, at most 31
// characters). Must be called on the thread that runs the guest.
void freeze_watchdog_start(const char* tag);
// The host is in a loop of its own (start-up, a menu, the rewind strip, a
// dialog): the guest waits on purpose, which is no freeze. Nests; the
// ticks of a hold and the window before it classify nothing.
void freeze_watchdog_hold(bool on);
struct FreezeHold {
    FreezeHold() { freeze_watchdog_hold(true); }
    ~FreezeHold() { freeze_watchdog_hold(false); }
    FreezeHold(const FreezeHold&) = delete;
    FreezeHold& operator=(const FreezeHold&) = delete;
};
// The program ends: no heartbeat or dump is written after this returns, and
// one under way has finished (registered at exit by freeze_watchdog_start).
void freeze_watchdog_end_writes();
// Called by the guest's thread before it ends: no stack samples after it.
void freeze_watchdog_forget_main_thread();
// One watchdog step on a given snapshot (the thread gathers a real one).
void freeze_watchdog_tick_with(const FreezeSnapshot& snapshot);
FreezeSnapshot freeze_snapshot_now();
// Once per process: a dump of kind "fatal" at the moment of the call.
void crash_freeze_dump_fatal();
const FreezeDumpPolicy& freeze_policy();
// Forgets the ring, the policy and the started flag (tests).
void freeze_watchdog_reset_for_test();
