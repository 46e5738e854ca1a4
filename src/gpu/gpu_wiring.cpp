#include "gpu/gpu_wiring.h"

#include "core/dispatch.h"
#include "core/gte.h"
#include "core/irq.h"
#include "core/memory.h"
#include "debug/services/dbg.h"
#include "gpu/gpu.h"
#include "psx_runtime.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kRamSize = 0x200000;

uint32_t store_pc() { return last_store_pc; }
uint32_t entered_function() { return current_func; }

uint32_t context_reg(int index) {
    const CpuContext* c = dbg_cpu_context();
    return (c && index >= 0 && index < 32) ? c->gpr[index] : 0;
}

// Guest RAM without bus side effects; only the RAM mirrors are readable.
int ram_read32(uint32_t address, uint32_t* value) {
    const uint32_t phys = address & 0x1FFFFFFF;
    const uint8_t* ram = mem_ram();
    if (!ram || phys >= 0x800000 || (address & 3)) return 0;
    std::memcpy(value, ram + (phys & (kRamSize - 1)), 4);
    return 1;
}

int lookup_vertex(uint32_t address, uint32_t word, int raw_x, int raw_y, int32_t* fx, int32_t* fy) {
    float x, y, z;
    const int64_t a = address == 0xFFFFFFFFu ? -1 : int64_t(address);
    if (!gte_lookup_vertex(a, word, raw_x, raw_y, &x, &y, &z)) return 0;
    *fx = int32_t(std::lround(double(x) * 65536.0));
    *fy = int32_t(std::lround(double(y) * 65536.0));
    return 1;
}

int lookup_depth(uint32_t address, uint32_t word, uint32_t* z) {
    float x, y, fz;
    if (!gte_lookup_vertex_guarded(address, word, &x, &y, &fz)) return 0;
    *z = fz > 0 ? uint32_t(std::lround(double(fz))) & 0xFFFF : 0;
    return 1;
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
    links->gte_lookup_vertex = lookup_vertex;
    links->gte_lookup_vertex_guarded = lookup_depth;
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
