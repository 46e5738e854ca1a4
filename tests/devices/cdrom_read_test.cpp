#include "cdrom_fixture.h"

#include "mods/services/mod_sector.h"

#include <cstring>
#include <vector>

using namespace cdfix;

namespace {

constexpr uint32_t kDataLba = fixture::IsoLayout::kData;  // DATA.BIN, 3 sectors

std::vector<uint8_t> data_sector(uint32_t index) {
    std::vector<uint8_t> v(2048);
    for (size_t i = 0; i < 2048; ++i) v[i] = fixture::data_byte(index * 2048 + i);
    return v;
}

}  // namespace

class CdromRead : public CdromTest {
public:
    // SetLoc + ReadN with the INT3 acknowledged; returns the cycle of ReadN.
    uint64_t start_read(uint32_t lba, uint8_t cmd = 0x06) {
        setloc(lba);
        next();
        uint64_t t0 = clock.now;
        command(cmd);
        auto first = next();
        EXPECT_EQ(first.first, 3);
        return t0;
    }
    void set_mode(uint8_t mode) {
        command(0x0E, {mode});
        next();
    }
    std::vector<uint8_t> read_bytes(size_t n) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) out.push_back(read(kReg2));
        return out;
    }
    // Programs DMA channel 3 to RAM at `address` with the drive sizing the
    // block; returns the words the transfer moved.
    uint32_t dma_to(uint32_t address) {
        dma_write(0x1F8010B0u, address);
        dma_write(0x1F8010B4u, 0);
        dma_write(0x1F8010B8u, kDmaChcrStart);
        run_until(100000, [] { return !dma_cdrom_channel_busy(); });
        EXPECT_FALSE(dma_cdrom_channel_busy());
        DmaCdromEntry h[1];
        if (dma_get_cdrom_history(h, 1) != 1) return 0;
        return h[0].moved_words;
    }
};

TEST_F(CdromRead, SingleSpeedCadence) {
    mount(false);
    const uint64_t count_before = cdrom_dataready_count();
    uint64_t t0 = start_read(kDataLba);
    // Sector INT1s become visible 5,000 cycles after each fetch.
    const uint64_t expect[] = {903168 + 5000, 903168 + 451584 + 5000, 903168 + 2 * 451584 + 5000};
    for (uint64_t e : expect) {
        wait_irq();
        EXPECT_EQ(clock.raised.back() - t0, e);
        EXPECT_EQ(irq_type(), 1);
        EXPECT_EQ(response(), std::vector<uint8_t>{0x22});
        ack();
    }
    EXPECT_EQ(cdrom_dataready_count() - count_before, 3u);
    EXPECT_EQ(cdrom_state().last_lba, int32_t(kDataLba + 2));
}

// A clock that steps past a sector's due cycle (a long stretch without I/O,
// a late chunk) fetches the sector late; the lateness is carried into the
// next sector's delay, so the cadence stays on the disc's own grid instead of
// drifting by the overshoot.
TEST_F(CdromRead, LatenessCarriesIntoTheNextSector) {
    mount(false);
    const uint64_t t0 = start_read(kDataLba);
    constexpr uint64_t kFirst = 903168, kSector = 451584, kVisible = 5000;
    const uint64_t overshoot = 100000;
    const uint64_t step = kFirst + overshoot - (clock.now - t0);
    clock.now += step;  // one step past the first sector's cycle, not onto it
    cdrom_advance(uint32_t(step));
    wait_irq();
    EXPECT_EQ(clock.raised.back() - t0, kFirst + overshoot + kVisible) << "fetched when the clock got there";
    ack();
    wait_irq();
    EXPECT_EQ(clock.raised.back() - t0, kFirst + kSector + kVisible) << "the next one keeps the grid";
    ack();
}

TEST_F(CdromRead, SpeedModes) {
    struct Case {
        const char* name;
        uint8_t mode;
        int divisor;
        int budget;
        int32_t first, following;
    };
    const Case cases[] = {
        {"single", 0x00, 1, 32, 903168, 451584},
        {"double", 0x80, 1, 32, 451584, 225792},
        {"double divisor 2", 0x80, 2, 32, 225792, 112896},
        {"single divisor 4", 0x00, 4, 32, 225792, 112896},
        {"instant 32", 0x00, 0, 32, 17640, 17640},
        {"instant 4096 floor", 0x80, 0, 4096, 500, 500},
        {"xa ignores divisor", 0x40, 2, 32, 903168, 451584},
        {"filter ignores instant", 0x88, 0, 32, 451584, 225792},
    };
    mount(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cdrom_reset_and_mount(nullptr);
        cdrom_set_speed_divisor(c.divisor);
        cdrom_speed_divisor_take_effect();
        cdrom_set_instant_budget(c.budget);
        set_mode(c.mode);
        setloc(kDataLba);
        next();
        uint64_t t0 = clock.now;
        command(0x06);
        // The type is readable at once; a guest that polls it acknowledges
        // before a fast drive would wait for it.
        ack();
        run_until(2'000'000, [] { return cdrom_state().last_lba >= 0; });
        EXPECT_EQ(clock.now - t0, uint64_t(c.first));
        EXPECT_EQ(cdrom_state().read_delay, c.following);
    }
    cdrom_set_instant_budget(0);
    EXPECT_EQ(cdrom_get_instant_budget(), 1);
    cdrom_set_instant_budget(100000);
    EXPECT_EQ(cdrom_get_instant_budget(), 4096);
    cdrom_set_instant_budget(32);
}

TEST_F(CdromRead, HeldDataReadyReleasedAfterAcknowledge) {
    mount(false);
    uint64_t t0 = start_read(kDataLba);
    run_until(900000 - (clock.now - t0), [] { return false; });
    command(0x01);  // INT3 at t0+900,000, raised 5,000 later
    wait_irq();
    EXPECT_EQ(irq_type(), 3);
    // The sector at t0+903,168 came while INT3 was unacknowledged: held.
    run(10000);
    EXPECT_EQ(cdrom_state().held, 1);
    EXPECT_EQ(cdrom_state().last_lba, int32_t(kDataLba));
    response();
    uint64_t ack_at = clock.now;
    ack();
    wait_irq();
    EXPECT_EQ(clock.raised.back() - ack_at, 500u + 5000u);
    EXPECT_EQ(irq_type(), 1);
    EXPECT_EQ(response(), std::vector<uint8_t>{0x22});
    ack();
    request_data();
    const auto want = data_sector(0);
    EXPECT_EQ(read_bytes(8), std::vector<uint8_t>(want.begin(), want.begin() + 8));
}

TEST_F(CdromRead, DataRegisterAndRewind) {
    mount(true);
    start_read(kDataLba);
    next();
    command(0x09);  // Pause so no further sector replaces the slot
    next();
    next();
    // Without the request bit there is no data.
    EXPECT_EQ(read(kReg0) & 0x40, 0);
    EXPECT_EQ(read(kReg2), 0);
    request_data();
    EXPECT_EQ(read(kReg0) & 0x40, 0x40);
    const auto want = data_sector(0);
    EXPECT_EQ(read_bytes(16), std::vector<uint8_t>(want.begin(), want.begin() + 16));
    // Clearing bit 7 rewinds; the same sector reads again.
    write(kReg3, 0x00);
    request_data();
    auto all = read_bytes(2048);
    EXPECT_EQ(all, want);
    EXPECT_EQ(read(kReg0) & 0x40, 0);
    EXPECT_EQ(read(kReg2), 0);
    // GetLocL reports the fetched sector's header.
    command(0x10);
    auto loc = next().second;
    uint32_t a = kDataLba + 150;
    EXPECT_EQ(loc, (std::vector<uint8_t>{fixture::bcd(a / 4500), fixture::bcd((a / 75) % 60),
                                         fixture::bcd(a % 75), 0x02, 0x00, 0x00, 0x08, 0x00}));
}

TEST_F(CdromRead, DmaDeliversSectorWords) {
    struct Case {
        const char* name;
        bool raw;
        uint8_t mode;
        uint32_t words;
        size_t data_at;
    };
    const Case cases[] = {
        {"user data, iso", false, 0x00, 512, 0},
        {"user data, raw", true, 0x00, 512, 0},
        {"whole sector, iso", false, 0x20, 515, 12},
        {"whole sector, raw", true, 0x20, 585, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mount(c.raw);
        set_mode(c.mode);
        start_read(kDataLba + 1);
        next();
        command(0x09);
        next();
        next();
        request_data();
        const uint32_t base = 0x10000;
        std::fill(clock.ram.begin() + base, clock.ram.begin() + base + 0x1000, 0xEE);
        EXPECT_EQ(cdrom_dma_sector_words(), c.words);
        EXPECT_EQ(dma_to(base), c.words);
        const uint8_t* got = clock.ram.data() + base;
        auto want = data_sector(1);
        EXPECT_EQ(std::memcmp(got + c.data_at, want.data(), 2048), 0);
        EXPECT_EQ(got[c.words * 4], 0xEE) << "wrote past the sector";
        if (c.mode & 0x20) {
            uint32_t a = kDataLba + 1 + 150;
            EXPECT_EQ(got[0], fixture::bcd(a / 4500));
            EXPECT_EQ(got[1], fixture::bcd((a / 75) % 60));
            EXPECT_EQ(got[2], fixture::bcd(a % 75));
            EXPECT_EQ(got[3], 2);
            for (int i = 4; i < 12; ++i)
                EXPECT_EQ(got[i], c.raw && (i == 6 || i == 10) ? 0x08 : 0x00) << i;
        }
        // Drained: no more words.
        EXPECT_EQ(cdrom_dma_data_ready(), 0);
        EXPECT_EQ(cdrom_dma_read_word(), 0u);
    }
}

TEST_F(CdromRead, PastTheEndDeliversZeros) {
    mount(false);
    start_read(kDiscSectors + 10);
    auto [type, bytes] = next();
    EXPECT_EQ(type, 1);
    request_data();
    EXPECT_EQ(read_bytes(2048), std::vector<uint8_t>(2048, 0));
    EXPECT_EQ(cdrom_state().last_lba, int32_t(kDiscSectors + 10));
}

TEST_F(CdromRead, UnreadSlotsAreKeptThenOverwritten) {
    mount(false);
    // The counters outlive resets.
    const uint64_t overwritten = cdrom_state().counters.overwritten;
    start_read(kDataLba);
    // Acknowledge every sector but read none: each goes to the next slot.
    for (int i = 0; i < 9; ++i) next();
    const auto& s = cdrom_state();
    EXPECT_EQ(s.newest_slot, 9 & 7);
    EXPECT_EQ(s.current_slot, s.newest_slot);
    EXPECT_EQ(s.counters.overwritten - overwritten, 1u);
}

TEST_F(CdromRead, ContinuedReadAndRestart) {
    mount(false);
    start_read(kDataLba);
    next();  // LBA 21 fetched; the read position is 22
    // ReadN without a new target continues the running read.
    command(0x06);
    next();
    EXPECT_EQ(cdrom_state().reading, 1);
    next();
    EXPECT_EQ(cdrom_state().last_lba, int32_t(kDataLba + 1));
    // A new target restarts it, with a fresh first-sector delay.
    setloc(5);
    next();
    uint64_t t0 = clock.now;
    command(0x06);
    next();
    run_until(2'000'000, [] { return cdrom_state().last_lba == 5; });
    EXPECT_EQ(clock.now - t0, 903168u);
}

TEST_F(CdromRead, ModSectorHookSeesEveryRead) {
    struct Seen {
        uint32_t lba;
        int raw;
        size_t length;
    };
    static std::vector<Seen> seen;
    seen.clear();
    mod_set_sector_patcher([](uint32_t lba, int raw, uint8_t* buf, size_t len) {
        seen.push_back({lba, raw, len});
        buf[raw ? 24 : 0] = 0x5A;  // first user byte either way
    });
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "iso");
        seen.clear();
        mount(raw);
        start_read(kDataLba);
        next();
        command(0x09);
        next();
        next();
        request_data();
        EXPECT_EQ(read(kReg2), 0x5A);
        EXPECT_EQ(read(kReg2), data_sector(0)[1]);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].lba, kDataLba);
        EXPECT_EQ(seen[0].raw, raw ? 1 : 0);
        EXPECT_EQ(seen[0].length, raw ? 2352u : 2048u);
    }
    mod_set_sector_patcher(nullptr);
}

TEST_F(CdromRead, FastModeWaitsForConsumerBoundedByOneSector) {
    mount(false);
    cdrom_set_speed_divisor(0);
    cdrom_speed_divisor_take_effect();
    start_read(kDataLba);
    wait_irq();
    // INT1 stays unacknowledged: the drive stalls instead of running ahead,
    // but never longer than one real sector time.
    uint64_t fetched_first = clock.now - 5000;
    run_until(2'000'000, [] { return cdrom_state().last_lba > int32_t(kDataLba); });
    EXPECT_EQ(cdrom_state().last_lba, int32_t(kDataLba + 1));
    EXPECT_GE(clock.now - fetched_first, 451584u);
    EXPECT_LT(clock.now - fetched_first, 451584u + 17640u + 0x4000u);
    EXPECT_GT(cdrom_state().counters.stalls, 0u);
}

TEST_F(CdromRead, WarmRoutes) {
    mount(false);
    const int32_t lbas[] = {40, 60, 80};
    cdrom_add_warm_route(30, lbas, 3, 8);
    cdrom_add_warm_route(-1, lbas, 3, 8);   // ignored: negative arm
    cdrom_add_warm_route(31, lbas, 0, 8);   // ignored: empty
    cdrom_add_warm_route(32, nullptr, 3, 8);  // ignored: no list
    const auto& s = cdrom_state();
    EXPECT_EQ(s.route_count, 1);

    // Armed by its arm LBA, active only if the next target is its first entry.
    setloc(30);
    next();
    EXPECT_EQ(s.route_armed, 1);
    setloc(41);
    next();
    EXPECT_EQ(s.route_active, 0);
    EXPECT_EQ(s.counters.route_mismatches, 1u);
    setloc(30);
    next();
    setloc(40);
    next();
    EXPECT_EQ(s.route_active, 1);
    setloc(40);  // repeating the last matched target keeps it
    next();
    EXPECT_EQ(s.route_active, 1);

    // On the route sectors come at the route's rate.
    uint64_t t0 = clock.now;
    command(0x06);
    ack();
    run_until(2'000'000, [] { return cdrom_state().last_lba == 40; });
    EXPECT_EQ(clock.now - t0, 564480u / 8);
    EXPECT_EQ(s.read_delay, int32_t(564480 / 8));
    EXPECT_EQ(cdrom_busy(), 1);

    setloc(60);
    next();
    EXPECT_EQ(s.next_entry, 2);
    setloc(99);  // off the route: ends it
    next();
    EXPECT_EQ(s.route_active, 0);
    EXPECT_EQ(s.active_route, -1);

    cdrom_set_warm_routes_enabled(0);
    setloc(30);
    next();
    EXPECT_EQ(s.route_armed, 0);
}

TEST_F(CdromRead, BusyForThirtyFramesAfterTheLastSector) {
    mount(false);
    clock.frame = 100;
    EXPECT_EQ(cdrom_busy(), 0);
    start_read(kDataLba);
    EXPECT_EQ(cdrom_busy(), 1);
    EXPECT_EQ(cdrom_reading_data(), 1);
    next();
    command(0x09);
    next();
    next();
    EXPECT_EQ(cdrom_reading_data(), 0);
    clock.frame = 130;
    EXPECT_EQ(cdrom_busy(), 1);
    clock.frame = 131;
    EXPECT_EQ(cdrom_busy(), 0);
    EXPECT_EQ(cdrom_state().burst.sectors, 1u);
}

TEST_F(CdromRead, RunningDmaFlowsIntoTheNextSector) {
    mount(false);
    start_read(kDataLba);
    wait_irq();  // INT1 of the first sector, left unacknowledged
    request_data();
    const uint32_t base = 0x20000;
    dma_write(0x1F8010B0u, base);
    dma_write(0x1F8010B4u, 1024);  // two sectors in one transfer
    dma_write(0x1F8010B8u, kDmaChcrStart);
    size_t raised = clock.raised.size();
    run_until(1'000'000, [] { return !dma_cdrom_channel_busy(); });
    EXPECT_FALSE(dma_cdrom_channel_busy());
    // The second sector went straight to the transfer: no response for it.
    EXPECT_EQ(clock.raised.size(), raised);
    EXPECT_EQ(irq_type(), 1);
    auto s0 = data_sector(0), s1 = data_sector(1);
    EXPECT_EQ(std::memcmp(clock.ram.data() + base, s0.data(), 2048), 0);
    EXPECT_EQ(std::memcmp(clock.ram.data() + base + 2048, s1.data(), 2048), 0);
}
