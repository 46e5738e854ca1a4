// Guest physical memory and the I/O register bus: 2 MiB RAM, the 1 KiB
// scratchpad, the 512 KiB BIOS ROM, the small control registers, and the
// routing of register accesses to the devices that own them.
#pragma once

#include <cstdint>
#include <cstring>

#include "psx_runtime.h"

constexpr uint32_t kRamSize = 0x200000;
constexpr uint32_t kScratchSize = 0x400;
constexpr uint32_t kRomSize = 0x80000;

// The little-endian value of Width bytes (1, 2 or 4) at a RAM offset below
// 2 MiB, as the bus reads it: bytes past the end of RAM come from its start
// (the mirrors repeat every 2 MiB), never from whatever follows the array.
template <uint32_t Width>
inline uint32_t mem_ram_value(const uint8_t* ram, uint32_t offset) {
    static_assert(Width == 1 || Width == 2 || Width == 4, "a load is 1, 2 or 4 bytes");
    if (offset <= kRamSize - Width) {
        if constexpr (Width == 4) {
            uint32_t v;
            std::memcpy(&v, ram + offset, 4);
            return v;
        } else if constexpr (Width == 2) {
            uint16_t h;
            std::memcpy(&h, ram + offset, 2);
            return h;
        } else {
            return ram[offset];
        }
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < Width; ++i) v |= uint32_t(ram[(offset + i) & (kRamSize - 1)]) << (8 * i);
    return v;
}

struct ImaskTraceEntry {
    uint32_t old_mask;
    uint32_t new_mask;
    uint32_t func;
    uint32_t store_pc;
    uint8_t width;
    uint8_t bit7_set;
    uint8_t bit7_cleared;
    uint8_t in_exception;
};
static_assert(sizeof(ImaskTraceEntry) == 20);

struct WordWatchEntry {
    uint64_t sequence;
    uint32_t new_value;
    uint32_t old_word;
    uint32_t store_pc;
    int32_t dma_depth;
    int32_t dma_channel;
    uint32_t dma_address;
    uint32_t dma_block_control;
    uint32_t frame;
};
static_assert(sizeof(WordWatchEntry) == 40);

constexpr uint32_t kImaskTraceSize = 4096;
constexpr uint32_t kWordWatchSize = 32;

struct GuestMemory {
    uint8_t ram[kRamSize];
    uint8_t scratch[kScratchSize];
    uint8_t rom[kRomSize];
    uint32_t memctrl[16];
    uint32_t ram_size_reg;
    uint32_t cache_control;
    uint32_t exp1_mapped;      // always 0: the window is never mapped
    uint32_t exp_high_mapped;  // always 0
    uint32_t bios_word_sum;
    uint32_t* sr;
    uint32_t i_stat;
    uint32_t i_mask;
    uint64_t io_accesses;
    uint64_t stores;
    uint64_t unmatched_reads;
    uint64_t unmatched_writes;
    uint64_t high_reads;
    uint64_t high_writes;
    uint64_t vblank_acks;
    ImaskTraceEntry imask_ring[kImaskTraceSize];
    uint32_t imask_pos;
    uint64_t imask_total;
    uint64_t imask_set_count;
    uint64_t imask_clear_count;
    WordWatchEntry word_watch[kWordWatchSize];
    uint64_t word_watch_seq;
};

// The one instance; interrupt and device code read I_STAT/I_MASK here.
extern GuestMemory g_mem;

// DMA attribution words as the bus reads them. The DMA controller keeps the
// live words and binds them with mem_bind_dma_attribution; until then (and
// after binding nulls) the bus reads g_mem_dma, which says "no DMA".
struct MemDmaAttribution {
    int32_t depth;    // transfers in progress (0 = none)
    int32_t channel;  // -1 = none
    uint32_t address;
    uint32_t block_control;
    uint32_t start_pc; // guest pc that started the current channel
};
extern MemDmaAttribution g_mem_dma;
void mem_bind_dma_attribution(const int32_t* depth, const int32_t* channel, const uint32_t* address,
                              const uint32_t* block_control, const uint32_t* start_pc);

// Memory-op record/replay state of the lockstep probes; off unless armed.
struct MemTraceHooks {
    int mode;               // 0 off, 1 recording, 2 replay
    int replay_run;         // a replay run is active
    int suspended;          // recording suspended
    uint32_t (*on_read)(uint32_t address, uint32_t width, uint32_t value);
    void (*on_write)(uint32_t address, uint32_t width, uint32_t value);
};
extern MemTraceHooks g_mem_trace;

// Device register handlers, filled by each device at set-up. A null entry
// reads 0 and drops writes.
struct MemIoHandlers {
    uint32_t (*sio_read)(uint32_t address);
    void (*sio_write)(uint32_t address, uint32_t value);
    void (*sio_sync)(uint32_t arg);
    int (*sio_card_unstick_force_imask)();
    void (*sio_card_unstick_on_imask_write)(uint32_t old_mask, uint32_t new_mask);
    uint32_t (*dma_read)(uint32_t address);
    void (*dma_write)(uint32_t address, uint32_t value);
    void (*dma_write_masked)(uint32_t address, uint32_t value, uint32_t mask);
    uint32_t (*cdrom_read)(uint32_t address);
    void (*cdrom_write)(uint32_t address, uint32_t value);
    uint32_t (*gpu_read_data)();
    uint32_t (*gpu_read_status)();
    void (*gpu_write_gp0_port)(uint32_t value);
    void (*gpu_write_gp1)(uint32_t value);
    void (*gpu_set_gp0_source)(uint32_t address);
    uint32_t (*mdec_read)(uint32_t address);
    void (*mdec_write)(uint32_t address, uint32_t value);
    uint32_t (*spu_read)(uint32_t address);
    void (*spu_write)(uint32_t address, uint32_t value);
};
MemIoHandlers* mem_io_handlers();

// The six accessors of CpuContext (hooks, then the raw map).
uint32_t mem_read8(uint32_t address);
uint32_t mem_read16(uint32_t address);
uint32_t mem_read32(uint32_t address);
void mem_write8(uint32_t address, uint32_t value);
void mem_write16(uint32_t address, uint32_t value);
void mem_write32(uint32_t address, uint32_t value);

// Raw map accessors (no recorder hooks).
uint32_t mem_map_read8(uint32_t address);
uint32_t mem_map_read16(uint32_t address);
uint32_t mem_map_read32(uint32_t address);
void mem_map_write8(uint32_t address, uint32_t value);
void mem_map_write16(uint32_t address, uint32_t value);
void mem_map_write32(uint32_t address, uint32_t value);

// I/O registers, physical 0x1F801000-0x1F803FFF.
uint32_t mem_io_read8(uint32_t address);
uint32_t mem_io_read16(uint32_t address);
uint32_t mem_io_read32(uint32_t address);
void mem_io_write8(uint32_t address, uint32_t value);
void mem_io_write16(uint32_t address, uint32_t value);
void mem_io_write32(uint32_t address, uint32_t value);

// Resets memory and reads the 512 KiB BIOS; exits with status 1 when the
// file is missing or short.
void mem_reset_and_load_bios(const char* path);
// Shows the guest console's unfinished last line, if any (end of a run).
void mem_tty_flush();
uint32_t mem_bios_word_sum();
uint8_t* mem_ram();
uint8_t* mem_scratchpad();
void mem_set_sr_pointer(uint32_t* sr);
uint32_t mem_get_sr();
uint32_t mem_mask_dma_address(uint32_t address);
void irq_write_mask(uint32_t value, uint32_t mask, uint32_t width);
void mem_clear_ram_head();
const ImaskTraceEntry* irq_mask_trace_ring(uint32_t* write_pos, uint64_t* total);
uint64_t irq_mask_sio_off_count();
uint64_t irq_mask_sio_on_count();
const WordWatchEntry* mem_word_watch_ring(uint64_t* sequence);

// Unaligned word access (lwl, lwr, swl, swr; little-endian): w is the
// aligned word at address & ~3, b = address & 3 picks the bytes.
// The register value lwl and lwr leave, merged into the old one:
inline uint32_t mem_lwl_merge(uint32_t w, uint32_t old, uint32_t address) {
    const uint32_t s = 8 * (address & 3);
    return (w << (24 - s)) | (old & (0x00FFFFFFu >> s));
}
inline uint32_t mem_lwr_merge(uint32_t w, uint32_t old, uint32_t address) {
    const uint32_t s = 8 * (address & 3);
    return (w >> s) | (old & ~(0xFFFFFFFFu >> s));
}
// The word swl and swr write back, the stored value v merged into w:
inline uint32_t mem_swl_merge(uint32_t w, uint32_t v, uint32_t address) {
    const uint32_t s = 24 - 8 * (address & 3);
    return (w & ~(0xFFFFFFFFu >> s)) | (v >> s);
}
inline uint32_t mem_swr_merge(uint32_t w, uint32_t v, uint32_t address) {
    const uint32_t s = 8 * (address & 3);
    return (w & ~(0xFFFFFFFFu << s)) | (v << s);
}

// Extra cycles a load at this physical address pays (scratchpad: 0 and, for
// the timing model, no charge at all; see mem_is_scratchpad).
uint32_t mem_wait_states(uint32_t physical, uint32_t width);
inline bool mem_is_scratchpad(uint32_t physical) {
    return physical >= 0x1F800000u && physical <= 0x1F8003FFu;
}
