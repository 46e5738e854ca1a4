// Voices: ADPCM blocks with their filters, shifts and loop flags, pitch,
// envelopes and sweeps, key on / key off and ENDX.
#include "spu_fixture.h"

#include <string>

using namespace spu_test;

namespace {

// Drives the SPU with hand-built ADPCM blocks and register writes, then compares decoded samples,
// envelope levels, live volumes and recorded events with exact values. A typical test puts a block
// in SPU RAM, sets up a voice, keys it on and steps it; volume sweeps advance through spu_mix, a
// frame at a time. A block has to be in RAM before the step that decodes it, and several table
// tests call spu_reset between cases to drop leftover state. Blocks take 16 bytes for 28 samples,
// so at pitch 0x1000 step 29 decodes the next one.
struct DecodeCase {
    const char* name;
    int primer_older, primer_newer;  // last two nibbles of a filter-0, shift-0 block before
    uint8_t header;
    std::initializer_list<int> nibbles;
    std::vector<int16_t> expect;
};

// Filters predict from the two previous samples in 64ths. Filter 1 after 4096 gives 4096 * 60 / 64
// = 3840, then 3840 * 60 / 64 = 3600. Filter 2 after 8192 and 4096 gives (4096 * 115 - 8192 * 52)
// / 64 = 704.
TEST_F(SpuTest, AdpcmBlocksDecodeWithEachFilterAndShift) {
    const DecodeCase cases[] = {
        {"filter 0 shift 0", 0, 0, 0x00, {1, 0xF, 7, 8}, {4096, -4096, 28672, -32768}},
        {"filter 0 shift 12", 0, 0, 0x0C, {7, 8, 1}, {7, -8, 1}},
        {"shift above 12 counts as 12", 0, 0, 0x0F, {7, 8}, {7, -8}},
        {"filter 1", 0, 1, 0x1C, {0, 0}, {3840, 3600}},
        {"filter 2", 2, 1, 0x2C, {0, 0}, {704, -2063}},
        {"filter 3", 0, 1, 0x3C, {0, 0}, {6272, 6084}},
        {"filter 4 saturates", 0, 7, 0x40, {7}, {32767}},
        {"filter 5 counts as 0", 0, 7, 0x5C, {3}, {3}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        spu_reset();
        put_block(0x1000, 0x00, 0, {});
        // Byte 15 holds samples 26 and 27, low nibble first, so the older sample goes in the low
        // half.
        spu_ram_data()[0x1000 + 15] = uint8_t((c.primer_older & 0xF) | (c.primer_newer & 0xF) << 4);
        put_block(0x1010, c.header, 0, c.nibbles);
        setup_voice(0, 0x1000, 0x1000);
        key_on(0);
        steps(0, 29);  // the primer's 28 samples, then the block under test is decoded
        // The address already points past the decoded block: 0x1010 + 16.
        ASSERT_EQ(voice(0).addr, 0x1020);
        for (size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(voice(0).samples()[i], c.expect[i]) << "sample " << i;
        // The primer's last samples are the interpolation history.
        EXPECT_EQ(voice(0).history()[2], int16_t(c.primer_newer << 12));
    }
}

TEST_F(SpuTest, LoopEndWithRepeatJumpsToTheRepeatAddress) {
    put_block(0x1000, 0x0C, 0x03, {1});
    put_block(0x2000, 0x0C, 0x00, {5});
    setup_voice(0, 0x1000, 0x1000);
    // The repeat register counts in units of 8 bytes. Flags 0x03 lack the loop-start bit 0x04, so
    // the block leaves this address alone.
    w(0xE, 0x2000 / 8);
    key_on(0);
    steps(0, 1);
    // ENDX is set when the loop-end block is decoded, before it plays.
    EXPECT_EQ(r(0x19C), 1u);
    steps(0, 28);
    EXPECT_EQ(voice(0).samples()[0], 5);
    EXPECT_EQ(voice(0).on, 1);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].type, kSpuEvEndLoop);
    EXPECT_EQ(ev[1].addr, 0x2000);
    // The next key-on clears the voice's ENDX bit.
    key_on(0);
    EXPECT_EQ(r(0x19C), 0u);
}

TEST_F(SpuTest, LoopEndWithoutRepeatStopsTheVoiceInThatSample) {
    put_block(0x1000, 0x00, 0x01, {});
    // Starting at byte 2 keeps the header and the end flag; a nibble of 3 at shift 0 decodes to
    // 12288.
    for (int i = 2; i < 16; ++i) spu_ram_data()[0x1000 + i] = 0x33;  // loud samples
    setup_voice(0, 0x1000, 0x1000, 0x00FF);
    key_on(0);
    int16_t out = 0;
    // Sample 28 must still be heard; the step after it would need a new block, so it returns 0 and
    // turns the voice off.
    for (int i = 0; i < 28; ++i) out = spu_voice_step(0);
    EXPECT_NE(out, 0);
    EXPECT_EQ(spu_voice_step(0), 0);
    EXPECT_EQ(voice(0).on, 0);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].type, kSpuEvEndStop);
}

TEST_F(SpuTest, LoopStartFlagSetsTheRepeatAddressAndRegister) {
    put_block(0x1000, 0x00, 0x00, {});
    put_block(0x1010, 0x00, 0x04, {});
    setup_voice(0, 0x1000, 0x3FFF);
    key_on(0);
    // Eight steps of 0x3FFF advance 131064 / 4096, past the 28 samples, and the ninth decodes the
    // flagged block at 0x1010.
    steps(0, 9);
    EXPECT_EQ(voice(0).repeat_addr, 0x1010);
    EXPECT_EQ(r(0xE), 0x1010 / 8);
}

// The counter has 12 fractional bits: three steps of 0x0800 make 0x1800, which is one sample with
// 0x800 left over. Masking to 14 bits turns 0x4000 into no movement and 0x5000 into 0x1000.
TEST_F(SpuTest, PitchAdvancesByItsLow14Bits) {
    struct Case {
        uint16_t pitch;
        int steps;
        int pos;
        int counter;
    } cases[] = {
        {0x1000, 5, 5, 0}, {0x4000, 5, 0, 0}, {0x5000, 5, 5, 0}, {0xFFFF, 1, 3, 0xFFF},
        {0x0800, 3, 1, 0x800}, {0x2000, 3, 6, 0}, {0x3FFF, 1, 3, 0xFFF},
        // Reaching the block's end stops the advance; the rest of the counter is kept.
        {0x3FFF, 8, 28, 0x3FFF * 8 - 28 * 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch);
        spu_reset();
        put_block(0x1000, 0x00, 0x00, {});
        setup_voice(0, 0x1000, c.pitch);
        key_on(0);
        steps(0, c.steps);
        EXPECT_EQ(voice(0).pos, c.pos);
        EXPECT_EQ(voice(0).pitch_counter, c.counter);
    }
}

// Bits 8 to 14 of adsr1 are the attack rate: the low two bits lower the step from 7 towards 4, the
// rest is the shift. Rate 40 adds 7 << 1 = 14 per sample, so ten samples reach 140; rate 47 adds 4
// and reaches 40.
TEST_F(SpuTest, AttackRatesAtTheTableEdges) {
    struct Case {
        const char* name;
        uint16_t adsr1;
        int steps;
        int16_t level;
        uint8_t phase;
    } cases[] = {
        {"rate 0, one step", 0x00FF, 1, 14336, 0},
        {"rate 0 saturates at 0x7FFF", 0x00FF, 3, 0x7FFF, 0},
        {"full level moves to decay at the next step", 0x00FF, 4, 0x7FFF, 1},
        {"rate 40 (shift 10)", 0x28FF, 10, 140, 0},
        {"rate 44 (shift 11)", 0x2CFF, 10, 70, 0},
        {"rate 47", 0x2FFF, 10, 40, 0},
        {"rate 48 (shift 12) halves the increment", 0x30FF, 10, 35, 0},
        {"rate 124 advances once per 0x8000 samples", 0x7CFF, 0x7FFF, 0, 0},
        {"rate 124 after 0x8000 samples", 0x7CFF, 0x8000, 7, 0},
        {"rate 127 never advances", 0x7FFF, 2000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spu_reset();
        // Flags 0x07 make the block loop onto itself, which keeps the voice on through the
        // 0x8000-sample cases.
        put_block(0x1000, 0x00, 0x07, {});
        setup_voice(0, 0x1000, 0x1000, c.adsr1);
        key_on(0);
        steps(0, c.steps);
        EXPECT_EQ(int16_t(r(0xC)), c.level);
        EXPECT_EQ(voice(0).env_phase, c.phase);
    }
}

// One decay step takes 0x7FFF to 0x3FFF. Sustain nibble 0xF sets the threshold at 16 * 0x800 =
// 0x8000, so the phase moves on to sustain; nibble 6 sets it at 7 * 0x800 = 0x3800, which is still
// below the level, so decay goes on.
TEST_F(SpuTest, EnvelopeShapesAndLimits) {
    put_block(0x1000, 0x00, 0x07, {});
    struct Case {
        const char* name;
        uint16_t adsr1, adsr2;
        // 0 is attack, 1 decay, 2 sustain and 3 release.
        uint8_t phase;
        int16_t start;
        int steps;
        int16_t level;
        uint8_t phase_after;
    } cases[] = {
        // Exponential attack above 0x5FFF with rate < 40: a quarter step.
        {"exponential attack", 0x80FF, 0x1FC0, 0, 0x6000, 1, 0x6000 + (14336 >> 2), 0},
        // Decay is exponential; below the sustain level it becomes sustain.
        {"decay to sustain", 0x000F, 0x1FC0, 1, 0x7FFF, 1, 0x7FFF - 16384, 2},
        {"decay above sustain level", 0x0006, 0x1FC0, 1, 0x7FFF, 1, 0x7FFF - 16384, 1},
        {"sustain increase saturates", 0x00FF, 0x0000, 2, 0x7000, 1, 0x7FFF, 2},
        {"sustain decrease stops at 0", 0x00FF, 0x4000, 2, 100, 1, 0, 2},
        {"sustain at rate 127 holds", 0x00FF, 0xDFC0, 2, 0x5000, 500, 0x5000, 2},
        {"sustain at rate 126 moves", 0x00FF, 0x5F80, 2, 0x5000, 0x8000, 0x5000 - 6, 2},
        {"linear release stops at 0", 0x00FF, 0x0000, 3, 0x100, 1, 0, 3},
        {"exponential release", 0x00FF, 0x0020, 3, 0x4000, 1, 0x4000 - 0x2000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup_voice(0, 0x1000, 0x1000, c.adsr1, c.adsr2);
        // Key on restarts the envelope, so the case's phase and level have to be set after it.
        key_on(0);
        voice(0).env_phase = c.phase;
        voice(0).env_level = c.start;
        steps(0, c.steps);
        EXPECT_EQ(voice(0).env_level, c.level);
        EXPECT_EQ(voice(0).env_phase, c.phase_after);
    }
}

TEST_F(SpuTest, KeyOffStartsReleaseAndTheVoiceEndsAtLevelZero) {
    put_block(0x1000, 0x00, 0x07, {});
    // Release rate 0 (linear): -8 << 11 per sample.
    setup_voice(0, 0x1000, 0x1000, 0x00FF, 0x0000);
    key_on(0);
    // The attack climbs 14336, 28672, then is capped at 0x7FFF.
    steps(0, 3);
    ASSERT_EQ(voice(0).env_level, 0x7FFF);
    w(0x18C, 1);
    EXPECT_EQ(voice(0).env_phase, 3);
    steps(0, 1);
    EXPECT_EQ(voice(0).env_level, 0x7FFF - 16384);
    EXPECT_EQ(voice(0).on, 1);
    // 16383 - 16384 falls below 0, which ends the voice within this step.
    steps(0, 1);
    EXPECT_EQ(voice(0).on, 0);
    // Key off on a voice that is off records nothing.
    const size_t before = events().size();
    w(0x18C, 1);
    EXPECT_EQ(events().size(), before);
    const auto ev = events();
    EXPECT_EQ(ev[0].type, kSpuEvKeyOn);
    EXPECT_EQ(ev[1].type, kSpuEvKeyOff);
    EXPECT_EQ(std::string(spu_event_name(ev[1].type)), "KEYOFF");
}

TEST_F(SpuTest, KeyOnHighHalfReachesVoices16To23) {
    put_block(0x1000, 0x00, 0x07, {});
    setup_voice(20, 0x1000, 0x1000);
    // Bit 0 of this half is voice 16, so bit 4 is voice 20.
    w(0x18A, 1u << 4);
    EXPECT_EQ(voice(20).on, 1);
    EXPECT_EQ(voice(20).addr, 0x1000);
    SpuRegSnapshot s{};
    spu_get_register_snapshot(&s);
    EXPECT_EQ(s.kon, 1u << 20);
    EXPECT_EQ(s.voices_on, 1u << 20);
}

// Bit 15 selects a sweep, bit 13 a decrease and bit 12 the negative phase; the low seven bits are
// the rate. Rate 0 adds 14336 per frame, so two frames give 28672 and a third is capped.
TEST_F(SpuTest, VolumeSweepsStepTheLiveValue) {
    struct Case {
        const char* name;
        uint16_t reg;
        int frames;
        int16_t live;
    } cases[] = {
        {"linear increase, rate 0", 0x8000, 2, 28672},
        {"linear increase saturates", 0x8000, 3, 0x7FFF},
        {"negative phase", 0x9000, 1, -14336},
        {"decrease from 0 stays 0", 0xA000, 3, 0},
        {"rate 127 holds", 0x807F, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spu_reset();
        w(0x1AA, 0x8000);
        w(0x180, c.reg);
        std::vector<StereoSample> out(size_t(c.frames));
        spu_mix(out.data(), c.frames);
        // During a sweep the volume register reads back the live level, the same value as the
        // current-volume register.
        EXPECT_EQ(int16_t(r(0x180)), c.live);
        EXPECT_EQ(int16_t(r(0x1B8)), c.live);
    }
    // A fixed 0x4000 doubles to -32768; a sweep from there starts at the
    // largest level.
    spu_reset();
    w(0x1AA, 0x8000);
    w(0x180, 0x4000);
    EXPECT_EQ(int16_t(r(0x1B8)), -32768);
    w(0x180, 0xA000);
    StereoSample one[1];
    spu_mix(one, 1);
    EXPECT_EQ(int16_t(r(0x180)), 32767 - 16384);
    // Each frame uses the main volume from before its own sweep step: the
    // first frame of a sweep from 0 is silent.
    spu_reset();
    const StereoSample cd[2] = {{10000, 10000}, {10000, 10000}};
    spu_cd_audio_push(cd, 2);
    w(0x1B0, 0x7FFF);
    w(0x1B2, 0x7FFF);
    w(0x180, 0x8000);
    // Bit 0 lets the CD samples into the mix, the only sound source here.
    w(0x1AA, 0x8001);
    StereoSample out[2];
    spu_mix(out, 2);
    EXPECT_EQ(out[0].left, 0);
    // The CD volume turns 10000 into 9999, and the main volume after one sweep step, 14336, scales
    // that to 4374.
    EXPECT_EQ(out[1].left, (14336 * ((0x7FFF * 10000) >> 15)) >> 15);
    // Fixed volumes read back as written; the current volume is doubled.
    w(0x182, 0x1234);
    EXPECT_EQ(r(0x182), 0x1234);
    EXPECT_EQ(r(0x1BA), 0x2468);
}

TEST_F(SpuTest, CurrentEnvelopeRegisterReadsTheLevel) {
    put_block(0x1000, 0x00, 0x07, {});
    setup_voice(0, 0x1000, 0x1000);
    // Key on must discard this level; otherwise the first step would give 0x1111 + 14336 = 18705.
    w(0xC, 0x1111);
    key_on(0);
    steps(0, 1);
    EXPECT_EQ(r(0xC), 14336);
    w(0x0, 0x0100);
    EXPECT_EQ(r(0x200), 0x0200);
}

}  // namespace
