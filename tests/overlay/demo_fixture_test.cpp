// The build's fixture library of the demo's first code overlay (made by the
// generator's overlay mode) against the interpreter: the same results, the
// same guest cycles and the same machine afterwards.
#include <gtest/gtest.h>

#include <cstring>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/fallback.h"
#include "core/memory.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_message.h"
#include "overlay/services/overlay_hooks.h"
#include "overlay_fixture.h"

using namespace overlay_test;

namespace {

// Runs one guest function twice per frame number, first interpreted and then native, and compares
// what each run leaves behind. Both runs share one guest RAM and one clock, so call() first puts
// its inputs back to a fixed start and then returns a full copy of the outcome. The test body must
// place the guest code in RAM and the library in the cache directory before it initialises the
// cache.
constexpr uint32_t kOverlay = 0x801E0000u;
constexpr uint32_t kPackets = 0x80100000u;
constexpr uint32_t kLast = 0x80100100u;
constexpr uint32_t kRa = 0x80104000u;

struct Outcome {
    CpuContext ctx;
    uint64_t cycles;
    std::vector<uint8_t> ram;
    std::vector<uint32_t> tags;
};

Outcome call(uint32_t frame, bool native) {
    cpu_icache_init();
    overlay_set_native_exec(native ? 1 : 0);
    uint8_t* ram = mem_ram();
    // Must come before the store to kLast, which lies at offset 0x100 of these 0x200 bytes and
    // would be wiped. RAM outside the words set here carries over from the run before.
    std::memset(ram + (kPackets & 0x1FFFFF), 0, 0x200);
    const uint32_t previous = kPackets + 0x40;
    std::memcpy(ram + (kLast & 0x1FFFFF), &previous, 4);
    // Little-endian 0x03E00008 (jr ra) and a nop, so the return address holds valid code.
    std::memcpy(ram + (kRa & 0x1FFFFF), "\x08\x00\xe0\x03\x00\x00\x00\x00", 8);
    CpuContext c{};
    c.read32 = mem_read32;
    c.write32 = mem_write32;
    c.read16 = mem_read16;
    c.write16 = mem_write16;
    c.read8 = mem_read8;
    c.write8 = mem_write8;
    c.gpr[4] = kPackets;
    c.gpr[5] = kLast;
    c.gpr[6] = frame;
    c.gpr[29] = 0x801FFF00u;
    c.gpr[31] = kRa;
    // Registers are numbered 0 to 31, so 32 names none and no load is pending at entry.
    c.load_scoreboard.last_promoted = 32;
    c.load_scoreboard.pending_target = 32;
    const uint64_t before = cpu_cycles_now();
    EXPECT_EQ(dispatch_fallback(&c, kOverlay, kRa), 1);
    // Cycles still held in the batch must reach the clock before the difference is taken.
    cpu_flush_batch();
    Outcome o{c, cpu_cycles_now() - before, {}, {}};
    o.ram.assign(ram, ram + 0x200000);
    o.tags.assign(cpu_icache_tags(), cpu_icache_tags() + 1024);
    return o;
}

}  // namespace

TEST(OverlayDemoFixture, NativeRunsMatchTheInterpreterToTheCycle) {
    CacheDir cache("demo_fixture");
    mem_codepage_reset();
    std::ifstream bin(KELVANE_DEMO_OVERLAY_BIN, std::ios::binary);
    const std::string code((std::istreambuf_iterator<char>(bin)), {});
    // A missing file reads as an empty string, so stop here rather than run whatever RAM holds.
    ASSERT_GT(code.size(), 16u);
    std::memcpy(mem_ram() + (kOverlay & 0x1FFFFF), code.data(), code.size());
    const fs::path lib = cache.flavour("gcc") / "001E0000_00000001.so";
    fs::create_directories(lib.parent_path());
    fs::copy_file(KELVANE_DEMO_OVERLAY_FIXTURE, lib);
    fs::copy_file(fs::path(KELVANE_DEMO_OVERLAY_FIXTURE).replace_extension(".ranges"),
                  fs::path(lib).replace_extension(".ranges"));
    cache.init();
    for (uint32_t frame : {0u, 5u, 40u}) {
        const Outcome interp = call(frame, false);
        const uint64_t runs = [] {
            OverlayDispatchCounts n{};
            overlay_dispatch_counts(&n);
            return n.native_runs;
        }();
        const Outcome native = call(frame, true);
        OverlayDispatchCounts n{};
        overlay_dispatch_counts(&n);
        // Without this, a declined native call would fall back to the interpreter and the
        // comparisons below would pass trivially.
        ASSERT_EQ(n.native_runs, runs + 1) << overlay_last_message();
        EXPECT_EQ(native.ctx.pc, kRa);
        EXPECT_EQ(std::memcmp(native.ctx.gpr, interp.ctx.gpr, sizeof interp.ctx.gpr), 0) << "frame " << frame;
        EXPECT_EQ(native.cycles, interp.cycles) << "frame " << frame;
        EXPECT_EQ(std::memcmp(&native.ctx.load_scoreboard, &interp.ctx.load_scoreboard, sizeof(LoadScoreboard)), 0);
        // A plain bool keeps a failure from printing two 2 MiB vectors.
        EXPECT_TRUE(native.ram == interp.ram) << "frame " << frame;
        for (int i = 0; i < 1024; ++i)
            EXPECT_EQ(native.tags[i], interp.tags[i]) << "instruction cache tag " << i << ", frame " << frame;
    }
}
