// Records of the widescreen description in game.toml: guest code sites and
// instruction words that the renderer's widening and the guest core act on.
#pragma once

#include <array>
#include <cstdint>

// A comparison whose result is forced while widening is active.
struct CullKeepSite {
    uint32_t address = 0;   // as written
    uint32_t expected = 0;  // SLT/SLTU/SLTI/SLTIU word
    int32_t result = 0;     // 0 or 1
};

// An ADDI/ADDIU immediate replaced by the widened angle.
struct CullAngleSite {
    uint32_t address = 0;
    uint32_t expected = 0;
};

// A LUI whose signed x bound is widened.
struct SignedXBound {
    uint32_t address = 0;
    uint32_t expected = 0;
};

// A SLT/SLTI replaced by the aspect-cone test.
struct AspectConeSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    int32_t cosine_threshold = 0;
    int32_t object_reg = -1;
    int32_t x_reg = -1;
    int32_t z_reg = -1;
    int32_t y_reg = -1;
    bool queue_guard = true;
};

struct AspectConeConfig {
    uint32_t forward_addr = 0;
    int32_t object_type_offset = 0;
    int32_t object_reg = 0;
    int32_t x_reg = 0;
    int32_t z_reg = 0;
    int32_t y_reg = 0;
    int32_t hysteresis_pixels = 0;
    int32_t queue_reserve = 0;
    std::array<uint32_t, 3> queue_count_addrs{};
    std::array<int32_t, 3> queue_capacities{};
    std::array<uint32_t, 3> queue_type_masks{};
};

// Where the game keeps its 2D background layers. The defaults are this game
// build's own addresses and sizes. The four counts accept 1..0xFFFFFFFF, so
// they are held unsigned.
struct Bg2dLayout {
    uint32_t count_site = 0;
    uint32_t startcol_site = 0;
    uint32_t startx_site = 0;
    uint32_t stream_left_site = 0;
    uint32_t stream_right_site = 0;
    uint32_t bufbase_site = 0;
    uint32_t cap_site = 0;
    uint32_t layer_base = 0x800971F8u;
    uint32_t ring_base = 0x800A21B8u;
    uint32_t map_size_addr = 0x800CD338u;
    uint32_t layer_stride_addr = 0x8008EC10u;
    uint32_t ring_cols = 64;
    uint32_t layer_count = 3;
    uint32_t layer_struct_stride = 84;
    uint32_t init_func = 0;
    uint32_t packet_cap = 1000;
};
