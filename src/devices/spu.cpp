// The SPU's register file, sound-RAM transfers, voices (ADPCM blocks,
// Gaussian interpolation, ADSR envelopes, volume sweeps, noise), the
// interrupt on a sound-RAM address match and the per-sample mixer.
#include "devices/spu_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace spu_detail {

SpuState g_spu;
uint8_t g_spu_ram[kSpuRamSize];

namespace {

// Called by spu_irq_check when an address matches. While it is null, a match still sets the flag
// and records an event.
void (*g_irq_raise)() = nullptr;

// Voice event ring, allocated on the first event.
constexpr size_t kEventRing = 1u << 20;
SpuEvent* g_events = nullptr;
// Counts events since the last clear and never wraps with the ring. Its low 20 bits choose the
// slot, which is why the ring size must be a power of two; the full value becomes the event's seq.
uint64_t g_event_total = 0;
uint32_t g_event_frame = 0;

// Weights of the previous two decoded samples in 1/64 units: filter 1 predicts 60/64 of the last
// sample, filter 2 adds 115/64 of the last and takes off 52/64 of the one before.
constexpr int32_t kFilterK0[5] = {0, 60, 115, 98, 122};
constexpr int32_t kFilterK1[5] = {0, 0, -52, -55, -60};

// Little-endian access without a bounds check: the caller must make sure that a + 1 still lies in
// sound RAM.
uint16_t ram_half(uint32_t a) { return uint16_t(g_spu_ram[a] | g_spu_ram[a + 1] << 8); }
void ram_store_half(uint32_t a, uint16_t v) {
    g_spu_ram[a] = uint8_t(v);
    g_spu_ram[a + 1] = uint8_t(v >> 8);
}

// ---- rates ---------------------------------------------------------------

// One step of an envelope or sweep with rate R: the counter advances and,
// when it reaches 0x8000, the returned change applies (else 0 with
// *changed false).
inline int32_t rate_step(int rate, bool decrease, bool exponential, int32_t level, int32_t* counter, bool* changed) {
    *changed = false;
    // Rate 127 never changes the level, and the counter stays where it is.
    if (rate == 127) return 0;
    const int shift = rate >> 2;
    // The low two bits of the rate pick the step size (7 to 4 up, -8 to -5 down) and the upper
    // five its scale. Rate 0 adds 7 << 11 = 14336 on each call. Rate 48 has shift 12, so it adds 7
    // but advances the counter by only 0x4000, which gives a change on every second call.
    int32_t step = decrease ? -8 + (rate & 3) : 7 - (rate & 3);
    int32_t inc = 0x8000;
    if (shift <= 10) step <<= (11 - shift);
    if (shift >= 12) inc = 0x8000 >> (shift - 11);
    // The step shrinks with the level, so the fall slows down as it nears zero. The shift rounds
    // downward, so a level of 1 with step -8 still gives -1 and the fall can reach 0.
    if (decrease && exponential) step = (step * level) >> 15;
    // Above 0x5FFF an exponential rise runs at a quarter of its speed. Where the step is large
    // enough, it is divided by four. At rates 40 to 43 it is 14, 12, 10 or 8 and can only be
    // halved exactly, so the counter takes the other half. From 44 on the step has no spare bits
    // and the counter alone slows down.
    if (!decrease && exponential && level > 0x5FFF) {
        if (rate < 40) {
            step >>= 2;
        } else if (rate < 44) {
            step >>= 1;
            inc >>= 1;
        } else {
            inc >>= 2;
        }
    }
    // From shift 27 on, 0x8000 is shifted down to nothing. An increment of 1 keeps such rates
    // moving, with one change in 32768 calls.
    if (inc == 0) inc = 1;
    *counter += inc;
    if (*counter < 0x8000) return 0;
    *counter = 0;
    *changed = true;
    // The step is not limited here; adsr_step and volume_sweep_step each clamp the new level.
    return step;
}

// Advances one voice's envelope by one sample. voice_step calls it after using the level, so a
// change is first heard in the next sample. Attack hands over to decay here, on the call after the
// level has reached 0x7FFF, and that call already takes a decay step.
inline __attribute__((always_inline)) void adsr_step(int v, SpuVoice& s) {
    const uint16_t a1 = voice_reg(v, 0x8);
    const uint16_t a2 = voice_reg(v, 0xA);
    if (s.env_phase == kAttack && s.env_level == 0x7FFF) s.env_phase = kDecay;
    // A sustain at rate 127 holds its level: nothing to step.
    if (s.env_phase == kSustain && (a2 & 0x1FC0) == 0x1FC0) return;
    int rate = 0;
    bool dec = false, expo = false;
    switch (s.env_phase) {
        case kAttack:
            rate = (a1 >> 8) & 0x7F;
            expo = (a1 & 0x8000) != 0;
            break;
        case kDecay:
            // The four-bit decay rate is multiplied by four, so its low two bits are zero and the
            // base step is -8. Decay has no direction or curve bits: it falls exponentially.
            rate = ((a1 >> 4) & 0xF) * 4;
            dec = expo = true;
            break;
        case kSustain:
            rate = (a2 >> 6) & 0x7F;
            dec = (a2 & 0x4000) != 0;
            expo = (a2 & 0x8000) != 0;
            break;
        default:
            // Release has five rate bits, giving 0 to 124 in steps of four. It can't reach 127, so
            // a released voice keeps falling, however slowly.
            rate = (a2 & 0x1F) * 4;
            dec = true;
            expo = (a2 & 0x20) != 0;
            break;
    }
    bool changed = false;
    const int32_t step = rate_step(rate, dec, expo, s.env_level, &s.env_counter, &changed);
    if (!changed) return;
    // The level lies in 0..0x7FFF and a step is at most 0x4000 in size, so leaving the range in
    // either direction sets bit 15. Going up, 0x7000 + 0x3800 = 0xA800 becomes 0x7FFF; going down,
    // 0x1000 - 0x4000 wraps to 0xD000 and becomes 0.
    const uint16_t next = uint16_t(s.env_level + step);
    if (next & 0x8000) {
        // Overflow upward saturates, below zero clamps: the phase's limit.
        s.env_level = dec ? 0 : 0x7FFF;
    } else {
        s.env_level = int16_t(next);
    }
    // The sustain threshold is the low nibble plus one, times 0x800: 3 gives 0x2000. With 15 it is
    // 0x8000, above any level, so decay ends at its first change.
    if (s.env_phase == kDecay && s.env_level < ((a1 & 0xF) + 1) * 0x800) s.env_phase = kSustain;
}

// Moves a volume by one sweep step when bit 15 of its register selects sweep mode. The arithmetic
// runs on a magnitude of 0..0x7FFF and the sign from bit 12 is put back at the end, so "decrease"
// moves towards silence in both phases.
void volume_sweep_step(uint16_t reg, LiveVolume& live) {
    if (!(reg & 0x8000)) return;
    const bool negative = (reg & 0x1000) != 0;
    // 16-bit arithmetic: -32768 stays itself when negated and then counts
    // as the largest level; other negative values as 0.
    int32_t c = int16_t(negative ? -live.level : live.level);
    if (c == -32768) c = 32767;
    if (c < 0) c = 0;
    bool changed = false;
    const int32_t step = rate_step(reg & 0x7F, (reg & 0x2000) != 0, (reg & 0x4000) != 0, c, &live.counter, &changed);
    if (!changed) return;
    c = std::min(std::max(c + step, 0), 0x7FFF);
    live.level = int16_t(negative ? -c : c);
}

// Takes 4 to 7 off the timer per frame and, once it drops below zero, shifts one new bit into the
// noise level. The trailing ^ 1 in the feedback keeps the register from sticking at zero: level 0
// shifts in a 1.
inline __attribute__((always_inline)) void noise_step() {
    const uint16_t cnt = g_spu.regs[kRegSpucnt];
    g_spu.noise_timer -= ((cnt >> 8) & 3) + 4;
    if (g_spu.noise_timer >= 0) return;
    const int32_t period = 0x20000 >> ((cnt >> 10) & 0xF);
    g_spu.noise_timer += period;
    const uint16_t l = g_spu.noise_level;
    const uint16_t bit = ((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10) ^ 1) & 1;
    g_spu.noise_level = uint16_t((l << 1) | bit);
    // One period may not be enough to get back above zero. With the shortest period of 4 and a
    // step of 7, a timer at 0 goes to -7, then -3, then 1.
    if (g_spu.noise_timer < 0) g_spu.noise_timer += period;
}

// ---- voices ----------------------------------------------------------------

__attribute__((noinline)) void decode_block(int v, SpuVoice& s) {
    uint32_t a = uint32_t(s.addr) & 0x7FFFF;
    // A block that would run past the end of sound RAM is taken from address 0 instead, which
    // keeps the 16 reads below in bounds.
    if (a + 16 > kSpuRamSize) a = 0;
    irq_check(a, 16);
    const uint8_t header = g_spu_ram[a];
    const uint8_t flags = g_spu_ram[a + 1];
    int filter = header >> 4;
    if (filter > 4) filter = 0;
    const int shift = std::min(header & 0xF, 12);
    // The last three samples of the old block move in front of the new one, so that the
    // interpolation at positions 0 to 2 can look back across the block boundary.
    std::memcpy(s.window, s.window + 28, 3 * sizeof(int16_t));
    const int32_t k0 = kFilterK0[filter], k1 = kFilterK1[filter];
    // Locals, so the decoder's history stays in registers (byte reads of
    // sound RAM could otherwise alias the voice).
    int32_t s1 = s.s1, s2 = s.s2;
    const uint8_t* data = g_spu_ram + a + 2;
    int16_t out[28];
    for (int i = 0; i < 28; ++i) {
        const int32_t nibble = (i & 1) ? data[i / 2] >> 4 : data[i / 2] & 0xF;
        // The nibble is placed in the top four bits of a 16-bit value to get its sign and is then
        // scaled down: 0xF becomes -4096, and with shift 12 it ends as -1. The low nibble of a
        // byte comes first.
        const int32_t n = int32_t(int16_t(uint16_t(nibble << 12))) >> shift;
        // Adding 32 before the shift by 6 rounds the prediction. The saturated value, not the raw
        // sum, goes into the history and so feeds the next two predictions.
        const int32_t x = sat16(((k0 * s1 + k1 * s2 + 32) >> 6) + n);
        s2 = s1;
        s1 = x;
        out[i] = int16_t(x);
    }
    std::memcpy(s.samples(), out, sizeof out);
    s.s1 = int16_t(s1);
    s.s2 = int16_t(s2);
    // Flag 4 marks the loop start. The address also goes into the voice's repeat register at
    // offset 0xE, so a register read shows it, and it replaces a repeat address written earlier.
    if (flags & 4) {
        s.repeat_addr = int32_t(a);
        g_spu.regs[v * 8 + 7] = uint16_t(a >> 3);
    }
    // The flags are kept because the end of a sample is acted on only when voice_step has played
    // this block out. The ENDX bit below, in contrast, is set as soon as the block is decoded.
    s.block_flags = flags;
    s.pos = 0;
    s.addr = int32_t((a + 16) & 0x7FFFF);
    if (flags & 1) g_spu.endx |= 1u << v;
}

inline __attribute__((always_inline)) int32_t gaussian(const SpuVoice& s) {
    // x[0..3] are the samples at pos - 3 .. pos.
    const int16_t* x = s.window + s.pos;
    // Bits 4 to 11 of the pitch counter are the fraction between samples, in 256 steps. The
    // mirrored table indexes give the four weights; at fraction 0 they are entries 255, 511, 256
    // and 0, from oldest sample to newest.
    const int i = (s.pitch_counter >> 4) & 0xFF;
    return (kGauss[255 - i] * x[0] + kGauss[511 - i] * x[1] + kGauss[256 + i] * x[2] + kGauss[i] * x[3]) >> 15;
}

}  // namespace

// Appends one event with a snapshot of the voice's registers. A negative voice means an event that
// belongs to none: it is stored as 0xFF with the registers left at zero. If the ring can't be
// allocated the event is dropped, and the next one tries again.
void record_voice_event(uint8_t type, int v, int32_t addr) {
    if (!g_events) {
        g_events = static_cast<SpuEvent*>(std::calloc(kEventRing, sizeof(SpuEvent)));
        if (!g_events) return;
    }
    SpuEvent& e = g_events[g_event_total & (kEventRing - 1)];
    e = SpuEvent{};
    e.seq = g_event_total++;
    e.frame = g_event_frame;
    e.type = type;
    e.addr = addr;
    if (v < 0) {
        e.voice = 0xFF;
        return;
    }
    e.voice = uint8_t(v);
    e.pitch = voice_reg(v, 0x4);
    e.adsr1 = voice_reg(v, 0x8);
    e.adsr2 = voice_reg(v, 0xA);
    e.vol_left = voice_reg(v, 0x0);
    e.vol_right = voice_reg(v, 0x2);
}

void set_voice_event_frame(uint32_t frame) { g_event_frame = frame; }

}  // namespace spu_detail

using namespace spu_detail;

void spu_set_irq_line(void (*raise)()) { g_irq_raise = raise; }

// Compares in units of 8 bytes, the resolution of the interrupt address register. With target
// 0x200 (byte 0x1000), an access of 4 bytes at 0xFFE covers units 0x1FF and 0x200 and matches.
// While the flag is set nothing more is raised; a write of SPUCNT with bit 6 clear resets it.
void spu_irq_check(uint32_t address, uint32_t length) {
    if (!(g_spu.regs[kRegSpucnt] & 0x40) || length == 0 || g_spu.irq_flag) return;
    const uint32_t target = g_spu.regs[kRegIrqAddr];
    if (target < (address >> 3) || target > ((address + length - 1) >> 3)) return;
    g_spu.irq_flag = 1;
    if (g_irq_raise) g_irq_raise();
    record_voice_event(kSpuEvIrq, -1, int32_t(target << 3));
}

// Restarts each chosen voice from a blank record, even one that is still playing. Start and repeat
// addresses are rounded down to a multiple of 16 bytes. Live volumes are kept outside the voice
// record, so a running sweep carries on.
void spu_key_on(uint32_t bits) {
    for (int v = 0; v < kSpuVoices; ++v) {
        if (!(bits & (1u << v))) continue;
        ++g_spu.keyon_count;
        g_spu.endx &= ~(1u << v);
        SpuVoice& s = g_spu.voices[v];
        s = SpuVoice{};
        s.addr = (voice_reg(v, 0x6) & 0xFFFE) * 8;
        s.repeat_addr = (voice_reg(v, 0xE) & 0xFFFE) * 8;
        s.on = 1;
        // Position 28 is past the last sample of a block, so the first voice_step decodes the
        // block at the start address before it reads anything.
        s.pos = 28;
        s.env_phase = kAttack;
        record_voice_event(kSpuEvKeyOn, v, s.addr);
    }
}

// Moves playing voices into release. The level is kept so the sound fades from where it is, and
// the voice stays on until voice_step sees the level at 0.
void spu_key_off(uint32_t bits) {
    for (int v = 0; v < kSpuVoices; ++v) {
        SpuVoice& s = g_spu.voices[v];
        if (!(bits & (1u << v)) || !s.on) continue;
        record_voice_event(kSpuEvKeyOff, v, s.addr);
        s.env_phase = kRelease;
        s.env_counter = 0;
    }
}

namespace spu_detail {
namespace {

// Voices run one at a time over a whole batch of frames (see spu_mix):
// their events wait here with their frame and are then recorded in the
// order frame by frame mixing gives (by frame, then by voice).
struct PendingEvent {
    int32_t frame;
    int32_t addr;
    uint8_t type;
    uint8_t voice;
};
constexpr int kPendingMax = 8192;
PendingEvent g_pending[kPendingMax];
PendingEvent g_pending_sorted[kPendingMax];
int g_pending_count = 0;
int g_batch_frame = -1;  // the frame of the batch being mixed, -1 outside one

// Inside a batch the event waits with its frame number; outside one it is recorded at once. When
// the waiting list is full, further events also go straight to the ring and so come before the
// waiting ones.
void voice_event(uint8_t type, int v, int32_t addr) {
    if (g_batch_frame >= 0 && g_pending_count < kPendingMax)
        g_pending[g_pending_count++] = {g_batch_frame, addr, type, uint8_t(v)};
    else
        record_voice_event(type, v, addr);
}

// A counting sort by frame. Counts go in one place higher, so that the running sum turns them into
// start positions: 2, 0 and 1 events in three frames give starts 0, 2 and 2. The sort is stable,
// and since mix_batch runs voices in ascending order, events of one frame stay in voice order.
void flush_pending_events(int frames) {
    if (g_pending_count == 0) return;
    static int first_of_frame[kMixBatch + 1];
    std::fill(first_of_frame, first_of_frame + frames + 1, 0);
    for (int i = 0; i < g_pending_count; ++i) ++first_of_frame[g_pending[i].frame + 1];
    for (int f = 0; f < frames; ++f) first_of_frame[f + 1] += first_of_frame[f];
    for (int i = 0; i < g_pending_count; ++i) g_pending_sorted[first_of_frame[g_pending[i].frame]++] = g_pending[i];
    for (int i = 0; i < g_pending_count; ++i)
        record_voice_event(g_pending_sorted[i].type, g_pending_sorted[i].voice, g_pending_sorted[i].addr);
    g_pending_count = 0;
}

inline __attribute__((always_inline)) int16_t voice_step(int v, SpuVoice& s, bool noise, int16_t noise_level,
                                                       ShadowVoice* cap) {
    if (!s.on) return 0;
    if (s.pos > 27) {
        // The block just finished carried the end flag, so play continues at the repeat address.
        // With flag 2 the voice loops. Without it the envelope drops to 0 in release: the repeat
        // block is still decoded, but this call returns 0 and switches the voice off below.
        if (s.block_flags & 1) {
            s.addr = s.repeat_addr & 0x7FFFF;
            if (s.block_flags & 2) {
                voice_event(kSpuEvEndLoop, v, s.repeat_addr);
            } else {
                voice_event(kSpuEvEndStop, v, s.addr);
                s.env_phase = kRelease;
                s.env_counter = 0;
                s.env_level = 0;
            }
        }
        decode_block(v, s);
    }
    if (cap) {
        cap->present = 1;
        // Takes the samples at pos - 1 to pos + 2 and repeats the edge sample where the block
        // ends, because the next one isn't decoded yet: position 26 gives 25, 26, 27, 27.
        for (int k = 0; k < 4; ++k) {
            const int i = std::min(k == 0 && s.pos == 0 ? 0 : s.pos - 1 + k, 27);
            cap->p[k] = s.samples()[i] / 32768.0f;
        }
        cap->t = float(s.pitch_counter) / 4096.0f;
        cap->env = s.env_level;
    }
    // Noise only replaces the sample. The voice goes on decoding and advancing, so its end flags
    // and loop points still take effect.
    const int32_t sample = noise ? noise_level : gaussian(s);
    const int16_t out = int16_t((s.env_level * sample) >> 15);
    adsr_step(v, s);
    // The phase is tested as well as the level, because a voice at the start of its attack is also
    // at level 0 and must stay on.
    if (s.env_phase == kRelease && s.env_level == 0) s.on = 0;
    // Whole samples advance the position, which stops at the block's end
    // with the rest of the counter kept.
    s.pitch_counter += voice_reg(v, 0x4) & 0x3FFF;
    // The counter has 12 fraction bits: pitch 0x1000 advances one sample per frame, and the 0x3FFF
    // limit keeps it just under four.
    const int32_t advance = s.pitch_counter >> 12;
    if (s.pos + advance < 28) {
        s.pos += advance;
        s.pitch_counter &= 0xFFF;
    } else if (advance > 0) {
        // Only the samples up to the block's end are taken off. At position 26 with counter 0x3800
        // the advance is 3, two are used, and 0x1800 remains, so the extra whole sample is applied
        // after the next block is decoded.
        s.pitch_counter -= (28 - s.pos) * 4096;
        s.pos = 28;
    }
    return out;
}

}  // namespace
}  // namespace spu_detail

// Steps one voice by one sample outside a mix. The result is taken before volume, and neither the
// noise generator nor a volume sweep advances.
int16_t spu_voice_step(int v) {
    if (v < 0 || v >= kSpuVoices) return 0;
    return voice_step(v, g_spu.voices[v], (reg_pair(kRegNoiseOn) >> v) & 1, int16_t(g_spu.noise_level), nullptr);
}

void spu_write(uint32_t address, uint16_t value) {
    if (address < 0x1F801C00u || address > 0x1F801DFFu) return;
    const uint32_t off = (address - 0x1F801C00u) & ~1u;
    spu_audio_event(1, int32_t(address), value);
    // The register is stored before its side effects run, since key-on and the interrupt checks
    // below read their addresses and enable bit from it.
    g_spu.regs[off / 2] = value;
    if (off < 0x180) {
        const int v = int(off >> 4), r = int(off & 0xF);
        if (r == 0 || r == 2) {
            LiveVolume& live = g_spu.voice_volume[v][r / 2];
            // A fixed volume is doubled to the 16-bit scale of the live level: 0x3FFF becomes
            // 0x7FFE and 0x4000 becomes -32768. In sweep mode the level is left alone, so the
            // sweep starts from the current volume.
            if (!(value & 0x8000)) live.level = int16_t(uint16_t(value << 1));
            live.counter = 0;
        } else if (r == 0xE) {
            g_spu.voices[v].repeat_addr = (value & 0xFFFE) * 8;
        }
        return;
    }
    switch (off) {
        case 0x180:
        case 0x182: {
            LiveVolume& live = g_spu.main_volume[(off - 0x180) / 2];
            if (!(value & 0x8000)) live.level = int16_t(uint16_t(value << 1));
            live.counter = 0;
            break;
        }
        case 0x188:
        case 0x18A:
        case 0x18C:
        case 0x18E: {
            // KON / KOFF, low half (voices 0..15) or high half (16..23).
            const int shift = (off & 2) ? 16 : 0;
            const bool on = off < 0x18C;
            uint32_t& latch = on ? g_spu.kon_latch : g_spu.koff_latch;
            latch = (latch & ~(0xFFFFu << shift)) | uint32_t(value) << shift;
            // Only the half just written is acted on. Passing the whole latch would key the voices
            // of the other half again.
            if (on) spu_key_on(uint32_t(value) << shift);
            else spu_key_off(uint32_t(value) << shift);
            break;
        }
        case 0x1A2:
            g_spu.reverb_addr = int32_t(value) * 8;
            break;
        case 0x1A4:
            // Moving the interrupt address onto the current transfer address can match at once,
            // without a transfer taking place.
            spu_irq_check(g_spu.transfer_addr, 2);
            break;
        case 0x1A6:
            g_spu.transfer_addr = uint32_t(value) * 8;
            spu_irq_check(g_spu.transfer_addr, 2);
            break;
        case 0x1A8:
            spu_irq_check(g_spu.transfer_addr, 2);
            if (g_spu.transfer_addr + 1 < kSpuRamSize) ram_store_half(g_spu.transfer_addr, value);
            g_spu.transfer_addr = (g_spu.transfer_addr + 2) & 0x7FFFF;
            break;
        case 0x1AA:
            // Clearing bit 6 of SPUCNT acknowledges the interrupt. Writing it as 1 checks the
            // current transfer address straight away.
            if (!(value & 0x40)) g_spu.irq_flag = 0;
            else spu_irq_check(g_spu.transfer_addr, 2);
            break;
        default:
            break;
    }
}

uint16_t spu_read(uint32_t address) {
    if (address < 0x1F801C00u || address > 0x1F801E5Fu) return 0;
    const uint32_t off = (address - 0x1F801C00u) & ~1u;
    if (off < 0x180) {
        const int v = int(off >> 4), r = int(off & 0xF);
        const uint16_t reg = g_spu.regs[off / 2];
        // In sweep mode the register holds sweep parameters, so the moving level is returned; a
        // fixed volume reads back as written.
        if (r == 0 || r == 2) return (reg & 0x8000) ? uint16_t(g_spu.voice_volume[v][r / 2].level) : reg;
        if (r == 0xC) return uint16_t(g_spu.voices[v].env_level);
        return reg;
    }
    if (off >= 0x200) {
        const uint32_t v = (off - 0x200) / 4, side = (off >> 1) & 1;
        if (v >= uint32_t(kSpuVoices)) return 0;
        return uint16_t(volume_value(voice_reg(int(v), int(side) * 2), g_spu.voice_volume[v][side]));
    }
    const uint16_t cnt = g_spu.regs[kRegSpucnt];
    switch (off) {
        case 0x180:
        case 0x182: {
            const uint16_t reg = g_spu.regs[off / 2];
            return (reg & 0x8000) ? uint16_t(g_spu.main_volume[(off - 0x180) / 2].level) : reg;
        }
        case 0x19C:
            return uint16_t(g_spu.endx);
        case 0x19E:
            return uint16_t(g_spu.endx >> 16);
        case 0x1AE:
            // The status word repeats the low six control bits, puts the interrupt flag in bit 6
            // and control bit 5 in bit 7, and shows in bit 11 which half of the capture buffers is
            // being written.
            return uint16_t((cnt & 0x3F) | g_spu.irq_flag << 6 | ((cnt >> 5) & 1) << 7 |
                            ((g_spu.capture_pos >> 9) & 1) << 11);
        case 0x1B8:
        case 0x1BA: {
            const int side = int(off - 0x1B8) / 2;
            return uint16_t(volume_value(g_spu.regs[kRegMainVolL + side], g_spu.main_volume[side]));
        }
        default:
            return g_spu.regs[off / 2];
    }
}

// Stores the low half first. A word that would cross the end of sound RAM is dropped, but the
// transfer address still advances and wraps; spu_dma_read_word returns 0 in the same case.
void spu_dma_write_word(uint32_t word) {
    const uint32_t a = g_spu.transfer_addr;
    spu_irq_check(a, 4);
    if (a + 3 < kSpuRamSize) {
        ram_store_half(a, uint16_t(word));
        ram_store_half(a + 2, uint16_t(word >> 16));
    }
    g_spu.transfer_addr = (a + 4) & 0x7FFFF;
}

uint32_t spu_control_register() { return g_spu.regs[kRegSpucnt]; }

uint32_t spu_dma_read_word() {
    const uint32_t a = g_spu.transfer_addr;
    spu_irq_check(a, 4);
    uint32_t w = 0;
    if (a + 3 < kSpuRamSize) w = ram_half(a) | uint32_t(ram_half(a + 2)) << 16;
    g_spu.transfer_addr = (a + 4) & 0x7FFFF;
    return w;
}

namespace {

// What a call samples once and the per-frame tail needs.
struct MixCall {
    StereoSample* frames;
    bool reverb_writes, cd_on, cd_reverb;
    int16_t cd_vol_l, cd_vol_r;
    int32_t peak;
    uint32_t irq_unit;
};

// Dry voice frames of the first 2,048 frames of a call (tap 3).
StereoSample g_dry[kMixBatch];

// Returns the volume as it was before the sweep step, so a main volume change is heard one frame
// later. Voice sweeps differ: they step before their volume is used.
int32_t main_volume_step(int side) {
    const uint16_t reg = g_spu.regs[kRegMainVolL + side];
    const int32_t m = volume_value(reg, g_spu.main_volume[side]);
    // Only a sweep steps; tested here to spare a call every frame.
    if (reg & 0x8000) volume_sweep_step(reg, g_spu.main_volume[side]);
    return m;
}

// Steps c to h of frame f, after the voices: CD audio, capture, noise
// (unless the batch stepped it already), reverb, main volume, statistics.
void finish_frame(MixCall& c, int f, int32_t left, int32_t right, int32_t send_l, int32_t send_r, int16_t cap1,
                  int16_t cap3, int32_t m_l, int32_t m_r, bool step_noise) {
    if (f < kMixBatch) g_dry[f] = {int16_t(sat16(left)), int16_t(sat16(right))};
    StereoSample cd{0, 0};
    cd_fifo_pop(&cd, c.cd_on);
    if (c.cd_on) {
        const int32_t cl = (c.cd_vol_l * cd.left) >> 15, cr = (c.cd_vol_r * cd.right) >> 15;
        left += cl;
        right += cr;
        if (c.cd_reverb) {
            send_l += cl;
            send_r += cr;
        }
    }
    // Capture buffers: CD left/right, voice 1 and voice 3.
    const uint32_t cp = uint32_t(g_spu.capture_pos);
    // The capture takes the CD samples before the CD volume is applied, and voices 1 and 3 after
    // their envelope but before their volume.
    const int16_t cap[4] = {cd.left, cd.right, cap1, cap3};
    for (uint32_t b = 0; b < 4; ++b) {
        // The position is even: both bytes lie in one unit.
        if (((b * 0x400 + cp) >> 3) == c.irq_unit) spu_irq_check(b * 0x400 + cp, 2);
        ram_store_half(b * 0x400 + cp, uint16_t(cap[b]));
    }
    // Each of the four buffers is 0x400 bytes long, so at two bytes per frame the position wraps
    // after 512 frames.
    g_spu.capture_pos = int32_t((cp + 2) & 0x3FF);
    if (step_noise) noise_step();
    int32_t rl = 0, rr = 0;
    reverb_frame(send_l, send_r, c.reverb_writes, &rl, &rr);
    left += rl;
    right += rr;
    // The sum is limited before the main volume and again after it. The second limit matters when
    // both factors are -32768, as the product shifts down to 32768, one too many for a sample.
    const int32_t out_l = sat16((m_l * sat16(left)) >> 15);
    const int32_t out_r = sat16((m_r * sat16(right)) >> 15);
    c.frames[f] = {int16_t(out_l), int16_t(out_r)};
    const int32_t m = std::max(std::abs(out_l), std::abs(out_r));
    if (m > 0) ++g_spu.nonsilent_frames;
    c.peak = std::max(c.peak, m);
}

uint32_t sweeping_voices() {
    uint32_t sweeping = 0;
    for (int v = 0; v < kSpuVoices; ++v)
        if ((voice_reg(v, 0x0) | voice_reg(v, 0x2)) & 0x8000) sweeping |= 1u << v;
    return sweeping;
}

// Frame by frame, every voice in turn: the order every other path must
// reproduce.
void mix_frame_by_frame(MixCall& c, int count, bool voices, bool shadow) {
    const uint32_t reverb_on = reg_pair(kRegReverbOn);
    const uint32_t noise_on = reg_pair(kRegNoiseOn);
    // Registers cannot change during a call: only voices with a sweep are
    // stepped.
    const uint32_t sweeping = sweeping_voices();
    for (int f = 0; f < count; ++f) {
        const int32_t m_l = main_volume_step(0), m_r = main_volume_step(1);
        int32_t left = 0, right = 0, send_l = 0, send_r = 0;
        int16_t cap1 = 0, cap3 = 0;
        ShadowFrame* sf = shadow && f < kShadowFrames ? &g_shadow_cap[f] : nullptr;
        if (sf) {
            sf->enabled = 1;
            sf->main_l = float(m_l) / 2;
            sf->main_r = float(m_r) / 2;
        }
        if (voices) {
            // Sweeps advance for silent voices too, before any voice is mixed. Each round handles
            // the lowest set bit and m &= m - 1 removes it.
            for (uint32_t m = sweeping; m; m &= m - 1) {
                const int v = __builtin_ctz(m);
                volume_sweep_step(voice_reg(v, 0x0), g_spu.voice_volume[v][0]);
                volume_sweep_step(voice_reg(v, 0x2), g_spu.voice_volume[v][1]);
            }
            for (int v = 0; v < kSpuVoices; ++v) {
                // A voice that is off adds nothing; only the shadow capture
                // needs its volumes.
                if (!sf && !g_spu.voices[v].on) continue;
                ShadowVoice* cap = sf ? &sf->voices[v] : nullptr;
                const int32_t vol_l = volume_value(voice_reg(v, 0x0), g_spu.voice_volume[v][0]);
                const int32_t vol_r = volume_value(voice_reg(v, 0x2), g_spu.voice_volume[v][1]);
                if (cap) {
                    cap->present = 0;
                    cap->vol_l = float(vol_l) / 2;
                    cap->vol_r = float(vol_r) / 2;
                }
                if (!g_spu.voices[v].on) continue;
                const int32_t u =
                    voice_step(v, g_spu.voices[v], (noise_on >> v) & 1, int16_t(g_spu.noise_level), cap);
                const int32_t pl = (u * vol_l) >> 15;
                const int32_t pr = (u * vol_r) >> 15;
                left += pl;
                right += pr;
                if ((reverb_on >> v) & 1) {
                    send_l += pl;
                    send_r += pr;
                }
                if (v == 1) cap1 = int16_t(u);
                if (v == 3) cap3 = int16_t(u);
            }
        }
        finish_frame(c, f, left, right, send_l, send_r, cap1, cap3, m_l, m_r, true);
    }
}

// Voices run one at a time over the batch, their state kept in registers,
// which gives the frame-by-frame result exactly when nothing a voice reads
// changes during the call and no access can raise the interrupt: the
// interrupt is off and no voice can reach the capture buffers or, while
// reverb writes, the work area, within the blocks it can decode.
bool batch_is_exact(int frames, bool reverb_writes) {
    if (g_spu.regs[kRegSpucnt] & 0x40) return false;
    // Upper bound on the bytes a voice can decode: at most 0x3FFF / 4096 samples per frame, 28
    // samples and 16 bytes per block, plus two blocks of margin. For 735 frames that is 104 + 2
    // blocks, or 1696 bytes.
    const int64_t reach = 16 * (int64_t(frames) * 0x3FFF / (4096 * 28) + 2);
    const int64_t base = int64_t(g_spu.regs[kRegReverbBase]) * 8;
    for (const SpuVoice& s : g_spu.voices) {
        if (!s.on) continue;
        const int64_t lo = std::min(s.addr, s.repeat_addr) & 0x7FFFF;
        const int64_t hi = int64_t(std::max(s.addr, s.repeat_addr) & 0x7FFFF) + reach;
        // Addresses below 0x1000 are the four capture buffers, which finish_frame writes after the
        // voices have run, so a voice reading them there would get old data in a batch.
        if (lo < 0x1000 || hi > int64_t(kSpuRamSize) || (reverb_writes && hi > base)) return false;
    }
    return true;
}

// Mixes n frames, at most kMixBatch because the static arrays hold no more. All voices are summed
// first, then finish_frame runs over the frames in order; first places the batch within the call's
// output.
void mix_batch(MixCall& c, int first, int n) {
    static int32_t sum_l[kMixBatch], sum_r[kMixBatch], send_l[kMixBatch], send_r[kMixBatch];
    static int16_t cap1[kMixBatch], cap3[kMixBatch], noise[kMixBatch];
    std::fill(sum_l, sum_l + n, 0);
    std::fill(sum_r, sum_r + n, 0);
    std::fill(send_l, send_l + n, 0);
    std::fill(send_r, send_r + n, 0);
    std::fill(cap1, cap1 + n, 0);
    std::fill(cap3, cap3 + n, 0);
    // The noise generator depends on nothing the voices do.
    for (int f = 0; f < n; ++f) {
        // Each frame keeps the level from before its step, as in frame-by-frame mixing, where the
        // generator steps after the voices.
        noise[f] = int16_t(g_spu.noise_level);
        noise_step();
    }
    const uint32_t reverb_on = reg_pair(kRegReverbOn);
    const uint32_t noise_on = reg_pair(kRegNoiseOn);
    const uint32_t sweeping = sweeping_voices();
    for (int v = 0; v < kSpuVoices; ++v) {
        const bool sweep = (sweeping >> v) & 1;
        if (!g_spu.voices[v].on && !sweep) continue;
        // The voice and its volumes are worked on as local copies and must be written back after
        // the loop, or the next batch would replay the same samples.
        SpuVoice s = g_spu.voices[v];
        LiveVolume live_l = g_spu.voice_volume[v][0], live_r = g_spu.voice_volume[v][1];
        const uint16_t reg_l = voice_reg(v, 0x0), reg_r = voice_reg(v, 0x2);
        int32_t vol_l = volume_value(reg_l, live_l), vol_r = volume_value(reg_r, live_r);
        const bool uses_noise = (noise_on >> v) & 1, reverb = (reverb_on >> v) & 1;
        int16_t* capture = v == 1 ? cap1 : (v == 3 ? cap3 : nullptr);
        for (int f = 0; f < n; ++f) {
            if (sweep) {
                volume_sweep_step(reg_l, live_l);
                volume_sweep_step(reg_r, live_r);
                vol_l = volume_value(reg_l, live_l);
                vol_r = volume_value(reg_r, live_r);
            }
            if (!s.on) {
                // A voice that has gone off can't come back within the call, so the loop ends,
                // unless a sweep still has to advance through the remaining frames.
                if (!sweep) break;
                continue;
            }
            g_batch_frame = f;
            const int32_t u = voice_step(v, s, uses_noise, noise[f], nullptr);
            const int32_t pl = (u * vol_l) >> 15, pr = (u * vol_r) >> 15;
            sum_l[f] += pl;
            sum_r[f] += pr;
            if (reverb) {
                send_l[f] += pl;
                send_r[f] += pr;
            }
            if (capture) capture[f] = int16_t(u);
        }
        g_batch_frame = -1;
        g_spu.voices[v] = s;
        g_spu.voice_volume[v][0] = live_l;
        g_spu.voice_volume[v][1] = live_r;
    }
    flush_pending_events(n);
    for (int f = 0; f < n; ++f) {
        const int32_t m_l = main_volume_step(0), m_r = main_volume_step(1);
        finish_frame(c, first + f, sum_l[f], sum_r[f], send_l[f], send_r[f], cap1[f], cap3[f], m_l, m_r, false);
    }
}

}  // namespace

void spu_mix(StereoSample* frames, int count) {
    if (!frames || count <= 0) return;
    const uint16_t cnt = g_spu.regs[kRegSpucnt];
    const bool enabled = (cnt & 0x8000) != 0;
    MixCall c{frames, (cnt & 0x80) != 0, (cnt & 1) != 0, (cnt & 4) != 0, int16_t(g_spu.regs[kRegCdVolL]),
              int16_t(g_spu.regs[kRegCdVolL + 1]), 0, irq_unit()};
    bool any_on = false;
    for (const SpuVoice& s : g_spu.voices) any_on = any_on || s.on;
    const bool shadow = spu_shadow_enabled();
    if (shadow) g_shadow_captured = std::min(count, kShadowFrames);
    // With SPUCNT bit 15 clear the output is silence, and voices, noise, CD audio and capture
    // stand still. The frames still count in frames_mixed.
    if (!enabled) {
        std::memset(frames, 0, size_t(count) * sizeof(StereoSample));
        if (shadow)
            for (int f = 0; f < g_shadow_captured; ++f) g_shadow_cap[f].enabled = 0;
    } else if (any_on && !shadow && batch_is_exact(count, c.reverb_writes)) {
        for (int first = 0; first < count; first += kMixBatch) mix_batch(c, first, std::min(kMixBatch, count - first));
    } else {
        // The shadow needs every frame's voices, even from a silent start.
        mix_frame_by_frame(c, count, any_on || shadow, shadow);
    }
    const int32_t peak = c.peak;
    g_spu.frames_mixed += uint64_t(count);
    g_spu.last_peak = peak;
    g_spu.highest_peak = std::max(g_spu.highest_peak, peak);
    if (shadow) spu_shadow(frames, count);
    taps_feed_mix(frames, g_dry, count, any_on || shadow, enabled);
}

// Clears sound RAM, registers and voices along with the CD, reverb and shadow parts. The interrupt
// callback and the allocated event ring survive.
void spu_reset() {
    std::memset(g_spu_ram, 0, sizeof g_spu_ram);
    g_spu = SpuState{};
    spu_clear_events();
    spu_cd_audio_reset();
    reverb_reset();
    spu_shadow_reset();
}

size_t spu_ram_size() { return kSpuRamSize; }
uint8_t* spu_ram_data() { return g_spu_ram; }

// ---- diagnostics ---------------------------------------------------------

void spu_get_register_snapshot(SpuRegSnapshot* out) {
    if (!out) return;
    *out = SpuRegSnapshot{};
    const uint16_t cnt = g_spu.regs[kRegSpucnt];
    out->spucnt = cnt;
    out->main_vol_left = g_spu.regs[kRegMainVolL];
    out->main_vol_right = g_spu.regs[kRegMainVolL + 1];
    // The latches hold the last values written to the key registers, not which voices sound;
    // voices_on below answers that.
    out->kon = g_spu.kon_latch & 0xFFFFFF;
    out->koff = g_spu.koff_latch & 0xFFFFFF;
    out->pitch_mod = reg_pair(kRegPitchMod);
    out->noise_on = reg_pair(kRegNoiseOn);
    out->reverb_on = reg_pair(kRegReverbOn);
    out->endx = g_spu.endx;
    for (int v = 0; v < kSpuVoices; ++v) {
        if (g_spu.voices[v].on) out->voices_on |= 1u << v;
        if (voice_reg(v, 0x0) & 0x8000) out->sweep_left_mask |= 1u << v;
        if (voice_reg(v, 0x2) & 0x8000) out->sweep_right_mask |= 1u << v;
    }
    out->irq_flag = g_spu.irq_flag;
    out->reverb_enabled = (cnt >> 7) & 1;
    out->irq_address = uint32_t(g_spu.regs[kRegIrqAddr]) * 8;
    out->reverb_base = uint32_t(g_spu.regs[kRegReverbBase]) * 8;
    out->reverb_addr = uint32_t(g_spu.reverb_addr);
    out->capture_pos = g_spu.capture_pos;
    out->noise_level = g_spu.noise_level;
    out->main_sweep_left = g_spu.regs[kRegMainVolL] >> 15;
    out->main_sweep_right = g_spu.regs[kRegMainVolL + 1] >> 15;
}

void spu_get_debug_status(SpuMixStats* out) {
    if (!out) return;
    *out = SpuMixStats{};
    out->spucnt = g_spu.regs[kRegSpucnt];
    // Reads the current-volume registers, so a sweeping main volume is reported at its present
    // level and not as sweep parameters.
    out->main_left = int16_t(spu_read(0x1F801DB8u));
    out->main_right = int16_t(spu_read(0x1F801DBAu));
    out->cd_vol_left = g_spu.regs[kRegCdVolL];
    out->cd_vol_right = g_spu.regs[kRegCdVolL + 1];
    for (int v = 0; v < kSpuVoices; ++v)
        if (g_spu.voices[v].on) out->voices_on |= 1u << v;
    out->keyon_count = g_spu.keyon_count;
    out->frames_mixed = g_spu.frames_mixed;
    out->nonsilent_frames = g_spu.nonsilent_frames;
    out->last_peak = g_spu.last_peak;
    out->highest_peak = g_spu.highest_peak;
    cd_fifo_stats(out);
}

void spu_get_voice_info(int v, SpuVoiceInfo* out) {
    if (!out) return;
    *out = SpuVoiceInfo{};
    if (v < 0 || v >= kSpuVoices) return;
    const SpuVoice& s = g_spu.voices[v];
    out->on = s.on;
    for (int r = 0; r < 6; ++r) out->regs[r] = voice_reg(v, r * 2);
    out->repeat_reg = voice_reg(v, 0xE);
    out->addr = s.addr;
    out->repeat_addr = s.repeat_addr;
    out->block_flags = s.block_flags;
    out->pos = s.pos;
    out->pitch_counter = s.pitch_counter;
    out->env_level = s.env_level;
    out->env_phase = s.env_phase;
    out->vol_left = g_spu.voice_volume[v][0].level;
    out->vol_right = g_spu.voice_volume[v][1].level;
}

// Copies up to the end of sound RAM and returns the number of bytes copied. The transfer address
// doesn't move and no interrupt check is made.
size_t spu_read_ram(uint32_t offset, uint8_t* buffer, size_t length) {
    if (!buffer || offset >= kSpuRamSize) return 0;
    const size_t n = std::min<size_t>(length, kSpuRamSize - offset);
    std::memcpy(buffer, g_spu_ram + offset, n);
    return n;
}

// Returns the newest n events, oldest first. With 10 recorded and n = 4 these are seq 6 to 9.
// Events more than 2^20 back have been overwritten.
size_t spu_get_events(SpuEvent* records, size_t n) {
    if (!records || !g_events) return 0;
    const uint64_t avail = std::min<uint64_t>(g_event_total, kEventRing);
    const size_t take = size_t(std::min<uint64_t>(n, avail));
    const uint64_t first = g_event_total - take;
    for (size_t i = 0; i < take; ++i) records[i] = g_events[(first + i) & (kEventRing - 1)];
    return take;
}

uint64_t spu_event_count() { return g_event_total; }
// Keeps the ring's memory. Sequence numbers start again at 0, and old entries can't be read
// because the total limits what spu_get_events returns.
void spu_clear_events() { g_event_total = 0; }

const char* spu_event_name(uint8_t type) {
    static const char* const names[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
    return type <= 5 ? names[type] : "?";
}
