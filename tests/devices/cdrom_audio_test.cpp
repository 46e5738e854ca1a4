// Disc audio: the XA-ADPCM decoder, resampler and volume matrix on crafted
// input with values worked out by hand; the CD-audio FIFO's drop rule; CD
// audio play (bytes, cadence, reports, end of track) and XA sectors met by a
// running read (filter, mute, unsupported codings), seen through audio tap 1,
// which receives every frame the FIFO keeps.
#include "cdrom_fixture.h"
#include "devices/cdrom_diag.h"
#include "devices/cdrom_xa.h"
#include "devices/spu.h"
#include "platform/process.h"
#include "deadline.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace cdfix;

namespace {

// A sound group whose units all use parameter `param` and whose samples are
// given per unit (missing samples are 0).
struct Group {
    uint8_t bytes[128] = {};
    void param(int unit, uint8_t p) { bytes[4 + unit] = p; }
    void nibble(int unit, int k, int value) {
        uint8_t& b = bytes[16 + 4 * k + (unit >> 1)];
        const uint8_t n = uint8_t(value) & 0xF;
        b = (unit & 1) ? uint8_t((b & 0x0F) | n << 4) : uint8_t((b & 0xF0) | n);
    }
};

// 18 groups: the first is `first`, the rest silent with filter 0.
std::vector<uint8_t> sector_groups(const Group& first) {
    std::vector<uint8_t> g(kXaGroups * kXaGroupBytes, 0);
    std::memcpy(g.data(), first.bytes, 128);
    return g;
}

// The hand-worked group: unit 0 filter 0 shift 4, unit 1 filter 2 shift 0,
// unit 2 filter 0 shift 12, unit 3 filter 1 shift 12.
Group worked_group() {
    Group g;
    g.param(0, 0x08);
    g.nibble(0, 0, 1);
    g.nibble(0, 26, 1);
    g.nibble(0, 27, 2);
    g.param(1, 0x2C);
    g.nibble(1, 1, -3);
    g.param(2, 0x00);
    g.nibble(2, 0, 7);
    g.nibble(2, 1, -8);
    g.nibble(2, 26, 7);
    g.nibble(2, 27, 7);
    g.param(3, 0x10);
    g.nibble(3, 0, 7);
    return g;
}

std::vector<uint8_t> read_bytes(const fixture::fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(XaDecode, MonoSamplesWorkedByHand) {
    const auto groups = sector_groups(worked_group());
    std::vector<StereoSample> out(kXaMonoFrames);
    XaHistory h{};
    ASSERT_EQ(xa_decode_sector(groups.data(), false, &h, out.data()), kXaMonoFrames);
    // Unit 0: n << 4. Unit 1 continues the same history (newest 32, older
    // 16): (115*32 - 52*16 + 32) >> 6 = 45; -3 + (115*45 - 52*32 + 32) >> 6 =
    // 52; (115*52 - 52*45 + 32) >> 6 = 57. Unit 2: 7 << 12 and -8 << 12.
    // Unit 3: 28672 + (60*28672 + 32) >> 6 saturates; then
    // (60*32767 + 32) >> 6 = 30719.
    const struct {
        int frame;
        int16_t value;
    } cases[] = {{0, 16},      {1, 0},         {26, 16},     {27, 32},     {28, 45},     {29, 52},
                 {30, 57},     {56, 28672},    {57, -32768}, {82, 28672},  {83, 28672},  {84, 32767},
                 {85, 30719}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(out[c.frame].left, c.value);
        EXPECT_EQ(out[c.frame].right, c.value);
    }
    // After a mono sector the right history is the left one.
    EXPECT_EQ(h.h[2], h.h[0]);
    EXPECT_EQ(h.h[3], h.h[1]);
}

TEST(XaDecode, StereoPairsUnitsWithTheirOwnHistory) {
    const auto groups = sector_groups(worked_group());
    std::vector<StereoSample> out(kXaStereoFrames);
    XaHistory h{};
    ASSERT_EQ(xa_decode_sector(groups.data(), true, &h, out.data()), kXaStereoFrames);
    // Unit 1 is now the right channel with an empty history: 0, -3, then
    // (115*-3 + 32) >> 6 = -313 >> 6 = -5 (the shift rounds down).
    EXPECT_EQ(out[0].left, 16);
    EXPECT_EQ(out[0].right, 0);
    EXPECT_EQ(out[1].right, -3);
    EXPECT_EQ(out[2].right, -5);
    EXPECT_EQ(out[27].left, 32);
    // Units 2 and 3 make frames 28..55.
    EXPECT_EQ(out[28].left, 28672);
    EXPECT_EQ(out[29].left, -32768);
}

TEST(XaDecode, HistoryCarriesIntoTheNextSector) {
    // Filter 1 on a silent unit: the first sample is the history's
    // prediction, (60*1000 + 32) >> 6 = 938.
    Group g;
    for (int u = 0; u < 8; ++u) g.param(u, 0x1C);
    const auto groups = sector_groups(g);
    std::vector<StereoSample> out(kXaMonoFrames);
    XaHistory h{};
    h.h[0] = 1000;
    xa_decode_sector(groups.data(), false, &h, out.data());
    EXPECT_EQ(out[0].left, 938);
}

TEST(XaResample, FrameCountsAndInterpolation) {
    const struct {
        int in;
        int32_t rate;
        int out;
    } counts[] = {{kXaStereoFrames, 37800, 2352}, {kXaStereoFrames, 18900, 4704},
                  {kXaMonoFrames, 37800, 4704},   {kXaMonoFrames, 18900, 9408}};
    std::vector<StereoSample> in(kXaMonoFrames), out(kXaMaxOutFrames);
    for (int i = 0; i < kXaMonoFrames; ++i) in[i] = {int16_t(i * 700 % 30000), int16_t(-i)};
    for (const auto& c : counts) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(xa_resample(in.data(), c.in, c.rate, out.data()), c.out);
    }
    // 37,800 -> 44,100: steps of 6/7 of an input frame. Input 0, 700, 1400:
    // out[1] = 700*6/7 = 600; out[2] = 700 + 700*5/7 = 1200. Right: 0, -1,
    // -2: out[1] = -6/7 -> 0 (truncated), out[2] = -1 + -5/7 -> -1.
    xa_resample(in.data(), kXaStereoFrames, 37800, out.data());
    EXPECT_EQ(out[0].left, 0);
    EXPECT_EQ(out[1].left, 600);
    EXPECT_EQ(out[2].left, 1200);
    EXPECT_EQ(out[1].right, 0);
    EXPECT_EQ(out[2].right, -1);
    // The last input frame is held: the final output frame is the last input.
    EXPECT_EQ(out[2351].right, -2015);

    // Full-scale steps: -32768 to 32767 at phase 37,800 gives
    // -32768 + 65535*6/7 = 23404 (integer division of 2,477,223,000).
    const StereoSample edge[2] = {{-32768, 32767}, {32767, -32768}};
    StereoSample o[4];
    ASSERT_EQ(xa_resample(edge, 2, 37800, o), 3);
    EXPECT_EQ(o[1].left, 23404);
    EXPECT_EQ(o[1].right, -23405);
}

TEST(CdVolume, MatrixCases) {
    const struct {
        uint8_t v[4];
        StereoSample in, out;
    } cases[] = {
        {{0x80, 0, 0, 0x80}, {1234, -5678}, {1234, -5678}},      // unity: untouched
        {{0x40, 0, 0, 0x40}, {1000, -3}, {500, -2}},             // halves; arithmetic shift
        {{0, 0x80, 0x80, 0}, {100, -200}, {-200, 100}},          // channels swapped
        {{0x40, 0, 0x40, 0}, {1, 1}, {0, 0}},                    // each product shifted alone
        {{0xFF, 0, 0, 0xFF}, {30000, -30000}, {32767, -32768}},  // amplified and saturated
        {{0x80, 0x80, 0x80, 0x80}, {20000, 20000}, {32767, 32767}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.v[0]) << "," << int(c.v[1]) << "," << int(c.v[2]) << ","
                                        << int(c.v[3]));
        StereoSample f = c.in;
        cd_volume_matrix(c.v, &f, 1);
        EXPECT_EQ(f.left, c.out.left);
        EXPECT_EQ(f.right, c.out.right);
    }
}

TEST(XaSilence, RunsOf64ZeroFramesAreReported) {
    // Zero runs: frames 10..99 (90, reported), 131..170 (40, too short),
    // 200..16583 (16,384, length capped at 0x3FFF), one frame silent in
    // one channel only (not silence).
    std::vector<StereoSample> f(16600, StereoSample{5, -5});
    for (int i = 10; i < 100; ++i) f[i] = {0, 0};
    for (int i = 131; i < 171; ++i) f[i] = {0, 0};
    for (int i = 200; i < 16584; ++i) f[i] = {0, 0};
    for (int i = 16590; i < 16599; ++i) f[i] = {0, 7};
    spu_reset_audio_taps();
    xa_silence_scan(f.data(), int(f.size()), 1234, 1);
    SpuAudioEvent ev[4] = {};
    ASSERT_EQ(spu_get_audio_events(ev, 4), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ev[i].type, 9);
        EXPECT_EQ(ev[i].value, 1234);
    }
    EXPECT_EQ(ev[0].extra, 1u << 28 | 10u << 14 | 90u);
    // 200 << 14 = 3,276,800; the run of 16,384 shows as 0x3FFF.
    EXPECT_EQ(ev[1].extra, 1u << 28 | 200u << 14 | 0x3FFFu);
}

TEST(CdAudioFifo, OverflowDropsTheOldest) {
    spu_cd_audio_reset();
    spu_reset_audio_taps();
    std::vector<StereoSample> frames(400000);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = {int16_t(i), int16_t(i >> 16)};
    spu_cd_audio_push(frames.data(), int(frames.size()));
    SpuMixStats st{};
    spu_get_debug_status(&st);
    EXPECT_EQ(st.cd_fifo_fill, 352800u);
    EXPECT_EQ(st.cd_dropped, 47200u);
    // What is kept are the last frames.
    EXPECT_EQ(spu_tap_frame_count(1), 352800u);
    EXPECT_EQ(spu_tap_frame(1, 0).left, int16_t(47200));

    // Full FIFO plus 1,000 more: the 1,000 oldest go.
    spu_cd_audio_push(frames.data(), 1000);
    spu_get_debug_status(&st);
    EXPECT_EQ(st.cd_fifo_fill, 352800u);
    EXPECT_EQ(st.cd_dropped, 48200u);
    spu_cd_audio_reset();
    spu_get_debug_status(&st);
    EXPECT_EQ(st.cd_fifo_fill, 0u);
    EXPECT_EQ(st.cd_dropped, 0u);
}

// ---- CD audio through the drive --------------------------------------------

class CdAudio : public CdromTest {
public:
    void SetUp() override {
        CdromTest::SetUp();
        spu_reset_audio_taps();
    }
    // data track 1 (300 sectors), audio track 2 with a 150-sector pregap and
    // `audio` sectors after it, then optionally track 3: audio or data.
    enum class Third { None, Audio, Data };
    void mount_tracks(uint32_t audio, Third third) {
        fixture::write_file(dir / "data.bin", fixture::to_raw(fixture::make_iso(fixture::default_cnf(), 300)));
        track2 = fixture::audio_frames(150 + audio, 9);
        fixture::write_file(dir / "audio.bin", track2);
        std::string cue =
            "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
            "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n";
        if (third == Third::Audio) {
            fixture::write_file(dir / "t3.bin", fixture::audio_frames(10, 77));
            cue += "FILE \"t3.bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n";
        } else if (third == Third::Data) {
            fixture::write_file(dir / "t3.bin", fixture::to_raw(fixture::make_iso(fixture::default_cnf(), 32)));
            cue += "FILE \"t3.bin\" BINARY\n  TRACK 03 MODE2/2352\n    INDEX 01 00:00:00\n";
        }
        fixture::write_text(dir / "g.cue", cue);
        cdrom_reset_and_mount((dir / "g.cue").string().c_str());
        ASSERT_TRUE(cdrom_has_disc());
    }
    // Latches the four volume bytes (left to left, left to right, right to
    // left, right to right) and applies them.
    void set_volume(uint8_t ll, uint8_t lr, uint8_t rl, uint8_t rr) {
        bank(2);
        write(kReg2, ll);
        write(kReg3, lr);
        bank(3);
        write(kReg1, rr);
        write(kReg2, rl);
        write(kReg3, 0x20);
        bank(0);
    }
    // Left/right of frame i of track 2's file.
    StereoSample file_frame(size_t i) const {
        const uint8_t* p = track2.data() + 4 * i;
        return {int16_t(uint16_t(p[0] | p[1] << 8)), int16_t(uint16_t(p[2] | p[3] << 8))};
    }
    // The report's peak bytes for the sector at `lba` (track 2's file starts
    // at LBA 300).
    std::pair<uint8_t, uint8_t> peak_bytes(int32_t lba) const {
        int32_t peak = 0;
        for (size_t i = 0; i < 588; ++i)
            peak = std::max(peak, std::abs(int32_t(file_frame(size_t(lba - 300) * 588 + i).left)));
        peak = std::min(peak, 0x7FFF);
        return {uint8_t(peak & 0xFF), uint8_t((peak >> 8) & 0x7F)};
    }

    std::vector<uint8_t> track2;
};

TEST_F(CdAudio, PlayDeliversTheTrackOneSectorPer451584Cycles) {
    mount_tracks(20, Third::None);
    command(0x03, {0x02});
    ASSERT_EQ(next().first, 3);
    const uint64_t start = spu_tap_frame_count(1);
    const uint64_t played = cdrom_state().cdda_sectors;  // outlives resets
    // The Play took effect when the command ran; the wait for its response
    // is part of the first sector's time.
    run(451584 - 5000 - 1);
    EXPECT_EQ(spu_tap_frame_count(1), start);
    run(1);
    EXPECT_EQ(spu_tap_frame_count(1), start + 588);
    run(451584 * 2 - 1);
    EXPECT_EQ(spu_tap_frame_count(1), start + 2 * 588);
    run(1);
    ASSERT_EQ(spu_tap_frame_count(1), start + 3 * 588);
    // Track 2 starts 150 sectors into its file: its bytes, frame for frame.
    for (size_t i = 0; i < 3 * 588; ++i) {
        const StereoSample got = spu_tap_frame(1, start + i), want = file_frame(150 * 588 + i);
        ASSERT_EQ(got.left, want.left) << i;
        ASSERT_EQ(got.right, want.right) << i;
    }
    EXPECT_EQ(cdrom_state().cdda_sectors - played, 3u);
    EXPECT_EQ(spu_cd_audio_fill(), 3u * 588);
}

TEST_F(CdAudio, ReportsCarryThePosition) {
    mount_tracks(40, Third::None);
    command(0x0E, {0x04});
    next();
    command(0x03, {0x02});
    ASSERT_EQ(next().first, 3);
    // LBA 450 = absolute 00:08:00 (frame 0: absolute), LBA 460 = frame 10
    // (relative 00:00:10, seconds byte with bit 7), LBA 470 = frame 20.
    const struct {
        int32_t lba;
        uint8_t m, s, f;
    } want[] = {{450, 0x00, 0x08, 0x00}, {460, 0x00, 0x80, 0x10}, {470, 0x00, 0x08, 0x20}};
    for (const auto& w : want) {
        SCOPED_TRACE(w.lba);
        auto [type, bytes] = next();
        EXPECT_EQ(type, 1);
        auto [lo, hi] = peak_bytes(w.lba);
        EXPECT_EQ(bytes, (std::vector<uint8_t>{0x82, 0x02, 0x01, w.m, w.s, w.f, lo, hi}));
    }
}

TEST_F(CdAudio, ReportInThePregapHasIndexZero) {
    mount_tracks(20, Third::None);
    command(0x0E, {0x04});
    next();
    setloc(445);
    next();
    command(0x03);
    ASSERT_EQ(next().first, 3);
    // LBA 445: absolute frame 595 mod 75 = 70, tens odd: relative distance
    // |445 - 450| = 5, index 0.
    auto [type, bytes] = next();
    EXPECT_EQ(type, 1);
    auto [lo, hi] = peak_bytes(445);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x82, 0x02, 0x00, 0x00, 0x80, 0x05, lo, hi}));
}

TEST_F(CdAudio, ReportIsTakenBeforeMuting) {
    mount_tracks(20, Third::None);
    command(0x0E, {0x04});
    next();
    command(0x0B);  // Mute
    next();
    command(0x03, {0x02});
    next();
    const uint64_t start = spu_tap_frame_count(1);
    auto [type, bytes] = next();
    ASSERT_EQ(type, 1);
    ASSERT_EQ(bytes.size(), 8u);
    auto [lo, hi] = peak_bytes(450);
    ASSERT_NE(lo | hi, 0);
    EXPECT_EQ(bytes[6], lo);
    EXPECT_EQ(bytes[7], hi);
    // The FIFO got silence.
    ASSERT_GE(spu_tap_frame_count(1), start + 588);
    for (uint64_t i = start; i < start + 588; ++i) ASSERT_EQ(spu_tap_frame(1, i).left, 0);
}

TEST_F(CdAudio, EndOfTrack) {
    const struct {
        const char* name;
        uint8_t mode;
        Third third;
        uint64_t sectors;
    } cases[] = {
        {"auto-pause stops at the track's end", 0x02, Third::Audio, 20},
        {"runs on into the next audio track to the disc's end", 0x00, Third::Audio, 30},
        {"stops before a data track", 0x00, Third::Data, 20},
        {"last track", 0x00, Third::None, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mount_tracks(20, c.third);
        command(0x0E, {c.mode});
        next();
        command(0x03, {0x02});
        ASSERT_EQ(next().first, 3);
        const uint64_t before = cdrom_state().cdda_sectors;
        auto [type, bytes] = next(60'000'000);
        EXPECT_EQ(type, 4);
        EXPECT_EQ(bytes, std::vector<uint8_t>{0x02});  // playing bit clear
        EXPECT_EQ(cdrom_state().cdda_sectors - before, c.sectors);
        EXPECT_EQ(cdrom_state().cdda_playing, 0);
    }
}

TEST_F(CdAudio, AppliedVolumeScalesPlay) {
    mount_tracks(20, Third::None);
    // Left to right only: the left channel goes silent, the right carries
    // the left samples.
    set_volume(0x00, 0x80, 0x00, 0x00);
    command(0x03, {0x02});
    next();
    const uint64_t start = spu_tap_frame_count(1);
    run(451584);
    ASSERT_GE(spu_tap_frame_count(1), start + 588);
    for (size_t i = 0; i < 588; ++i) {
        const StereoSample got = spu_tap_frame(1, start + i);
        ASSERT_EQ(got.left, 0);
        ASSERT_EQ(got.right, file_frame(150 * 588 + i).left);
    }
    // Unity back for later tests (reset keeps the latch).
    set_volume(0x80, 0x00, 0x00, 0x80);
}

// ---- XA sectors through the read engine --------------------------------------

class XaRead : public CdromTest {
public:
    static constexpr int32_t kFirst = 40;
    void SetUp() override {
        CdromTest::SetUp();
        spu_reset_audio_taps();
    }
    // Raw data disc with 8 XA sectors at LBA 40..47 on file 1, channels 0
    // and 1 alternating; channel c's samples are all c + 1 (filter 0,
    // shift 0), so every decoded frame tells its channel.
    void mount_xa(uint8_t coding = 0x00) {
        auto raw = fixture::to_raw(fixture::make_iso(fixture::default_cnf(), 64));
        for (int i = 0; i < 8; ++i) {
            uint8_t* s = raw.data() + size_t(kFirst + i) * 2352;
            const uint8_t ch = uint8_t(i & 1);
            const uint8_t sub[4] = {1, ch, 0x64, coding};
            std::memcpy(s + 16, sub, 4);
            std::memcpy(s + 20, sub, 4);
            std::memset(s + 24, 0, 2328);
            for (int g = 0; g < kXaGroups; ++g) {
                uint8_t* group = s + 24 + g * 128;
                for (int u = 0; u < 8; ++u) group[4 + u] = 0x0C;
                std::memset(group + 16, (ch + 1) | (ch + 1) << 4, 112);
            }
        }
        fixture::write_file(dir / "xa.bin", raw);
        cdrom_reset_and_mount((dir / "xa.bin").string().c_str());
        ASSERT_TRUE(cdrom_has_disc());
    }
    // Reads LBA 40..47 (and no further) with `mode`.
    void read_xa(uint8_t mode) {
        command(0x0E, {mode});
        next();
        setloc(kFirst);
        next();
        command(0x06);
        next();
        // Data sectors the guest never takes are held; nothing waits on them.
        run_until(903168 + 8 * 451584 + 1000, [] { return cdrom_state().last_lba >= kFirst + 7; });
    }
    // Sector history records of LBA 40..47: {delivered, xa result}.
    std::vector<std::pair<int, int>> history() {
        uint64_t total = 0;
        const CdromSectorEntry* ring = cdrom_get_sector_history(&total);
        std::vector<std::pair<int, int>> out;
        for (uint64_t s = 0; s < total; ++s) {
            const CdromSectorEntry& e = ring[s % kCdromSectorEntries];
            if (e.lba >= kFirst && e.lba < kFirst + 8) out.push_back({e.delivered, e.xa_result});
        }
        return out;
    }
};

TEST_F(XaRead, FilterPassesOneChannelAndDeliversNeither) {
    mount_xa();
    command(0x0D, {1, 1});
    next();
    read_xa(0x48);
    // Four channel-1 sectors of 4,032 mono samples at 37,800 Hz: 4,704
    // frames each, all 2 in both channels.
    ASSERT_EQ(spu_tap_frame_count(1), 4u * 4704);
    for (uint64_t i = 0; i < spu_tap_frame_count(1); ++i) {
        ASSERT_EQ(spu_tap_frame(1, i).left, 2) << i;
        ASSERT_EQ(spu_tap_frame(1, i).right, 2) << i;
    }
    const std::vector<std::pair<int, int>> want = {{0, 0}, {0, 1}, {0, 0}, {0, 1},
                                                   {0, 0}, {0, 1}, {0, 0}, {0, 1}};
    EXPECT_EQ(history(), want);
    // The rejected ones are traced with their subheader.
    uint64_t total = 0;
    const CdromTraceEntry* trace = cdrom_get_trace(&total);
    int rejected = 0;
    for (uint64_t s = total > kCdromTraceEntries ? total - kCdromTraceEntries : 0; s < total; ++s) {
        const CdromTraceEntry& e = trace[s % kCdromTraceEntries];
        if (e.kind == 'a' && uint32_t(e.argument) == 0x01006400u) ++rejected;
    }
    EXPECT_EQ(rejected, 4);
    EXPECT_EQ(cdrom_state().xa_channel, 1);
}

TEST_F(XaRead, WithoutFilterEveryChannelPlays) {
    mount_xa();
    read_xa(0x40);
    ASSERT_EQ(spu_tap_frame_count(1), 8u * 4704);
    for (int s = 0; s < 8; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(spu_tap_frame(1, uint64_t(s) * 4704).left, (s & 1) + 1);
        EXPECT_EQ(spu_tap_frame(1, uint64_t(s) * 4704 + 4703).left, (s & 1) + 1);
    }
    EXPECT_EQ(history(), (std::vector<std::pair<int, int>>(8, {0, 1})));
}

TEST_F(XaRead, MutedOrUnsupportedSectorsAreData) {
    const struct {
        const char* name;
        uint8_t coding;
        bool mute;
        char trace;
    } cases[] = {{"muted", 0x00, true, 0}, {"8-bit samples", 0x10, false, 'X'}, {"rate code 2", 0x08, false, 'X'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spu_reset_audio_taps();
        mount_xa(c.coding);
        if (c.mute) {
            command(0x0B);
            next();
        }
        read_xa(0x40);
        EXPECT_EQ(spu_tap_frame_count(1), 0u);
        EXPECT_EQ(history(), (std::vector<std::pair<int, int>>(8, {1, 0})));
        if (c.trace) {
            uint64_t total = 0;
            const CdromTraceEntry* trace = cdrom_get_trace(&total);
            bool seen = false;
            for (uint64_t s = 0; s < total && s < kCdromTraceEntries; ++s)
                seen = seen || (trace[s].kind == c.trace && (uint32_t(trace[s].argument) & 0xFF) == c.coding);
            EXPECT_TRUE(seen);
        }
    }
}

TEST_F(XaRead, AudioSavedFieldsAreRangeChecked) {
    std::vector<uint8_t> block(kCdromStateSize);
    cdrom_save_state(block.data());
    // CD audio fields start at byte 4,828: playing, track, LBA, countdown,
    // report; the XA history follows the 8-byte sector count.
    auto put = [&](size_t at, int32_t v) { fixture::put_le32(block.data() + at, uint32_t(v)); };
    put(4828, 5);
    put(4832, 1000);
    put(4836, -7);
    put(4840, 0x7FFFFFFF);
    put(4844, 9);
    put(4856, 100000);
    put(4860, -100000);
    ASSERT_EQ(cdrom_load_state(block.data(), block.size()), 1);
    const CdromState& s = cdrom_state();
    EXPECT_EQ(s.cdda_playing, 1);
    EXPECT_EQ(s.cdda_track, 99);
    EXPECT_EQ(s.cdda_lba, 0);
    EXPECT_EQ(s.cdda_countdown, kCddaSectorCycles);
    EXPECT_EQ(s.cdda_report_pending, 1);
    EXPECT_EQ(s.xa_hist[0], 32767);
    EXPECT_EQ(s.xa_hist[1], -32768);
    cdrom_reset_and_mount(nullptr);
}

// ---- the disc builder's audio track and XA file, read back -------------------

TEST(DiscBuilderAudio, TrackAndXaSectorsReadBack) {
    fixture::TempDir dir;
    // A CD audio track of 100.5 sectors of distinct frames, and an XA file
    // of two channels: a sine on channel 0 and silence on channel 1.
    std::vector<uint8_t> pcm(size_t(588 * 100 + 294) * 4);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 13 + (i >> 9));
    fixture::write_file(dir / "cdda.raw", pcm);
    constexpr int kSamples = 4032 * 2 + 1000;
    std::vector<int16_t> sine(kSamples);
    std::vector<uint8_t> ch0(kSamples * 2), ch1(kSamples * 2, 0);
    for (int i = 0; i < kSamples; ++i) {
        sine[i] = int16_t(8000 * std::sin(i * 2 * 3.14159265358979 * 440 / 37800));
        ch0[2 * i] = uint8_t(sine[i]);
        ch0[2 * i + 1] = uint8_t(uint16_t(sine[i]) >> 8);
    }
    fixture::write_file(dir / "ch0.raw", ch0);
    fixture::write_file(dir / "ch1.raw", ch1);
    fixture::write_file(dir / "a.exe", std::vector<uint8_t>(3000, 0x5A));

    ProcessOptions o;
    o.argv = {KELVANE_PYTHON, KELVANE_MKDISC, "--iso", (dir / "d.iso").string(), "--bin", (dir / "d.bin").string(),
              "--cue", (dir / "d.cue").string(), "--file", "A.EXE=" + (dir / "a.exe").string(), "--xa",
              "MUSIC.XA=" + (dir / "ch0.raw").string() + "," + (dir / "ch1.raw").string(), "--audio",
              (dir / "cdda.raw").string()};
    o.output = ProcessOptions::Output::MergedPipe;
    std::string log;
    const ProcessResult r = platform_process_run(o, [&](const std::string& line) { log += line + "\n"; }, kEventDeadlineMs);
    ASSERT_TRUE(r.ok()) << r.error << log;

    DiscImage img;
    disc_image_init(&img);
    ASSERT_TRUE(disc_open(&img, (dir / "d.cue").string()));
    ASSERT_EQ(disc_track_count(&img), 2);
    EXPECT_FALSE(disc_track_is_audio(&img, 1));
    ASSERT_TRUE(disc_track_is_audio(&img, 2));
    const uint32_t data_sectors = uint32_t(read_bytes(dir / "d.iso").size() / 2048);
    EXPECT_EQ(disc_track_pregap_lba(&img, 2), data_sectors);
    const uint32_t start = disc_track_start_lba(&img, 2);
    EXPECT_EQ(start, data_sectors + 150);
    EXPECT_EQ(disc_total_sectors(&img), start + 101);

    // The pregap is silent; the track is the input, then zero padding.
    uint8_t raw[2352];
    ASSERT_TRUE(disc_read_raw_sector(&img, data_sectors, raw));
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 2352), std::vector<uint8_t>(2352, 0));
    for (uint32_t s = 0; s < 101; ++s) {
        ASSERT_TRUE(disc_read_raw_sector(&img, start + s, raw));
        for (size_t i = 0; i < 2352; ++i) {
            const size_t at = size_t(s) * 2352 + i;
            ASSERT_EQ(raw[i], at < pcm.size() ? pcm[at] : 0) << s << ":" << i;
        }
    }

    // The XA file: 3 rounds of 8 interleaved Form 2 sectors.
    IsoDirEntry xa;
    ASSERT_TRUE(disc_iso_find(&img, "MUSIC.XA", &xa));
    ASSERT_EQ(xa.size, 24u * 2048);
    XaHistory h{};
    std::vector<StereoSample> decoded;
    for (uint32_t i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const uint32_t lba = xa.extent + i;
        ASSERT_TRUE(disc_read_raw_sector(&img, lba, raw));
        const uint32_t a = lba + 150;
        EXPECT_EQ(raw[12], fixture::bcd(a / 4500));
        EXPECT_EQ(raw[13], fixture::bcd((a / 75) % 60));
        EXPECT_EQ(raw[14], fixture::bcd(a % 75));
        EXPECT_EQ(raw[15], 2);
        const uint8_t submode = i == 23 ? 0xE5 : 0x64;
        const std::vector<uint8_t> sub = {1, uint8_t(i % 8), submode, 0x00};
        EXPECT_EQ(std::vector<uint8_t>(raw + 16, raw + 20), sub);
        EXPECT_EQ(std::vector<uint8_t>(raw + 20, raw + 24), sub);
        if (i % 8 == 0) {
            std::vector<StereoSample> out(kXaMonoFrames);
            xa_decode_sector(raw + kXaDataOffset, false, &h, out.data());
            decoded.insert(decoded.end(), out.begin(), out.end());
        } else {
            // Channel 1 was given silence, channels 2..7 are filled with it.
            std::vector<StereoSample> out(kXaMonoFrames);
            XaHistory quiet{};
            xa_decode_sector(raw + kXaDataOffset, false, &quiet, out.data());
            for (const StereoSample& f : out) ASSERT_EQ(f.left, 0);
        }
    }
    // Channel 0 comes back as the sine it was made from, within the 4-bit
    // coding's error, then silence.
    ASSERT_EQ(decoded.size(), 3u * 4032);
    int worst = 0;
    for (int i = 0; i < kSamples; ++i) worst = std::max(worst, std::abs(decoded[size_t(i)].left - sine[size_t(i)]));
    EXPECT_LT(worst, 400);
    for (size_t i = kSamples + 64; i < decoded.size(); ++i) ASSERT_LT(std::abs(decoded[i].left), 64) << i;
    disc_close(&img);
    disc_image_destroy(&img);
}
