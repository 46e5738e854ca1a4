// Screen colour filters for 15-bit display readback: a table from every
// 15-bit colour to 8-bit R, G, B imitating a television's phosphors, gamma
// and black level. Built lazily on the first pixel read after a change.
#pragma once

#include <cstdint>

enum ScreenFilterKind { SCREEN_RAW = 0, SCREEN_CRT = 1, SCREEN_COMPOSITE = 2, SCREEN_TRINITRON = 3 };

// 32,768 R, G, B triples indexed by the 15-bit pixel, then one flag byte
// (0 in every filter table).
struct ScreenColourTable {
    uint8_t rgb[32768 * 3];
    uint8_t raw_flag;
};

// Kinds of 4 and above select raw. A different kind marks the table stale.
void gpu_set_screen_filter(uint32_t kind);
uint32_t gpu_screen_filter();
bool screen_filter_parse(const char* text, uint32_t* kind);

ScreenColourTable* screen_table_build(uint32_t kind);
void screen_table_free(ScreenColourTable* table);
int screen_table_is_raw(const ScreenColourTable* table);
void screen_table_lookup(const ScreenColourTable* table, uint16_t pixel, uint8_t* r, uint8_t* g, uint8_t* b);

// The current table after bringing it up to date (PSX_SCREEN, read at every
// rebuild, wins over the selected kind); null when pixels use the plain shift.
const ScreenColourTable* screen_current_table();
// Rebuilds done so far (tests see whether a change rebuilt).
uint64_t screen_rebuild_count();

// 3x3 row-major matrices.
struct Mat3 {
    double m[3][3];
};
struct Primaries {
    double rx, ry, gx, gy, bx, by;
};
Mat3 rgb_to_xyz_matrix(const Primaries& p, double white_x, double white_y);
Mat3 mat3_inverse(const Mat3& a);
Mat3 mat3_multiply(const Mat3& a, const Mat3& b);
Mat3 colour_space_matrix(const Primaries& source, const Primaries& target);
