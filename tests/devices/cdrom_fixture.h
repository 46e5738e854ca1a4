// A CD-ROM drive on a fake clock: the test owns the guest cycle counter and
// steps the drive (and DMA) the way the machine's clock does, in chunks that
// end on the drive's next event.
#pragma once

#include "devices/cdrom.h"
#include "devices/dma.h"
#include "disc_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace cdfix {

constexpr uint32_t kReg0 = 0x1F801800, kReg1 = 0x1F801801, kReg2 = 0x1F801802, kReg3 = 0x1F801803;
constexpr uint32_t kRamBytes = 0x200000;

struct Clock {
    uint64_t now = 0;
    std::vector<uint64_t> raised;  // cycles at which line 2 was raised
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamBytes, 0);
    uint32_t frame = 0;
};

inline Clock* C = nullptr;

class CdromTest : public ::testing::Test {
public:
    void SetUp() override {
        C = &clock;
        CdromHost h;
        h.cycles_now = [] { return C->now; };
        h.irq_raise = [](uint32_t line) {
            if (line == kCdromIrqLine) C->raised.push_back(C->now);
        };
        h.frame_number = [] { return C->frame; };
        h.host_ms = [] { return uint64_t(C->frame) * 16; };
        cdrom_set_host(&h);
        DmaHost d;
        d.ram = C->ram.data();
        d.ram_size = kRamBytes;
        cdrom_fill_dma_host(&d);
        dma_set_host(&d);
        dma_reset();
        dma_write(0x1F8010F0u, kDmaDpcrReset | 0x08888888u);
        // Start-up state: real speed, default budget, no routes.
        cdrom_set_speed_divisor(1);
        cdrom_set_instant_budget(32);
        cdrom_reset_and_mount(nullptr);
        cdrom_speed_divisor_take_effect();
    }
    void TearDown() override {
        unmount();
        cdrom_set_host(nullptr);
        dma_set_host(nullptr);
        C = nullptr;
    }

    // Mounts a fresh image of the fixture volume: ISO (2048-byte sectors) or
    // raw 2352-byte frames.
    static constexpr uint32_t kDiscSectors = 300;
    void mount(bool raw) {
        auto iso = fixture::make_iso(fixture::default_cnf(), kDiscSectors);
        std::string name = raw ? "disc.bin" : "disc.iso";
        fixture::write_file(dir / name, raw ? fixture::to_raw(iso) : iso);
        cdrom_reset_and_mount((dir / name).string().c_str());
        ASSERT_TRUE(cdrom_has_disc());
    }
    void unmount() {
        // A path that cannot open replaces the image with none.
        cdrom_reset_and_mount((dir / "missing.iso").string().c_str());
    }

    // Steps the drive and DMA by `cycles`, never past the drive's next event.
    void run(uint64_t cycles) { run_until(cycles, [] { return false; }); }

    // Runs until pred holds or `limit` cycles pass; returns the cycles spent.
    uint64_t run_until(uint64_t limit, const std::function<bool()>& pred) {
        const uint64_t start = clock.now;
        const uint64_t end = start + limit;
        int zero_steps = 0;
        while (clock.now < end && !pred()) {
            uint64_t d = std::min<uint64_t>({cdrom_cycles_to_next_event(1u << kCdromIrqLine),
                                             dma_cycles_to_next_step(), 0x4000u, end - clock.now});
            if (d == 0) {
                // An event that stays due after being stepped would spin the
                // real clock forever.
                EXPECT_LT(++zero_steps, 3) << "drive reports an event it never consumes";
                if (zero_steps >= 3) break;
                cdrom_advance(0);
                dma_advance(0);
                continue;
            }
            zero_steps = 0;
            clock.now += d;
            cdrom_advance(uint32_t(d));
            dma_advance(uint32_t(d));
        }
        return clock.now - start;
    }

    // Cycles until interrupt 2 is raised next (limit: no raise).
    uint64_t wait_irq(uint64_t limit = 40'000'000) {
        size_t seen = clock.raised.size();
        return run_until(limit, [&] { return clock.raised.size() > seen; });
    }

    void write(uint32_t reg, uint8_t v) { cdrom_write(reg, v); }
    uint8_t read(uint32_t reg) { return cdrom_read(reg); }
    void bank(uint8_t i) { write(kReg0, i); }

    void command(uint8_t cmd, std::initializer_list<uint8_t> params = {}) {
        bank(0);
        for (uint8_t p : params) write(kReg2, p);
        write(kReg1, cmd);
    }
    uint8_t irq_type() {
        bank(1);
        uint8_t t = read(kReg3) & 7;
        bank(0);
        return t;
    }
    void ack() {
        bank(1);
        write(kReg3, 0x1F);
        bank(0);
    }
    // Every response byte left in the FIFO.
    std::vector<uint8_t> response() {
        std::vector<uint8_t> out;
        while (read(kReg0) & 0x20) out.push_back(read(kReg1));
        return out;
    }
    // Waits for the next interrupt, returns {type, bytes} and acknowledges.
    std::pair<uint8_t, std::vector<uint8_t>> next(uint64_t limit = 40'000'000) {
        wait_irq(limit);
        uint8_t t = irq_type();
        auto bytes = response();
        ack();
        return {t, bytes};
    }
    void setloc(uint32_t lba) {
        uint32_t a = lba + 150;
        command(0x02, {fixture::bcd(a / 4500), fixture::bcd((a / 75) % 60), fixture::bcd(a % 75)});
    }
    void request_data() {
        bank(0);
        write(kReg3, 0x80);
    }

    Clock clock;
    fixture::TempDir dir;
};

}  // namespace cdfix
