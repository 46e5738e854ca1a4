/*
 * Fills tables of function pointers that join the GPU to the guest core. One direction gives the
 * GPU the core services it calls, with small wrappers where the signatures differ; the other gives
 * the core the GPU's port and frame handlers. The precision links can be installed alone or as the
 * last step of the full set. Null tables are ignored, and members not assigned here keep their
 * values.
 */
#include "gpu/gpu_wiring.h"

#include "core/dispatch.h"
#include "core/gte.h"
#include "core/irq.h"
#include "core/memory.h"
#include "debug/services/dbg.h"
#include "gpu/gpu.h"
#include "gpu/services/geometry_hooks.h"
#include "gpu/widescreen.h"
#include "psx_runtime.h"

#include <cstring>

namespace {

constexpr uint32_t kRamSize = 0x200000;

uint32_t store_pc() { return last_store_pc; }
uint32_t entered_function() { return current_func; }

// Reads as 0 when no context is registered or the index is outside 0 to 31.
uint32_t context_reg(int index) {
    const CpuContext* c = dbg_cpu_context();
    return (c && index >= 0 && index < 32) ? c->gpr[index] : 0;
}

// Guest RAM without bus side effects; only the RAM mirrors are readable.
int ram_read32(uint32_t address, uint32_t* value) {
    const uint32_t phys = address & 0x1FFFFFFF;
    const uint8_t* ram = mem_ram();
    // The 8 MB window repeats the 2 MB of RAM four times, so 0x80200010 reads offset 0x10. A
    // refused read leaves the output untouched.
    if (!ram || phys >= 0x800000 || (address & 3)) return 0;
    std::memcpy(value, ram + (phys & (kRamSize - 1)), 4);
    return 1;
}

int lookup_vertex(uint32_t address, uint32_t word, int raw_x, int raw_y, int32_t* fx, int32_t* fy) {
    // All ones means the address is unknown. It needs its own case because a plain widening would
    // give 4294967295, not -1.
    const int64_t a = address == 0xFFFFFFFFu ? -1 : int64_t(address);
    return gte_lookup_vertex(a, word, raw_x, raw_y, fx, fy, nullptr) != 0 ? 1 : 0;
}

int lookup_depth(uint32_t address, uint32_t word, uint32_t* z) {
    return gte_lookup_vertex_guarded(address, word, nullptr, nullptr, z);
}

}  // namespace

void gpu_links_from_core(GpuLinks* links) {
    if (!links) return;
    links->irq_raise = irq_raise;
    links->dispatch_origin = dispatch_origin_get;
    links->set_dispatch_origin = dispatch_origin_set;
    links->guest_pc = store_pc;
    links->current_function = entered_function;
    links->guest_reg = context_reg;
    links->guest_read32 = ram_read32;
    links->handler_nested = irq_in_exception;
    gpu_precision_links(links);
}

void gpu_precision_links(GpuLinks* links) {
    if (!links) return;
    links->gte_precision_enabled = gte_precision_enabled;
    links->gte_lookup_vertex = lookup_vertex;
    links->gte_lookup_vertex_guarded = lookup_depth;
    links->gte_set_vertex_cache = gte_set_vertex_cache;
    // The GTE asks the GPU to re-evaluate its shadow switch when geometry
    // correction changes, and the widescreen state for its X squash.
    links->precise_nclip = ws_precise_nclip;
    // Also runs when only the precision links are requested.
    ws_install_core_hooks();
}

void gpu_register_io(MemIoHandlers* io) {
    if (!io) return;
    io->gpu_read_data = gpu_read_data;
    io->gpu_read_status = gpu_read_status;
    io->gpu_write_gp0_port = gpu_write_gp0_port;
    io->gpu_write_gp1 = gpu_write_gp1;
    io->gpu_set_gp0_source = gpu_set_gp0_source;
}

void gpu_fill_irq_hooks(IrqDeviceHooks* hooks) {
    if (!hooks) return;
    hooks->gpu_vblank = gpu_vblank_bookkeeping;
    hooks->gpu_reset_vblank_defer = gpu_reset_vblank_defer;
}
