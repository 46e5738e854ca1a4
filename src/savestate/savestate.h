// Save states: the whole machine frozen into one blob (a 36-byte header and
// sixteen framed sections), written to slot files or to memory, loaded back
// only after every section has been read, inflated and checked; the twelve
// slots with their thumbnails; and the safe-point service that performs the
// requests the host stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/clock.h"
#include "psx_runtime.h"

// ---- format ----------------------------------------------------------------

constexpr uint32_t kStateMagic = 0x50535842u;  // "BXSP"
constexpr uint32_t kStateVersion = 5;
constexpr uint32_t kStateSectionCount = 16;
constexpr size_t kStateHeaderBytes = 36;
constexpr size_t kStateSectionHeaderBytes = 16;
// Payloads from this size up are compressed in files.
constexpr uint64_t kStateCompressMin = 256;
// Largest blob, section and inflated payload accepted.
constexpr uint64_t kStateMaxBytes = 0x4000000;

struct SaveStateHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t bios_word;
    uint32_t entry_word;
    uint32_t codegen_hash;
    uint32_t abi_tag;
    uint32_t codegen_version;
    uint32_t section_count;
    uint32_t flags;
};
static_assert(sizeof(SaveStateHeader) == kStateHeaderBytes, "nine words");

struct SaveStateSection {
    uint32_t type;
    uint32_t encoding;  // 0 raw, 1 compressed (u32 raw length + zlib stream)
    uint64_t length;
};
static_assert(sizeof(SaveStateSection) == kStateSectionHeaderBytes, "16 bytes");

// The codegen hash of the generated code this program runs (0 without).
uint32_t savestate_codegen_hash();

// ---- writer ----------------------------------------------------------------

struct StateWriter {
    std::FILE* file;   // null: memory sink
    uint8_t* buffer;   // memory sink (malloc'd)
    uint64_t size;
    uint64_t capacity;
    uint32_t no_compress;
};

int state_writer_append(StateWriter* w, const void* data, uint64_t len);
int state_writer_section(StateWriter* w, uint32_t type, const void* data, uint64_t len);
// The whole machine with `ctx` as its CPU; 1 on success.
int savestate_write(StateWriter* w, const CpuContext* ctx, uint32_t bios_word, uint32_t entry_word);
// Written beside `path` and renamed over it only when complete, so a failed
// save keeps the file that was there. `stale` (when given) is removed just
// before the rename: a file that describes the old state (its thumbnail)
// never stands beside the new one, whenever the program stops. A `stale`
// that cannot be removed fails the save. On failure `error` (when given)
// says why, leading with the path ("<path>: cannot create a temporary file
// (Not a directory)").
int savestate_write_file(const CpuContext* ctx, uint32_t bios_word, uint32_t entry_word, const char* path,
                         const char* stale = nullptr, std::string* error = nullptr);
// Uncompressed; the caller frees *out with std::free.
int savestate_write_memory(const CpuContext* ctx, uint32_t bios_word, uint32_t entry_word, uint8_t** out,
                           size_t* out_size);

// ---- loader ----------------------------------------------------------------

int savestate_parse_header(const uint8_t* blob, size_t size, SaveStateHeader* out);
// 1 when acceptable; else a comma-separated list of reasons in `reasons`.
int savestate_check_header(const uint8_t* blob, size_t size, uint32_t bios_word, uint32_t entry_word,
                           char* reasons, size_t capacity);
// Applies one raw payload; 0 when its size breaks the section's rule or its
// owner refuses it.
int savestate_apply_section(uint32_t type, const uint8_t* payload, size_t size, CpuContext* ctx);
// Reads every section (inflating and checking each) before the first is
// applied; a section its owner refuses while applying puts back the
// machine as it was. 1 when the whole state is in.
int savestate_apply_blob(const uint8_t* blob, size_t size, uint32_t bios_word, uint32_t entry_word,
                         CpuContext* ctx);
int boot_state(const char* path, uint32_t bios_word, uint32_t entry_word, CpuContext* ctx);
// Why the last boot_state or savestate_apply_blob refused ("" after a
// success): "missing", the header's reasons, "truncated: ...", "section 7
// (GPU) appears twice", ...
const char* savestate_load_error();
// The machine as it stood before the last successful apply (as
// savestate_write_memory wrote it; the caller frees it with std::free), or
// null; taken once.
uint8_t* savestate_take_machine_before_load(size_t* size);
// Puts back a machine this program serialised itself, without checks.
void savestate_restore_machine(const uint8_t* blob, size_t size, CpuContext* ctx);

// ---- the trial of a load ---------------------------------------------------

// The one rule a load's trial judges by. The loaded game goes on while it
// works on its own account: it draws (GP0 words), takes disc sectors, or
// exchanges bytes with its pads or cards (a still menu reads its pads, a
// loading screen its disc), and its clock brings vertical blanks. It has
// stopped when its clock ran a second without a vertical blank (a handler
// that never returns), or when it did none of that work for a second of
// its clock or for two seconds of play (the host may run a stuck loop far
// slower than the game's time). A load is kept once three seconds of its
// clock have run and it has not stopped. Measured on the guest's clock,
// which runs at the same rate on every region.
struct LoadGoesOnRule {
    static constexpr uint64_t kClockHz = PSX_CPU_CLOCK_HZ;
    // The trial lasts at least this much of the loaded game's clock.
    static constexpr uint64_t kTrialCycles = 3 * kClockHz;
    // No vertical blank, or no work, for this much of its clock: stopped.
    static constexpr uint64_t kStillCycles = kClockHz;
    // No work for this much play (the guest running, the host's own
    // pauses left out): stopped.
    static constexpr uint64_t kStillPlayMs = 2000;
    // Two looks further apart than this straddle a pause of the host (a
    // menu, a dialog), which is no play.
    static constexpr uint64_t kPauseMs = 250;
};

// What the trial has seen since the load, as the rule weighs it.
struct LoadTrialSeen {
    uint64_t cycles_run;        // of the loaded game's clock
    uint64_t cycles_no_frame;   // since the last vertical blank
    uint64_t cycles_no_work;    // since its last work (or the load)
    uint64_t play_ms_no_work;   // likewise, in play
};
enum LoadTrialVerdict { kLoadOnTrial = 0, kLoadKept, kLoadStopped };
// The rule itself: a stop is judged before a keep, so a game that stopped
// late in its trial is not kept for the work it did before.
LoadTrialVerdict savestate_trial_verdict(const LoadTrialSeen& seen);

// Undoes a load whose game ends or stops within its trial: `what` names the
// state ("savestate: LOAD FAILED slot 1 <path>", ...); `resume_before` is
// the pc the machine from before the load goes on at; `undone` (when given)
// is told before the put-back, `kept` when the trial passes. Takes the copy
// the last apply left; without one (or without a resume pc) there is no
// trial.
struct LoadTrialCalls {
    void (*undone)();
    void (*kept)();
};
void savestate_trial_begin(CpuContext* ctx, uint32_t resume_before, const char* what, LoadTrialCalls calls);
// At a safe point: the trial looks at the loaded game; it keeps the load
// once the rule says so, and undoes it (restarting the guest, inside the
// run loop) once the game has stopped.
void savestate_trial_tick();
bool savestate_trial_active();
// Ends a trial at once, keeping its load.
void savestate_trial_keep();

// Milliseconds the last successful apply spent, by kind.
struct StateLoadTiming {
    double inflate, ram, vram, spuram, other, total;
};
StateLoadTiming savestate_last_load_timing();

// ---- slots and the safe-point service --------------------------------------

constexpr int kStateSlots = 12;

void savestate_configure(const char* root, uint32_t bios_word, uint32_t entry_word, const char* subfolder,
                         uint32_t legacy_word);
void savestate_set_disc_token(int disc);
// Back to the unconfigured start (tests, and a new boot in one process).
void savestate_reset();
// The storage directory ("" when none).
const char* savestate_storage_dir();
// The slot's state file and thumbnail names; "" for a slot outside 0..11.
std::string savestate_slot_path(int slot);
std::string savestate_thumb_path(int slot);

int savestate_request_pending();
int savestate_resume_pc_ok(uint32_t pc);
// The first restart PC of the save candidates that savestate_resume_pc_ok
// accepts, else 0.
uint32_t savestate_choose_resume_pc(const CpuContext* ctx, uint32_t hint);
void savestate_status_json(char* text, size_t capacity);
// The safe-point service; returns unless a load succeeded.
void savestate_service_run(CpuContext* ctx, uint32_t hint);
int savestate_write_thumb(int slot);
// The displayed picture as 128 x 96 ARGB pixels (opaque), or every pixel
// `disabled_pixel` while the display is off.
void savestate_fill_thumb(uint32_t* pixels, uint32_t disabled_pixel);
void savestate_migrate_legacy(const char* root, uint32_t legacy_word);
// Start-up: resets the store and, for a game with an entry word, sets the
// disc token (0 for none), configures the store under `state_dir` in the
// active BIOS's folder and stages PSX_LOAD_SLOT.
void savestate_boot_setup(const char* state_dir, uint32_t entry_word, int disc_token);
// Installs savestate_service_run as the interrupt check's save-state service.
void savestate_install_service();

// What the host shows and does around the service. Unset hooks print one
// "savestate: ..." line per result and do nothing after a load.
struct SavestateHostHooks {
    void (*osd_result)(int is_load, int slot, int ok);
    void (*after_state_load)();
    // Brings the host's guest-timed work (the audio pump) up to the clock
    // before the machine is stored, as the devices are.
    void (*before_state_save)();
    // Rewind's toasts, the glyphs of its strip (eight row bytes, bit 0 the
    // leftmost pixel) and the label of its hotkey ("F8" when null or empty).
    void (*toast)(const char* text, int ms);
    const uint8_t* (*glyph)(unsigned char c);
    const char* (*rewind_hotkey_label)();
};
const SavestateHostHooks& savestate_host_hooks();
void savestate_host_before_save();
void savestate_set_host_hooks(const SavestateHostHooks* hooks);
// The clock deferral and the trial's play are measured in (milliseconds);
// null restores the steady clock.
void savestate_set_time_source(uint64_t (*now_ms)());
uint64_t savestate_now_ms();
