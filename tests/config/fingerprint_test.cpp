/*
 * Checks which parts of a GameConfig the overlay fingerprint depends on. Fixed values pin the
 * exact byte stream; then tables of small edits are each applied to a fresh copy of a base
 * configuration, whose hash must stay the same in one table and change in the other. A field that
 * moves from one group to the other changes what the fingerprint means.
 */
#include "config/overlay_fingerprint.h"

#include <gtest/gtest.h>

#include <functional>

TEST(OverlayFingerprint, ByteStreamMatchesReference) {
    // Reference values worked out by hand from the FNV-1a definition: text
    // with its zero byte, then little-endian count and elements, sorted and
    // de-duplicated.
    EXPECT_EQ(cfg_hash_u32_list(0x811C9DC5u, "a", {}), 0xF8629084u);
    // 0x80000000 has its top bit set, so a signed sort would put it before 1 and give another
    // value.
    EXPECT_EQ(cfg_hash_u32_list(0x811C9DC5u, "a", {0x80000000u, 1u, 0x80000000u}), 0xD2D31307u);
    // A default configuration (only the built-in screen immediates set).
    EXPECT_EQ(cfg_overlay_config_hash(GameConfig{}), 0x2BDD062Du);
}

TEST(OverlayFingerprint, Invariances) {
    GameConfig base;
    // The lists hold at least two entries, out of order where order must not matter, so that the
    // edits below have something to swap or sort.
    base.sprite_tag_funcs = {3, 1, 2};
    base.bias_sites = {10, 20};
    base.patches = {{"a", 0x80010000, 1, 2, ""}, {"b", 0x80010004, 3, 4, "note"}};
    base.cull_keep = {{0x10, 0x28000000, 1}, {0x08, 0x28000000, 0}};
    base.load_charge_batch_funcs = {5, 4};
    const uint32_t h = cfg_overlay_config_hash(base);

    // The address edits rely on the console's memory mirrors: 0x80010000, 0xA0010000 and
    // 0x00010000 share their low 29 bits, 0x10000, and so name the same memory.
    std::function<void(GameConfig&)> same[] = {
        [](GameConfig& c) { c.sprite_tag_funcs = {1, 2, 3, 3, 1}; },
        [](GameConfig& c) { c.bias_sites = {20, 10, 20}; },
        [](GameConfig& c) { std::swap(c.patches[0], c.patches[1]); },
        [](GameConfig& c) { c.patches[0].id = "renamed"; c.patches[1].note = "other"; },
        [](GameConfig& c) { c.patches[0].address = 0xA0010000; },
        [](GameConfig& c) { c.patches[0].address = 0x00010000; },
        [](GameConfig& c) { std::swap(c.cull_keep[0], c.cull_keep[1]); },
        [](GameConfig& c) { c.load_charge_batch_funcs = {4, 5}; },
        [](GameConfig& c) { c.runtime.overlay_cache = true; c.name = std::string(1, 'x'); c.hot_funcs = {9}; },
        [](GameConfig& c) { c.dome_call_sites = {1}; c.gameplay_state_addr = 7; },
    };
    for (size_t i = 0; i < std::size(same); ++i) {
        GameConfig c = base;
        same[i](c);
        EXPECT_EQ(cfg_overlay_config_hash(c), h) << "invariance " << i;
    }
    EXPECT_EQ(base.sprite_tag_funcs, (std::vector<uint32_t>{3, 1, 2}));  // input left as it was
}

TEST(OverlayFingerprint, Sensitivities) {
    GameConfig base;
    base.bias_sites = {10};
    base.load_charge_batch_funcs = {4};
    base.patches = {{"a", 0x80010000, 1, 2, ""}};
    const uint32_t h = cfg_overlay_config_hash(base);

    // The first edit moves the value 10 from one list to another, so the hash must tell lists
    // apart and not just their contents. A repeated patch also counts, unlike a repeated bias
    // site.
    std::function<void(GameConfig&)> different[] = {
        [](GameConfig& c) { c.bias_sites.clear(); c.range_sites = {10}; },
        [](GameConfig& c) { c.load_charge_batch = true; },
        [](GameConfig& c) { c.load_charge_batch_funcs = {4, 4}; },  // this list keeps repeats
        [](GameConfig& c) { c.patches[0].replacement = 3; },
        [](GameConfig& c) { c.patches[0].address = 0x80010004; },
        [](GameConfig& c) { c.patches.push_back(c.patches[0]); },
        [](GameConfig& c) { c.screen_w_imms.clear(); },
        [](GameConfig& c) { c.auto_screen_x = true; },
        [](GameConfig& c) { c.bg2d.init_func = 1; },
        [](GameConfig& c) { c.guard_pixels = 1; },
        [](GameConfig& c) { c.signed_x_bounds = {{1, 2}}; },
        [](GameConfig& c) { c.cull_angle = {{1, 2}}; },
        [](GameConfig& c) { c.aspect_cone_sites = {AspectConeSite{}}; },
        [](GameConfig& c) { c.aspect_cone.queue_type_masks[2] = 1; },
        [](GameConfig& c) { c.mod_function_entry_funcs = {1}; },
        [](GameConfig& c) { c.backdrop_unsquash_funcs = {1}; },
    };
    // The edits are nameless lambdas, so the printed index, counted from 0, is what identifies a
    // failing one.
    for (size_t i = 0; i < std::size(different); ++i) {
        GameConfig c = base;
        different[i](c);
        EXPECT_NE(cfg_overlay_config_hash(c), h) << "sensitivity " << i;
    }
}
