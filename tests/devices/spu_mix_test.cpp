// The mixer, the sound-RAM transfer port, the interrupt on an address
// match, reverb and the capture buffers.
#include "spu_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/services/hash.h"

using namespace spu_test;

namespace {

TEST_F(SpuTest, TransferFifoAndDmaWriteSoundRamAndWrapAtTheEnd) {
    w(0x1A6, 0x1000 / 8);
    w(0x1A8, 0xBEEF);
    spu_dma_write_word(0x12345678u);
    EXPECT_EQ(spu_ram_data()[0x1000], 0xEF);
    EXPECT_EQ(spu_ram_data()[0x1002], 0x78);
    EXPECT_EQ(spu_ram_data()[0x1005], 0x12);
    w(0x1A6, 0x1000 / 8);
    EXPECT_EQ(spu_dma_read_word(), 0x5678BEEFu);
    // The last word of RAM: the DMA word beyond it is skipped and the
    // address wraps to 0.
    w(0x1A6, 0xFFFF);
    spu_dma_write_word(0xAABBCCDDu);
    EXPECT_EQ(spu_ram_data()[0x7FFF8], 0xDD);
    spu_dma_write_word(0x11111111u);
    EXPECT_EQ(state().transfer_addr, 0x0u);
    EXPECT_EQ(spu_ram_data()[0x7FFFC], 0x11);
}

TEST_F(SpuTest, InterruptOnAnAddressMatch) {
    w(0x1A4, 0x2000 / 8);
    w(0x1A6, 0x2000 / 8);
    w(0x1A8, 1);  // interrupt not enabled: nothing
    EXPECT_EQ(g_irqs, 0);
    // Enabling re-checks 2 bytes at the transfer address (now 0x2002).
    w(0x1AA, 0x8040);
    EXPECT_EQ(g_irqs, 1);
    EXPECT_EQ(r(0x1AE) & 0x40, 0x40);
    // The flag holds until acknowledged.
    w(0x1A6, 0x2000 / 8);
    EXPECT_EQ(g_irqs, 1);
    // Acknowledged with bit 6 clear: the next access raises nothing until
    // bit 6 is set again, which checks the transfer address at once.
    w(0x1AA, 0x8000);
    EXPECT_EQ(r(0x1AE) & 0x40, 0);
    w(0x1A8, 2);
    EXPECT_EQ(g_irqs, 1);
    w(0x1AA, 0x8040);
    EXPECT_EQ(g_irqs, 2);
    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().type, kSpuEvIrq);
    EXPECT_EQ(ev.back().voice, 0xFF);
    EXPECT_EQ(ev.back().addr, 0x2000);
}

TEST_F(SpuTest, InterruptFromDmaWords) {
    w(0x1A4, 0x3000 / 8);
    w(0x1A6, 0x2FF8 / 8);
    w(0x1AA, 0x8040);
    spu_dma_write_word(0);
    spu_dma_write_word(0);
    EXPECT_EQ(g_irqs, 0);
    spu_dma_write_word(0);  // 0x3000
    EXPECT_EQ(g_irqs, 1);
}

TEST_F(SpuTest, InterruptFromBlockDecodes) {
    struct Case {
        const char* name;
        uint32_t irq_unit;
        int raised;
    } cases[] = {
        {"first unit of the block", 0x1000 / 8, 1},
        {"second unit of the block", 0x1008 / 8, 1},
        {"unit just past the block", 0x1010 / 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spu_reset();
        g_irqs = 0;
        w(0x1A4, uint16_t(c.irq_unit));
        w(0x1AA, 0x8040);
        put_block(0x1000, 0x00, 0x07, {});
        setup_voice(0, 0x1000, 0x1000);
        key_on(0);
        steps(0, 1);
        EXPECT_EQ(g_irqs, c.raised);
    }
}

TEST_F(SpuTest, DisabledSpuIsSilentAndLeavesTheCdFifoAlone) {
    const StereoSample cd[3] = {{1000, -1000}, {2000, -2000}, {3000, -3000}};
    spu_cd_audio_push(cd, 3);
    w(0x1B0, 0x7FFF);
    w(0x1B2, 0x7FFF);
    w(0x180, 0x3FFF);
    w(0x182, 0x3FFF);
    w(0x1AA, 0x0001);  // CD audio on, SPU off
    StereoSample out[2] = {{1, 1}, {1, 1}};
    spu_mix(out, 2);
    EXPECT_EQ(out[0].left, 0);
    EXPECT_EQ(out[1].right, 0);
    EXPECT_EQ(spu_cd_audio_fill(), 3u);
    // Switched on: one CD frame a sample, scaled by CD and main volume.
    w(0x1AA, 0x8001);
    spu_mix(out, 2);
    EXPECT_EQ(spu_cd_audio_fill(), 1u);
    EXPECT_EQ(out[0].left, ((0x7FFE * ((0x7FFF * 1000) >> 15)) >> 15));
    EXPECT_EQ(out[1].right, ((0x7FFE * ((0x7FFF * -2000) >> 15)) >> 15));
    // CD audio off: frames are still consumed, not heard.
    w(0x1AA, 0x8000);
    spu_mix(out, 1);
    EXPECT_EQ(spu_cd_audio_fill(), 0u);
    EXPECT_EQ(out[0].left, 0);
}

TEST_F(SpuTest, CaptureWritesRaiseTheInterruptWhenTheyReachItsUnit) {
    // The unit is reached by the frame whose capture position is its first
    // byte in that buffer; the frames before it raise nothing.
    const struct {
        uint32_t addr;
        int frames_before;
    } cases[] = {{0x008, 4}, {0x420, 16}, {0xBF8, 508}, {0xC10, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        spu_reset();
        g_irqs = 0;
        w(0x1A4, uint16_t(c.addr / 8));
        w(0x1A6, 0x40000 / 8);  // the transfer address elsewhere
        w(0x1AA, 0x8040);
        ASSERT_EQ(g_irqs, 0);
        std::vector<StereoSample> out(size_t(c.frames_before));
        spu_mix(out.data(), c.frames_before);
        EXPECT_EQ(g_irqs, 0);
        StereoSample one;
        spu_mix(&one, 1);
        EXPECT_EQ(g_irqs, 1);
        const auto ev = events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().type, kSpuEvIrq);
        EXPECT_EQ(uint32_t(ev.back().addr), c.addr);
    }
}

TEST_F(SpuTest, CaptureBuffersFollowThePosition) {
    const StereoSample cd[3] = {{100, -100}, {200, -200}, {300, -300}};
    spu_cd_audio_push(cd, 3);
    put_block(0x1000, 0x00, 0x07, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    setup_voice(1, 0x1000, 0x1000);
    w(0x1AA, 0x8000);
    key_on(1);
    StereoSample out[3];
    spu_mix(out, 3);
    auto half = [](uint32_t a) { return int16_t(spu_ram_data()[a] | spu_ram_data()[a + 1] << 8); };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(half(0x000 + 2 * i), cd[i].left);
        EXPECT_EQ(half(0x400 + 2 * i), cd[i].right);
    }
    // Voice 1's output after the envelope, before volume.
    EXPECT_EQ(half(0x800), 0);
    EXPECT_NE(half(0x804), 0);
    EXPECT_EQ(half(0xC04), 0);
    EXPECT_EQ(state().capture_pos, 6);
    // SPUSTAT bit 11 shows the second half of the buffers.
    std::vector<StereoSample> more(253);
    spu_mix(more.data(), 253);
    EXPECT_EQ(state().capture_pos, 0x200);
    EXPECT_EQ(r(0x1AE) & 0x800, 0x800);
    more.resize(256);
    spu_mix(more.data(), 256);
    EXPECT_EQ(state().capture_pos, 0);
    EXPECT_EQ(r(0x1AE) & 0x800, 0);
}

TEST_F(SpuTest, ReverbWorkAreaWrapsToTheEndOfSoundRam) {
    w(0x1A2, 0x1000);  // work area from 0x8000; also the reverb position
    EXPECT_EQ(state().reverb_addr, 0x8000);
    spu_ram_data()[0x7FFFE] = 0x34;
    spu_ram_data()[0x7FFFF] = 0x12;
    EXPECT_EQ(spu_reverb_read(0, -2), 0x1234);
    // A register value past the area's end wraps to its start.
    spu_ram_data()[0x8002] = 0x78;
    spu_ram_data()[0x8003] = 0x56;
    EXPECT_EQ(spu_reverb_read(uint16_t((0x80000 - 0x8000) / 8), 2), 0x5678);
    // The position moves by one halfword a run and wraps back to the base.
    state().reverb_addr = 0x7FFFE;
    spu_reverb(0, 0, false);
    EXPECT_EQ(state().reverb_addr, 0x8000);
}

TEST_F(SpuTest, ReverbWritesOnlyWhileEnabledEvenWithoutOutputVolume) {
    // Input and reflection volumes non-zero, output volume zero.
    w(0x1A2, 0x8000);
    w(0x1FC, 0x4000);
    w(0x1FE, 0x4000);
    w(0x1C4, 0x4000);
    w(0x1D4, 0x10);
    w(0x1D6, 0x20);
    std::vector<uint8_t> before(spu_ram_data() + 0x40000, spu_ram_data() + 0x80000);
    spu_reverb(8000, 8000, false);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), spu_ram_data() + 0x40000));
    spu_reverb(8000, 8000, true);
    EXPECT_FALSE(std::equal(before.begin(), before.end(), spu_ram_data() + 0x40000));
    EXPECT_EQ(state().reverb_out[0], 0);
    EXPECT_EQ(state().reverb_out[1], 0);
}

// The reverb run written out step by step from its rules, on its own copy
// of sound RAM: the mixer's run, which works out its addresses ahead, must
// match it in every sample written, every output and the interrupt.
struct PlainReverb {
    std::vector<uint8_t> ram;
    uint16_t regs[256];
    int32_t addr;
    bool irq_on;
    bool irq_flag = false;
    int irqs = 0;
    int32_t out[2] = {0, 0};

    uint16_t reg(int off) const { return regs[off / 2]; }
    int32_t vol(int off) const { return int16_t(reg(off)); }
    static int32_t mul(int32_t a, int32_t b) { return (a * b) >> 15; }
    static int32_t sat(int32_t x) { return std::clamp(x, -32768, 32767); }
    uint32_t at(int off, int32_t o) const {
        const int64_t base = int64_t(reg(0x1A2)) * 8, size = 0x80000 - base;
        const int64_t e = (int64_t(reg(off)) * 8 + addr + o - base) % size;
        return uint32_t(e >= 0 ? e + base : e + 0x80000) & 0x7FFFE;
    }
    void check(uint32_t a, uint32_t len) {
        if (irq_on && !irq_flag && reg(0x1A4) >= (a >> 3) && reg(0x1A4) <= ((a + len - 1) >> 3)) {
            irq_flag = true;
            ++irqs;
        }
    }
    int32_t rd(int off, int32_t o = 0) {
        const uint32_t a = at(off, o);
        check(a, 1);
        return int16_t(ram[a] | ram[a + 1] << 8);
    }
    void wr(int off, int32_t v, bool enabled) {
        if (!enabled) return;
        const uint32_t a = at(off, 0);
        check(a, 2);
        ram[a] = uint8_t(sat(v));
        ram[a + 1] = uint8_t(sat(v) >> 8);
    }
    void run(int32_t a_l, int32_t a_r, bool enabled) {
        const int32_t l_in = mul(vol(0x1FC), a_l), r_in = mul(vol(0x1FE), a_r);
        const int32_t iir = vol(0x1C4), wall = vol(0x1CE);
        int32_t p = rd(0x1D4, -2);
        wr(0x1D4, p + mul(iir, mul(wall, rd(0x1E0)) + l_in - p), enabled);
        p = rd(0x1D6, -2);
        wr(0x1D6, p + mul(iir, mul(wall, rd(0x1E2)) + r_in - p), enabled);
        p = rd(0x1E4, -2);
        wr(0x1E4, p + mul(iir, mul(wall, rd(0x1F2)) + l_in - p), enabled);
        p = rd(0x1E6, -2);
        wr(0x1E6, p + mul(iir, mul(wall, rd(0x1F0)) + r_in - p), enabled);
        int32_t l = mul(vol(0x1C6), rd(0x1D8)) + mul(vol(0x1C8), rd(0x1DC)) + mul(vol(0x1CA), rd(0x1E8)) +
                    mul(vol(0x1CC), rd(0x1EC));
        int32_t r = mul(vol(0x1C6), rd(0x1DA)) + mul(vol(0x1C8), rd(0x1DE)) + mul(vol(0x1CA), rd(0x1EA)) +
                    mul(vol(0x1CC), rd(0x1EE));
        const int32_t d1 = -int32_t(reg(0x1C0)) * 8, d2 = -int32_t(reg(0x1C2)) * 8;
        auto all_pass = [&](int m, int32_t d, int32_t v, int32_t x) {
            x -= mul(v, rd(m, d));
            wr(m, x, enabled);
            return rd(m, d) + mul(v, sat(x));
        };
        l = all_pass(0x1F4, d1, vol(0x1D0), l);
        r = all_pass(0x1F6, d1, vol(0x1D0), r);
        l = all_pass(0x1F8, d2, vol(0x1D2), l);
        r = all_pass(0x1FA, d2, vol(0x1D2), r);
        out[0] = mul(sat(l), vol(0x184));
        out[1] = mul(sat(r), vol(0x186));
        addr = (addr + 2) & 0x7FFFE;
        if (addr < int32_t(reg(0x1A2)) * 8) addr = int32_t(reg(0x1A2)) * 8;
    }
};

TEST_F(SpuTest, ReverbRunsMatchTheirStepByStepForm) {
    struct Case {
        const char* what;
        uint16_t base;      // mBASE
        uint16_t max_reg;   // address registers drawn below this
        int32_t start;      // reverb position, -1 for the base
        int32_t irq_addr;   // -1: interrupt off; else a unit a run reaches
        int runs;
        int32_t same_l = -1;  // mLSAME when set (else drawn like the others)
        int32_t apf_delay = -1;  // dAPF1 and dAPF2 when set
    };
    const Case cases[] = {
        {"a 64 KiB area, several laps of the short delays", 0xE000, 0x0400, -1, -1, 3000},
        {"a 4 KiB area, registers and delays past its size", 0xFE00, 0x1000, -1, -1, 3000},
        {"a 128-byte area, every address laps many times", 0xFFF0, 0xFFFF, -1, -1, 600},
        {"an 8-byte area", 0xFFFF, 0x00FF, -1, -1, 100},
        {"the whole of sound RAM, reads before the start wrap to the end", 0x0000, 0x0200, 0x0000, -1, 600},
        {"the position below the base, as a save state may leave it", 0xF000, 0x0100, 0x100, -1, 10},
        {"the position near the end of sound RAM", 0xF000, 0x0800, 0x7FFF0, -1, 50},
        {"the interrupt on a unit the runs reach", 0xFC00, 0x0100, -1, 0xFC00 + 0x20, 1500},
        // Every other register stays below 0x20, the first run's write to
        // [mLSAME] is the first access to its unit.
        {"the interrupt raised by a write", 0xFC00, 0x0020, -1, 0xFC00 + 0x40, 20, 0x40},
        // No address before the position (the all-pass delays 0): only the
        // addresses more than one lap on tell that the general form is due.
        {"a 4 KiB area, addresses more than one lap on and none before", 0xFE00, 0x1000, -1, -1, 3000, -1, 0},
    };
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return uint16_t(seed >> 12);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spu_reset();
        g_irqs = 0;
        for (size_t i = 0; i < 0x80000; ++i) spu_ram_data()[i] = uint8_t(next());
        for (int off = 0x1C0; off < 0x200; off += 2) {
            const bool address = (off >= 0x1D4 && off < 0x1FC) || off < 0x1C4;
            w(off, address ? uint16_t(next() % (uint32_t(c.max_reg) + 1)) : next());
        }
        if (c.same_l >= 0) w(0x1D4, uint16_t(c.same_l));
        if (c.apf_delay >= 0) {
            w(0x1C0, uint16_t(c.apf_delay));
            w(0x1C2, uint16_t(c.apf_delay));
        }
        w(0x184, 0x5000);
        w(0x186, 0xB000);
        w(0x1A2, c.base);
        if (c.start >= 0) state().reverb_addr = c.start;
        if (c.irq_addr >= 0) {
            w(0x1A4, uint16_t(c.irq_addr));
            w(0x1AA, 0x0040);
        }
        PlainReverb ref;
        ref.ram.assign(spu_ram_data(), spu_ram_data() + 0x80000);
        std::memcpy(ref.regs, state().regs, sizeof ref.regs);
        ref.addr = state().reverb_addr;
        ref.irq_on = c.irq_addr >= 0;
        for (int i = 0; i < c.runs; ++i) {
            const int32_t a_l = int16_t(next()), a_r = int16_t(next());
            const bool enabled = (i % 7) != 3;
            spu_reverb(a_l, a_r, enabled);
            ref.run(a_l, a_r, enabled);
            ASSERT_EQ(state().reverb_out[0], ref.out[0]) << "run " << i;
            ASSERT_EQ(state().reverb_out[1], ref.out[1]) << "run " << i;
            ASSERT_EQ(state().reverb_addr, ref.addr) << "run " << i;
            ASSERT_EQ(g_irqs, ref.irqs) << "run " << i;
        }
        EXPECT_EQ(std::memcmp(spu_ram_data(), ref.ram.data(), 0x80000), 0);
        if (c.irq_addr >= 0) {
            EXPECT_EQ(g_irqs, 1);
        }
    }
}

TEST_F(SpuTest, ReverbOutputIsHeldOnOddFramesAndAveragedOnEven) {
    state().reverb_out[0] = 1000;
    state().reverb_out[1] = -1000;
    int32_t l = 0, rr = 0;
    spu_detail::reverb_frame(500, 600, false, &l, &rr);
    EXPECT_EQ(l, 1000);
    EXPECT_EQ(rr, -1000);
    EXPECT_EQ(state().reverb_in[0], 500);
    // All reverb registers zero: the new result is 0, the frame the mean.
    spu_detail::reverb_frame(0, 0, false, &l, &rr);
    EXPECT_EQ(l, 500);
    EXPECT_EQ(rr, -500);
    EXPECT_EQ(state().reverb_phase, 0);
}

// Voices are mixed one at a time over a whole call when nothing they read
// can change meanwhile; the result, events included, must be the same as
// frame by frame, which an enabled interrupt forces.
struct MixRun {
    std::vector<StereoSample> frames;
    std::vector<SpuEvent> events;
};

MixRun run_script(uint32_t start, bool irq_enabled) {
    spu_reset();
    for (int b = 0; b < 4; ++b) {
        put_block(start + 16 * b, uint8_t(b << 4 | 3), b == 3 ? 0x03 : (b == 1 ? 0x04 : 0), {});
        for (int i = 2; i < 16; ++i) spu_ram_data()[start + 16 * b + i] = uint8_t(i * 29 + b * 7);
    }
    put_block(start + 64, 0x02, 0x01, {});  // a one-shot block
    for (int i = 2; i < 16; ++i) spu_ram_data()[start + 64 + i] = uint8_t(i * 13);
    setup_voice(0, start, 0x1000, 0x1F6A, 0x5FCC);
    setup_voice(1, start, 0x0FFF, 0x0F00, 0x1FC0);
    setup_voice(3, start + 64, 0x3000, 0x00FF, 0x1FC0);
    setup_voice(7, start, 0x2222, 0x00FF, 0x0000);
    w(1 * 16 + 0x0, 0xC005);  // voice 1: exponential sweeps
    w(1 * 16 + 0x2, 0x9010);
    w(7 * 16 + 0x0, 0x3000);
    w(7 * 16 + 0x2, 0x3000);
    w(0x194, 1u << 7);
    w(0x198, 0x000B);
    w(0x184, 0x2000);
    w(0x186, 0x2000);
    w(0x1FC, 0x4000);
    w(0x1FE, 0x4000);
    w(0x1A2, 0xE000);
    w(0x180, 0x3FFF);
    w(0x182, 0x3FFF);
    w(0x1A4, 0x40000 / 8);  // a unit nothing touches
    w(0x1AA, irq_enabled ? 0xC0C0 : 0xC080);
    w(0x188, 0x8B);
    MixRun r;
    r.frames.resize(3000);
    spu_mix(r.frames.data(), 2500);  // more than one batch
    w(0x18C, 0x01);
    spu_mix(r.frames.data() + 2500, 500);
    r.events.resize(4096);
    r.events.resize(spu_get_events(r.events.data(), r.events.size()));
    EXPECT_EQ(g_irqs, 0);
    return r;
}

void expect_same(const MixRun& a, const MixRun& b) {
    for (size_t i = 0; i < a.frames.size(); ++i) {
        ASSERT_EQ(a.frames[i].left, b.frames[i].left) << "frame " << i;
        ASSERT_EQ(a.frames[i].right, b.frames[i].right) << "frame " << i;
    }
    ASSERT_EQ(a.events.size(), b.events.size());
    for (size_t i = 0; i < a.events.size(); ++i) {
        EXPECT_EQ(a.events[i].type, b.events[i].type) << i;
        EXPECT_EQ(a.events[i].voice, b.events[i].voice) << i;
        EXPECT_EQ(a.events[i].addr, b.events[i].addr) << i;
    }
}

TEST_F(SpuTest, BatchedVoicesMatchFrameByFrameMixing) {
    const MixRun batched = run_script(0x2000, false);
    const MixRun stepped = run_script(0x2000, true);
    expect_same(batched, stepped);
    // Loops, the one-shot's end and the key-off all happened.
    int loops = 0, ends = 0;
    for (const SpuEvent& e : batched.events) {
        loops += e.type == kSpuEvEndLoop;
        ends += e.type == kSpuEvEndStop;
    }
    EXPECT_GT(loops, 10);
    EXPECT_EQ(ends, 1);
    // Voices playing from the capture buffers hear this call's captures.
    expect_same(run_script(0x0800, false), run_script(0x0800, true));
}

// Three voices (a looping triangle at two pitches, noise on a third), one
// of them through reverb, with a main-volume sweep.
TEST_F(SpuTest, ScriptedMixOfThreeVoices) {
    const int tri[28] = {0, 1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5, -6, -7, -6, -5, -4, -3, -2, -1};
    put_block(0x1000, 0x01, 0x07, {});
    for (int i = 0; i < 28; ++i) spu_ram_data()[0x1002 + i / 2] |= uint8_t((tri[i] & 0xF) << ((i & 1) ? 4 : 0));
    setup_voice(0, 0x1000, 1144, 0x206A, 0x5FCC);  // 440 Hz
    setup_voice(1, 0x1000, 680, 0x206A, 0x5FCC);   // 262 Hz
    setup_voice(2, 0x1000, 0x1000, 0x00FF, 0x1FC0);
    w(0x00, 0x3000);
    w(0x02, 0x3000);
    w(0x10, 0x2000);
    w(0x12, 0x1000);
    w(0x20, 0x0200);
    w(0x22, 0x0200);
    w(0x194, 1u << 2);  // voice 2 plays noise
    w(0x198, 1u << 1);  // voice 1 into reverb
    w(0x184, 0x3000);
    w(0x186, 0x3000);
    w(0x1A2, 0xF000);
    const uint16_t reverb[] = {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0, 0x5280, 0x4EC0,
                               0x0904, 0x076B, 0x0824, 0x065F, 0x07A2, 0x0616, 0x076C, 0x05ED, 0x05EC, 0x042E,
                               0x050F, 0x0305, 0x0462, 0x02B7, 0x042F, 0x0265, 0x0264, 0x01B2, 0x0100, 0x0080,
                               0x8000, 0x8000};
    for (int i = 0; i < 32; ++i) w(0x1C0 + 2 * i, reverb[i]);
    w(0x180, 0xC001);  // exponential-increase sweep
    w(0x182, 0x3FFF);
    w(0x1AA, 0xC080 | (2 << 10));
    w(0x188, 0x7);
    std::vector<StereoSample> out(8820);
    for (size_t at = 0; at < out.size(); at += 2048) spu_mix(out.data() + at, int(std::min<size_t>(2048, out.size() - at)));

    // Figures checked against a plot of the output: both channels rise over
    // the first few milliseconds (attack and sweep) and then beat steadily;
    // the left channel crosses zero 176 times in the 0.2 s, the 440 Hz voice
    // dominating. The checksum was pinned after that.
    int peak_l = 0, peak_r = 0, crossings = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        peak_l = std::max(peak_l, std::abs(int(out[i].left)));
        peak_r = std::max(peak_r, std::abs(int(out[i].right)));
        if (i && (out[i - 1].left < 0) != (out[i].left < 0)) ++crossings;
    }
    EXPECT_GT(peak_l, 4000);
    EXPECT_GT(peak_r, 2000);
    EXPECT_LT(peak_l, 32767);
    EXPECT_GT(crossings, 150);
    EXPECT_LT(crossings, 250);
    int early = 0;
    for (size_t i = 0; i < 100; ++i) early = std::max(early, std::abs(int(out[i].left)));
    EXPECT_LT(early, peak_l / 4);
    EXPECT_EQ(hash_crc32(out.data(), out.size() * sizeof(StereoSample)), 0x47CEECA2u);
}

}  // namespace
