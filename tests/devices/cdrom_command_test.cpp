/*
 * Exercises the CD-ROM drive through its banked registers: commands and parameters go in, a
 * simulated clock runs, and the interrupt times, interrupt types and response bytes that come out
 * are compared with fixed values. Two tables push single commands through one shared checker, once
 * with a disc and once without; the remaining tests script longer exchanges where order matters. A
 * response has to be acknowledged before the next one can appear, so the scripts alternate a
 * command with a wait and an acknowledge. Drive state can outlast a reset, which is why tests that
 * alter the region letters or the volume matrix put them back.
 */
#include "cdrom_fixture.h"

#include "devices/services/cdrom_hooks.h"

#include <string>
#include <vector>

using namespace cdfix;

namespace {

// One row of a command table. The types are interrupt numbers: 3 acknowledges, 2 reports
// completion, 5 reports an error. When second_delay is 0, second_type and second are not looked
// at.
struct CommandCase {
    const char* name;
    uint8_t cmd;
    std::vector<uint8_t> params;
    uint8_t first_type;
    std::vector<uint8_t> first;
    uint64_t second_delay;  // 0: no second response
    uint8_t second_type;
    std::vector<uint8_t> second;
};

// Sends one command on a freshly reset drive and checks both responses and
// when they become visible: the first 5,000 cycles after the command, the
// second 5,000 cycles after its deadline (or after the first was
// acknowledged, when that is later).
void check_case(CdromTest& t, Clock& clock, const CommandCase& c) {
    SCOPED_TRACE(c.name);
    // Taken before the parameter writes, so the 5,000 cycles expected below leave no room for
    // those writes to cost time.
    const uint64_t t0 = clock.now;
    t.bank(0);
    for (uint8_t p : c.params) t.write(kReg2, p);
    t.write(kReg1, c.cmd);
    t.wait_irq();
    // Guards the back() call below against an empty list. A failed ASSERT leaves only this
    // function, so the calling loop goes on to its next row.
    ASSERT_FALSE(clock.raised.empty());
    EXPECT_EQ(clock.raised.back() - t0, 5000u);
    EXPECT_EQ(t.irq_type(), c.first_type);
    EXPECT_EQ(t.response(), c.first);
    t.ack();
    // The list is cumulative, so a second interrupt shows as growth past this count; back() alone
    // would still return the first one.
    size_t seen = clock.raised.size();
    // With no second response expected, the wait spans 40,000,000 cycles, longer than the slowest
    // one in the tables (ReadTOC, 30,000,000), so a stray one would be caught.
    t.wait_irq(c.second_delay ? c.second_delay + 20000 : 40'000'000);
    if (!c.second_delay) {
        EXPECT_EQ(clock.raised.size(), seen) << "unexpected second response";
        return;
    }
    ASSERT_GT(clock.raised.size(), seen);
    // The acknowledge above comes 5,000 cycles after t0, which sets the floor. SeekL near has a
    // 2,048 cycle deadline, so its second response is due at 5,000 + 5,000 = 10,000; GetID is due
    // at 33,868 + 5,000 = 38,868.
    EXPECT_EQ(clock.raised.back() - t0, std::max<uint64_t>(c.second_delay, 5000) + 5000);
    EXPECT_EQ(t.irq_type(), c.second_type);
    EXPECT_EQ(t.response(), c.second);
    t.ack();
}

}  // namespace

class CdromCommands : public CdromTest {};

TEST_F(CdromCommands, TableWithDisc) {
    // Status 0x02 is the motor bit alone, so Stop ends with 0x00. Error rows add 0x01 to the
    // status and append a reason byte. GetTD answers with status, minute and second: the lead-out
    // at 00:06 is 6 * 75 = 450 frames, less the 150 frame lead-in, giving LBA 300.
    const std::vector<CommandCase> cases = {
        {"GetStat", 0x01, {}, 3, {0x02}, 0, 0, {}},
        {"SetLoc", 0x02, {0x00, 0x02, 0x16}, 3, {0x02}, 0, 0, {}},
        {"SetLoc short", 0x02, {0x00, 0x02}, 3, {0x02}, 0, 0, {}},
        {"Play data track", 0x03, {0x01}, 5, {0x03, 0x10}, 0, 0, {}},
        {"MotorOn while on", 0x07, {}, 5, {0x03, 0x20}, 0, 0, {}},
        {"Stop", 0x08, {}, 3, {0x02}, 30000, 2, {0x00}},
        {"Pause idle", 0x09, {}, 3, {0x02}, 5000, 2, {0x02}},
        {"Init", 0x0A, {}, 3, {0x02}, 131072, 2, {0x02}},
        {"Mute", 0x0B, {}, 3, {0x02}, 0, 0, {}},
        {"Demute", 0x0C, {}, 3, {0x02}, 0, 0, {}},
        {"SetFilter", 0x0D, {0x01, 0x02}, 3, {0x02}, 0, 0, {}},
        {"SetMode", 0x0E, {0x80}, 3, {0x02}, 0, 0, {}},
        {"GetParam", 0x0F, {}, 3, {0x02, 0x00, 0x00, 0x00, 0x00}, 0, 0, {}},
        {"GetLocL idle", 0x10, {}, 3, {0x00, 0x00, 0x00, 0x02, 0, 0, 0, 0}, 0, 0, {}},
        {"GetLocP idle", 0x11, {}, 3, {0x01, 0x01, 0, 0, 0, 0, 0, 0}, 0, 0, {}},
        {"GetTN", 0x13, {}, 3, {0x02, 0x01, 0x01}, 0, 0, {}},
        {"GetTD track 1", 0x14, {0x01}, 3, {0x02, 0x00, 0x02}, 0, 0, {}},
        {"GetTD lead-out", 0x14, {0x00}, 3, {0x02, 0x00, 0x06}, 0, 0, {}},
        {"GetTD 0xAA", 0x14, {0xAA}, 3, {0x02, 0x00, 0x06}, 0, 0, {}},
        {"GetTD none", 0x14, {}, 3, {0x02, 0x00, 0x06}, 0, 0, {}},
        {"SeekL near", 0x15, {}, 3, {0x42}, 2048, 2, {0x22}},
        {"SeekP near", 0x16, {}, 3, {0x42}, 2048, 2, {0x22}},
        {"Test version", 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}, 0, 0, {}},
        {"Test other", 0x19, {0x04}, 3, {0x02}, 0, 0, {}},
        {"GetID", 0x1A, {}, 3, {0x02}, 33868, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
        {"ReadTOC", 0x1E, {}, 3, {0x02}, 30000000, 2, {0x02}},
    };
    mount(true);
    for (const auto& c : cases) {
        // Resetting before every row keeps a motor stopped or a mode set by one row from changing
        // the answers of the next.
        cdrom_reset_and_mount(nullptr);  // keeps the image
        check_case(*this, clock, c);
    }
    const uint8_t unknown[] = {0x00, 0x04, 0x05, 0x12, 0x17, 0x18, 0x1C, 0x1D, 0x1F, 0x20, 0x80, 0xFF};
    for (uint8_t u : unknown) {
        cdrom_reset_and_mount(nullptr);
        // CommandCase stores only a pointer to the name, so this string has to stay alive until
        // check_case returns.
        std::string name = "unknown " + std::to_string(u);
        check_case(*this, clock, {name.c_str(), u, {}, 5, {0x03}, 0, 0, {}});
        // The error bit belongs to the response only: the answer was 0x03, yet the stored status
        // is still 0x02.
        EXPECT_EQ(cdrom_state().status, 0x02);
    }
}

TEST_F(CdromCommands, TableWithoutDisc) {
    // Here the status is 0x10 in place of 0x02. Play and the reads fail with 0x10 | 0x01 = 0x11,
    // the seeks with 0x15, while GetID first acknowledges normally and reports its error in the
    // second response.
    const std::vector<CommandCase> cases = {
        {"GetStat", 0x01, {}, 3, {0x10}, 0, 0, {}},
        {"Play", 0x03, {}, 5, {0x11}, 0, 0, {}},
        {"ReadN", 0x06, {}, 5, {0x11}, 0, 0, {}},
        {"ReadS", 0x1B, {}, 5, {0x11}, 0, 0, {}},
        {"SeekL", 0x15, {}, 5, {0x15}, 0, 0, {}},
        {"SeekP", 0x16, {}, 5, {0x15}, 0, 0, {}},
        {"GetTN", 0x13, {}, 3, {0x10, 0x01, 0x01}, 0, 0, {}},
        {"GetTD", 0x14, {0x01}, 5, {0x11, 0x80}, 0, 0, {}},
        {"GetID", 0x1A, {}, 3, {0x10}, 33868, 5, {0x18, 0x80}},
    };
    for (const auto& c : cases) {
        // The test never mounts anything, so a reset with a null path has no image to keep and the
        // drive stays empty.
        cdrom_reset_and_mount(nullptr);
        check_case(*this, clock, c);
        EXPECT_EQ(cdrom_state().reading, 0);
    }
}

TEST_F(CdromCommands, RegionLettersAndResponseEnd) {
    mount(false);
    cdrom_set_region_string("SCEE");
    // The four letters read back below must still be those of the call before.
    cdrom_set_region_string("SC");  // too short: ignored
    command(0x1A);
    next();
    wait_irq();
    std::vector<uint8_t> id;
    // Read byte by byte, so that the position stands exactly at the end of the eight bytes for the
    // checks that follow.
    for (int i = 0; i < 8; ++i) id.push_back(read(kReg1));
    EXPECT_EQ(id, (std::vector<uint8_t>{0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'E'}));
    // Past the last byte: 0, and the position stays put.
    EXPECT_EQ(read(kReg0) & 0x20, 0);
    EXPECT_EQ(read(kReg1), 0);
    EXPECT_EQ(read(kReg1), 0);
    EXPECT_EQ(cdrom_state().response_pos, 8);
    // The GetID row of TableWithDisc expects these letters. Only EXPECT checks come before, so
    // this line is reached even when one fails.
    cdrom_set_region_string("SCEA");
}

TEST_F(CdromCommands, StatusRegisterAndParameterFifo) {
    mount(false);
    bank(0);
    // Bit 3 means the parameter FIFO is empty and bit 4 that it has room, so an empty FIFO shows
    // 0x18, a partly filled one 0x10 and a full one 0.
    EXPECT_EQ(read(kReg0), 0x18);
    write(kReg2, 0x81);
    EXPECT_EQ(read(kReg0), 0x10);
    // With 0x81 already stored this makes 17 writes for 16 places; 0x9F is the one that finds no
    // room.
    for (int i = 0; i < 16; ++i) write(kReg2, uint8_t(0x90 + i));
    EXPECT_EQ(cdrom_state().param_count, 16);
    EXPECT_EQ(read(kReg0) & 0x18, 0);
    // SetMode takes the first byte; the 17th was dropped.
    write(kReg1, 0x0E);
    EXPECT_EQ(cdrom_state().mode, 0x81);
    // Running the command drained the whole FIFO, including the 15 bytes SetMode had no use for.
    EXPECT_EQ(read(kReg0) & 0x18, 0x18);
    bank(2);
    EXPECT_EQ(read(kReg0) & 3, 2);
    EXPECT_EQ(read(kReg3), 0x1F);  // bank 2 reads the enable
    bank(3);
    // SetMode's answer has not been acknowledged, so the type is still 3, and 0xE0 | 3 = 0xE3.
    EXPECT_EQ(read(kReg3), 0xE3);  // bank 3 reads the type with the top bits
    // Acknowledge bit 6 empties the parameter FIFO.
    bank(0);
    write(kReg2, 1);
    write(kReg2, 2);
    bank(1);
    write(kReg3, 0x40);
    EXPECT_EQ(cdrom_state().param_count, 0);
}

TEST_F(CdromCommands, DisabledTypeWaitsForEnable) {
    mount(false);
    bank(1);
    write(kReg2, 0x00);  // every response type disabled
    command(0x01);
    // Ten times the usual 5,000 cycle delay, so the silence comes from the disabled type and not
    // from a response still on its way. The type is nevertheless readable.
    run(50000);
    EXPECT_TRUE(clock.raised.empty());
    EXPECT_EQ(irq_type(), 3);
    bank(1);
    write(kReg2, 0x1F);
    // The delay has long run out, so enabling the type must raise the interrupt within 100 cycles
    // rather than start a new 5,000 cycle wait.
    wait_irq(100);
    EXPECT_EQ(clock.raised.size(), 1u);
}

TEST_F(CdromCommands, QueuedCommandRunsAfterAcknowledgeAndIsReplaced) {
    mount(false);
    command(0x01);
    wait_irq();
    // Reads the bytes without acknowledging, which leaves INT3 outstanding for the commands below.
    EXPECT_EQ(response(), std::vector<uint8_t>{0x02});
    // While INT3 is unacknowledged, commands are held; the later replaces
    // the earlier (SetMode never runs).
    command(0x0E, {0x80});
    // Bit 7 reports a command that is being held; it drops once the acknowledge lets that command
    // run.
    EXPECT_EQ(read(kReg0) & 0x80, 0x80);
    command(0x0F);
    EXPECT_EQ(cdrom_state().queued_cmd, 0x0F);
    EXPECT_EQ(cdrom_state().mode, 0);
    ack();
    EXPECT_EQ(read(kReg0) & 0x80, 0);
    auto [type, bytes] = next();
    EXPECT_EQ(type, 3);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(cdrom_state().mode, 0);

    // Parameters travel with the queued command.
    command(0x01);
    wait_irq();
    command(0x0E, {0x20});
    ack();
    next();
    EXPECT_EQ(cdrom_state().mode, 0x20);
}

TEST_F(CdromCommands, NewCommandCancelsSecondResponse) {
    mount(false);
    command(0x1A);
    next();
    command(0x01);
    next();
    size_t seen = clock.raised.size();
    // GetID's second response would be due after 33,868 cycles, so 200,000 is ample time for it to
    // show up if it had not been cancelled.
    run(200000);
    EXPECT_EQ(clock.raised.size(), seen);
    EXPECT_EQ(cdrom_state().pending_active, 0);
}

TEST_F(CdromCommands, DelaysAndDivisor) {
    mount(false);
    cdrom_set_speed_divisor(4);
    cdrom_speed_divisor_take_effect();
    // ReadTOC and GetID keep their times; Stop and MotorOn scale.
    const struct {
        uint8_t cmd;
        // Stop takes 30,000 cycles at the real rate, and 30,000 / 4 = 7,500. Stop must precede
        // MotorOn, because MotorOn answers with an error while the motor is already running.
        uint64_t delay;
    } cases[] = {{0x1E, 30000000}, {0x1A, 33868}, {0x08, 7500}, {0x07, 7500}};
    for (const auto& c : cases) {
        uint64_t t0 = clock.now;
        command(c.cmd);
        next();
        wait_irq();
        EXPECT_EQ(clock.raised.back() - t0, c.delay + 5000) << int(c.cmd);
        ack();
    }
    EXPECT_EQ(cdrom_state().status & kCdStatMotor, kCdStatMotor);
}

TEST_F(CdromCommands, SpeedSwitchReachedThroughCoreService) {
    mount(false);
    cdrom_set_speed_divisor(2);
    // Setting a divisor only records the request; the running value changes when it is applied.
    EXPECT_EQ(cdrom_state().divisor, 1);
    cdrom_apply_speed_divisor();
    EXPECT_EQ(cdrom_state().divisor, 2);
    // Unknown divisors run at the real rate.
    cdrom_set_speed_divisor(3);
    cdrom_apply_speed_divisor();
    EXPECT_EQ(cdrom_state().divisor, 1);
}

TEST_F(CdromCommands, SeekTimesFollowDistance) {
    mount(true);
    struct Step {
        uint32_t lba;
        uint64_t delay;
    };
    // Nothing fetched: distance counts from the previous target (LBA -150
    // after reset).
    const Step steps[] = {{0, 1806336}, {16, 2048}, {33, 1806336}, {33, 2048}};
    for (const Step& s : steps) {
        setloc(s.lba);
        next();
        uint64_t t0 = clock.now;
        command(0x15);
        next();
        wait_irq();
        // A second response never overtakes the unacknowledged first.
        EXPECT_EQ(clock.raised.back() - t0, std::max<uint64_t>(s.delay, 5000) + 5000) << s.lba;
        EXPECT_EQ(irq_type(), 2);
        ack();
        EXPECT_EQ(cdrom_state().far_seek, 0);
    }

    // With a fetched sector the distance counts from it.
    setloc(100);
    next();
    command(0x06);
    next();
    next();  // first sector, LBA 100
    command(0x09);
    next();
    next();
    EXPECT_EQ(cdrom_state().last_lba, 100);
    // The same limit measured from sector 100: 117 is 17 away and far, 116 is 16 away and near.
    // SetLoc alone decides this, before any seek is issued.
    setloc(117);
    next();
    EXPECT_EQ(cdrom_state().far_seek, 1);
    setloc(116);
    next();
    EXPECT_EQ(cdrom_state().far_seek, 0);

    // Fast modes scale the far seek; instant mode uses its frame budget.
    setloc(200);
    next();
    cdrom_set_speed_divisor(2);
    cdrom_speed_divisor_take_effect();
    uint64_t t0 = clock.now;
    command(0x16);
    next();
    wait_irq();
    // Half of the 1,806,336 cycles of a far seek at divisor 1.
    EXPECT_EQ(clock.raised.back() - t0, 903168u + 5000);
    ack();
    cdrom_set_speed_divisor(0);
    cdrom_speed_divisor_take_effect();
    setloc(0);
    next();
    t0 = clock.now;
    command(0x15);
    next();
    wait_irq();
    EXPECT_EQ(clock.raised.back() - t0, 17640u + 5000);
    ack();
}

TEST_F(CdromCommands, PauseDelayFromHeadPosition) {
    mount(false);
    command(0x0E, {0x80});
    next();
    setloc(4500);
    next();
    command(0x06);
    next();
    // Restarted after the read was acknowledged, so the time covers Pause alone.
    uint64_t t0 = clock.now;
    command(0x09);
    auto first = next();
    EXPECT_EQ(first.second, std::vector<uint8_t>{0x02});  // reading bit dropped
    wait_irq();
    // This delay depends on mode and head position; the second half of the test repeats the
    // sequence with both changed and expects a different figure.
    EXPECT_EQ(clock.raised.back() - t0, 1167180u + 5000);
    EXPECT_EQ(cdrom_state().reading, 0);
    ack();

    // Single speed, head at LBA 0 after a read there: 2,249,168.
    command(0x0E, {0x00});
    next();
    setloc(0);
    next();
    command(0x06);
    next();
    t0 = clock.now;
    command(0x09);
    next();
    wait_irq();
    EXPECT_EQ(clock.raised.back() - t0, 2249168u + 5000);
    ack();
}

TEST_F(CdromCommands, ForcedReinsertAnswersWithEmptyFifo) {
    mount(false);
    setloc(20);
    next();
    command(0x06);
    next();
    cdrom_force_reinsert();
    EXPECT_EQ(cdrom_state().reading, 0);
    wait_irq();
    EXPECT_EQ(irq_type(), 3);
    // Bit 5 is set while response bytes remain. Here an interrupt of type 3 arrives with none, and
    // reading the FIFO anyway yields 0.
    EXPECT_EQ(read(kReg0) & 0x20, 0);
    EXPECT_EQ(read(kReg1), 0);
    EXPECT_EQ(cdrom_state().status, 0x02);
    ack();
}

TEST_F(CdromCommands, VolumeLatchAppliesOnlyOnCommit) {
    mount(false);
    bank(2);
    write(kReg2, 0x40);
    write(kReg3, 0x10);
    bank(3);
    write(kReg1, 0x30);
    write(kReg2, 0x20);
    // A reference to the live state, so the same expression shows the old matrix before the commit
    // and the new one after it.
    const auto& s = cdrom_state();
    EXPECT_EQ(std::vector<uint8_t>(s.volume_applied, s.volume_applied + 4),
              (std::vector<uint8_t>{0x80, 0, 0, 0x80}));
    // Bit 5 of this register commits all four values together. Bank 2 supplied entries 0 and 1; in
    // bank 3, register 1 supplied entry 3 and register 2 entry 2, hence the order 0x40, 0x10,
    // 0x20, 0x30.
    write(kReg3, 0x20);
    EXPECT_EQ(std::vector<uint8_t>(s.volume_applied, s.volume_applied + 4),
              (std::vector<uint8_t>{0x40, 0x10, 0x20, 0x30}));
    // Put the unity matrix back for later tests (reset keeps the latch).
    write(kReg1, 0x80);
    write(kReg2, 0x00);
    bank(2);
    write(kReg2, 0x80);
    write(kReg3, 0x00);
    bank(3);
    write(kReg3, 0x20);
}

TEST_F(CdromCommands, PlayChoosesAudioTracks) {
    // Track 1: 300 data sectors; track 2: audio with a 150-sector pregap,
    // index 1 at LBA 450.
    fixture::write_file(dir / "data.bin", fixture::to_raw(fixture::make_iso(fixture::default_cnf(), 300)));
    fixture::write_file(dir / "audio.bin", fixture::audio_frames(300, 9));
    fixture::write_text(dir / "g.cue",
                        "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                        "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
                        "    INDEX 01 00:02:00\n");
    cdrom_reset_and_mount((dir / "g.cue").string().c_str());
    ASSERT_TRUE(cdrom_has_disc());
    const auto& s = cdrom_state();

    command(0x13);
    EXPECT_EQ(next().second, (std::vector<uint8_t>{0x02, 0x01, 0x02}));
    command(0x14, {0x02});
    // Index 1 at LBA 450 plus the 150 frame lead-in is 600 frames, and 600 / 75 = 8 seconds, hence
    // 00:08.
    EXPECT_EQ(next().second, (std::vector<uint8_t>{0x02, 0x00, 0x08}));

    command(0x03, {0x03});  // no such track
    EXPECT_EQ(next(), (std::pair<uint8_t, std::vector<uint8_t>>{5, {0x03, 0x10}}));
    EXPECT_EQ(s.cdda_playing, 0);

    command(0x03, {0x02});
    EXPECT_EQ(next(), (std::pair<uint8_t, std::vector<uint8_t>>{3, {0x82}}));
    EXPECT_EQ(s.cdda_playing, 1);
    EXPECT_EQ(s.cdda_track, 2);
    // Play with a track number starts at index 1, skipping the pregap at LBA 300 to 449.
    EXPECT_EQ(s.cdda_lba, 450);
    command(0x11);
    // Track 2, index 1, then the time within the track (zero at index 1) and the time on the disc,
    // 00:08:00.
    EXPECT_EQ(next().second, (std::vector<uint8_t>{0x02, 0x01, 0, 0, 0, 0x00, 0x08, 0x00}));

    // A read ends play.
    setloc(20);
    next();
    command(0x06);
    // The play bit 0x80 has given way to the read bit 0x20; the motor bit 0x02 stays.
    EXPECT_EQ(next().second, std::vector<uint8_t>{0x22});
    EXPECT_EQ(s.cdda_playing, 0);

    // Without a track: the track holding the SetLoc target (pregap included).
    setloc(320);
    next();
    command(0x03);
    EXPECT_EQ(next().second, std::vector<uint8_t>{0x82});
    EXPECT_EQ(s.reading, 0);
    EXPECT_EQ(s.cdda_track, 2);
    // Play starts at the SetLoc target itself, inside the pregap, and not at index 1. It has also
    // ended the read started above.
    EXPECT_EQ(s.cdda_lba, 320);
    // On the data track nothing plays, but the answer is the same.
    setloc(10);
    next();
    command(0x03);
    EXPECT_EQ(next().second, std::vector<uint8_t>{0x82});
    EXPECT_EQ(s.cdda_playing, 0);
}
