// The geometry engine's commands and register moves. Every expected value
// below was worked out by hand from the command formulas (fixed point, 12
// fraction bits with sf set); the comments show the arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/gte.h"
#include "core/interp.h"
#include "core/irq.h"
#include "gpu/services/geometry_hooks.h"

namespace {

using Regs = std::vector<std::pair<uint32_t, uint32_t>>;  // {index, value}

struct Case {
    const char* name;
    Regs control;      // ctc2 writes, in order
    Regs data;         // mtc2 writes, in order
    uint32_t command;  // 25-bit command word
    Regs want_data;    // mfc2 results
    uint32_t want_flag;
};

constexpr uint32_t kSf = 1u << 19, kLm = 1u << 10;
constexpr uint32_t mvmva(uint32_t mx, uint32_t v, uint32_t cv) { return 0x12 | mx << 17 | v << 15 | cv << 13; }
constexpr uint32_t xy(int x, int y) { return uint32_t(y) << 16 | (uint32_t(x) & 0xFFFF); }

// Identity rotation, no translation, H = 0x1000, screen offset (160, 120).
const Regs kProjection = {{0, 0x1000}, {1, 0}, {2, 0x1000}, {3, 0}, {4, 0x1000}, {5, 0}, {6, 0}, {7, 0},
                          {24, 160u << 16}, {25, 120u << 16}, {26, 0x1000}, {27, 0}, {28, 0}};

CpuContext projecting_context() {
    CpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    for (auto [i, v] : kProjection) gte_write_control(&ctx, i, v);
    return ctx;
}

Regs join(Regs a, const Regs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Light and light-colour matrices 1.0 on the diagonal, background colour
// (0x100, 0, 0), far colour (0x1000, 0x800, 0).
const Regs kLighting = {{8, 0x1000}, {9, 0}, {10, 0x1000}, {11, 0}, {12, 0x1000},
                        {16, 0x1000}, {17, 0}, {18, 0x1000}, {19, 0}, {20, 0x1000},
                        {13, 0x100}, {14, 0}, {15, 0}, {21, 0x1000}, {22, 0x800}, {23, 0}};
// RGBC = R 0x80, G 0x40, B 0x20, CODE 0x30; IR0 = 0.5.
const Regs kColour = {{6, 0x30204080}, {8, 0x800}};

// MVMVA operands: RT rows (1,0,0) (0,2,0) (0,0,0.5); L swaps x and y; LR's
// first row sums; TR (1,2,3); BK (10,20,30); FC (100,200,300).
const Regs kMvmva = {{0, 0x1000}, {1, 0}, {2, 0x2000}, {3, 0}, {4, 0x800},
                     {8, 0x10000000}, {9, 0x10000000}, {10, 0}, {11, 0}, {12, 0x1000},
                     {16, 0x10001000}, {17, 0x1000}, {18, 0}, {19, 0}, {20, 0},
                     {5, 1}, {6, 2}, {7, 3}, {13, 10}, {14, 20}, {15, 30}, {21, 100}, {22, 200}, {23, 300}};
// V0 (4,5,6), V1 (-1,-2,-3), V2 (7,8,9), IR (0x100,0x200,0x300).
const Regs kVectors = {{0, xy(4, 5)}, {1, 6}, {2, xy(-1, -2)}, {3, 0xFFFD}, {4, xy(7, 8)}, {5, 9},
                       {9, 0x100}, {10, 0x200}, {11, 0x300}};

const std::vector<Case>& cases() {
    static const std::vector<Case> k = {
        // RTPS: MAC = V (identity); n = H / SZ3 = 1.0 (0x10000) through the
        // table: z = 3, d = 0x8000, UNR[0] = 0xFF, u = 0x200, d1 = 0x10000,
        // d2 = 0x20000, n = (0x8000 * 0x20000 + 0x8000) >> 16.
        // SX = 100 + 160, SY = 50 + 120; MAC0 = n * -0x100 + 0x1400000.
        {"RtpsIdentity", join(kProjection, {{27, 0xFF00}, {28, 0x1400000}}), {{0, xy(100, 50)}, {1, 0x1000}},
         kSf | 0x01,
         {{9, 100}, {10, 50}, {11, 0x1000}, {25, 100}, {26, 50}, {27, 0x1000}, {19, 0x1000},
          {14, xy(260, 170)}, {15, xy(260, 170)}, {24, 0x400000}, {8, 0x400}},
         0},
        // SX = 2000 + 160 > 0x3FF, SY = -2000 + 120 < -0x400.
        {"RtpsScreenSaturates", kProjection, {{0, xy(2000, -2000)}, {1, 0x1000}}, kSf | 0x01,
         {{14, xy(0x3FF, -0x400)}, {9, 2000}, {10, 0xFFFFF830}},
         0x80000000u | 1u << 14 | 1u << 13},
        // Negative depth: SZ3 = 0 (FLAG 18), so H >= 2 * SZ3 divides out of
        // range: n = 0x1FFFF (FLAG 17); SX = (0xA00000 + 0x1FFFF) >> 16.
        {"RtpsNegativeDepth", kProjection, {{0, xy(1, 0)}, {1, 0xFF00}}, kSf | 0x01,
         {{19, 0}, {11, 0xFFFFFF00}, {14, xy(0xA1, 0x78)}},
         0x80000000u | 1u << 18 | 1u << 17},
        // TRZ = 0x20000: SZ3 = 0xFFFF (FLAG 18), IR3 = 0x7FFF with FLAG 22
        // from the unshifted depth; z = 0, UNR[256] = 0, u = 0x101,
        // d1 = 0xFF01, d2 = 0x10000, n = 0x1000.
        {"RtpsFarDepthSaturates", join(kProjection, {{7, 0x20000}, {27, 1}}), {{0, 0}, {1, 0}}, kSf | 0x01,
         {{19, 0xFFFF}, {11, 0x7FFF}, {14, xy(0xA0, 0x78)}, {24, 0x1000}, {8, 1}},
         0x80000000u | 1u << 22 | 1u << 18},
        // Without sf, MAC3 = 0x1000000 saturates IR3 to 0x7FFF, but FLAG 22
        // looks at the depth (unshifted MAC3 >> 12 = 0x1000), which fits: no
        // flag at all. SZ3 = 0x1000, n = 1.0, so SX/SY are the offsets.
        {"RtpsUnshiftedDepthFlagsFromDepth", kProjection, {{0, 0}, {1, 0x1000}}, 0x01,
         {{27, 0x1000000}, {11, 0x7FFF}, {19, 0x1000}, {14, xy(160, 120)}}, 0},
        // H = 2 * SZ3: divide overflow, n = 0x1FFFF; MAC0 = n, IR0 = n >> 12.
        {"RtpsDivideOverflow", join(kProjection, {{27, 1}}), {{0, xy(1, 1)}, {1, 0x800}}, kSf | 0x01,
         {{19, 0x800}, {14, xy(0xA1, 0x79)}, {24, 0x1FFFF}, {8, 0x1F}},
         0x80000000u | 1u << 17},
        // IR0 above 0x1000 is only FLAG 12, which is outside the summary.
        {"RtpsIr0SaturatesWithoutSummary", join(kProjection, {{28, 0x2000000}}), {{0, 0}, {1, 0x1000}},
         kSf | 0x01, {{8, 0x1000}, {24, 0x2000000}}, 1u << 12},
        // RTPT with H = 0x800: depths 0x1000, 0x2000, 0x800 give n = 0.5,
        // 0.25 and 1.0; SX/SY (165,120), (160,125), (130,120). The depth
        // FIFO pushes the old SZ3 (0x55) down to SZ0.
        {"RtptFifos", join(kProjection, {{26, 0x800}}),
         {{0, xy(10, 0)}, {1, 0x1000}, {2, xy(0, 20)}, {3, 0x2000}, {4, xy(-30, 0)}, {5, 0x800}, {19, 0x55}},
         kSf | 0x30,
         {{12, xy(165, 120)}, {13, xy(160, 125)}, {14, xy(130, 120)}, {16, 0x55}, {17, 0x1000}, {18, 0x2000},
          {19, 0x800}, {9, 0xFFFFFFE2}, {24, 0}},
         0},
        // NCLIP: counter-clockwise (0,0) (10,0) (0,10) is +100, reversed -100.
        {"NclipPositive", {}, {{12, xy(0, 0)}, {13, xy(10, 0)}, {14, xy(0, 10)}}, 0x06, {{24, 100}}, 0},
        {"NclipNegative", {}, {{12, xy(0, 0)}, {13, xy(0, 10)}, {14, xy(10, 0)}}, 0x06, {{24, 0xFFFFFF9C}}, 0},
        // Extreme corners: the sum is -0xFFFE0001 (FLAG 15, low 32 bits
        // 0x1FFFF); swapping two vertices negates it (FLAG 16).
        {"NclipNegativeOverflow", {}, {{12, xy(0x7FFF, -0x8000)}, {13, xy(-0x8000, 0x7FFF)}, {14, xy(0x7FFF, 0x7FFF)}},
         0x06, {{24, 0x0001FFFF}}, 0x80000000u | 1u << 15},
        {"NclipPositiveOverflow", {}, {{12, xy(0x7FFF, -0x8000)}, {13, xy(0x7FFF, 0x7FFF)}, {14, xy(-0x8000, 0x7FFF)}},
         0x06, {{24, 0xFFFE0001}}, 0x80000000u | 1u << 16},
        // AVSZ3: 0x155 * 0x3000 = 0x3FF000, OTZ 0x3FF.
        {"Avsz3", {{29, 0x155}}, {{17, 0x1000}, {18, 0x1000}, {19, 0x1000}}, 0x2D, {{24, 0x3FF000}, {7, 0x3FF}}, 0},
        {"Avsz3Negative", {{29, 0xFFFF}}, {{17, 1}, {18, 1}, {19, 1}}, 0x2D, {{24, 0xFFFFFFFD}, {7, 0}},
         0x80000000u | 1u << 18},
        // 0x7FFF * 0x2FFFD = 0x17FFB8003: MAC0 overflows and OTZ saturates.
        {"Avsz3Saturates", {{29, 0x7FFF}}, {{17, 0xFFFF}, {18, 0xFFFF}, {19, 0xFFFF}}, 0x2D,
         {{24, 0x7FFB8003}, {7, 0xFFFF}}, 0x80000000u | 1u << 18 | 1u << 16},
        // AVSZ4 counts SZ0 too: 0x100 * 0xA000 >> 12 = 0xA00.
        {"Avsz4", {{30, 0x100}}, {{16, 0x1000}, {17, 0x2000}, {18, 0x3000}, {19, 0x4000}}, 0x2E,
         {{24, 0xA00000}, {7, 0xA00}}, 0},
        // SQR: (3,-4,0x1000)^2 >> 12; without sf 0x1000000 saturates IR3
        // (FLAG 22 is outside the summary).
        {"SqrShifted", {}, {{9, 3}, {10, 0xFFFC}, {11, 0x1000}}, kSf | 0x28,
         {{25, 0}, {26, 0}, {27, 0x1000}, {9, 0}, {10, 0}, {11, 0x1000}}, 0},
        {"SqrUnshifted", {}, {{9, 3}, {10, 0xFFFC}, {11, 0x1000}}, 0x28,
         {{25, 9}, {26, 16}, {27, 0x1000000}, {9, 9}, {10, 16}, {11, 0x7FFF}}, 1u << 22},
        // OP with diagonal (1,2,3) and IR (5,7,11): (22-21, 15-11, 7-10).
        {"OuterProduct", {{0, 0x1000}, {2, 0x2000}, {4, 0x3000}}, {{9, 5}, {10, 7}, {11, 11}}, kSf | 0x0C,
         {{25, 1}, {26, 4}, {27, 0xFFFFFFFD}, {9, 1}, {10, 4}, {11, 0xFFFFFFFD}}, 0},
        {"OuterProductLowerBound", {{0, 0x1000}, {2, 0x2000}, {4, 0x3000}}, {{9, 5}, {10, 7}, {11, 11}},
         kSf | kLm | 0x0C, {{27, 0xFFFFFFFD}, {11, 0}}, 1u << 22},
        // MVMVA: RT * V0 + TR = (1+4, 2+10, 3+3).
        {"MvmvaRotationV0Translation", kMvmva, kVectors, kSf | mvmva(0, 0, 0), {{25, 5}, {26, 12}, {27, 6}, {9, 5}}, 0},
        // L * V1 + BK = (10-2, 20-1, 30-3).
        {"MvmvaLightV1Background", kMvmva, kVectors, kSf | mvmva(1, 1, 1), {{25, 8}, {26, 19}, {27, 27}}, 0},
        // LR * IR + FC = (100 + 0x600, 200, 300).
        {"MvmvaColourIrFar", kMvmva, kVectors, kSf | mvmva(2, 3, 2), {{25, 1636}, {26, 200}, {27, 300}}, 0},
        // The all-zero matrix leaves only the translation: TR << 12.
        {"MvmvaZeroMatrix", kMvmva, kVectors, mvmva(3, 2, 0),
         {{25, 0x1000}, {26, 0x2000}, {27, 0x3000}, {9, 0x1000}, {10, 0x2000}, {11, 0x3000}}, 0},
        // No translation: V2 through RT = (7, 16, 4.5 -> 4).
        {"MvmvaNoTranslation", kMvmva, kVectors, kSf | mvmva(0, 2, 3), {{25, 7}, {26, 16}, {27, 4}}, 0},
        // TR1 << 12 = 0x7FFFFFFF000 > 0x7FFFFFFFF (FLAG 30), TR2 << 12 below
        // -0x800000000 (FLAG 26); both IRs saturate; MAC keeps 32 bits.
        {"MvmvaMacOverflow", join(kMvmva, {{5, 0x7FFFFFFF}, {6, 0x80000000}, {7, 0}}), kVectors, mvmva(3, 0, 0),
         {{25, 0xFFFFF000}, {26, 0}, {27, 0}, {9, 0x7FFF}, {10, 0xFFFF8000}},
         0x80000000u | 1u << 30 | 1u << 26 | 1u << 24 | 1u << 23},
        // The same with sf: the check is after the shift, so no MAC flag.
        {"MvmvaShiftedNoOverflow", join(kMvmva, {{5, 0x7FFFFFFF}, {6, 0x80000000}, {7, 0}}), kVectors,
         kSf | mvmva(3, 0, 0), {{25, 0x7FFFFFFF}, {26, 0x80000000}, {9, 0x7FFF}, {10, 0xFFFF8000}},
         0x80000000u | 1u << 24 | 1u << 23},
        // NCS: L * V0 = (0x800,0x400,0x200), + BK = (0x900,...), >> 4.
        {"Ncs", kLighting, join(kColour, {{0, xy(0x800, 0x400)}, {1, 0x200}}), kSf | 0x1E,
         {{22, 0x30204090}, {9, 0x900}, {10, 0x400}, {11, 0x200}}, 0},
        // Colour clamping: R 0x710 -> 0xFF (FLAG 21), G negative -> 0 (FLAG
        // 20); neither is in the summary.
        {"NcsClampsColour", kLighting, join(kColour, {{0, xy(0x7000, -0x100)}, {1, 0x200}}), kSf | 0x1E,
         {{22, 0x302000FF}, {10, 0xFFFFFF00}}, 1u << 21 | 1u << 20},
        // NCCS: then RGBC * IR >> 8 = (0x480, 0x100, 0x40) -> (0x48,0x10,0x04).
        {"Nccs", kLighting, join(kColour, {{0, xy(0x800, 0x400)}, {1, 0x200}}), kSf | 0x1B,
         {{22, 0x30041048}, {25, 0x480}, {26, 0x100}, {27, 0x40}}, 0},
        // NCDS: interpolation towards FC by IR0 = 0.5 first: (0xC80, 0x600,
        // 0x100), then RGBC * IR >> 8 = (0x640, 0x180, 0x20).
        {"Ncds", kLighting, join(kColour, {{0, xy(0x800, 0x400)}, {1, 0x200}}), kSf | 0x13,
         {{22, 0x30021864}, {25, 0x640}, {26, 0x180}, {27, 0x20}, {9, 0x640}}, 0},
        // CC and CDP start from IR (0x800,0x400,0x200): the same results.
        {"Cc", kLighting, join(kColour, {{9, 0x800}, {10, 0x400}, {11, 0x200}}), kSf | 0x1C, {{22, 0x30041048}}, 0},
        {"Cdp", kLighting, join(kColour, {{9, 0x800}, {10, 0x400}, {11, 0x200}}), kSf | 0x14, {{22, 0x30021864}}, 0},
        // DPCS: IR = RGBC << 4 = (0x800,0x400,0x200); towards FC by 0.5:
        // (0x800 + 0x400, 0x400 + 0x200, 0x200 - 0x100) -> (0xC0,0x60,0x10).
        {"Dpcs", kLighting, kColour, kSf | 0x10, {{22, 0x301060C0}, {25, 0xC00}, {26, 0x600}, {27, 0x100}}, 0},
        {"Intpl", kLighting, join(kColour, {{9, 0x800}, {10, 0x400}, {11, 0x200}}), kSf | 0x11,
         {{22, 0x301060C0}}, 0},
        // DCPL: IR * RGBC >> 8 from IR 0x1000 = (0x800,0x400,0x200), then as INTPL.
        {"Dcpl", kLighting, join(kColour, {{9, 0x1000}, {10, 0x1000}, {11, 0x1000}}), kSf | 0x29,
         {{22, 0x301060C0}}, 0},
        // DPCT walks the FIFO: RGB0 0x204080 -> (C0,60,10); RGB0 0 -> (80,40,0);
        // RGB0 0xFFFFFF -> (0xFF8,0xBF8,0x7F8) >> 4.
        {"Dpct", kLighting, join(kColour, {{20, 0x00204080}, {21, 0}, {22, 0x00FFFFFF}}), kSf | 0x2A,
         {{20, 0x301060C0}, {21, 0x30004080}, {22, 0x307FBFFF}}, 0},
        // GPF: IR0 * IR >> 12 = (0x800, 0x100, -0x80); blue clamps to 0.
        {"GpfShifted", {}, {{6, 0x30000000}, {8, 0x800}, {9, 0x1000}, {10, 0x200}, {11, 0xFF00}}, kSf | 0x3D,
         {{22, 0x30001080}, {27, 0xFFFFFF80}}, 1u << 19},
        {"GpfUnshifted", {}, {{6, 0x30000000}, {8, 0x800}, {9, 0x1000}, {10, 0x200}, {11, 0xFF00}}, 0x3D,
         {{22, 0x3000FFFF}, {25, 0x800000}, {9, 0x7FFF}, {10, 0x7FFF}, {11, 0xFFFF8000}}, 0x81F80000u},
        // GPL adds to MAC (0x100,0x200,0x300): (0x900, 0x300, 0x280).
        {"GplShifted", {},
         {{6, 0x30000000}, {8, 0x800}, {9, 0x1000}, {10, 0x200}, {11, 0xFF00}, {25, 0x100}, {26, 0x200}, {27, 0x300}},
         kSf | 0x3E, {{22, 0x30283090}, {25, 0x900}, {26, 0x300}, {27, 0x280}}, 0},
        {"GplUnshifted", {},
         {{6, 0x30000000}, {8, 0x800}, {9, 0x1000}, {10, 0x200}, {11, 0xFF00}, {25, 0x100}, {26, 0x200}, {27, 0x300}},
         0x3E, {{22, 0x3000FFFF}, {25, 0x800100}, {26, 0x100200}, {27, 0xFFF80300}}, 0x81F80000u},
    };
    return k;
}

class GteCommand : public ::testing::TestWithParam<size_t> {};

TEST_P(GteCommand, RegistersAndFlag) {
    const Case& c = cases()[GetParam()];
    CpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // FLAG is cleared by the command, whatever it held.
    gte_write_control(&ctx, 31, 0x7FFFF000);
    for (auto [i, v] : c.control) gte_write_control(&ctx, i, v);
    for (auto [i, v] : c.data) gte_write_data(&ctx, i, v);
    gte_command(&ctx, c.command);
    for (auto [i, v] : c.want_data) EXPECT_EQ(gte_read_data(&ctx, i), v) << "data register " << i;
    EXPECT_EQ(gte_read_control(&ctx, 31), c.want_flag);
}

INSTANTIATE_TEST_SUITE_P(Table, GteCommand, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(cases()[info.param].name); });

TEST(GteRegisters, MovesReadBackInCanonicalForm) {
    struct Move {
        bool control;
        uint32_t index, value, read_index, want;
    };
    const Move moves[] = {
        {false, 1, 0xFFFF8000, 1, 0x00008000},   // VZ0 zero-extended
        {false, 9, 0xFFFF8000, 9, 0xFFFF8000},   // IR1 sign-extended
        {false, 9, 0x00018000, 9, 0xFFFF8000},
        {false, 7, 0x12345678, 7, 0x5678},       // OTZ
        {false, 19, 0xABCD1234, 19, 0x1234},     // SZ3
        {false, 23, 0x12345678, 23, 0},          // RES1
        {false, 28, 0x7FFF, 9, 0xF80},           // IRGB sets IR1..3
        {false, 28, 0x7FFF, 10, 0xF80},
        {false, 28, 0x7FFF, 11, 0xF80},
        {false, 28, 0xFFFF, 29, 0x7FFF},         // ORGB follows
        {false, 28, 0x0421, 11, 0x80},           // 0x0421 = 1,1,1 -> each IR 0x80
        {false, 30, 0, 31, 32},                  // LZCR
        {false, 30, 0xFFFFFFFF, 31, 32},
        {false, 30, 1, 31, 31},
        {false, 30, 0x80000000, 31, 1},
        {false, 30, 0x0000FFFF, 31, 16},
        {false, 30, 0xFFFF0000, 31, 16},
        {true, 31, 0xFFFFFFFF, 31, 0x7FFFF000},  // FLAG
        {true, 26, 0xFFFF8000, 26, 0x8000},      // H zero-extended
        {true, 4, 0xFFFF1234, 4, 0x1234},        // RT33
        {true, 27, 0x00008000, 27, 0xFFFF8000},  // DQA sign-extended
        {true, 29, 0x12348000, 29, 0xFFFF8000},  // ZSF3
        {true, 30, 0x00017FFF, 30, 0x7FFF},      // ZSF4
        {true, 28, 0x80000001, 28, 0x80000001},  // DQB full word
    };
    for (const Move& m : moves) {
        CpuContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        if (m.control) {
            gte_write_control(&ctx, m.index, m.value);
            EXPECT_EQ(gte_read_control(&ctx, m.read_index), m.want) << "ctc2 " << m.index << " " << std::hex << m.value;
        } else {
            gte_write_data(&ctx, m.index, m.value);
            EXPECT_EQ(gte_read_data(&ctx, m.read_index), m.want) << "mtc2 " << m.index << " " << std::hex << m.value;
        }
    }
}

TEST(GteRegisters, IrgbFollowsTheIrComponents) {
    CpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // Negative -> 0; 0x1000 and above -> 0x1F; else IR >> 7.
    gte_write_data(&ctx, 9, 0xFFFFFF00);
    gte_write_data(&ctx, 10, 0x1000);
    gte_write_data(&ctx, 11, 0x0FFF);
    EXPECT_EQ(gte_read_data(&ctx, 28), 0u | 0x1Fu << 5 | 0x1Fu << 10);
    gte_write_data(&ctx, 11, 0x7F);
    EXPECT_EQ(gte_read_data(&ctx, 28), 0x1Fu << 5);
    // ORGB writes are ignored.
    gte_write_data(&ctx, 29, 0);
    EXPECT_EQ(gte_read_data(&ctx, 29), 0x1Fu << 5);
    // LZCR writes are ignored too.
    gte_write_data(&ctx, 30, 0x00F00000);
    gte_write_data(&ctx, 31, 5);
    EXPECT_EQ(gte_read_data(&ctx, 31), 8u);
}

TEST(GteRegisters, ScreenFifoAndOutOfRangeIndices) {
    CpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    gte_write_data(&ctx, 12, 1);
    gte_write_data(&ctx, 13, 2);
    gte_write_data(&ctx, 14, 3);
    EXPECT_EQ(gte_read_data(&ctx, 15), 3u) << "SXYP reads SXY2";
    gte_write_data(&ctx, 15, 4);
    EXPECT_EQ(gte_read_data(&ctx, 12), 2u);
    EXPECT_EQ(gte_read_data(&ctx, 13), 3u);
    EXPECT_EQ(gte_read_data(&ctx, 14), 4u);
    gte_write_data(&ctx, 32, 0xFFFFFFFF);
    gte_write_control(&ctx, 40, 0xFFFFFFFF);
    EXPECT_EQ(gte_read_data(&ctx, 32), 0u);
    EXPECT_EQ(gte_read_control(&ctx, 40), 0u);
}

TEST(GteRegisters, MovesLeaveTheStoredFileCanonical) {
    // A raw context (as a state load leaves it) is brought into form by the
    // next move, and by the after-load call.
    CpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gte_data[1] = 0xFFFF1234;
    ctx.gte_data[9] = 0x00018000;
    ctx.gte_control[27] = 0x00008000;
    gte_after_state_load(&ctx);
    EXPECT_EQ(ctx.gte_data[1], 0x1234u);
    EXPECT_EQ(ctx.gte_data[9], 0xFFFF8000u);
    EXPECT_EQ(ctx.gte_control[27], 0xFFFF8000u);
    ctx.gte_data[3] = 0xFFFF0001;
    gte_write_data(&ctx, 0, 0);
    EXPECT_EQ(ctx.gte_data[3], 1u);
}

TEST(GteDivision, UnrTable) {
    const uint8_t* unr = gte_unr_table();
    EXPECT_EQ(unr[0], 0xFF);    // (0x400 + 1) / 2 - 0x101
    EXPECT_EQ(unr[1], 0xFD);    // 0x40000 / 0x101 = 1020; 1021 / 2 = 510 - 257
    EXPECT_EQ(unr[255], 0x00);  // 0x40000 / 0x1FF = 513; 514 / 2 - 257
    EXPECT_EQ(unr[256], unr[255]);
}

TEST(GteTiming, CommandLatencyKeepsTheEngineBusy) {
    cpu_clock_reset();
    irq_reset();
    CpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    const uint64_t start = cpu_cycles_now();
    gte_command(&ctx, 0x30);  // RTPT
    EXPECT_EQ(ctx.gte_ready, start + 22);
    EXPECT_EQ(cpu_cycles_now(), start) << "the command itself does not wait";
    gte_command(&ctx, 0x13);  // NCDS right after: waits for RTPT first
    EXPECT_EQ(cpu_cycles_now(), start + 22);
    EXPECT_EQ(ctx.gte_ready, start + 22 + 18);
}

TEST(GteWidescreen, SquashScalesProjectedX) {
    gte_set_ws_aspect(16, 9);
    int n = 0, d = 0;
    gte_ws_squash(&n, &d);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(d, 4);
    // IR1 = 400, n = 1.0: X = 400 << 16 becomes 300 << 16 before OFX.
    CpuContext ctx = projecting_context();
    gte_write_data(&ctx, 0, xy(400, 0));
    gte_write_data(&ctx, 1, 0x1000);
    gte_command(&ctx, kSf | 0x01);
    EXPECT_EQ(gte_read_data(&ctx, 14), xy(300 + 160, 120));
    gte_set_ws_aspect(0, 9);
    gte_ws_squash(&n, &d);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(d, 1);
    gte_command(&ctx, kSf | 0x01);
    EXPECT_EQ(gte_read_data(&ctx, 14), xy(400 + 160, 120)) << "1/1 leaves X alone";
}

int g_vertices_counted = 0;
int g_suppressed = 0;

TEST(GteWidescreen, VertexCountAndSuppressionComeFromTheGpu) {
    static const GeometryHooks hooks{nullptr, [] { return g_suppressed; },
                                     [](int n) { g_vertices_counted += n; }};
    gpu_set_geometry_hooks(&hooks);
    CpuContext ctx = projecting_context();
    gte_write_data(&ctx, 0, xy(400, 0));
    gte_write_data(&ctx, 1, 0x1000);
    gte_command(&ctx, kSf | 0x30);
    gte_command(&ctx, kSf | 0x01);
    gte_command(&ctx, kSf | 0x06);
    EXPECT_EQ(g_vertices_counted, 4);
    gte_tracking_pause();
    gte_command(&ctx, kSf | 0x01);
    gte_tracking_unpause();
    EXPECT_EQ(g_vertices_counted, 4) << "paused: not counted";
    // A suppressed widescreen leaves X unsquashed.
    gte_set_ws_aspect(16, 9);
    g_suppressed = 1;
    gte_command(&ctx, kSf | 0x01);
    EXPECT_EQ(gte_read_data(&ctx, 14), xy(400 + 160, 120));
    g_suppressed = 0;
    gte_command(&ctx, kSf | 0x01);
    EXPECT_EQ(gte_read_data(&ctx, 14), xy(300 + 160, 120));
    gte_set_ws_aspect(4, 3);
    gpu_set_geometry_hooks(nullptr);
}

TEST(GteWidescreen, DomeScalesOnlyFarVertices) {
    gte_set_ws_aspect(4, 3);
    gte_set_ws_dome(1, 16, 9);  // 48/36 = 4/3
    int f = 0, n = 0, d = 0;
    gte_ws_dome(&f, &n, &d);
    EXPECT_EQ(f, 1);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(d, 3);
    gte_set_far_threshold(0x1000);
    uint32_t lo, hi;
    uint64_t count, hits;
    gte_far_threshold_stats(&lo, &hi, &count, &hits);  // reset
    CpuContext ctx = projecting_context();
    gte_write_data(&ctx, 0, xy(30, 0));
    gte_write_data(&ctx, 1, 0x1000);  // SZ3 = threshold: scaled, 30 -> 40
    gte_command(&ctx, kSf | 0x01);
    EXPECT_EQ(gte_read_data(&ctx, 14), xy(40 + 160, 120));
    gte_write_data(&ctx, 0, xy(30, 0));
    gte_write_data(&ctx, 1, 0x0FFF);  // nearer: not scaled
    gte_command(&ctx, kSf | 0x01);
    EXPECT_EQ(gte_read_data(&ctx, 14) & 0xFFFF, 30u + 160u);
    gte_far_threshold_stats(&lo, &hi, &count, &hits);
    EXPECT_EQ(lo, 0x0FFFu);
    EXPECT_EQ(hi, 0x1000u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(hits, 1u);
    gte_far_threshold_stats(&lo, &hi, &count, &hits);
    EXPECT_EQ(lo, 0u) << "minimum reads 0 once the statistics are reset";
    EXPECT_EQ(count, 0u);
    gte_set_ws_dome(0, 1, 1);
}

TEST(GteWidescreen, FarSitesAndCensus) {
    const uint32_t sites[3] = {0x80012345, 0xA0000010, 0x1F000000};
    gte_set_far_sites(sites, 3);
    uint32_t out[40] = {};
    ASSERT_EQ(gte_far_sites(out, 40), 3);
    EXPECT_EQ(out[0], 0x00012345u);
    EXPECT_EQ(out[1], 0x00000010u);
    gte_set_far_sites(sites, -4);
    EXPECT_EQ(gte_far_sites(out, 40), 0);

    gte_ws_dome_probe_arm(1, 0x800);
    CpuContext ctx = projecting_context();
    for (uint32_t z : {0x7FFu, 0x800u, 0x900u}) {
        gte_write_data(&ctx, 1, z);
        gte_command(&ctx, kSf | 0x01);
    }
    uint32_t site[48], maxima[48];
    uint64_t counts[48];
    ASSERT_EQ(gte_ws_dome_probe_read(site, counts, maxima, 48), 1);
    EXPECT_EQ(site[0], 0u);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(maxima[0], 0x900u);
    gte_ws_dome_probe_arm(0, 0);
    EXPECT_EQ(gte_ws_dome_probe_read(site, counts, maxima, 48), 0);
}

using GteDeathTest = ::testing::Test;

TEST_F(GteDeathTest, UnknownCommandsHaltNamingWordAndPc) {
    for (uint32_t cmd : {0x00u, 0x1Au, 0x3Cu}) {
        CpuContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.pc = 0x80012340;
        char want[96];
        std::snprintf(want, sizeof want, "GTE unknown command 0x%02X \\(word 0x%07X\\) at pc 0x80012340", cmd,
                      cmd | kSf);
        EXPECT_EXIT(gte_command(&ctx, cmd | kSf), ::testing::ExitedWithCode(1), want);
        EXPECT_FALSE(gte_command_known(cmd));
    }
    EXPECT_TRUE(gte_command_known(0x30));
    EXPECT_TRUE(gte_command_known(0x3F));
}

TEST_F(GteDeathTest, InterpretedUnknownCommandNamesItsPc) {
    cpu_clock_reset();
    CpuContext ctx;
    cpu_context_init(&ctx);
    uint32_t next = 0;
    EXPECT_EXIT(interp_execute(&ctx, 0x80010040, 0x4A00001A, &next), ::testing::ExitedWithCode(1),
                "GTE unknown command 0x1A \\(word 0x000001A\\) at pc 0x80010040");
}

}  // namespace
