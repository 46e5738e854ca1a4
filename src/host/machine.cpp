/*
 * Builds the tables of function pointers through which the memory, clock, interrupt, DMA, GPU and
 * display units call one another, and registers them in one pass. machine_wire runs that pass:
 * GPU, DMA, the remaining devices, the frame hooks, then the generated tables if there are some.
 * Most entries are captureless lambdas or plain functions, so they read globals such as the frame
 * count and the guest context when called, not when wired. The context can therefore be set or
 * replaced after wiring, while generated tables set later are not installed by an earlier pass.
 */
#include "host/machine.h"

#include "core/clock.h"
#include "core/codepage.h"
#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/idle.h"
#include "core/irq.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "devices/cdrom.h"
#include "devices/chd.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "gpu/gpu_wiring.h"
#include "gpu/widescreen.h"
#include "host/host_state.h"
#include "host/services/diag.h"

namespace {

// The table is a function-local static, so its address stays valid after this returns and it is
// built only on the first call. A second call registers the same address again.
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
        h.gpu_set_gp0_source = gpu_set_gp0_source;
        h.gpu_write_gp0_port = gpu_write_gp0_port;
        h.gpu_read_data = gpu_read_data;
        h.gpu_reset_dma_packet_index = gpu_reset_dma_packet_index;
        h.gpu_note_dma_packet = gpu_note_dma_packet;
        h.ws_rank_primitives = ws_rank_primitives;
        // These three write into the same table after the entries above, so a field they set
        // replaces an earlier value.
        cdrom_fill_dma_host(&h);
        mdec_fill_dma_host(&h);
        spu_fill_dma_host(&h);
        return h;
    }();
    dma_set_host(&host);

    MemIoHandlers* io = mem_io_handlers();
    io->dma_read = dma_read;
    io->dma_write = dma_write;
    io->dma_write_masked = dma_write_masked;
    io->mdec_read = mdec_read;
    io->mdec_write = mdec_write;

    ClockDevice dev{};
    dev.cycles_to_next = dma_cycles_to_next_event;
    dev.cycles_to_irq = dma_cycles_to_irq;
    dev.advance = dma_advance;
    cpu_register_device(CLOCK_DEV_DMA, &dev);

    // Addresses are bound here, not values, so the attribution fields must outlive this call.
    const DmaAttribution& a = dma_attribution();
    mem_bind_dma_attribution(&a.depth, &a.channel, &a.address, &a.bcr, &a.start_pc);
}

CpuContext* g_context = nullptr;

void wire_gpu() {
    static const GpuLinks links = [] {
        GpuLinks l{};
        l.irq_raise = irq_raise;
        l.dispatch_origin = dispatch_origin_get;
        l.set_dispatch_origin = dispatch_origin_set;
        l.frame_number = [] { return static_cast<uint32_t>(host_frame_count); };
        l.guest_pc = [] { return last_store_pc; };
        l.current_function = [] { return current_func; };
        // Yields 0 for an index outside 0 to 31 or while no context is set, so diagnostics may ask
        // before the guest exists.
        l.guest_reg = [](int i) { return g_context && i >= 0 && i < 32 ? g_context->gpr[i] : 0u; };
        l.guest_read32 = [](uint32_t address, uint32_t* value) {
            // Dropping the top three bits folds the address mirrors together: 0x80010000 becomes
            // 0x00010000, which passes the range test below.
            const uint32_t phys = address & 0x1FFFFFFFu;
            const bool scratchpad = phys >= 0x1F800000u && phys < 0x1F800400u;
            // Only addresses below 0x800000 and the 1 KB scratchpad are read, which keeps
            // diagnostics away from device registers. 0x1F8003FC passes, 0x1F800400 and the
            // unaligned 0x80010002 do not. A refusal returns 0 and leaves *value untouched.
            if ((phys >= 0x800000u && !scratchpad) || (address & 3u)) return 0;
            *value = mem_map_read32(address);
            return 1;
        };
        l.handler_nested = irq_in_exception;
        gpu_precision_links(&l);
        return l;
    }();
    gpu_set_links(&links);

    MemIoHandlers* io = mem_io_handlers();
    io->gpu_read_data = gpu_read_data;
    io->gpu_read_status = gpu_read_status;
    io->gpu_write_gp0_port = gpu_write_gp0_port;
    io->gpu_write_gp1 = gpu_write_gp1;
    io->gpu_set_gp0_source = gpu_set_gp0_source;

    // The host and GPU area structs are converted by position here and in the two readers below,
    // so the order of these six fields must agree with both declarations.
    g_display_source.get_area = [](HostDisplayArea* out) {
        DisplayArea a{};
        gpu_get_display_area(&a);
        *out = {a.x, a.y, a.width, a.height, a.is_24bit, a.disabled};
    };
    g_display_source.read_pixel = [](const HostDisplayArea* h, int x, int y) {
        const DisplayArea a{h->x, h->y, h->width, h->height, h->is_24bit, h->disabled};
        return gpu_read_display_pixel(&a, x, y);
    };
    g_display_source.read_row24 = [](const HostDisplayArea* h, int row, uint32_t* out, uint32_t count) {
        const DisplayArea a{h->x, h->y, h->width, h->height, h->is_24bit, h->disabled};
        gpu_read_display_row24(&a, row, out, count);
    };
    g_display_source.visible_width24 = gpu_visible_width24;
    g_display_source.take_present_hold = gpu_take_present_hold;
    g_display_source.ws_suppressed = ws_suppressed;
    ws_set_mdec_probe([](int n) { return mdec_used_within(static_cast<uint32_t>(n)); });
}

void wire_frame(void (*host_frame)()) {
    // The core's frame boundary runs the whole vertical blank in order (GPU
    // bookkeeping, plug-ins, pads and cards, interrupt 0, the host's frame),
    // so the GPU contributes only its own bookkeeping; its callback still
    // names the host frame for any caller of its full vblank step.
    gpu_set_vblank_callback(host_frame);
    // Unlike the GPU and DMA tables, this one is cleared and refilled on each call, because
    // host_frame may differ. The GPU fills it first, so the assignments after that win where both
    // set a field.
    static IrqDeviceHooks hooks{};
    hooks = IrqDeviceHooks{};
    gpu_fill_irq_hooks(&hooks);
    hooks.host_frame = host_frame;
    hooks.sio_vblank = sio_vblank;
    hooks.sio_card_busy = sio_card_busy;
    hooks.sio_trace_count = sio_trace_count;
    hooks.dma3_busy = dma_cdrom_channel_busy;
    hooks.spu_control = spu_control_register;
    hooks.dma_depth = [] { return dma_attribution().depth; };
    irq_set_device_hooks(&hooks);
}

}  // namespace

void machine_wire(void (*host_frame)()) {
    wire_gpu();
    wire_dma();
    cdrom_attach_to_core();
    chd_install_disc_reader();
    spu_attach_to_core();
    sio_attach_to_core();
    wire_frame(host_frame);
    const PsxGeneratedTables* tables = machine_generated_tables();
    if (tables) dispatch_install_tables(tables);
}

void machine_set_context(CpuContext* context) { g_context = context; }
CpuContext* machine_context() { return g_context; }

namespace {
const PsxGeneratedTables* g_tables = nullptr;
}

void machine_set_generated_tables(const PsxGeneratedTables* tables) { g_tables = tables; }
const PsxGeneratedTables* machine_generated_tables() { return g_tables; }
