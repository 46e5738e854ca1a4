// Every block of the machine and how it is framed. Multi-byte values are
// little-endian, which is also this host's order, so fixed words are copied.
#include "savestate/state_sections.h"

#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/gte.h"
#include "core/irq.h"
#include "core/memory.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "savestate/savestate.h"
#include "savestate/services/state_cursor.h"

namespace {

// Unlike the sizes asked from the devices at run time, these are compile-time constants, so the
// table can use them as template arguments of `exactly`.
constexpr size_t kScratchpadBytes = 1024;
// Three counters with two 16-bit and three 32-bit fields each: 3 * (2 * 2 + 3 * 4) = 48.
constexpr size_t kTimerBytes = 48;
constexpr int kVramWidth = 1024, kVramHeight = 512;
constexpr size_t kVramBytes = size_t(kVramWidth) * kVramHeight * 2;
constexpr size_t kIcacheTags = 1024;

// Turns a fixed size into a plain function the table can point to. The loads paired with it copy
// without checking the size themselves, so they rely on this rule having been applied first.
template <size_t N>
int exactly(size_t size) {
    return size == N;
}

// ---- CPU -----------------------------------------------------------------

size_t cpu_size() { return PSX_CPU_SAVE_BYTES; }
// Copies the leading PSX_CPU_SAVE_BYTES of the context as they lie in memory, so the order and
// width of the fields there are part of the state format.
int cpu_save(uint8_t* out, size_t, const CpuContext* ctx) {
    if (!ctx) return 0;
    std::memcpy(out, ctx, PSX_CPU_SAVE_BYTES);
    return 1;
}
int cpu_load(const uint8_t* data, size_t, CpuContext* ctx) {
    if (!ctx) return 0;
    std::memcpy(static_cast<void*>(ctx), data, PSX_CPU_SAVE_BYTES);
    // Has to follow the copy, since it works from the context just loaded.
    gte_after_state_load(ctx);
    return 1;
}

// ---- memory --------------------------------------------------------------

size_t ram_size() { return kRamSize; }
const uint8_t* ram_direct() { return mem_ram(); }
int ram_load(const uint8_t* data, size_t size, CpuContext*) {
    std::memcpy(mem_ram(), data, size);
    // The memcpy goes straight into RAM, so the replaced range is reported here, from address 0
    // over the full length.
    mem_bless_invalidate_range(0, uint32_t(size));
    return 1;
}

size_t scratch_size() { return kScratchpadBytes; }
const uint8_t* scratch_direct() { return mem_scratchpad(); }
int scratch_load(const uint8_t* data, size_t size, CpuContext*) {
    std::memcpy(mem_scratchpad(), data, size);
    return 1;
}

// ---- interrupts, root counters, clock ------------------------------------

size_t irq_size() { return kIrqStateBlockSize; }
int irq_save(uint8_t* out, size_t, const CpuContext*) {
    irq_save_block(out);
    return 1;
}
// Two block lengths are accepted, though the writer produces only kIrqStateBlockSize. The length
// is passed on to irq_load_block, which needs it to tell them apart.
int irq_size_ok(size_t size) { return size == 8 || size == 12; }
int irq_load(const uint8_t* data, size_t size, CpuContext*) { return irq_load_block(data, size); }

// The root counters field-major: counts, modes, targets, extra states,
// prescaler remainders, three of each.
struct TimerFields {
    uint16_t counts[3], targets[3];
    uint32_t modes[3], extra[3], rem[3];

    // The order of these calls is the layout of the block, and it differs from the order of
    // declaration: counts at 0, modes at 6, targets at 18, extra at 24, rem at 36, end at 48. Save
    // and load both go through here, so they cannot drift apart.
    template <class Fn>
    void each(Fn fn) {
        fn(counts, sizeof counts);
        fn(modes, sizeof modes);
        fn(targets, sizeof targets);
        fn(extra, sizeof extra);
        fn(rem, sizeof rem);
    }
};

size_t timer_size() { return kTimerBytes; }
int timer_block_save(uint8_t* out, size_t, const CpuContext*) {
    TimerFields t;
    timer_save(t.counts, t.modes, t.targets, t.extra, t.rem);
    // `out` is captured by reference so that each field moves it on for the next one. The modes
    // start at offset 6, which is not aligned for 32-bit words, hence memcpy.
    t.each([&out](const void* field, size_t n) {
        std::memcpy(out, field, n);
        out += n;
    });
    return 1;
}
int timer_block_load(const uint8_t* data, size_t, CpuContext*) {
    TimerFields t;
    t.each([&data](void* field, size_t n) {
        std::memcpy(field, data, n);
        data += n;
    });
    timer_load(t.counts, t.modes, t.targets, t.extra, t.rem);
    return 1;
}

size_t clock_size() { return 8; }
// savestate_write commits the batched cycles just before this section, so the value read here
// includes them.
int clock_save(uint8_t* out, size_t, const CpuContext*) {
    const uint64_t now = cpu_cycle_now();
    std::memcpy(out, &now, 8);
    return 1;
}
// The counter only grows from 0 at start-up; no run gets near the top of
// its range (2^63 cycles are thousands of millions of years), and a clock
// there wraps, after which no device is stepped again and no frame ends.
const char* clock_unusable(const uint8_t* data, size_t) {
    uint64_t now;
    std::memcpy(&now, data, 8);
    // Only the top bit decides: 0x7FFFFFFFFFFFFFFF shifts to 0 and passes, 0x8000000000000000
    // shifts to 1 and is refused.
    return now >> 63 ? "a cycle count in the upper half of the clock's range, which no run reaches" : nullptr;
}
int clock_load(const uint8_t* data, size_t, CpuContext*) {
    uint64_t now;
    std::memcpy(&now, data, 8);
    cpu_clock_set_now(now);
    return 1;
}

// ---- GPU and VRAM --------------------------------------------------------

// The GPU's block functions take word buffers; payloads in a blob need not
// be aligned, so they pass through one.
size_t gpu_size() { return gpu_state_size(); }
int gpu_save(uint8_t* out, size_t size, const CpuContext*) {
    // Rounds up to whole words: a size of 10 gives (10 + 3) / 4 = 3 words, of which only the first
    // 10 bytes are copied out.
    std::vector<uint32_t> words((size + 3) / 4);
    if (!gpu_save_state_blob(words.data())) return 0;
    std::memcpy(out, words.data(), size);
    return 1;
}
int gpu_load(const uint8_t* data, size_t size, CpuContext*) {
    // An empty section has nothing to copy, and the GPU takes no block
    // larger than the one it writes.
    if (size == 0 || size > gpu_size()) return 0;
    // The vector starts zeroed, so when the size is not a multiple of 4 the rest of the last word
    // reads as 0.
    std::vector<uint32_t> words((size + 3) / 4);
    std::memcpy(words.data(), data, size);
    return gpu_load_state_blob(words.data(), uint32_t(size));
}

size_t vram_size() { return kVramBytes; }
int vram_save(uint8_t* out, size_t, const CpuContext*) {
    // One 16-bit element per pixel, 524288 in all. The renderer gets a properly aligned buffer
    // this way, whatever the alignment of `out`.
    std::vector<uint16_t> pixels(kVramBytes / 2);
    render_download_rect(0, 0, kVramWidth, kVramHeight, pixels.data());
    std::memcpy(out, pixels.data(), kVramBytes);
    return 1;
}
int vram_load(const uint8_t* data, size_t, CpuContext*) {
    std::vector<uint16_t> pixels(kVramBytes / 2);
    std::memcpy(pixels.data(), data, kVramBytes);
    render_upload_rect(0, 0, kVramWidth, kVramHeight, pixels.data());
    return 1;
}

// ---- sound: the processor's block and its 512 KiB of sound RAM -----------

size_t spu_size() { return spu_state_size(); }
size_t spu_max_size() { return spu_state_max_size(); }
int spu_save(uint8_t* out, size_t, const CpuContext*) {
    spu_save_state(out);
    return 1;
}
int spu_load(const uint8_t* data, size_t size, CpuContext*) { return spu_load_state(data, size); }

size_t spu_ram_bytes() { return spu_ram_size(); }
const uint8_t* spu_ram_direct() { return spu_ram_data(); }
// The size comes from a call at run time, so it cannot be an argument of `exactly`.
int spu_ram_fits(size_t size) { return size == spu_ram_size(); }
int spu_ram_load(const uint8_t* data, size_t size, CpuContext*) {
    if (size != spu_ram_size()) return 0;
    std::memcpy(spu_ram_data(), data, size);
    return 1;
}

// ---- CD-ROM, DMA, MDEC ---------------------------------------------------

size_t cd_size() { return cdrom_state_size(); }
// The save counts as failed unless the device wrote exactly the size it announced through cd_size.
int cd_save(uint8_t* out, size_t size, const CpuContext*) { return cdrom_save_state(out) == size; }
int cd_load(const uint8_t* data, size_t size, CpuContext*) { return cdrom_load_state(data, size); }

size_t dma_size() { return dma_state_size(); }
int dma_save(uint8_t* out, size_t, const CpuContext*) {
    dma_save_state(out);
    return 1;
}
int dma_load(const uint8_t* data, size_t size, CpuContext*) { return dma_load_state(data, size); }

size_t mdec_size() { return mdec_state_size(); }
// An upper limit for loading, not the current size: the fixed part, twice the input limit and the
// output limit.
size_t mdec_max_size() {
    return size_t(kMdecStateFixedBytes) + 2 * size_t(kMdecMaxStateInput) + kMdecMaxStateOutput;
}
int mdec_save(uint8_t* out, size_t, const CpuContext*) {
    mdec_save_state(out);
    return 1;
}
int mdec_load(const uint8_t* data, size_t size, CpuContext*) {
    // The size is tested before it is narrowed; otherwise 0x100000010 would reach the decoder as
    // 0x10.
    return size <= 0xFFFFFFFFu && mdec_load_state(data, uint32_t(size));
}

// ---- serial port: pads and memory cards ----------------------------------

size_t sio_size() { return sio_state_size(); }
int sio_save(uint8_t* out, size_t size, const CpuContext*) {
    StateCursor c{out, out + size, 0};
    // The byte count must match as well, because write_one hands over an uninitialised buffer and
    // a short write would put its leftover bytes into the state.
    return sio_save_state(&c) && c.bytes == size;
}
int sio_load(const uint8_t* data, size_t size, CpuContext*) { return sio_load_state(data, size); }

// ---- code tracking and the instruction cache -----------------------------

size_t dirty_size() { return size_t(mem_dirty_bitmap_words()) * 4; }
int dirty_save(uint8_t* out, size_t size, const CpuContext*) {
    for (uint32_t i = 0; i < size / 4; ++i) {
        const uint32_t w = mem_dirty_bitmap_word(i);
        std::memcpy(out + 4 * i, &w, 4);
    }
    return 1;
}
// Any whole number of words passes, zero included; mem_dirty_bitmap_load is told how many there
// are.
int dirty_size_ok(size_t size) { return size % 4 == 0; }
int dirty_load(const uint8_t* data, size_t size, CpuContext*) {
    std::vector<uint32_t> words(size / 4);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(words.data(), data, size);
    mem_dirty_bitmap_load(words.data(), uint32_t(words.size()));
    return 1;
}

size_t icache_size() { return kIcacheTags * 4; }
// The tags are 32-bit words viewed as bytes, so the writer can take them in place without a copy.
const uint8_t* icache_direct() { return reinterpret_cast<const uint8_t*>(cpu_icache_tags()); }
int icache_load(const uint8_t* data, size_t size, CpuContext*) {
    std::memcpy(cpu_icache_tags(), data, size);
    return 1;
}

// Each row sets either `direct` or `save`, and write_one tries `direct` first. The type numbers
// are stored in the states, so renumbering a row would make existing states load into the wrong
// block. Type 16 lies outside kStateRequiredMask, whose bits cover 1 to 15, so a state may lack
// the instruction cache.
const StateSectionDef kSections[] = {
    {1, "CPU", cpu_size, nullptr, cpu_save, exactly<PSX_CPU_SAVE_BYTES>, cpu_load, 0, nullptr, nullptr},
    {2, "RAM", ram_size, ram_direct, nullptr, exactly<kRamSize>, ram_load, 1, nullptr, nullptr},
    {3, "scratchpad", scratch_size, scratch_direct, nullptr, exactly<kScratchpadBytes>, scratch_load, 0, nullptr,
     nullptr},
    {4, "interrupts", irq_size, nullptr, irq_save, irq_size_ok, irq_load, 0, nullptr, nullptr},
    {5, "root counters", timer_size, nullptr, timer_block_save, exactly<kTimerBytes>, timer_block_load, 0, nullptr,
     nullptr},
    {6, "clock", clock_size, nullptr, clock_save, exactly<8>, clock_load, 0, nullptr, clock_unusable},
    {7, "GPU", gpu_size, nullptr, gpu_save, nullptr, gpu_load, 0, nullptr, nullptr},
    {8, "VRAM", vram_size, nullptr, vram_save, exactly<kVramBytes>, vram_load, 2, nullptr, nullptr},
    {9, "SPU", spu_size, nullptr, spu_save, nullptr, spu_load, 0, spu_max_size, nullptr},
    {10, "SPU RAM", spu_ram_bytes, spu_ram_direct, nullptr, spu_ram_fits, spu_ram_load, 3, nullptr, nullptr},
    {11, "CD-ROM", cd_size, nullptr, cd_save, nullptr, cd_load, 0, nullptr, nullptr},
    {12, "DMA", dma_size, nullptr, dma_save, nullptr, dma_load, 0, nullptr, nullptr},
    {13, "SIO", sio_size, nullptr, sio_save, nullptr, sio_load, 0, nullptr, nullptr},
    {14, "code-page bitmap", dirty_size, nullptr, dirty_save, dirty_size_ok, dirty_load, 0, nullptr, nullptr},
    {15, "MDEC", mdec_size, nullptr, mdec_save, nullptr, mdec_load, 0, mdec_max_size, nullptr},
    {16, "instruction cache", icache_size, icache_direct, nullptr, exactly<kIcacheTags * 4>, icache_load, 0,
     nullptr, nullptr},
};

// The code-page bitmap goes last: the writes before it may still mark pages.
const uint32_t kWriteOrder[kStateSectionCount] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};

}  // namespace

// Searches by type number rather than by index, so the rows may stand in any order. The pointer
// refers to the static table and must not be freed.
const StateSectionDef* state_section(uint32_t type) {
    for (const StateSectionDef& s : kSections)
        if (s.type == type) return &s;
    return nullptr;
}

// savestate_write walks all kStateSectionCount entries and fails on one without a row. An entry
// left out of the list would be 0, which matches no type, so no state could then be written.
const uint32_t* state_section_write_order() { return kWriteOrder; }
