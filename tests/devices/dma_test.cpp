/*
 * Drives the DMA controller through its memory-mapped registers and checks what comes out: bytes
 * in a 2 MiB RAM, words handed to recording devices, interrupt raises and trace entries. A test
 * writes an address, a length and then a control word; the control write starts the channel, and
 * dma_advance supplies the cycles that move paced data or bring a delayed completion. The host
 * callbacks capture nothing and reach the current fixture's Machine through the global M, so M has
 * to be set before the host is built and stay set while callbacks can run. Registers are reset for
 * each test, while the CD read log outlives a test and is therefore read relative to its starting
 * count.
 */
#include "devices/dma.h"

#include "host/services/diag_events.h"
#include "overlay/services/overlay_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kRam = 0x200000;
// Each channel owns a 16-byte register block, so channel 2 starts at 0x1F8010A0, with BCR at
// 0x1F8010A4 and CHCR at 0x1F8010A8.
constexpr uint32_t MADR(int ch) { return 0x1F801080u + 16u * ch; }
constexpr uint32_t BCR(int ch) { return MADR(ch) + 4; }
constexpr uint32_t CHCR(int ch) { return MADR(ch) + 8; }
constexpr uint32_t DPCR = 0x1F8010F0u;
constexpr uint32_t DICR = 0x1F8010F4u;
constexpr uint32_t kStart = 1u << 24;
constexpr uint32_t kFromRam = 1u;

// The machine around the controller: RAM, an interrupt line and devices
// that record what reaches them.
struct Machine {
    alignas(4) std::vector<uint8_t> ram = std::vector<uint8_t>(kRam, 0);
    uint32_t istat = 0;
    int irq3 = 0;
    int unmatched_reads = 0, unmatched_writes = 0;
    std::vector<uint32_t> gp0;
    std::vector<uint32_t> gp0_source;
    std::vector<std::pair<uint32_t, uint32_t>> packets;
    int packet_resets = 0;
    std::vector<uint32_t> spu_in;
    std::deque<uint32_t> cd_words;
    bool cd_ready = true;
    uint32_t cd_sector_words = 512;
    std::vector<std::pair<uint32_t, uint32_t>> marked;
    std::vector<uint32_t> mdec_in;
    uint32_t mdec_out_next = 0x1000;
    bool mdec_in_ready = true;
    bool mdec_out_ready = true;
    uint32_t mdec_counted = 0;
    std::vector<std::pair<uint32_t, uint32_t>> preserved, cd_loads;
    std::vector<uint32_t> diag_kinds;

    // Takes a plain RAM offset, not a segmented address, and does no bounds check: the highest
    // usable value is kRam - 4. The memcpy avoids any alignment demand on the byte buffer.
    uint32_t word(uint32_t a) const {
        uint32_t v;
        std::memcpy(&v, ram.data() + a, 4);
        return v;
    }
    void set_word(uint32_t a, uint32_t v) { std::memcpy(ram.data() + a, &v, 4); }
};

Machine* M = nullptr;

void fixture_put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Needs M to be set already, because it reads M->ram at once. The host receives a raw pointer into
// that vector, so a test must not resize ram afterwards.
DmaHost make_host() {
    DmaHost h;
    h.ram = M->ram.data();
    h.ram_size = kRam;
    h.mem_mark_code_written = [](uint32_t a, uint32_t n) { M->marked.emplace_back(a, n); };
    h.mem_note_unmatched = [](int w) { (w ? M->unmatched_writes : M->unmatched_reads)++; };
    h.irq_raise = [](uint32_t line) {
        M->istat |= 1u << line;
        if (line == 3) ++M->irq3;
    };
    h.irq_stat = [] { return M->istat; };
    h.gpu_set_gp0_source = [](uint32_t a) { M->gp0_source.push_back(a); };
    h.gpu_write_gp0_port = [](uint32_t w) { M->gp0.push_back(w); };
    h.gpu_read_data = [] { return 0xABCD0000u + uint32_t(M->gp0.size()); };
    h.gpu_reset_dma_packet_index = [] { ++M->packet_resets; };
    h.gpu_note_dma_packet = [](uint32_t node, uint32_t n) { M->packets.emplace_back(node, n); };
    h.spu_dma_write_word = [](uint32_t w) { M->spu_in.push_back(w); };
    h.spu_dma_read_word = [] { return 0x5050A0A0u; };
    h.cdrom_dma_sector_words = [] { return M->cd_sector_words; };
    // Ready needs both the flag and a queued word, so a test can stall the drive simply by leaving
    // cd_words empty.
    h.cdrom_dma_data_ready = [] { return int(M->cd_ready && !M->cd_words.empty()); };
    h.cdrom_dma_read_word = [] {
        // front() and pop_front() on an empty deque are undefined, so a read without data yields 0
        // instead.
        if (M->cd_words.empty()) return 0u;
        uint32_t w = M->cd_words.front();
        M->cd_words.pop_front();
        return w;
    };
    h.cdrom_setloc_lba = [] { return int32_t(1234); };
    h.mdec_dma_in_ready = [] { return int(M->mdec_in_ready); };
    h.mdec_dma_out_ready = [] { return int(M->mdec_out_ready); };
    // Returns n to report the whole block as taken; this fake never accepts only part of one.
    h.mdec_dma_in_block = [](const uint32_t* w, uint32_t n) {
        M->mdec_in.insert(M->mdec_in.end(), w, w + n);
        return n;
    };
    h.mdec_dma_in_word = [](uint32_t w) { M->mdec_in.push_back(w); };
    // Counts up from 0x1000, so the value found in RAM also tells which output word landed there.
    h.mdec_dma_out_word = [] { return M->mdec_out_next++; };
    h.mdec_count_dma_in = [](uint32_t n) { M->mdec_counted += n; };
    return h;
}

class Dma : public ::testing::Test {
protected:
    void SetUp() override {
        // M comes first because make_host dereferences it.
        M = &m;
        DmaHost h = make_host();
        dma_set_host(&h);
        reset_all();
        OverlayCaptureHooks hooks{
            [](uint32_t a, uint32_t n) { M->preserved.emplace_back(a, n); },
            [](uint32_t a, uint32_t n, const uint8_t*) { M->cd_loads.emplace_back(a, n); }};
        overlay_capture_set_hooks(&hooks);
        diag_set_event_sink([](uint32_t kind, uint32_t, uint32_t) { M->diag_kinds.push_back(kind); });
    }
    void TearDown() override {
        // Host, hooks and event sink are detached before M becomes null, since their lambdas would
        // otherwise dereference a null pointer.
        dma_set_host(nullptr);
        overlay_capture_set_hooks(nullptr);
        diag_set_event_sink(nullptr);
        M = nullptr;
    }
    // Reset, then enable every channel as the BIOS does.
    static void reset_all() {
        dma_reset();
        // The enable bit of channel n is bit 4n + 3, so 0x08888888 switches on all seven channels
        // and leaves the other bits of the reset value alone. Reset by itself leaves them
        // disabled.
        dma_write(DPCR, kDmaDpcrReset | 0x08888888u);
    }
    Machine m;
};

}  // namespace

TEST_F(Dma, ResetAndRegisterMap) {
    // Undoes the enables from SetUp so that the bare reset value of DPCR can be read.
    dma_reset();
    EXPECT_EQ(dma_read(DPCR), 0x07654321u);
    dma_write(MADR(5), 0x12345678);
    dma_write(BCR(5), 0x00020010);
    EXPECT_EQ(dma_read(MADR(5)), 0x12345678u);
    EXPECT_EQ(dma_read(0x9F801080u + 16 * 5), 0x12345678u);  // any segment
    EXPECT_EQ(dma_read(BCR(5)), 0x00020010u);
    // Only the bits under the mask change: 0x12345678 with byte 1 replaced by 0xAB becomes
    // 0x1234AB78.
    dma_write_masked(MADR(5), 0x0000AB00, 0x0000FF00);
    EXPECT_EQ(dma_read(MADR(5)), 0x1234AB78u);
    // The unused fourth word of a channel block reads as 0 but still belongs to the register map,
    // so it is not counted as unmatched. The words after DICR are.
    EXPECT_EQ(dma_read(MADR(5) + 12), 0u);
    EXPECT_EQ(m.unmatched_reads, 0);
    EXPECT_EQ(dma_read(0x1F8010F8), 0u);
    EXPECT_EQ(m.unmatched_reads, 1);
    dma_write(0x1F8010FC, 1);
    EXPECT_EQ(m.unmatched_writes, 1);
    dma_reset();
    EXPECT_EQ(dma_read(MADR(5)), 0u);
}

TEST_F(Dma, DicrFlagsMasterAndInterrupt) {
    dma_write(DICR, 0x00840000);  // channel 2 enabled, master enable
    dma_write(BCR(2), 4);
    dma_write(CHCR(2), kStart | kFromRam);  // block mode, 4 words
    EXPECT_EQ(m.irq3, 0);
    dma_advance(4);
    // Bit 26 is the flag of channel 2 (24 + 2) and bit 31 the master flag; both join the enables
    // 0x00840000 to give 0x84840000.
    EXPECT_EQ(dma_get_dicr(), 0x84840000u);
    EXPECT_EQ(dma_read(DICR), 0x84840000u);
    EXPECT_EQ(m.irq3, 1);
    EXPECT_EQ(dma_read(CHCR(2)) & kStart, 0u);
    // A second completion while the master flag is already up raises nothing.
    dma_write(CHCR(2), kStart | kFromRam);
    // BCR still holds 4 from the first transfer, so the restart needs no new length and again
    // takes four cycles.
    dma_advance(4);
    EXPECT_EQ(m.irq3, 1);
    // Writing the flag back acknowledges it and keeps the enables.
    dma_write(DICR, 0x04840000);
    // Bit 26 was written as 1 and clears the flag, which also drops bit 31. The enable bits are
    // plain storage and take the value written.
    EXPECT_EQ(dma_read(DICR), 0x00840000u);
    // Acknowledging with a value without the enables also clears them.
    dma_write(DICR, 0x00840000);
    dma_write(CHCR(2), kStart | kFromRam);
    dma_advance(4);
    dma_write(DICR, 0x04000000);
    EXPECT_EQ(dma_read(DICR), 0u);
    // Force bit: raises when the master flag was down, reads with bit 31.
    m.irq3 = 0;
    // Bit 15 lifts the master flag without any channel having completed. The interrupt belongs to
    // the change from down to up, so the identical second write below adds no raise.
    dma_write(DICR, 0x00008000);
    EXPECT_EQ(m.irq3, 1);
    EXPECT_EQ(dma_read(DICR), 0x80008000u);
    dma_write(DICR, 0x00008000);
    EXPECT_EQ(m.irq3, 1);
    // Completion of a channel whose enable is off sets no flag.
    dma_write(DICR, 0x00800000);
    dma_write(CHCR(2), kStart | kFromRam);
    dma_advance(4);
    EXPECT_EQ(dma_read(DICR), 0x00800000u);

    DmaTraceEntry t[3];
    // Asking for three entries returns the newest three, oldest first: the last DICR write with
    // the value it replaced, the start of channel 2 with its length, then the completion.
    ASSERT_EQ(dma_get_trace(t, 3), 3u);
    EXPECT_EQ(t[0].kind, 0x57u);
    EXPECT_EQ(t[0].value, 0x00800000u);
    EXPECT_EQ(t[0].dicr_before, 0x80008000u);
    EXPECT_EQ(t[1].kind, 0x53u);
    EXPECT_EQ(t[1].channel, 2);
    EXPECT_EQ(t[1].words, 4u);
    EXPECT_EQ(t[2].kind, 0x43u);
}

TEST_F(Dma, OrderingTableClear) {
    dma_write(MADR(6), 0x000100);
    dma_write(BCR(6), 3);
    // Bit 0 is clear, so data goes to RAM, and bit 1 makes the address step downwards. Each word
    // links to the one 4 bytes below, and the third gets the end mark 0xFFFFFF instead of a link.
    // MADR keeps its starting value.
    dma_write(CHCR(6), kStart | 2);
    EXPECT_EQ(m.word(0x100), 0x0000FCu);
    EXPECT_EQ(m.word(0xFC), 0x0000F8u);
    EXPECT_EQ(m.word(0xF8), 0xFFFFFFu);
    EXPECT_EQ(m.word(0xF4), 0u);
    EXPECT_EQ(dma_read(MADR(6)), 0x100u);
    EXPECT_EQ(dma_read(CHCR(6)) & kStart, 0u);  // completes at once
    // Kick, enqueue, done, dequeue in the host's event ring.
    EXPECT_EQ(m.diag_kinds, (std::vector<uint32_t>{5, 9, 6, 10}));
}

TEST_F(Dma, AddressesStayInsideRam) {
    // An ordering table running below address 0 wraps to the top of RAM.
    dma_write(MADR(6), 0x80000004u);
    dma_write(BCR(6), 4);
    dma_write(CHCR(6), kStart | 2);
    EXPECT_EQ(m.word(0x4), 0x000000u);
    // The link value and the store address wrap differently. The link is 24 bits wide, so 0 - 4 is
    // stored as 0xFFFFFC, while the next store is folded into 2 MiB and lands at 0x1FFFFC.
    EXPECT_EQ(m.word(0x0), 0xFFFFFCu);
    EXPECT_EQ(m.word(0x1FFFFC), 0x1FFFF8u);
    EXPECT_EQ(m.word(0x1FFFF8), 0xFFFFFFu);
    // A GPU block crossing the end of RAM continues at its start.
    m.set_word(0x1FFFFC, 0x11111111);
    m.set_word(0x0, 0x22222222);
    dma_write(MADR(2), 0xFFFFFFFCu);
    dma_write(BCR(2), 2);
    dma_write(CHCR(2), kStart | kFromRam);
    EXPECT_EQ(m.gp0, (std::vector<uint32_t>{0x11111111, 0x22222222}));
    EXPECT_EQ(m.gp0_source, (std::vector<uint32_t>{0x1FFFFC, 0x0}));
    // Two words after 0xFFFFFFFC the address register has passed zero and reads 4.
    EXPECT_EQ(dma_read(MADR(2)), 0x4u);
    // MDEC input fed in blocks stops at the end of RAM and goes on at its start.
    m.set_word(0x1FFFF8, 0xA);
    m.set_word(0x1FFFFC, 0xB);
    m.set_word(0x0, 0xC);
    dma_write(MADR(0), 0x1FFFF8);
    dma_write(BCR(0), 3);
    dma_write(CHCR(0), kStart | kFromRam);
    dma_advance(3);
    // The host takes a block as one pointer and a count, which can only describe contiguous RAM.
    // The part after the wrap therefore needs a separate call, and this second advance leaves time
    // for it.
    dma_advance(3);
    EXPECT_EQ(m.mdec_in, (std::vector<uint32_t>{0xA, 0xB, 0xC}));
    // CD-ROM data crossing the end of RAM.
    m.cd_words = {1, 2};
    dma_write(MADR(3), 0x1FFFFC);
    dma_write(BCR(3), 2);
    dma_write(CHCR(3), kStart);
    dma_advance(2);
    EXPECT_EQ(m.word(0x1FFFFC), 1u);
    EXPECT_EQ(m.word(0x0), 2u);
    // Block mode counts BS x BA words: 0x800 x 0x100 = 0x80000 is still allowed.
    dma_write(MADR(5), 0);
    // 0x80000 words are 0x200000 bytes, exactly the RAM size, which is why the address returns to
    // its start. This is the largest length the tests use that is accepted; 0x80010 words is fatal
    // in InsaneLengthIsFatal.
    dma_write(BCR(5), 0x01000800);
    dma_write(CHCR(5), kStart | (1u << 9));
    EXPECT_EQ(dma_read(MADR(5)), 0x0u);  // 2 MiB of zeros, back at the start
}

TEST_F(Dma, DelayedCompletions) {
    // Channel 2 costs one cycle a word, channel 4 costs 48: 10 words x 48 = 480 cycles.
    struct Case { int ch; uint32_t words; uint32_t cycles; } cases[] = {
        {2, 100, 100},
        {4, 10, 480},
    };
    for (const auto& c : cases) {
        reset_all();
        m.diag_kinds.clear();
        dma_write(DICR, 0x00800000 | (1u << (16 + c.ch)));
        dma_write(BCR(c.ch), c.words);
        dma_write(CHCR(c.ch), kStart | kFromRam);
        EXPECT_EQ(dma_cycles_to_next_step(), c.cycles) << c.ch;
        EXPECT_EQ(dma_cycles_to_irq(1u << 3), c.cycles);
        EXPECT_EQ(dma_cycles_to_irq(0), 0xFFFFFFFFu);
        // Stops one cycle short to show that the start bit stays up until the exact completion
        // cycle.
        dma_advance(c.cycles - 1);
        EXPECT_NE(dma_read(CHCR(c.ch)) & kStart, 0u) << c.ch;
        EXPECT_EQ(dma_cycles_to_next_step(), 1u);
        dma_advance(1);
        EXPECT_EQ(dma_read(CHCR(c.ch)) & kStart, 0u) << c.ch;
        // The top byte of DICR holds the master flag in bit 7 and the channel flags below it, so
        // channel 2 gives 0x84 and channel 4 gives 0x90.
        EXPECT_EQ(dma_read(DICR) >> 24, 0x80u | (1u << c.ch)) << c.ch;
        EXPECT_EQ(dma_cycles_to_next_step(), 0xFFFFFFFFu);
        // Kind 8 appears between enqueue and done here, but not for the ordering table, which
        // completes at once.
        EXPECT_EQ(m.diag_kinds, (std::vector<uint32_t>{5, 9, 8, 6, 10})) << c.ch;
    }
    EXPECT_EQ(m.gp0.size(), 100u);
    EXPECT_EQ(m.spu_in.size(), 10u);
}

TEST_F(Dma, LinkedListReachesGpu) {
    // Three nodes: 0x100 (2 words) -> 0x200 (empty) -> 0x300 (1 word, end).
    m.set_word(0x100, 0x02000200);
    m.set_word(0x104, 0xE1000001);
    m.set_word(0x108, 0xE2000002);
    m.set_word(0x200, 0x00000300);
    m.set_word(0x300, 0x01FFFFFF);
    m.set_word(0x304, 0x28000003);
    dma_write(MADR(2), 0x80000100u);
    dma_write(BCR(2), 0);
    dma_write(CHCR(2), kStart | kFromRam | (2u << 9));
    EXPECT_EQ(m.gp0, (std::vector<uint32_t>{0xE1000001, 0xE2000002, 0x28000003}));
    EXPECT_EQ(m.gp0_source, (std::vector<uint32_t>{0x104, 0x108, 0x304}));
    EXPECT_EQ(m.packets,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x100, 2}, {0x200, 0}, {0x300, 1}}));
    EXPECT_EQ(m.packet_resets, 2);
    // The address register follows the links and is left holding the end mark, not the address of
    // the last node.
    EXPECT_EQ(dma_read(MADR(2)), 0xFFFFFFu);
    EXPECT_EQ(dma_cycles_to_next_step(), 6u);  // (2+1) + (0+1) + (1+1) words

    // Also discards the completion still pending from the first list, which would otherwise be
    // mixed into the next timing check.
    reset_all();
    m.gp0.clear();
    m.set_word(0x400, 0x00FFFFFF);
    dma_write(MADR(2), 0x400);
    dma_write(CHCR(2), kStart | kFromRam | (2u << 9));
    EXPECT_TRUE(m.gp0.empty());
    // An empty list still has one header to read, so it costs a cycle and does not complete
    // immediately.
    EXPECT_EQ(dma_cycles_to_next_step(), 1u);
}

TEST_F(Dma, LinkedListLoopIsBounded) {
    m.set_word(0x100, 0x00000100);  // a node pointing at itself
    dma_write(MADR(2), 0x100);
    dma_write(CHCR(2), kStart | kFromRam | (2u << 9));
    // The walk gives up by node count, since a loop never reaches an end mark: 262145 is 0x40000 +
    // 1. Without a bound the CHCR write would never return.
    EXPECT_EQ(m.packets.size(), 262145u);
    EXPECT_EQ(dma_read(MADR(2)), 0x100u);
}

TEST_F(Dma, StartConditions) {
    // A channel disabled in DPCR does not start; bit 24 stays set.
    dma_write(DPCR, 0);
    dma_write(BCR(2), 1);
    dma_write(CHCR(2), kStart | kFromRam);
    EXPECT_TRUE(m.gp0.empty());
    EXPECT_NE(dma_read(CHCR(2)) & kStart, 0u);
    // A byte write that leaves bit 24 set but does not cover it starts nothing.
    dma_write(DPCR, 0x08888888u);
    dma_write_masked(CHCR(2), kFromRam, 0x000000FF);
    EXPECT_TRUE(m.gp0.empty());
    EXPECT_EQ(dma_cycles_to_next_step(), 0xFFFFFFFFu);
    // Only the top byte is written, so the direction bit stored earlier stays in force and the
    // word goes to the GPU.
    dma_write_masked(CHCR(2), kStart, 0xFF000000);
    EXPECT_EQ(m.gp0.size(), 1u);
    // Clearing bit 24 stops a running channel without completion.
    reset_all();
    dma_write(DICR, 0x00840000);
    dma_write(BCR(2), 8);
    dma_write(CHCR(2), kStart | kFromRam);
    // The words have already reached the GPU at the start, but the completion is eight cycles
    // away. Dropping bit 24 cancels it, so even 100 cycles bring neither flag nor interrupt.
    dma_write(CHCR(2), kFromRam);
    dma_advance(100);
    EXPECT_EQ(dma_read(DICR), 0x00840000u);
    EXPECT_EQ(m.irq3, 0);
}

TEST_F(Dma, CdromTransferOverTime) {
    // The read log is a process-wide ring; other tests may have filled it.
    const uint32_t log_base = dma_cd_read_log_count();
    dma_write(DICR, 0x00880000);
    for (uint32_t i = 0; i < 8; ++i) m.cd_words.push_back(0xC0DE0000 + i);
    dma_write(MADR(3), 0x10000);
    dma_write(BCR(3), 8);
    dma_write(CHCR(3), kStart);
    EXPECT_TRUE(dma_cdrom_channel_busy());
    EXPECT_EQ(dma_cycles_to_next_step(), 1u);
    // One word moves per cycle: five cycles fill 0x10000 to 0x10010, leave 0x10014 untouched and
    // put MADR on that next address.
    dma_advance(5);
    EXPECT_EQ(m.word(0x10000), 0xC0DE0000u);
    EXPECT_EQ(m.word(0x10010), 0xC0DE0004u);
    EXPECT_EQ(m.word(0x10014), 0u);
    EXPECT_EQ(dma_read(MADR(3)), 0x10014u);
    // The whole target range, 8 words or 32 bytes, has been announced once although only five
    // words have arrived, so the old contents can be kept before they are overwritten.
    EXPECT_EQ(m.preserved, (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000, 32}}));
    EXPECT_EQ(m.irq3, 0);
    dma_advance(100);
    EXPECT_EQ(m.word(0x1001C), 0xC0DE0007u);
    // Code-written marks are made per word, so eight words give eight marks of 4 bytes.
    EXPECT_EQ(m.marked.size(), 8u);
    EXPECT_EQ(m.marked[7], std::make_pair(0x1001Cu, 4u));
    EXPECT_EQ(m.irq3, 1);
    EXPECT_FALSE(dma_cdrom_channel_busy());
    EXPECT_EQ(m.cd_loads, (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000, 32}}));
    ASSERT_EQ(dma_cd_read_log_count() - log_base, 1u);
    int32_t lba;
    uint32_t addr, size;
    dma_get_cd_read_log_entry(log_base, &lba, &addr, &size);
    EXPECT_EQ(lba, 1234);
    EXPECT_EQ(addr, 0x10000u);
    EXPECT_EQ(size, 32u);
    // An index past the newest entry is answered with an LBA of -1.
    dma_get_cd_read_log_entry(log_base + 1, &lba, &addr, &size);
    EXPECT_EQ(lba, -1);
    DmaCdromEntry h[2];
    ASSERT_EQ(dma_get_cdrom_history(h, 2), 1u);
    EXPECT_EQ(h[0].moved_words, 8u);
    EXPECT_EQ(h[0].completed, 1);
    EXPECT_EQ(h[0].first_words[0], 0xC0DE0000u);
    EXPECT_EQ(h[0].last_words[7], 0xC0DE0007u);

    // Without data the transfer waits; a BCR of 0 asks the drive for the size.
    m.cd_sector_words = 3;
    dma_write(MADR(3), 0x20000);
    dma_write(BCR(3), 0);
    dma_write(CHCR(3), kStart);
    // No words are queued, so the channel stays busy through these cycles and picks up once data
    // arrives.
    dma_advance(50);
    EXPECT_TRUE(dma_cdrom_channel_busy());
    for (uint32_t i = 0; i < 3; ++i) m.cd_words.push_back(7 + i);
    dma_advance(50);
    EXPECT_FALSE(dma_cdrom_channel_busy());
    EXPECT_EQ(m.word(0x20008), 9u);

    // Towards the drive nothing moves and nothing completes.
    m.irq3 = 0;
    // Flags clear where a 1 is written, and 0x7F covers all seven; 0x88 in the next byte keeps the
    // master enable and that of channel 3.
    dma_write(DICR, 0x7F880000);  // acknowledge every flag
    dma_write(CHCR(3), kStart | kFromRam);
    EXPECT_EQ(dma_read(CHCR(3)) & kStart, 0u);
    EXPECT_EQ(dma_read(DICR), 0x00880000u);
}

TEST_F(Dma, MdecChannels) {
    for (uint32_t i = 0; i < 6; ++i) m.set_word(0x800 + 4 * i, 100 + i);
    dma_write(MADR(0), 0x800);
    dma_write(BCR(0), 6);
    dma_write(CHCR(0), kStart | kFromRam);
    EXPECT_EQ(dma_cycles_to_next_step(), 1u);
    dma_advance(4);  // one cycle a word
    EXPECT_EQ(m.mdec_in.size(), 4u);
    dma_advance(10);
    EXPECT_EQ(m.mdec_in, (std::vector<uint32_t>{100, 101, 102, 103, 104, 105}));
    EXPECT_EQ(m.mdec_counted, 6u);
    EXPECT_EQ(dma_read(CHCR(0)) & kStart, 0u);

    // Output costs 14 cycles a word.
    dma_write(MADR(1), 0x900);
    dma_write(BCR(1), 2);
    dma_write(CHCR(1), kStart);
    EXPECT_EQ(dma_cycles_to_next_step(), 14u);
    // Thirteen cycles are one short of a word, and the progress is kept: a single further cycle
    // delivers it.
    dma_advance(13);
    EXPECT_EQ(m.word(0x900), 0u);
    EXPECT_EQ(dma_cycles_to_next_step(), 1u);
    dma_advance(1);
    EXPECT_EQ(m.word(0x900), 0x1000u);
    m.mdec_out_ready = false;
    dma_advance(100);
    EXPECT_EQ(m.word(0x904), 0u);
    m.mdec_out_ready = true;
    dma_advance(14);
    EXPECT_EQ(m.word(0x904), 0x1001u);
    EXPECT_EQ(dma_read(CHCR(1)) & kStart, 0u);

    // The wrong direction completes the channel at once.
    dma_write(BCR(1), 2);
    dma_write(CHCR(1), kStart | kFromRam);
    dma_advance(1);
    EXPECT_EQ(dma_read(CHCR(1)) & kStart, 0u);
    EXPECT_EQ(m.word(0x908), 0u);
}

TEST_F(Dma, SaveStateRoundTrip) {
    dma_write(DICR, 0x00840000);
    dma_write(BCR(2), 50);
    dma_write(CHCR(2), kStart | kFromRam);
    // 20 of 50 cycles are used up, so a correct save has to bring back the remaining 30 and not
    // restart the transfer.
    dma_advance(20);
    ASSERT_EQ(dma_state_size(), 209u);
    std::vector<uint8_t> blob(209);
    dma_save_state(blob.data());
    // One byte short of 209 is refused as a whole, leaving the running transfer alone.
    EXPECT_EQ(dma_load_state(blob.data(), 208), 0);
    EXPECT_EQ(dma_cycles_to_next_step(), 30u);  // unchanged by the refused load
    reset_all();
    ASSERT_EQ(dma_load_state(blob.data(), blob.size()), 1);
    EXPECT_EQ(dma_read(DICR), 0x00840000u);
    EXPECT_EQ(dma_read(BCR(2)), 50u);
    EXPECT_EQ(dma_cycles_to_next_step(), 30u);
    dma_advance(30);
    EXPECT_EQ(m.irq3, 1);
    std::vector<uint8_t> again(209);
    dma_save_state(again.data());
    EXPECT_NE(blob, again);

    // A run state claiming more words than any transfer may move is refused.
    std::vector<uint8_t> bad = blob;
    // 84 bytes are seven channels of three 4-byte registers, 8 more are DPCR and DICR, and each
    // run state takes 18. The third run state, that of the CD-ROM channel, therefore starts at
    // byte 128.
    size_t cd_run = 84 + 8 + 2 * 18;   // registers, DPCR, DICR, two run states
    bad[cd_run] = 1;                    // active
    fixture_put32(&bad[cd_run + 2], 0xFFFFFFFFu);  // total
    fixture_put32(&bad[cd_run + 6], 0xFFFFFFFFu);  // remaining
    // A marker that differs from the 50 in the blob: if a refused load had already copied
    // registers, BCR would not read 77.
    dma_write(BCR(2), 77);
    EXPECT_EQ(dma_load_state(bad.data(), bad.size()), 0);
    EXPECT_EQ(dma_read(BCR(2)), 77u);
    EXPECT_FALSE(dma_cdrom_channel_busy());
}

using DmaDeathTest = Dma;

TEST_F(DmaDeathTest, InsaneLengthIsFatal) {
    dma_write(BCR(4), 0x00020000u | 0x8000u);  // block mode 0x8000 x 2 = 0x10000: fine
    dma_write(CHCR(4), kStart | kFromRam | (1u << 9));
    // Drops the accepted 0x10000-word transfer, so the fatal start below begins from an idle
    // channel.
    reset_all();
    dma_write(MADR(4), 0x10);
    dma_write(BCR(4), 0x00100000u | 0x8001u);  // 0x8001 x 0x10 words
    // 0x8001 x 0x10 = 0x80010 words, just above the 0x80000 that still runs. The write happens in
    // a child process, which has to print the message and exit with code 1.
    EXPECT_EXIT(dma_write(CHCR(4), kStart | kFromRam | (1u << 9)), ::testing::ExitedWithCode(1),
                "DMA ch4 insane transfer length 0x80010 words \\(MADR=0x00000010 "
                "BCR=0x00108001 CHCR=0x01000201\\)");
}

TEST_F(DmaDeathTest, LinkedListPacketFilter) {
    // The switch is read once per process: check it in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [this](const char* value) {
        if (value)
            setenv("PSX_VOSK_SIB_FLAP_LAST", value, 1);
        else
            unsetenv("PSX_VOSK_SIB_FLAP_LAST");
        // Cleared so that a setting inherited from the shell cannot influence the count.
        unsetenv("PSX_VOSK_OT_OPAQUE_LAST");
        // 1,601 empty nodes, then a 6-word packet 0x36 reaching x = 300.
        uint32_t node = 0x1000;
        // Each node is just a header with count 0 that points to the next word. 1,601 of them put
        // the real packet at 0x1000 + 1601 x 4 = 0x2904.
        for (int i = 0; i < 1601; ++i, node += 4) m.set_word(node, node + 4);
        m.set_word(node, 0x06FFFFFF);
        m.set_word(node + 4, 0x36000000);
        m.set_word(node + 8, 300);
        dma_write(MADR(2), 0x1000);
        dma_write(CHCR(2), kStart | kFromRam | (2u << 9));
        // The exit code carries the number of words that reached the GPU: 0 when the packet was
        // filtered out, 6 when it passed.
        std::exit(int(m.gp0.size()));
    };
    EXPECT_EXIT(run("1"), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run("0"), ::testing::ExitedWithCode(6), "");
    EXPECT_EXIT(run(nullptr), ::testing::ExitedWithCode(6), "");
}
