// The drive on the real guest clock and bus: register accesses go through
// the bus, time through the clock's device stepping.
#include "devices/cdrom.h"
#include "devices/cdrom_diag.h"

#include "core/clock.h"
#include "core/irq.h"
#include "core/memory.h"
#include "disc_fixture.h"
#include "host/services/diag.h"
#include "psx_runtime.h"

#include <gtest/gtest.h>

namespace {

class CdromOnCore : public ::testing::Test {
protected:
    void SetUp() override {
        cpu_clock_reset();
        irq_set_stat(0);
        irq_set_mask(0);
        cdrom_attach_to_core();
        fixture::write_file(dir / "disc.iso", fixture::make_iso());
        cdrom_reset_and_mount((dir / "disc.iso").string().c_str());
        ASSERT_TRUE(cdrom_has_disc());
    }
    void TearDown() override {
        cdrom_reset_and_mount((dir / "none.iso").string().c_str());
        cpu_register_device(CLOCK_DEV_CDROM, nullptr);
        mem_io_handlers()->cdrom_read = nullptr;
        mem_io_handlers()->cdrom_write = nullptr;
        cdrom_set_host(nullptr);
        cpu_clock_reset();
    }
    // Charges cycles the way guest code does, with an interrupt check's
    // device sync after each block, until I_STAT bit 2 rises.
    uint64_t until_irq2(uint64_t limit) {
        uint64_t start = cpu_cycles_now();
        while (!(irq_get_stat() & 4) && cpu_cycles_now() - start < limit) {
            cpu_add_cycles(100);
            cpu_sync_devices();
        }
        return cpu_cycles_now() - start;
    }
    fixture::TempDir dir;
};

}  // namespace

TEST_F(CdromOnCore, CommandThroughBusRaisesLineTwo) {
    mem_io_write8(0x1F801800, 0);
    mem_io_write8(0x1F801801, 0x01);  // GetStat
    uint64_t t = until_irq2(100000);
    EXPECT_GE(t, 5000u);
    EXPECT_LT(t, 5200u);
    mem_io_write8(0x1F801800, 1);
    EXPECT_EQ(mem_io_read8(0x1F801803) & 7, 3u);
    EXPECT_EQ(mem_io_read8(0x1F801801), 0x02u);

    // GetID's second answer arrives on time once the first is acknowledged.
    mem_io_write8(0x1F801803, 0x1F);
    irq_set_stat(0);
    mem_io_write8(0x1F801800, 0);
    mem_io_write8(0x1F801801, 0x1A);
    until_irq2(100000);
    mem_io_write8(0x1F801800, 1);
    mem_io_write8(0x1F801803, 0x1F);
    irq_set_stat(0);
    uint64_t second = until_irq2(200000);
    EXPECT_LE(second, 33868u + 5000u);
    EXPECT_EQ(mem_io_read8(0x1F801803) & 7, 2u);
    uint8_t id[8];
    for (uint8_t& b : id) b = uint8_t(mem_io_read8(0x1F801801));
    EXPECT_EQ(id[4], 'S');
    EXPECT_EQ(id[7], 'A');
}

// On the machine the trace and the command history stamp the core's words
// as they are at the access: the function being entered, the pc of the
// store, the host frame and I_STAT.
TEST_F(CdromOnCore, DiagnosticRecordsStampTheCoresWordsAtTheAccess) {
    struct Case {
        uint32_t function, pc, frame, istat;
    } cases[] = {{0x80010010, 0x80010024, 7, 0x004}, {0x8001A000, 0x8001A0F8, 0x12345, 0x401}};
    for (const Case& c : cases) {
        current_func = c.function;
        last_store_pc = c.pc;
        host_frame_count = (uint64_t(1) << 32) | c.frame;  // the low 32 bits are stamped
        irq_set_stat(c.istat);
        mem_io_read8(0x1F801800);
        uint64_t total = 0;
        const CdromTraceEntry& r = cdrom_get_trace(&total)[(total - 1) % kCdromTraceEntries];
        EXPECT_EQ(r.kind, 'R');
        EXPECT_EQ(r.function, c.function);
        EXPECT_EQ(r.pc, c.pc);
        EXPECT_EQ(r.frame, c.frame);
        EXPECT_EQ(r.istat, c.istat);

        mem_io_write8(0x1F801800, 0);
        mem_io_write8(0x1F801801, 0x01);  // GetStat
        const CdromCommandEntry& q = cdrom_get_command_history(&total)[(total - 1) % kCdromCommandEntries];
        EXPECT_EQ(q.function, c.function);
        EXPECT_EQ(q.pc, c.pc);
        EXPECT_EQ(q.frame, c.frame);
        EXPECT_EQ(q.istat, c.istat);
    }
    current_func = last_store_pc = 0;
    host_frame_count = 0;
}
