/*
 * Emulates the console's seven DMA channels: their registers, the transfers and the completion
 * interrupt. A CHCR write that sets the start bit leads to dma_start_channel. Channels 2 and 4
 * move their words at once and normally finish later through a timed event, channels 0, 1 and 3
 * leave a run that dma_advance steps as cycles pass and the device is ready, and channels 5 and 6
 * finish on the spot. Completion goes through dma_complete, which clears the start bit, sets the
 * DICR flag and may raise interrupt 3. State lives in the globals below, and devices are reached
 * through a table of optional host callbacks.
 */
#include "devices/dma.h"

#include "host/services/crash.h"
#include "host/services/diag_events.h"
#include "overlay/services/overlay_capture.h"
#include "platform/env.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kBase = 0x1F801080u;
constexpr uint32_t kDpcrAddr = 0x1F8010F0u;
constexpr uint32_t kDicrAddr = 0x1F8010F4u;
// DICR bits a write can set or clear directly: 0 to 6, 15 and 16 to 23. The flags and bit 31
// follow rules of their own.
constexpr uint32_t kDicrWritable = 0x00FF807Fu;
constexpr uint32_t kDicrForce = 1u << 15;
constexpr uint32_t kDicrMasterEnable = 1u << 23;
// One flag per channel, bit 24 + channel; writing a one clears it.
constexpr uint32_t kDicrFlags = 0x7F000000u;
// Worked out by computed_dicr whenever the register is looked at, so the stored g_dicr must not be
// used to test it.
constexpr uint32_t kDicrMaster = 1u << 31;
// Wraps an address into 2 MiB and aligns it to a word: 0x80123457 becomes 0x123454.
constexpr uint32_t kRamAddrMask = 0x1FFFFCu;
// CD loads that start at or above this offset are neither logged nor passed to overlay capture.
constexpr uint32_t kLowRamLimit = 0x1C0000u;
constexpr uint32_t kRamBytes = 0x200000u;
// Bounds the linked-list walk, so a list that links back into itself still ends.
constexpr uint32_t kMaxListNodes = 262145u;

// Event kinds of the host's interrupt/DMA ring.
constexpr uint32_t kEvDmaKick = 5;
constexpr uint32_t kEvDmaDone = 6;
constexpr uint32_t kEvDmaSched = 8;
constexpr uint32_t kEvEnq = 9;
constexpr uint32_t kEvDeq = 10;

// Indexes into g_run, not channel numbers: the CD-ROM is channel 3 but uses slot 2.
enum Run { RUN_MDEC_IN = 0, RUN_MDEC_OUT = 1, RUN_CDROM = 2 };

// Each callback may be null and is tested before it is called; an empty table gives a controller
// with working registers and no devices.
DmaHost g_host{};

DmaChannelRegs g_regs[7];
uint32_t g_dpcr = kDmaDpcrReset;
uint32_t g_dicr = 0;
// Transfers in progress on the stepped channels.
DmaRunState g_run[3];
// Completions waiting for their time, by channel. The data has already moved when one of these is
// set.
DmaCompletionEvent g_events[7];
uint32_t g_start_pc[7];
DmaAttribution g_attr{0, -1, 0, 0, 0};

DmaTraceEntry g_trace[kDmaTraceEntries];
// Counts entries pushed since the last clear, not entries held. The slot is this count modulo the
// ring size, so the newest overwrites the oldest.
uint64_t g_trace_total = 0;

DmaCdromEntry g_cd_hist[kDmaCdromEntries];
uint64_t g_cd_hist_total = 0;
bool g_cd_hist_open = false;
// The record being filled while a CD transfer runs; it joins the ring only when closed.
DmaCdromEntry g_cd_cur;

struct CdReadLogEntry {
    int32_t lba;
    uint32_t address;
    uint32_t bytes;
};
CdReadLogEntry g_cd_log[kDmaCdReadLogEntries];
// Wraps with its 16 bits, while lookups use the sequence modulo kDmaCdReadLogEntries. The two
// agree only for a log of 65,536 entries, and only while index and total advance together.
uint16_t g_cd_log_index = 0;
uint32_t g_cd_log_total = 0;

// --- small helpers -------------------------------------------------------

uint32_t computed_dicr(uint32_t d) {
    // Bit 31 is on when bit 15 forces it, or when bit 23 is set and any flag is up. 0x04800000
    // reads as 0x84800000, while 0x04000000 without the master enable stays as it is.
    bool master = (d & kDicrForce) || ((d & kDicrMasterEnable) && (d & kDicrFlags));
    return master ? (d | kDicrMaster) : (d & ~kDicrMaster);
}

bool master_flag() { return (computed_dicr(g_dicr) & kDicrMaster) != 0; }

// DPCR holds four bits per channel with the enable on top: channel 3 is bit 15.
bool channel_enabled(int ch) { return (g_dpcr >> (4 * ch + 3)) & 1; }

// 0 moves one block, 1 moves blocks of a given size and count, 2 follows a linked list.
uint32_t sync_mode(uint32_t chcr) { return (chcr >> 9) & 3; }

// The backward step is -4 as an unsigned value; adding it wraps, and mask_addr brings the sum back
// into RAM. From 0 the next address is 0x1FFFFC.
uint32_t step_of(uint32_t chcr) { return (chcr & kDmaChcrStepBack) ? uint32_t(-4) : 4u; }

uint32_t mask_addr(uint32_t a) { return a & kRamAddrMask; }

// Budgets grow by this, so a huge cycle count sticks at the maximum and cannot wrap round to a
// small one.
uint32_t sat_add(uint32_t a, uint32_t b) { return (a > 0xFFFFFFFFu - b) ? 0xFFFFFFFFu : a + b; }

uint32_t istat() { return g_host.irq_stat ? g_host.irq_stat() : 0; }
uint32_t frame() { return g_host.frame_number ? g_host.frame_number() : 0; }
uint32_t last_store_pc() { return g_host.last_store_pc ? g_host.last_store_pc() : 0; }
uint32_t current_function() { return g_host.current_function ? g_host.current_function() : 0; }

void raise_irq3() {
    if (g_host.irq_raise) g_host.irq_raise(3);
}

// Word access to a masked RAM offset; the offset never leaves guest RAM.
uint32_t read_word(uint32_t addr) {
    addr = mask_addr(addr);
    // The host's access functions win over the plain RAM pointer, which serves only when they are
    // absent.
    if (g_host.mem_read32) return g_host.mem_read32(addr);
    // The sum is formed in 64 bits and covers the whole word, so all four bytes lie inside the
    // buffer.
    if (!g_host.ram || uint64_t(addr) + 4 > g_host.ram_size) return 0;
    const uint8_t* p = g_host.ram + addr;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void write_word(uint32_t addr, uint32_t v) {
    addr = mask_addr(addr);
    if (g_host.mem_write32) {
        g_host.mem_write32(addr, v);
        return;
    }
    if (!g_host.ram || uint64_t(addr) + 4 > g_host.ram_size) return;
    uint8_t* p = g_host.ram + addr;
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void gp0_send(uint32_t addr) {
    uint32_t w = read_word(addr);
    // The source address goes first, so the GPU side knows it when the word arrives.
    if (g_host.gpu_set_gp0_source) g_host.gpu_set_gp0_source(mask_addr(addr));
    if (g_host.gpu_write_gp0_port) g_host.gpu_write_gp0_port(w);
}

// Takes the next ring slot, fills the common fields and returns it for the caller to complete. The
// reference should be used before the next push. Channel -1 marks an entry that belongs to no
// channel; its register fields stay zero.
DmaTraceEntry& trace_push(uint32_t kind, int32_t channel) {
    DmaTraceEntry& e = g_trace[g_trace_total % kDmaTraceEntries];
    std::memset(&e, 0, sizeof e);
    e.sequence = g_trace_total++;
    e.frame = frame();
    e.kind = kind;
    e.channel = channel;
    e.dpcr = g_dpcr;
    e.func = current_function();
    e.pc = last_store_pc();
    if (channel >= 0) {
        e.madr = g_regs[channel].madr;
        e.bcr = g_regs[channel].bcr;
        e.chcr = g_regs[channel].chcr;
    }
    return e;
}

void publish(int ch, uint32_t address) {
    g_attr.channel = ch;
    g_attr.address = address;
    g_attr.bcr = g_regs[ch].bcr;
}

// --- CD-ROM history --------------------------------------------------------

void cd_hist_open(uint32_t start, uint32_t words) {
    std::memset(&g_cd_cur, 0, sizeof g_cd_cur);
    g_cd_cur.frame_start = frame();
    g_cd_cur.start_addr = start;
    g_cd_cur.final_addr = start;
    g_cd_cur.requested_words = words;
    g_cd_cur.bcr = g_regs[3].bcr;
    g_cd_cur.chcr = g_regs[3].chcr;
    g_cd_cur.dpcr = g_dpcr;
    g_cd_cur.dicr_start = computed_dicr(g_dicr);
    g_cd_cur.istat_start = istat();
    g_cd_cur.func = current_function();
    g_cd_cur.pc = last_store_pc();
    DmaCdromSnapshot s;
    if (g_host.cdrom_get_state) g_host.cdrom_get_state(&s);
    g_cd_cur.lba = s.lba;
    g_cd_cur.sector_size = s.sector_size;
    g_cd_cur.read_pos_start = s.read_pos;
    g_cd_cur.mode = s.mode;
    g_cd_cur.available_start = s.data_available;
    g_cd_hist_open = true;
}

void cd_hist_word(uint32_t w) {
    // i is the position of this word, counted from zero, since the counter moves on afterwards.
    uint32_t i = g_cd_cur.moved_words++;
    if (i < 16) g_cd_cur.first_words[i] = w;
    // The last 16 words, kept as a ring and put in order on close.
    g_cd_cur.last_words[i % 16] = w;
}

// Does nothing without an open record, so a stop may call it at any time. completed tells a
// finished transfer from one cut short.
void cd_hist_close(bool completed) {
    if (!g_cd_hist_open) return;
    g_cd_hist_open = false;
    DmaCdromSnapshot s;
    if (g_host.cdrom_get_state) g_host.cdrom_get_state(&s);
    g_cd_cur.frame_end = frame();
    g_cd_cur.final_addr = g_regs[3].madr;
    g_cd_cur.dicr_end = computed_dicr(g_dicr);
    g_cd_cur.istat_end = istat();
    g_cd_cur.read_pos_end = s.read_pos;
    g_cd_cur.available_end = s.data_available;
    g_cd_cur.completed = completed ? 1 : 0;
    uint32_t n = g_cd_cur.moved_words;
    // Past 16 words the ring has wrapped and its oldest word is in slot n % 16. With n = 20 that
    // is slot 4, so the copy runs 4 to 15 and then 0 to 3. Up to 16 words are already in order.
    if (n > 16) {
        uint32_t ordered[16];
        for (uint32_t k = 0; k < 16; ++k) ordered[k] = g_cd_cur.last_words[(n + k) % 16];
        std::memcpy(g_cd_cur.last_words, ordered, sizeof ordered);
    }
    g_cd_cur.sequence = g_cd_hist_total;
    g_cd_hist[g_cd_hist_total % kDmaCdromEntries] = g_cd_cur;
    ++g_cd_hist_total;
}

// --- transfers -------------------------------------------------------------

uint32_t channel_words(int ch) {
    // The length the registers ask for, used for the trace, the length limit and the channels that
    // take it as it is. A zero block size means 0x10000 words, except on the CD-ROM channel, where
    // the drive's sector length is used.
    uint32_t bs = g_regs[ch].bcr & 0xFFFF;
    uint32_t ba = g_regs[ch].bcr >> 16;
    if (ch == 3 && bs == 0)
        return g_host.cdrom_dma_sector_words ? g_host.cdrom_dma_sector_words() : 0;
    // Size 0x10 and count 0x20 give 512 words. The product cannot overflow: its maximum is 0x10000
    // * 0xFFFF = 0xFFFF0000.
    if (sync_mode(g_regs[ch].chcr) == 1) return (bs ? bs : 0x10000u) * (ba ? ba : 1u);
    return bs ? bs : 0x10000u;
}

// The environment is read on the first call and the answer kept, so later changes to it have no
// effect.
bool filter_enabled() {
    static int cached = -1;
    if (cached < 0) {
        // The first switch decides when it is set to something; else the second.
        const char* a = env_raw("PSX_VOSK_SIB_FLAP_LAST");
        const char* v = (a && *a) ? a : env_raw("PSX_VOSK_OT_OPAQUE_LAST");
        cached = env_parse_bool(v, EnvBool::Truthy) ? 1 : 0;
        if (cached) {
            std::printf("kelvane: PSX_VOSK_SIB_FLAP_LAST enabled\n");
            std::fflush(stdout);
        }
    }
    return cached == 1;
}

// Moves bit 10 into the sign position and shifts back: 0x7FF gives -1, 0x118 gives 280.
int32_t sext11(uint32_t w) { return int32_t(w << 21) >> 21; }

// Walks a list of packets in RAM. The top 8 bits of a header give the number of words that follow
// it, the low 24 bits the address of the next header. Returns words read, headers included, which
// becomes the completion time.
uint32_t gpu_linked_list() {
    DmaChannelRegs& r = g_regs[2];
    bool filter = filter_enabled();
    uint32_t head = mask_addr(r.madr);
    if (g_host.gpu_reset_dma_packet_index) g_host.gpu_reset_dma_packet_index();
    // Runs before the first packet is sent, while the whole list can still be looked at from its
    // head.
    if (g_host.ws_rank_primitives) g_host.ws_rank_primitives(head);
    uint32_t node = head;
    uint32_t total = 0;
    // Starts at -1 so that the first header without data makes it 0; from then on it is the index
    // of the latest such header.
    int32_t empty = -1;
    for (uint32_t i = 0; i < kMaxListNodes; ++i) {
        g_attr.address = node;
        uint32_t h = read_word(node);
        uint32_t count = h >> 24;
        if (count == 0) ++empty;
        bool skip = false;
        // More than five words are required because the tests below read up to node + 24, the
        // sixth data word.
        if (filter && count > 5 && empty >= 1600 && empty < 2100 &&
            (read_word(node + 4) >> 24) == 0x36) {
            int32_t m = std::max({sext11(read_word(node + 8)), sext11(read_word(node + 16)),
                                  sext11(read_word(node + 24))});
            skip = m >= 280;
        }
        // A skipped packet counts for nothing in the total, but its link is still followed.
        if (!skip) {
            if (g_host.gpu_note_dma_packet) g_host.gpu_note_dma_packet(node, count);
            for (uint32_t k = 1; k <= count; ++k) gp0_send(node + 4 * k);
            total += count + 1;
        }
        // Tested before masking, which would turn the end marker 0xFFFFFF into the ordinary
        // address 0x1FFFFC. MADR is left holding the marker.
        if ((h & 0xFFFFFF) == 0xFFFFFF) {
            node = 0xFFFFFF;
            break;
        }
        node = mask_addr(h & 0xFFFFFF);
    }
    if (g_host.gpu_reset_dma_packet_index) g_host.gpu_reset_dma_packet_index();
    r.madr = node;
    return total;
}

// Moves the whole transfer within the call and returns the number of words; zero tells the caller
// that there is nothing to wait for.
uint32_t gpu_transfer() {
    DmaChannelRegs& r = g_regs[2];
    uint32_t mode = sync_mode(r.chcr);
    uint32_t step = step_of(r.chcr);
    uint32_t bs = r.bcr & 0xFFFF, ba = r.bcr >> 16;
    uint32_t addr = mask_addr(r.madr);
    if (r.chcr & kDmaChcrFromRam) {
        if (mode == 2) return gpu_linked_list();
        uint32_t n = (mode == 1) ? bs * ba : (bs ? bs : 0x10000u);
        for (uint32_t i = 0; i < n; ++i) {
            g_attr.address = addr;
            gp0_send(addr);
            addr = mask_addr(addr + step);
        }
        r.madr = addr;
        return n;
    }
    // Reading back from the GPU is done in block mode only; other modes move nothing.
    if (mode != 1) return 0;
    uint32_t n = bs * ba;
    for (uint32_t i = 0; i < n; ++i) {
        g_attr.address = addr;
        write_word(addr, g_host.gpu_read_data ? g_host.gpu_read_data() : 0);
        addr = mask_addr(addr + step);
    }
    r.madr = addr;
    return n;
}

// Replaces whatever completion the channel still had waiting. dma_advance counts the cycles down.
void schedule_completion(int ch, uint32_t words, uint32_t cycles) {
    g_events[ch] = DmaCompletionEvent{1, words, cycles};
    diag_event_push_aux(kEvDmaSched, uint32_t(ch), g_regs[ch].chcr);
}

// The words move at once in either direction; only the completion is delayed, by 48 cycles a word.
// 16 words take 768 cycles.
void spu_transfer(uint32_t count) {
    DmaChannelRegs& r = g_regs[4];
    uint32_t step = step_of(r.chcr);
    uint32_t start = mask_addr(r.madr);
    uint32_t addr = start;
    bool from_ram = r.chcr & kDmaChcrFromRam;
    for (uint32_t i = 0; i < count; ++i) {
        g_attr.address = addr;
        if (from_ram) {
            uint32_t w = read_word(addr);
            if (g_host.spu_dma_write_word) g_host.spu_dma_write_word(w);
        } else {
            write_word(addr, g_host.spu_dma_read_word ? g_host.spu_dma_read_word() : 0);
        }
        addr = mask_addr(addr + step);
    }
    if (g_host.spu_audio_event) g_host.spu_audio_event(from_ram ? 8 : 11, count, start);
    r.madr = addr;
    // Multiplied in 64 bits and capped, so a long transfer cannot wrap into a short delay.
    uint64_t cycles = uint64_t(count) * 48;
    schedule_completion(4, count, cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(cycles));
}

void start_cdrom() {
    DmaRunState& run = g_run[RUN_CDROM];
    // A second start while a transfer runs is ignored, which keeps its progress and its open
    // history record.
    if (run.active) return;
    DmaChannelRegs& r = g_regs[3];
    uint32_t bs = r.bcr & 0xFFFF, ba = r.bcr >> 16;
    uint32_t words;
    if (bs)
        words = sync_mode(r.chcr) == 1 ? bs * (ba ? ba : 1u) : bs;
    else
        words = g_host.cdrom_dma_sector_words ? g_host.cdrom_dma_sector_words() : 0;
    uint32_t start = mask_addr(r.madr);
    run = DmaRunState{1, 0, words, words, 0, start};
    cd_hist_open(start, words);
    // Nothing to move: the history still gets its record, and the channel completes now because a
    // run of zero words would have nothing to step.
    if (words == 0) {
        cd_hist_close(true);
        run = DmaRunState{};
        dma_complete(3);
    }
}

// Spends up to the given cycles on channel 0 (into the MDEC) or 1 (out of it). Unspent cycles stay
// in the run's budget.
void step_mdec(int c, uint32_t n) {
    DmaRunState& run = g_run[c];
    DmaChannelRegs& r = g_regs[c];
    // A channel switched off in DPCR only pauses; its run stays and goes on once the bit is back.
    if (!run.active || !(r.chcr & kDmaChcrStart) || !channel_enabled(c)) return;
    bool from_ram = r.chcr & kDmaChcrFromRam;
    // The direction bit contradicts the channel, so the transfer completes without moving a word.
    if ((c == 0 && !from_ram) || (c == 1 && from_ram)) {
        if (c == 0 && g_host.mdec_count_dma_in) g_host.mdec_count_dma_in(run.total);
        run = DmaRunState{};
        dma_complete(c);
        return;
    }
    auto ready = [c]() {
        if (c == 0) return g_host.mdec_dma_in_ready && g_host.mdec_dma_in_ready();
        return g_host.mdec_dma_out_ready && g_host.mdec_dma_out_ready();
    };
    // Returns before the budget grows, so waiting for the device does not save up cycles for a
    // burst later.
    if (!ready()) return;
    const uint32_t cost = c == 0 ? 1 : 14;
    // A word costs 1 cycle in and 14 out. On channel 1, 100 cycles allow 7 words, which use 98,
    // and 2 are carried over.
    run.budget = sat_add(run.budget, n);
    uint32_t allowed = std::min(run.budget / cost, run.remaining);
    if (allowed == 0) return;
    uint32_t step = step_of(r.chcr);
    uint32_t addr = mask_addr(r.madr);
    g_attr.channel = c;
    g_attr.bcr = r.bcr;
    uint32_t moved = 0;
    if (c == 0 && step == 4 && g_host.mdec_dma_in_block && g_host.ram) {
        // Whole blocks straight from RAM, never past its end.
        uint32_t avail = addr < g_host.ram_size ? (g_host.ram_size - addr) / 4 : 0;
        uint32_t want = std::min(allowed, avail);
        g_attr.address = addr;
        if (want) {
            moved = g_host.mdec_dma_in_block(
                reinterpret_cast<const uint32_t*>(g_host.ram + addr), want);
            // The callback may take fewer words than offered. A larger answer is cut down, or the
            // subtractions below would wrap.
            moved = std::min(moved, want);
        }
        addr = mask_addr(addr + moved * 4);
    } else {
        // Asked again before each word, since the word just moved may have filled or emptied the
        // device.
        while (moved < allowed && ready()) {
            g_attr.address = addr;
            if (c == 0) {
                uint32_t w = read_word(addr);
                if (g_host.mdec_dma_in_word) g_host.mdec_dma_in_word(w);
            } else {
                write_word(addr, g_host.mdec_dma_out_word ? g_host.mdec_dma_out_word() : 0);
            }
            addr = mask_addr(addr + step);
            ++moved;
        }
    }
    run.budget -= moved * cost;
    run.remaining -= moved;
    r.madr = addr;
    if (run.remaining == 0) {
        // Saved first, because clearing the run wipes it.
        uint32_t total = run.total;
        run = DmaRunState{};
        if (c == 0 && g_host.mdec_count_dma_in) g_host.mdec_count_dma_in(total);
        dma_complete(c);
    }
}

// Moves CD data into RAM at one word a cycle. A transfer set to the wrong direction is not stepped
// here.
void step_cdrom(uint32_t n) {
    DmaRunState& run = g_run[RUN_CDROM];
    DmaChannelRegs& r = g_regs[3];
    if (!run.active || !(r.chcr & kDmaChcrStart) || !channel_enabled(3) ||
        (r.chcr & kDmaChcrFromRam))
        return;
    // Readiness is checked once per call; a run does not gain cycles while the drive has no data.
    if (!g_host.cdrom_dma_data_ready || !g_host.cdrom_dma_data_ready()) return;
    run.budget = sat_add(run.budget, n);
    // Done once, just before the first word lands, while the range still holds its old contents.
    // The length is clipped to the end of RAM.
    if (!run.started) {
        run.started = 1;
        if (run.start < kLowRamLimit)
            overlay_capture_preserve_range(
                run.start, uint32_t(std::min<uint64_t>(kRamBytes - run.start, uint64_t(run.total) * 4)));
    }
    g_attr.channel = 3;
    g_attr.bcr = r.bcr;
    uint32_t step = step_of(r.chcr);
    uint32_t addr = mask_addr(r.madr);
    uint32_t moved = 0;
    uint32_t allowed = std::min(run.budget, run.remaining);
    while (moved < allowed) {
        g_attr.address = addr;
        uint32_t w = g_host.cdrom_dma_read_word ? g_host.cdrom_dma_read_word() : 0;
        write_word(addr, w);
        if (g_host.mem_mark_code_written) g_host.mem_mark_code_written(addr, 4);
        cd_hist_word(w);
        addr = mask_addr(addr + step);
        ++moved;
    }
    run.budget -= moved;
    run.remaining -= moved;
    r.madr = addr;
    if (run.remaining != 0) return;

    // Has to follow the MADR update, which it records as the final address, and precede
    // dma_complete, so the closing DICR and interrupt status are those from before this
    // completion.
    cd_hist_close(true);
    // For a backward transfer the start is the highest address, not the base of the block, so such
    // loads are left out.
    if (step == 4 && run.total > 0 && run.start < kLowRamLimit) {
        uint32_t len = uint32_t(std::min<uint64_t>(kRamBytes - run.start, uint64_t(run.total) * 4));
        int32_t lba = g_host.cdrom_setloc_lba ? g_host.cdrom_setloc_lba() : -1;
        // A negative sector means the position is unknown, and nothing is logged.
        if (lba >= 0) {
            g_cd_log[g_cd_log_index] = CdReadLogEntry{lba, run.start, len};
            g_cd_log_index = uint16_t(g_cd_log_index + 1);
            ++g_cd_log_total;
        }
        // The captured bytes are read straight from host RAM, so the length is clipped again to
        // the buffer's real size.
        if (g_host.ram && run.start < g_host.ram_size)
            overlay_capture_note_cd_load(run.start, std::min(len, g_host.ram_size - run.start),
                                         g_host.ram + run.start);
    }
    run = DmaRunState{};
    dma_complete(3);
}

// Writes the low byte first whatever the host's byte order and moves the cursor on; get32 is its
// counterpart.
void put32(uint8_t*& p, uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t*& p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    return v;
}

}  // namespace

// The table is copied, so the caller's need not outlive the call. Null removes the callbacks.
void dma_set_host(const DmaHost* host) { g_host = host ? *host : DmaHost{}; }

const DmaAttribution& dma_attribution() { return g_attr; }

// Dropping the top three bits makes the cached and uncached mirrors equal. 0xBF8010A8 becomes
// 0x1F8010A8: channel (0xA8 - 0x80) >> 4 = 2, register 2, its CHCR.
uint32_t dma_read(uint32_t address) {
    address &= 0x1FFFFFFFu;
    // The range spans 0x70 bytes at 16 per channel, so ch stays within 0 to 6.
    if (address >= kBase && address < kDpcrAddr) {
        uint32_t ch = (address - kBase) >> 4;
        switch ((address >> 2) & 3) {
            case 0: return g_regs[ch].madr;
            case 1: return g_regs[ch].bcr;
            case 2: return g_regs[ch].chcr;
            default: return 0;
        }
    }
    if (address == kDpcrAddr) return g_dpcr;
    if (address == kDicrAddr) return computed_dicr(g_dicr);
    if (g_host.mem_note_unmatched) g_host.mem_note_unmatched(0);
    return 0;
}

// mask marks the bits the store covers, so byte and halfword writes leave the rest of the register
// alone. The unused fourth word of a channel falls through to the unmatched report.
void dma_write_masked(uint32_t address, uint32_t value, uint32_t mask) {
    address &= 0x1FFFFFFFu;
    uint32_t d = value & mask;
    if (address >= kBase && address < kDpcrAddr && ((address >> 2) & 3) != 3) {
        int ch = int((address - kBase) >> 4);
        DmaChannelRegs& r = g_regs[ch];
        switch ((address >> 2) & 3) {
            case 0: r.madr = (r.madr & ~mask) | d; break;
            case 1: r.bcr = (r.bcr & ~mask) | d; break;
            default:
                r.chcr = (r.chcr & ~mask) | d;
                // Starting or stopping needs a write that covers the start bit; a store to the
                // other bytes of CHCR has no effect on a running transfer.
                if (mask & kDmaChcrStart) {
                    if (r.chcr & kDmaChcrStart)
                        dma_start_channel(ch);
                    else
                        dma_stop_channel(ch);
                }
                break;
        }
        return;
    }
    if (address == kDpcrAddr) {
        g_dpcr = (g_dpcr & ~mask) | d;
        return;
    }
    if (address == kDicrAddr) {
        uint32_t before = computed_dicr(g_dicr);
        uint32_t istat_before = istat();
        uint32_t wm = mask & kDicrWritable;
        uint32_t next = (value & wm) | (g_dicr & ~wm);
        // Flags are cleared by writing ones. With 0x04840000 stored, writing 0x04840000 keeps the
        // enables and drops channel 2's flag, leaving 0x00840000.
        next &= ~(d & kDicrFlags);
        g_dicr = next;
        uint32_t after = computed_dicr(g_dicr);
        // The interrupt comes from bit 31 going from 0 to 1. Setting the force bit or an enable
        // can cause that here without any transfer ending.
        if (!(before & kDicrMaster) && (after & kDicrMaster)) raise_irq3();
        DmaTraceEntry& e = trace_push(0x57, -1);
        e.reg_address = kDicrAddr;
        e.value = value;
        e.mask = mask;
        e.dicr_before = before;
        e.dicr_after = after;
        e.istat_before = istat_before;
        e.istat_after = istat();
        return;
    }
    if (g_host.mem_note_unmatched) g_host.mem_note_unmatched(1);
}

void dma_write(uint32_t address, uint32_t value) { dma_write_masked(address, value, 0xFFFFFFFFu); }

void dma_start_channel(int ch) {
    if (ch < 0 || ch > 6) return;
    DmaChannelRegs& r = g_regs[ch];
    // Both the start bit and the DPCR enable are needed at this moment. Enabling the channel
    // afterwards does not start it, as the DPCR write only stores its value.
    if (!(r.chcr & kDmaChcrStart) || !channel_enabled(ch)) return;
    // The trigger bit drops as soon as the transfer begins, the start bit only at completion.
    r.chcr &= ~kDmaChcrTrigger;

    uint32_t words = channel_words(ch);
    {
        DmaTraceEntry& e = trace_push(0x53, ch);
        e.words = words;
        e.dicr_before = e.dicr_after = computed_dicr(g_dicr);
        e.istat_before = e.istat_after = istat();
    }
    diag_event_push_aux(kEvDmaKick, uint32_t(ch), r.chcr);
    diag_event_push_aux(kEvEnq, uint32_t(ch + 1), words);

    // Stops on an absurd length before a word is moved, with the registers in the message. Linked
    // lists are exempt, as their length comes from the list and not from BCR.
    if (!(ch == 2 && sync_mode(r.chcr) == 2) && words > kDmaMaxWords) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X "
                      "CHCR=0x%08X)",
                      ch, words, r.madr, r.bcr, r.chcr);
        crash_fatal_halt(msg);
    }

    // depth is above zero while DMA code is at work, and the attribution then names the channel
    // and address. Each increment needs the matching decrement at the end.
    ++g_attr.depth;
    publish(ch, mask_addr(r.madr));
    g_attr.start_pc = g_start_pc[ch] = last_store_pc();
    switch (ch) {
        case 0:
        case 1:
            // Only sets up the run. The words move in dma_advance, as the MDEC becomes ready.
            g_run[ch] = DmaRunState{1, 0, words, words, 0, 0};
            break;
        case 2: {
            uint32_t moved = gpu_transfer();
            // One cycle per word until completion; a transfer that moved nothing ends now.
            if (moved > 0)
                schedule_completion(2, moved, moved);
            else
                dma_complete(2);
            break;
        }
        case 3:
            // Nothing can be written to the drive, so the request is dropped by clearing its bits,
            // with no completion and no interrupt.
            if (r.chcr & kDmaChcrFromRam)
                r.chcr &= ~(kDmaChcrStart | kDmaChcrTrigger);
            else
                start_cdrom();
            break;
        case 4:
            spu_transfer(words);
            break;
        case 5: {
            // No device is attached to this channel here: writes to RAM store zeros, and reads
            // from RAM are thrown away.
            uint32_t step = step_of(r.chcr);
            uint32_t addr = mask_addr(r.madr);
            for (uint32_t i = 0; i < words; ++i) {
                g_attr.address = addr;
                if (r.chcr & kDmaChcrFromRam)
                    (void)read_word(addr);
                else
                    write_word(addr, 0);
                addr = mask_addr(addr + step);
            }
            r.madr = addr;
            dma_complete(5);
            break;
        }
        case 6: {
            // Builds an empty ordering table downwards, each word linking to the one below and the
            // last holding the end marker. From 0x100 with count 3: 0x100 gets 0xFC, 0xFC gets
            // 0xF8, 0xF8 gets 0xFFFFFF. gpu_linked_list reads these as headers without data.
            uint32_t count = r.bcr & 0xFFFF;
            if (count == 0) count = 0x10000;
            uint32_t addr = mask_addr(r.madr);
            for (uint32_t k = 0; k < count; ++k) {
                g_attr.address = addr;
                uint32_t next = (addr - 4) & 0xFFFFFF;
                write_word(addr, k + 1 == count ? 0xFFFFFFu : next);
                addr = mask_addr(addr - 4);
            }
            dma_complete(6);
            break;
        }
    }
    --g_attr.depth;
    g_attr.channel = -1;
}

// Passes n guest cycles to the runs first and then to the waiting completions, in channel order.
void dma_advance(uint32_t n) {
    ++g_attr.depth;
    // The stepped channels return at once without a run.
    if (g_run[0].active) step_mdec(0, n);
    if (g_run[1].active) step_mdec(1, n);
    if (g_run[RUN_CDROM].active) step_cdrom(n);
    for (int ch = 0; ch < 7; ++ch) {
        DmaCompletionEvent& e = g_events[ch];
        if (!e.active) continue;
        // Cycles beyond the remaining ones are not carried anywhere; the event simply fires once.
        if (n < e.remaining) {
            e.remaining -= n;
        } else {
            // Cleared before completing, so an event scheduled from within the completion is not
            // wiped.
            e = DmaCompletionEvent{};
            g_attr.channel = ch;
            dma_complete(ch);
        }
    }
    --g_attr.depth;
    g_attr.channel = -1;
}

// Tells the caller how long it may run before dma_advance has work to do; 0xFFFFFFFF means nothing
// is pending. It mirrors the conditions of the step functions and must change with them.
uint32_t dma_cycles_to_next_step() {
    uint32_t best = 0xFFFFFFFFu;
    for (int c = 0; c < 2; ++c) {
        const DmaRunState& run = g_run[c];
        const DmaChannelRegs& r = g_regs[c];
        if (!run.active || !(r.chcr & kDmaChcrStart) || !channel_enabled(c)) continue;
        bool from_ram = r.chcr & kDmaChcrFromRam;
        // step_mdec will end this run at its next call, so that call should come soon.
        if ((c == 0 && !from_ram) || (c == 1 && from_ram)) {
            best = std::min(best, 1u);
            continue;
        }
        bool ready = c == 0 ? (g_host.mdec_dma_in_ready && g_host.mdec_dma_in_ready())
                            : (g_host.mdec_dma_out_ready && g_host.mdec_dma_out_ready());
        if (!ready) continue;
        uint32_t cost = c == 0 ? 1 : 14;
        // Channel 1 with 5 cycles saved needs 14 - 5 = 9 more for its next word.
        best = std::min(best, run.budget >= cost ? 1u : std::max(1u, cost - run.budget));
    }
    {
        const DmaRunState& run = g_run[RUN_CDROM];
        const DmaChannelRegs& r = g_regs[3];
        if (run.active && (r.chcr & kDmaChcrStart) && channel_enabled(3)) {
            if (r.chcr & kDmaChcrFromRam)
                best = std::min(best, 1u);
            else if (g_host.cdrom_dma_data_ready && g_host.cdrom_dma_data_ready())
                best = std::min(best, 1u);
        }
    }
    for (const auto& e : g_events)
        if (e.active) best = std::min(best, e.remaining);
    return best;
}

namespace {

// Earliest time at which a completion could come, or 0xFFFFFFFF. With need_dicr, only channels
// whose completion would set a flag count.
uint32_t cycles_to_event(uint32_t irq_mask, bool need_dicr) {
    if (!(irq_mask & (1u << 3))) return 0xFFFFFFFFu;
    if (need_dicr && !(g_dicr & kDicrMasterEnable)) return 0xFFFFFFFFu;
    uint32_t best = 0xFFFFFFFFu;
    auto counts = [need_dicr](int ch) { return !need_dicr || ((g_dicr >> (16 + ch)) & 1); };
    // Translates the run slot into the channel whose enable bit is tested.
    const int run_channel[3] = {0, 1, 3};
    for (int i = 0; i < 3; ++i) {
        const DmaRunState& run = g_run[i];
        if (!run.active || !counts(run_channel[i])) continue;
        // Takes one cycle per word and a ready device: 100 words left with 30 cycles saved gives
        // 70. Channel 1 needs more per word, so for it the answer is a lower bound.
        best = std::min(best, run.budget >= run.remaining ? 0u : run.remaining - run.budget);
    }
    for (int ch = 0; ch < 7; ++ch)
        if (g_events[ch].active && counts(ch)) best = std::min(best, g_events[ch].remaining);
    return best;
}

}  // namespace

// Considers completions that DICR lets through.
uint32_t dma_cycles_to_irq(uint32_t irq_mask) { return cycles_to_event(irq_mask, true); }

// Also counts completions that DICR keeps silent, but still needs bit 3 in irq_mask.
uint32_t dma_cycles_to_next_event(uint32_t irq_mask) { return cycles_to_event(irq_mask, false); }

// Same conditions as step_cdrom apart from data being ready, so a transfer waiting for the drive
// counts as busy.
int dma_cdrom_channel_busy() {
    const DmaChannelRegs& r = g_regs[3];
    return g_run[RUN_CDROM].active && (r.chcr & kDmaChcrStart) && channel_enabled(3) &&
           !(r.chcr & kDmaChcrFromRam);
}

// Ends a transfer: start bit off, flag and interrupt if enabled, then trace and events. It does
// not touch g_run or g_events; callers clear those themselves.
void dma_complete(int ch) {
    if (ch < 0 || ch > 6) return;
    DmaChannelRegs& r = g_regs[ch];
    r.chcr &= ~(kDmaChcrStart | kDmaChcrTrigger);
    uint32_t before = computed_dicr(g_dicr);
    uint32_t istat_before = istat();
    // The flag is recorded only when the channel's enable and the master enable are both on; for
    // channel 2 these are bits 18 and 23, and the flag is bit 26.
    if (((g_dicr >> (16 + ch)) & 1) && (g_dicr & kDicrMasterEnable)) {
        g_dicr |= 1u << (24 + ch);
        // If another flag already holds bit 31 up there is no new edge, and so no second
        // interrupt.
        if (!(before & kDicrMaster) && master_flag()) raise_irq3();
    }
    DmaTraceEntry& e = trace_push(0x43, ch);
    e.dicr_before = before;
    e.dicr_after = computed_dicr(g_dicr);
    e.istat_before = istat_before;
    e.istat_after = istat();
    diag_event_push_aux(kEvDmaDone, uint32_t(ch), r.chcr);
    diag_event_push_aux(kEvDeq, uint32_t(ch + 1), r.chcr);
}

// Abandons a transfer without flag or interrupt. Words already moved stay where they are; for
// channels 2 and 4 that is the whole transfer, and only the completion is dropped.
void dma_stop_channel(int ch) {
    if (ch < 0 || ch > 6) return;
    if (ch == 0 || ch == 1) g_run[ch] = DmaRunState{};
    if (ch == 3) {
        cd_hist_close(false);
        g_run[RUN_CDROM] = DmaRunState{};
    }
    g_events[ch] = DmaCompletionEvent{};
}

// Back to power-on registers with no transfers. The host table and the CD read log are kept.
void dma_reset() {
    g_dpcr = kDmaDpcrReset;
    g_dicr = 0;
    std::memset(g_regs, 0, sizeof g_regs);
    for (auto& r : g_run) r = DmaRunState{};
    for (auto& e : g_events) e = DmaCompletionEvent{};
    g_trace_total = 0;
    g_cd_hist_total = 0;
    g_cd_hist_open = false;
    g_attr = DmaAttribution{0, -1, 0, 0, 0};
}

size_t dma_state_size() { return kDmaStateSize; }

// Fields are written one by one, so the layout does not depend on struct padding: 7 * 12 + 8 + 3 *
// 18 + 7 * 9 = 209 bytes, which kDmaStateSize has to match. dma_load_state reads in the same
// order. Trace and history are not part of it.
void dma_save_state(uint8_t* buffer) {
    if (!buffer) return;
    uint8_t* p = buffer;
    for (const auto& r : g_regs) {
        put32(p, r.madr);
        put32(p, r.bcr);
        put32(p, r.chcr);
    }
    put32(p, g_dpcr);
    put32(p, g_dicr);
    for (const auto& run : g_run) {
        *p++ = run.active;
        *p++ = run.started;
        put32(p, run.total);
        put32(p, run.remaining);
        put32(p, run.budget);
        put32(p, run.start);
    }
    for (const auto& e : g_events) {
        *p++ = e.active;
        put32(p, e.words);
        put32(p, e.remaining);
    }
}

// Returns 1 when the block was taken, 0 when it was refused.
int dma_load_state(const uint8_t* buffer, size_t size) {
    if (!buffer || size != kDmaStateSize) return 0;
    const uint8_t* p = buffer;
    DmaChannelRegs regs[7];
    DmaRunState runs[3];
    DmaCompletionEvent events[7];
    for (auto& r : regs) {
        r.madr = get32(p);
        r.bcr = get32(p);
        r.chcr = get32(p);
    }
    uint32_t dpcr = get32(p);
    uint32_t dicr = get32(p);
    for (auto& run : runs) {
        run.active = *p++;
        run.started = *p++;
        run.total = get32(p);
        run.remaining = get32(p);
        run.budget = get32(p);
        run.start = get32(p);
        // Counts no transfer could have left behind would drive the stepping
        // loops for billions of words: such a block is refused whole.
        if (run.total > kDmaMaxWords || run.remaining > run.total || run.start >= kRamBytes)
            return 0;
    }
    for (auto& e : events) {
        e.active = *p++;
        e.words = get32(p);
        e.remaining = get32(p);
    }
    // Reached only after the whole block was read and checked, so a refused load leaves the
    // running state untouched.
    std::memcpy(g_regs, regs, sizeof regs);
    g_dpcr = dpcr;
    g_dicr = dicr;
    std::memcpy(g_run, runs, sizeof runs);
    std::memcpy(g_events, events, sizeof events);
    return 1;
}

uint32_t dma_get_dpcr() { return g_dpcr; }
uint32_t dma_get_dicr() { return computed_dicr(g_dicr); }

// Reports both kinds of waiting in the same fields. For a run they are words left and cycles
// saved.
void dma_get_state(DmaChannelState out[7]) {
    if (!out) return;
    for (int ch = 0; ch < 7; ++ch) {
        DmaChannelState& s = out[ch];
        s.madr = g_regs[ch].madr;
        s.bcr = g_regs[ch].bcr;
        s.chcr = g_regs[ch].chcr;
        int run = ch == 0 ? 0 : ch == 1 ? 1 : ch == 3 ? 2 : -1;
        if (run >= 0 && g_run[run].active) {
            s.active = 1;
            s.remaining = g_run[run].remaining;
            s.budget = g_run[run].budget;
        } else {
            // Here remaining is the size of the transfer, already moved, and budget the cycles
            // until its completion.
            s.active = g_events[ch].active;
            s.remaining = g_events[ch].words;
            s.budget = g_events[ch].remaining;
        }
    }
}

// Copies the newest entries, oldest first, and returns how many. With 10 pushed and max 4, these
// are entries 6 to 9.
size_t dma_get_trace(DmaTraceEntry* out, size_t max) {
    if (!out) return 0;
    uint64_t stored = std::min<uint64_t>(g_trace_total, kDmaTraceEntries);
    uint64_t n = std::min<uint64_t>(stored, max);
    for (uint64_t i = 0; i < n; ++i) out[i] = g_trace[(g_trace_total - n + i) % kDmaTraceEntries];
    return size_t(n);
}

uint64_t dma_trace_total() { return g_trace_total; }

uint64_t dma_cdrom_history_total() { return g_cd_hist_total; }

// Slots keep their contents but are no longer counted as stored, and sequence numbers start again
// from 0.
void dma_clear_trace() { g_trace_total = 0; }

// Same order as the trace. A transfer still running is missing, as its record is added on closing.
size_t dma_get_cdrom_history(DmaCdromEntry* out, size_t max) {
    if (!out) return 0;
    uint64_t stored = std::min<uint64_t>(g_cd_hist_total, kDmaCdromEntries);
    uint64_t n = std::min<uint64_t>(stored, max);
    for (uint64_t i = 0; i < n; ++i)
        out[i] = g_cd_hist[(g_cd_hist_total - n + i) % kDmaCdromEntries];
    return size_t(n);
}

void dma_get_cd_read_log_entry(uint32_t sequence, int32_t* lba, uint32_t* address,
                               uint32_t* size) {
    // A sequence number is valid until kDmaCdReadLogEntries newer loads have been logged. Outside
    // that window the sector is -1 and the other values are 0.
    bool kept = sequence < g_cd_log_total && g_cd_log_total - sequence <= kDmaCdReadLogEntries;
    const CdReadLogEntry* e = kept ? &g_cd_log[sequence % kDmaCdReadLogEntries] : nullptr;
    if (lba) *lba = e ? e->lba : -1;
    if (address) *address = e ? e->address : 0;
    if (size) *size = e ? e->bytes : 0;
}

uint32_t dma_cd_read_log_count() { return g_cd_log_total; }
