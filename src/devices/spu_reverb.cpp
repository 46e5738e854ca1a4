// The SPU's reverb unit, run at half the output rate in a work area at the
// top of sound RAM, and the CD-audio FIFO the mixer takes CD audio from.
#include "devices/spu_internal.h"

#include "core/clock.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace spu_detail {

namespace {

// Reverb register indexes (halfword offsets from 0x1F801C00).
enum : int {
    dAPF1 = 0x1C0 / 2, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
    mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME, mLDIFF, mRDIFF,
    mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF, mLAPF1, mRAPF1, mLAPF2, mRAPF2,
    vLIN, vRIN
};

int32_t mul(int32_t a, int32_t b) { return (a * b) >> 15; }

int32_t average(int32_t x, int32_t y) {
    const int32_t s = x + y;
    if (s >= 0x10000) return 0x7FFF;
    if (s < -0x10000) return -0x8000;
    return s >> 1;
}

// ---- CD-audio FIFO -------------------------------------------------------
constexpr uint32_t kFifoFrames = 352800;
StereoSample* g_fifo = nullptr;  // allocated on the first push
uint32_t g_fifo_read = 0, g_fifo_write = 0, g_fifo_fill = 0;
uint64_t g_fifo_pushed = 0, g_fifo_dropped = 0, g_fifo_underruns = 0;

}  // namespace

void reverb_reset() {
    g_spu.reverb_addr = 0;
    g_spu.reverb_phase = 0;
    g_spu.reverb_in[0] = g_spu.reverb_in[1] = 0;
    g_spu.reverb_out[0] = g_spu.reverb_out[1] = 0;
}

void reverb_frame(int32_t send_l, int32_t send_r, bool enabled, int32_t* out_l, int32_t* out_r) {
    if (g_spu.reverb_phase == 0) {
        g_spu.reverb_in[0] = send_l;
        g_spu.reverb_in[1] = send_r;
        *out_l = g_spu.reverb_out[0];
        *out_r = g_spu.reverb_out[1];
        g_spu.reverb_phase = 1;
        return;
    }
    const int32_t old_l = g_spu.reverb_out[0], old_r = g_spu.reverb_out[1];
    spu_reverb(average(send_l, g_spu.reverb_in[0]), average(send_r, g_spu.reverb_in[1]), enabled);
    *out_l = (old_l + g_spu.reverb_out[0]) >> 1;
    *out_r = (old_r + g_spu.reverb_out[1]) >> 1;
    g_spu.reverb_phase = 0;
}

bool cd_fifo_pop(StereoSample* out, bool count_underrun) {
    if (g_fifo_fill == 0) {
        *out = {0, 0};
        if (count_underrun && g_fifo_pushed > 0) ++g_fifo_underruns;
        return false;
    }
    *out = g_fifo[g_fifo_read];
    g_fifo_read = (g_fifo_read + 1) % kFifoFrames;
    --g_fifo_fill;
    return true;
}

void cd_fifo_stats(SpuMixStats* out) {
    out->cd_fifo_fill = g_fifo_fill;
    out->cd_pushed = g_fifo_pushed;
    out->cd_dropped = g_fifo_dropped;
    out->cd_underruns = g_fifo_underruns;
}

}  // namespace spu_detail

using namespace spu_detail;

namespace {

// The work-area address of register value r at byte offset o from the
// reverb position, in the general form: (r·8 + position + o − base) taken
// modulo the area size (signed remainder), one step before the start
// wrapping to the end of sound RAM.
uint32_t reverb_address(int64_t base, int64_t reverb_addr, uint16_t r, int64_t offset) {
    const int64_t size = int64_t(kSpuRamSize) - base;
    int64_t e = int64_t(r) * 8 + reverb_addr + offset - base;
    // Usually within one lap of the area: a subtraction instead of a
    // division. Before the start wraps to the end of sound RAM, which is
    // the same place as one lap on.
    if (e >= size) e = e < 2 * size ? e - size : e % size;
    if (e < 0) {
        e = e >= -size ? e + size : e % size;
        if (e < 0) e += size;
    }
    return uint32_t(e + base) & 0x7FFFE;
}

uint32_t reverb_address(uint16_t r, int32_t offset) {
    return reverb_address(int64_t(g_spu.regs[kRegReverbBase]) * 8, g_spu.reverb_addr, r, offset);
}

inline int16_t ram_read(uint32_t a, uint32_t unit) {
    if ((a >> 3) == unit) spu_irq_check(a, 1);
    if constexpr (std::endian::native == std::endian::little) {
        int16_t v;
        std::memcpy(&v, g_spu_ram + a, 2);
        return v;
    } else {
        return int16_t(g_spu_ram[a] | g_spu_ram[a + 1] << 8);
    }
}

// a is even: both bytes lie in one 8-byte unit.
inline void ram_write(uint32_t a, int32_t value, uint32_t unit) {
    const uint16_t v = uint16_t(sat16(value));
    if ((a >> 3) == unit) spu_irq_check(a, 2);
    g_spu_ram[a] = uint8_t(v);
    g_spu_ram[a + 1] = uint8_t(v >> 8);
}

// Every work-area access of one run, in the order the run makes them: a
// register and which offset it is read at.
enum TapOffset : uint8_t { kAt, kBack, kApf1, kApf2 };
struct Tap {
    uint8_t reg;
    TapOffset offset;
};
enum : int {
    tLSAMEb, tLSAMEd, tLSAME, tRSAMEb, tRSAMEd, tRSAME, tLDIFFb, tLDIFFd, tLDIFF, tRDIFFb, tRDIFFd, tRDIFF,
    tLCOMB1, tLCOMB2, tLCOMB3, tLCOMB4, tRCOMB1, tRCOMB2, tRCOMB3, tRCOMB4,
    tLAPF1d, tLAPF1, tRAPF1d, tRAPF1, tLAPF2d, tLAPF2, tRAPF2d, tRAPF2, kTaps
};
constexpr Tap kTapList[kTaps] = {
    {mLSAME, kBack}, {dLSAME, kAt},  {mLSAME, kAt},  {mRSAME, kBack},  {dRSAME, kAt},   {mRSAME, kAt},
    {mLDIFF, kBack}, {dRDIFF, kAt},  {mLDIFF, kAt},  {mRDIFF, kBack},  {dLDIFF, kAt},   {mRDIFF, kAt},
    {mLCOMB1, kAt},  {mLCOMB2, kAt}, {mLCOMB3, kAt}, {mLCOMB4, kAt},   {mRCOMB1, kAt},  {mRCOMB2, kAt},
    {mRCOMB3, kAt},  {mRCOMB4, kAt}, {mLAPF1, kApf1}, {mLAPF1, kAt},   {mRAPF1, kApf1}, {mRAPF1, kAt},
    {mLAPF2, kApf2}, {mLAPF2, kAt},  {mRAPF2, kApf2}, {mRAPF2, kAt},
};

// Each tap's register value in bytes plus its offset: the same from run to
// run while the registers stay, so worked out again only when they change.
const int32_t* tap_steps(const uint16_t regs[32]) {
    static uint16_t seen[32];
    alignas(16) static int32_t steps[kTaps];
    static bool valid = false;
    if (valid && std::memcmp(seen, regs, sizeof seen) == 0) return steps;
    std::memcpy(seen, regs, sizeof seen);
    valid = true;
    const int32_t offsets[4] = {0, -2, -int32_t(regs[0]) * 8, -int32_t(regs[1]) * 8};
    for (int i = 0; i < kTaps; ++i)
        steps[i] = int32_t(regs[kTapList[i].reg - dAPF1]) * 8 + offsets[kTapList[i].offset];
    return steps;
}

}  // namespace

int16_t spu_reverb_read(uint16_t reg_value, int32_t offset) {
    return ram_read(reverb_address(reg_value, offset), irq_unit());
}

void spu_reverb_write(uint16_t reg_value, int32_t value, bool enabled) {
    if (enabled) ram_write(reverb_address(reg_value, 0), value, irq_unit());
}

void spu_reverb(int32_t a_l, int32_t a_r, bool enabled) {
    // The registers, copied: they cannot change during a run, and the
    // sound-RAM stores would otherwise make every use reload them.
    uint16_t regs[32];
    std::memcpy(regs, g_spu.regs + dAPF1, sizeof regs);
    const auto vol = [&](int r) { return int32_t(int16_t(regs[r - dAPF1])); };
    // All the run's addresses first. With the position inside the area, as
    // it always is unless a save state put it elsewhere, each lies within
    // one lap on either side of the area unless the area is smaller than a
    // register value; those, and any other position, take the general form.
    const int32_t base = int32_t(g_spu.regs[kRegReverbBase]) * 8;
    const int32_t size = int32_t(kSpuRamSize) - base;
    const int64_t pos = int64_t(g_spu.reverb_addr) - base;
    const int32_t* step = tap_steps(regs);
    alignas(16) uint32_t at[kTaps];
    int32_t far = pos < 0 || pos >= size;
    if (!far) {
        // Lane by lane, so the compiler can vectorise it.
        for (int i = 0; i < kTaps; ++i) {
            int32_t e = step[i] + int32_t(pos);
            e -= e >= size ? size : 0;
            e += e < 0 ? size : 0;
            far |= (e < 0) | (e >= size);
            at[i] = uint32_t(e + base) & 0x7FFFE;
        }
    }
    if (far) {
        for (int i = 0; i < kTaps; ++i) at[i] = reverb_address(base, g_spu.reverb_addr, 0, step[i]);
    }
    const uint32_t unit = irq_unit();
    const auto rd = [&](int tap) { return int32_t(ram_read(at[tap], unit)); };
    const auto wr = [&](int tap, int32_t v) {
        if (enabled) ram_write(at[tap], v, unit);
    };
    const int32_t l_in = mul(vol(vLIN), a_l);
    const int32_t r_in = mul(vol(vRIN), a_r);
    const int32_t iir = vol(vIIR), wall = vol(vWALL);
    // Same-side, then cross reflections; left before right.
    int32_t prev = rd(tLSAMEb);
    wr(tLSAME, prev + mul(iir, mul(wall, rd(tLSAMEd)) + l_in - prev));
    prev = rd(tRSAMEb);
    wr(tRSAME, prev + mul(iir, mul(wall, rd(tRSAMEd)) + r_in - prev));
    prev = rd(tLDIFFb);
    wr(tLDIFF, prev + mul(iir, mul(wall, rd(tLDIFFd)) + l_in - prev));
    prev = rd(tRDIFFb);
    wr(tRDIFF, prev + mul(iir, mul(wall, rd(tRDIFFd)) + r_in - prev));
    const int32_t c1 = vol(vCOMB1), c2 = vol(vCOMB2), c3 = vol(vCOMB3), c4 = vol(vCOMB4);
    int32_t l = mul(c1, rd(tLCOMB1)) + mul(c2, rd(tLCOMB2)) + mul(c3, rd(tLCOMB3)) + mul(c4, rd(tLCOMB4));
    int32_t r = mul(c1, rd(tRCOMB1)) + mul(c2, rd(tRCOMB2)) + mul(c3, rd(tRCOMB3)) + mul(c4, rd(tRCOMB4));
    // The delayed sample is read again after the write, which may have
    // been to the same place.
    const auto all_pass = [&](int delayed, int tap, int32_t v, int32_t x) {
        x -= mul(v, rd(delayed));
        wr(tap, x);
        return rd(delayed) + mul(v, sat16(x));
    };
    l = all_pass(tLAPF1d, tLAPF1, vol(vAPF1), l);
    r = all_pass(tRAPF1d, tRAPF1, vol(vAPF1), r);
    l = all_pass(tLAPF2d, tLAPF2, vol(vAPF2), l);
    r = all_pass(tRAPF2d, tRAPF2, vol(vAPF2), r);
    g_spu.reverb_out[0] = mul(sat16(l), int16_t(g_spu.regs[kRegReverbVolL]));
    g_spu.reverb_out[1] = mul(sat16(r), int16_t(g_spu.regs[kRegReverbVolL + 1]));
    g_spu.reverb_addr = (g_spu.reverb_addr + 2) & 0x7FFFE;
    if (g_spu.reverb_addr < base) g_spu.reverb_addr = base;
}

void spu_cd_audio_push(const StereoSample* frames, int count) {
    if (!frames || count <= 0) return;
    if (!g_fifo) {
        g_fifo = static_cast<StereoSample*>(std::calloc(kFifoFrames, sizeof(StereoSample)));
        if (!g_fifo) return;
    }
    uint32_t n = uint32_t(count);
    if (n > kFifoFrames) {
        g_fifo_dropped += n - kFifoFrames;
        frames += n - kFifoFrames;
        n = kFifoFrames;
    }
    if (g_fifo_fill + n > kFifoFrames) {
        const uint32_t excess = g_fifo_fill + n - kFifoFrames;
        g_fifo_read = (g_fifo_read + excess) % kFifoFrames;
        g_fifo_fill -= excess;
        g_fifo_dropped += excess;
    }
    for (uint32_t i = 0; i < n; ++i) {
        g_fifo[g_fifo_write] = frames[i];
        g_fifo_write = (g_fifo_write + 1) % kFifoFrames;
    }
    g_fifo_fill += n;
    g_fifo_pushed += uint64_t(count);
    spu_tap_push(1, frames, int(n));
    spu_audio_event(7, int32_t(uint32_t(cpu_cycles_now())), g_fifo_fill);
}

void spu_cd_audio_reset() {
    if (g_fifo) std::memset(g_fifo, 0, kFifoFrames * sizeof(StereoSample));
    g_fifo_read = g_fifo_write = g_fifo_fill = 0;
    g_fifo_pushed = g_fifo_dropped = g_fifo_underruns = 0;
}

uint32_t spu_cd_audio_fill() { return g_fifo_fill; }

uint32_t spu_cd_audio_copy(StereoSample* out, uint32_t max) {
    const uint32_t n = g_fifo_fill < max ? g_fifo_fill : max;
    for (uint32_t i = 0; i < n; ++i) out[i] = g_fifo[(g_fifo_read + i) % kFifoFrames];
    return n;
}

uint32_t spu_cd_audio_capacity() { return kFifoFrames; }

bool spu_cd_audio_restore(const StereoSample* frames, uint32_t n) {
    if (n > kFifoFrames) return false;
    if (n && !g_fifo) {
        g_fifo = static_cast<StereoSample*>(std::calloc(kFifoFrames, sizeof(StereoSample)));
        if (!g_fifo) return false;
    }
    if (g_fifo) std::memset(g_fifo, 0, kFifoFrames * sizeof(StereoSample));
    for (uint32_t i = 0; i < n; ++i) g_fifo[i] = frames[i];
    g_fifo_read = 0;
    g_fifo_write = n % kFifoFrames;
    g_fifo_fill = n;
    return true;
}
