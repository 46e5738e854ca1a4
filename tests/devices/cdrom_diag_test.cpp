// The drive's diagnostic rings: wrapping with their totals, what the sector
// history and the timing records hold, the statistics window and the JSON
// members, the sector dump.
#include "cdrom_fixture.h"
#include "devices/cdrom_diag.h"

#include <string>
#include <vector>

using namespace cdfix;

namespace {

class CdromDiag : public CdromTest {};

std::string timing_stats() {
    std::vector<char> buf(4096);
    cdrom_format_timing_stats(buf.data(), buf.size());
    return buf.data();
}

}  // namespace

TEST_F(CdromDiag, TraceWrapsWithItsTotal) {
    uint64_t total = 0;
    const CdromTraceEntry* ring = cdrom_get_trace(&total);
    // Reset cleared the ring and recorded 'N'.
    ASSERT_EQ(total, 1u);
    EXPECT_EQ(ring[0].kind, 'N');
    for (int i = 0; i < 65536; ++i) read(kReg0);
    cdrom_get_trace(&total);
    EXPECT_EQ(total, 65537u);
    // The oldest record was overwritten by the newest.
    EXPECT_EQ(ring[0].seq, 65536u);
    EXPECT_EQ(ring[0].kind, 'R');
    EXPECT_EQ(ring[0].value, int32_t(kReg0));
    EXPECT_EQ(ring[1].seq, 1u);
    cdrom_clear_trace();
    cdrom_get_trace(&total);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(ring[0].seq, 0u);
    EXPECT_EQ(ring[0].kind, 0);
}

TEST_F(CdromDiag, CommandHistoryRecordsExecutedAndQueued) {
    mount(false);
    command(0x0E, {0x80});  // executes: 'C' with its parameter
    // Further commands while INT3 is unacknowledged are queued: 'Q'.
    for (int i = 0; i < 8192; ++i) command(0x01);
    uint64_t total = 0;
    const CdromCommandEntry* ring = cdrom_get_command_history(&total);
    EXPECT_EQ(total, 8193u);
    EXPECT_EQ(ring[0].seq, 8192u);
    EXPECT_EQ(ring[0].kind, 'Q');
    EXPECT_EQ(ring[0].command, 0x01);
    EXPECT_EQ(ring[0].queued_active, 1);
    // Record 1 is the first queued GetStat; the SetMode record is gone.
    EXPECT_EQ(ring[1].seq, 1u);
    ack();
    cdrom_get_command_history(&total);
    EXPECT_EQ(total, 8194u);
    const CdromCommandEntry& ran = ring[8193 % kCdromCommandEntries];
    EXPECT_EQ(ran.kind, 'C');
    EXPECT_EQ(ran.mode, 0x80);
    cdrom_clear_command_history();
    cdrom_get_command_history(&total);
    EXPECT_EQ(total, 0u);
}

TEST_F(CdromDiag, SectorHistoryAndDump) {
    mount(true);
    setloc(fixture::IsoLayout::kData);
    next();
    command(0x06);
    next();
    next();  // first sector
    uint64_t total = 0;
    const CdromSectorEntry* ring = cdrom_get_sector_history(&total);
    ASSERT_EQ(total, 1u);
    const CdromSectorEntry& e = ring[0];
    EXPECT_EQ(e.lba, int32_t(fixture::IsoLayout::kData));
    EXPECT_EQ(e.length, 2048);
    EXPECT_EQ(e.delivered, 1);
    EXPECT_EQ(e.raw, 1);
    EXPECT_EQ(e.sector_mode, 2);
    EXPECT_EQ(e.submode, 0x08);
    EXPECT_EQ(e.preview_length, 128);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(e.preview[i], fixture::data_byte(size_t(i))) << i;

    uint8_t buf[64];
    CdromDumpInfo info{};
    EXPECT_EQ(cdrom_dump_sector(2040, 64, buf, &info), 8u);
    EXPECT_EQ(buf[0], fixture::data_byte(2040));
    // At or past the end: nothing copied, the info still filled.
    info = CdromDumpInfo{};
    EXPECT_EQ(cdrom_dump_sector(2048, 64, buf, &info), 0u);
    EXPECT_EQ(info.last_lba, int32_t(fixture::IsoLayout::kData));
    EXPECT_EQ(info.last_length, 2048);
    EXPECT_EQ(info.slot_len, 2048);
    EXPECT_EQ(info.last_raw, 1);

    // A controller reset clears the history.
    cdrom_reset_and_mount(nullptr);
    cdrom_get_sector_history(&total);
    EXPECT_EQ(total, 0u);
}

TEST_F(CdromDiag, TimingRecordOfAnAcknowledgedSector) {
    mount(false);
    setloc(fixture::IsoLayout::kData);
    next();
    command(0x06);
    next();
    const uint64_t first = cdrom_timing_record_count();
    next();
    ASSERT_EQ(cdrom_timing_record_count(), first + 1);
    CdromTimingRecord r{};
    ASSERT_EQ(cdrom_get_timing_record(first, &r), 1);
    EXPECT_EQ(r.lba, int32_t(fixture::IsoLayout::kData));
    EXPECT_EQ(r.flags, kCdTimeData | kCdTimeQueued | kCdTimeRaised);
    EXPECT_EQ(r.due, r.fetched);
    EXPECT_EQ(r.queued, r.fetched);
    // Interrupt 2 follows the queued response after its 5,000 cycles.
    EXPECT_EQ(r.raised - r.fetched, 5000u);
    EXPECT_EQ(cdrom_get_timing_record(first + 1, &r), 0);
}

TEST_F(CdromDiag, StatisticsWindowKeepsTheNewest4096) {
    mount(false);
    command(0x0E, {0x80});
    next();
    setloc(0);
    next();
    cdrom_reset_timing_stats();
    command(0x06);
    next();
    // Nobody takes the sectors: after the first each is held and replaces
    // the one before.
    const uint64_t start = cdrom_timing_record_count();
    run_until(2'000'000'000, [&] { return cdrom_timing_record_count() - start == 5000; });
    ASSERT_EQ(cdrom_timing_record_count() - start, 5000u);

    const std::string s = timing_stats();
    for (const char* m : {"\"stream_starts\":1,", "\"records\":5000,", "\"dropped\":904,", "\"data_sectors\":4096,",
                          "\"pended\":4096,", "\"lost\":4095,", "\"read_start_count\":1,", "\"pause_count\":0,"})
        EXPECT_NE(s.find(m), std::string::npos) << m << " in " << s;
    EXPECT_EQ(s.rfind("\"stream_starts\":", 0), 0u);
    EXPECT_NE(s.find("\"late_bins\":["), std::string::npos);
    EXPECT_EQ(s.find(' '), std::string::npos);
    EXPECT_EQ(s.find('{'), std::string::npos);

    // Older than the newest 4,096: gone.
    CdromTimingRecord r{};
    const uint64_t end = cdrom_timing_record_count();
    EXPECT_EQ(cdrom_get_timing_record(end - 4097, &r), 0);
    EXPECT_EQ(cdrom_get_timing_record(end - 4096, &r), 1);
    EXPECT_EQ(r.seq, end - 4096);

    // Truncated to the buffer, terminated.
    char small[16];
    EXPECT_EQ(cdrom_format_timing_stats(small, sizeof small), s.size());
    EXPECT_EQ(std::string(small), s.substr(0, 15));

    // A new window starts empty.
    cdrom_reset_timing_stats();
    const std::string fresh = timing_stats();
    EXPECT_NE(fresh.find("\"records\":0,"), std::string::npos);
    EXPECT_NE(fresh.find("\"read_start_count\":0,"), std::string::npos);
}

TEST_F(CdromDiag, LateSectorsAreBinned) {
    // Bins: 0, 1..64, 65..1024, 1025..5000, over 5000. Records are made
    // directly: the read engine's steps land on time.
    clock.now = 1'000'000;
    cdrom_reset_timing_stats();
    const struct {
        uint64_t late;
        int bin;
    } cases[] = {{0, 0}, {1, 1}, {64, 1}, {65, 2}, {1024, 2}, {1025, 3}, {5000, 3}, {5001, 4}};
    for (const auto& c : cases) {
        const uint64_t seq = cdrom_timing_open(clock.now - c.late, 7);
        cdrom_timing_flag(seq, kCdTimeData);
    }
    const std::string s = timing_stats();
    EXPECT_NE(s.find("\"late_bins\":[1,2,2,2,1]"), std::string::npos) << s;
    EXPECT_NE(s.find("\"schedule_exact\":1,\"schedule_early\":0,\"schedule_late\":7,"), std::string::npos) << s;
    // (1+64+65+1024+1025+5000+5001) / 7 = 1740.
    EXPECT_NE(s.find("\"late_cycles_avg\":1740,\"late_cycles_max\":5001,"), std::string::npos) << s;
}

TEST_F(CdromDiag, RouteStatusWithoutAndWithRoutes) {
    std::vector<char> buf(1024);
    cdrom_format_warm_route_status(buf.data(), buf.size());
    const std::string none = buf.data();
    // A reset removed the routes and zeroed their counters.
    EXPECT_EQ(none,
              "\"configured\":0,\"enabled\":0,\"armed\":0,\"active\":0,\"routes\":0,\"active_route\":-1,"
              "\"arm_lba\":-1,\"route_entries\":0,\"next_entry\":0,\"rate\":0,\"matches\":0,\"mismatches\":0,"
              "\"sectors\":0,\"consumer_waits\":0,\"consumer_wait_cycles\":0");

    const int32_t lbas[3] = {100, 110, 120};
    cdrom_add_warm_route(50, lbas, 3, 8);
    cdrom_format_warm_route_status(buf.data(), buf.size());
    const std::string one = buf.data();
    EXPECT_NE(one.find("\"routes\":1,\"active_route\":-1,\"arm_lba\":50,\"route_entries\":3,\"next_entry\":0,"
                       "\"rate\":8,"),
              std::string::npos)
        << one;
    cdrom_reset_and_mount(nullptr);
}

TEST_F(CdromDiag, BurstsNewestFirst) {
    // Bursts outlive resets: start far from any earlier one.
    clock.frame = 1000;
    mount(false);
    setloc(fixture::IsoLayout::kData);
    next();
    command(0x06);
    next();
    next();
    // 31 host frames later the next sector starts a new burst.
    clock.frame += 31;
    next();
    next();
    ASSERT_GE(cdrom_burst_count(), 2u);
    CdromBurst b[4];
    ASSERT_GE(cdrom_get_bursts(b, 4), 2u);
    EXPECT_EQ(b[0].first_frame, 1031u);
    EXPECT_EQ(b[0].sectors, 2u);
    EXPECT_EQ(b[1].first_frame, 1000u);
    EXPECT_EQ(b[1].last_frame, 1000u);
    EXPECT_EQ(b[1].sectors, 1u);
    EXPECT_EQ(b[1].divisor, 1);
    EXPECT_EQ(cdrom_get_bursts(b, 1), 1u);
    EXPECT_EQ(b[0].first_frame, 1031u);
}
