// Audio output: the guest timeline drives the audio pump (every vertical
// blank and every 768-cycle SPU sample event while the SPU interrupt is
// armed), which has the SPU mix the frames the elapsed guest cycles stand
// for and hands them on. Two output paths, chosen once per process:
// "bridge-pull" (default): frames go into the audio bridge, a ring with a
// windowed-sinc resampler and an adaptive rate controller, which the audio
// device's callback thread pulls from; "legacy-push" (KELVANE_AUDIO_LEGACY):
// frames are queued on the device directly.
//
// SDL2 stands in here: one playback device opened with a callback (or none
// in legacy mode, queued with SDL_QueueAudio); SDL converts the requested
// format and rate to the device's own. No SDL type leaves this module.
#pragma once

#include <atomic>
#include <cstdint>

#include "devices/spu.h"

// ---- output-path switch -------------------------------------------------
bool audio_legacy_mode();
// Drops the cached switch so the next call reads the environment again.
void audio_legacy_mode_reset_cache();

// ---- stream --------------------------------------------------------------
using AudioFillFn = void (*)(void* user, uint8_t* buffer, int bytes);

struct AudioStreamConfig {
    int32_t rate;
    int32_t format;  // 0x8010: signed 16-bit little-endian
    uint8_t channels;
    uint16_t buffer_frames;
    int32_t pull;
    AudioFillFn fill;
    void* user;
};

struct AudioStreamInfo {
    int32_t rate;
    int32_t format;
    uint8_t channels;
    uint16_t buffer_frames;
};

uint32_t audio_stream_open(const AudioStreamConfig* config, AudioStreamInfo* info_out);
int audio_stream_put(uint32_t handle, const void* frames, int bytes);
int audio_stream_queued(uint32_t handle);
int audio_stream_resume(uint32_t handle);
void audio_stream_lock(uint32_t handle);
void audio_stream_unlock(uint32_t handle);
void audio_stream_clear(uint32_t handle);
void audio_stream_close();
// The open stream's handle (0 when none).
uint32_t audio_stream_handle();

// ---- bridge --------------------------------------------------------------
struct AudioBridgeConfig {
    int32_t channels;
    double input_rate;
    double output_rate;
    int32_t taps;
    int32_t phases;
    double target_fill_ms;
    double max_fill_ms;
    double kp;
    double ki;
    double max_correction;
    double smoothing_ms;
    double max_slew;  // percent per second
    double dead_band_ms;
    double reserved[2];
};

struct AudioBridge {
    AudioBridgeConfig config;
    int32_t half_taps;
    float* filter;  // phases x taps
    float* ring;    // ring_frames x channels
    int64_t ring_frames;
    uint64_t written;
    double read_pos;
    double step;
    double filtered_error;
    double correction;
    double integral;
    double gain;
    int32_t started;
    float last[2];
    uint64_t frames_pushed;
    uint64_t frames_pulled;
    // Read by the main thread outside the stream lock.
    std::atomic<uint64_t> underruns;
    std::atomic<uint64_t> overflow_drops;
    std::atomic<double> fill_ms;
    std::atomic<double> reported_correction;
};

void audio_bridge_defaults(AudioBridgeConfig* config);
// 0, or 1 null argument, 2 channels, 3 taps, 4 phases, 5 rates, 6 filter
// table allocation, 7 ring allocation.
int audio_bridge_init(AudioBridge* bridge, const AudioBridgeConfig* config);
void audio_bridge_free(AudioBridge* bridge);
void audio_bridge_push(AudioBridge* bridge, const StereoSample* frames, int count);
void audio_bridge_pull(AudioBridge* bridge, int16_t* out, int count);
void audio_bridge_update_ratio(AudioBridge* bridge, int count);

// ---- pump and hooks -------------------------------------------------------
constexpr int kAudioFadeFrames = 1764;
void audio_pump(uint8_t discard);
void audio_vblank_step();
void audio_pull_fill(void* user, uint8_t* buffer, int bytes);
void audio_gain_ramp(StereoSample* frames, int count, float start, float end);
int audio_stats(double* fill, double* target, uint64_t* underruns, uint64_t* overflow_drops, double* correction,
                int* legacy_out, int* rate_out);

// Pump state the frame step and save-state loads set.
extern int32_t audio_mode;  // 0 play, 2 discard
extern int32_t audio_fade_in_frames;
extern int32_t audio_resync_pending;
// Before a state is stored: mixing is brought up to the clock. After a
// load: the pump takes up at the loaded clock.
void audio_before_state_save();
void audio_after_state_load();
extern int32_t audio_underrun_rebase;
uint64_t audio_discarded_frames();
// The frame step's turbo audio sink: discard while the guest runs fast,
// fade back in when it ends.
void audio_set_turbo_sink(bool active);

// The sink is opt-in (game.toml [runtime] turbo_audio_sink); the frame step
// tells whether the guest runs fast this frame.
void audio_set_turbo_sink_enabled(bool enabled);
bool audio_turbo_sink_enabled();
bool audio_turbo_sink_active();
void audio_frame_sink(bool fast);

// Master volume 0..100 applied by the pump (100 leaves samples alone).
int audio_master_volume();
void audio_set_master_volume(int volume);

// Start-up: taps reset, device opened (windowed runs only), the pump
// registered as the vertical-blank hook and run once. Shut-down: the
// device closed before the bridge's memory is freed.
void audio_startup(bool open_device, int frequency);
void audio_shutdown();

// A fresh pump for a new run: unstamped, no remainder, no fade-in, no
// flags, playing.
void audio_pump_reset();
// For tests: the guest cycle count the pump reads (default: the core's
// committed count).
void audio_set_cycle_source(uint64_t (*now)());
