// The SIO port: byte and acknowledge timing, interrupt 7, the pad protocol
// replies and the save-state block.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/memory.h"
#include "debug/services/dbg.h"

#include "savestate/services/state_cursor.h"
#include "sio_fixture.h"

using namespace sio_test;

namespace {

using SioTiming = SioFixture;

// Steps to one cycle before each deadline and then onto it, so an event that is early or late by a
// single cycle fails. STAT is looked at through sio_get_stat() because counted STAT reads would
// themselves drop the ACK level.
TEST_F(SioTiming, ByteCompletesAfter1088CyclesAndAckFollows170Later) {
    sio_set_pad_connected(0, 1);
    ctrl(kSelectPort1);
    sio_write(kData, 0x01);
    // The argument stands for I_MASK. The same pending transfer is asked about twice, so only mask
    // bit 7 can account for the different answers.
    EXPECT_EQ(sio_cycles_to_next_event(0x80), uint32_t(kSioByteCycles));
    EXPECT_EQ(sio_cycles_to_next_event(0), 0xFFFFFFFFu) << "no SIO event while I_MASK bit 7 is clear";
    sio_advance(kSioByteCycles - 1);
    EXPECT_EQ(sio_get_stat() & 0x02, 0) << "RX not ready one cycle early";
    sio_advance(1);
    EXPECT_EQ(sio_get_stat() & 0x07, 0x07);
    EXPECT_EQ(sio_get_stat() & 0x80, 0);
    EXPECT_EQ(sio_cycles_to_next_event(0x80), uint32_t(kSioAckCycles));
    sio_advance(kSioAckCycles - 1);
    EXPECT_EQ(sio_get_stat() & 0x80, 0);
    sio_advance(1);
    EXPECT_EQ(sio_get_stat() & 0x80, 0x80);
}

// The debug interface gets its turn at every 1,024th register access,
// reads and writes counted together, before that access is served.
int g_polls = 0;
// The hook does a register read only when this is set. It stays off while accesses are counted, so
// the test's own accesses are the only ones in that count.
bool g_poll_reads = false;
uint32_t g_baud_at_poll = 0;

TEST_F(SioTiming, EveryThousandTwentyFourthAccessPollsTheDebugInterfaceFirst) {
    constexpr uint32_t kBaud = 0x1F80104E;
    DbgHooks hooks{};
    hooks.poll = [] {
        ++g_polls;
        if (g_poll_reads) g_baud_at_poll = sio_read(kBaud);
    };
    dbg_install_hooks(&hooks);
    g_polls = 0;
    g_poll_reads = false;
    // A known rate to recognise later. If this write happens to be the 1,024th access, g_polls is
    // already 1 and the search loop below does not run at all.
    sio_write(kBaud, 0x88);
    // Wherever the count stands, the next poll comes within 1,024 accesses.
    for (int i = 0; i < 1024 && g_polls == 0; ++i) stat();
    ASSERT_EQ(g_polls, 1);
    // From there on, 1,023 accesses without a poll, then one before the
    // 1,024th is served: the write of a new rate is not seen yet.
    for (int i = 1; i <= 1023; ++i) {
        // Odd steps read and even steps write, 512 reads and 511 writes in all. Were the two kinds
        // counted apart, the next poll would not fall on the access after this loop.
        if (i % 2) stat();
        else sio_write(kBaud, 0x88);
        ASSERT_EQ(g_polls, 1) << "access " << i;
    }
    g_poll_reads = true;
    sio_write(kBaud, 0x1234);
    EXPECT_EQ(g_polls, 2);
    // The hook ran inside the write of 0x1234 and still read 0x88, which shows the poll comes
    // before the access takes effect. The read after it finds the new value.
    EXPECT_EQ(g_baud_at_poll, 0x88u);
    EXPECT_EQ(sio_read(kBaud), 0x1234u);
    dbg_install_hooks(nullptr);
}

// The interrupt enable is CTRL bit 12 (0x1000). CTRL is rewritten between the end of the byte and
// the acknowledge, so each case sets the bit separately for the two moments, and either one is
// enough.
TEST_F(SioTiming, AckRaisesIrq7OnlyWhenEnabledAtTheWriteOrAtTheAck) {
    struct Case {
        bool at_write, at_ack, irq;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const Case& c : cases) {
        // Resets the port and clears I_STAT, so an interrupt raised in one case cannot be taken
        // for the result of the next.
        SetUp();
        sio_set_pad_connected(0, 1);
        ctrl(uint16_t(kSelectPort1 | (c.at_write ? 0x1000 : 0)));
        sio_write(kData, 0x01);
        sio_advance(kSioByteCycles);
        ctrl(uint16_t(kSelectPort1 | (c.at_ack ? 0x1000 : 0)));
        sio_advance(kSioAckCycles);
        EXPECT_EQ((irq_get_stat() >> 7) & 1, c.irq ? 1u : 0u) << c.at_write << c.at_ack;
        // STAT bit 9 is the port's own interrupt flag and must agree with I_STAT bit 7 in every
        // case.
        EXPECT_EQ((sio_get_stat() >> 9) & 1, c.irq ? 1 : 0);
    }
}

// Unlike the timing test, this one uses stat(), a real register read, because the reads themselves
// are what clears the level.
TEST_F(SioTiming, TwoStatReadsAfterAnAckDropTheAckLevel) {
    sio_set_pad_connected(0, 1);
    ctrl(kSelectPort1);
    sio_write(kData, 0x01);
    sio_advance(kSioByteCycles);
    sio_advance(kSioAckCycles);
    EXPECT_EQ(stat() & 0x80, 0x80);
    EXPECT_EQ(stat() & 0x80, 0x80) << "the second read still returns the level it clears";
    EXPECT_EQ(stat() & 0x80, 0);
}

TEST_F(SioTiming, CardAckWaitsWhileIrq7IsStillPending) {
    const std::string dir = testing::TempDir() + "sio_ack_retry";
    memcard_open(dir.c_str(), nullptr);
    ASSERT_TRUE(card_slot_loaded(0));
    // Bit 7 is set by hand, as if the guest had not yet acknowledged an earlier interrupt. With it
    // set, the card's acknowledge is put off by one retry interval at a time instead of being
    // lost.
    irq_set_stat(0x80);
    ctrl(uint16_t(kSelectPort1 | 0x1000));
    sio_write(kData, 0x81);
    sio_advance(kSioByteCycles);
    sio_advance(kSioAckCycles);
    EXPECT_EQ(sio_get_stat() & 0x200, 0) << "no interrupt while I_STAT bit 7 is set";
    EXPECT_EQ(sio_cycles_to_next_event(0x80), uint32_t(kSioCardAckRetryCycles));
    sio_advance(kSioCardAckRetryCycles);
    EXPECT_EQ(sio_get_stat() & 0x200, 0) << "still waiting";
    // Clearing I_STAT lets the waiting acknowledge through: one more retry interval later both
    // STAT bit 9 and I_STAT bit 7 are set.
    irq_set_stat(0);
    sio_advance(kSioCardAckRetryCycles);
    EXPECT_EQ(sio_get_stat() & 0x200, 0x200);
    EXPECT_EQ(irq_get_stat() & 0x80, 0x80u);
}

// The first byte goes straight into the transfer and the second waits in the buffer, which leaves
// no room for a third until the first is done.
TEST_F(SioTiming, ThirdByteDuringATransferIsDroppedAndTxDisabledDropsWrites) {
    sio_set_pad_connected(0, 1);
    ctrl(kSelectPort1);
    sio_write(kData, 0x01);
    sio_write(kData, 0x42);
    sio_write(kData, 0x00);  // dropped: one byte is already buffered
    sio_advance(kSioByteCycles);                  // 0x01 done, 0x42 starts
    sio_advance(kSioAckCycles);                   // the pad's acknowledge
    // The acknowledge of 0x01 falls inside the transfer of 0x42. With 1,088 cycles for a byte and
    // 170 for the acknowledge, 918 cycles of the second byte remain here.
    sio_advance(kSioByteCycles - kSioAckCycles);  // 0x42 done
    EXPECT_EQ(sio_get_rx(), 0x41);
    EXPECT_EQ(sio_cycles_to_next_event(0x80), uint32_t(kSioAckCycles)) << "nothing left to transfer";
    // Clearing CTRL turns the transmitter off and also cancels the acknowledge still due for 0x42,
    // which is why no event at all is left at the end.
    ctrl(0);
    const uint64_t gated = sio_tx_gated_count();
    sio_write(kData, 0x01);
    EXPECT_EQ(sio_tx_gated_count(), gated + 1);
    EXPECT_EQ(sio_cycles_to_next_event(0x80), 0xFFFFFFFFu);
}

// ---- pad protocol ------------------------------------------------------------

using PadProtocol = SioFixture;

// Each case sends a whole transaction and compares the reply and acknowledge of every byte by
// position. The ID comes with the second byte, 0x41 for digital and 0x73 for analog; a byte nobody
// answers reads 0xFF and gets no acknowledge.
TEST_F(PadProtocol, ReplyTables) {
    struct Case {
        const char* what;
        int port;
        bool connected, analog;
        std::vector<uint8_t> sent, rx;
        std::vector<bool> ack;
    } cases[] = {
        {"digital read", 0, true, false, {0x01, 0x42, 0x00, 0x00, 0x00}, {0xFF, 0x41, 0x5A, 0x3E, 0xBF},
         {true, true, true, true, false}},
        {"analog read: right X, right Y, left X, left Y",
         0,
         true,
         true,
         {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0},
         {0xFF, 0x73, 0x5A, 0x3E, 0xBF, 0x30, 0x40, 0x10, 0x20},
         {true, true, true, true, true, true, true, true, false}},
        {"unknown command outside config mode", 0, true, false, {0x01, 0x44, 0x00}, {0xFF, 0xFF, 0xFF},
         {true, false, false}},
        {"no pad on port 2", 1, false, false, {0x01, 0x42, 0x00}, {0xFF, 0xFF, 0xFF}, {false, false, false}},
    };
    for (const Case& c : cases) {
        SetUp();
        sio_set_pad_connected(c.port, c.connected);
        // The button word goes out low byte first, so 0xBF3E appears in the replies as 0x3E, 0xBF.
        sio_set_pad_buttons(c.port, 0xBF3E);
        // The sticks are passed left X, left Y, right X, right Y, but the pad sends the right
        // stick first: 0x10, 0x20, 0x30, 0x40 come back as 0x30, 0x40, 0x10, 0x20.
        sio_set_pad_analog(c.port, c.analog, 0x10, 0x20, 0x30, 0x40);
        const auto a = run(c.port ? kSelectPort2 : kSelectPort1, c.sent);
        EXPECT_EQ(rx_of(a), c.rx) << c.what;
        EXPECT_EQ(ack_of(a), c.ack) << c.what;
        ctrl(0);
    }
}

// The bytes the pad answers while it is selected count, its reply's last
// (unacknowledged) byte among them; bytes sent with the select line down,
// with the transmitter off, or to a port with no pad count nothing.
TEST_F(PadProtocol, AnsweredBytesAreThoseTheSelectedPadTakesUp) {
    const struct {
        const char* what;
        // The value written to CTRL before the bytes: bit 0 enables the transmitter and bit 1 is
        // the select line. The normal value 0x0003 has both, and the last two cases each leave one
        // out.
        uint16_t ctrl;
        bool connected;
        std::vector<uint8_t> sent;
        uint64_t answered;
    } cases[] = {
        {"a digital read", kSelectPort1, true, {0x01, 0x42, 0x00, 0x00, 0x00}, 5},
        {"an unknown command", kSelectPort1, true, {0x01, 0x44, 0x00}, 1},
        {"no pad on the port", kSelectPort1, false, {0x01, 0x42, 0x00}, 0},
        {"a read with the select line down", 0x0001, true, {0x01, 0x42, 0x00, 0x00, 0x00}, 0},
        {"a read with the transmitter off", 0x0002, true, {0x01, 0x42}, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        sio_set_pad_connected(0, c.connected);
        // Only the difference is checked, so the test does not depend on where the running count
        // stands after a reset.
        const uint64_t before = sio_answered_byte_count();
        run(c.ctrl, c.sent);
        EXPECT_EQ(sio_answered_byte_count() - before, c.answered) << c.what;
        ctrl(0);
    }
}

TEST_F(PadProtocol, ConfigModeAndStatusReportAnalogByte) {
    sio_set_pad_connected(0, 1);
    sio_set_pad_analog(0, 1, 0x80, 0x80, 0x80, 0x80);
    // Command 0x43 with 1 as its fourth byte enters config mode and with 0 leaves it. The next
    // transaction shows the change: its ID byte is 0xF3.
    run(kSelectPort1, {0x01, 0x43, 0x00, 0x01, 0x00});
    ctrl(0);
    const auto a = run(kSelectPort1, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(rx_of(a), (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0x03, 0x01, 0x01, 0x02, 0x01, 0x00}));
    ctrl(0);
    // Leaving config mode with analog off: a digital pad again.
    run(kSelectPort1, {0x01, 0x44, 0x00, 0x00, 0x02, 0, 0, 0, 0});
    ctrl(0);
    run(kSelectPort1, {0x01, 0x43, 0x00, 0x00, 0x00});
    ctrl(0);
    // Two bytes are enough, since the ID is the answer to the second one.
    EXPECT_EQ(rx_of(run(kSelectPort1, {0x01, 0x42}))[1], 0x41);
}

// Command 0x4D is sent in config mode and gives each data byte of a later read its motor: 0x00 is
// the small one, 0x01 the large one. The mapping 00 01 makes the read's fourth byte, 0x01, drive
// the small motor and its fifth, 0xC0, the large one.
TEST_F(PadProtocol, MappingMakesReadBytesDriveTheMotors) {
    sio_set_pad_connected(0, 1);
    run(kSelectPort1, {0x01, 0x43, 0x00, 0x01, 0x00});
    ctrl(0);
    run(kSelectPort1, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    ctrl(0);
    run(kSelectPort1, {0x01, 0x43, 0x00, 0x00, 0x00});
    ctrl(0);
    run(kSelectPort1, {0x01, 0x42, 0x00, 0x01, 0xC0});
    ctrl(0);
    uint8_t small = 0, large = 0;
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, 0x01);
    EXPECT_EQ(large, 0xC0);
    sio_set_pad_connected(0, 0);
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small | large, 0) << "a disconnected pad has no motors";
}

// The request alone leaves the reported mode at 0. The switch happens when the next transaction
// selects the pad, early enough for that transaction's ID to be 0x73 already.
TEST_F(PadProtocol, AnalogRequestAppliesAtTheNextSelect) {
    sio_set_pad_connected(0, 1);
    sio_request_pad_analog(0, 1);
    EXPECT_EQ(sio_get_pad_analog_mode(0), 0);
    EXPECT_EQ(rx_of(run(kSelectPort1, {0x01, 0x42}))[1], 0x73);
}

// ---- save state ------------------------------------------------------------------

using SioState = SioFixture;

// Saves the port into a buffer of exactly the announced size and checks that the cursor counted
// that many bytes, so callers can compare whole blocks.
std::vector<uint8_t> save_block() {
    std::vector<uint8_t> b(sio_state_size());
    StateCursor c{b.data(), b.data() + b.size(), 0};
    EXPECT_TRUE(sio_save_state(&c));
    EXPECT_EQ(c.bytes, kSioStateSize);
    return b;
}

// Stores v in four bytes, lowest first, so 129 becomes 81 00 00 00. Going byte by byte allows for
// the block's unaligned fields, such as the one at 179. The caller must keep at + 3 inside the
// block.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Offsets of the timing part (running totals 10, 38, 475, 533, 557).
constexpr size_t kTiming = 475;
// Positions within the block, 479, 484, 501 and 505 in this order. The byte being transferred sits
// at 483, between the first two.
constexpr size_t kXferActive = kTiming + 4, kXferCountdown = kTiming + 9, kAckActive = kTiming + 26,
                 kAckCountdown = kTiming + 30, kActive = kTiming;

TEST_F(SioState, RoundTripAndTheBlockWithoutRumble) {
    SioStateLayout l{};
    sio_state_part_sizes(&l);
    EXPECT_EQ(std::vector<uint32_t>(l.part_end, l.part_end + 5), (std::vector<uint32_t>{10, 38, 475, 533, 557}));
    sio_set_pad_connected(0, 1);
    run(kSelectPort1, {0x01, 0x43, 0x00, 0x01, 0x00});
    ctrl(0);
    run(kSelectPort1, {0x01, 0x4D, 0x00, 0x01, 0x00});  // mapping 01 00 FF...: partial, still a valid state
    const std::vector<uint8_t> saved = save_block();
    // Resetting first means that whatever the second save finds can only have come from the loaded
    // block.
    sio_reset();
    ASSERT_EQ(sio_load_state(saved.data(), saved.size()), 1);
    EXPECT_EQ(save_block(), saved);

    // A block without the rumble part takes the default mappings 00 01.
    sio_reset();
    sio_set_pad_connected(0, 1);
    // The rumble part is the last 16 bytes, so 557 - 16 = 541 is the other accepted size.
    ASSERT_EQ(sio_load_state(saved.data(), saved.size() - 16), 1);
    // The block was saved in the middle of a command. Deselecting ends it, so the read below
    // starts with its first byte.
    ctrl(0);
    run(kSelectPort1, {0x01, 0x42, 0x00, 0x07, 0x09});
    uint8_t small = 0, large = 0;
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, 7);
    EXPECT_EQ(large, 9);
}

TEST_F(SioState, BadSizesAndOutOfRangeIndicesAreRefusedWhole) {
    const std::vector<uint8_t> good = save_block();
    // Sizes next to the two accepted ones, 541 and 557, and an empty block.
    for (size_t size : {size_t(0), size_t(540), size_t(542), size_t(556), size_t(558)}) {
        std::vector<uint8_t> b(size, 0);
        EXPECT_EQ(sio_load_state(b.data(), b.size()), 0) << size;
    }
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"card state", 38, 23},          {"card slot", 42, 2},
        {"card byte index", 38 + 141, 129}, {"parked state", 38 + 147, 0xFFFFFFFF},
        {"selected device", 471, 3},     {"pad state", 13, 7},
    };
    sio_set_pad_buttons(0, 0x1234);
    for (const Case& c : cases) {
        // Each case spoils one field of a good block, so a refusal can only be due to that field.
        // The selected device, for instance, may be 0, 1 or 2, and 3 is tried.
        std::vector<uint8_t> b = good;
        put_u32(b, c.at, c.value);
        EXPECT_EQ(sio_load_state(b.data(), b.size()), 0) << c.what;
    }
    EXPECT_EQ(save_block(), good) << "refused blocks change nothing";
}

// When the transfer and the acknowledge end on the same cycle the transfer
// completes first; the acknowledge follows at the next step.
TEST_F(SioState, TransferCompletesBeforeAnAckDueOnTheSameCycle) {
    sio_set_pad_connected(0, 1);
    ctrl(kSelectPort1);
    // Equal deadlines are written straight into a saved block, 100 cycles for both countdowns,
    // rather than reached through register writes.
    std::vector<uint8_t> b = save_block();
    put_u32(b, kActive, 1);
    put_u32(b, kXferActive, 1);
    b[kTiming + 8] = 0x00;  // nothing selected answers it without an acknowledge
    put_u32(b, kXferCountdown, 100);
    put_u32(b, kAckActive, 1);
    put_u32(b, kAckCountdown, 100);
    ASSERT_EQ(sio_load_state(b.data(), b.size()), 1);
    sio_advance(100);
    EXPECT_EQ(sio_get_stat() & 0x02, 0x02) << "the transfer finished";
    EXPECT_EQ(sio_get_stat() & 0x80, 0) << "the acknowledge has not run yet";
    // One more cycle is enough for the overdue acknowledge to run.
    sio_advance(1);
    EXPECT_EQ(sio_get_stat() & 0x80, 0x80);
}

// ---- card unstick ------------------------------------------------------------------

class CardUnstick : public SioFixture {
protected:
    // The base class resets the port before it is attached and the cards are opened. The process
    // ID in the directory name keeps test runs at the same time apart.
    void SetUp() override {
        SioFixture::SetUp();
        sio_attach_to_core();  // the I_MASK write asks the port
        dir = testing::TempDir() + "kelvane_unstick_" + std::to_string(::getpid());
        memcard_open(dir.c_str(), nullptr);
        set_words(0, 0, 0);
        cpu_clock_set_now(1000000);
    }
    // Takes the port's clock device and memory handlers out again, so later tests do not reach it
    // through the core. The base class closes the cards before their directory is removed.
    void TearDown() override {
        set_words(0, 0, 0);
        cpu_register_device(CLOCK_DEV_SIO, nullptr);
        MemIoHandlers* io = mem_io_handlers();
        io->sio_read = nullptr;
        io->sio_write = nullptr;
        io->sio_sync = nullptr;
        io->sio_card_unstick_force_imask = nullptr;
        io->sio_card_unstick_on_imask_write = nullptr;
        SioFixture::TearDown();
        std::filesystem::remove_all(dir);
    }
    // Writes the three guest RAM words that decide about kicks after an identify. The cases below
    // show the rule: w1 not negative, w2 not zero and w3 zero.
    static void set_words(int32_t w1, uint32_t w2, uint32_t w3) {
        std::memcpy(mem_ram() + 0x0A6C10, &w1, 4);
        std::memcpy(mem_ram() + 0x0B4E30, &w2, 4);
        std::memcpy(mem_ram() + 0x0B4E38, &w3, 4);
    }
    // A full identify: the closed transaction arms the step, which may kick
    // at once. Returns the kicks, counting that one, over `periods` periods.
    static int arm_and_count(int periods) {
        // The select value used here leaves CTRL bit 12 clear, so the card's acknowledges raise no
        // interrupt, and bit 7 after the deselect means a kick.
        irq_set_stat(0);
        run(kSelectPort1, {0x81, 'S', 0, 0, 0, 0, 0, 0});
        ctrl(0);
        const int first = (irq_get_stat() & 0x80) ? 1 : 0;
        cpu_clock_set_now(cpu_cycles_now() + 17640);
        return first + kicks_over(periods - 1);
    }
    // Runs vblanks one kick period apart; the interrupts raised.
    static int kicks_over(int vblanks) {
        int n = 0;
        for (int i = 0; i < vblanks; ++i) {
            // Cleared before each vblank, so the bit seen afterwards belongs to that vblank. The
            // clock moves on after the check, which leaves a full period already elapsed when the
            // function returns.
            irq_set_stat(0);
            sio_vblank();
            if (irq_get_stat() & 0x80) ++n;
            cpu_clock_set_now(cpu_cycles_now() + 17640);
        }
        return n;
    }
    std::string dir;
};

TEST_F(CardUnstick, KicksAtMost128TimesAPeriodApart) {
    set_words(0, 1, 0);
    EXPECT_EQ(arm_and_count(1), 1);
    irq_set_stat(0);
    // A full period of 17,640 cycles has passed since the first kick; one cycle back makes it
    // 17,639, too early for the next.
    cpu_clock_set_now(cpu_cycles_now() - 1);
    sio_vblank();
    EXPECT_EQ(irq_get_stat() & 0x80, 0u) << "not before the period is over";
    cpu_clock_set_now(cpu_cycles_now() + 1);
    // The first kick plus these 127 make the limit of 128, and the remaining vblanks of the 200
    // raise nothing.
    EXPECT_EQ(kicks_over(200), 127);
    EXPECT_FALSE(sio_card_unstick_armed());
    EXPECT_EQ(irq_get_mask() & 0x80, 0x80u) << "each kick enables interrupt 7";
}

TEST_F(CardUnstick, StopsOnceTheGameIsDoneOrGaveUp) {
    struct Case {
        int32_t w1;
        uint32_t w2, w3;
        int kicks;
    } cases[] = {{0, 1, 1, 0}, {-1, 1, 0, 0}, {0, 0, 0, 0}, {5, 1, 0, 3}};
    for (const Case& c : cases) {
        // Clears what the previous case left armed or counted, so each case starts fresh.
        sio_card_unstick_reset();
        set_words(c.w1, c.w2, c.w3);
        EXPECT_EQ(arm_and_count(3), c.kicks) << c.w1 << " " << c.w2 << " " << c.w3;
    }
    // W3 turning non-zero in the middle ends the kicks at once.
    sio_card_unstick_reset();
    set_words(0, 1, 0);
    EXPECT_EQ(arm_and_count(5), 5);
    set_words(0, 1, 1);
    EXPECT_EQ(kicks_over(5), 0);
    EXPECT_FALSE(sio_card_unstick_armed());
}

// The read is cut off after three bytes, and the deselect closes it unfinished. The interrupt
// comes at once even though all three words are zero, a setting in which a finished identify gives
// no kicks.
TEST_F(CardUnstick, AbandonedReadRaisesAtOnceAndHoldsTheMaskBit) {
    run(kSelectPort1, {0x81, 'R', 0x00});
    ctrl(0);
    EXPECT_EQ(irq_get_stat() & 0x80, 0x80u);
    EXPECT_EQ(irq_get_mask() & 0x80, 0x80u);
    irq_set_stat(0);
    // irq_write_mask() is the path on which the port is asked about a mask write. This one tries
    // to clear bit 7; the port keeps it set and raises the interrupt again.
    irq_write_mask(0, 0x7FF, 4);
    EXPECT_EQ(irq_get_mask() & 0x80, 0x80u) << "the game's mask write keeps bit 7";
    EXPECT_EQ(irq_get_stat() & 0x80, 0x80u);
    // Together with the write above this makes 41, well past the limit of 32, so the last ones do
    // clear the bit.
    for (int i = 0; i < 40; ++i) irq_write_mask(0, 0x7FF, 4);
    EXPECT_EQ(irq_get_mask() & 0x80, 0u) << "at most 32 writes are held";
    set_words(-1, 0, 0);
    // Sets bit 7 again first, so that the next write has something to clear.
    irq_write_mask(0x80, 0x7FF, 4);
    irq_write_mask(0, 0x7FF, 4);
    EXPECT_EQ(irq_get_mask() & 0x80, 0u) << "once the game gave up nothing is held";
}

}  // namespace
