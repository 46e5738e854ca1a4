// The playback device (SDL2), the audio pump the guest timeline drives,
// the master volume, fade-in and discard, and the statistics.
#include "host/audio.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/irq.h"

// Turns guest clock progress into mixed sound and feeds it to a single SDL playback device. Each
// vblank, audio_pump works out how many sample frames are due from the cycle counter, mixes them
// and applies fade-in and master volume. In legacy mode the result is queued on the device;
// otherwise it goes into g_bridge, which the SDL callback drains through audio_pull_fill. The
// bridge is shared with SDL's audio thread, so set-up and pushes hold the device lock and the
// statistics are read as atomics.
int32_t audio_mode = 0;
int32_t audio_fade_in_frames = 0;
int32_t audio_resync_pending = 0;
int32_t audio_underrun_rebase = 0;

namespace {

// -1 means the environment has not been read yet; 0 or 1 is the cached answer.
int g_legacy = -1;

// ---- the one stream ------------------------------------------------------
SDL_AudioDeviceID g_device = 0;
AudioFillFn g_fill = nullptr;
void* g_fill_user = nullptr;
int32_t g_host_rate = 44100;

// Runs on SDL's audio thread and has to write the whole buffer, so whatever no fill callback
// covers becomes silence. A 20,000-byte request is served as 16,384 and then 3,616 bytes.
void audio_stream_callback(void*, Uint8* stream, int len) {
    // Filled in pieces of at most 16,384 bytes, as the fill callback expects.
    int offset = 0;
    while (g_fill && offset < len) {
        const int n = std::min(len - offset, 16384);
        g_fill(g_fill_user, stream + offset, n);
        offset += n;
    }
    if (offset < len) std::memset(stream + offset, 0, size_t(len - offset));
}

// ---- bridge and pump -------------------------------------------------------
AudioBridge g_bridge;
bool g_bridge_active = false;

uint64_t (*g_now)() = cpu_cycle_now;
// Guest cycle of the last pump. 0 means there is none yet, so the next pump only records the clock
// and mixes nothing.
uint64_t g_last_stamp = 0;
uint64_t g_last_underruns = 0;
// Keeps the queue's initial emptiness from counting as a legacy underrun.
bool g_pushed_once = false;
uint64_t g_legacy_underruns = 0;
uint64_t g_discarded = 0;
bool g_sink_enabled = false;
bool g_sink_active = false;
int g_master_volume = 100;

StereoSample g_pump_buffer[2048];

constexpr uint64_t kSampleCycles = 768;
constexpr int kMaxPumpFrames = 2048;
// In bytes, as SDL reports the queue: 35,280 / 4 is 8,820 stereo frames, or 200 ms at 44,100 Hz.
constexpr int kLegacyQueueLimit = 35280;

}  // namespace

// Unset, empty or any value starting with '0' selects the bridge; anything else selects the legacy
// queue. The answer sticks until audio_legacy_mode_reset_cache is called.
bool audio_legacy_mode() {
    if (g_legacy < 0) {
        const char* v = std::getenv("KELVANE_AUDIO_LEGACY");
        g_legacy = (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
    }
    return g_legacy == 1;
}

void audio_legacy_mode_reset_cache() { g_legacy = -1; }

// ---- stream --------------------------------------------------------------

uint32_t audio_stream_open(const AudioStreamConfig* config, AudioStreamInfo* info_out) {
    // Only one device can be open at a time; a second open returns 0 and leaves the first
    // untouched.
    if (!config || g_device) return 0;
    g_fill = config->fill;
    g_fill_user = config->user;
    SDL_AudioSpec want{};
    want.freq = config->rate;
    want.format = SDL_AudioFormat(config->format);
    want.channels = config->channels;
    want.samples = config->buffer_frames;
    // A null callback puts the SDL device in queue mode, which SDL_QueueAudio in audio_stream_put
    // depends on.
    want.callback = config->fill ? audio_stream_callback : nullptr;
    // No changes allowed: SDL converts our format and rate to the device's.
    g_device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (!g_device) {
        g_fill = nullptr;
        g_fill_user = nullptr;
        return 0;
    }
    if (info_out) {
        *info_out = AudioStreamInfo{};
        info_out->rate = config->rate;
        info_out->format = config->format;
        info_out->channels = config->channels;
        info_out->buffer_frames = config->buffer_frames;
    }
    return g_device;
}

// The handle is ignored, here and in the functions below, because there is one device. SDL copies
// the queued bytes, so the caller may reuse its buffer at once.
int audio_stream_put(uint32_t, const void* frames, int bytes) {
    if (!g_device) return -1;
    return SDL_QueueAudio(g_device, frames, Uint32(bytes)) == 0 ? 0 : -1;
}

int audio_stream_queued(uint32_t) { return g_device ? int(std::min<Uint32>(SDL_GetQueuedAudioSize(g_device), 0x7FFFFFFF)) : 0; }

int audio_stream_resume(uint32_t) {
    if (!g_device) return -1;
    // SDL opens devices paused, so nothing plays until this call.
    SDL_PauseAudioDevice(g_device, 0);
    return 0;
}

void audio_stream_lock(uint32_t) {
    if (g_device) SDL_LockAudioDevice(g_device);
}

void audio_stream_unlock(uint32_t) {
    if (g_device) SDL_UnlockAudioDevice(g_device);
}

void audio_stream_clear(uint32_t) {
    if (g_device) SDL_ClearQueuedAudio(g_device);
}

void audio_stream_close() {
    // Once the close returns the callback no longer runs, so the fill pointers are cleared only
    // after it.
    if (g_device) SDL_CloseAudioDevice(g_device);
    g_device = 0;
    g_fill = nullptr;
    g_fill_user = nullptr;
}

uint32_t audio_stream_handle() { return g_device; }

// ---- fill, gain, stats -------------------------------------------------------

void audio_pull_fill(void*, uint8_t* buffer, int bytes) {
    if (!buffer || bytes <= 0) return;
    if (!g_bridge_active) {
        std::memset(buffer, 0, size_t(bytes));
        return;
    }
    // One frame is two 16-bit samples, 4 bytes, so a full 16,384-byte piece is 4,096 frames.
    const int frames = bytes / 4;
    audio_bridge_pull(&g_bridge, reinterpret_cast<int16_t*>(buffer), frames);
    spu_tap_push(2, reinterpret_cast<const StereoSample*>(buffer), frames);
}

// The end gain is approached but not applied: 4 frames from 0 to 1 get 0, 0.25, 0.5 and 0.75, so a
// following ramp can start at 1 without repeating a step. Results are not clamped, so gains should
// stay within 0 to 1.
void audio_gain_ramp(StereoSample* frames, int count, float start, float end) {
    if (!frames || count <= 0) return;
    const float step = (end - start) / float(count);
    float g = start;
    for (int i = 0; i < count; ++i) {
        frames[i].left = int16_t(float(frames[i].left) * g);
        frames[i].right = int16_t(float(frames[i].right) * g);
        g += step;
    }
}

// Any output pointer may be null. Returns 1 when the bridge is running or a device is open,
// otherwise 0.
int audio_stats(double* fill, double* target, uint64_t* underruns, uint64_t* overflow_drops, double* correction,
                int* legacy_out, int* rate_out) {
    const bool legacy = audio_legacy_mode();
    if (legacy_out) *legacy_out = legacy ? 1 : 0;
    if (rate_out) *rate_out = g_host_rate;
    if (!legacy && g_bridge_active) {
        if (fill) *fill = g_bridge.fill_ms.load(std::memory_order_relaxed);
        if (target) *target = g_bridge.config.target_fill_ms;
        if (underruns) *underruns = g_bridge.underruns.load(std::memory_order_relaxed);
        if (overflow_drops) *overflow_drops = g_bridge.overflow_drops.load(std::memory_order_relaxed);
        if (correction) *correction = g_bridge.reported_correction.load(std::memory_order_relaxed);
        return 1;
    }
    // 176,400 is bytes per second for 16-bit stereo at 44,100 Hz, so 35,280 queued bytes read as
    // 200 ms.
    if (fill) *fill = g_device ? audio_stream_queued(g_device) / 176400.0 * 1000.0 : 0.0;
    if (target) *target = 0.0;
    if (underruns) *underruns = g_legacy_underruns;
    if (overflow_drops) *overflow_drops = 0;
    if (correction) *correction = 0.0;
    return g_device ? 1 : 0;
}

// ---- pump ------------------------------------------------------------------

void audio_pump(uint8_t discard) {
    const bool legacy = audio_legacy_mode();
    bool will_push = false;
    uint32_t level = 0;
    if (!discard && g_device) {
        if (legacy) {
            const int q = audio_stream_queued(g_device);
            level = uint32_t(q);
            if (q == 0 && g_pushed_once) {
                ++g_legacy_underruns;
                spu_audio_event(4, 0, 0);
            }
            // Above the limit this pump's frames are still mixed, so the SPU keeps pace with the
            // guest, but they are not queued.
            if (q > kLegacyQueueLimit) spu_audio_event(3, q, 0);
            else will_push = true;
        } else if (g_bridge_active) {
            will_push = true;
            level = uint32_t(g_bridge.fill_ms.load(std::memory_order_relaxed));
            const uint64_t u = g_bridge.underruns.load(std::memory_order_relaxed);
            // After a break in the stream the current counter becomes the new baseline, so
            // underruns gathered during the break are not reported as events.
            if (audio_underrun_rebase) {
                audio_underrun_rebase = 0;
                g_last_underruns = u;
            } else if (u > g_last_underruns) {
                spu_audio_event(4, int32_t(u - g_last_underruns), 1);
                g_last_underruns = u;
            }
        }
    }
    const uint64_t now = g_now();
    // A resync skips the elapsed guest time: the stamp moves to now and nothing is mixed.
    if (audio_resync_pending) {
        g_last_stamp = now;
        audio_resync_pending = 0;
        if (legacy && g_device) audio_stream_clear(g_device);
        else audio_underrun_rebase = 1;
        return;
    }
    // Sample frames fall on multiples of 768 guest cycles: the frames due
    // are those whose boundaries were crossed since the last pump, so a
    // load (which takes the pump up at the loaded clock) mixes exactly what
    // the saved run mixed.
    const uint64_t last = g_last_stamp ? g_last_stamp : now;
    // Dividing each stamp before subtracting counts boundaries, not elapsed time: from cycle 700
    // to 800 gives 1 - 0 = 1 frame, though only 100 cycles passed. A clock that went backwards
    // gives 0.
    uint64_t frames = now >= last ? now / kSampleCycles - last / kSampleCycles : 0;
    g_last_stamp = now;
    if (frames == 0) return;
    if (frames > uint64_t(kMaxPumpFrames)) {
        // Time beyond one buffer is dropped, not caught up.
        frames = kMaxPumpFrames;
    }
    const int n = int(frames);
    spu_audio_event(2, n, level);
    spu_mix(g_pump_buffer, n);
    // Discarding comes after the mix, so the SPU advances just as it would if the sound were
    // played.
    if (discard) {
        g_discarded += uint64_t(n);
        spu_audio_event(10, n, 0);
        return;
    }
    if (!will_push || !g_device) return;
    // m is the number of fade frames left, so a fade longer than one pump resumes at the gain
    // where the last one stopped. Only frames about to be pushed use it up.
    if (audio_fade_in_frames > 0) {
        const int m = audio_fade_in_frames;
        const int k = std::min(m, n);
        audio_gain_ramp(g_pump_buffer, k, 1.0f - float(m) / kAudioFadeFrames, 1.0f - float(m - k) / kAudioFadeFrames);
        audio_fade_in_frames = m - k;
    }
    if (g_master_volume < 100) {
        const float g = float(g_master_volume) / 100.0f;
        audio_gain_ramp(g_pump_buffer, n, g, g);
    }
    if (legacy) {
        spu_tap_push(2, g_pump_buffer, n);
        audio_stream_put(g_device, g_pump_buffer, n * 4);
        g_pushed_once = true;
    } else {
        // Keeps the callback, which pulls from the same bridge, out while frames are added.
        audio_stream_lock(g_device);
        audio_bridge_push(&g_bridge, g_pump_buffer, n);
        audio_stream_unlock(g_device);
    }
}

void audio_vblank_step() { audio_pump(audio_mode == 2 ? 1 : 0); }

uint64_t audio_discarded_frames() { return g_discarded; }

// Repeated calls with the same state do nothing, so a fade already under way is not restarted. On
// leaving, the underrun baseline is reset because nothing was pushed while frames were being
// discarded.
void audio_set_turbo_sink(bool active) {
    if (active == g_sink_active) return;
    g_sink_active = active;
    if (active) {
        audio_mode = 2;
        spu_audio_event(5, 0, 2);
    } else {
        audio_mode = 0;
        audio_fade_in_frames = kAudioFadeFrames;
        spu_audio_event(6, kAudioFadeFrames, 2);
        audio_underrun_rebase = 1;
    }
}

void audio_set_turbo_sink_enabled(bool enabled) {
    g_sink_enabled = enabled;
    // Switched off mid-load: the sound comes back (faded in) at once.
    if (!enabled) audio_set_turbo_sink(false);
}

bool audio_turbo_sink_enabled() { return g_sink_enabled; }
bool audio_turbo_sink_active() { return g_sink_active; }

// Has no effect until the sink is enabled, so it can be called every frame.
void audio_frame_sink(bool fast) {
    if (g_sink_enabled) audio_set_turbo_sink(fast);
}

int audio_master_volume() { return g_master_volume; }
void audio_set_master_volume(int volume) { g_master_volume = std::clamp(volume, 0, 100); }

void audio_before_state_save() {
    // Everything up to the stored clock is mixed now, so the run that goes
    // on and a run that loads the state mix the same frames from here.
    audio_pump(audio_mode == 2 ? 1 : 0);
}

void audio_after_state_load() {
    // Pumping continues from the loaded clock; the gap between the old and new clocks must not be
    // mixed as sound.
    g_last_stamp = g_now();
    audio_underrun_rebase = 1;
}

void audio_set_cycle_source(uint64_t (*now)()) { g_now = now ? now : cpu_cycle_now; }

// Resets only pump progress and modes. The device, bridge, master volume, cycle source and
// sink-enabled setting stay as they are.
void audio_pump_reset() {
    g_last_stamp = 0;
    g_last_underruns = 0;
    g_pushed_once = false;
    g_legacy_underruns = 0;
    g_discarded = 0;
    g_sink_active = false;
    audio_mode = 0;
    audio_fade_in_frames = 0;
    audio_resync_pending = 0;
    audio_underrun_rebase = 0;
}

// ---- start-up and shut-down ------------------------------------------------

namespace {

void say_silent(const char* why) { std::printf("kelvane: no audio output (%s); playing silently\n", why); }

void open_device(int frequency) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        say_silent(SDL_GetError());
        return;
    }
    const bool legacy = audio_legacy_mode();
    AudioStreamConfig config{};
    config.rate = frequency > 0 ? frequency : 44100;
    // SDL's code for signed 16-bit little-endian samples.
    config.format = 0x8010;
    config.channels = 2;
    config.buffer_frames = 1024;
    config.pull = legacy ? 0 : 1;
    config.fill = legacy ? nullptr : audio_pull_fill;
    AudioStreamInfo info{};
    const uint32_t handle = audio_stream_open(&config, &info);
    if (!handle) {
        say_silent(SDL_GetError());
        return;
    }
    if (!legacy) {
        AudioBridgeConfig bc{};
        audio_bridge_defaults(&bc);
        bc.channels = 2;
        bc.input_rate = 44100.0;
        bc.output_rate = info.rate;
        // A set-up failure leaves the callback producing silence.
        audio_stream_lock(handle);
        g_bridge_active = audio_bridge_init(&g_bridge, &bc) == 0;
        audio_stream_unlock(handle);
    }
    g_host_rate = info.rate;
    spu_tap_set_rate(2, info.rate);
    // Playback starts last, so the bridge and tap rate are set before the first callback.
    audio_stream_resume(handle);
    const char* driver = SDL_GetCurrentAudioDriver();
    // The dummy driver opens successfully but makes no sound, so it needs its own message.
    if (driver && std::strcmp(driver, "dummy") == 0) say_silent("audio driver \"dummy\"");
}

}  // namespace

void audio_startup(bool open, int frequency) {
    spu_reset_audio_taps();
    if (open) open_device(frequency);
    // The hook is installed even without a device, so the SPU is still mixed in step with the
    // guest.
    irq_set_vblank_hook(audio_vblank_step);
    audio_vblank_step();
}

void audio_shutdown() {
    // The device goes before the bridge, since its callback reads the bridge until the close
    // returns.
    if (g_device) {
        audio_stream_clear(g_device);
        audio_stream_close();
    }
    if (g_bridge_active) {
        audio_bridge_free(&g_bridge);
        g_bridge_active = false;
    }
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
