/*
 * Reduces selected parts of a GameConfig to one 32-bit FNV-1a value. A single running hash goes
 * through the feed helpers and comes back changed, so the order of the calls is part of the
 * result: moving, adding or dropping one changes what existing configurations hash to. The site
 * and function lists are copied and sorted, then fed behind a label and a count, which keeps one
 * section's elements from being read as the next one's.
 */
#include "config/overlay_fingerprint.h"

#include <algorithm>
#include <tuple>

namespace {

constexpr uint32_t kFnvBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 0x01000193u;

// The XOR comes before the multiply, as FNV-1a requires, and the product wraps modulo 2^32. From
// the basis, the byte 0x61 gives 0xE40C292C.
uint32_t feed_byte(uint32_t h, uint8_t b) { return (h ^ b) * kFnvPrime; }

// The terminating zero is fed too, so "ab" followed by "c" gives other bytes than "a" followed by
// "bc".
uint32_t feed_text(uint32_t h, const char* text) {
    for (const char* p = text; *p; ++p) h = feed_byte(h, uint8_t(*p));
    return feed_byte(h, 0);
}

// Shifting out the low byte first makes the result independent of the host's byte order:
// 0x80012340 is fed as 40, 23, 01, 80.
uint32_t feed_word(uint32_t h, uint32_t v) {
    for (int i = 0; i < 4; ++i) h = feed_byte(h, uint8_t(v >> (8 * i)));
    return h;
}

uint32_t feed_signed(uint32_t h, int32_t v) { return feed_word(h, uint32_t(v)); }
uint32_t feed_flag(uint32_t h, bool b) { return feed_word(h, b ? 1u : 0u); }
// Cut to 32 bits so that a count takes four bytes whatever the width of size_t.
uint32_t feed_count(uint32_t h, size_t n) { return feed_word(h, uint32_t(n)); }

}  // namespace

// The list is taken by value, so sorting it leaves the caller's order alone. The count is the one
// after repeats are dropped: {5, 3, 5} feeds the label, then 2, 3, 5.
uint32_t cfg_hash_u32_list(uint32_t h, const char* label, std::vector<uint32_t> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    h = feed_text(h, label);
    h = feed_count(h, list.size());
    for (uint32_t v : list) h = feed_word(h, v);
    return h;
}

uint32_t cfg_overlay_config_hash(const GameConfig& c) {
    uint32_t h = feed_text(kFnvBasis, "kelvane-overlay-config-v1");
    // The label is hashed, not the field's name, so a field can be renamed freely, while changing
    // a label or the order of the rows changes the hash. An empty list still feeds its label and a
    // zero count.
    const std::pair<const char*, const std::vector<uint32_t>*> lists[] = {
        {"sprite_tag_funcs", &c.sprite_tag_funcs},
        {"mod_function_entry_funcs", &c.mod_function_entry_funcs},
        {"cull_bias", &c.bias_sites},
        {"cull_range", &c.range_sites},
        {"cull_a1", &c.a1_sites},
        {"cull_screen_x", &c.screen_x_sites},
        {"cull_slti", &c.slti_sites},
        {"cull_slti_lower", &c.slti_lower_sites},
        {"cull_bltz", &c.bltz_sites},
        {"cull_negsub", &c.negsub_sites},
        {"cull_vxrange", &c.vxrange_sites},
        {"cull_depth", &c.depth_sites},
        {"cull_plane_nx", &c.plane_nx_sites},
        {"cull_xclip_load", &c.xclip_load_sites},
        {"cull_nclip_keep", &c.nclip_keep_sites},
        {"cull_nclip_exact", &c.nclip_exact_sites},
        {"cull_branch_keep", &c.branch_keep_sites},
        {"cull_w_imms", &c.screen_w_imms},
        {"cull_h_imms", &c.screen_h_imms},
        {"backdrop_x", &c.backdrop_x_sites},
        {"backdrop_unsquash", &c.backdrop_unsquash_funcs},
    };
    for (const auto& [label, list] : lists) h = cfg_hash_u32_list(h, label, *list);

    h = feed_text(h, "flags");
    h = feed_flag(h, c.auto_screen_x);
    h = feed_flag(h, c.auto_backdrop);
    h = feed_word(h, c.bg2d.init_func);
    h = feed_signed(h, c.guard_pixels);
    h = feed_signed(h, c.activation_guard_pixels);

    // The entry lists keep repeats; only their order is made canonical.
    std::vector<SignedXBound> sx = c.signed_x_bounds;
    // Both hashed fields are in the sort key, so entries that compare equal are fed as the same
    // bytes and their relative order cannot show.
    std::sort(sx.begin(), sx.end(),
              [](const auto& a, const auto& b) { return std::tie(a.address, a.expected) < std::tie(b.address, b.expected); });
    h = feed_text(h, "signed_x_bounds");
    h = feed_count(h, sx.size());
    for (const auto& e : sx) h = feed_word(feed_word(h, e.address), e.expected);

    std::vector<CullKeepSite> keep = c.cull_keep;
    std::sort(keep.begin(), keep.end(), [](const auto& a, const auto& b) {
        // The result is compared as unsigned, so -1 sorts after 5. The cast yields a temporary,
        // which std::tie cannot bind, hence make_tuple.
        return std::make_tuple(a.address, a.expected, uint32_t(a.result)) <
               std::make_tuple(b.address, b.expected, uint32_t(b.result));
    });
    h = feed_text(h, "cull_keep");
    h = feed_count(h, keep.size());
    for (const auto& e : keep) h = feed_signed(feed_word(feed_word(h, e.address), e.expected), e.result);

    std::vector<CullAngleSite> angle = c.cull_angle;
    std::sort(angle.begin(), angle.end(),
              [](const auto& a, const auto& b) { return std::tie(a.address, a.expected) < std::tie(b.address, b.expected); });
    h = feed_text(h, "cull_angle");
    h = feed_count(h, angle.size());
    for (const auto& e : angle) h = feed_word(feed_word(h, e.address), e.expected);

    std::vector<AspectConeSite> cone = c.aspect_cone_sites;
    std::sort(cone.begin(), cone.end(),
              [](const auto& a, const auto& b) { return std::tie(a.address, a.expected) < std::tie(b.address, b.expected); });
    h = feed_text(h, "aspect_cone");
    h = feed_count(h, cone.size());
    for (const auto& e : cone) {
        h = feed_word(h, e.address);
        h = feed_word(h, e.expected);
        h = feed_signed(h, e.cosine_threshold);
        h = feed_signed(h, e.object_reg);
        h = feed_signed(h, e.x_reg);
        h = feed_signed(h, e.z_reg);
        h = feed_signed(h, e.y_reg);
        h = feed_flag(h, e.queue_guard);
    }

    const AspectConeConfig& ac = c.aspect_cone;
    h = feed_word(h, ac.forward_addr);
    h = feed_signed(h, ac.object_type_offset);
    h = feed_signed(h, ac.object_reg);
    h = feed_signed(h, ac.x_reg);
    h = feed_signed(h, ac.z_reg);
    h = feed_signed(h, ac.y_reg);
    h = feed_signed(h, ac.hysteresis_pixels);
    h = feed_signed(h, ac.queue_reserve);
    // These three are fed in index order, unsorted, so swapping two unequal elements changes the
    // hash.
    for (uint32_t v : ac.queue_count_addrs) h = feed_word(h, v);
    for (int32_t v : ac.queue_capacities) h = feed_signed(h, v);
    for (uint32_t v : ac.queue_type_masks) h = feed_word(h, v);

    struct PatchKey {
        uint32_t site, expected, replacement;
    };
    std::vector<PatchKey> patches;
    // Dropping the top three address bits makes segment aliases equal: 0x80012340 and 0xA0012340
    // both become 0x00012340. This has to precede the sort, or the alias used would decide the
    // order.
    for (const RecompilerPatch& p : c.patches) patches.push_back({p.address & 0x1FFFFFFFu, p.expected, p.replacement});
    std::sort(patches.begin(), patches.end(), [](const PatchKey& a, const PatchKey& b) {
        return std::tie(a.site, a.expected, a.replacement) < std::tie(b.site, b.expected, b.replacement);
    });
    h = feed_text(h, "instruction_patches");
    h = feed_count(h, patches.size());
    for (const auto& p : patches) h = feed_word(feed_word(feed_word(h, p.site), p.expected), p.replacement);

    // Unlike cfg_hash_u32_list, this keeps repeats and puts the flag between label and count. The
    // list counts even when the flag is off.
    std::vector<uint32_t> batch = c.load_charge_batch_funcs;
    std::sort(batch.begin(), batch.end());
    h = feed_text(h, "load_charge_batch");
    h = feed_flag(h, c.load_charge_batch);
    h = feed_count(h, batch.size());
    for (uint32_t v : batch) h = feed_word(h, v);
    return h;
}
