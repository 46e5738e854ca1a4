/*
 * Turns 15-bit pixels into 8-bit RGB through a table that imitates a chosen screen. Selecting a
 * kind only marks the table stale; screen_current_table rebuilds it on the next request, when the
 * environment may override the kind. A build joins the screen's and sRGB's primaries into one
 * matrix, then takes every colour through gamma, matrix, black lift and sRGB encoding. A rebuild
 * frees the old table, so its pointer must not be kept across a change of kind.
 */
#include "gpu/screen_filter.h"

#include "platform/env.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

uint32_t g_kind = SCREEN_RAW;
ScreenColourTable* g_table = nullptr;
bool g_up_to_date = false;
uint64_t g_rebuilds = 0;

constexpr double kWhiteX = 0.3127, kWhiteY = 0.329;
constexpr Primaries kSrgb{0.64, 0.33, 0.30, 0.60, 0.15, 0.06};

struct FilterConstants {
    Primaries source;
    double gamma, scale, lift;
};

// Rows follow ScreenFilterKind. The raw row only keeps the indices aligned: its zero primaries
// would divide by zero in rgb_to_xyz_matrix, so screen_table_build refuses kind 0.
const FilterConstants kFilters[4] = {
    {{0, 0, 0, 0, 0, 0}, 1, 1, 0},
    {{0.63, 0.34, 0.31, 0.595, 0.155, 0.07}, 2.4, 0.92, 0.004},
    {{0.63, 0.34, 0.31, 0.595, 0.155, 0.07}, 2.5, 0.9, 0.012},
    {{0.625, 0.34, 0.28, 0.595, 0.155, 0.07}, 2.35, 0.95, 0.002},
};

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

double srgb_encode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }

}  // namespace

void gpu_set_screen_filter(uint32_t kind) {
    if (kind >= 4) kind = SCREEN_RAW;
    if (kind == g_kind) return;
    g_kind = kind;
    g_up_to_date = false;
}

uint32_t gpu_screen_filter() { return g_kind; }

bool screen_filter_parse(const char* text, uint32_t* kind) {
    if (!text) return false;
    // The order must match ScreenFilterKind, since the index is the result. Matching is
    // case-sensitive, and *kind stays untouched on failure.
    static const char* const names[4] = {"raw", "crt", "composite", "trinitron"};
    for (uint32_t i = 0; i < 4; ++i) {
        if (std::strcmp(text, names[i]) == 0) {
            if (kind) *kind = i;
            return true;
        }
    }
    return false;
}

Mat3 rgb_to_xyz_matrix(const Primaries& p, double white_x, double white_y) {
    const double xs[3] = {p.rx, p.gx, p.bx}, ys[3] = {p.ry, p.gy, p.by};
    Mat3 m{};
    for (int c = 0; c < 3; ++c) {
        m.m[0][c] = xs[c] / ys[c];
        m.m[1][c] = 1.0;
        m.m[2][c] = (1.0 - xs[c] - ys[c]) / ys[c];
    }
    const double w[3] = {white_x / white_y, 1.0, (1.0 - white_x - white_y) / white_y};
    // Solves for the amount of each primary that adds up to the white point. Scaling the columns
    // by it makes RGB 1, 1, 1 land on that white with Y = 1.
    const Mat3 inv = mat3_inverse(m);
    double s[3];
    for (int r = 0; r < 3; ++r) s[r] = inv.m[r][0] * w[0] + inv.m[r][1] * w[1] + inv.m[r][2] * w[2];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.m[r][c] *= s[c];
    return m;
}

Mat3 mat3_inverse(const Mat3& a) {
    const auto& m = a.m;
    Mat3 cof{};
    cof.m[0][0] = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    cof.m[0][1] = m[0][2] * m[2][1] - m[0][1] * m[2][2];
    cof.m[0][2] = m[0][1] * m[1][2] - m[0][2] * m[1][1];
    cof.m[1][0] = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    cof.m[1][1] = m[0][0] * m[2][2] - m[0][2] * m[2][0];
    cof.m[1][2] = m[0][2] * m[1][0] - m[0][0] * m[1][2];
    cof.m[2][0] = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    cof.m[2][1] = m[0][1] * m[2][0] - m[0][0] * m[2][1];
    cof.m[2][2] = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    const double det = m[0][0] * cof.m[0][0] + m[0][1] * cof.m[1][0] + m[0][2] * cof.m[2][0];
    Mat3 r{};
    // A zero determinant yields the zero matrix; callers get no other signal.
    if (det == 0.0) return r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = cof.m[i][j] / det;
    return r;
}

Mat3 mat3_multiply(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
    return r;
}

Mat3 colour_space_matrix(const Primaries& source, const Primaries& target) {
    // Read right to left: source RGB to XYZ, then XYZ to target RGB. Sharing one white point keeps
    // source white neutral in the target.
    return mat3_multiply(mat3_inverse(rgb_to_xyz_matrix(target, kWhiteX, kWhiteY)),
                         rgb_to_xyz_matrix(source, kWhiteX, kWhiteY));
}

ScreenColourTable* screen_table_build(uint32_t kind) {
    if (kind < 1 || kind > 3) return nullptr;
    auto* t = static_cast<ScreenColourTable*>(std::malloc(sizeof(ScreenColourTable)));
    if (!t) return nullptr;
    const FilterConstants& f = kFilters[kind];
    const Mat3 m = colour_space_matrix(f.source, kSrgb);
    // Each channel level is shared by 1,024 entries: compute the 32 once.
    double level[32];
    for (int n = 0; n < 32; ++n) level[n] = std::fmin(1.0, std::pow(n / 31.0, f.gamma) * f.scale);
    for (uint32_t p = 0; p < 32768; ++p) {
        const double c[3] = {level[p & 31], level[(p >> 5) & 31], level[(p >> 10) & 31]};
        for (int ch = 0; ch < 3; ++ch) {
            double v = clamp01(m.m[ch][0] * c[0] + m.m[ch][1] * c[1] + m.m[ch][2] * c[2]);
            // Raises black before encoding: for kind 3 a black pixel becomes 0.002, encodes to
            // 12.92 * 0.002 = 0.02584 and is stored as 7.
            v = (1.0 - f.lift) * v + f.lift;
            v = clamp01(srgb_encode(v));
            t->rgb[p * 3 + ch] = uint8_t(std::floor(v * 255.0 + 0.5));
        }
    }
    t->raw_flag = 0;
    return t;
}

void screen_table_free(ScreenColourTable* table) { std::free(table); }

int screen_table_is_raw(const ScreenColourTable* table) { return table ? table->raw_flag : 0; }

void screen_table_lookup(const ScreenColourTable* table, uint16_t pixel, uint8_t* r, uint8_t* g, uint8_t* b) {
    const uint32_t i = (pixel & 0x7FFFu) * 3u;
    *r = table->rgb[i];
    *g = table->rgb[i + 1];
    *b = table->rgb[i + 2];
}

const ScreenColourTable* screen_current_table() {
    if (g_up_to_date) return g_table;
    screen_table_free(g_table);
    g_table = nullptr;
    uint32_t kind = g_kind;
    uint32_t env_kind;
    if (screen_filter_parse(env_raw("PSX_SCREEN"), &env_kind)) kind = env_kind;
    // Set before the build, so a failed allocation also counts as done: later calls return null
    // without a retry until the kind changes.
    g_up_to_date = true;
    ++g_rebuilds;
    if (kind == SCREEN_RAW) return nullptr;
    g_table = screen_table_build(kind);
    if (g_table && screen_table_is_raw(g_table)) {
        screen_table_free(g_table);
        g_table = nullptr;
    }
    return g_table;
}

uint64_t screen_rebuild_count() { return g_rebuilds; }
