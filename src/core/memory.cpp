/*
 * Decodes guest addresses and carries out reads and writes of RAM, scratchpad, ROM and I/O
 * registers, including unaligned word access and load wait states. The mem_read and mem_write
 * functions pass through the recording and replay hooks and then reach the raw map, where RAM
 * stores are filtered, attributed and noted before the bytes change. I/O accesses first bring the
 * devices up to the current time and then go to the handler table, to the timers or to registers
 * kept in g_mem. A change to I_STAT or I_MASK ends with irq_update_cause, so that CAUSE follows
 * both.
 */
#include "core/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/core_peers.h"
#include "core/entry_hook.h"
#include "core/tty_lines.h"
#include "debug/services/dbg.h"
#include "host/services/diag.h"
#include "overlay/services/overlay_hooks.h"
#include "platform/env.h"
#include "platform/file_read.h"

GuestMemory g_mem;
MemDmaAttribution g_mem_dma{0, -1, 0, 0, 0};
MemTraceHooks g_mem_trace{};

namespace {

MemIoHandlers g_io{};

// The pointers start at the module's own words and are never null, so readers need no test;
// mem_bind_dma_attribution redirects them to the DMA unit's live state.
struct DmaWords {
    const int32_t* depth = &g_mem_dma.depth;
    const int32_t* channel = &g_mem_dma.channel;
    const uint32_t* address = &g_mem_dma.address;
    const uint32_t* block_control = &g_mem_dma.block_control;
    const uint32_t* start_pc = &g_mem_dma.start_pc;
} g_dma_words;

inline bool dma_active() { return *g_dma_words.depth > 0; }

constexpr uint32_t kCacheControlAddr = 0xFFFE0130u;
constexpr uint32_t kSrIsolateCache = 1u << 16;

// Byte-wise little-endian access inside one guest array. RAM wraps (its
// mirrors repeat every 2 MiB); the scratchpad and ROM read bytes past their
// end as 0 and drop writes there, so no access leaves the host arrays.
inline uint32_t load_le(const uint8_t* base, uint32_t size, uint32_t offset, uint32_t width,
                        bool wrap) {
    // The copies give the same bytes as the loop below on a little-endian host.
    if (offset + width <= size) {
        if (width == 4) {
            uint32_t v;
            std::memcpy(&v, base + offset, 4);
            return v;
        }
        if (width == 2) {
            uint16_t h;
            std::memcpy(&h, base + offset, 2);
            return h;
        }
        if (width == 1) return base[offset];
        uint32_t v = 0;
        std::memcpy(&v, base + offset, width);
        return v;
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t o = offset + i;
        // Works as a wrap because the RAM size is a power of two. A word read at 0x1FFFFE takes
        // bytes 0x1FFFFE, 0x1FFFFF, 0 and 1.
        if (wrap) o &= size - 1;
        if (o < size) v |= uint32_t(base[o]) << (8 * i);
    }
    return v;
}

inline void store_le(uint8_t* base, uint32_t size, uint32_t offset, uint32_t width,
                     uint32_t value, bool wrap) {
    if (offset + width <= size) {
        // Fixed-size copies: a variable-length one costs a library call.
        if (width == 4) {
            std::memcpy(base + offset, &value, 4);
        } else if (width == 2) {
            const uint16_t h = static_cast<uint16_t>(value);
            std::memcpy(base + offset, &h, 2);
        } else if (width == 1) {
            base[offset] = static_cast<uint8_t>(value);
        } else {
            std::memcpy(base + offset, &value, width);
        }
        return;
    }
    // Byte by byte across the end: with wrap the rest lands at the start, without it those bytes
    // are dropped.
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t o = offset + i;
        if (wrap) o &= size - 1;
        if (o < size) base[o] = uint8_t(value >> (8 * i));
    }
}

inline uint32_t width_mask(uint32_t width) {
    // Width 4 is split off because shifting a 32-bit value by 32 is undefined.
    return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
}

// While this SR bit is set, stores are meant for the cache and must not reach memory. Before an SR
// pointer is set, the cache counts as not isolated.
inline bool cache_isolated() { return g_mem.sr && (*g_mem.sr & kSrIsolateCache); }

// Step 3 of the decode: RAM mirrors fold into the first 2 MiB.
inline uint32_t physical_of(uint32_t address) {
    uint32_t p = address & 0x1FFFFFFFu;
    // 0x80200010 becomes 0x00200010 after the segment bits go, lies below 8 MiB, and so folds to
    // RAM offset 0x10.
    return p < 0x800000u ? (address & 0x1FFFFFu) : p;
}

// The order of the tests matters. The cache control word lies above 0xC0000000 and must be matched
// first, and that high range must be turned away before physical_of, whose mask would fold some of
// it onto RAM.
uint32_t map_read(uint32_t address, uint32_t width) {
    if (width == 4 && address == kCacheControlAddr) return g_mem.cache_control;
    if (address >= 0xC0000000u) {
        ++g_mem.high_reads;
        return 0;
    }
    uint32_t p = physical_of(address);
    if (p < kRamSize) {
        uint32_t v = load_le(g_mem.ram, kRamSize, p, width, true);
        if (width == 4 && dbg_window_armed) dbg_note_window_read(p, v);
        return v;
    }
    // Expansion windows: never mapped, their lengths stay 0.
    if (p >= 0x1F000000u && p <= 0x1F7FFFFFu) return width_mask(width);
    if (p >= 0x1F800000u && p <= 0x1F8003FFu)
        return load_le(g_mem.scratch, kScratchSize, p - 0x1F800000u, width, false);
    if (p >= 0x1F801000u && p <= 0x1F803FFFu) {
        const uint32_t v = width == 1 ? mem_io_read8(p) : width == 2 ? mem_io_read16(p) : mem_io_read32(p);
        // Noted after the read, because the value is known only then; a device read may have side
        // effects and cannot be repeated for the log.
        dbg_note_access(DBG_ACCESS_IO_READ, p, v, width, current_func);
        return v;
    }
    if (p >= 0x1FC00000u && p <= 0x1FC7FFFFu)
        return load_le(g_mem.rom, kRomSize, p - 0x1FC00000u, width, false);
    return 0;
}

// Word stores the compiled BIOS makes into low RAM after the game started;
// they would overwrite the game's own vectors.
bool drop_late_bios_low_store(uint32_t offset) {
    // Only the first 16 bytes are ever dropped: other stores skip the lookup.
    if (offset >= 16 || !dispatch_game_entered()) return false;
    // A store from this address is dropped in any of the first four words; the addresses listed
    // below lose only their store to word 0.
    if (offset < 16 && last_store_pc == 0xBFC10A00u) return true;
    if (offset != 0) return false;
    static const uint32_t kPcs[] = {0x80012434u, 0x800125ACu, 0xBFC04E90u, 0xBFC04EF0u,
                                    0xBFC05164u, 0xBFC0D634u, 0xBFC3EEB4u, 0xBFC405E4u,
                                    0xBFC40788u, 0xBFC41C50u};
    for (uint32_t pc : kPcs)
        if (last_store_pc == pc) return true;
    return false;
}

// Reads RAM without hooks, counters or debug notes, so the guards and watches can look at memory
// without being seen themselves.
uint32_t ram_word(uint32_t offset) { return load_le(g_mem.ram, kRamSize, offset, 4, true); }

// The one store the guard may drop is told apart first and inline; every
// other word store leaves without a call.
inline bool card_event_store(uint32_t value) { return value == 0x00002000u && last_store_pc == 0xBFC117E4u; }

// offset's store is a card_event_store.
[[gnu::noinline]] bool card_event_guard_drops(uint32_t offset) {
    static const bool guard = EnvFlag{"PSX_DRUV_CARD_EVCB_PROTECT", EnvBool::OnIfOne}.get();
    if (!guard || !dispatch_game_entered()) return false;
    // Keeps the neighbouring words read below, from offset - 4 to offset + 8, inside RAM for an
    // aligned store.
    if (!(offset > 3 && offset < 0x1FFFF8u)) return false;
    // The store is dropped only if the four words around it fit the pattern: the one before, the
    // one about to be replaced, and the two after. One mismatch lets it through.
    if (ram_word(offset) != 0x00004000u || ram_word(offset - 4) != 0xF0000011u) return false;
    if (ram_word(offset + 8) != 0x00002000u) return false;
    uint32_t w = ram_word(offset + 4);
    return w == 0x4u || w == 0x100u || w == 0x200u || w == 0x8000u || w == 0x2000u;
}

// Must run before the store reaches RAM, as it takes the old word from there.
void note_word_watch(uint32_t value) {
    WordWatchEntry& e = g_mem.word_watch[g_mem.word_watch_seq % kWordWatchSize];
    e.sequence = g_mem.word_watch_seq++;
    e.new_value = value;
    e.old_word = ram_word(0x79D44u);
    e.store_pc = last_store_pc;
    e.dma_depth = *g_dma_words.depth;
    e.dma_channel = *g_dma_words.channel;
    e.dma_address = *g_dma_words.address;
    e.dma_block_control = *g_dma_words.block_control;
    e.frame = uint32_t(host_frame_count);
}

// Filters first, then notes, then the bytes. A dropped store therefore leaves no trace in the
// logs, and the notes run while RAM still holds the old contents.
__attribute__((always_inline)) inline void ram_store(uint32_t offset, uint32_t value, uint32_t width) {
    if (width == 4) {
        if (drop_late_bios_low_store(offset)) return;
        if (card_event_store(value) && card_event_guard_drops(offset)) return;
        if (offset == 0x79D44u) note_word_watch(value);
    }
    // A store made by DMA is charged to the code that started the transfer, if that is known,
    // since last_store_pc need not have anything to do with it.
    uint32_t attributed =
        (dma_active() && *g_dma_words.start_pc != 0) ? *g_dma_words.start_pc : last_store_pc;
    dbg_parity_note_store(offset, width, attributed);
    dbg_note_access(DBG_ACCESS_RAM_WRITE, offset, value, width, attributed);
    diag_card_write_match(offset, value, width);
    // The mark is limited to stores that start in the first 64 KiB.
    if (offset < 0x10000u) mem_mark_kernel_store(offset);
    mem_note_text_store(offset, value, width);
    mem_note_store_page(offset, width);
    store_le(g_mem.ram, kRamSize, offset, width, value, true);
}

__attribute__((always_inline)) inline void map_write(uint32_t address, uint32_t value, uint32_t width) {
    // Counts attempts, including stores that are dropped further down.
    ++g_mem.stores;
    // Tested before cache isolation, so the guest can still change this register while other
    // stores are being held back.
    if (width == 4 && address == kCacheControlAddr) {
        g_mem.cache_control = value;
        return;
    }
    // Drops stores to RAM, scratchpad and I/O alike, and leaves no debug note for them.
    if (cache_isolated()) return;
    if (address >= 0xC0000000u) {
        ++g_mem.high_writes;
        return;
    }
    uint32_t p = physical_of(address);
    if (p < kRamSize) {
        ram_store(p, value, width);
        return;
    }
    if (p >= 0x1F000000u && p <= 0x1F7FFFFFu) return;
    if (p >= 0x1F800000u && p <= 0x1F8003FFu) {
        dbg_note_access(DBG_ACCESS_SCRATCH_WRITE, p - 0x1F800000u, value, width, last_store_pc);
        store_le(g_mem.scratch, kScratchSize, p - 0x1F800000u, width, value, false);
        return;
    }
    if (p >= 0x1F801000u && p <= 0x1F803FFFu) {
        dbg_note_access(DBG_ACCESS_IO_WRITE, p, value, width, last_store_pc);
        if (width == 1)
            mem_io_write8(p, value);
        else if (width == 2)
            mem_io_write16(p, value);
        else
            mem_io_write32(p, value);
    }
    // ROM and everything else: dropped.
}

// ---- I/O helpers ----

// Every register access brings the devices up to now first. A write may
// change what any device waits for next; so may most reads.
inline void io_enter(bool leaves_distances = false) {
    // Comes before any register is read or changed: an event already due must take effect under
    // the old register values.
    cpu_sync_devices();
    ++g_mem.io_accesses;
    if (!leaves_distances) cpu_devices_touched();
}

// Reads that change nothing a device's distance depends on: the memory
// control and RAM size words, I_MASK, DMA, root counter, GPU status and SPU
// registers, the CD-ROM status and interrupt-flag ports and expansion 2. The
// clock may then keep the distance it found while stepping to this read.
bool read_leaves_distances(uint32_t a) {
    if (a < 0x1F801800u)
        return a <= 0x1F80103Fu || (a >= 0x1F801060u && a <= 0x1F801063u) ||
               (a >= 0x1F801074u && a <= 0x1F801077u) || (a >= 0x1F801080u && a <= 0x1F80112Fu);
    if (a <= 0x1F801803u) return (a & 3) == 0 || (a & 3) == 3;
    return (a >= 0x1F801814u && a <= 0x1F801817u) || (a >= 0x1F801C00u && a <= 0x1F802FFFu);
}

inline void io_enter_read(uint32_t a) { io_enter(read_leaves_distances(a)); }

inline uint32_t unmatched_read() {
    ++g_mem.unmatched_reads;
    return 0;
}
inline void unmatched_write() { ++g_mem.unmatched_writes; }

inline uint32_t byte_shift(uint32_t a) { return 8 * (a & 3); }
// Yields 0 or 16 from address bit 1; bit 0 is ignored.
inline uint32_t half_shift(uint32_t a) { return 16 * ((a >> 1) & 1); }

// A device that has not registered a handler reads as 0, and its writes vanish.
inline uint32_t dev_read(uint32_t (*fn)(uint32_t), uint32_t a) { return fn ? fn(a) : 0; }
inline void dev_write(void (*fn)(uint32_t, uint32_t), uint32_t a, uint32_t v) {
    if (fn) fn(a, v);
}

// Gives the SIO its turn before I_STAT is sampled, so that a bit it raises shows in the same read.
void sio_sync0() {
    if (g_io.sio_sync) g_io.sio_sync(0);
}

void istat_ack(uint32_t value, uint32_t mask) {
    uint32_t old = g_mem.i_stat;
    uint32_t m = mask & 0x7FFu;
    // Writing 0 clears a bit and writing 1 keeps it; a write can never set one. Bits outside the
    // written lane or above bit 10 stay. With I_STAT 0x0D, writing 0xFE to the low byte leaves
    // 0x0C.
    g_mem.i_stat = old & ((value & m) | ~m);
    // Counts a vertical-blank acknowledge only when bit 0 really goes from 1 to 0.
    if ((old & 1) && !(g_mem.i_stat & 1)) ++g_mem.vblank_acks;
    irq_update_cause();
}

void imask_write(uint32_t value, uint32_t mask, uint32_t width) { irq_write_mask(value, mask, width); }

bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

}  // namespace

// Devices fill in this live table; a slot left null makes its reads 0 and its writes disappear.
MemIoHandlers* mem_io_handlers() { return &g_io; }

// The words are read through these pointers at later stores, so they must outlive the binding. A
// null argument puts that word back on the module's own copy.
void mem_bind_dma_attribution(const int32_t* depth, const int32_t* channel, const uint32_t* address,
                              const uint32_t* block_control, const uint32_t* start_pc) {
    g_dma_words.depth = depth ? depth : &g_mem_dma.depth;
    g_dma_words.channel = channel ? channel : &g_mem_dma.channel;
    g_dma_words.address = address ? address : &g_mem_dma.address;
    g_dma_words.block_control = block_control ? block_control : &g_mem_dma.block_control;
    g_dma_words.start_pc = start_pc ? start_pc : &g_mem_dma.start_pc;
}

// ---- Raw map ----

uint32_t mem_map_read8(uint32_t address) { return map_read(address, 1); }
uint32_t mem_map_read16(uint32_t address) { return map_read(address, 2); }
uint32_t mem_map_read32(uint32_t address) { return map_read(address, 4); }
// The value is cut to its width here because the debug notes and I/O handlers further down receive
// it whole.
void mem_map_write8(uint32_t address, uint32_t value) { map_write(address, value & 0xFF, 1); }
void mem_map_write16(uint32_t address, uint32_t value) { map_write(address, value & 0xFFFF, 2); }
void mem_map_write32(uint32_t address, uint32_t value) { map_write(address, value, 4); }

// ---- Hooked accessors ----

namespace {
// Nonzero while a recorded access is carried out, so accesses that a device makes through the
// hooks in the meantime are not recorded as the program's own.
int g_trace_guard = 0;

bool recording_applies() {
    return g_mem_trace.mode == 1 && !g_trace_guard && !g_mem_trace.suspended &&
           !dma_active();
}

// Mode 2 answers from the hook alone and never touches the map, so no device sees the read. Mode 1
// does the real read first and lets the hook see the value and replace it. Otherwise the map
// answers directly.
uint32_t hooked_read(uint32_t address, uint32_t width) {
    if (g_mem_trace.mode == 2 && g_mem_trace.on_read)
        return g_mem_trace.on_read(address, width, 0);
    if (width > 1 && overlay_shard_recording && !dma_active() && !irq_in_exception())
        overlay_shard_note_read(address, width);
    if (recording_applies() && g_mem_trace.on_read) {
        ++g_trace_guard;
        uint32_t v = map_read(address, width);
        --g_trace_guard;
        // Reads made by an exception handler are performed but kept out of the recording.
        if (!irq_in_exception()) v = g_mem_trace.on_read(address, width, v);
        return v;
    }
    return map_read(address, width);
}

__attribute__((always_inline)) inline void hooked_write(uint32_t address, uint32_t value, uint32_t width) {
    // Runs ahead of the mode tests, so the watch also sees writes that a mode 2 hook takes over.
    if (overlay_write_watch) overlay_write_watch(address, value);
    if (g_mem_trace.mode == 2 && g_mem_trace.on_write) {
        g_mem_trace.on_write(address, width, value);
        return;
    }
    if (width > 1 && overlay_shard_recording) {
        // A DMA write while a shard is being recorded spoils the recording as a whole instead of
        // being noted as one of its writes.
        if (dma_active())
            overlay_shard_poison_dma();
        else if (!irq_in_exception())
            overlay_shard_note_write(address, width);
    }
    if (recording_applies() && g_mem_trace.on_write) {
        // The hook runs before the store, the reverse of a read, so it can still see the old
        // memory contents.
        if (!irq_in_exception()) g_mem_trace.on_write(address, width, value);
        ++g_trace_guard;
        map_write(address, value, width);
        --g_trace_guard;
        return;
    }
    map_write(address, value, width);
}
}  // namespace

uint32_t mem_read8(uint32_t address) { return hooked_read(address, 1); }
uint32_t mem_read16(uint32_t address) { return hooked_read(address, 2); }
uint32_t mem_read32(uint32_t address) { return hooked_read(address, 4); }
void mem_write8(uint32_t address, uint32_t value) { hooked_write(address, value & 0xFF, 1); }
void mem_write16(uint32_t address, uint32_t value) { hooked_write(address, value & 0xFFFF, 2); }
void mem_write32(uint32_t address, uint32_t value) { hooked_write(address, value, 4); }

// ---- I/O registers ----

uint32_t mem_io_read8(uint32_t a) {
    io_enter_read(a);
    // One stored word serves four byte addresses: 0x1F801005 selects word 1 and shifts by 8.
    if (in(a, 0x1F801000u, 0x1F80103Fu)) return (g_mem.memctrl[(a - 0x1F801000u) >> 2] >> byte_shift(a)) & 0xFF;
    // The SIO handler gets the word-aligned address and its low byte is returned, whatever byte
    // lane was asked for.
    if (in(a, 0x1F801040u, 0x1F80104Fu)) return dev_read(g_io.sio_read, a & ~3u) & 0xFF;
    if (in(a, 0x1F801060u, 0x1F801063u)) return (g_mem.ram_size_reg >> byte_shift(a)) & 0xFF;
    if (in(a, 0x1F801070u, 0x1F801073u)) {
        sio_sync0();
        return (g_mem.i_stat >> byte_shift(a)) & 0xFF;
    }
    if (in(a, 0x1F801074u, 0x1F801077u)) return (g_mem.i_mask >> byte_shift(a)) & 0xFF;
    // The DMA handler deals in whole words, so the aligned word is read and the wanted byte
    // shifted out.
    if (in(a, 0x1F801080u, 0x1F8010FFu)) return (dev_read(g_io.dma_read, a & ~3u) >> byte_shift(a)) & 0xFF;
    if (in(a, 0x1F801800u, 0x1F801803u)) return dev_read(g_io.cdrom_read, a) & 0xFF;
    if (in(a, 0x1F801820u, 0x1F801827u)) return (dev_read(g_io.mdec_read, a & ~3u) >> byte_shift(a)) & 0xFF;
    // Reads as 0 without raising the count of unmatched accesses.
    if (in(a, 0x1F802000u, 0x1F802FFFu)) return 0;
    return unmatched_read();
}

uint32_t mem_io_read16(uint32_t a) {
    io_enter_read(a);
    if (in(a, 0x1F801000u, 0x1F80103Fu)) return (g_mem.memctrl[(a - 0x1F801000u) >> 2] >> half_shift(a)) & 0xFFFF;
    // SIO, timers and SPU receive the halfword address itself and return the value unshifted,
    // unlike the DMA and MDEC lines.
    if (in(a, 0x1F801040u, 0x1F80105Fu)) return dev_read(g_io.sio_read, a) & 0xFFFF;
    if (in(a, 0x1F801060u, 0x1F801063u)) return (g_mem.ram_size_reg >> half_shift(a)) & 0xFFFF;
    if (in(a, 0x1F801070u, 0x1F801072u)) {
        sio_sync0();
        return (g_mem.i_stat >> half_shift(a)) & 0xFFFF;
    }
    if (in(a, 0x1F801074u, 0x1F801076u)) return (g_mem.i_mask >> half_shift(a)) & 0xFFFF;
    if (in(a, 0x1F801080u, 0x1F8010FFu)) return (dev_read(g_io.dma_read, a & ~3u) >> half_shift(a)) & 0xFFFF;
    if (in(a, 0x1F801100u, 0x1F80112Fu)) return timer_read(a) & 0xFFFF;
    if (in(a, 0x1F801820u, 0x1F801827u)) return (dev_read(g_io.mdec_read, a & ~3u) >> half_shift(a)) & 0xFFFF;
    if (in(a, 0x1F801C00u, 0x1F801FFFu)) return dev_read(g_io.spu_read, a) & 0xFFFF;
    return unmatched_read();
}

uint32_t mem_io_read32(uint32_t a) {
    io_enter_read(a);
    if (in(a, 0x1F801000u, 0x1F80103Fu)) return g_mem.memctrl[(a - 0x1F801000u) >> 2];
    if (in(a, 0x1F801040u, 0x1F80105Fu)) return dev_read(g_io.sio_read, a);
    // Compared for equality, as are the other single registers here: a word read at an unaligned
    // address falls through to the unmatched count.
    if (a == 0x1F801060u) return g_mem.ram_size_reg;
    if (a == 0x1F801070u) {
        sio_sync0();
        return g_mem.i_stat;
    }
    if (a == 0x1F801074u) return g_mem.i_mask;
    if (in(a, 0x1F801080u, 0x1F8010FFu)) return dev_read(g_io.dma_read, a);
    if (in(a, 0x1F801100u, 0x1F80112Fu)) return timer_read(a);
    if (in(a, 0x1F801800u, 0x1F801803u)) return dev_read(g_io.cdrom_read, a);
    if (a == 0x1F801810u) return g_io.gpu_read_data ? g_io.gpu_read_data() : 0;
    if (a == 0x1F801814u) return g_io.gpu_read_status ? g_io.gpu_read_status() : 0;
    if (a == 0x1F801820u || a == 0x1F801824u) return dev_read(g_io.mdec_read, a);
    if (in(a, 0x1F801C00u, 0x1F801FFFu)) return dev_read(g_io.spu_read, a);
    if (in(a, 0x1F802000u, 0x1F802FFFu)) return 0;
    return unmatched_read();
}

namespace {
// The serial console's transmit register (expansion 2, channel A), where
// the kernel's putchar writes: its text goes to standard output line by
// line, so a program's printf shows beside the runtime's own lines.
TtyLines g_tty;
TtyOutput g_tty_out;

void tty_write(const std::string& text) {
    // Empty text means there is nothing to show yet, and the flush is spared.
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Hands the finished line and the current cycle count to g_tty_out, which decides what text, if
// any, comes out now.
void tty_show() { tty_write(g_tty_out.show(g_tty.line(), cpu_cycles_now())); }

void tty_transmit(uint32_t v) {
    // A NUL prints nothing.
    if (v == 0) return;
    // put reports when a line is complete; until then characters just collect.
    if (g_tty.put(static_cast<uint8_t>(v))) tty_show();
}
}  // namespace

// The order matters: an unfinished line is first pushed through to g_tty_out, and then whatever
// that holds back is written.
void mem_tty_flush() {
    if (g_tty.flush()) tty_show();
    tty_write(g_tty_out.flush());
}

void mem_io_write8(uint32_t a, uint32_t v) {
    io_enter();
    v &= 0xFF;
    uint32_t s = byte_shift(a);
    if (in(a, 0x1F801000u, 0x1F80103Fu)) {
        uint32_t& w = g_mem.memctrl[(a - 0x1F801000u) >> 2];
        // Replaces one byte lane and keeps the other three: writing 0xAB to an address ending in 2
        // changes bits 16-23.
        w = (w & ~(0xFFu << s)) | (v << s);
    } else if (in(a, 0x1F801040u, 0x1F80105Fu)) {
        dev_write(g_io.sio_write, a & ~3u, v);
    } else if (in(a, 0x1F801060u, 0x1F801063u)) {
        g_mem.ram_size_reg = (g_mem.ram_size_reg & ~(0xFFu << s)) | (v << s);
    } else if (in(a, 0x1F801070u, 0x1F801073u)) {
        // The lane mask limits the acknowledge to the byte written; without it the zero bits
        // elsewhere would clear the other interrupts as well.
        istat_ack(v << s, 0xFFu << s);
    } else if (in(a, 0x1F801074u, 0x1F801077u)) {
        imask_write(v << s, 0xFFu << s, 8);
    } else if (in(a, 0x1F801080u, 0x1F8010FFu)) {
        // The lane mask is passed on instead of merging with the old value, so the DMA code can
        // tell written bits from untouched ones.
        if (g_io.dma_write_masked) g_io.dma_write_masked(a & ~3u, v << s, 0xFFu << s);
    } else if (in(a, 0x1F801100u, 0x1F80112Fu)) {
        // The timer takes a whole value, so the byte is merged with what the register reads at
        // this moment and written back.
        uint32_t old = timer_read(a & ~3u);
        timer_write(a & ~3u, (old & ~(0xFFu << s)) | (v << s));
    } else if (in(a, 0x1F801800u, 0x1F801803u)) {
        dev_write(g_io.cdrom_write, a, v);
    } else if (in(a, 0x1F801820u, 0x1F801827u)) {
        // Read, merge and write back as for the timers; the MDEC handler sees one full-word write.
        uint32_t old = dev_read(g_io.mdec_read, a & ~3u);
        dev_write(g_io.mdec_write, a & ~3u, (old & ~(0xFFu << s)) | (v << s));
    } else if (a == 0x1F802023u) {
        tty_transmit(v);
    } else if (in(a, 0x1F802000u, 0x1F802FFFu)) {
        // expansion 2: dropped, not counted
    } else {
        unmatched_write();
    }
}

void mem_io_write16(uint32_t a, uint32_t v) {
    io_enter();
    v &= 0xFFFF;
    uint32_t s = half_shift(a);
    if (in(a, 0x1F801000u, 0x1F80103Fu)) {
        uint32_t& w = g_mem.memctrl[(a - 0x1F801000u) >> 2];
        w = (w & ~(0xFFFFu << s)) | (v << s);
    } else if (in(a, 0x1F801040u, 0x1F80105Fu)) {
        dev_write(g_io.sio_write, a, v);
    } else if (in(a, 0x1F801060u, 0x1F801063u)) {
        g_mem.ram_size_reg = (g_mem.ram_size_reg & ~(0xFFFFu << s)) | (v << s);
    } else if (in(a, 0x1F801070u, 0x1F801072u)) {
        istat_ack(v << s, 0xFFFFu << s);
    } else if (in(a, 0x1F801074u, 0x1F801076u)) {
        imask_write(v << s, 0xFFFFu << s, 16);
    } else if (in(a, 0x1F801080u, 0x1F8010FFu)) {
        if (g_io.dma_write_masked) g_io.dma_write_masked(a & ~3u, v << s, 0xFFFFu << s);
    } else if (in(a, 0x1F801100u, 0x1F80112Fu)) {
        // No merge is needed, as the timer write takes the halfword address and value directly.
        timer_write(a, v);
    } else if (in(a, 0x1F801820u, 0x1F801827u)) {
        uint32_t old = dev_read(g_io.mdec_read, a & ~3u);
        dev_write(g_io.mdec_write, a & ~3u, (old & ~(0xFFFFu << s)) | (v << s));
    } else if (in(a, 0x1F801C00u, 0x1F801FFFu)) {
        dev_write(g_io.spu_write, a, v);
    } else {
        unmatched_write();
    }
}

void mem_io_write32(uint32_t a, uint32_t v) {
    io_enter();
    if (in(a, 0x1F801000u, 0x1F80103Fu)) {
        g_mem.memctrl[(a - 0x1F801000u) >> 2] = v;
    } else if (in(a, 0x1F801040u, 0x1F80105Fu)) {
        dev_write(g_io.sio_write, a, v);
    } else if (a == 0x1F801060u) {
        g_mem.ram_size_reg = v;
    } else if (a == 0x1F801070u) {
        // The full mask makes the write acknowledge any of the 11 interrupt bits that are 0 in v.
        istat_ack(v, 0xFFFFFFFFu);
    } else if (a == 0x1F801074u) {
        imask_write(v, 0xFFFFFFFFu, 32);
    } else if (in(a, 0x1F801080u, 0x1F8010FFu)) {
        dev_write(g_io.dma_write, a, v);
    } else if (in(a, 0x1F801100u, 0x1F80112Fu)) {
        timer_write(a, v);
    } else if (in(a, 0x1F801800u, 0x1F801803u)) {
        dev_write(g_io.cdrom_write, a, v);
    } else if (a == 0x1F801810u) {
        // The source address must be set before the data word goes out, so the GPU side can
        // attribute that word.
        if (g_io.gpu_set_gp0_source) {
            CpuContext* ctx = dbg_cpu_context();
            // For the store at this one address, a0 has already moved past the word being sent, so
            // its source is a0 - 4: 0x80100008 gives 0x100004. Any other store is given the port's
            // own address as source.
            uint32_t src = (last_store_pc == 0xBFC38B1Cu && ctx)
                               ? ((ctx->gpr[4] - 4) & 0x1FFFFCu)
                               : 0x1F801810u;
            g_io.gpu_set_gp0_source(src);
        }
        if (g_io.gpu_write_gp0_port) g_io.gpu_write_gp0_port(v);
    } else if (a == 0x1F801814u) {
        if (g_io.gpu_write_gp1) g_io.gpu_write_gp1(v);
    } else if (a == 0x1F801820u || a == 0x1F801824u) {
        dev_write(g_io.mdec_write, a, v);
    } else if (in(a, 0x1F801C00u, 0x1F801FFFu)) {
        dev_write(g_io.spu_write, a, v);
    } else if (in(a, 0x1F802000u, 0x1F802FFFu)) {
        // expansion 2: dropped, not counted
    } else {
        unmatched_write();
    }
}

// Merges the written lane into I_MASK and limits it to 11 bits: an old mask of 0x400 with 0x09
// written to the low byte gives 0x409. The mask change is then logged and passed to the card hook.
void irq_write_mask(uint32_t value, uint32_t mask, uint32_t width) {
    uint32_t old = g_mem.i_mask;
    uint32_t nw = ((value & mask) | (old & ~mask)) & 0x7FFu;
    // Asked only when a write would switch bit 7 off. If the hook insists, the bit stays enabled
    // and is also raised in I_STAT, so that interrupt becomes pending at once.
    if ((old & 0x80u) && !(nw & 0x80u) && g_io.sio_card_unstick_force_imask &&
        g_io.sio_card_unstick_force_imask()) {
        nw |= 0x80u;
        g_mem.i_stat |= 0x80u;
    }
    g_mem.i_mask = nw;
    ImaskTraceEntry& e = g_mem.imask_ring[g_mem.imask_pos];
    e.old_mask = old;
    e.new_mask = nw;
    e.func = current_func;
    e.store_pc = last_store_pc;
    e.width = uint8_t(width);
    // Both flags compare the old mask with the final one, so a clear that the hook overruled is
    // not counted as a clear.
    e.bit7_set = !(old & 0x80u) && (nw & 0x80u);
    e.bit7_cleared = (old & 0x80u) && !(nw & 0x80u);
    e.in_exception = irq_in_exception() ? 1 : 0;
    if (e.bit7_set) ++g_mem.imask_set_count;
    if (e.bit7_cleared) ++g_mem.imask_clear_count;
    ++g_mem.imask_total;
    g_mem.imask_pos = (g_mem.imask_pos + 1) % kImaskTraceSize;
    // Called after the new mask is in place, with the value actually stored and not the one the
    // guest wrote.
    if (g_io.sio_card_unstick_on_imask_write) g_io.sio_card_unstick_on_imask_write(old, nw);
    irq_update_cause();
}

// write_pos is the slot the next entry will take, which is also the oldest one once total has
// reached the ring size. Either out pointer may be null.
const ImaskTraceEntry* irq_mask_trace_ring(uint32_t* write_pos, uint64_t* total) {
    if (write_pos) *write_pos = g_mem.imask_pos;
    if (total) *total = g_mem.imask_total;
    return g_mem.imask_ring;
}
uint64_t irq_mask_sio_off_count() { return g_mem.imask_clear_count; }
uint64_t irq_mask_sio_on_count() { return g_mem.imask_set_count; }

// The sequence is the number of entries made so far; the newest is at (sequence - 1) %
// kWordWatchSize, and at 0 there is none.
const WordWatchEntry* mem_word_watch_ring(uint64_t* sequence) {
    if (sequence) *sequence = g_mem.word_watch_seq;
    return g_mem.word_watch;
}

// ---- Set-up and small accessors ----

void mem_reset_and_load_bios(const char* path) {
    // Clears memory and the registers listed here; counters, trace rings and the cache control
    // word keep their values.
    std::memset(g_mem.ram, 0, sizeof g_mem.ram);
    std::memset(g_mem.scratch, 0, sizeof g_mem.scratch);
    g_mem.ram_size_reg = 0;
    g_mem.i_stat = 0;
    g_mem.i_mask = 0;
    std::memset(g_mem.memctrl, 0, sizeof g_mem.memctrl);
    mem_codepage_reset();

    // Only a regular file is read (a pipe would block, a device never end);
    // bytes past the ROM are never read, so a longer file costs nothing.
    std::string error;
    const PlatformFd fd(platform_open_regular(path, UINT64_MAX, nullptr, &error));
    if (!fd) {
        std::fprintf(stderr, "FATAL: cannot open BIOS file: %s (%s)\n", path, error.c_str());
        std::exit(1);
    }
    const int64_t got = platform_pread_all(fd.get(), g_mem.rom, kRomSize, 0);
    // A short file ends the program, since the guest cannot start from a partial ROM; a read error
    // shows as 0 bytes.
    if (got < int64_t(kRomSize)) {
        std::fprintf(stderr, "FATAL: BIOS file %s is %lld bytes (expected %d)\n", path,
                     static_cast<long long>(got < 0 ? 0 : got), int(kRomSize));
        std::exit(1);
    }
    uint32_t sum = 0;
    // Adds up the ROM as little-endian words, wrapping at 32 bits.
    for (uint32_t i = 0; i < kRomSize; i += 4) sum += load_le(g_mem.rom, kRomSize, i, 4, false);
    g_mem.bios_word_sum = sum;
}

uint32_t mem_bios_word_sum() { return g_mem.bios_word_sum; }
uint8_t* mem_ram() { return g_mem.ram; }
uint8_t* mem_scratchpad() { return g_mem.scratch; }
// The pointer is kept and read at each store, so later SR changes count at once; the word must
// stay valid for as long as it is set.
void mem_set_sr_pointer(uint32_t* sr) { g_mem.sr = sr; }
uint32_t mem_get_sr() { return g_mem.sr ? *g_mem.sr : 0; }

uint32_t mem_mask_dma_address(uint32_t address) {
    uint32_t low = address & 0xFFFFFCu;
    // The high window applies only to words that lie wholly within its mapped length. With 0x20
    // bytes mapped, 0xF00010 is kept; with none mapped it folds to RAM offset 0x100010. The first
    // test keeps the subtraction from wrapping.
    if (low >= 0xF00000u && (low - 0xF00000u) + 4 <= g_mem.exp_high_mapped) return low;
    return address & 0x1FFFFCu;
}

// Writes the array directly, past the late-store filter, the cache isolation test and the debug
// notes.
void mem_clear_ram_head() { std::memset(g_mem.ram, 0, 16); }

// ---- Wait states and the load entries ----

uint32_t mem_wait_states(uint32_t p, uint32_t width) {
    if (mem_is_scratchpad(p)) return 0;
    // p must be a physical address: a segment bit left in it would miss this test and report no
    // wait for RAM.
    if (p < 0x800000u) return 3;
    if (!in(p, 0x1F801000u, 0x1F802FFFu)) return 0;
    // Read once and then fixed for the run; the RAM wait above does not depend on it.
    static const bool io_waits = EnvFlag{"PSX_MMIO_WAIT", EnvBool::OffIfZero}.get();
    if (!io_waits) return 0;
    if (in(p, 0x1F801C00u, 0x1F801FFFu)) return width == 4 ? 36 : 16;
    // The cost grows with the width: 6 for a byte, 24 for a word.
    if (in(p, 0x1F801800u, 0x1F80180Fu)) return 6 * width;
    if (in(p, 0x1F801810u, 0x1F801817u) || in(p, 0x1F801820u, 0x1F801827u)) return 1;
    if (in(p, 0x1F801000u, 0x1F801023u)) return 1;
    if (in(p, 0x1F801040u, 0x1F80105Fu) || in(p, 0x1F801070u, 0x1F801077u) ||
        in(p, 0x1F801080u, 0x1F8010FFu) || in(p, 0x1F801100u, 0x1F80113Fu))
        return 1;
    return 0;
}

namespace {
// The direct RAM path is only taken while nothing needs to observe reads.
bool direct_ram_ok(uint32_t address) {
    // The high range has to be excluded before masking, or 0xC0000000 and up could pass for RAM.
    // Each remaining condition stands for an observer that must see the read through mem_read
    // instead.
    return address < 0xC0000000u && (address & 0x1FFFFFFFu) < 0x800000u &&
           g_mem_trace.mode == 0 && !g_mem_trace.replay_run && !overlay_shard_recording &&
           !dbg_window_armed && !dma_active();
}
}  // namespace

uint32_t mem_load8_timed(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask) {
    // The load's time is charged before the value is fetched, so an I/O read brings the devices up
    // to a clock that already includes it.
    cpu_load_timing(context, address, 1, target, mask);
    if (direct_ram_ok(address)) return mem_ram_value<1>(g_mem.ram, address & 0x1FFFFFu);
    return mem_read8(address);
}

uint32_t mem_load16_slow(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask) {
    cpu_load_timing(context, address, 2, target, mask);
    return mem_read16(address);
}

uint32_t mem_load32_slow(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask) {
    cpu_load_timing(context, address, 4, target, mask);
    return mem_read32(address);
}

// Takes no target register, so it charges a fixed form of the wait instead of going through
// cpu_load_timing. The physical address is passed for the wait, the full one for the read.
uint32_t mem_load_cop2(CpuContext* context, uint32_t address) {
    cpu_mmio_wait(context, address & 0x1FFFFFFFu, 4, 1, 32);
    if (direct_ram_ok(address)) return mem_ram_value<4>(g_mem.ram, address & 0x1FFFFFu);
    return mem_read32(address);
}

// ---- Unaligned word access (lwl/lwr/swl/swr) ----

uint32_t mem_lwl(CpuContext* context, uint32_t address, uint32_t old_value, uint32_t target,
                 uint32_t mask) {
    // Loads the aligned word around the address and merges it with the register's old value, so an
    // lwl and lwr pair builds an unaligned word from two aligned loads.
    return mem_lwl_merge(mem_load32_timed(context, address & ~3u, target, mask), old_value, address);
}

uint32_t mem_lwr(CpuContext* context, uint32_t address, uint32_t old_value, uint32_t target,
                 uint32_t mask) {
    return mem_lwr_merge(mem_load32_timed(context, address & ~3u, target, mask), old_value, address);
}

void mem_swl(CpuContext* context, uint32_t address, uint32_t value) {
    const uint32_t a = address & ~3u;
    // The aligned word is read, merged and written back whole, so hooks and watches see a full
    // word access at a. For an address ending in 1, the upper two bytes of value go into bytes 0
    // and 1, and bytes 2 and 3 are written back unchanged.
    context->write32(a, mem_swl_merge(context->read32(a), value, address));
}

void mem_swr(CpuContext* context, uint32_t address, uint32_t value) {
    const uint32_t a = address & ~3u;
    // The counterpart for the low end of the value: with an address ending in 1, its lower three
    // bytes go into bytes 1 to 3 and byte 0 is kept.
    context->write32(a, mem_swr_merge(context->read32(a), value, address));
}
