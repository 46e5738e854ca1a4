// Puts the drive on the machine: the guest clock and interrupt line of the
// core, the clock's CD-ROM stepping slot and the bus's register handlers.
#include "devices/cdrom.h"

#include "core/clock.h"
#include "core/irq.h"
#include "core/memory.h"
#include "host/services/diag.h"
#include "psx_runtime.h"

void cdrom_attach_to_core() {
    CdromHost h;
    h.cycles_now = [] { return cpu_cycles_now(); };
    // The interrupt trace records the response type that raised the line.
    h.irq_raise = [](uint32_t line) { irq_raise(line, cdrom_state().irq_type); };
    h.cycles_since_vblank = [] { return uint64_t(irq_vblank_accum()); };
    h.irq_stat_word = &g_mem.i_stat;  // what irq_get_stat reads
    h.frame_word = &host_frame_count;
    h.current_function_word = &current_func;
    h.last_store_pc_word = &last_store_pc;
    cdrom_set_host(&h);

    ClockDevice dev{};
    dev.cycles_to_next = &cdrom_cycles_to_next_event;
    dev.advance = &cdrom_advance;
    cpu_register_device(CLOCK_DEV_CDROM, &dev);

    MemIoHandlers* io = mem_io_handlers();
    io->cdrom_read = [](uint32_t address) -> uint32_t { return cdrom_read(address); };
    io->cdrom_write = [](uint32_t address, uint32_t value) { cdrom_write(address, uint8_t(value)); };
}
