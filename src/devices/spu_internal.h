// State shared by the SPU's units (registers and voices, reverb and taps,
// save state). Main thread only.
#pragma once

#include "devices/spu.h"

namespace spu_detail {

struct SpuVoice {
    int32_t on;
    int32_t addr;
    int32_t repeat_addr;
    // The previous block's last three samples, then the current block's 28:
    // one run, so interpolation reads four neighbours without a branch.
    int16_t window[31];
    int32_t pos;
    int32_t pitch_counter;
    int16_t s1, s2;
    uint8_t block_flags;
    int16_t env_level;
    int32_t env_counter;
    uint8_t env_phase;

    int16_t* samples() { return window + 3; }
    const int16_t* samples() const { return window + 3; }
    int16_t* history() { return window; }
};

// A live volume with its sweep counter.
struct LiveVolume {
    int16_t level;
    int32_t counter;
};

enum EnvPhase : uint8_t { kAttack = 0, kDecay = 1, kSustain = 2, kRelease = 3 };

struct SpuState {
    uint16_t regs[256];
    SpuVoice voices[kSpuVoices];
    LiveVolume voice_volume[kSpuVoices][2];
    LiveVolume main_volume[2];
    uint32_t transfer_addr;
    int32_t keyon_count;
    uint32_t endx;
    uint32_t kon_latch, koff_latch;
    uint8_t irq_flag;
    uint16_t noise_level;
    int32_t noise_timer;
    int32_t reverb_addr;
    uint8_t reverb_phase;
    int32_t reverb_in[2];
    int32_t reverb_out[2];
    int32_t capture_pos;
    uint64_t frames_mixed;
    uint64_t nonsilent_frames;
    int32_t last_peak, highest_peak;
};

extern SpuState g_spu;
extern uint8_t g_spu_ram[kSpuRamSize];
extern const int16_t kGauss[512];

// Register indexes (halfword offsets from 0x1F801C00).
constexpr int kRegMainVolL = 0x180 / 2;
constexpr int kRegReverbVolL = 0x184 / 2;
constexpr int kRegPitchMod = 0x190 / 2;
constexpr int kRegNoiseOn = 0x194 / 2;
constexpr int kRegReverbOn = 0x198 / 2;
constexpr int kRegReverbBase = 0x1A2 / 2;
constexpr int kRegIrqAddr = 0x1A4 / 2;
constexpr int kRegSpucnt = 0x1AA / 2;
constexpr int kRegCdVolL = 0x1B0 / 2;

inline uint16_t voice_reg(int v, int r) { return g_spu.regs[v * 8 + r / 2]; }
inline uint32_t reg_pair(int index) { return g_spu.regs[index] | uint32_t(g_spu.regs[index + 1]) << 16; }
inline int32_t sat16(int32_t x) { return x > 32767 ? 32767 : (x < -32768 ? -32768 : x); }
// The level a volume register gives: the live value in sweep mode, else
// the register doubled.
inline int16_t volume_value(uint16_t reg, const LiveVolume& live) {
    return (reg & 0x8000) ? live.level : int16_t(uint16_t(reg << 1));
}

// What the shadow mixer needs of one frame (the first 2,048 of a call).
struct ShadowVoice {
    float p[4];  // samples around the position, / 32768
    float t;     // pitch fraction
    float env;
    float vol_l, vol_r;  // live volumes halved
    uint8_t present;
};
struct ShadowFrame {
    ShadowVoice voices[kSpuVoices];
    float main_l, main_r;  // halved
    uint8_t enabled;
};
constexpr int kShadowFrames = 2048;
// Frames a batch of the mixer covers (and the dry frames a call keeps).
constexpr int kMixBatch = 2048;
extern ShadowFrame g_shadow_cap[kShadowFrames];
extern int g_shadow_captured;

// The interrupt check where it is hot: nothing to do unless it is enabled.
inline void irq_check(uint32_t address, uint32_t length) {
    if (g_spu.regs[kRegSpucnt] & 0x40) spu_irq_check(address, length);
}

// The 8-byte unit whose access raises the interrupt, or one no access can
// reach while it is disabled: hot paths compare an access's unit with it and
// call spu_irq_check only on a match.
inline uint32_t irq_unit() { return (g_spu.regs[kRegSpucnt] & 0x40) ? g_spu.regs[kRegIrqAddr] : ~0u; }

void record_voice_event(uint8_t type, int v, int32_t addr);
// One output frame of reverb for the sends (holds or averages by phase).
void reverb_frame(int32_t send_l, int32_t send_r, bool enabled, int32_t* out_l, int32_t* out_r);
void reverb_reset();
// Takes the oldest CD-audio frame; false (and (0, 0)) when the FIFO is
// empty, counting an underrun when `count_underrun` and it ever had frames.
bool cd_fifo_pop(StereoSample* out, bool count_underrun);
void cd_fifo_stats(SpuMixStats* out);
void set_voice_event_frame(uint32_t frame);
void taps_feed_mix(const StereoSample* final_frames, const StereoSample* dry, int count, bool dry_valid,
                   bool spu_enabled);

}  // namespace spu_detail
