// Puts the SPU on the machine: the bus's register handlers, interrupt 9
// and DMA channel 4.
#include "devices/spu.h"

#include "core/irq.h"
#include "core/memory.h"
#include "devices/dma_host.h"

// Connects the SPU by storing callbacks in the interrupt line, the bus's handler table and,
// separately, a caller's DMA table.
void spu_attach_to_core() {
    spu_set_irq_line([] { irq_raise(9, 0); });
    MemIoHandlers* io = mem_io_handlers();
    io->spu_read = [](uint32_t address) -> uint32_t { return spu_read(address); };
    // Only the low halfword is kept: 0x12345678 writes 0x5678.
    io->spu_write = [](uint32_t address, uint32_t value) { spu_write(address, uint16_t(value)); };
}

void spu_fill_dma_host(DmaHost* host) {
    if (!host) return;
    host->spu_dma_write_word = spu_dma_write_word;
    host->spu_dma_read_word = spu_dma_read_word;
    // A wrapper because value changes signedness: 0xFFFFFFFF is recorded as -1.
    host->spu_audio_event = [](uint32_t type, uint32_t value, uint32_t extra) {
        spu_audio_event(type, int32_t(value), extra);
    };
}
