// Disc audio: CD audio tracks played by the Play command and XA-ADPCM
// sectors met by the read engine, both turned into 44,100 Hz stereo frames,
// scaled by the CD volume matrix and appended to the SPU's CD-audio FIFO.
#include "devices/cdrom_internal.h"
#include "devices/cdrom_xa.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace cdrom_detail;

namespace {

// Caps the work of one cdrom_tick_cdda call, so that a huge cycle step cannot play sectors without
// end.
constexpr int kCddaMaxSectorsPerCall = 16;
constexpr int32_t kOutRate = 44100;
constexpr int kSilentRun = 64;
constexpr uint32_t kAudioEvXaZero = 9;

// Predictor weights in 1/64 steps, picked by the filter number: filter 1 adds 60/64 of the
// previous sample, filter 2 adds 115/64 of it and takes off 52/64 of the one before.
constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};

int32_t sat16(int32_t v) { return std::clamp(v, -32768, 32767); }

// One sound unit of 28 samples from a group, through one channel's history.
void decode_unit(const uint8_t* group, int unit, int32_t* h1, int32_t* h2, int16_t* out) {
    // Bytes 4 to 11 of a group hold one parameter byte for each of the eight units; the samples
    // start at byte 16, four bytes to a row.
    const uint8_t p = group[4 + unit];
    const int filter = (p >> 4) & 3;
    const int range = p & 0xF;
    // A larger range means a finer step: range 0 shifts by 12, so nibble 7 becomes 28672. Without
    // the test, 13 to 15 would give a negative shift.
    const int shift = range > 12 ? 0 : 12 - range;
    for (int k = 0; k < 28; ++k) {
        const uint8_t byte = group[16 + 4 * k + (unit >> 1)];
        // The nibble is placed in the top half of a byte so that the int8_t cast extends its sign:
        // 0xF becomes 0xF0, which is -16, and the shift by 4 leaves -1.
        const int32_t nibble = int32_t(int8_t(uint8_t((unit & 1) ? (byte & 0xF0) : (byte << 4)))) >> 4;
        // The 32 rounds the division by 64. The clamped result is what enters the history, so
        // later predictions build on the sample really output.
        const int32_t x = sat16(nibble * (1 << shift) + ((kK0[filter] * *h1 + kK1[filter] * *h2 + 32) >> 6));
        *h2 = *h1;
        *h1 = x;
        out[k] = int16_t(x);
    }
}

uint32_t packed_subheader(const uint8_t* header) {
    return uint32_t(header[1]) << 24 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 8 | header[4];
}

// The 8-byte position report of one played CD audio sector.
void send_report(int32_t lba, const StereoSample* frames) {
    // An interrupt still waiting owns the response buffer, so this report is dropped rather than
    // written over it.
    if (g_cd.irq_type != 0) return;
    // Sector 0 lies at 00:02:00 on the disc, hence the 150. Only frames 0, 10, 20 and so on up to
    // 70 report, which makes eight reports per second of play.
    const int32_t a = std::max(lba + 150, 0);
    const int32_t f = a % 75;
    if (f % 10 != 0) return;
    const int32_t start = int32_t(cdrom_disc_track_start(g_cd.disc, g_cd.cdda_track));
    uint8_t* r = g_cd.response;
    r[0] = g_cd.status;
    r[1] = to_bcd(uint32_t(std::max(g_cd.cdda_track, 0)));
    r[2] = lba >= start ? 1 : 0;
    // Even tens give the absolute time, odd tens the time within the track. Sector 0 has a = 150
    // and f = 0 and reports 00:02:00; sector 10 has f = 10 and reports its distance from the track
    // start.
    if ((f / 10) % 2 == 0) {
        r[3] = to_bcd(uint32_t(a / 4500));
        r[4] = to_bcd(uint32_t((a % 4500) / 75));
        r[5] = to_bcd(uint32_t(f));
    } else {
        // Ahead of the track start the distance is still positive, so the time counts down to zero
        // there while r[2] stays 0. Bit 7 of the seconds byte marks a report as relative.
        const int32_t d = std::abs(lba - start);
        r[3] = to_bcd(uint32_t(d / 4500));
        r[4] = uint8_t(to_bcd(uint32_t((d % 4500) / 75)) | 0x80);
        r[5] = to_bcd(uint32_t(d % 75));
    }
    int32_t peak = 0;
    for (int i = 0; i < kCddaFramesPerSector; ++i) peak = std::max(peak, std::abs(int32_t(frames[i].left)));
    // The absolute value of -32768 is 32768, whose low 15 bits are all zero; without this limit
    // the loudest sample would report a peak of 0.
    peak = std::min(peak, 0x7FFF);
    r[6] = uint8_t(peak & 0xFF);
    r[7] = uint8_t((peak >> 8) & 0x7F);
    g_cd.response_pos = 0;
    g_cd.response_len = 8;
    cdrom_queue_irq(1);
}

// Where the playing track ends: the next track's pregap, or the lead-out.
int64_t track_end(int track) {
    const int count = cdrom_disc_track_count(g_cd.disc);
    if (track >= 1 && track < count) return cdrom_disc_track_pregap(g_cd.disc, track + 1);
    return cdrom_disc_total_sectors(g_cd.disc);
}

void play_one_sector() {
    static StereoSample frames[kCddaFramesPerSector];
    static uint8_t raw[kDiscRawSectorBytes];
    const int32_t lba = g_cd.cdda_lba;
    if (cdrom_read_raw_patched(g_cd.disc, lba, raw, sizeof raw)) {
        for (int i = 0; i < kCddaFramesPerSector; ++i) {
            const uint8_t* p = raw + 4 * i;
            frames[i].left = int16_t(uint16_t(p[0] | p[1] << 8));
            frames[i].right = int16_t(uint16_t(p[2] | p[3] << 8));
        }
    } else {
        // An unreadable sector plays as silence, and position and timing move on as usual.
        std::memset(frames, 0, sizeof frames);
    }
    // Sent before muting and volume are applied, so the peak describes the samples as read from
    // the disc.
    if (g_cd.mode & kCdModeReport) send_report(lba, frames);
    if (g_cd.muted) std::memset(frames, 0, sizeof frames);
    cd_volume_matrix(g_cd.volume_applied, frames, kCddaFramesPerSector);
    spu_cd_audio_push(frames, kCddaFramesPerSector);
    ++g_cd.cdda_sectors;
    cdrom_trace('a', 0, lba, uint8_t(g_cd.cdda_track));
    // Added, not assigned, so that an overshoot carries over: a countdown of -100 makes the next
    // sector due 100 cycles sooner.
    g_cd.cdda_countdown += kCddaSectorCycles;
    g_cd.cdda_lba = lba + 1;

    const int64_t end = track_end(g_cd.cdda_track);
    if (end == 0 || g_cd.cdda_lba >= end) {
        const int next = g_cd.cdda_track + 1;
        const bool stop = (g_cd.mode & kCdModeAutoPause) || next > cdrom_disc_track_count(g_cd.disc) ||
                          !cdrom_disc_track_is_audio(g_cd.disc, next);
        if (stop) {
            // The stop also clears cdda_report_pending, so the flag has to be set after it.
            // cdrom_tick_cdda then sends the end report.
            cdrom_cdda_stop();
            g_cd.status &= uint8_t(~kCdStatPlaying);
            g_cd.cdda_report_pending = 1;
        } else {
            g_cd.cdda_track = next;
        }
    }
}

}  // namespace

// h[0] and h[1] carry the left or mono history, h[2] and h[3] the right one. A group yields 112
// stereo frames or 224 mono ones, and the total is returned.
int xa_decode_sector(const uint8_t* groups, bool stereo, XaHistory* history, StereoSample* out) {
    int32_t* h = history->h;
    int16_t left[28], right[28];
    int n = 0;
    for (int g = 0; g < kXaGroups; ++g) {
        const uint8_t* group = groups + g * kXaGroupBytes;
        if (stereo) {
            for (int u = 0; u < 8; u += 2) {
                decode_unit(group, u, &h[0], &h[1], left);
                decode_unit(group, u + 1, &h[2], &h[3], right);
                for (int k = 0; k < 28; ++k) out[n++] = {left[k], right[k]};
            }
        } else {
            for (int u = 0; u < 8; ++u) {
                decode_unit(group, u, &h[0], &h[1], left);
                for (int k = 0; k < 28; ++k) out[n++] = {left[k], left[k]};
            }
        }
    }
    if (!stereo) {
        h[2] = h[0];
        h[3] = h[1];
    }
    return n;
}

// Linear interpolation with the phase counted in 1/44100 of an input frame. At 37800 the second
// output lies at phase 37800 of frame 0, the third at 75600, which is frame 1 with phase 31500.
// The last frame has no successor and is blended with itself.
int xa_resample(const StereoSample* in, int count, int32_t rate, StereoSample* out) {
    if (count <= 0 || rate <= 0) return 0;
    int k = 0;
    int32_t phase = 0;
    int n = 0;
    while (k < count && n < kXaMaxOutFrames) {
        const StereoSample a = in[k];
        const StereoSample b = k + 1 < count ? in[k + 1] : a;
        // A full-scale step times the phase passes 32 bits.
        out[n].left = int16_t(a.left + (int64_t(b.left) - a.left) * phase / kOutRate);
        out[n].right = int16_t(a.right + (int64_t(b.right) - a.right) * phase / kOutRate);
        ++n;
        phase += rate;
        if (phase >= kOutRate) {
            k += phase / kOutRate;
            phase %= kOutRate;
        }
    }
    return n;
}

// v[0] is left to left, v[1] left to right, v[2] right to left and v[3] right to right, with 0x80
// as unity. Both inputs are read before either is overwritten, since each output needs both.
void cd_volume_matrix(const uint8_t v[4], StereoSample* frames, int count) {
    if (v[0] == 0x80 && v[1] == 0 && v[2] == 0 && v[3] == 0x80) return;
    for (int i = 0; i < count; ++i) {
        const int32_t l = frames[i].left, r = frames[i].right;
        frames[i].left = int16_t(sat16(((l * v[0]) >> 7) + ((r * v[2]) >> 7)));
        frames[i].right = int16_t(sat16(((r * v[3]) >> 7) + ((l * v[1]) >> 7)));
    }
}

// Reports each run of at least 64 silent frames in one word: stage in the top four bits, first
// frame from bit 14, length below, capped at 16383. Stage 1, frame 2 and length 100 give
// 0x10008064.
void xa_silence_scan(const StereoSample* frames, int count, int32_t lba, uint32_t stage) {
    int i = 0;
    while (i < count) {
        if (frames[i].left != 0 || frames[i].right != 0) {
            ++i;
            continue;
        }
        const int first = i;
        while (i < count && frames[i].left == 0 && frames[i].right == 0) ++i;
        const int run = i - first;
        if (run >= kSilentRun)
            spu_audio_event(kAudioEvXaZero, lba,
                            stage << 28 | ((uint32_t(first) << 14) & 0xFFFFFFFu) | uint32_t(std::min(run, 0x3FFF)));
    }
}

void cdrom_tick_cdda(uint32_t cycles) {
    if (g_cd.cdda_playing) {
        // Computed in 64 bits and held at INT32_MIN, so that a large step cannot wrap the
        // countdown round to a positive value.
        g_cd.cdda_countdown = int32_t(std::max<int64_t>(int64_t(g_cd.cdda_countdown) - cycles, INT32_MIN));
        int played = 0;
        while (g_cd.cdda_playing && g_cd.cdda_countdown <= 0 && played < kCddaMaxSectorsPerCall) {
            play_one_sector();
            ++played;
        }
        // A backlog beyond one call's worth is dropped, not caught up.
        if (g_cd.cdda_playing && played == kCddaMaxSectorsPerCall && g_cd.cdda_countdown <= 0)
            g_cd.cdda_countdown = kCddaSectorCycles;
    }
    // Outside the block above because playing has already ended by now. The report waits until no
    // interrupt is outstanding, then sends the status byte with INT4.
    if (g_cd.cdda_report_pending && g_cd.irq_type == 0) {
        g_cd.cdda_report_pending = 0;
        g_cd.response[0] = g_cd.status;
        g_cd.response_pos = 0;
        g_cd.response_len = 1;
        cdrom_queue_irq(4);
    }
}

// Returns 1 only when the sector was decoded and queued as sound. It must be a Mode 2 sector with
// both the audio and the real-time submode bits (0x44) set.
int cdrom_decode_xa_sector(const uint8_t* raw, int32_t lba, const uint8_t* header) {
    if (!(g_cd.mode & kCdModeXaAdpcm) || g_cd.muted || !raw || !header || header[0] != 2 ||
        (header[3] & 0x44) != 0x44)
        return 0;
    const uint8_t file = header[1], channel = header[2], coding = header[4];
    // Sectors of other channels are turned away before the history is touched, so interleaved
    // streams do not disturb the one playing.
    if ((g_cd.mode & kCdModeXaFilter) && (file != g_cd.filter_file || channel != g_cd.filter_channel)) {
        cdrom_trace('a', 0, int32_t(packed_subheader(header)), 1);
        return 0;
    }
    const int rate_code = (coding >> 2) & 3;
    // Rate code 0 is 37800 Hz and 1 is 18900 Hz. Other sample widths are refused because
    // decode_unit reads four-bit samples.
    if (rate_code > 1 || ((coding >> 4) & 3) != 0) {
        cdrom_trace('X', 0, int32_t(packed_subheader(header)), 1);
        return 0;
    }
    // The history belongs to one stream; carried into another it would bend the first samples, so
    // a change of file, channel or coding starts from zero.
    if (!g_cd.xa_active || file != g_cd.xa_file || channel != g_cd.xa_channel || coding != g_cd.xa_coding) {
        for (int32_t& h : g_cd.xa_hist) h = 0;
        g_cd.xa_file = file;
        g_cd.xa_channel = channel;
        g_cd.xa_coding = coding;
        g_cd.xa_active = 1;
    }
    static StereoSample decoded[kXaMonoFrames];
    static StereoSample out[kXaMaxOutFrames];
    XaHistory hist;
    std::memcpy(hist.h, g_cd.xa_hist, sizeof hist.h);
    const int n = xa_decode_sector(raw + kXaDataOffset, coding & 1, &hist, decoded);
    std::memcpy(g_cd.xa_hist, hist.h, sizeof hist.h);
    // Scanned here and again after resampling and volume, so the stage shows whether silence was
    // already in the decoded data.
    xa_silence_scan(decoded, n, lba, 0);
    const int m = xa_resample(decoded, n, rate_code ? 18900 : 37800, out);
    cd_volume_matrix(g_cd.volume_applied, out, m);
    xa_silence_scan(out, m, lba, 1);
    spu_cd_audio_push(out, m);
    cdrom_trace('A', 0,
                int32_t(uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(coding) << 8 |
                        (uint32_t(m / 32) & 0xFF)),
                1);
    return 1;
}

void cdrom_xa_reset(bool empty_fifo) {
    g_cd.xa_active = 0;
    g_cd.xa_file = g_cd.xa_channel = g_cd.xa_coding = 255;
    for (int32_t& h : g_cd.xa_hist) h = 0;
    if (empty_fifo) spu_cd_audio_reset();
}

// Leaves the playing bit of the status and cdda_lba alone; play_one_sector clears the bit itself
// after calling this.
void cdrom_cdda_stop() {
    g_cd.cdda_playing = 0;
    g_cd.cdda_track = 0;
    g_cd.cdda_countdown = 0;
    g_cd.cdda_report_pending = 0;
}

// Old sound is flushed first, and the first sector is played one full sector time from now, not at
// once.
void cdrom_cdda_start(int32_t lba, int32_t track) {
    spu_cd_audio_reset();
    g_cd.cdda_playing = 1;
    g_cd.cdda_track = track;
    g_cd.cdda_lba = lba;
    g_cd.cdda_countdown = kCddaSectorCycles;
    g_cd.cdda_report_pending = 0;
}
