/*
 * Saves the CD-ROM device's state to a fixed-size byte block and loads it back, checking the
 * result both through the state struct and through register reads. Two tests save in the middle of
 * work (a sector being read, a seek pending), reset the device, move the clock on and then load,
 * so what they find afterwards has to come from the block. Another overwrites chosen fields in a
 * saved block with impossible values and expects the load to succeed with them brought into range.
 */
#include "cdrom_fixture.h"

#include <vector>

using namespace cdfix;

class CdromState_ : public CdromTest {};

TEST_F(CdromState_, BlockSizeIsFixed) {
    EXPECT_EQ(cdrom_state_size(), kCdromStateSize);
    // One byte longer than a state, so the oversized load below is wrong only in its length and
    // still points at memory the test owns.
    std::vector<uint8_t> block(kCdromStateSize + 1);
    EXPECT_EQ(cdrom_save_state(block.data()), kCdromStateSize);
    // With no buffer the call still reports the size, so a caller can ask for it before
    // allocating.
    EXPECT_EQ(cdrom_save_state(nullptr), kCdromStateSize);
    const uint8_t mode_before = cdrom_state().mode;
    // Wrong sizes are refused and change nothing.
    block[3] = 0x00;
    EXPECT_EQ(cdrom_load_state(block.data(), kCdromStateSize - 1), 0);
    EXPECT_EQ(cdrom_load_state(block.data(), kCdromStateSize + 1), 0);
    EXPECT_EQ(cdrom_load_state(nullptr, kCdromStateSize), 0);
    EXPECT_EQ(cdrom_state().irq_enable, 0x1F);
    EXPECT_EQ(cdrom_state().mode, mode_before);
}

TEST_F(CdromState_, RoundTripKeepsReadAndSlot) {
    mount(false);
    command(0x0E, {0x80});
    next();
    setloc(fixture::IsoLayout::kData);
    next();
    command(0x06);
    next();
    next();  // first sector in slot
    request_data();
    // Ten reads leave the slot position at 10, so the first read after the load must give byte 10,
    // not byte 0.
    for (int i = 0; i < 10; ++i) read(kReg2);
    std::vector<uint8_t> block(kCdromStateSize);
    cdrom_save_state(block.data());
    const int32_t delay = cdrom_state().read_delay;

    cdrom_reset_and_mount(nullptr);
    // A sector time restored as an absolute clock value would now be stale; the load has to count
    // the delay from the current clock.
    clock.now += 1'000'000;
    ASSERT_EQ(cdrom_load_state(block.data(), block.size()), 1);
    const auto& s = cdrom_state();
    EXPECT_EQ(s.mode, 0x80);
    EXPECT_EQ(s.reading, 1);
    EXPECT_EQ(s.current_slot, 0);
    EXPECT_EQ(s.slots[0].length, 2048);
    EXPECT_EQ(s.slots[0].pos, 10);
    EXPECT_EQ(s.next_sector_at, clock.now + uint64_t(delay));
    EXPECT_EQ(read(kReg2), fixture::data_byte(10));
    // The read goes on from where it was.
    next();
    EXPECT_EQ(s.last_lba, int32_t(fixture::IsoLayout::kData + 1));
    // Saving again gives the same length and the load is repeatable.
    std::vector<uint8_t> again(kCdromStateSize);
    EXPECT_EQ(cdrom_save_state(again.data()), kCdromStateSize);
    EXPECT_EQ(cdrom_load_state(again.data(), again.size()), 1);
}

TEST_F(CdromState_, PendingSeekAfterLoadWithBoost) {
    mount(false);
    setloc(200);
    next();
    command(0x15);  // far seek: 1,806,336
    next();
    std::vector<uint8_t> block(kCdromStateSize);
    cdrom_save_state(block.data());
    cdrom_reset_and_mount(nullptr);
    clock.now += 12345;
    ASSERT_EQ(cdrom_load_state(block.data(), block.size()), 1);
    EXPECT_GT(cdrom_state().pending_deadline, clock.now + 1'000'000);
    cdrom_arm_post_load_boost();
    EXPECT_EQ(cdrom_post_load_boost_frames(), 180);
    EXPECT_EQ(cdrom_post_load_boost_active(), 1);
    uint64_t t0 = clock.now;
    wait_irq();
    // The boost cuts a wait of over 1,000,000 to at most 9,096.
    EXPECT_LE(clock.raised.back() - t0, 4096u + 5000u);
    EXPECT_EQ(irq_type(), 2);
    EXPECT_EQ(response(), std::vector<uint8_t>{0x22});
    ack();
    // 200 vblanks against 180 frames: the counter must stop at 0, not run on to -20.
    for (int i = 0; i < 200; ++i) cdrom_post_load_boost_vblank();
    EXPECT_EQ(cdrom_post_load_boost_frames(), 0);
    EXPECT_EQ(cdrom_post_load_boost_active(), 0);
}

TEST_F(CdromState_, DamagedBlockStaysInBounds) {
    mount(false);
    std::vector<uint8_t> block(kCdromStateSize);
    cdrom_save_state(block.data());
    // Stores the value low byte first at a byte offset in the block: 3000 (0x0BB8) becomes B8 0B
    // 00 00. The offsets are literal, so a change to the block's layout means updating them.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) block[at + i] = uint8_t(v >> (8 * i));
    };
    put32(37, 99);            // param count
    put32(57, 0xFFFFFFF0);    // response position
    put32(61, 200);           // response length
    put32(2405, 3000);        // slot position
    put32(2413, 9999);        // slot length
    put32(4879, 0);           // divisor: instant...
    put32(4887, 0);           // ...with a zero budget
    put32(4921, 77);          // queued parameter count
    put32(4803, 1);           // reading...
    put32(4807, 0x7FFFFFFF);  // ...at minute 2^31-1
    put32(9, 0x7FFFFFFF);     // response sequence number at its maximum...
    put32(13, 0x80000000);    // ...and the raised one negative
    ASSERT_EQ(cdrom_load_state(block.data(), block.size()), 1);
    const auto& s = cdrom_state();
    EXPECT_LT(s.response_seq, 0x7FFFFFFF);
    EXPECT_GE(s.raised_seq, 0);
    EXPECT_LE(s.raised_seq, s.response_seq);
    EXPECT_EQ(s.param_count, 16);
    EXPECT_EQ(s.response_len, 16);
    EXPECT_EQ(s.response_pos, 0);
    EXPECT_EQ(s.slots[0].length, 0);
    EXPECT_EQ(s.slots[0].pos, 0);
    EXPECT_EQ(s.queued_count, 16);
    EXPECT_EQ(s.read_m, 99);
    EXPECT_EQ(s.instant_budget, 1);
    // 564,480 is 451,584 plus a quarter of it (112,896).
    EXPECT_EQ(cdrom_read_delay(451584), 564480);
    int n = 0;
    // The limit of 100 ends the loop if the status bit never clears.
    while ((read(kReg0) & 0x20) && n < 100) {
        read(kReg1);
        ++n;
    }
    EXPECT_EQ(n, 16);
    EXPECT_EQ(read(kReg2), 0);
    command(0x10);  // GetLocL from the read position
    EXPECT_EQ(next().first, 3);
    command(0x01);  // Getstat: one more response must not overflow the count
    EXPECT_EQ(next().first, 3);
}
