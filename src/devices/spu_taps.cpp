// The four audio taps (rings of recent audio: SPU output, CD audio in, host
// output, dry voice mix), their WAV dumps and the audio event ring. Tap 2
// is appended by the host's audio thread: each tap's counters are atomic,
// its frame count is published after the frames (release) and frames are
// whole 32-bit atomic words, so a dump racing with the writer reads either
// the old or the new frame.
#include "devices/spu_internal.h"
#include "platform/file_write.h"
#include "platform/heap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// The counters hold totals since the last reset, not ring positions. A frame's slot is its total
// index masked with kSpuTapFrames - 1, which requires the ring size to be a power of two.
struct AudioTap {
    // Null until tap_ring maps it. After a failed mapping it stays null and the next push tries
    // again.
    std::atomic<uint32_t>* ring = nullptr;
    std::atomic<uint64_t> pushed{0};
    std::atomic<uint64_t> nonsilent{0};
    std::atomic<uint64_t> loud{0};
    std::atomic<int32_t> peak{0};
    std::atomic<int32_t> rate{44100};
};
AudioTap g_taps[4];

// A tap's ring is mapped when the tap is first used, so the 16 MiB rings
// cost nothing while a tap is idle.
std::atomic<uint32_t>* tap_ring(uint32_t tap) {
    AudioTap& t = g_taps[tap];
    if (!t.ring)
        t.ring = static_cast<std::atomic<uint32_t>*>(platform_ring_alloc(size_t(kSpuTapFrames) * sizeof(uint32_t)));
    return t.ring;
}

// Left goes in the low half, right in the high half. The casts through uint16_t stop a negative
// left sample from sign-extending over the right one: left -1, right 2 gives 0x0002FFFF.
uint32_t pack(StereoSample s) { return uint16_t(s.left) | uint32_t(uint16_t(s.right)) << 16; }
StereoSample unpack(uint32_t w) { return {int16_t(uint16_t(w)), int16_t(uint16_t(w >> 16))}; }

// Must stay a power of two, because slots are found by masking with kAudioRing - 1.
constexpr size_t kAudioRing = 524288;
SpuAudioEvent* g_audio_events = nullptr;
uint64_t g_audio_total = 0;
uint32_t g_audio_frame = 0;
// Indexed directly by event type; only types 2 to 6 are counted, so entries 0 and 1 stay zero.
uint64_t g_type_counts[7] = {};
uint32_t g_render_max = 0, g_render_min = 0;
bool g_render_min_set = false;

// Writes the low byte first whatever the host's byte order, as WAV requires.
void put_u16(std::string& out, uint16_t v) {
    out += char(uint8_t(v));
    out += char(uint8_t(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
    put_u16(out, uint16_t(v));
    put_u16(out, uint16_t(v >> 16));
}

}  // namespace

namespace spu_detail {

// Tap 3 receives as many frames as tap 0 whenever the SPU is enabled, padded with silence where
// there is no dry mix. With 2,500 valid frames it gets 2,048 dry ones, then 256 and 196 silent
// ones. While the SPU is disabled tap 3 gets nothing, so the two counts drift apart.
void taps_feed_mix(const StereoSample* final_frames, const StereoSample* dry, int count, bool dry_valid,
                   bool spu_enabled) {
    spu_tap_push(0, final_frames, count);
    if (!spu_enabled) return;
    static const StereoSample silence[256] = {};
    int done = 0;
    if (dry_valid) {
        done = std::min(count, 2048);
        spu_tap_push(3, dry, done);
    }
    while (done < count) {
        const int n = std::min(count - done, 256);
        spu_tap_push(3, silence, n);
        done += n;
    }
}

}  // namespace spu_detail

// Each tap may have only one writer at a time: the total is loaded, used for the slots and stored
// back, so two concurrent pushes would overwrite each other's frames and lose counts.
void spu_tap_push(uint32_t tap, const StereoSample* frames, int count) {
    if (tap > 3 || !frames || count <= 0) return;
    AudioTap& t = g_taps[tap];
    std::atomic<uint32_t>* ring = tap_ring(tap);
    if (!ring) return;
    const uint64_t pushed = t.pushed.load(std::memory_order_relaxed);
    uint64_t nonsilent = 0, loud = 0;
    int32_t peak = t.peak.load(std::memory_order_relaxed);
    for (int k = 0; k < count; ++k)
        ring[(pushed + uint64_t(k)) & (kSpuTapFrames - 1)].store(pack(frames[k]), std::memory_order_relaxed);
    // The levels in a loop of their own, free of the atomic stores, which
    // the compiler can vectorise.
    for (int k = 0; k < count; ++k) {
        // Widening to 32 bits first lets -32,768 give a magnitude of 32,768, which does not fit in
        // int16_t.
        const int32_t m = std::max(std::abs(int32_t(frames[k].left)), std::abs(int32_t(frames[k].right)));
        nonsilent += m > 0;
        loud += m > 256;
        peak = std::max(peak, m);
    }
    t.nonsilent.fetch_add(nonsilent, std::memory_order_relaxed);
    t.loud.fetch_add(loud, std::memory_order_relaxed);
    t.peak.store(peak, std::memory_order_relaxed);
    // Stored last with release order, so a reader that acquires this total also sees the frame
    // words written above.
    t.pushed.store(pushed + uint64_t(count), std::memory_order_release);
}

void spu_tap_set_rate(uint32_t tap, int32_t rate) {
    if (tap <= 3 && rate != 0) g_taps[tap].rate.store(rate, std::memory_order_relaxed);
}

int32_t spu_tap_rate(uint32_t tap) { return tap > 3 ? 44100 : g_taps[tap].rate.load(std::memory_order_relaxed); }

uint64_t spu_tap_frame_count(uint32_t tap) {
    return tap > 3 ? 0 : g_taps[tap].pushed.load(std::memory_order_acquire);
}

// k is a total index, not a ring position. An index that has been overwritten yields the newer
// frame in that slot, so callers should stay within the last kSpuTapFrames of spu_tap_frame_count.
StereoSample spu_tap_frame(uint32_t tap, uint64_t k) {
    if (tap > 3 || !g_taps[tap].ring) return {0, 0};
    return unpack(g_taps[tap].ring[k & (kSpuTapFrames - 1)].load(std::memory_order_relaxed));
}

// Writes 16-bit stereo and returns the number of frames, or -1 on failure. A negative start means
// the oldest frame still held, and a count of zero or less, or one too large, means all that is
// available from there.
int64_t spu_tap_write_wav(uint32_t tap, const char* path, int64_t start, int64_t count) {
    if (tap > 3 || !path || !*path) return -1;
    const int64_t pushed = int64_t(spu_tap_frame_count(tap));
    if (pushed == 0 || !g_taps[tap].ring) return -1;
    const int64_t available = std::min<int64_t>(pushed, kSpuTapFrames);
    // With 5,000,000 frames pushed and 4,194,304 held in a 16 MiB ring, the oldest is 805,696, and
    // a start of 100 is moved up to it.
    const int64_t oldest = pushed - available;
    int64_t first = 0;
    if (start < 0) {
        first = oldest;
        if (count <= 0 || count > available) count = available;
    } else {
        first = std::max(start, oldest);
        if (first >= pushed) return -1;
        if (count <= 0 || count > pushed - first) count = pushed - first;
    }
    const uint32_t n = uint32_t(std::min<int64_t>(count, kSpuTapFrames));
    const uint32_t rate = uint32_t(spu_tap_rate(tap));
    std::string f;
    f.reserve(44 + size_t(n) * 4);
    f += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes minus 8, plus the data.
    // 1,000 frames give 4,036.
    put_u32(f, 36 + 4 * n);
    f += "WAVEfmt ";
    // The 16-byte format chunk: PCM, two channels, sample rate, bytes per second, 4 bytes per
    // frame, 16 bits per sample.
    put_u32(f, 16);
    put_u16(f, 1);
    put_u16(f, 2);
    put_u32(f, rate);
    put_u32(f, rate * 4);
    put_u16(f, 4);
    put_u16(f, 16);
    f += "data";
    put_u32(f, 4 * n);
    for (uint32_t i = 0; i < n; ++i)
        put_u32(f, g_taps[tap].ring[(uint64_t(first) + i) & (kSpuTapFrames - 1)].load(std::memory_order_relaxed));
    return platform_replace_file(path, f) ? int64_t(n) : -1;
}

// Clears the totals but not the ring contents or the rates; the old frames and events merely stop
// being counted. It also maps all four rings, so later pushes normally find theirs in place.
void spu_reset_audio_taps() {
    for (uint32_t i = 0; i < 4; ++i) {
        AudioTap& t = g_taps[i];
        tap_ring(i);
        t.pushed.store(0, std::memory_order_release);
        t.nonsilent.store(0);
        t.loud.store(0);
        t.peak.store(0);
    }
    g_audio_total = 0;
    g_audio_frame = 0;
    for (uint64_t& c : g_type_counts) c = 0;
    g_render_max = g_render_min = 0;
    g_render_min_set = false;
    spu_detail::set_voice_event_frame(0);
}

// ---- audio event ring ------------------------------------------------------

void spu_audio_event(uint32_t type, int32_t value, uint32_t extra) {
    if (!g_audio_events) {
        g_audio_events = static_cast<SpuAudioEvent*>(platform_ring_alloc(kAudioRing * sizeof(SpuAudioEvent)));
        // An event that finds no ring is dropped without being counted.
        if (!g_audio_events) return;
    }
    SpuAudioEvent& e = g_audio_events[g_audio_total & (kAudioRing - 1)];
    e.seq = g_audio_total++;
    e.tap0_frames = spu_tap_frame_count(0);
    e.frame = g_audio_frame;
    e.type = uint16_t(type);
    e.zero = 0;
    e.value = value;
    e.extra = extra;
    // The range test keeps other types, such as 7 to 10, out of the seven-entry table; they are
    // still recorded in the ring.
    if (type >= 2 && type <= 6) ++g_type_counts[type];
    if (type == 2) {
        g_render_max = std::max(g_render_max, extra);
        // The first render event seeds the minimum, since the initial 0 would otherwise remain the
        // smallest value.
        g_render_min = g_render_min_set ? std::min(g_render_min, extra) : extra;
        g_render_min_set = true;
    }
}

void spu_set_audio_event_frame(uint32_t frame) {
    g_audio_frame = frame;
    spu_detail::set_voice_event_frame(frame);
}

uint64_t spu_audio_event_count() { return g_audio_total; }

// Copies the newest events, oldest of them first, and returns how many. With 600,000 recorded and
// n = 1,000 it starts at event 599,000, which lies in slot 74,712.
size_t spu_get_audio_events(SpuAudioEvent* records, size_t n) {
    if (!records || !g_audio_events) return 0;
    const size_t take = size_t(std::min<uint64_t>(n, std::min<uint64_t>(g_audio_total, kAudioRing)));
    const uint64_t first = g_audio_total - take;
    for (size_t i = 0; i < take; ++i) records[i] = g_audio_events[(first + i) & (kAudioRing - 1)];
    return take;
}

void spu_get_audio_stats(SpuAudioStats* out) {
    if (!out) return;
    *out = SpuAudioStats{};
    for (int i = 0; i < 4; ++i) {
        out->pushed[i] = g_taps[i].pushed.load(std::memory_order_acquire);
        out->nonsilent[i] = g_taps[i].nonsilent.load(std::memory_order_relaxed);
        out->loud[i] = g_taps[i].loud.load(std::memory_order_relaxed);
        out->peak[i] = g_taps[i].peak.load(std::memory_order_relaxed);
    }
    out->renders = g_type_counts[2];
    out->skips = g_type_counts[3];
    out->underruns = g_type_counts[4];
    out->render_extra_max = g_render_max;
    out->render_extra_min = g_render_min_set ? g_render_min : 0;
    out->mutes = g_type_counts[5];
    out->unmutes = g_type_counts[6];
    out->events = g_audio_total;
}

// The returned strings are literals, so callers need not copy or free them. An unknown type gives
// an empty string, not null.
const char* spu_audio_event_name(uint16_t type) {
    switch (type) {
        case 1: return "REG";
        case 2: return "RENDER";
        case 3: return "SKIP";
        case 4: return "UNDERRUN";
        case 5: return "MUTE";
        case 6: return "UNMUTE";
        case 7: return "CD_PUSH";
        case 8: return "DMA";
        case 9: return "XA_ZERO";
        case 10: return "SINK_DROP";
        default: return "";
    }
}
