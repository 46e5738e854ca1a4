/*
 * Emulates the GTE, the geometry coprocessor, on the register arrays held in CpuContext.
 * gte_command wraps those arrays in an Op, runs one command as a chain of small steps that hand
 * values on through the IR registers, then stores the collected FLAG bits, brings the registers
 * into canonical form and reports the command for timing. The read and write functions apply the
 * same register widths and mirrors, so a value looks alike whether a command or a write produced
 * it. The widescreen settings in g_ws are shared state that alters the projected X and nothing
 * else in the registers directly.
 */
#include "core/gte.h"

#include <cstdint>
#include <cstdio>

#include "core/clock.h"
#include "core/kernel.h"
#include "gpu/services/geometry_hooks.h"

namespace {

// ---- register names ------------------------------------------------------
enum : uint32_t {
    // Data registers 0 to 5 hold three input vectors, two registers per vector. The SXY, SZ and
    // RGB groups are queues whose newest entry has the highest number, with SXYP as a mirror of
    // SXY2.
    kVXY0 = 0, kVZ0 = 1, kRGBC = 6, kOTZ = 7, kIR0 = 8, kIR1 = 9, kIR2 = 10, kIR3 = 11,
    kSXY0 = 12, kSXY1 = 13, kSXY2 = 14, kSXYP = 15, kSZ0 = 16, kSZ1 = 17, kSZ2 = 18, kSZ3 = 19,
    kRGB0 = 20, kRGB1 = 21, kRGB2 = 22, kRES1 = 23, kMAC0 = 24, kMAC1 = 25, kIRGB = 28, kORGB = 29,
    kLZCS = 30, kLZCR = 31,
};
enum : uint32_t {
    kRT = 0, kTR = 5, kLL = 8, kBK = 13, kLR = 16, kFC = 21, kOFX = 24, kOFY = 25, kH = 26, kDQA = 27,
    kDQB = 28, kZSF3 = 29, kZSF4 = 30, kFLAG = 31,
};

// FLAG bits 30 to 23 and 18 to 13. Bits 22 to 19 and 12 are recorded too but do not raise the
// summary bit 31.
constexpr uint32_t kFlagSummary = 0x7F87E000u;

inline int32_t s16(uint32_t v) { return static_cast<int16_t>(v & 0xFFFF); }
inline uint32_t z16(uint32_t v) { return v & 0xFFFF; }
inline uint32_t sx16(uint32_t v) { return static_cast<uint32_t>(s16(v)); }

// Multiplication by 4096: a left shift of a negative value is not defined
// before C++20.
inline int64_t shl12(int64_t v) { return v * 4096; }

// Packs IR1 to IR3 into 5 bits apiece, IR1 lowest. Negative values give 0, and 0x1000 or more
// gives 0x1F, because 0x1000 >> 7 is 32 and would spill into the next field.
uint32_t irgb_of(const uint32_t* d) {
    uint32_t out = 0;
    for (int k = 0; k < 3; ++k) {
        const int32_t ir = s16(d[kIR1 + k]);
        const uint32_t c = ir < 0 ? 0u : (ir < 0x1000 ? uint32_t(ir) >> 7 : 0x1Fu);
        out |= c << (5 * k);
    }
    return out;
}

// Counts the leading bits equal to the sign bit: 0xFFFF0000 is inverted to 0x0000FFFF and gives
// 16. Zero needs its own case because __builtin_clz(0) is undefined, so 0 and 0xFFFFFFFF both give
// 32.
uint32_t lzcr_of(uint32_t v) {
    if (v & 0x80000000u) v = ~v;
    return v == 0 ? 32u : uint32_t(__builtin_clz(v));
}

// Brings the whole register file into the form every read returns.
void canonicalise(CpuContext* c) {
    uint32_t* d = c->gte_data;
    uint32_t* k = c->gte_control;
    d[1] = z16(d[1]);
    d[3] = z16(d[3]);
    d[5] = z16(d[5]);
    d[kOTZ] = z16(d[kOTZ]);
    for (uint32_t i = kIR0; i <= kIR3; ++i) d[i] = sx16(d[i]);
    // SXYP and the IRGB, ORGB and LZCR values below are derived, so their stored copies are
    // rebuilt from their sources rather than trusted.
    d[kSXYP] = d[kSXY2];
    for (uint32_t i = kSZ0; i <= kSZ3; ++i) d[i] = z16(d[i]);
    d[kRES1] = 0;
    d[kIRGB] = d[kORGB] = irgb_of(d);
    d[kLZCR] = lzcr_of(d[kLZCS]);
    k[4] = z16(k[4]);
    k[12] = z16(k[12]);
    k[20] = z16(k[20]);
    k[kH] = z16(k[kH]);
    k[kDQA] = sx16(k[kDQA]);
    k[kZSF3] = sx16(k[kZSF3]);
    k[kZSF4] = sx16(k[kZSF4]);
}

// ---- widescreen parameters -------------------------------------------------
struct WsParams {
    // Equal terms mean no scaling; ws_scale_x tests for that before it multiplies.
    int squash_num = 1, squash_den = 1;
    int dome = 0, dome_num = 1, dome_den = 1;
    uint32_t far_threshold = 900;
    // An empty range starts inverted, so the first depth noted replaces both ends.
    uint32_t far_min = 0x7FFFFFFFu, far_max = 0;
    uint64_t far_count = 0, far_hits = 0;
    uint32_t far_sites[32] = {};
    int far_site_count = 0;
    int census_on = 0;
    uint32_t census_threshold = 4000;
    uint32_t census_site[48] = {};
    uint64_t census_count[48] = {};
    uint32_t census_max[48] = {};
};
WsParams g_ws;
uint64_t g_exec_count = 0;

int64_t gcd(int64_t a, int64_t b) {
    while (b) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// n:d in lowest terms, both within 1..65535 so that the projection's
// 64-bit product of a screen x (at most 33 bits) and a term cannot
// overflow; a ratio with larger terms keeps its value approximately.
void reduce_ratio(int64_t n, int64_t d, int* out_n, int* out_d) {
    // Both terms must be positive, which the two setters check before calling; the gcd is then at
    // least 1 and the divisions are defined.
    const int64_t g = gcd(n, d);
    n /= g;
    d /= g;
    while (n > 0xFFFF || d > 0xFFFF) {
        // Halving both terms keeps the ratio roughly, and rounding up keeps a small term from
        // reaching 0: 100000:3 becomes 50000:2.
        n = (n + 1) / 2;
        d = (d + 1) / 2;
    }
    *out_n = int(n < 1 ? 1 : n);
    *out_d = int(d < 1 ? 1 : d);
}

// ---- one command -------------------------------------------------------------
struct Op {
    // Both pointers refer to the context's own arrays, so every step writes the live registers and
    // a later step sees what an earlier one left there.
    uint32_t* d;
    uint32_t* k;
    // Starts at 0 for a command and gathers bits over all its steps; gte_command stores it at the
    // end.
    uint32_t flag;
    int shift;  // 12 with sf, else 0
    bool lm;

    int32_t ir(int i) const { return s16(d[kIR1 + i]); }
    int32_t ir0() const { return s16(d[kIR0]); }

    // Matrix element (row, col) of the 3x3 matrix at control base b.
    int32_t m(uint32_t b, int row, int col) const {
        // Elements are packed two to a word in row order, the even one in the low half. Row 1,
        // column 2 is element 5, the high half of word 2; the ninth element sits alone in the low
        // half of word 4.
        const uint32_t e = uint32_t(row * 3 + col);
        const uint32_t w = k[b + e / 2];
        return (e & 1) ? int32_t(int16_t(w >> 16)) : s16(w);
    }
    // Row r of that matrix times a vector.
    int64_t dot(uint32_t b, int r, const int32_t v[3]) const {
        // Summed in 64 bits because three products of 16-bit values can pass the 32-bit range.
        return int64_t(m(b, r, 0)) * v[0] + int64_t(m(b, r, 1)) * v[1] + int64_t(m(b, r, 2)) * v[2];
    }
    // Vector n takes registers 2n and 2n+1: X in the low half and Y in the high half of the first,
    // Z in the low half of the second.
    void vec(int n, int32_t out[3]) const {
        out[0] = s16(d[2 * n]);
        out[1] = int32_t(int16_t(d[2 * n] >> 16));
        out[2] = s16(d[2 * n + 1]);
    }

    // v clamped to [lo, hi], FLAG bit when it was outside.
    int64_t clamp_flag(int64_t v, int64_t lo, int64_t hi, int bit) {
        if (v < lo || v > hi) flag |= 1u << bit;
        return v < lo ? lo : (v > hi ? hi : v);
    }

    // Components 0, 1 and 2 report in FLAG bits 24, 23 and 22. The lower bound is a parameter
    // because interp needs the signed range for its inner step whatever lm says.
    int32_t sat_ir(int i, int64_t x, bool lm_bound) {
        return int32_t(clamp_flag(x, lm_bound ? 0 : -0x8000, 0x7FFF, 24 - i));
    }
    void set_ir(int i, int32_t v) { d[kIR1 + i] = uint32_t(v); }
    // Keeps the low 32 bits and sets no flag; a caller that needs an overflow check makes it on
    // the 64-bit value.
    void set_mac(int i, int64_t v) { d[kMAC1 + i] = uint32_t(v); }

    // MAC and IR of all three components from 64-bit values.
    void mac_to_ir(const int64_t mac[3]) {
        for (int i = 0; i < 3; ++i) {
            set_mac(i, mac[i]);
            // Saturates the 64-bit value, not the truncated MAC register, so a large result cannot
            // wrap to the wrong sign first.
            set_ir(i, sat_ir(i, mac[i], lm));
        }
    }

    // Overflow is flagged in bit 16 (positive) or 15 (negative), but the register still receives
    // the low 32 bits rather than a clamped value.
    void mac0(int64_t x) {
        if (x > 0x7FFFFFFFLL) flag |= 1u << 16;
        if (x < -0x80000000LL) flag |= 1u << 15;
        d[kMAC0] = uint32_t(x);
    }

    // Drops four fraction bits and clamps to a byte, so 0x800 becomes 0x80 and 0x1000 becomes 255
    // with a flag. FLAG bits 21, 20 and 19 belong to red, green and blue.
    void push_colour(const int64_t mac[3]) {
        uint32_t rgb[3];
        for (int i = 0; i < 3; ++i) {
            const int64_t v = clamp_flag(mac[i] >> 4, 0, 255, 21 - i);
            rgb[i] = uint32_t(v);
        }
        // The queue moves oldest first; another order would overwrite an entry before it was
        // copied. The new entry takes its top byte from RGBC.
        d[kRGB0] = d[kRGB1];
        d[kRGB1] = d[kRGB2];
        d[kRGB2] = (d[kRGBC] & 0xFF000000u) | rgb[2] << 16 | rgb[1] << 8 | rgb[0];
    }

    // Multiplies vector n by the light matrix and leaves the result in IR, where colour picks it
    // up. The shift is 12 whatever the command's sf bit says.
    void light(int n) {
        int32_t v[3];
        vec(n, v);
        int64_t mac[3];
        for (int r = 0; r < 3; ++r) mac[r] = dot(kLL, r, v) >> 12;
        mac_to_ir(mac);
    }

    void colour(int64_t mac[3]) {
        // IR is copied first because mac_to_ir overwrites it with the result.
        const int32_t v[3] = {ir(0), ir(1), ir(2)};
        for (int r = 0; r < 3; ++r) mac[r] = (shl12(int32_t(k[kBK + r])) + dot(kLR, r, v)) >> 12;
        mac_to_ir(mac);
    }

    // Blends IR towards the far colour by IR0, where 0x1000 is full weight. With sf set, IR 0x400,
    // far colour 0xC00 and IR0 0x800, t is 0x800 and the result is 0x800, halfway.
    void interp(int64_t mac[3]) {
        const int64_t i0 = ir0();
        for (int i = 0; i < 3; ++i) {
            const int64_t before = ir(i);
            int64_t t = (shl12(int32_t(k[kFC + i])) - shl12(before)) >> shift;
            // This inner difference is held to the signed 16-bit range even with lm set, since a
            // far colour darker than the start gives a negative step.
            t = sat_ir(i, t, false);
            mac[i] = (shl12(before) + i0 * t) >> shift;
        }
        mac_to_ir(mac);
    }

    // Scales IR by the RGBC bytes, with 0x1000 as one: byte 0x80 and IR 0x1000 give MAC 0x800,
    // which push_colour turns back into 0x80.
    void rgb_mul(int64_t mac[3]) {
        for (int i = 0; i < 3; ++i) {
            const int64_t comp = (d[kRGBC] >> (8 * i)) & 0xFF;
            mac[i] = (comp * ir(i) * 16) >> 12;
            set_mac(i, mac[i]);
            set_ir(i, lower_bound_only(i, mac[i]));
        }
        push_colour(mac);
    }

    // IR from MAC with only the lower bound of the saturation.
    int32_t lower_bound_only(int i, int64_t x) {
        // The upper bound can go because a byte times a 16-bit value, divided by 256, is at most
        // 32639, below 0x7FFF.
        return int32_t(clamp_flag(x, lm ? 0 : -0x8000, INT64_MAX, 24 - i));
    }

    // A depth (SZ3, OTZ) from a 64-bit value with 12 fraction bits: 0 for a
    // negative one, else the integer part up to 0xFFFF; FLAG 18 when clamped.
    uint32_t depth16(int64_t x) { return uint32_t(clamp_flag(x < 0 ? -1 : x >> 12, 0, 0xFFFF, 18)); }

    // The order matters: light, colour and interp each leave in IR the input of the next step, and
    // rgb_mul pushes the finished colour.
    void ncds(int n) {
        int64_t mac[3];
        light(n);
        colour(mac);
        interp(mac);
        rgb_mul(mac);
    }
    void nccs(int n) {
        int64_t mac[3];
        light(n);
        colour(mac);
        rgb_mul(mac);
    }
    void ncs(int n) {
        int64_t mac[3];
        light(n);
        colour(mac);
        push_colour(mac);
    }

    void dpc_from(uint32_t rgb) {
        // Bytes enter IR with four fraction bits, 0xFF as 0xFF0, the scale that push_colour
        // removes again.
        for (int i = 0; i < 3; ++i) set_ir(i, int32_t(((rgb >> (8 * i)) & 0xFF) << 4));
        int64_t mac[3];
        interp(mac);
        push_colour(mac);
    }

    void mvmva(uint32_t cmd) {
        // Value 3 is special in each selector: mx 3 makes the product zero, vx 3 takes the vector
        // from IR, and cv 3 adds no translation. The two base tables have three entries, so 3 must
        // not index them.
        const uint32_t mx = (cmd >> 17) & 3, vx = (cmd >> 15) & 3, cv = (cmd >> 13) & 3;
        int32_t v[3];
        if (vx == 3) {
            v[0] = ir(0);
            v[1] = ir(1);
            v[2] = ir(2);
        } else {
            vec(int(vx), v);
        }
        static const uint32_t kMatrixBase[3] = {kRT, kLL, kLR};
        static const uint32_t kTransBase[3] = {kTR, kBK, kFC};
        int64_t mac[3];
        for (int r = 0; r < 3; ++r) {
            const int64_t t = cv == 3 ? 0 : shl12(int32_t(k[kTransBase[cv] + r]));
            mac[r] = (t + (mx == 3 ? 0 : dot(kMatrixBase[mx], r, v))) >> shift;
            if (mac[r] > 0x7FFFFFFFFLL) flag |= 1u << (30 - r);
            if (mac[r] < -0x800000000LL) flag |= 1u << (27 - r);
        }
        mac_to_ir(mac);
    }

    // MAC0 gets the full product and OTZ its integer part. A factor of 0x555 and three depths of
    // 768 give 1365 * 2304 = 3144960, so OTZ is 767.
    void avsz(int64_t zsf, int64_t sum) {
        const int64_t x = zsf * sum;
        mac0(x);
        const uint32_t otz = depth16(x);
        d[kOTZ] = otz;
    }

    void rtp(int n, bool last);
};

// Widescreen scaling of the projected X, the far-threshold statistics and
// the census.
int64_t ws_scale_x(int64_t x, uint32_t sz3, bool paused) {
    WsParams& w = g_ws;
    const bool squash_ratio = w.squash_num != w.squash_den;
    // The squash wins over the dome scaling, which is considered just when the squash ratio is 1:1
    // or suppressed.
    if (squash_ratio && !ws_suppressed_hook()) {
        x = x * w.squash_num / w.squash_den;
    } else if (w.dome && w.dome_num != w.dome_den && !ws_suppressed_hook()) {
        // Pausing holds back the depth range and its count, but the scaling below still applies,
        // so projected results do not depend on it.
        if (!paused) {
            if (sz3 < w.far_min) w.far_min = sz3;
            if (sz3 > w.far_max) w.far_max = sz3;
            ++w.far_count;
        }
        if (sz3 >= w.far_threshold) {
            x = x * w.dome_num / w.dome_den;
            ++w.far_hits;
        }
    }
    if (!paused && w.census_on && sz3 >= w.census_threshold) {
        ++w.census_count[0];
        if (sz3 > w.census_max[0]) w.census_max[0] = sz3;
    }
    return x;
}

// Projects vector n: rotate and translate, queue the depth, divide the projection distance H by
// it, and queue the screen position. With last set it also derives the depth-cue factor IR0, so
// the three-vertex command does that once, from its third vertex.
void Op::rtp(int n, bool last) {
    int32_t v[3];
    vec(n, v);
    int64_t raw[3], mac[3];
    for (int r = 0; r < 3; ++r) {
        // The unshifted sum is kept because the depth needs its 12 fraction bits removed whether
        // or not sf is set.
        raw[r] = shl12(int32_t(k[kTR + r])) + dot(kRT, r, v);
        mac[r] = raw[r] >> shift;
        set_mac(r, mac[r]);
    }
    set_ir(0, sat_ir(0, mac[0], lm));
    set_ir(1, sat_ir(1, mac[1], lm));
    {
        const int64_t lo = lm ? 0 : -0x8000;
        // IR3 is clamped from the shifted MAC, but flag 22 is judged on the sum shifted by 12.
        // With sf clear, the clamp can therefore act without setting the flag.
        set_ir(2, int32_t(mac[2] < lo ? lo : (mac[2] > 0x7FFF ? 0x7FFF : mac[2])));
        const int64_t z = raw[2] >> 12;
        if (z < -0x8000 || z > 0x7FFF) flag |= 1u << 22;
    }
    d[kSZ0] = d[kSZ1];
    d[kSZ1] = d[kSZ2];
    d[kSZ2] = d[kSZ3];
    const uint32_t sz3 = depth16(raw[2]);
    d[kSZ3] = sz3;

    const uint32_t h = z16(k[kH]);
    int64_t q;
    // This test also rules out depth 0, for which __builtin_clz is undefined, and keeps the
    // quotient below 2.
    if (h < 2 * sz3) {
        // Shifts the depth so that its top bit is bit 15. The table index then runs from 0
        // (0x8000) to 256 (0xFFFF), which is why the table has 257 entries.
        const int z = __builtin_clz(sz3) - 16;
        const int64_t dd = int64_t(sz3) << z;
        const int64_t u = int64_t(gte_unr_table()[(dd - 0x7FC0) >> 7]) + 0x101;
        // One Newton-Raphson step refines the table's estimate to about 2^32 / dd. For H 0x200 and
        // depth 0x400, dd is 0x8000, u is 0x200, d1 is 0x10000 and d2 is 0x20000, so q is 0x8000,
        // or 0.5 with 16 fraction bits.
        const int64_t d1 = (0x2000080 - dd * u) >> 8;
        const int64_t d2 = (0x80 + d1 * u) >> 8;
        q = ((int64_t(h) << z) * d2 + 0x8000) >> 16;
        if (q > 0x1FFFF) q = 0x1FFFF;
    } else {
        q = 0x1FFFF;
        flag |= 1u << 17;
    }

    const bool paused = gte_tracking_paused() != 0;
    int64_t x = int64_t(ir(0)) * q;
    // Scaling comes before the offset is added, so the picture narrows or widens about OFX and not
    // about screen x 0.
    x = ws_scale_x(x, sz3, paused);
    x += int32_t(k[kOFX]);
    const int64_t sx = clamp_flag(x >> 16, -0x400, 0x3FF, 14);
    const int64_t y = q * ir(1) + int32_t(k[kOFY]);
    const int64_t sy = clamp_flag(y >> 16, -0x400, 0x3FF, 13);
    // Only the newest position is computed; the older two move down, so three projections in a row
    // fill SXY0 to SXY2 in vertex order.
    d[kSXY0] = d[kSXY1];
    d[kSXY1] = d[kSXY2];
    d[kSXY2] = d[kSXYP] = uint32_t(sy) << 16 | (uint32_t(sx) & 0xFFFF);

    if (!paused) {
        // Limits a position with 16 fraction bits to -4096 up to just under 4096 pixels, so that
        // it fits an int32_t.
        auto clamp28 = [](int64_t v) {
            return int32_t(v < -0x10000000LL ? -0x10000000LL : (v > 0x0FFFFFFFLL ? 0x0FFFFFFFLL : v));
        };
        const int32_t px = clamp28(x), py = clamp28(y);
        gte_note_projection(px, py, uint16_t(sz3), d[kSXY2]);
        // The range leaves out -1024 and 1023, the values a saturated coordinate takes, so clamped
        // vertices do not enter the screen table.
        if (gte_precision_enabled() && sx >= -1023 && sx <= 1022 && sy >= -1023 && sy <= 1022)
            gte_screen_table_note(int(sx), int(sy), px, py);
    }

    if (last) {
        const int64_t m0 = q * s16(k[kDQA]) + int32_t(k[kDQB]);
        mac0(m0);
        // IR0 is held to 0 through 0x1000, the weight range interp expects; FLAG bit 12 records a
        // clamp.
        const int64_t i0 = clamp_flag(m0 >> 12, 0, 0x1000, 12);
        d[kIR0] = uint32_t(i0);
    }
}

// Does not return, so gte_command can rely on a known command after its check. The report names
// current_func when the context's pc is 0.
[[noreturn]] void unknown_command(CpuContext* c, uint32_t command) {
    char text[160];
    std::snprintf(text, sizeof text, "GTE unknown command 0x%02X (word 0x%07X) at pc 0x%08X",
                  command & 0x3F, command & 0x1FFFFFF, c->pc ? c->pc : current_func);
    cpu_fatal_report(text);
}

// Must agree with the switch in gte_command: a command missing here ends in the fatal report, and
// one listed without a case would merely clear FLAG.
constexpr uint32_t kCommands[] = {0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x1B, 0x1C,
                                  0x1E, 0x20, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F};
constexpr uint64_t known_mask() {
    uint64_t m = 0;
    for (uint32_t cmd : kCommands) m |= uint64_t(1) << cmd;
    return m;
}
constexpr uint64_t kKnown = known_mask();

}  // namespace

// Built once, on first use. Entry i is the rounded reciprocal 0x20000 / (i + 0x100) less 0x101,
// floored at 0: entry 0 is 512 - 257 = 255, and entry 255 is 0.
const uint8_t* gte_unr_table() {
    static const struct Table {
        uint8_t v[257];
        Table() : v{} {
            for (int i = 0; i < 256; ++i) {
                const int e = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
                v[i] = uint8_t(e > 0 ? e : 0);
            }
            v[256] = v[255];
        }
    } table;
    return table.v;
}

uint64_t gte_exec_count() { return g_exec_count; }
uint64_t gte_op_ring_count() { return 0; }
uint64_t gte_intpl_ring_count() { return 0; }
uint64_t gte_latch_ring_count() { return 0; }

// Looks at the low six bits alone, so a whole command word may be passed.
int gte_command_known(uint32_t command) { return int((kKnown >> (command & 0x3F)) & 1); }

// Narrows and derives the value on the way out without changing the context, so it is right even
// before canonicalise has run. Indexes from 32 up read as 0.
uint32_t gte_read_data(CpuContext* c, uint32_t index) {
    const uint32_t* d = c->gte_data;
    switch (index) {
        case 1: case 3: case 5: case kOTZ: case kSZ0: case kSZ1: case kSZ2: case kSZ3: return z16(d[index]);
        case kIR0: case kIR1: case kIR2: case kIR3: return sx16(d[index]);
        case kSXYP: return d[kSXY2];
        case kRES1: return 0;
        case kIRGB: case kORGB: return irgb_of(d);
        case kLZCR: return lzcr_of(d[kLZCS]);
        default: return index < 32 ? d[index] : 0;
    }
}

uint32_t gte_read_control(CpuContext* c, uint32_t index) {
    const uint32_t* k = c->gte_control;
    switch (index) {
        case 4: case 12: case 20: case kH: return z16(k[index]);
        case kDQA: case kZSF3: case kZSF4: return sx16(k[index]);
        default: return index < 32 ? k[index] : 0;
    }
}

void gte_write_data(CpuContext* c, uint32_t index, uint32_t value) {
    if (index >= 32) return;
    // Runs before the write so that mirrors and read-only registers are already consistent; the
    // cases then update just what the new value affects.
    canonicalise(c);
    uint32_t* d = c->gte_data;
    switch (index) {
        case 1: case 3: case 5: case kOTZ: case kSZ0: case kSZ1: case kSZ2: case kSZ3: d[index] = z16(value); break;
        case kIR0: d[index] = sx16(value); break;
        case kIR1: case kIR2: case kIR3:
            d[index] = sx16(value);
            d[kIRGB] = d[kORGB] = irgb_of(d);
            break;
        case kSXY0: case kSXY1:
            d[index] = value;
            gte_note_sxy_write(index, value);
            break;
        case kSXY2:
            d[kSXY2] = d[kSXYP] = value;
            gte_note_sxy_write(kSXY2, value);
            gte_note_sxy_write(kSXYP, value);
            break;
        case kSXYP:
            // Writing SXYP pushes onto the queue, whereas writing SXY2 replaces the newest entry
            // and moves nothing.
            d[kSXY0] = d[kSXY1];
            d[kSXY1] = d[kSXY2];
            d[kSXY2] = d[kSXYP] = value;
            gte_note_sxy_write(kSXY2, value);
            gte_note_sxy_write(kSXYP, value);
            break;
        case kRES1: d[index] = 0; break;
        case kIRGB:
            // Spreads each 5-bit field to an IR register as a multiple of 0x80: 0x7FFF gives 0xF80
            // in all three, which irgb_of packs back to 0x7FFF.
            d[kIR1] = (value & 0x1F) << 7;
            d[kIR2] = (value & 0x3E0) << 2;
            d[kIR3] = (value >> 3) & 0xF80;
            d[kIRGB] = d[kORGB] = value & 0x7FFF;
            break;
        case kORGB: case kLZCR: break;  // read-only: canonical already
        case kLZCS:
            d[kLZCS] = value;
            d[kLZCR] = lzcr_of(value);
            break;
        default: d[index] = value; break;
    }
}

void gte_write_control(CpuContext* c, uint32_t index, uint32_t value) {
    if (index >= 32) return;
    canonicalise(c);
    uint32_t* k = c->gte_control;
    switch (index) {
        case 4: case 12: case 20: case kH: k[index] = z16(value); break;
        case kDQA: case kZSF3: case kZSF4: k[index] = sx16(value); break;
        case kFLAG: k[index] = value & 0x7FFFF000u; break;
        default: k[index] = value; break;
    }
}

void gte_command(CpuContext* c, uint32_t command) {
    const uint32_t cmd = command & 0x3F;
    // Checked before the count and any register change.
    if (!gte_command_known(cmd)) unknown_command(c, command);
    ++g_exec_count;
    // Bit 19 of the word selects the 12-bit shift and bit 10 the zero lower bound for IR.
    Op op{c->gte_data, c->gte_control, 0, (command >> 19) & 1 ? 12 : 0, ((command >> 10) & 1) != 0};
    uint32_t* d = op.d;
    int64_t mac[3];
    switch (cmd) {
        case 0x01:
            if (!gte_tracking_paused()) ws_count_gte_ops_hook(1);
            op.rtp(0, true);
            break;
        case 0x30:
            if (!gte_tracking_paused()) ws_count_gte_ops_hook(3);
            // One Op serves all three vertices, so FLAG combines the bits of each of them.
            op.rtp(0, false);
            op.rtp(1, false);
            op.rtp(2, true);
            break;
        case 0x06: {
            const int64_t x0 = s16(d[kSXY0]), y0 = int16_t(d[kSXY0] >> 16);
            const int64_t x1 = s16(d[kSXY1]), y1 = int16_t(d[kSXY1] >> 16);
            const int64_t x2 = s16(d[kSXY2]), y2 = int16_t(d[kSXY2] >> 16);
            // Twice the signed area of the screen triangle, so its sign gives the winding: (0,0),
            // (10,0), (0,10) gives 100, and swapping two corners gives -100.
            op.mac0(x0 * y1 + x1 * y2 + x2 * y0 - x0 * y2 - x1 * y0 - x2 * y1);
            break;
        }
        case 0x0C: {
            // The cross product of the rotation matrix's diagonal with IR. All inputs are read
            // before mac_to_ir replaces IR.
            const int64_t d1 = op.m(kRT, 0, 0), d2 = op.m(kRT, 1, 1), d3 = op.m(kRT, 2, 2);
            const int64_t i1 = op.ir(0), i2 = op.ir(1), i3 = op.ir(2);
            mac[0] = (d2 * i3 - d3 * i2) >> op.shift;
            mac[1] = (d3 * i1 - d1 * i3) >> op.shift;
            mac[2] = (d1 * i2 - d2 * i1) >> op.shift;
            op.mac_to_ir(mac);
            break;
        }
        case 0x10: op.dpc_from(d[kRGBC]); break;
        case 0x11:
            op.interp(mac);
            op.push_colour(mac);
            break;
        case 0x12: op.mvmva(command); break;
        case 0x13: op.ncds(0); break;
        case 0x14:
            op.colour(mac);
            op.interp(mac);
            op.rgb_mul(mac);
            break;
        case 0x16:
            op.ncds(0);
            op.ncds(1);
            op.ncds(2);
            break;
        case 0x1B: op.nccs(0); break;
        case 0x1C:
            op.colour(mac);
            op.rgb_mul(mac);
            break;
        case 0x1E: op.ncs(0); break;
        case 0x20:
            op.ncs(0);
            op.ncs(1);
            op.ncs(2);
            break;
        case 0x28:
            for (int i = 0; i < 3; ++i) mac[i] = (int64_t(op.ir(i)) * op.ir(i)) >> op.shift;
            op.mac_to_ir(mac);
            break;
        case 0x29:
            // Brings IR times colour to the scale interp expects: IR 0x1000 and byte 0x80 give
            // 0x800. IR must be written here, as interp reads its start value from there.
            for (int i = 0; i < 3; ++i) {
                const int64_t comp = (d[kRGBC] >> (8 * i)) & 0xFF;
                mac[i] = (int64_t(op.ir(i)) * comp) >> 8;
                op.set_mac(i, mac[i]);
                op.set_ir(i, op.lower_bound_only(i, mac[i]));
            }
            op.interp(mac);
            op.push_colour(mac);
            break;
        case 0x2A:
            // Each push moves the next entry into RGB0.
            for (int n = 0; n < 3; ++n) op.dpc_from(d[kRGB0]);
            break;
        // Depths are unsigned 16-bit values while the factor is signed; a negative product yields
        // OTZ 0 with flag 18.
        case 0x2D: op.avsz(s16(op.k[kZSF3]), int64_t(z16(d[kSZ1])) + z16(d[kSZ2]) + z16(d[kSZ3])); break;
        case 0x2E:
            op.avsz(s16(op.k[kZSF4]), int64_t(z16(d[kSZ0])) + z16(d[kSZ1]) + z16(d[kSZ2]) + z16(d[kSZ3]));
            break;
        case 0x3D:
            for (int i = 0; i < 3; ++i) mac[i] = (int64_t(op.ir0()) * op.ir(i)) >> op.shift;
            op.mac_to_ir(mac);
            op.push_colour(mac);
            break;
        case 0x3E: {
            // The old MAC is scaled up by the shift first, so that it adds to the IR0 product in
            // the same units and comes out unchanged when IR0 is 0.
            const int s = op.shift;
            for (int i = 0; i < 3; ++i)
                mac[i] = (int64_t(int32_t(d[kMAC1 + i])) * (int64_t(1) << s) + int64_t(op.ir0()) * op.ir(i)) >> s;
            op.mac_to_ir(mac);
            op.push_colour(mac);
            break;
        }
        case 0x3F:
            op.nccs(0);
            op.nccs(1);
            op.nccs(2);
            break;
        default: break;
    }
    // Done after the last step, since any of them may have set an error bit.
    if (op.flag & kFlagSummary) op.flag |= 0x80000000u;
    op.k[kFLAG] = op.flag;
    // The steps write IR without touching IRGB and ORGB, so the mirrors are refreshed here.
    canonicalise(c);
    cpu_gte_command_timing(c, cmd);
}

void gte_after_store_sxy(uint32_t address, uint32_t index) {
    if (index < kSXY0 || index > kSXYP || gte_tracking_paused()) return;
    gte_shadow_store(address, index);
}

// Loaded registers may not be in canonical form. Tracking restarts even with a null context.
void gte_after_state_load(CpuContext* context) {
    if (context) canonicalise(context);
    gte_tracking_restart();
}

// ---- widescreen parameters ---------------------------------------------------

void gte_set_ws_aspect(int num, int den) {
    if (num <= 0 || den <= 0) {
        g_ws.squash_num = g_ws.squash_den = 1;
        return;
    }
    // The factor is 4:3 divided by the wanted aspect: 16:9 gives 36:48, reduced to 3:4. A 4:3
    // aspect gives 1:1, which switches the squash off.
    reduce_ratio(int64_t(4) * den, int64_t(3) * num, &g_ws.squash_num, &g_ws.squash_den);
}

void gte_ws_squash(int* num, int* den) {
    if (num) *num = g_ws.squash_num;
    if (den) *den = g_ws.squash_den;
}

void gte_set_ws_dome(int flag, int num, int den) {
    g_ws.dome = flag;
    // Takes effect for aspects wider than 4:3, with the inverse of the squash: 16:9 gives 48:36,
    // or 4:3. The products are 64-bit so that large arguments cannot overflow. The flag is stored
    // either way.
    if (num > 0 && den > 0 && int64_t(3) * num > int64_t(4) * den) {
        reduce_ratio(int64_t(3) * num, int64_t(4) * den, &g_ws.dome_num, &g_ws.dome_den);
    } else {
        g_ws.dome_num = g_ws.dome_den = 1;
    }
}

void gte_ws_dome(int* flag, int* num, int* den) {
    if (flag) *flag = g_ws.dome;
    if (num) *num = g_ws.dome_num;
    if (den) *den = g_ws.dome_den;
}

void gte_set_far_threshold(uint32_t value) { g_ws.far_threshold = value; }
uint32_t gte_far_threshold() { return g_ws.far_threshold; }

// Reading also resets the statistics, so each call covers the time since the last one. The minimum
// reads 0 when no depth was noted.
void gte_far_threshold_stats(uint32_t* minimum, uint32_t* maximum, uint64_t* count, uint64_t* hits) {
    WsParams& w = g_ws;
    if (minimum) *minimum = w.far_count ? w.far_min : 0;
    if (maximum) *maximum = w.far_max;
    if (count) *count = w.far_count;
    if (hits) *hits = w.far_hits;
    w.far_min = 0x7FFFFFFFu;
    w.far_max = 0;
    w.far_count = w.far_hits = 0;
}

void gte_set_far_sites(const uint32_t* addresses, int count) {
    if (count < 0 || !addresses) count = 0;
    if (count > 32) count = 32;
    // Keeps the low 29 bits, so addresses that differ only in the top three bits are stored alike.
    // A null list or negative count empties the table.
    for (int i = 0; i < count; ++i) g_ws.far_sites[i] = addresses[i] & 0x1FFFFFFFu;
    g_ws.far_site_count = count;
}

int gte_far_sites(uint32_t* out, int n) {
    const int c = n < g_ws.far_site_count ? n : g_ws.far_site_count;
    for (int i = 0; i < c; ++i) out[i] = g_ws.far_sites[i];
    return c < 0 ? 0 : c;
}

void gte_ws_dome_probe_arm(int flag, uint32_t threshold) {
    WsParams& w = g_ws;
    w.census_on = flag;
    // A threshold that is zero or negative as a signed value keeps the previous one. The counts
    // are cleared whether the probe is being switched on or off.
    if (int32_t(threshold) > 0) w.census_threshold = threshold;
    for (int i = 0; i < 48; ++i) {
        w.census_site[i] = 0;
        w.census_count[i] = 0;
        w.census_max[i] = 0;
    }
}

// Copies the slots with a nonzero count, packed together, up to n of them. Output arrays may be
// null, and the counts stay in place for another read.
int gte_ws_dome_probe_read(uint32_t* sites, uint64_t* counts, uint32_t* maxima, int n) {
    int copied = 0;
    for (int i = 0; i < 48 && copied < n; ++i) {
        if (!g_ws.census_count[i]) continue;
        if (sites) sites[copied] = g_ws.census_site[i];
        if (counts) counts[copied] = g_ws.census_count[i];
        if (maxima) maxima[copied] = g_ws.census_max[i];
        ++copied;
    }
    return copied;
}
