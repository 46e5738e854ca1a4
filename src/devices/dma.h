// The seven-channel DMA controller at 0x1F801080-0x1F8010F7:
// 0 MDEC in, 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 (no device), 6 ordering
// table clear. GPU, SPU, OTC and channel 5 move all their words at once and
// complete later (GPU, SPU) or at once; MDEC and CD-ROM move words over time
// on a cycle budget as the clock advances the controller.
#pragma once

#include "devices/dma_host.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t kDmaChcrToRam = 0;
constexpr uint32_t kDmaChcrFromRam = 1u << 0;
constexpr uint32_t kDmaChcrStepBack = 1u << 1;
constexpr uint32_t kDmaChcrStart = 1u << 24;
constexpr uint32_t kDmaChcrTrigger = 1u << 28;
constexpr uint32_t kDmaDpcrReset = 0x07654321u;
// Transfers longer than this are guest corruption, not data.
constexpr uint32_t kDmaMaxWords = 0x80000u;
constexpr size_t kDmaStateSize = 209;

struct DmaChannelRegs {
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
};

struct DmaRunState {
    uint8_t active;
    uint8_t started;
    uint32_t total;
    uint32_t remaining;
    uint32_t budget;
    uint32_t start;
};

struct DmaCompletionEvent {
    uint8_t active;
    uint32_t words;
    uint32_t remaining;
};

// Published while a DMA start or step runs, so stores can be attributed.
struct DmaAttribution {
    int32_t depth;        // nonzero while DMA code runs
    int32_t channel;      // -1 when none
    uint32_t address;     // current RAM address
    uint32_t bcr;
    uint32_t start_pc;    // guest pc of the store that started the channel
};
const DmaAttribution& dma_attribution();

uint32_t dma_read(uint32_t address);
void dma_write_masked(uint32_t address, uint32_t value, uint32_t mask);
void dma_write(uint32_t address, uint32_t value);
void dma_start_channel(int channel);
void dma_advance(uint32_t cycles);
uint32_t dma_cycles_to_next_step();
uint32_t dma_cycles_to_irq(uint32_t irq_mask);
uint32_t dma_cycles_to_next_event(uint32_t irq_mask);
int dma_cdrom_channel_busy();
void dma_complete(int channel);
void dma_stop_channel(int channel);
void dma_reset();

size_t dma_state_size();
void dma_save_state(uint8_t* buffer);
int dma_load_state(const uint8_t* buffer, size_t size);

// Diagnostics.
struct DmaTraceEntry {
    uint64_t sequence;
    uint32_t frame;
    uint32_t kind;        // 0x53 start, 0x43 complete, 0x57 DICR write
    int32_t channel;      // -1 for a DICR write
    uint32_t words;
    uint32_t reg_address;
    uint32_t value;
    uint32_t mask;
    uint32_t madr, bcr, chcr;
    uint32_t dpcr;
    uint32_t dicr_before, dicr_after;
    uint32_t istat_before, istat_after;
    uint32_t func;
    uint32_t pc;
};
static_assert(sizeof(DmaTraceEntry) == 80);
constexpr size_t kDmaTraceEntries = 16384;

struct DmaCdromEntry {
    uint64_t sequence;
    uint32_t frame_start, frame_end;
    uint32_t start_addr, final_addr;
    uint32_t requested_words, moved_words;
    uint32_t bcr, chcr, dpcr;
    uint32_t dicr_start, dicr_end;
    uint32_t istat_start, istat_end;
    uint32_t func, pc;
    int32_t lba;
    uint32_t sector_size;
    uint32_t read_pos_start, read_pos_end;
    uint8_t mode;
    uint8_t available_start, available_end;
    uint8_t completed;
    uint32_t first_words[16];
    uint32_t last_words[16];
};
constexpr size_t kDmaCdromEntries = 8192;
constexpr size_t kDmaCdReadLogEntries = 65536;

struct DmaChannelState {
    uint32_t madr, bcr, chcr;
    uint8_t active;
    uint32_t remaining;
    uint32_t budget;
};

uint32_t dma_get_dpcr();
uint32_t dma_get_dicr();
void dma_get_state(DmaChannelState out[7]);
// Copies the newest min(max, stored) entries, oldest first; returns how many.
size_t dma_get_trace(DmaTraceEntry* out, size_t max);
uint64_t dma_trace_total();
void dma_clear_trace();
size_t dma_get_cdrom_history(DmaCdromEntry* out, size_t max);
uint64_t dma_cdrom_history_total();
// Entry by sequence number; lba is -1 when it was overwritten or never written.
void dma_get_cd_read_log_entry(uint32_t sequence, int32_t* lba, uint32_t* address,
                               uint32_t* size);
uint32_t dma_cd_read_log_count();
