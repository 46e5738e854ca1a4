#include "host/freeze_watchdog.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/memory.h"
#include "core/timers.h"
#include "debug/dbg_rings.h"
#include "debug/services/dbg.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "host/crash_report.h"
#include "host/crash_text.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/pacer.h"
#include "host/services/crash.h"
#include "host/services/diag.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_runtime.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "psx_runtime.h"

namespace {

char g_tag[32] = "psx-runtime";
std::atomic<bool> g_started{false};
// The program is ending: the watchdog writes no more files, and the end
// waits for a write under way, so no half-written temporary is left by a
// run that ended normally.
std::atomic<bool> g_writes_ended{false};
std::atomic<bool> g_writing{false};
pthread_t g_watchdog_thread{};
constexpr int kEndWriteWaitMs = 2000;
pthread_t g_main_thread{};
// Cleared (under the mutex) before the thread that runs the guest ends, so
// that a stack sample never signals a thread that is gone.
std::atomic<bool> g_main_known{false};
std::mutex g_main_mutex;

FreezeSnapshot g_ring[kFreezeRing];
int g_ring_index = 0;
int g_ring_count = 0;
// Ticks in a row outside the host's holds (the window that classifies).
int g_live_ticks = 0;
std::atomic<int> g_hold_depth{0};
std::atomic<uint32_t> g_hold_epoch{0};
FreezeDumpPolicy g_policy{};
std::atomic<uint32_t> g_dump_sequence{0};
// The watchdog's own dumps share one buffer; a fatal halt's has a buffer of
// its own, so it is written even while the watchdog is writing one (a
// loaded machine's slow frames) and never waits for that thread, which may
// be the one that faulted.
std::atomic<bool> g_dump_busy{false};
std::atomic<bool> g_fatal_dumped{false};

char g_heartbeat[65536];
// Room for the debug rings a switch or command armed; the members after
// them need far less than kDumpTailRoom.
constexpr size_t kDumpSize = 8u << 20;
constexpr size_t kDumpTailRoom = 256u << 10;
char g_dump[kDumpSize];
char g_fatal_dump[kDumpSize];

// Stack samples: the main thread is asked by a signal to record its own
// backtrace into this buffer.
constexpr int kSampleFrames = 128;
void* g_sample_frames[kSampleFrames];
std::atomic<int> g_sample_count{-1};
int g_sample_signal = 0;

void on_sample_signal(int) {
    const int saved = errno;
    g_sample_count.store(backtrace(g_sample_frames, kSampleFrames), std::memory_order_release);
    errno = saved;
}

// Symbol names go into JSON with quotes, backslashes and controls as '_'.
void put_symbol(CrashText& t, const char* s) {
    char clean[511];
    size_t n = 0;
    for (; s && *s && n < sizeof clean - 1; ++s, ++n) {
        const unsigned char c = static_cast<unsigned char>(*s);
        clean[n] = (c < 0x20 || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    }
    clean[n] = '\0';
    t.str(clean);
}

// One sample of the main thread's stack as a JSON array; "[]" when it
// cannot be taken (unknown main thread, called on it, no answer).
void stack_sample(CrashText& t) {
    std::lock_guard<std::mutex> lock(g_main_mutex);
    if (!g_main_known || !g_sample_signal || pthread_equal(pthread_self(), g_main_thread)) {
        t.str("[]");
        return;
    }
    g_sample_count.store(-1, std::memory_order_release);
    if (pthread_kill(g_main_thread, g_sample_signal) != 0) {
        t.str("[]");
        return;
    }
    int frames = -1;
    for (int waited = 0; waited < 100 && (frames = g_sample_count.load(std::memory_order_acquire)) < 0; ++waited)
        platform_sleep_ms(1);
    if (frames <= 0) {
        t.str("[]");
        return;
    }
    t.str("[");
    for (int i = 0; i < frames; ++i) {
        const uintptr_t addr = reinterpret_cast<uintptr_t>(g_sample_frames[i]);
        if (!addr) break;
        t.str(i ? ", {\"depth\": " : "{\"depth\": ");
        t.dec(static_cast<uint64_t>(i));
        t.str(", \"addr\": \"");
        t.hex(addr, 16);
        t.str("\"");
        Dl_info info{};
        if (dladdr(g_sample_frames[i], &info)) {
            if (info.dli_sname) {
                t.str(", \"symbol\": \"");
                put_symbol(t, info.dli_sname);
                t.str("\", \"displacement\": ");
                t.dec(addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
            }
            // An overlay library is loaded from an open descriptor, so the
            // loader's name for it is /proc/self/fd/<n>: the overlay
            // runtime knows its file.
            uintptr_t base = 0;
            if (const char* library = overlay_library_at(addr, &base)) {
                t.str(", \"module\": \"");
                t.escaped(library, 518);
                t.str("\", \"rva\": ");
                t.qhex64(addr - base);
            } else if (info.dli_fname) {
                t.str(", \"module\": \"");
                t.escaped(info.dli_fname, 518);
                t.str("\", \"rva\": ");
                t.qhex64(addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
            }
        }
        t.str("}");
    }
    t.str("]");
}

void member(CrashText& t, const char* name, bool first = false) {
    t.str(first ? "{\n  \"" : ",\n  \"");
    t.str(name);
    t.str("\": ");
}

void dec_member(CrashText& t, const char* name, uint64_t v) {
    member(t, name);
    t.dec(v);
}

void sdec_member(CrashText& t, const char* name, int64_t v) {
    member(t, name);
    t.sdec(v);
}

// The emulation thread's counters, read from the watchdog's thread.
template <typename T>
T relaxed(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

void hex_member(CrashText& t, const char* name, uint32_t v, int digits = 8) {
    member(t, name);
    t.str("\"");
    t.hex(v, digits);
    t.str("\"");
}

void ring_entry(CrashText& t, const FreezeSnapshot& s) {
    t.str("{\"wall\": ");
    t.sdec(s.wall);
    t.str(", \"frame\": ");
    t.dec(s.frame);
    t.str(", \"cyc\": ");
    t.dec(s.cycles);
    t.str(", \"exc_re\": ");
    t.dec(s.reentry_blocks);
    t.str(", \"dirty_insns\": ");
    t.dec(s.dirty_insns);
    t.str(", \"cur_fn\": ");
    t.qhex32(s.current_func);
    t.str(", \"store_pc\": ");
    t.qhex32(s.store_pc);
    t.str(", \"i_stat\": ");
    t.qhex32(s.i_stat);
    t.str(", \"sio_stat\": \"");
    t.hex(s.sio_stat, 4);
    t.str("\", \"sio_ctrl\": \"");
    t.hex(s.sio_ctrl, 4);
    t.str("\", \"in_exc\": ");
    t.dec(s.in_exception);
    t.str(", \"mc_max\": ");
    t.dec(s.mc_max_state);
    t.str(", \"t1_count\": ");
    t.dec(s.t1_count);
    t.str(", \"t1_irq_fired\": ");
    t.dec(s.t1_irq_fired);
    t.str(", \"tcp_ms\": ");
    t.dec(s.tcp_stall_ms);
    t.str("}");
}

// Ring entries oldest first, four-space indent; an entry that does not fit
// ends the array early.
void ring_members(CrashText& t) {
    t.str("[");
    const int start = (g_ring_index - g_ring_count + kFreezeRing) % kFreezeRing;
    for (int k = 0; k < g_ring_count; ++k) {
        if (t.cap - t.pos < 400) break;
        t.str(k ? ",\n    " : "\n    ");
        ring_entry(t, g_ring[(start + k) % kFreezeRing]);
    }
    t.str("\n  ]");
}

void cpu_fragment(CrashText& t, CpuContext& copy) {
    static const CpuContext kZero{};
    const CpuContext* c = crash_copy_context(&copy) ? &copy : nullptr;
    member(t, "cpu");
    crash_cpu_json(t, c ? *c : kZero, true);
    member(t, "scratchpad");
    uint8_t pad[1024];
    const size_t n = crash_peek_guest(0x1F800000u, pad, 1024);
    t.str("\"");
    t.bytes(pad, n);
    t.str("\"");
    member(t, "ram_peeks");
    crash_guest_windows(t, c ? c : &kZero, false);
}

// Members shared by the heartbeat and the dump, in their order.
void progress_members(CrashText& t, const FreezeSnapshot& s, bool heartbeat) {
    member(t, "backend", true);
    t.str("\"");
    t.escaped(g_tag, 31);
    t.str("\"");
    member(t, "wall_clock_epoch");
    t.sdec(s.wall);
    dec_member(t, "frame_count", s.frame);
    dec_member(t, "psx_cycle_count", s.cycles);
    hex_member(t, "current_func", s.current_func);
    hex_member(t, "last_store_pc", s.store_pc);
    dec_member(t, "total_checks", s.safe_points);
    dec_member(t, "dispatch_count", s.checks_since_vblank);
    dec_member(t, "in_exception", s.in_exception);
    if (heartbeat) dec_member(t, "post_exception_cooldown", s.holdoff_remaining);
    dec_member(t, "exception_entries", s.exception_entries);
    dec_member(t, "exception_reentry_blocks", s.reentry_blocks);
    if (heartbeat) {
        sdec_member(t, "sio_irq_pending", s.sio_irq_pending);
        sdec_member(t, "sio_irq_countdown", s.sio_irq_countdown);
    }
    hex_member(t, "sio_stat", s.sio_stat, 4);
    hex_member(t, "sio_ctrl", s.sio_ctrl, 4);
    sdec_member(t, "sio_card_active", s.sio_card_active);
    hex_member(t, "i_stat", s.i_stat);
    hex_member(t, "i_mask", s.i_mask);
    dec_member(t, "mc_max_state", s.mc_max_state);
    dec_member(t, "tx_writes", s.tx_writes);
    dec_member(t, "dirty_ram_blocks", relaxed(g_interp.dynamic_entries));
    dec_member(t, "dirty_ram_insns", s.dirty_insns);
    dec_member(t, "dirty_pump_max_gap_insns", relaxed(g_interp.longest_gap));
    dec_member(t, "dirty_pump_count", relaxed(g_interp.forced_checks));
}

void counters_tail(CrashText& t) {
    dec_member(t, "tcp_send_stall_ms", dbg_tcp_send_stall_ms());
    dec_member(t, "tcp_clients_dropped", dbg_tcp_clients_dropped());
    // The dispatcher's bails: nested runs that unwound, those that came
    // back at their return address, and those flattened into the
    // outermost level.
    dec_member(t, "bail_first", relaxed(g_dispatch.unwind_starts));
    dec_member(t, "bail_resolved", relaxed(g_dispatch.unwind_hits));
    dec_member(t, "bail_flattened", relaxed(g_dispatch.outermost_continuations));
    // A bail that an interrupt delivery cut short: its unwinding flag was
    // cleared before it reached any level.
    dec_member(t, "bail_anomaly", irq_unwinds_cleared());
}

size_t heartbeat_text(const FreezeSnapshot& s) {
    CrashText t{g_heartbeat, sizeof g_heartbeat, 0};
    progress_members(t, s, true);
    dec_member(t, "t1_count", s.t1_count);
    dec_member(t, "t1_target", s.t1_target);
    hex_member(t, "t1_mode", s.t1_mode, 4);
    dec_member(t, "t1_clock_src", (s.t1_mode >> 8) & 3);
    dec_member(t, "t1_irq_on_target", (s.t1_mode >> 4) & 1);
    dec_member(t, "t1_irq_fired", s.t1_irq_fired);
    uint32_t site_ra = 0, wild_pc = 0, site_sp = 0, guest_sp = 0, distinct = 0;
    uint64_t top_count = 0;
    dispatch_bail_top(&site_ra, &wild_pc, &site_sp, &guest_sp, &top_count, &distinct);
    hex_member(t, "bail_top_site_ra", site_ra);
    hex_member(t, "bail_top_wild_pc", wild_pc);
    hex_member(t, "bail_top_site_sp", site_sp);
    hex_member(t, "bail_top_guest_sp", guest_sp);
    dec_member(t, "bail_top_count", top_count);
    dec_member(t, "bail_unique_keys", distinct);
    uint32_t first_ra = 0, first_pc = 0, first_frame = 0;
    int first_in_exc = 0;
    dispatch_bail_first(&first_ra, &first_pc, &first_frame, &first_in_exc);
    hex_member(t, "bail_first_site_ra", first_ra);
    hex_member(t, "bail_first_wild_pc", first_pc);
    dec_member(t, "bail_first_frame", first_frame);
    dec_member(t, "bail_first_in_exc", static_cast<uint64_t>(first_in_exc));
    // No return-address trap watch is kept in this program: its record
    // stays empty.
    dec_member(t, "ra_tw_latched", 0);
    dec_member(t, "ra_tw_site", 0);
    hex_member(t, "ra_tw_pc", 0);
    hex_member(t, "ra_tw_prev_ra", 0);
    dec_member(t, "ra_tw_frame", 0);
    dec_member(t, "ra_tw_in_exc", 0);
    hex_member(t, "ra_tw_sp", 0);
    IrqCheckCounters ic{};
    irq_check_counters(&ic);
    dec_member(t, "vblank_raise_count", irq_vblank_count());
    dec_member(t, "vblank_deliver_count", ic.deliveries_vblank);
    dec_member(t, "vblank_ack_count", relaxed(g_mem.vblank_acks));
    dec_member(t, "irq_deliver_count", ic.deliveries);
    counters_tail(t);
    dec_member(t, "automatic_freeze_dumps", static_cast<uint64_t>(g_policy.written));
    dec_member(t, "failed_freeze_dumps", static_cast<uint64_t>(g_policy.failed));
    dec_member(t, "suppressed_freeze_events", static_cast<uint64_t>(g_policy.suppressed));
    dec_member(t, "automatic_freeze_dump_limit", 2);
    member(t, "fatal");
    if (const char* reason = crash_reason()) {
        t.str("\"");
        t.escaped(reason, 382, true);
        t.str("\"");
    } else {
        t.str("null");
    }
    member(t, "ring");
    ring_members(t);
    static CpuContext copy;
    cpu_fragment(t, copy);
    t.str("\n}\n");
    return t.pos;
}

// One debug ring through its stdio writer, into the dump's buffer. A ring
// larger than the room left keeps its newest records (half as many each
// try). Stdio is not for a crash signal's handler: there every ring is
// written empty.
void ring_json(CrashText& t, void (*write)(FILE*, uint64_t), uint64_t cap) {
    const size_t room = t.pos + kDumpTailRoom < t.cap ? t.cap - t.pos - kDumpTailRoom : 0;
    for (uint64_t asked = cap; asked > 0 && room > 2 && !crash_handling_signal(); asked /= 2) {
        FILE* f = fmemopen(t.buf + t.pos, room, "w");
        if (!f) break;
        write(f, asked);
        const long length = std::fflush(f) == 0 ? std::ftell(f) : -1;
        std::fclose(f);
        if (length > 0 && static_cast<size_t>(length) + 1 < room) {
            t.pos += static_cast<size_t>(length);
            return;
        }
    }
    t.str("[]");
}

bool dump_write(const FreezeSnapshot& s, int kind) {
    const bool fatal = kind == FREEZE_FATAL;
    bool expected = false;
    if (!fatal && !g_dump_busy.compare_exchange_strong(expected, true)) return false;
    char* const buffer = fatal ? g_fatal_dump : g_dump;
    static CpuContext copies[2];
    const uint32_t seq = g_dump_sequence.fetch_add(1) + 1;
    char path[128];
    bool ok = freeze_dump_path(path, sizeof path, g_tag, static_cast<long long>(s.wall), seq) != 0;
    if (ok) {
        CrashText t{buffer, kDumpSize, 0};
        progress_members(t, s, false);
        counters_tail(t);
        dec_member(t, "present_slow_count", static_cast<uint64_t>(frame_slow_present_count()));
        dec_member(t, "present_vsync_disabled", g_host_timing.vsync_disabled_for_good ? 1 : 0);
        dec_member(t, "wedge_kind", static_cast<uint64_t>(kind));
        member(t, "wedge_kind_name");
        t.str("\"");
        t.str(freeze_kind_name(kind));
        t.str("\"");
        // The library whose function the main thread runs natively ("" when
        // none), as the run report names it.
        member(t, "native_library");
        t.str("\"");
        if (const char* library = overlay_native_library()) t.escaped(library, 1024);
        t.str("\"");
        member(t, "caps");
        t.str("{\"wtrace_all\": 262144, \"wtrace\": 65536, \"frames\": 3600, \"sio_pc\": 65536, \"thread\": 65536, "
              "\"restore\": 65536, \"fn_entry\": 65536, \"dirty_block\": 262144}");
        member(t, "heartbeat_ring");
        ring_members(t);
        // The debug interface's rings, each written by its producer (empty
        // until a command or switch arms it), up to its limit in "caps".
        const struct {
            const char* name;
            void (*write)(FILE*, uint64_t);
            uint64_t cap;
        } rings[] = {{"wtrace_all", dbg_wtrace_all_json, 262144},     {"wtrace", dbg_wtrace_json, 65536},
                     {"frame_history", dbg_frame_history_json, 3600}, {"sio_pc_trace", dbg_sio_pc_trace_json, 65536},
                     {"thread_trace", dbg_thread_trace_json, 65536},  {"restore_trace", dbg_restore_trace_json, 65536},
                     {"fn_entry", dbg_fn_entry_json, 65536},          {"dirty_block", dbg_dirty_block_json, 262144}};
        for (const auto& ring : rings) {
            member(t, ring.name);
            ring_json(t, ring.write, ring.cap);
        }
        member(t, "main_stack");
        if (kind == FREEZE_HARD) {
            stack_sample(t);
            member(t, "main_stack_samples");
            t.str("[]");
        } else if (kind != FREEZE_FATAL && g_main_known && !pthread_equal(pthread_self(), g_main_thread)) {
            t.str("[]");
            member(t, "main_stack_samples");
            t.str("[");
            for (int i = 0; i < 8; ++i) {
                if (i) {
                    t.str(",\n    ");
                    platform_sleep_ms(2);
                }
                stack_sample(t);
            }
            t.str("]");
        } else {
            t.str("[]");
            member(t, "main_stack_samples");
            t.str("[]");
        }
        cpu_fragment(t, copies[fatal ? 1 : 0]);
        ok = t.str("\n}\n") && crash_write_file_atomic(path, buffer, t.pos);
    }
    if (!fatal) g_dump_busy.store(false);
    return ok;
}

// A stop signal is acted on where the main thread comes back to the host:
// the frame step, a menu, start-up, shut-down (all but the guest's run are
// holds). A guest that never reaches its next frame (a native function
// that loops, a machine whose clock never brings a vertical blank) leaves
// the signal unseen, and the main thread is made to end the program where
// it is (freeze_stop_judge says when).
int g_end_signal = 0;
FreezeStopWatch g_stop_watch{};
// The main thread's own CPU clock: a thread a busy machine starves gets
// little of it, one that spins in the guest all of it.
clockid_t g_main_clock{};
bool g_main_clock_known = false;
// Its kernel thread id, for its state: runnable (a busy machine may keep it
// waiting), asleep in a system call, or stopped.
pid_t g_main_tid = 0;
// The main thread waits in the end signal's handler (1) while this thread
// ends the background work outside any handler: a compile's children, the
// capture writers and the last capture, with the guest standing still.
// 2 when that is done. The main thread waits at most kParkedMs.
std::atomic<int> g_parked{0};
constexpr int kParkedMs = 20000;

void on_end_signal(int) {
    // It came back to the host in the meantime: its own way out goes on.
    if (g_hold_depth.load(std::memory_order_acquire) > 0) return;
    g_parked.store(1, std::memory_order_release);
    const timespec step{0, 5 * 1000 * 1000};
    for (int waited = 0; waited < kParkedMs && g_parked.load(std::memory_order_acquire) == 1; waited += 5)
        nanosleep(&step, nullptr);
    host_end_now_by_stop_signal(platform_stop_signal());
}

// The main thread's CPU time in ns, -1 when it cannot be read.
int64_t main_thread_run_ns() {
    std::lock_guard<std::mutex> lock(g_main_mutex);
    timespec t{};
    if (!g_main_known || !g_main_clock_known || clock_gettime(g_main_clock, &t) != 0) return -1;
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The main thread's state letter from the kernel's status line of it (the
// field after the command name, which may hold any byte but ends at the
// last ')').
int main_thread_state() {
    std::lock_guard<std::mutex> lock(g_main_mutex);
    if (!g_main_known || g_main_tid <= 0) return FREEZE_MAIN_UNKNOWN;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(g_main_tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FREEZE_MAIN_UNKNOWN;
    char line[512];
    const ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0) return FREEZE_MAIN_UNKNOWN;
    line[n] = '\0';
    const char* end = std::strrchr(line, ')');
    if (!end || end[1] != ' ') return FREEZE_MAIN_UNKNOWN;
    switch (end[2]) {
        case 'R': return FREEZE_MAIN_RUNNABLE;
        case 'S':
        case 'D': return FREEZE_MAIN_ASLEEP;
        case 'T':
        case 't': return FREEZE_MAIN_STOPPED;
        default: return FREEZE_MAIN_UNKNOWN;
    }
}

void stop_watch(const FreezeSnapshot& s) {
    const bool signal = platform_stop_signal() != 0;
    // (The state is read only while there is something to judge.)
    const int state = signal && !s.held ? main_thread_state() : FREEZE_MAIN_UNKNOWN;
    if (!freeze_stop_judge(&g_stop_watch, s, signal, main_thread_run_ns(), state)) return;
    {
        std::lock_guard<std::mutex> lock(g_main_mutex);
        if (!g_main_known || !g_end_signal || pthread_kill(g_main_thread, g_end_signal) != 0) return;
    }
    // A main thread back in the host takes its own way out and never parks.
    for (int waited = 0; waited < 5000 && g_parked.load(std::memory_order_acquire) != 1; waited += 5)
        platform_sleep_ms(5);
    if (g_parked.load(std::memory_order_acquire) != 1) return;
    host_stop_background_work();
    g_parked.store(2, std::memory_order_release);
}

void* watchdog_main(void*) {
    crash_register_thread_stack();
    crash_thread_altstack();
    for (;;) {
        const FreezeSnapshot s = freeze_snapshot_now();
        // No stop signal is taken here while this thread writes: one that
        // ends the program at once is taken on another thread, which waits
        // for the write.
        sigset_t saved;
        crash_block_stop_signals(&saved);
        // Marked before the end is looked at: either the end sees this
        // write and waits for it, or this step sees the end.
        g_writing.store(true);
        if (!g_writes_ended.load()) freeze_watchdog_tick_with(s);
        g_writing.store(false);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        stop_watch(s);
        platform_sleep_ms(100);
    }
    return nullptr;
}

}  // namespace

const char* freeze_kind_name(int kind) {
    switch (kind) {
        case FREEZE_NONE: return "none";
        case FREEZE_HARD: return "hard_freeze";
        case FREEZE_REENTRY_STORM: return "reentry_storm";
        case FREEZE_SLOW_FRAMES: return "slow_frames";
        case FREEZE_FATAL: return "fatal";
        case FREEZE_SPIN: return "spin_freeze";
        default: return "unknown";
    }
}

int freeze_classify(const FreezeSnapshot* ring, int count) {
    if (count < 20) return FREEZE_NONE;
    const FreezeSnapshot& now = ring[count - 1];
    const FreezeSnapshot& then = ring[count - 20];
    const uint64_t df = now.frame > then.frame ? now.frame - then.frame : 0;
    const uint64_t dr = now.reentry_blocks > then.reentry_blocks ? now.reentry_blocks - then.reentry_blocks : 0;
    // Samples 100 ms apart of a game that waits for the vertical blank land
    // on its wait loop most of the time, so two of them match by chance:
    // a spin is the same place at every tick of the window with nothing
    // drawn and nothing read from the disc over it (a loading wait draws
    // nothing either).
    bool same = now.in_game && then.in_game && now.gp0_words == then.gp0_words && now.cd_sectors == then.cd_sectors;
    for (int i = count - 20; same && i < count; ++i)
        same = ring[i].current_func == now.current_func && ring[i].store_pc == now.store_pc &&
               ring[i].dirty_insns == now.dirty_insns;
    if (df == 0) return FREEZE_HARD;
    if (dr / df > 20000) return FREEZE_REENTRY_STORM;
    if (df < 10) return FREEZE_SLOW_FRAMES;
    if (same) return FREEZE_SPIN;
    return FREEZE_NONE;
}

int freeze_policy_decide(FreezeDumpPolicy* p, int kind, bool fatal_recorded) {
    if (fatal_recorded) return 0;
    if (kind == FREEZE_HARD || kind == FREEZE_REENTRY_STORM || kind == FREEZE_SLOW_FRAMES || kind == FREEZE_SPIN) {
        p->healthy_ticks = 0;
        if (!p->in_stall) {
            p->in_stall = 1;
            p->stall_kind = kind;
        } else if (kind == FREEZE_HARD && p->stall_kind != FREEZE_HARD) {
            p->stall_kind = FREEZE_HARD;
        } else {
            return 0;
        }
        const bool done = kind == FREEZE_HARD ? p->hard_done : p->other_done;
        if (done) {
            ++p->suppressed;
            return 0;
        }
        p->pending_kind = kind;
        return 1;
    }
    if (kind == FREEZE_NONE && p->in_stall && ++p->healthy_ticks >= 20) {
        p->in_stall = 0;
        p->healthy_ticks = 0;
        p->stall_kind = 0;
    }
    return 0;
}

void freeze_policy_record(FreezeDumpPolicy* p, bool written) {
    const bool hard = p->pending_kind == FREEZE_HARD;
    if (written) {
        ++p->written;
        (hard ? p->hard_done : p->other_done) = 1;
    } else {
        ++p->failed;
        int32_t& failures = hard ? p->hard_failures : p->other_failures;
        if (++failures >= 3) (hard ? p->hard_done : p->other_done) = 1;
        // A failed dump ends the episode so the next stalled tick tries
        // again.
        p->in_stall = 0;
        p->healthy_ticks = 0;
    }
    p->pending_kind = 0;
}

int freeze_stop_judge(FreezeStopWatch* w, const FreezeSnapshot& s, bool stop_signal, int64_t main_run_ns,
                      int main_state) {
    // No signal, or the main thread in the host (or back from it since the
    // last tick): nothing to judge, and the count starts afresh.
    if (!stop_signal || s.held || s.hold_epoch != w->epoch) {
        *w = FreezeStopWatch{};
        w->epoch = s.hold_epoch;
        return 0;
    }
    if (w->ticks++ == 0) {
        w->cycles = s.cycles;
        w->run_ns = main_run_ns;
    } else if (main_state == FREEZE_MAIN_ASLEEP || main_state == FREEZE_MAIN_UNKNOWN) {
        w->asleep_ns += kFreezeTickNs;
    }
    if (w->ticks < kFreezeStopTicks) return 0;
    // Wall time alone says nothing: a busy machine may keep a live game's
    // main thread from its next frame for seconds, runnable all along.
    // Stuck is a guest whose clock ran on with no frame step, or a main
    // thread that spent the time itself without coming back: running (a
    // native loop charges no cycles) or asleep in the host (a wait that
    // never ends). A clock set back (a state loaded) is no progress; a
    // thread clock or state that cannot be read leaves the wall time to
    // judge.
    const bool clock_ran = s.cycles > w->cycles && s.cycles - w->cycles >= kFreezeStopGuestCycles;
    const bool thread_ran =
        main_run_ns < 0 || w->run_ns < 0 || main_run_ns - w->run_ns + w->asleep_ns >= kFreezeStopRunNs;
    if (!clock_ran && !thread_ran) return 0;
    const uint32_t epoch = w->epoch;
    *w = FreezeStopWatch{};
    w->epoch = epoch;
    return 1;
}

int freeze_dump_path(char* buffer, size_t size, const char* tag, long long epoch, unsigned sequence) {
    CrashText t{buffer, size, 0};
    return t.str("psx_freeze_dump_") && t.str(tag) && t.str("_") && t.sdec(epoch) && t.str("_") && t.dec(sequence) &&
           t.str(".json");
}

FreezeSnapshot freeze_snapshot_now() {
    FreezeSnapshot s{};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    s.wall = now.tv_sec;
    s.frame = __atomic_load_n(&host_frame_count, __ATOMIC_RELAXED);
    s.cycles = cpu_cycles_now();
    s.current_func = __atomic_load_n(&current_func, __ATOMIC_RELAXED);
    s.store_pc = __atomic_load_n(&last_store_pc, __ATOMIC_RELAXED);
    s.i_stat = irq_get_stat();
    s.i_mask = irq_get_mask();
    IrqDeliveryStats st{};
    irq_delivery_stats(&st);
    s.safe_points = st.safe_points;
    s.checks_since_vblank = st.checks_since_vblank;
    s.in_exception = static_cast<uint8_t>(st.in_exception != 0);
    s.holdoff_remaining = st.holdoff_remaining;
    s.exception_entries = st.deliveries;
    s.reentry_blocks = st.blocked_reentries;
    uint16_t count = 0, target = 0;
    uint32_t mode = 0;
    uint64_t fired = 0;
    timer_get(1, &count, &target, &mode, &fired);
    s.t1_count = count;
    s.t1_target = target;
    s.t1_mode = mode;
    s.t1_irq_fired = fired;
    s.dirty_insns = interp_dirty_instructions();
    int32_t busy = 0;
    sio_get_status(&s.sio_irq_pending, &s.sio_irq_countdown, &s.sio_stat, &s.sio_ctrl, &busy);
    s.sio_card_active = busy;
    const int32_t max_state = sio_card_max_state();
    s.mc_max_state = static_cast<uint8_t>(max_state < 0 ? 0 : max_state > 255 ? 255 : max_state);
    s.tx_writes = sio_tx_write_count();
    s.gp0_words = gpu_gp0_word_count();
    s.cd_sectors = __atomic_load_n(&cdrom_state().counters.data_ready, __ATOMIC_RELAXED);
    // (A flag the guest's thread sets once; a stale read only delays it.)
    s.in_game = dispatch_game_entered() ? 1 : 0;
    s.hold_epoch = g_hold_epoch.load(std::memory_order_acquire);
    s.held = g_hold_depth.load(std::memory_order_acquire) > 0 ? 1 : 0;
    return s;
}

void freeze_watchdog_tick_with(const FreezeSnapshot& snapshot) {
    g_ring[g_ring_index] = snapshot;
    g_ring_index = (g_ring_index + 1) % kFreezeRing;
    if (g_ring_count < kFreezeRing) ++g_ring_count;
    // A hold, or one that came and went since the last tick, starts the
    // window afresh: the frames it did not run are not the guest's. So does
    // a frame count set back (the rollback self-check reloads its snapshot
    // with the frame count it had): the window measures frames run from
    // there, not a guest that stopped.
    const FreezeSnapshot& previous = g_ring[(g_ring_index - 2 + kFreezeRing) % kFreezeRing];
    const bool resumed =
        g_ring_count >= 2 && (previous.hold_epoch != snapshot.hold_epoch || snapshot.frame < previous.frame);
    if (snapshot.held)
        g_live_ticks = 0;
    else if (resumed)
        g_live_ticks = 1;
    else if (g_live_ticks < kFreezeRing)
        ++g_live_ticks;
    const int live = std::min(g_live_ticks, g_ring_count);
    FreezeSnapshot ordered[kFreezeRing];
    const int start = (g_ring_index - live + kFreezeRing) % kFreezeRing;
    for (int k = 0; k < live; ++k) ordered[k] = g_ring[(start + k) % kFreezeRing];
    const int kind = freeze_classify(ordered, live);
    if (freeze_policy_decide(&g_policy, kind, crash_reason() != nullptr))
        freeze_policy_record(&g_policy, dump_write(snapshot, kind));
    const size_t n = heartbeat_text(snapshot);
    if (n >= 1 && n <= 65535)
        crash_write_file_atomic("psx_freeze_heartbeat.json", g_heartbeat, n, nullptr, kHeartbeatTemporary);
}

void freeze_watchdog_hold(bool on) {
    g_hold_depth.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
    g_hold_epoch.fetch_add(1, std::memory_order_acq_rel);
}

void freeze_watchdog_start(const char* tag) {
    if (g_started.load()) return;
    if (tag && tag[0]) {
        std::strncpy(g_tag, tag, sizeof g_tag - 1);
        g_tag[sizeof g_tag - 1] = '\0';
    }
    g_main_thread = pthread_self();
    g_main_clock_known = pthread_getcpuclockid(g_main_thread, &g_main_clock) == 0;
    g_main_tid = static_cast<pid_t>(syscall(SYS_gettid));
    g_main_known = true;
    if (!g_sample_signal) {
        // backtrace() loads its unwinder on first use: do that here, not in
        // the signal handler.
        void* warm[4];
        backtrace(warm, 4);
        g_sample_signal = SIGRTMIN + 3;
        struct sigaction sa {};
        sa.sa_handler = on_sample_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(g_sample_signal, &sa, nullptr);
        g_end_signal = SIGRTMIN + 4;
        sa.sa_handler = on_end_signal;
        sigaction(g_end_signal, &sa, nullptr);
    }
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, watchdog_main, nullptr) == 0) {
        g_watchdog_thread = thread;
        g_started.store(true);
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { std::atexit(freeze_watchdog_end_writes); });
    }
    pthread_attr_destroy(&attr);
}

void freeze_watchdog_end_writes() {
    g_writes_ended.store(true);
    // The watchdog's own road out (the stop of a run stuck in the guest)
    // never waits for itself; a write stuck on a full or hung disk is
    // waited for a while only.
    if (g_started.load() && pthread_equal(pthread_self(), g_watchdog_thread)) return;
    for (int waited = 0; waited < kEndWriteWaitMs && g_writing.load(); ++waited) platform_sleep_ms(1);
}

void crash_freeze_dump_fatal() {
    if (g_fatal_dumped.exchange(true)) return;
    dump_write(freeze_snapshot_now(), FREEZE_FATAL);
}

const FreezeDumpPolicy& freeze_policy() { return g_policy; }

void freeze_watchdog_forget_main_thread() {
    std::lock_guard<std::mutex> lock(g_main_mutex);
    g_main_known = false;
}

void freeze_watchdog_reset_for_test() {
    g_ring_index = 0;
    g_ring_count = 0;
    g_live_ticks = 0;
    g_policy = FreezeDumpPolicy{};
    g_fatal_dumped.store(false);
    g_writes_ended.store(false);
}
