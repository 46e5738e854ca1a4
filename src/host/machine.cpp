#include "host/machine.h"

#include "core/clock.h"
#include "core/codepage.h"
#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/idle.h"
#include "core/irq.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "devices/dma.h"
#include "host/services/diag.h"

// Generated code is optional at link time: a program built without it has
// no compiled modules, and start-up says so when it looks for a BIOS.
#pragma weak psx_generated_tables

namespace {

void wire_core() {
    irq_bind_registers(&g_mem.i_stat, &g_mem.i_mask);

    static const IrqRuntimeLinks links = [] {
        IrqRuntimeLinks l{};
        l.dispatch_depth = [] { return static_cast<uint32_t>(dispatch_depth()); };
        l.set_dispatch_depth = dispatch_set_depth;
        l.take_unwinding = dispatch_take_unwinding;
        l.precise_active = interp_precise_active;
        l.set_precise_active = interp_set_precise_active;
        l.dispatch_origin = dispatch_origin_get;
        l.set_dispatch_origin = dispatch_origin_set;
        l.hle_scheduler_on = kernel_hle_scheduler_on;
        l.save_context_to_tcb = save_context_to_tcb;
        l.run_thread_switch = [](uint32_t to) { cpu_run_thread_switch(0, to); };
        return l;
    }();
    irq_set_runtime_links(&links);

    static const IdleProbes probes = [] {
        IdleProbes p{};
        p.store_count = [] { return g_mem.stores; };
        p.io_access_count = [] { return g_mem.io_accesses; };
        p.interp_busy = [] { return interp_precise_active() || interp_replay_active() ? 1 : 0; };
        return p;
    }();
    cpu_idle_set_probes(&probes);
}

void wire_dma() {
    static const DmaHost host = [] {
        DmaHost h{};
        h.ram = g_mem.ram;
        h.ram_size = kRamSize;
        h.mem_read32 = [](uint32_t a) { return mem_read32(a); };
        h.mem_write32 = [](uint32_t a, uint32_t v) { mem_write32(a, v); };
        h.mem_mark_code_written = mem_mark_code_written;
        h.mem_note_unmatched = [](int write) {
            if (write) ++g_mem.unmatched_writes;
            else ++g_mem.unmatched_reads;
        };
        h.irq_raise = [](uint32_t line) { irq_raise(line, 0); };
        h.irq_stat = irq_get_stat;
        h.last_store_pc = [] { return last_store_pc; };
        h.current_function = [] { return current_func; };
        h.frame_number = [] { return static_cast<uint32_t>(host_frame_count); };
        return h;
    }();
    dma_set_host(&host);

    MemIoHandlers* io = mem_io_handlers();
    io->dma_read = dma_read;
    io->dma_write = dma_write;
    io->dma_write_masked = dma_write_masked;

    ClockDevice dev{};
    dev.cycles_to_next = dma_cycles_to_next_event;
    dev.cycles_to_irq = dma_cycles_to_irq;
    dev.advance = dma_advance;
    cpu_register_device(CLOCK_DEV_DMA, &dev);

    const DmaAttribution& a = dma_attribution();
    mem_bind_dma_attribution(&a.depth, &a.channel, &a.address, &a.bcr, &a.start_pc);
}

void (*g_host_frame)() = nullptr;

void wire_frame(void (*host_frame)()) {
    g_host_frame = host_frame;
    static const IrqDeviceHooks hooks = [] {
        IrqDeviceHooks h{};
        h.host_frame = [] {
            if (g_host_frame) g_host_frame();
        };
        h.dma3_busy = dma_cdrom_channel_busy;
        h.dma_depth = [] { return dma_attribution().depth; };
        return h;
    }();
    irq_set_device_hooks(&hooks);
}

}  // namespace

void machine_wire(void (*host_frame)()) {
    wire_core();
    wire_dma();
    wire_frame(host_frame);
    const PsxGeneratedTables* tables = machine_generated_tables();
    if (tables) dispatch_install_tables(tables);
}

const PsxGeneratedTables* machine_generated_tables() { return &psx_generated_tables; }
