/*
 * Drives the guest memory bus through its load and store calls, then compares the results with the
 * arrays and counters in g_mem, with the calls logged in g_fakes, or with values caught by device
 * handlers and hooks. The hooks installed here are functions or lambdas without captures, so they
 * report through globals in this file, some of which a test clears before use. The console line
 * splitter and output filter are tested on their own objects, without the fixture. Tests set
 * last_store_pc by hand where the bus decides by the storing instruction, since no guest code runs
 * here.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/tty_lines.h"
#include "core_fixture.h"
#include "debug/services/dbg.h"
#include "overlay/services/overlay_hooks.h"

namespace {

class MemoryTest : public CoreTest {};

struct ReadCase {
    uint32_t address;
    uint32_t expected;
};

TEST_F(MemoryTest, WordReadsDecodeRegionsInOrder) {
    poke32(4, 0x11223344u);
    // Guest words are little-endian: the bytes 78 56 34 12 must read back as 0x12345678.
    std::memcpy(g_mem.scratch + 8, "\x78\x56\x34\x12", 4);
    std::memcpy(g_mem.rom + 0x100, "\xEF\xBE\xAD\xDE", 4);
    // RAM repeats every 2 MiB. 0x80600004 drops its segment bits to 0x00600004, and the remainder
    // after 2 MiB is 4, where 0x11223344 was put.
    const ReadCase cases[] = {
        {0x1F000000u, 0xFFFFFFFFu},  // expansion 1: all ones
        {0x1F7FFFFCu, 0xFFFFFFFFu},
        {0x1F900000u, 0},            // unmapped
        {0xA0200004u, 0x11223344u},  // RAM mirror through KSEG1
        {0x80600004u, 0x11223344u},  // last mirror below 8 MiB
        {0x00A00000u, 0},            // above 8 MiB, no region
        {0x1F800008u, 0x12345678u},  // scratchpad
        {0xBFC00100u, 0xDEADBEEFu},  // ROM via KSEG1
        {0x9FC00100u, 0xDEADBEEFu},  // ROM via KSEG0
    };
    for (const ReadCase& c : cases) EXPECT_EQ(mem_read32(c.address), c.expected) << std::hex << c.address;
}

TEST_F(MemoryTest, CacheControlWordAndHighSegment) {
    uint32_t sr = 1u << 16;  // isolate cache
    mem_set_sr_pointer(&sr);
    // The word access to this register gets through although the cache is isolated. It is not
    // counted as a high-segment access either: of the two reads below, only the byte read raises
    // high_reads.
    mem_write32(0xFFFE0130u, 0x1E988u);
    EXPECT_EQ(mem_read32(0xFFFE0130u), 0x1E988u);
    EXPECT_EQ(mem_read8(0xFFFE0130u), 0u);
    EXPECT_EQ(g_mem.high_reads, 1u);
    mem_write16(0xFFFE0130u, 0xFFFF);  // not the word access: isolated, dropped
    EXPECT_EQ(g_mem.high_writes, 0u);
    // The bus looks at SR through the pointer on each store, so changing the local is enough to
    // end the isolation; no second call is needed.
    sr = 0;
    mem_write8(0xC0001000u, 1);
    EXPECT_EQ(g_mem.high_writes, 1u);
}

uint32_t g_sio_writes[8];
// Answers only for exact register addresses, so a nonzero result shows that the bus passed the
// start of the containing register and not the byte's own address.
uint32_t fake_sio_read(uint32_t a) { return a == 0x1F801044u ? 0xABCD : a == 0x1F801048u ? 0x1234 : 0; }
// Slots follow the word address: 0x1F801040 goes to slot 0.
void fake_sio_write(uint32_t a, uint32_t v) { g_sio_writes[(a >> 2) & 7] = v; }

TEST_F(MemoryTest, IsolatedCacheDropsEveryStore) {
    mem_io_handlers()->sio_write = fake_sio_write;
    uint32_t sr = 1u << 16;
    mem_set_sr_pointer(&sr);
    // The array is global and may hold what another test wrote, so the slot is cleared before its
    // zero can mean that the store was dropped.
    g_sio_writes[0] = 0;
    mem_write32(0x80000010u, 5);
    mem_write8(0x1F800000u, 5);
    mem_write32(0x1F801040u, 5);
    EXPECT_EQ(peek32(0x10), 0u);
    EXPECT_EQ(g_mem.scratch[0], 0u);
    EXPECT_EQ(g_sio_writes[0], 0u);
    // Dropped stores still count: the RAM, scratchpad and SIO stores give 3.
    EXPECT_EQ(g_mem.stores, 3u);
}

TEST_F(MemoryTest, SioByteReadsUseTheContainingRegister) {
    mem_io_handlers()->sio_read = fake_sio_read;
    EXPECT_EQ(mem_read8(0x1F801044u), 0xCDu);
    // Offset 2 in the register still gives the low byte of 0x1234. Shifting by the byte's place in
    // the word would have given 0.
    EXPECT_EQ(mem_read8(0x1F80104Au), 0x34u);
    EXPECT_EQ(mem_read8(0x1F801050u), 0u);  // unmatched for bytes
    EXPECT_EQ(g_mem.unmatched_reads, 1u);
    // The unmatched read counts here too: the devices are synced and the access is counted whether
    // or not a register answers.
    EXPECT_EQ(g_fakes.sync_devices, 3);
    EXPECT_EQ(g_mem.io_accesses, 3u);
}

// The clock keeps the device distance it found at the sync before an access
// only when the access cannot move any device's next event: plain reads of
// registers without side effects on the devices keep it; reads that pop or
// step something (SIO, I_STAT, CD-ROM response and data, MDEC, GPUREAD) and
// every write drop it.
TEST_F(MemoryTest, OnlyPlainReadsKeepTheClocksDeviceDistance) {
    struct Case {
        uint32_t address;
        int width;  // negative: a write of that width
        bool keeps;
    };
    const Case cases[] = {
        {0x1F801000u, 4, true},   {0x1F801010u, 1, true},   {0x1F801060u, 4, true},
        {0x1F801074u, 4, true},   {0x1F801076u, 2, true},   {0x1F8010F0u, 4, true},
        {0x1F801080u, 1, true},   {0x1F801100u, 2, true},   {0x1F801124u, 4, true},
        {0x1F801800u, 1, true},   {0x1F801803u, 1, true},   {0x1F801814u, 4, true},
        {0x1F801DAAu, 2, true},   {0x1F802041u, 1, true},
        {0x1F801040u, 1, false},  {0x1F801044u, 4, false},  {0x1F801070u, 4, false},
        {0x1F801072u, 2, false},  {0x1F801801u, 1, false},  {0x1F801802u, 1, false},
        {0x1F801810u, 4, false},  {0x1F801820u, 4, false},  {0x1F801824u, 1, false},
        {0x1F801064u, 4, false},
        {0x1F801074u, -4, false}, {0x1F801100u, -2, false}, {0x1F801803u, -1, false},
        {0x1F801DAAu, -2, false}, {0x1F8010F0u, -4, false}, {0x1F801000u, -4, false},
    };
    for (const Case& c : cases) {
        // Set before each access, because the bus only ever needs to clear it: what is left
        // afterwards is the answer for this row alone.
        cpu_device_distance_kept = 1;
        switch (c.width) {
        case 1: mem_read8(c.address); break;
        case 2: mem_read16(c.address); break;
        case 4: mem_read32(c.address); break;
        case -1: mem_write8(c.address, 0); break;
        case -2: mem_write16(c.address, 0); break;
        default: mem_write32(c.address, 0); break;
        }
        EXPECT_EQ(cpu_device_distance_kept != 0, c.keeps) << std::hex << c.address << " width " << c.width;
    }
    // This flag lives outside g_fakes, so fakes_reset does not clear it; it is put back by hand.
    cpu_device_distance_kept = 0;
}

// A known register with no handler installed differs from an unmatched address: it reads 0 and
// swallows writes, but leaves both unmatched counters alone.
TEST_F(MemoryTest, UnregisteredDevicesReadZeroAndDropWrites) {
    EXPECT_EQ(mem_read32(0x1F801814u), 0u);
    mem_write32(0x1F801810u, 0xE1000000u);
    EXPECT_EQ(mem_read16(0x1F801C00u), 0u);
    EXPECT_EQ(g_mem.unmatched_reads, 0u);
    EXPECT_EQ(g_mem.unmatched_writes, 0u);
}

TEST_F(MemoryTest, IstatAcknowledgeClearsZeroBitsInWrittenLanes) {
    g_mem.i_stat = 0x0005;
    // Written bits are ANDed into the register: 0x0005 with 0x0004 leaves 0x0004. Bit 0 goes from
    // 1 to 0, which is what vblank_acks counts.
    mem_write16(0x1F801070u, 0x0004);
    EXPECT_EQ(g_mem.i_stat, 0x0004u);
    EXPECT_EQ(g_mem.vblank_acks, 1u);
    g_mem.i_stat = 0x0105;
    // The byte at offset 1 covers bits 8 to 15 only. 0x0105 loses bit 8, while the low lane keeps
    // 0x05 although the written value is zero.
    mem_write8(0x1F801071u, 0x00);  // clears bit 8 only
    EXPECT_EQ(g_mem.i_stat, 0x0005u);
    EXPECT_EQ(mem_read32(0x1F801070u), 0x0005u);
}

TEST_F(MemoryTest, UnmatchedWidthsAndExpansionTwo) {
    EXPECT_EQ(mem_read16(0x1F801800u), 0u);  // CD-ROM halfword
    EXPECT_EQ(mem_read16(0x1F801814u), 0u);  // GPUSTAT halfword
    EXPECT_EQ(g_mem.unmatched_reads, 2u);
    // The same expansion 2 address is matched as a byte and unmatched as a halfword, so the
    // counter stays at 2 here and moves to 3 below.
    EXPECT_EQ(mem_read8(0x1F802041u), 0u);
    EXPECT_EQ(g_mem.unmatched_reads, 2u);
    EXPECT_EQ(mem_read16(0x1F802041u), 0u);
    EXPECT_EQ(g_mem.unmatched_reads, 3u);
}

// The console's text as lines: every kind of line end ends exactly one
// line, and long runs come in pieces that add up to the text.
TEST(TtyLinesTest, LineEndsAndPieces) {
    // Text without a line end is handed out 256 characters at a time: 256 + 256 + 44 gives three
    // pieces. The line end right after a full piece belongs to that piece, so it must not produce
    // an empty line.
    const std::string a256(256, 'a'), b44(44, 'b');
    const struct {
        const char* what;
        std::string text;
        bool flush;  // the end of the run
        std::vector<std::string> lines;
    } cases[] = {
        {"LF", "one\ntwo\n", false, {"one", "two"}},
        {"bare CR rewrites a status line", "n: 1\rn: 2\rn: 3\r", false, {"n: 1", "n: 2", "n: 3"}},
        {"CR LF is one end", "one\r\ntwo\r\n", false, {"one", "two"}},
        {"LF CR is one end", "one\n\rtwo\n\r", false, {"one", "two"}},
        {"a CR after CR LF ends an empty line", "one\r\n\rtwo\r", false, {"one", "", "two"}},
        {"empty lines stay", "\n\n\n", false, {"", "", ""}},
        {"so do empty CR lines", "\r\r\r", false, {"", "", ""}},
        {"unfinished text waits", "no end", false, {}},
        {"and shows at the end of the run", "no end", true, {"no end"}},
        {"nothing to show", "end\r\n", true, {"end"}},
        {"a long run in pieces", a256 + a256 + b44 + "\r\n", false, {a256, a256, b44}},
        {"a piece's own line end adds no line", a256 + "\r\nnext\n", false, {a256, "next"}},
        {"nor does LF CR after it", a256 + "\n\rnext\n", false, {a256, "next"}},
        {"a second line end after a piece is an empty line", a256 + "\n\n", false, {a256, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new splitter for each case: it remembers unfinished text and whether the last
        // character was half of a CR LF or LF CR pair, and either would leak into the next case.
        TtyLines tty;
        std::vector<std::string> got;
        for (char ch : c.text)
            if (tty.put(static_cast<uint8_t>(ch))) got.emplace_back(tty.line());
        // flush answers true only when unfinished text was waiting, so a text that ended in CR LF
        // adds nothing here.
        if (c.flush && tty.flush()) got.emplace_back(tty.line());
        EXPECT_EQ(got, c.lines);
    }
}

// A line of the console as it reaches the output: text as it stands,
// anything else escaped, so that no raw byte or terminal control gets out.
TEST(TtyOutputTest, TextGoesAsItStandsAndEveryOtherByteEscaped) {
    // Only well-formed UTF-8 passes, and C1 controls are refused even then. A refused sequence is
    // escaped byte by byte: C0 AF becomes two four-character escapes. Each shown line gets a
    // newline of its own.
    const struct {
        const char* what;
        std::string line, shown;
    } cases[] = {
        {"text and a tab", "n:\t42 ok", "n:\t42 ok\n"},
        {"an escape sequence", "\x1B[2Jhi", "\\x1B[2Jhi\n"},
        {"other controls and DEL", std::string("a\x01\x7F", 3), "a\\x01\\x7F\n"},
        {"UTF-8 text", "\xC3\xA9t\xC3\xA9 \xE3\x81\x82 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE3\x81\x82 \xF0\x9F\x98\x80\n"},
        {"a C1 control in UTF-8 form", "\xC2\x9B", "\\xC2\\x9B\n"},
        {"an overlong form", "\xC0\xAF", "\\xC0\\xAF\n"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80\n"},
        {"a sequence cut short at the end", "x\xE3\x81", "x\\xE3\\x81\n"},
        {"raw RAM bytes", "\x08@\x01\xFF\x24", "\\x08@\\x01\\xFF$\n"},
    };
    for (const auto& c : cases) {
        TtyOutput out;
        EXPECT_EQ(out.show(c.line, 0), c.shown) << c.what;
    }
}

// A guest that writes more than its budget (a burst, then a rate on its
// clock) has the rest left out; the next line that goes out says how much.
TEST(TtyOutputTest, AFloodIsCutToTheBudgetAndSaysWhatWasLeftOut) {
    TtyOutput out;
    const std::string line(1023, 'x');  // 1 KiB with its end
    size_t shown = 0;
    // The clock stands at 0, so only the burst can be spent. Of the 100 KiB offered, 64 KiB goes
    // out and 36 KiB is held back, the figure that the next line reports.
    for (int i = 0; i < 100; ++i) shown += out.show(line, 0).size();
    EXPECT_EQ(shown, TtyOutput::kBurstBytes);
    // A second of the clock brings a second's worth back.
    const std::string next = out.show("back", TtyOutput::kClockHz);
    EXPECT_EQ(next, "kelvane: guest console: " + std::to_string(36 * 1024) +
                        " bytes left out (more than 16 KiB a second of the game's clock)\nback\n");
    // One second restored 16384 bytes and "back" with its newline already took at least 5 of them.
    // Fifteen lines of 1024 bytes still fit; the sixteenth does not.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out.show(line, TtyOutput::kClockHz).size(), i < 15 ? 1024u : 0u) << i;
    // A clock set back (a state loaded) brings nothing; the end of the run
    // says what is still unsaid.
    EXPECT_EQ(out.show(line, 5), "");
    // Two lines of 1024 bytes were dropped since the last notice: the sixteenth in the loop and
    // the one at clock 5. Reporting them clears the count, so a second flush has nothing to say.
    EXPECT_EQ(out.flush(), "kelvane: guest console: 2048 bytes left out (more than 16 KiB a second of the game's clock)\n");
    EXPECT_EQ(out.flush(), "");
}

// The kernel's putchar reaches standard output through the transmit
// register, a CR-ended status line as a line of its own.
TEST_F(MemoryTest, ConsoleTransmitShowsLinesOnStandardOutput) {
    testing::internal::CaptureStdout();
    static const char kSent[] = "n: 1\rn: 2\r\nla\0st\x1B";
    // The length is given explicitly so that the NUL inside the text is sent too; subtracting 1
    // leaves out only the terminator.
    for (char ch : std::string(kSent, sizeof kSent - 1)) mem_write8(0x1F802023u, static_cast<uint8_t>(ch));
    mem_write8(0x1F802022u, 'x');  // another expansion-2 register: dropped
    // The text after the last line end is still waiting and comes out here. The second flush must
    // not print it again.
    mem_tty_flush();
    mem_tty_flush();
    // A NUL prints nothing; a control byte shows escaped.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "n: 1\nn: 2\nlast\\x1B\n");
}

TEST_F(MemoryTest, ImaskWritesAreMaskedAndTraced) {
    // Only the low 11 bits are kept, so all ones become 0x7FF.
    mem_write32(0x1F801074u, 0xFFFFFFFFu);
    EXPECT_EQ(g_mem.i_mask, 0x7FFu);
    mem_write8(0x1F801074u, 0x00);  // byte lane 0 only
    EXPECT_EQ(g_mem.i_mask, 0x700u);
    uint32_t pos = 0;
    uint64_t total = 0;
    // The position is where the next entry would go, so after two writes the latest one is at
    // index 1. Widths are recorded in bits.
    const ImaskTraceEntry* ring = irq_mask_trace_ring(&pos, &total);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(ring[1].old_mask, 0x7FFu);
    EXPECT_EQ(ring[1].new_mask, 0x700u);
    EXPECT_EQ(ring[1].width, 8);
    EXPECT_EQ(ring[1].bit7_cleared, 1);
    // Bit 7 is the SIO bit: the first write turns it on (0 to 0x7FF) and the second turns it off
    // (0x7FF to 0x700), once each.
    EXPECT_EQ(irq_mask_sio_on_count(), 1u);
    EXPECT_EQ(irq_mask_sio_off_count(), 1u);
}

TEST_F(MemoryTest, TimerByteStoreMergesIntoTheRegister) {
    g_fakes.timer_regs[(0x1F801104u >> 2) & 15] = 0x1234;
    // The timer is handed a whole register, so the bus must read it, replace one byte and write it
    // back: 0x1234 with 0xAB in bits 8 to 15 becomes 0xAB34.
    mem_write8(0x1F801105u, 0xAB);
    EXPECT_EQ(g_fakes.timer_regs[(0x1F801104u >> 2) & 15], 0xAB34u);
    EXPECT_EQ(mem_read8(0x1F801104u), 0u);  // byte reads of the counters are unmatched
}

// Accesses that straddle the end of an array stay inside it (ASan watches).
TEST_F(MemoryTest, AccessesAtTheEndOfEachArrayStayInside) {
    g_mem.ram[0] = 0xAA;
    g_mem.ram[kRamSize - 1] = 0x11;
    // The last byte of RAM supplies the low byte 0x11, and the next one comes from offset 0,
    // giving 0xAA above it.
    EXPECT_EQ(mem_read32(0x801FFFFFu), 0x0000AA11u);
    mem_write32(0x801FFFFEu, 0x44332211u);  // wraps into the start of RAM
    EXPECT_EQ(g_mem.ram[kRamSize - 2], 0x11);
    EXPECT_EQ(g_mem.ram[kRamSize - 1], 0x22);
    EXPECT_EQ(g_mem.ram[0], 0x33);
    EXPECT_EQ(g_mem.ram[1], 0x44);

    g_mem.scratch[kScratchSize - 1] = 0x7F;
    EXPECT_EQ(mem_read32(0x1F8003FFu), 0x7Fu);
    mem_write32(0x1F8003FEu, 0xFFFFFFFFu);
    EXPECT_EQ(g_mem.scratch[kScratchSize - 1], 0xFF);

    g_mem.rom[kRomSize - 1] = 0x5A;
    EXPECT_EQ(mem_read16(0xBFC7FFFFu), 0x5Au);
    // The word starts three bytes before the end of the ROM, so the last byte, 0x5A, is its third
    // byte. The fourth lies beyond the array and counts as zero.
    EXPECT_EQ(mem_read32(0xBFC7FFFDu), 0x5A0000u);
}

// The address is physical, without segment bits, and the width is in bytes.
struct WaitCase {
    uint32_t phys;
    uint32_t width;
    uint32_t wait;
};

TEST_F(MemoryTest, WaitStatesByRegion) {
    // Waits do not simply scale with width. A CD-ROM word costs four byte accesses (4 * 6 = 24),
    // but a word at 0x1F801C00 costs 36, not twice the 16 of a halfword.
    const WaitCase cases[] = {
        {0x1F800010u, 4, 0}, {0x00001000u, 4, 3},  {0x007FFFFCu, 1, 3}, {0x1FC00000u, 4, 0},
        {0x1F000000u, 4, 0}, {0x1F801C00u, 4, 36}, {0x1F801C00u, 2, 16}, {0x1F801800u, 1, 6},
        {0x1F801800u, 4, 24}, {0x1F801810u, 4, 1}, {0x1F801824u, 4, 1}, {0x1F801020u, 4, 1},
        {0x1F801024u, 4, 0}, {0x1F801070u, 2, 1},  {0x1F801130u, 4, 1}, {0x1F802000u, 4, 0},
        {0x1F803000u, 4, 0},
    };
    for (const WaitCase& c : cases)
        EXPECT_EQ(mem_wait_states(c.phys, c.width), c.wait) << std::hex << c.phys << " w" << c.width;
}

// For byte offset b in the word: the register after each partial load, then the memory word after
// each partial store.
struct UnalignedCase {
    uint32_t b;
    uint32_t lwl, lwr, swl, swr;
};

TEST_F(MemoryTest, UnalignedWordTable) {
    // Take b = 1. The left load puts 0x2211 above the old 0xCCDD; the right load puts 0x443322
    // below the old 0xAA. The left store writes 0x8877 into the low half, giving 0x44338877; the
    // right store writes 0x776655 into the upper three bytes, giving 0x77665511.
    const uint32_t w = 0x44332211u, old = 0xAABBCCDDu, v = 0x88776655u;
    const UnalignedCase cases[] = {
        {0, 0x11BBCCDDu, 0x44332211u, 0x44332288u, 0x88776655u},
        {1, 0x2211CCDDu, 0xAA443322u, 0x44338877u, 0x77665511u},
        {2, 0x332211DDu, 0xAABB4433u, 0x44887766u, 0x66552211u},
        {3, 0x44332211u, 0xAABBCC44u, 0x88776655u, 0x55332211u},
    };
    for (const UnalignedCase& c : cases) {
        poke32(0x100, w);
        EXPECT_EQ(mem_lwl(&ctx, 0x80000100u + c.b, old, 2, 0), c.lwl) << c.b;
        EXPECT_EQ(mem_lwr(&ctx, 0x80000100u + c.b, old, 2, 0), c.lwr) << c.b;
        mem_swl(&ctx, 0x80000100u + c.b, v);
        EXPECT_EQ(peek32(0x100), c.swl) << c.b;
        // The left store has just changed the word, so it is restored for the right store to start
        // from the same bytes.
        poke32(0x100, w);
        mem_swr(&ctx, 0x80000100u + c.b, v);
        EXPECT_EQ(peek32(0x100), c.swr) << c.b;
    }
}

TEST_F(MemoryTest, LateBiosStoresToLowRamAreDroppedAfterGameEntry) {
    last_store_pc = 0xBFC10A00u;
    mem_write32(0x80000008u, 0x1234);
    EXPECT_EQ(peek32(8), 0x1234u);  // before the game entry: kept
    dispatch_set_game_entry(0x80010000u);
    dispatch_check_game_entry(&ctx, 0x80010000u);
    ASSERT_TRUE(dispatch_game_entered());
    mem_write32(0x80000008u, 0x5678);
    EXPECT_EQ(peek32(8), 0u);  // the entry cleared bytes 0-15; the store was dropped
    // The rule depends on both pc and address: from this BIOS pc the word at 0 is dropped, yet the
    // word at 4 is stored. From a pc in RAM, below, the word at 0 is writable again.
    last_store_pc = 0xBFC04E90u;
    mem_write32(0x80000000u, 1);
    mem_write32(0x80000004u, 2);
    EXPECT_EQ(peek32(0), 0u);
    EXPECT_EQ(peek32(4), 2u);
    last_store_pc = 0x80020000u;
    mem_write32(0x80000000u, 3);
    EXPECT_EQ(peek32(0), 3u);
}

TEST_F(MemoryTest, WordWatchRingRecordsStoresToTheWatchedWord) {
    // The poke leaves no ring entry, so the one entry expected below is the word store, with 7 as
    // the value it replaced.
    poke32(0x79D44, 7);
    last_store_pc = 0x80012345u;
    mem_write32(0x80079D44u, 9);
    mem_write16(0x80079D44u, 1);  // not a word store
    uint64_t seq = 0;
    const WordWatchEntry* ring = mem_word_watch_ring(&seq);
    ASSERT_EQ(seq, 1u);
    EXPECT_EQ(ring[0].old_word, 7u);
    EXPECT_EQ(ring[0].new_value, 9u);
    EXPECT_EQ(ring[0].store_pc, 0x80012345u);
    EXPECT_EQ(ring[0].dma_channel, -1);
}

TEST_F(MemoryTest, ByteLoadTakesTheTimingThenReadsRam) {
    g_mem.ram[0x1234] = 0x9C;
    EXPECT_EQ(mem_load8_timed(&ctx, 0x80001234u, 3, 1u << 4), 0x9Cu);
    g_mem_dma.depth = 1;  // bus path while a DMA runs
    EXPECT_EQ(mem_load8_timed(&ctx, 0x80001234u, 3, 1u << 4), 0x9Cu);
    EXPECT_EQ(mem_load16_slow(&ctx, 0x80001234u, 3, 0), 0x9Cu);
    // One entry per load, in order: the timing is charged on the direct path, on the bus path
    // during a DMA, and for the halfword.
    EXPECT_EQ(g_fakes.load_timing_widths, (std::vector<uint32_t>{1, 1, 2}));
}

TEST_F(MemoryTest, Cop2LoadNearTheEndOfRamUsesTheBus) {
    g_mem.ram[kRamSize - 2] = 0x12;
    g_mem.ram[0] = 0x34;
    // The bytes are 12 00 from the end of RAM and 34 00 from its start, so the load wraps as a bus
    // read does.
    EXPECT_EQ(mem_load_cop2(&ctx, 0x801FFFFEu), 0x00340012u);
}

uint32_t g_gp0_source, g_gp0_word, g_dma_addr, g_dma_value, g_dma_mask, g_mdec_reg, g_mdec_written;
TEST_F(MemoryTest, Gp0SourceAttributionAndReadModifyWriteDevices) {
    MemIoHandlers* io = mem_io_handlers();
    io->gpu_set_gp0_source = [](uint32_t a) { g_gp0_source = a; };
    io->gpu_write_gp0_port = [](uint32_t v) { g_gp0_word = v; };
    io->dma_write_masked = [](uint32_t a, uint32_t v, uint32_t m) {
        g_dma_addr = a;
        g_dma_value = v;
        g_dma_mask = m;
    };
    io->mdec_read = [](uint32_t) { return g_mdec_reg; };
    io->mdec_write = [](uint32_t, uint32_t v) { g_mdec_written = v; };

    last_store_pc = 0x80010000u;
    mem_write32(0x1F801810u, 0x01000000u);
    // For a store outside the BIOS send loop, the source is simply the port's own address.
    EXPECT_EQ(g_gp0_source, 0x1F801810u);
    EXPECT_EQ(g_gp0_word, 0x01000000u);
    ctx.gpr[4] = 0x800F0010u;
    // The bus needs the CPU registers to find where the sent word came from. Register 4 is already
    // one word ahead, so 0x800F0010 becomes physical 0xF0010 minus 4, that is 0xF000C.
    dbg_set_cpu_context(&ctx);
    last_store_pc = 0xBFC38B1Cu;  // the BIOS send loop: pointer already advanced
    mem_write32(0x1F801810u, 0x02000000u);
    EXPECT_EQ(g_gp0_source, 0x0F000Cu);
    dbg_set_cpu_context(nullptr);

    // The DMA handler does its own merging: it gets the aligned address, the byte moved to its
    // lane (offset 2, so 16 bits up) and a mask of the bits written.
    mem_write8(0x1F8010F6u, 0xAB);
    EXPECT_EQ(g_dma_addr, 0x1F8010F4u);
    EXPECT_EQ(g_dma_value, 0x00AB0000u);
    EXPECT_EQ(g_dma_mask, 0x00FF0000u);

    // The MDEC handler takes no mask, so the bus reads the register first and replaces its upper
    // half: 0x11223344 becomes 0xBEEF3344.
    g_mdec_reg = 0x11223344u;
    mem_write16(0x1F801822u, 0xBEEF);
    EXPECT_EQ(g_mdec_written, 0xBEEF3344u);
}

std::vector<uint32_t> g_trace_log;
TEST_F(MemoryTest, RecordReplayAndWriteWatchHooks) {
    g_trace_log.clear();
    overlay_write_watch = [](uint32_t a, uint32_t v) { g_trace_log.push_back(a ^ v); };
    // Adding 1 shows that the caller gets the hook's return value: the stored 7 reads as 8 while
    // recording, and the 0 passed in replay reads as 1.
    g_mem_trace.on_read = [](uint32_t, uint32_t width, uint32_t value) {
        g_trace_log.push_back(100 + width);
        return value + 1;
    };
    g_mem_trace.on_write = [](uint32_t, uint32_t width, uint32_t) { g_trace_log.push_back(200 + width); };
    poke32(0x40, 7);

    g_mem_trace.mode = 1;  // recording: the read happens and is passed through the hook
    EXPECT_EQ(mem_read32(0x80000040u), 8u);
    mem_write16(0x80000044u, 3);
    EXPECT_EQ(g_mem.ram[0x44], 3);

    // The write watch still sees a store in replay, although memory is left alone; that is why the
    // log holds an address-and-value entry before 204.
    g_mem_trace.mode = 2;  // replay: memory is neither read nor written
    EXPECT_EQ(mem_read8(0x80000040u), 1u);
    mem_write32(0x80000048u, 9);
    EXPECT_EQ(peek32(0x48), 0u);

    // Inside a handler the plain 7 comes back and nothing is added to the log.
    g_fakes.in_exception = 1;  // recording skips the hooks inside handlers
    g_mem_trace.mode = 1;
    EXPECT_EQ(mem_read32(0x80000040u), 7u);
    overlay_write_watch = nullptr;
    EXPECT_EQ(g_trace_log, (std::vector<uint32_t>{104, 0x80000044u ^ 3u, 202, 101,
                                                  0x80000048u ^ 9u, 204}));
}

uint32_t g_parity_pc;
TEST_F(MemoryTest, StoresDuringADmaAreAttributedToTheStartingPc) {
    struct {
        int32_t depth = 0, channel = -1;
        uint32_t address = 0, bcr = 0, start_pc = 0;
    } dma;
    // The bus keeps these pointers and follows them at each store, so assigning the struct later
    // starts a DMA without binding again.
    mem_bind_dma_attribution(&dma.depth, &dma.channel, &dma.address, &dma.bcr, &dma.start_pc);
    DbgHooks hooks{};
    hooks.parity_note_store = [](uint32_t, uint32_t, uint32_t pc) { g_parity_pc = pc; };
    dbg_install_hooks(&hooks);
    dbg_parity_storing = 1;  // the store hook is reached only while the probe records
    last_store_pc = 0x80011110u;
    mem_write32(0x80079D44u, 1);
    EXPECT_EQ(g_parity_pc, 0x80011110u);
    // last_store_pc is still 0x80011110, but while the depth is nonzero the store is charged to
    // the pc that started the transfer.
    dma = {1, 3, 0x79D44u, 0x10, 0x80022220u};
    mem_write32(0x80079D44u, 2);
    EXPECT_EQ(g_parity_pc, 0x80022220u);
    uint64_t seq = 0;
    const WordWatchEntry* ring = mem_word_watch_ring(&seq);
    ASSERT_EQ(seq, 2u);
    EXPECT_EQ(ring[1].dma_depth, 1);
    EXPECT_EQ(ring[1].dma_channel, 3);
    EXPECT_EQ(ring[1].dma_block_control, 0x10u);
    dbg_parity_storing = 0;
    dbg_install_hooks(nullptr);
    // The bound pointers lead into a local struct, so they must be cleared before it goes out of
    // scope.
    mem_bind_dma_attribution(nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Only builds the path and makes sure the directory exists; if mkdir fails, the file goes to /tmp
// instead.
std::string temp_path(const char* name) {
    const char* dir = std::getenv("KELVANE_TEST_TMP");
    std::string d = dir ? dir : "/tmp";
    std::string cmd = "mkdir -p '" + d + "'";
    if (std::system(cmd.c_str()) != 0) return "/tmp/" + std::string(name);
    return d + "/" + name;
}

// Returns void because ASSERT_NE needs it; a failed open ends this helper, not the calling test.
// Opening with "wb" truncates, so a shorter image fully replaces a longer one.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

TEST_F(MemoryTest, BiosLoadAcceptsLongFilesAndSumsWords) {
    std::vector<uint8_t> bytes(600000, 0);
    // The sum is taken modulo 2^32: 0xFFFFFFFF + 1 wraps to 0. Had the byte past the ROM been
    // included, the result would be 0x77.
    bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xFF;  // first word 0xFFFFFFFF
    bytes[4] = 1;                                      // second word 1
    bytes[kRomSize] = 0x77;                            // beyond the ROM: ignored
    std::string path = temp_path("bios_long.bin");
    write_file(path, bytes);
    // RAM and the interrupt mask get nonzero values first, so the zeros after the load prove the
    // reset.
    poke32(0x100, 5);
    g_mem.i_mask = 3;
    mem_reset_and_load_bios(path.c_str());
    EXPECT_EQ(mem_bios_word_sum(), 0u);
    EXPECT_EQ(peek32(0x100), 0u);
    EXPECT_EQ(g_mem.i_mask, 0u);
    EXPECT_EQ(g_mem.rom[0], 0xFF);
    bytes.assign(kRomSize, 0);
    bytes[8] = 2;
    write_file(path, bytes);
    mem_reset_and_load_bios(path.c_str());
    // A sum of 2 also shows that the earlier image is gone and that the sum starts afresh on each
    // load.
    EXPECT_EQ(mem_bios_word_sum(), 2u);
}

TEST(MemoryDeathTest, BiosLoadFailuresExitWithStatusOne) {
    std::string short_path = temp_path("bios_short.bin");
    write_file(short_path, std::vector<uint8_t>(524287, 0));
    // The load ends the process, so it runs in a child, and the pattern is matched against what
    // the child wrote to standard error. The file is one byte short of the size required.
    EXPECT_EXIT(mem_reset_and_load_bios(short_path.c_str()), ::testing::ExitedWithCode(1),
                "FATAL: BIOS file .*bios_short.bin is 524287 bytes \\(expected 524288\\)");
    EXPECT_EXIT(mem_reset_and_load_bios("/nonexistent/bios.bin"), ::testing::ExitedWithCode(1),
                "FATAL: cannot open BIOS file: /nonexistent/bios.bin");
}

TEST_F(MemoryTest, MmioWaitSwitchMakesIoFree) {
    // In this style the child starts the test program afresh and runs only this test, so the
    // variable is set before any other test has used the bus there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit status: 0 if the I/O wait is gone while RAM still costs
    // 3, otherwise 2. The variable is set in the child alone, so later tests keep their waits.
    EXPECT_EXIT(
        {
            setenv("PSX_MMIO_WAIT", "0", 1);
            bool ok = mem_wait_states(0x1F801C00u, 4) == 0 && mem_wait_states(0x1000u, 4) == 3;
            std::exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
