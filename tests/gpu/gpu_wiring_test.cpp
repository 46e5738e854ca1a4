#include "gpu_fixture.h"

#include "core/irq.h"
#include "core/memory.h"
#include "gpu/gpu_wiring.h"

namespace {

using GpuWiring = GpuTest;

TEST_F(GpuWiring, BusRegistersReachTheGpuAndVblankRaisesLineZero) {
    // The handler table is global, so it is put back at the end for other tests.
    MemIoHandlers saved = *mem_io_handlers();
    gpu_register_io(mem_io_handlers());
    GpuLinks links{};
    gpu_links_from_core(&links);
    gpu_set_links(&links);

    mem_io_write32(0x1F801814u, 0x08000010u);
    EXPECT_EQ(gpu_is_24bit(), 1);
    mem_io_write32(0x1F801810u, 0xE6000001u);
    EXPECT_EQ(rec::calls.back(), "mask(1,0)");
    EXPECT_EQ(mem_io_read32(0x1F801814u) & ~(1u << 31), gpu_read_status() & ~(1u << 31));
    // Asks for the GPU version, which is then read from the data port.
    gpu_write_gp1(0x10000007u);
    EXPECT_EQ(mem_io_read32(0x1F801810u), 2u);

    irq_set_stat(0);
    gpu_vblank();
    EXPECT_EQ(irq_get_stat() & 1, 1u);
    irq_set_stat(0);

    IrqDeviceHooks hooks{};
    gpu_fill_irq_hooks(&hooks);
    EXPECT_EQ(hooks.gpu_vblank, &gpu_vblank_bookkeeping);
    *mem_io_handlers() = saved;
}

}  // namespace
