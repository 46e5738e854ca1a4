/*
 * Builds the table of function and data pointers through which overlay libraries reach the core,
 * and implements the entries that belong to the overlay runtime. overlay_host_api_fill has to run
 * first, as overlay_host_api returns null until then. Many entries point straight at core
 * functions; the local ones wrap a guest call, an interrupt check or the escape mark, or return a
 * value unchanged. The table, its filled flag and the escape mark are plain statics without a
 * lock.
 */
#include "overlay/overlay_host_api.h"

#include "core/dispatch.h"
#include "core/gte.h"
#include "core/interp_probe.h"
#include "core/irq.h"
#include "gpu/widescreen.h"
#include "overlay/overlay_dispatch.h"

namespace {

bool g_filled = false;
OverlayHostApi g_api{};
int g_escaped = 0;

// Two widescreen hooks of the table that no statically compiled code of this
// build calls: the value stays as the game computed it.
int32_t ws_cache_site_value_unchanged(const void*, int32_t value, int32_t, int32_t) { return value; }
int32_t ws_widen_clip_max_unchanged(int32_t maximum) { return maximum; }

// Initialised by position, so the order must follow the declaration of OverlayTrackHooks.
const OverlayTrackHooks kTrackHooks{gte_track_load, gte_track_store, gte_track_alu, gte_track_muldiv,
                                    gte_track_cop2_move};

}  // namespace

void overlay_host_call_guest(CpuContext* context, uint32_t target, uint32_t return_address) {
    interp_xprobe_note(context->gpr, target, return_address, 0);
    // The overlay tier (3) while the guest code runs: the dispatcher treats
    // it as compiled game code entered from elsewhere.
    const uint32_t tier = dispatch_origin_get();
    // The earlier value is saved and put back instead of a fixed one, so calls nested through
    // guest code each return to the tier they came from.
    dispatch_origin_set(3);
    dispatch_enter_until(context, target, return_address);
    dispatch_origin_set(tier);
    interp_xprobe_note(context->gpr, target, return_address, 1);
}

// Only sets the mark and returns to the caller; the arguments are ignored. Several escapes before
// a take count as one.
void overlay_host_escape(CpuContext*, uint32_t, uint32_t) { g_escaped = 1; }

// Reading also clears, so a second take without a new escape returns 0.
int overlay_host_escape_take() {
    const int e = g_escaped;
    g_escaped = 0;
    return e;
}

// With at_pc false the 0 is a filler, not a guest address.
void overlay_host_irq_check(CpuContext* context) { overlay_gated_irq_check(context, 0, false); }
void overlay_host_irq_check_at(CpuContext* context, uint32_t pc) { overlay_gated_irq_check(context, pc, true); }

const OverlayHostApi* overlay_host_api_fill() {
    // Each caller gets the same static table, so the pointer stays valid for the life of the
    // process.
    if (g_filled) return &g_api;
    OverlayHostApi& a = g_api;
    a.call_guest = overlay_host_call_guest;
    a.irq_check = overlay_host_irq_check;
    a.irq_check_at = overlay_host_irq_check_at;
    a.charge_cycles = cpu_charge_cycles;
    a.gte_command = gte_command;
    a.syscall = kernel_syscall;
    a.unknown_target = dispatch_unknown_target;
    // Holds no function, so a call through this entry would jump to null.
    a.reserved7 = nullptr;
    a.exception_return = irq_exception_return;
    // These three entries are addresses, not copies, so library code reads the dispatcher's
    // current state through them.
    a.unwind_pending = &g_dispatch.unwinding;
    a.unwinds_begun = &g_dispatch.unwind_starts;
    a.unwinds_completed = &g_dispatch.unwind_hits;
    a.ws_unsquash_x = ws_unsquash_x;
    a.ws_margin = ws_margin;
    a.ws_cache_site_value = ws_cache_site_value_unchanged;
    a.ws_backdrop_adjust_x = ws_backdrop_adjust_x;
    a.escape = overlay_host_escape;
    a.load32 = mem_load32_slow;
    a.load16 = mem_load16_slow;
    a.load8 = mem_load8_timed;
    a.load_cop2 = mem_load_cop2;
    a.icache_access = cpu_icache_access;
    a.muldiv_start = cpu_muldiv_start;
    a.hilo_interlock = cpu_hilo_interlock;
    a.mult_latency = cpu_mult_latency;
    a.multu_latency = cpu_multu_latency;
    a.gte_interlock = gte_interlock;
    a.gte_read_interlock = gte_read_interlock;
    a.precise_slice_check = interp_precise_slice_check;
    a.gte_read_data = gte_read_data;
    a.gte_read_control = gte_read_control;
    a.gte_write_data = gte_write_data;
    a.gte_write_control = gte_write_control;
    a.note_rfe = irq_note_rfe;
    a.ws_scale_upper_x = ws_scale_upper_x;
    a.gte_after_store_sxy = gte_after_store_sxy;
    a.ws_scale_by_aspect = ws_scale_by_aspect;
    a.ws_unscale_by_aspect = ws_unscale_by_aspect;
    a.ws_clip_load_value = ws_clip_load_value;
    a.ws_cull_override = ws_cull_result_when_wide;
    a.ws_cull_site_check = ws_aspect_cone_decide;
    a.ws_widen_clip_max = ws_widen_clip_max_unchanged;
    a.track_hooks = &kTrackHooks;
    // Set after the last entry, so overlay_host_api does not hand out a partly filled table.
    g_filled = true;
    return &g_api;
}

const OverlayHostApi* overlay_host_api() { return g_filled ? &g_api : nullptr; }
