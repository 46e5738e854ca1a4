// Hooks of the run-time overlay subsystem that the guest core calls. Until
// that subsystem installs its table they do nothing and answer 0.
#pragma once

#include <cstdint>

struct CpuContext;

// Registers 0..31, HI and LO, as the fingerprint log keeps them.
struct OverlayRegSnapshot {
    uint32_t r[34];
};

struct OverlayHooks {
    int (*dispatch)(CpuContext* context, uint32_t pc);
    int (*try_native)(CpuContext* context, uint32_t pc);
    int (*is_native_entry)(uint32_t pc);
    void (*shard_poison_thread)();
    void (*shard_note_read)(uint32_t address, uint32_t width);
    void (*shard_note_write)(uint32_t address, uint32_t width);
    void (*shard_poison_dma)();
    void (*bump_write_epoch)();
    void (*invalidate_validations)();
    void (*blacklist_self_modified)(uint32_t address, uint32_t width);
    void (*shadow_end)();
    int (*shadow_abort_flag)();
    int (*fp_log_enabled)();
    void (*copy_regs)(OverlayRegSnapshot* out, const CpuContext* context);
    void (*fp_log_record)(uint32_t address, const OverlayRegSnapshot* in, const CpuContext* after, int native);
    void (*set_load_freeze)(int frozen);
    void (*bump_registry_epoch)();
    int (*would_dispatch)(uint32_t pc);
};

void overlay_install_hooks(const OverlayHooks* hooks);

int overlay_dispatch(CpuContext* context, uint32_t pc);
int overlay_try_native(CpuContext* context, uint32_t pc);
int overlay_is_native_entry(uint32_t pc);
// Whether overlay_dispatch would run pc (natively or in a shadow run) with
// RAM as it stands, each candidate judged by its code's CRC now; nothing is
// counted, remembered or loaded.
int overlay_would_dispatch(uint32_t pc);
void overlay_shard_poison_thread();
void overlay_shard_note_read(uint32_t address, uint32_t width);
void overlay_shard_note_write(uint32_t address, uint32_t width);
void overlay_shard_poison_dma();
void overlay_bump_write_epoch();
void overlay_invalidate_validations();
void overlay_blacklist_self_modified(uint32_t address, uint32_t width);
void overlay_shadow_end();
// Inside a shadow run that must stop on exceptions and thread switches: marks
// it aborted and answers 1; otherwise 0.
int overlay_shadow_abort_flag();

// The rollback self-check: no library loads during its windows; a reload
// makes every remembered miss stale.
void overlay_set_load_freeze(int frozen);
void overlay_bump_registry_epoch();

// The function fingerprint log (off until the overlay subsystem says so).
int overlay_fp_log_enabled();
void overlay_copy_regs(OverlayRegSnapshot* out, const CpuContext* context);
void overlay_fp_log_record(uint32_t address, const OverlayRegSnapshot* in, const CpuContext* after, int native);

// Nonzero while a data shard is being recorded.
extern int overlay_shard_recording;
// Installed while an overlay function runs; called before every guest store.
extern void (*overlay_write_watch)(uint32_t address, uint32_t value);
// Calls into overlay libraries in progress.
extern int overlay_native_call_depth;
