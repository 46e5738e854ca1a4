// The SPU's reverb unit, run at half the output rate in a work area at the
// top of sound RAM, and the CD-audio FIFO the mixer takes CD audio from.
#include "devices/spu_internal.h"

#include "core/clock.h"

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

int32_t vol(int reg) { return int16_t(g_spu.regs[reg]); }
uint16_t addr(int reg) { return g_spu.regs[reg]; }
int32_t mul(int32_t a, int32_t b) { return (a * b) >> 15; }
int16_t rd(int reg, int32_t offset = 0) { return spu_reverb_read(addr(reg), offset); }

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
// current reverb position; one step before the area's start wraps to the
// end of sound RAM.
uint32_t reverb_address(uint16_t r, int32_t offset) {
    const int64_t base = int64_t(g_spu.regs[kRegReverbBase]) * 8;
    const int64_t size = int64_t(kSpuRamSize) - base;
    int64_t e = int64_t(r) * 8 + g_spu.reverb_addr + offset - base;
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

}  // namespace

int16_t spu_reverb_read(uint16_t reg_value, int32_t offset) {
    const uint32_t a = reverb_address(reg_value, offset);
    irq_check(a, 1);
    return int16_t(g_spu_ram[a] | g_spu_ram[a + 1] << 8);
}

void spu_reverb_write(uint16_t reg_value, int32_t value, bool enabled) {
    if (!enabled) return;
    const uint32_t a = reverb_address(reg_value, 0);
    const uint16_t v = uint16_t(sat16(value));
    irq_check(a, 2);
    g_spu_ram[a] = uint8_t(v);
    g_spu_ram[a + 1] = uint8_t(v >> 8);
}

void spu_reverb(int32_t a_l, int32_t a_r, bool enabled) {
    const int32_t l_in = mul(vol(vLIN), a_l);
    const int32_t r_in = mul(vol(vRIN), a_r);
    const int32_t iir = vol(vIIR), wall = vol(vWALL);
    // Same-side, then cross reflections; left before right.
    auto reflect = [&](int m, int d, int32_t in) {
        const int32_t prev = rd(m, -2);
        spu_reverb_write(addr(m), prev + mul(iir, mul(wall, rd(d)) + in - prev), enabled);
    };
    reflect(mLSAME, dLSAME, l_in);
    reflect(mRSAME, dRSAME, r_in);
    reflect(mLDIFF, dRDIFF, l_in);
    reflect(mRDIFF, dLDIFF, r_in);
    int32_t l = mul(vol(vCOMB1), rd(mLCOMB1)) + mul(vol(vCOMB2), rd(mLCOMB2)) + mul(vol(vCOMB3), rd(mLCOMB3)) +
                mul(vol(vCOMB4), rd(mLCOMB4));
    int32_t r = mul(vol(vCOMB1), rd(mRCOMB1)) + mul(vol(vCOMB2), rd(mRCOMB2)) + mul(vol(vCOMB3), rd(mRCOMB3)) +
                mul(vol(vCOMB4), rd(mRCOMB4));
    auto all_pass = [&](int m, int d, int v, int32_t x) {
        const int32_t delay = -int32_t(addr(d)) * 8;
        x -= mul(vol(v), rd(m, delay));
        spu_reverb_write(addr(m), x, enabled);
        return rd(m, delay) + mul(vol(v), sat16(x));
    };
    l = all_pass(mLAPF1, dAPF1, vAPF1, l);
    r = all_pass(mRAPF1, dAPF1, vAPF1, r);
    l = all_pass(mLAPF2, dAPF2, vAPF2, l);
    r = all_pass(mRAPF2, dAPF2, vAPF2, r);
    g_spu.reverb_out[0] = mul(sat16(l), vol(kRegReverbVolL));
    g_spu.reverb_out[1] = mul(sat16(r), vol(kRegReverbVolL + 1));
    const int32_t base = int32_t(g_spu.regs[kRegReverbBase]) * 8;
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
