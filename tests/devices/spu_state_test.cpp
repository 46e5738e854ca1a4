// The SPU's save-state block, the CD-audio FIFO, the audio taps with their
// WAV dumps and the audio event ring.
#include "spu_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

using namespace spu_test;
namespace fs = std::filesystem;

namespace {

// A playing SPU with state in every part of the block.
void make_busy_spu() {
    // The block repeats itself, so both voices are still playing when the state is saved. Filter 2
    // predicts from earlier samples, which gives the decoder history non-zero values to save.
    put_block(0x1000, 0x20, 0x07, {3, 5, 7, 1});
    setup_voice(0, 0x1000, 0x0C00);
    setup_voice(5, 0x1000, 0x2000, 0x7F00, 0x0000);
    w(0x182, 0x9001);
    w(0x1A2, 0xE000);
    w(0x1AA, 0xC080);
    // One write starts both voices together; key_on() would need a write for each.
    w(0x188, (1u << 0) | (1u << 5));
    // An odd number of frames stops reverb between the two halves of its two-frame cycle. The
    // capture position moves 2 bytes a frame, so it ends at 154.
    StereoSample out[77];
    spu_mix(out, 77);
}

TEST_F(SpuTest, SaveStateRoundTrips) {
    // 512 register bytes, 24 voices of 106 bytes and a 64-byte tail make 3120. This holds only
    // while no CD audio is queued, since queued frames lengthen the block.
    ASSERT_EQ(spu_state_size(), 3120u);
    make_busy_spu();
    std::vector<uint8_t> a(spu_state_size());
    spu_save_state(a.data());
    // Sound RAM is not in the block, so it is kept separately. The copy must come before the next
    // mix, which writes captures and reverb into RAM.
    std::vector<uint8_t> ram(spu_ram_data(), spu_ram_data() + spu_ram_size());
    StereoSample next_before[40];
    spu_mix(next_before, 40);

    // Without this reset, a field the load forgot would still hold its old value and the
    // comparison would pass.
    spu_reset();
    ASSERT_EQ(spu_load_state(a.data(), a.size()), 1);
    std::copy(ram.begin(), ram.end(), spu_ram_data());
    std::vector<uint8_t> b(spu_state_size());
    // Saved again before mixing, because a mix moves the voices and positions on.
    spu_save_state(b.data());
    EXPECT_EQ(a, b);
    // The restored SPU goes on exactly as the saved one did.
    StereoSample next_after[40];
    spu_mix(next_after, 40);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(next_after[i].left, next_before[i].left) << i;
        EXPECT_EQ(next_after[i].right, next_before[i].right) << i;
    }
}

// Stores v at byte offset `at`, lowest byte first: 0x80002 becomes 02 00 08 00. The caller keeps
// at + 3 inside the vector.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

TEST_F(SpuTest, DamagedSaveStateIsRefusedAndChangesNothing) {
    make_busy_spu();
    std::vector<uint8_t> good(spu_state_size());
    spu_save_state(good.data());
    // Offsets in the block: registers (512 bytes), then 24 voices of 106
    // bytes (on, addr, repeat_addr, 28 + 3 samples, pos, ...), then the
    // transfer, interrupt, noise, reverb and capture fields.
    constexpr size_t kVoice0 = 512, kVoice5 = 512 + 5 * 106, kTail = 512 + 24 * 106;
    // The fields are packed without padding, so offsets can be odd, as kTail + 27 is. In a voice,
    // three 4-byte fields and 31 two-byte samples come before the block position: 12 + 62 = 74.
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"voice address past sound RAM", kVoice0 + 4, 0x80000},
        {"negative repeat address", kVoice5 + 8, 0xFFFFFFF0u},
        {"block position past the block", kVoice0 + 74, 29},
        {"negative block position", kVoice5 + 74, 0xFFFFFFFFu},
        {"transfer address past sound RAM", kTail, 0x80000},
        {"reverb position past sound RAM", kTail + 27, 0x80002},
        {"odd capture position", kTail + 48, 0x101},
        {"capture position past the buffer", kTail + 48, 0x400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy each time leaves one damaged field per case, so a refusal can only come
        // from that field.
        std::vector<uint8_t> bad = good;
        put32(bad, c.at, c.value);
        std::vector<uint8_t> before(spu_state_size());
        spu_save_state(before.data());
        EXPECT_EQ(spu_load_state(bad.data(), bad.size()), 0);
        std::vector<uint8_t> after(spu_state_size());
        spu_save_state(after.data());
        // A load that stored fields as it went and then met the bad one would differ here; every
        // check has to come before the first store.
        EXPECT_EQ(before, after);
    }
    // A short or long block is refused; the intact one loads.
    EXPECT_EQ(spu_load_state(good.data(), 3119), 0);
    // One byte past 3120 is too short for the 4-byte count that opens a CD-audio tail.
    good.push_back(0);
    EXPECT_EQ(spu_load_state(good.data(), good.size()), 0);
    EXPECT_EQ(spu_load_state(good.data(), 3120), 1);
}

TEST_F(SpuTest, CdFifoDropsTheOldestFramesWhenFull) {
    // Eight seconds at 44,100 frames a second.
    constexpr int kFifo = 352800;
    spu_reset_audio_taps();
    std::vector<StereoSample> frames(kFifo + 10);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = {int16_t(i & 0x7FFF), int16_t(-(int(i) & 0x7FFF))};
    // 20 + 352,790 frames is 10 more than fit, so frames 0 to 9 are dropped and the first one left
    // has 10 as its left sample.
    spu_cd_audio_push(frames.data(), 20);
    spu_cd_audio_push(frames.data() + 20, kFifo - 10);
    EXPECT_EQ(spu_cd_audio_fill(), uint32_t(kFifo));
    SpuMixStats st{};
    spu_get_debug_status(&st);
    EXPECT_EQ(st.cd_dropped, 10u);
    EXPECT_EQ(st.cd_pushed, uint64_t(kFifo + 10));
    StereoSample first{};
    ASSERT_TRUE(spu_detail::cd_fifo_pop(&first, true));
    EXPECT_EQ(first.left, 10);
    // Tap 1 saw every frame pushed.
    EXPECT_EQ(spu_tap_frame_count(1), uint64_t(kFifo + 10));
    spu_cd_audio_reset();
    EXPECT_EQ(spu_cd_audio_fill(), 0u);
    EXPECT_FALSE(spu_detail::cd_fifo_pop(&first, true));
}

struct TapDir {
    // The process id keeps test processes running at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("kelvane_spu_taps_" + std::to_string(getpid()));
    TapDir() { fs::create_directories(dir); }
    ~TapDir() {
        // The error_code form does not throw on a file system error; an exception leaving this
        // destructor would end the test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A file that cannot be opened gives an empty string, which the callers' size checks catch.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SpuTest, WavDumpOfATap) {
    spu_reset_audio_taps();
    TapDir d;
    const fs::path wav = d.dir / "tap0.wav";
    EXPECT_EQ(spu_tap_write_wav(0, wav.c_str(), -1, 0), -1);  // nothing pushed yet
    StereoSample frames[10];
    for (int i = 0; i < 10; ++i) frames[i] = {int16_t(i * 100), int16_t(-i * 100)};
    spu_tap_push(0, frames, 10);
    EXPECT_EQ(spu_tap_write_wav(0, wav.c_str(), -1, 0), 10);
    const std::string bytes = read_all(wav);
    // A 44-byte header and 10 frames of 4 bytes. The assertion stops the test here, before the
    // fixed offsets below could run past a shorter string.
    ASSERT_EQ(bytes.size(), 84u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(bytes.substr(36, 4), "data");
    // Each char goes through uint8_t first: where char is signed, a byte of 0x80 or more would
    // otherwise fill the upper bits with ones.
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
               uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
    };
    EXPECT_EQ(u32(4), 36u + 40u);
    EXPECT_EQ(u32(24), 44100u);
    EXPECT_EQ(u32(40), 40u);
    // Left is in the low half, right in the high half: 900 is 0x0384 and -900 is 0xFC7C, so the
    // word is 0xFC7C0384.
    EXPECT_EQ(u32(44 + 4 * 9), uint32_t(uint16_t(900)) | uint32_t(uint16_t(-900)) << 16);
    // A count of 0 means up to the newest frame, so start 3 of 10 gives 7. A start at the end has
    // nothing to write and fails, while a count that is too large is cut to what exists.
    struct Case {
        int64_t start, count, result;
    } cases[] = {{10, 0, -1}, {3, 0, 7}, {3, 2, 2}, {-1, 4, 4}, {-1, 50, 10}};
    for (const Case& c : cases) EXPECT_EQ(spu_tap_write_wav(0, wav.c_str(), c.start, c.count), c.result) << c.start;
    EXPECT_EQ(spu_tap_write_wav(4, wav.c_str(), -1, 0), -1);
    EXPECT_EQ(spu_tap_write_wav(0, "", -1, 0), -1);
    // Missing parent directories are not created; the dump fails.
    EXPECT_EQ(spu_tap_write_wav(0, (d.dir / "no" / "such.wav").c_str(), -1, 0), -1);
}

TEST_F(SpuTest, TapKeepsTheNewestFramesAndCountsLevels) {
    spu_reset_audio_taps();
    std::vector<StereoSample> frames(1 << 16);
    // Over 65,536 frames the left sample takes every 16-bit value once, which makes the level
    // counts below exact.
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = {int16_t(i), 0};
    // The tap's size is a multiple of 65,536, so these pushes fill it exactly and the single frame
    // after them lands in slot 0.
    for (uint32_t k = 0; k < kSpuTapFrames / frames.size(); ++k) spu_tap_push(3, frames.data(), int(frames.size()));
    const StereoSample one{-32768, 5};
    spu_tap_push(3, &one, 1);
    EXPECT_EQ(spu_tap_frame_count(3), uint64_t(kSpuTapFrames) + 1);
    // The oldest frame was overwritten; a dump from 0 begins at frame 1.
    EXPECT_EQ(spu_tap_frame(3, 0).left, -32768);
    TapDir d;
    const fs::path wav = d.dir / "tap3.wav";
    EXPECT_EQ(spu_tap_write_wav(3, wav.c_str(), 0, 1), 1);
    const std::string bytes = read_all(wav);
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(uint8_t(bytes[44]), 1);  // frame 1's left sample
    SpuAudioStats st{};
    spu_get_audio_stats(&st);
    // The magnitude of -32768 does not fit in 16 bits, so the peak needs a wider type.
    EXPECT_EQ(st.peak[3], 32768);
    // Each pass has one silent frame, the one with left 0; the extra frame adds 1.
    EXPECT_EQ(st.nonsilent[3], uint64_t(kSpuTapFrames) - kSpuTapFrames / frames.size() + 1);
    // Loud means a magnitude above 256: the values -256 to 256 are the 513 frames of each pass
    // left out.
    EXPECT_EQ(st.loud[3], uint64_t(kSpuTapFrames / frames.size()) * (frames.size() - 513) + 1);
    // A reset zeroes the counters but keeps the rate.
    spu_tap_set_rate(3, 48000);
    spu_reset_audio_taps();
    EXPECT_EQ(spu_tap_frame_count(3), 0u);
    EXPECT_EQ(spu_tap_rate(3), 48000);
    EXPECT_EQ(spu_tap_rate(9), 44100);
    // The rate outlives a reset, so it is put back for the tests that follow in this process.
    spu_tap_set_rate(3, 44100);
}

TEST_F(SpuTest, MixFeedsTheOutputAndDryTaps) {
    spu_reset_audio_taps();
    StereoSample out[300];
    spu_mix(out, 300);  // SPU off: the output tap only
    EXPECT_EQ(spu_tap_frame_count(0), 300u);
    EXPECT_EQ(spu_tap_frame_count(3), 0u);
    w(0x1AA, 0x8000);
    spu_mix(out, 300);
    // 300 and not 600: the call made while the SPU was off added nothing to the dry tap.
    EXPECT_EQ(spu_tap_frame_count(3), 300u);
    // Register writes are audio events of type 1 with address and value.
    std::vector<SpuAudioEvent> ev(4);
    ev.resize(spu_get_audio_events(ev.data(), ev.size()));
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().type, 1);
    EXPECT_EQ(uint32_t(ev.back().value), 0x1F801DAAu);
    EXPECT_EQ(ev.back().extra, 0x8000u);
    EXPECT_EQ(std::string(spu_audio_event_name(ev.back().type)), "REG");
}

TEST_F(SpuTest, AudioEventStatisticsKeepTheRenderExtremes) {
    spu_reset_audio_taps();
    SpuAudioStats st{};
    spu_get_audio_stats(&st);
    // With no renders yet the minimum reads 0, but that 0 must not take part in later comparisons,
    // or 120 could never replace it.
    EXPECT_EQ(st.render_extra_min, 0u);
    spu_audio_event(2, 735, 180);
    // The smallest value comes in the middle, so keeping just the first or the last would fail.
    spu_audio_event(2, 735, 120);
    spu_audio_event(2, 735, 200);
    // Type 4 counts as an underrun, not a render; its extra value of 1 must leave the minimum at
    // 120.
    spu_audio_event(4, 3, 1);
    spu_get_audio_stats(&st);
    EXPECT_EQ(st.renders, 3u);
    EXPECT_EQ(st.underruns, 1u);
    EXPECT_EQ(st.render_extra_min, 120u);
    EXPECT_EQ(st.render_extra_max, 200u);
    EXPECT_EQ(st.events, 4u);
}

}  // namespace

// CD audio still queued for the mix travels with the block, so a load plays
// on with it; a tail whose count does not match its length is refused.
TEST_F(SpuTest, SaveStateCarriesQueuedCdAudio) {
    spu_cd_audio_reset();
    const StereoSample queued[3] = {{100, -100}, {200, -200}, {300, -300}};
    spu_cd_audio_push(queued, 3);
    // The size depends on the queue, so it is asked for after the push: a 4-byte count and 4 bytes
    // a frame follow the fixed part.
    std::vector<uint8_t> block(spu_state_size());
    ASSERT_EQ(block.size(), 3120u + 4 + 3 * 4);
    spu_save_state(block.data());

    spu_cd_audio_reset();
    ASSERT_EQ(spu_load_state(block.data(), block.size()), 1);
    StereoSample back[3] = {};
    ASSERT_EQ(spu_cd_audio_copy(back, 3), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].left, queued[i].left);
        EXPECT_EQ(back[i].right, queued[i].right);
    }

    // A count that claims more frames than the block holds.
    std::vector<uint8_t> bad = block;
    // The low byte of the count: 4 frames need 16 bytes, but only 12 follow.
    bad[3120] = 4;
    spu_cd_audio_reset();
    EXPECT_EQ(spu_load_state(bad.data(), bad.size()), 0);
    EXPECT_EQ(spu_cd_audio_fill(), 0u);
    // The bare block (nothing queued) empties the queue.
    spu_cd_audio_push(queued, 3);
    // The length passed ends the block before its tail, although the vector goes on. Three frames
    // are queued first so that the empty queue is the load's doing.
    EXPECT_EQ(spu_load_state(block.data(), 3120), 1);
    EXPECT_EQ(spu_cd_audio_fill(), 0u);
}
