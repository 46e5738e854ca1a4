// The drive's disc-audio arithmetic, apart from the drive state so it can be
// checked on its own: XA-ADPCM sound groups to PCM, the per-sector linear
// resampler to 44,100 Hz, the CD volume matrix and the silence scan.
#pragma once

#include "devices/spu.h"

#include <cstddef>
#include <cstdint>

constexpr int kXaGroups = 18;
constexpr int kXaGroupBytes = 128;
constexpr int kXaDataOffset = 24;  // audio data in a raw sector
constexpr int kXaMonoFrames = 4032;
constexpr int kXaStereoFrames = 2016;
constexpr int kXaMaxOutFrames = 9408;
constexpr int kCddaFramesPerSector = 588;

// XA decoder history: left newest, left older, right newest, right older.
struct XaHistory {
    int32_t h[4];
};

// Decodes the 18 sound groups at `groups` (2,304 bytes). Mono puts each
// sample in both channels (4,032 frames), stereo gives 2,016 frames.
// Returns the frame count written to `out`.
int xa_decode_sector(const uint8_t* groups, bool stereo, XaHistory* history, StereoSample* out);

// Linear interpolation of `count` frames at `rate` Hz to 44,100 Hz; at most
// kXaMaxOutFrames frames are written. Returns the output frame count.
int xa_resample(const StereoSample* in, int count, int32_t rate, StereoSample* out);

// Applies the 4-byte volume matrix (left to left, left to right, right to
// left, right to right; 0x80 unity) to `count` frames in place.
void cd_volume_matrix(const uint8_t volume[4], StereoSample* frames, int count);

// Reports every run of at least 64 silent frames to the audio event ring.
void xa_silence_scan(const StereoSample* frames, int count, int32_t lba, uint32_t stage);
