// The sound processor: 512 KiB of sound RAM with ADPCM sample data, 24
// voices (pitch, Gaussian interpolation, ADSR envelope, noise), CD audio
// input, capture buffers written back into sound RAM, reverb in a work area
// of sound RAM and main volume, mixed into 44,100 Hz signed 16-bit stereo
// frames when the host's audio pump asks. Also the CD-audio FIFO, the four
// audio taps (rings of recent audio) and the audio event ring.
//
// Main thread only, except audio tap 2, which the host's audio callback
// thread appends to.
#pragma once

#include <cstddef>
#include <cstdint>

struct DmaHost;

// One PCM frame: signed 16-bit left, then right.
struct StereoSample {
    int16_t left;
    int16_t right;
};

constexpr uint32_t kSpuRamSize = 0x80000;
constexpr int kSpuVoices = 24;

// ---- machine wiring ----------------------------------------------------
// Interrupt 9 goes through this (null: not raised). Set by the core wiring;
// tests count raises with their own.
void spu_set_irq_line(void (*raise)());
// Register handlers on the memory bus and the interrupt line.
void spu_attach_to_core();
// DMA channel 4's ports and the transfer events.
void spu_fill_dma_host(DmaHost* host);

// ---- registers, transfers, mixing --------------------------------------
void spu_reset();
void spu_write(uint32_t address, uint16_t value);
uint16_t spu_read(uint32_t address);
// SPUCNT as spu_read(0x1F801DAA) gives it, without the address decode: the
// clock asks for it at every device step.
uint32_t spu_control_register();
void spu_dma_write_word(uint32_t word);
uint32_t spu_dma_read_word();
// Produces `count` frames; a null buffer or count <= 0 does nothing.
void spu_mix(StereoSample* frames, int count);

void spu_key_on(uint32_t bits);
void spu_key_off(uint32_t bits);
// One output sample of voice v (0 when it is off).
int16_t spu_voice_step(int v);
void spu_irq_check(uint32_t address, uint32_t length);

// ---- save state (block and sound RAM) ------------------------------------
size_t spu_state_size();
// The largest block spu_load_state takes: a full CD-audio FIFO.
size_t spu_state_max_size();
void spu_save_state(uint8_t* buffer);
// 1 when loaded; 0 when the size is wrong or a field is out of range (the
// SPU is then unchanged).
int spu_load_state(const uint8_t* buffer, size_t size);
size_t spu_ram_size();
uint8_t* spu_ram_data();

// ---- diagnostics -------------------------------------------------------
struct SpuRegSnapshot {
    uint16_t spucnt;
    uint16_t main_vol_left, main_vol_right;
    uint32_t kon, koff;
    uint32_t pitch_mod, noise_on, reverb_on;
    uint32_t endx;
    uint32_t voices_on;
    uint8_t irq_flag;
    uint8_t reverb_enabled;
    uint32_t irq_address;
    uint32_t reverb_base;
    uint32_t reverb_addr;
    int32_t capture_pos;
    uint16_t noise_level;
    uint32_t sweep_left_mask, sweep_right_mask;
    uint8_t main_sweep_left, main_sweep_right;
};
void spu_get_register_snapshot(SpuRegSnapshot* out);

struct SpuMixStats {
    uint16_t spucnt;
    int16_t main_left, main_right;
    uint16_t cd_vol_left, cd_vol_right;
    uint32_t voices_on;
    int32_t keyon_count;
    uint64_t frames_mixed;
    uint64_t nonsilent_frames;
    int32_t last_peak, highest_peak;
    uint32_t cd_fifo_fill;
    uint64_t cd_pushed, cd_dropped, cd_underruns;
};
void spu_get_debug_status(SpuMixStats* out);

struct SpuVoiceInfo {
    int32_t on;
    uint16_t regs[6];  // +0 .. +A
    uint16_t repeat_reg;  // +E
    int32_t addr, repeat_addr;
    uint8_t block_flags;
    int32_t pos, pitch_counter;
    int16_t env_level;
    uint8_t env_phase;
    int16_t vol_left, vol_right;
};
void spu_get_voice_info(int v, SpuVoiceInfo* out);
size_t spu_read_ram(uint32_t offset, uint8_t* buffer, size_t length);

// Voice event ring.
enum SpuEventType : uint8_t { kSpuEvKeyOn = 1, kSpuEvKeyOff, kSpuEvEndStop, kSpuEvEndLoop, kSpuEvIrq };
struct SpuEvent {
    uint64_t seq;
    uint32_t frame;
    uint8_t type;
    uint8_t voice;  // 0xFF for the interrupt
    uint16_t pitch;
    int32_t addr;
    uint16_t adsr1, adsr2, vol_left, vol_right;
};
size_t spu_get_events(SpuEvent* records, size_t n);
uint64_t spu_event_count();
void spu_clear_events();
const char* spu_event_name(uint8_t type);

// ---- CD-audio FIFO -------------------------------------------------------
// Filled by CD audio and XA playback; the mixer takes one frame per sample.
void spu_cd_audio_push(const StereoSample* frames, int count);
void spu_cd_audio_reset();
// The CD audio still queued for the mix, oldest first, and its restoring
// (a save state carries it, so a load plays on exactly).
uint32_t spu_cd_audio_copy(StereoSample* out, uint32_t max);
bool spu_cd_audio_restore(const StereoSample* frames, uint32_t count);
uint32_t spu_cd_audio_fill();
// Frames the CD-audio FIFO can hold.
uint32_t spu_cd_audio_capacity();

// ---- reverb --------------------------------------------------------------
void spu_reverb(int32_t a_l, int32_t a_r, bool enabled);
int16_t spu_reverb_read(uint16_t reg_value, int32_t offset);
void spu_reverb_write(uint16_t reg_value, int32_t value, bool enabled);

// ---- shadow mixer --------------------------------------------------------
// PSX_AUDIO_SHADOW, when set, decides ('1', 'O', 'T', 'Y', 'o', 't', 'y'
// switch it on); otherwise the last value set (the spu_hq setting).
bool spu_shadow_enabled();
void spu_set_shadow_enabled(bool flag);
// Mixes the frames captured by the last spu_mix in float, runs the monitor
// and, while the shadow is judged a match, replaces the frames.
void spu_shadow(StereoSample* frames, int count);
void spu_shadow_reset();
// One window's verdict (correlation of the level envelopes, level ratio).
void spu_shadow_judge(double correlation, double ratio);
struct SpuShadowStatus {
    bool enabled, active, calibrated;
    float gain;
    int failures, streak, required_streak, degradations;
    double last_correlation, last_ratio;
    char last_reason[160];
};
void spu_get_shadow_status(SpuShadowStatus* out);

// ---- audio taps --------------------------------------------------------
// 0 final SPU output, 1 CD audio in, 2 host output, 3 dry voice mix.
constexpr uint32_t kSpuTapFrames = 4194304;
void spu_tap_push(uint32_t tap, const StereoSample* frames, int count);
void spu_tap_set_rate(uint32_t tap, int32_t rate);
int32_t spu_tap_rate(uint32_t tap);
uint64_t spu_tap_frame_count(uint32_t tap);
// Frame k of the tap's ring (k taken modulo the ring).
StereoSample spu_tap_frame(uint32_t tap, uint64_t k);
int64_t spu_tap_write_wav(uint32_t tap, const char* path, int64_t start, int64_t count);
void spu_reset_audio_taps();

// ---- audio event ring ----------------------------------------------------
struct SpuAudioEvent {
    uint64_t seq;
    uint64_t tap0_frames;
    uint32_t frame;
    uint16_t type;
    uint16_t zero;
    int32_t value;
    uint32_t extra;
};
struct SpuAudioStats {
    uint64_t pushed[4], nonsilent[4], loud[4];
    int32_t peak[4];
    uint64_t renders, skips, underruns;
    uint32_t render_extra_max, render_extra_min;
    uint64_t mutes, unmutes;
    uint64_t events;
};
void spu_audio_event(uint32_t type, int32_t value, uint32_t extra);
void spu_set_audio_event_frame(uint32_t frame);
uint64_t spu_audio_event_count();
size_t spu_get_audio_events(SpuAudioEvent* records, size_t n);
void spu_get_audio_stats(SpuAudioStats* out);
const char* spu_audio_event_name(uint16_t type);
