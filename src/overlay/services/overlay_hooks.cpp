/*
 * Forwards overlay calls through one process-wide table of function pointers. Each wrapper tests
 * its own pointer, so a partly filled table works: an absent entry does nothing or answers 0.
 * Installing a table replaces the previous one whole, and the three global variables below lie
 * outside it and keep their values.
 */
#include "overlay/services/overlay_hooks.h"

namespace {
OverlayHooks g_hooks{};
}

int overlay_shard_recording = 0;
// Unlike the table entries, this pointer has no null-testing wrapper here, so a caller must test
// it first.
void (*overlay_write_watch)(uint32_t address, uint32_t value) = nullptr;
int overlay_native_call_depth = 0;

// The table is copied, so the caller's struct need not outlive the call; null puts the empty table
// back. The copy takes no lock, so no other thread may be inside a wrapper meanwhile.
void overlay_install_hooks(const OverlayHooks* hooks) { g_hooks = hooks ? *hooks : OverlayHooks{}; }

// A 0 from an absent hook looks the same as a 0 from the hook itself.
int overlay_dispatch(CpuContext* context, uint32_t pc) {
    return g_hooks.dispatch ? g_hooks.dispatch(context, pc) : 0;
}
int overlay_try_native(CpuContext* context, uint32_t pc) {
    return g_hooks.try_native ? g_hooks.try_native(context, pc) : 0;
}
int overlay_is_native_entry(uint32_t pc) {
    return g_hooks.is_native_entry ? g_hooks.is_native_entry(pc) : 0;
}
int overlay_would_dispatch(uint32_t pc) { return g_hooks.would_dispatch ? g_hooks.would_dispatch(pc) : 0; }
void overlay_shard_poison_thread() {
    if (g_hooks.shard_poison_thread) g_hooks.shard_poison_thread();
}
void overlay_shard_note_read(uint32_t address, uint32_t width) {
    if (g_hooks.shard_note_read) g_hooks.shard_note_read(address, width);
}
void overlay_shard_note_write(uint32_t address, uint32_t width) {
    if (g_hooks.shard_note_write) g_hooks.shard_note_write(address, width);
}
void overlay_shard_poison_dma() {
    if (g_hooks.shard_poison_dma) g_hooks.shard_poison_dma();
}
void overlay_bump_write_epoch() {
    if (g_hooks.bump_write_epoch) g_hooks.bump_write_epoch();
}
void overlay_invalidate_validations() {
    if (g_hooks.invalidate_validations) g_hooks.invalidate_validations();
}
void overlay_blacklist_self_modified(uint32_t address, uint32_t width) {
    if (g_hooks.blacklist_self_modified) g_hooks.blacklist_self_modified(address, width);
}
void overlay_shadow_end() {
    if (g_hooks.shadow_end) g_hooks.shadow_end();
}
int overlay_shadow_abort_flag() {
    return g_hooks.shadow_abort_flag ? g_hooks.shadow_abort_flag() : 0;
}
int overlay_fp_log_enabled() { return g_hooks.fp_log_enabled ? g_hooks.fp_log_enabled() : 0; }
// Without a hook, out is left untouched, so its contents mean nothing unless the caller filled it
// beforehand.
void overlay_copy_regs(OverlayRegSnapshot* out, const CpuContext* context) {
    if (g_hooks.copy_regs) g_hooks.copy_regs(out, context);
}
void overlay_fp_log_record(uint32_t address, const OverlayRegSnapshot* in, const CpuContext* after, int native) {
    if (g_hooks.fp_log_record) g_hooks.fp_log_record(address, in, after, native);
}
void overlay_set_load_freeze(int frozen) {
    if (g_hooks.set_load_freeze) g_hooks.set_load_freeze(frozen);
}
void overlay_bump_registry_epoch() {
    if (g_hooks.bump_registry_epoch) g_hooks.bump_registry_epoch();
}
