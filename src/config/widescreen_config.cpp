/*
 * Fills the widescreen part of a GameConfig from a parsed game.toml. cfg_read_widescreen finds the
 * [widescreen] table and its sub-tables and hands the larger ones to their own readers, which
 * share only the GameConfig they write. Keys read through read_bool and read_hex_list may be left
 * out, and the field then keeps what it held before. Records that patch an instruction give the
 * word expected there, and its MIPS fields are checked before the record is appended. The first
 * bad value throws, so by then earlier fields have already been written. Record lists are appended
 * to without being cleared, so a second read into the same GameConfig adds to them.
 */
#include "config/game_config.h"
#include "config/toml_sections.h"

#include <fmt/format.h>

#include <set>
#include <stdexcept>

namespace {

// Broken value rules end here as a plain std::runtime_error, while wrong types and missing
// required keys surface as the TOML library's own exceptions.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Addresses and instruction words must be TOML strings: a bare integer fails in cfg_toml_str with
// a type error before any hex parsing.
uint32_t hex(const toml::value& v, const std::string& label) { return cfg_parse_hex_u32(cfg_toml_str(v), label); }

// The list is built in a local, so one bad element throws before read_hex_list assigns anything
// and the old list stays whole.
std::vector<uint32_t> hex_list(const toml::value& v, const std::string& label) {
    std::vector<uint32_t> out;
    for (const toml::value& e : cfg_toml_array(v)) out.push_back(hex(e, label));
    return out;
}

// Only absence keeps the old value; a key that is present but not a boolean throws.
void read_bool(const toml::value& t, const char* key, bool& out) {
    if (const toml::value* v = cfg_toml_get(t, key)) out = cfg_toml_bool(*v);
}

void read_hex_list(const toml::value& t, const char* key, const std::string& label, std::vector<uint32_t>& out) {
    if (const toml::value* v = cfg_toml_get(t, key)) out = hex_list(*v, label);
}

// These take apart a MIPS instruction word: opcode in bits 31-26, rs in 25-21, shift amount in
// 10-6 and function code in 5-0. For example 0x3C028001 >> 26 is 15, the opcode of LUI.
uint32_t opcode(uint32_t w) { return w >> 26; }
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
uint32_t shamt_of(uint32_t w) { return (w >> 6) & 31; }
uint32_t funct_of(uint32_t w) { return w & 63; }
// Drops the top three address bits, so the cached and uncached views of one location compare
// equal: 0x80012340 and 0xA0012340 both give 0x00012340. Used here only to find duplicates; the
// records keep the address as written.
uint32_t phys(uint32_t a) { return a & 0x1FFFFFFFu; }

// Both ends are inclusive. The test runs on the 64-bit TOML integer, so a value too large for 32
// bits is refused before a cast could wrap it into range.
bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

void read_top(GameConfig& cfg, const toml::value& ws, const std::string& where) {
    read_hex_list(ws, "sprite_tag_funcs", "widescreen.sprite_tag_funcs", cfg.sprite_tag_funcs);
    if (const toml::value* v = cfg_toml_get(ws, "sprite_anchor_addr"))
        cfg.sprite_anchor_addr = hex(*v, "widescreen.sprite_anchor_addr");
    // Tests the resulting fields rather than the keys, so an anchor address of 0 counts as not set
    // even when the file spells it out.
    if (!cfg.sprite_tag_funcs.empty() && cfg.sprite_anchor_addr == 0)
        fail(fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", where));

    read_bool(ws, "hud_sprt_squash", cfg.hud_sprt_squash);
    read_bool(ws, "auto_ui_squash", cfg.auto_ui_squash);
    read_bool(ws, "full_2d", cfg.full_2d);
    read_bool(ws, "gte_game_mode", cfg.gte_game_mode);
    read_bool(ws, "precise_nclip", cfg.precise_nclip);

    const toml::value* gs_addr = cfg_toml_get(ws, "gameplay_state_addr");
    const toml::value* gs_values = cfg_toml_get(ws, "gameplay_state_values");
    // Negation turns both pointers into booleans, so this is true when exactly one key is present.
    // That is why testing gs_addr alone is enough below before gs_values is dereferenced.
    if (!gs_addr != !gs_values)
        fail(fmt::format("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together", where));
    if (gs_addr) {
        cfg.gameplay_state_addr = hex(*gs_addr, "widescreen.gameplay_state_addr");
        cfg.gameplay_state_values = hex_list(*gs_values, "widescreen.gameplay_state_values");
        if (cfg.gameplay_state_values.empty())
            fail(fmt::format("{}: [widescreen] gameplay_state_values must not be empty", where));
    }

    read_bool(ws, "native_wide", cfg.native_wide);
    read_bool(ws, "nw_hud_corners", cfg.nw_hud_corners);

    const toml::value* lo = cfg_toml_get(ws, "nw_left_hud_packet_lo");
    const toml::value* hi = cfg_toml_get(ws, "nw_left_hud_packet_hi");
    if (!lo != !hi)
        fail(fmt::format("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together",
                         where));
    if (lo) {
        cfg.nw_left_hud_packet_lo = hex(*lo, "widescreen.nw_left_hud_packet_lo");
        cfg.nw_left_hud_packet_hi = hex(*hi, "widescreen.nw_left_hud_packet_hi");
        // Equal bounds are refused as well, as an empty range.
        if (cfg.nw_left_hud_packet_lo >= cfg.nw_left_hud_packet_hi)
            fail(fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed", where));
    }

    read_bool(ws, "nw_backdrop", cfg.nw_backdrop);
    read_bool(ws, "clear_reveal", cfg.clear_reveal);
    read_bool(ws, "nw_flat_backdrop", cfg.nw_flat_backdrop);
    read_bool(ws, "nw_phase_backdrop", cfg.nw_phase_backdrop);
    read_bool(ws, "nw_textured_edges", cfg.nw_textured_edges);
    if (const toml::value* v = cfg_toml_get(ws, "nw_textured_edge_scale")) {
        const int64_t x = cfg_toml_int(*v);
        // 0 is accepted apart from the range, so 0, 100 and 400 pass while 1, 99 and 401 fail.
        if (x != 0 && !in_range(x, 100, 400))
            fail(fmt::format("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", where));
        cfg.nw_textured_edge_scale = int32_t(x);
    }
    read_bool(ws, "nw_full_mirror", cfg.nw_full_mirror);

    if (const toml::value* list = cfg_toml_get(ws, "signed_x_bound")) {
        // Lives for this list only: an address that also appears in another site list is not
        // reported.
        std::set<uint32_t> seen;
        for (const toml::value& e : cfg_toml_array(*list)) {
            SignedXBound b;
            b.address = hex(cfg_toml_need(e, "address"), "widescreen.signed_x_bound.address");
            b.expected = hex(cfg_toml_need(e, "expected"), "widescreen.signed_x_bound.expected");
            // LUI is opcode 15. The registers and the immediate of the word are not restricted.
            if (opcode(b.expected) != 15)
                fail(fmt::format("{}: [[widescreen.signed_x_bound]] expected must be LUI", where));
            if (!seen.insert(phys(b.address)).second)
                fail(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", where, b.address));
            cfg.signed_x_bounds.push_back(b);
        }
    }

    read_bool(ws, "offer", cfg.offer);
    read_bool(ws, "offer_ultrawide", cfg.offer_ultrawide);
    read_bool(ws, "adaptive_view", cfg.adaptive_view);
}

// Optional integer that falls back to `fallback` when it is not an integer.
int64_t int_or(const toml::value& t, const char* key, int64_t fallback) {
    // An absent key and one of the wrong type are treated alike here, unlike cfg_toml_int, which
    // throws on the latter.
    const toml::value* v = cfg_toml_get(t, key);
    return v && v->is_integer() ? v->as_integer() : fallback;
}

// Reads the table-wide values first, because the site entries at the end inherit their registers
// from them. The scalars are all fetched before their ranges are tested, so a missing key or wrong
// type among them is reported ahead of a value out of range.
void read_aspect_cone(GameConfig& cfg, const toml::value& t, const std::string& where) {
    const std::string prefix = "widescreen.cull.aspect_cone.";
    const std::string msg = fmt::format("{}: [widescreen.cull.aspect_cone] ", where);
    AspectConeConfig& c = cfg.aspect_cone;

    c.forward_addr = hex(cfg_toml_need(t, "forward_addr"), prefix + "forward_addr");
    const int64_t type_offset = cfg_toml_int(cfg_toml_need(t, "object_type_offset"));
    int64_t regs[4];
    // This order is relied on three times: regs, table_regs and site_regs are all indexed in step
    // with it. Changing it in one place alone would swap registers without any error.
    static const char* const kRegKeys[] = {"object_reg", "x_reg", "z_reg", "y_reg"};
    for (int i = 0; i < 4; ++i) regs[i] = cfg_toml_int(cfg_toml_need(t, kRegKeys[i]));
    const int64_t hysteresis = int_or(t, "hysteresis_pixels", 0);
    const int64_t reserve = int_or(t, "queue_reserve", 0);

    if (!in_range(type_offset, 0, 65535)) fail(msg + "object_type_offset must be in [0, 65535]");
    for (int64_t r : regs)
        if (!in_range(r, 0, 31)) fail(msg + "register indices must be in [0, 31]");
    if (!in_range(hysteresis, 0, 256) || !in_range(reserve, 0, 256))
        fail(msg + "hysteresis_pixels and queue_reserve must be in [0, 256]");
    // Bit 0 must be clear: 0x80010002 passes, 0x80010003 does not.
    if (c.forward_addr & 1) fail(msg + "forward_addr must be halfword-aligned");
    c.object_type_offset = int32_t(type_offset);
    c.object_reg = int32_t(regs[0]);
    c.x_reg = int32_t(regs[1]);
    c.z_reg = int32_t(regs[2]);
    c.y_reg = int32_t(regs[3]);
    c.hysteresis_pixels = int32_t(hysteresis);
    c.queue_reserve = int32_t(reserve);

    // The explicit return type makes this hand out a reference into the parsed document; a deduced
    // one would copy the array.
    auto triple = [&](const char* key) -> const toml::array& {
        const toml::array& a = cfg_toml_array(cfg_toml_need(t, key));
        if (a.size() != 3) fail(msg + fmt::format("{} must contain exactly three values", key));
        return a;
    };
    const toml::array& counts = triple("queue_count_addrs");
    for (size_t i = 0; i < 3; ++i) c.queue_count_addrs[i] = hex(counts[i], prefix + "queue_count_addrs");
    const toml::array& caps = triple("queue_capacities");
    int64_t capacity[3];
    for (size_t i = 0; i < 3; ++i) {
        capacity[i] = cfg_toml_int(caps[i]);
        // Only the sign is checked at this point. A capacity of 0 gets through and is refused by
        // the [1, 32767] test below, once the masks have been read.
        if (capacity[i] < 0) fail(msg + "queue_capacities values must be non-negative");
    }
    const toml::array& masks = triple("queue_type_masks");
    for (size_t i = 0; i < 3; ++i) c.queue_type_masks[i] = hex(masks[i], prefix + "queue_type_masks");

    // Gathers the bits claimed by the queues checked so far, so a type bit can belong to one queue
    // only. With masks 0x1, 0x6 and 0x4 the union is 0x7 at the third, which shares 0x4 with it
    // and fails. A mask of 0 overlaps nothing and passes.
    uint32_t mask_union = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (c.queue_count_addrs[i] & 1) fail(msg + "queue_count_addrs values must be halfword-aligned");
        if (!in_range(capacity[i], 1, 32767)) fail(msg + "queue_capacities values must be in [1, 32767]");
        // The one reserve applies to all three queues, so the smallest capacity limits it: with a
        // capacity of 32, a reserve of 31 passes and 32 fails.
        if (reserve >= capacity[i]) fail(msg + "queue_reserve must be smaller than every queue capacity");
        if (c.queue_type_masks[i] & mask_union) fail(msg + "queue_type_masks must not overlap");
        mask_union |= c.queue_type_masks[i];
        c.queue_capacities[i] = int32_t(capacity[i]);
    }

    // Looked up as optional so that a missing list and an empty one give the same message.
    const toml::value* sites = cfg_toml_get(t, "sites");
    if (!sites || cfg_toml_array(*sites).empty())
        fail(msg + "requires at least one [[...sites]] entry");
    std::set<uint32_t> seen;
    const std::string site_msg = fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] ", where);
    for (const toml::value& e : cfg_toml_array(*sites)) {
        AspectConeSite s;
        s.address = hex(cfg_toml_need(e, "address"), prefix + "sites.address");
        s.expected = hex(cfg_toml_need(e, "expected"), prefix + "sites.expected");
        // Opcode 10 is SLTI, which compares a register with its 16-bit immediate; opcode 0 with
        // function 42 is SLT, which compares two registers. The unsigned forms, opcode 11 and
        // function 43, are refused.
        const bool slti = opcode(s.expected) == 10;
        const bool slt = opcode(s.expected) == 0 && funct_of(s.expected) == 42 && shamt_of(s.expected) == 0;
        if (!slti && !slt) fail(site_msg + "expected must be signed SLTI or SLT");
        // An SLTI carries its own threshold; an SLT must be given one.
        const int64_t threshold = int_or(e, "cosine_threshold", slti ? int64_t(s.expected & 0xFFFF) : -1);
        // The -1 fallback always fails this test, which is what makes the key mandatory for SLT.
        // For SLTI the immediate was taken as unsigned: 0x28420155 gives 341 and passes, while
        // 0xFFFF, a negative immediate, gives 65535 and needs an explicit threshold.
        if (!in_range(threshold, 1, 1023))
            fail(site_msg + "cosine_threshold must be in [1, 1023] (and is required for SLT)");
        s.cosine_threshold = int32_t(threshold);
        // A site may override any of the four registers by itself; those it leaves out come from
        // the enclosing table. Index i ties together the key, the inherited value and the field to
        // set.
        const int32_t table_regs[4] = {c.object_reg, c.x_reg, c.z_reg, c.y_reg};
        int32_t* site_regs[4] = {&s.object_reg, &s.x_reg, &s.z_reg, &s.y_reg};
        for (int i = 0; i < 4; ++i) {
            const toml::value* v = cfg_toml_get(e, kRegKeys[i]);
            const int64_t r = v ? cfg_toml_int(*v) : table_regs[i];
            if (!in_range(r, 0, 31)) fail(site_msg + fmt::format("{} must be in [0, 31]", kRegKeys[i]));
            *site_regs[i] = int32_t(r);
        }
        const toml::value* guard = cfg_toml_get(e, "queue_guard");
        // The guard is on unless the file holds a literal false; a value that is not a boolean
        // also leaves it on.
        s.queue_guard = guard && guard->is_boolean() ? guard->as_boolean() : true;
        // MIPS instructions are four bytes long, so 0x80012342 cannot be the start of one.
        if (s.address % 4 != 0)
            fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", where, s.address));
        // Compared by physical address, so the same site written once as 0x80012340 and once as
        // 0xA0012340 is a duplicate.
        if (!seen.insert(phys(s.address)).second)
            fail(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", where, s.address));
        cfg.aspect_cone_sites.push_back(s);
    }
}

void read_cull(GameConfig& cfg, const toml::value& cull, const std::string& where) {
    // Ties each key to the field it fills, and the loop derives the message label from the same
    // key. A further plain address list needs only a row here besides its field.
    const struct {
        const char* key;
        std::vector<uint32_t>* list;
    } lists[] = {
        {"bias_sites", &cfg.bias_sites},           {"range_sites", &cfg.range_sites},
        {"a1_sites", &cfg.a1_sites},               {"screen_x_sites", &cfg.screen_x_sites},
        {"slti_sites", &cfg.slti_sites},           {"slti_lower_sites", &cfg.slti_lower_sites},
        {"bltz_sites", &cfg.bltz_sites},           {"negsub_sites", &cfg.negsub_sites},
        {"vxrange_sites", &cfg.vxrange_sites},     {"depth_sites", &cfg.depth_sites},
        {"plane_nx_sites", &cfg.plane_nx_sites},   {"xclip_load_sites", &cfg.xclip_load_sites},
        {"nclip_keep_sites", &cfg.nclip_keep_sites}, {"nclip_exact_sites", &cfg.nclip_exact_sites},
        {"branch_keep_sites", &cfg.branch_keep_sites},
    };
    for (const auto& l : lists) read_hex_list(cull, l.key, std::string("widescreen.cull.") + l.key, *l.list);

    if (const toml::value* list = cfg_toml_get(cull, "keep")) {
        std::set<uint32_t> seen;
        for (const toml::value& e : cfg_toml_array(*list)) {
            CullKeepSite k;
            k.address = hex(cfg_toml_need(e, "address"), "widescreen.cull.keep.address");
            k.expected = hex(cfg_toml_need(e, "expected"), "widescreen.cull.keep.expected");
            const int64_t result = cfg_toml_int(cfg_toml_need(e, "result"));
            // Accepts SLTI (10), SLTIU (11) and, under opcode 0, SLT (42) and SLTU (43);
            // 0x0062102A, for instance, is an SLT. These instructions produce only 0 or 1, hence
            // the limit on `result` below.
            const uint32_t op = opcode(k.expected);
            const bool ok = op == 10 || op == 11 || (op == 0 && (funct_of(k.expected) == 42 || funct_of(k.expected) == 43));
            if (!ok) fail(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", where));
            if (result != 0 && result != 1) fail(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", where));
            if (!seen.insert(phys(k.address)).second)
                fail(fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", where, k.address));
            k.result = int32_t(result);
            cfg.cull_keep.push_back(k);
        }
    }

    if (const toml::value* list = cfg_toml_get(cull, "angle")) {
        std::set<uint32_t> seen;
        for (const toml::value& e : cfg_toml_array(*list)) {
            CullAngleSite a;
            a.address = hex(cfg_toml_need(e, "address"), "widescreen.cull.angle.address");
            a.expected = hex(cfg_toml_need(e, "expected"), "widescreen.cull.angle.expected");
            // ADDI (8) or ADDIU (9) with register zero as source simply loads a constant.
            // 0x24020100 has opcode 9, rs 0 and immediate 256, so it passes; an immediate of
            // 0xFFFF means -1 but is read here as 65535 and refused.
            const uint32_t op = opcode(a.expected);
            const uint32_t imm = a.expected & 0xFFFF;
            if ((op != 8 && op != 9) || rs_of(a.expected) != 0 || imm < 1 || imm > 1023)
                fail(fmt::format("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in "
                                 "[1, 1023]",
                                 where));
            if (a.address % 4 != 0)
                fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", where, a.address));
            if (!seen.insert(phys(a.address)).second)
                fail(fmt::format("{}: duplicate cull-angle address 0x{:08X}", where, a.address));
            cfg.cull_angle.push_back(a);
        }
    }

    if (const toml::value* cone = cfg_toml_get(cull, "aspect_cone")) read_aspect_cone(cfg, *cone, where);

    if (const toml::value* v = cfg_toml_get(cull, "guard_pixels")) {
        const int64_t x = cfg_toml_int(*v);
        if (!in_range(x, 0, 256)) fail(fmt::format("{}: [widescreen.cull] guard_pixels must be in [0, 256]", where));
        cfg.guard_pixels = int32_t(x);
    }
    // Independent of guard_pixels: setting one does not change the other.
    if (const toml::value* v = cfg_toml_get(cull, "activation_guard_pixels")) {
        const int64_t x = cfg_toml_int(*v);
        if (!in_range(x, 0, 256))
            fail(fmt::format("{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]", where));
        cfg.activation_guard_pixels = int32_t(x);
    }
    // A given list replaces the built-in immediates, even when empty.
    read_hex_list(cull, "screen_w_imms", "widescreen.cull.screen_w_imms", cfg.screen_w_imms);
    read_hex_list(cull, "screen_h_imms", "widescreen.cull.screen_h_imms", cfg.screen_h_imms);
    read_bool(cull, "auto_screen_x", cfg.auto_screen_x);
    read_bool(cull, "auto_backdrop", cfg.auto_backdrop);
}

// All keys are optional, and a partial table overrides only the fields it names. The messages
// carry the key but not the file path, since `where` is not passed in.
void read_bg2d(GameConfig& cfg, const toml::value& t) {
    Bg2dLayout& b = cfg.bg2d;
    auto addr = [&](const char* key, uint32_t& out) {
        if (const toml::value* v = cfg_toml_get(t, key)) out = hex(*v, std::string("widescreen.bg2d.") + key);
    };
    // The upper bound is the largest uint32_t, so the cast below cannot lose bits. A given 0 is
    // refused, which the power-of-two test further down depends on.
    auto count = [&](const char* key, uint32_t& out) {
        if (const toml::value* v = cfg_toml_get(t, key)) {
            const int64_t x = cfg_toml_int(*v);
            if (!in_range(x, 1, 0xFFFFFFFFll))
                fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
            out = uint32_t(x);
        }
    };
    addr("count_site", b.count_site);
    addr("startcol_site", b.startcol_site);
    addr("startx_site", b.startx_site);
    addr("stream_left_site", b.stream_left_site);
    addr("stream_right_site", b.stream_right_site);
    addr("bufbase_site", b.bufbase_site);
    addr("cap_site", b.cap_site);
    addr("layer_base", b.layer_base);
    addr("ring_base", b.ring_base);
    addr("map_size_addr", b.map_size_addr);
    addr("layer_stride_addr", b.layer_stride_addr);
    count("ring_cols", b.ring_cols);
    count("layer_count", b.layer_count);
    count("layer_struct_stride", b.layer_struct_stride);
    count("packet_cap", b.packet_cap);
    // Subtracting 1 and masking clears the lowest set bit, so only a power of two leaves nothing:
    // 64 & 63 is 0, while 48 & 47 is 32 and fails. The expression would let 0 through, but count()
    // has already refused a 0 from the file.
    if ((b.ring_cols & (b.ring_cols - 1)) != 0) fail("widescreen.bg2d.ring_cols must be a power of two");
    addr("init_func", b.init_func);
}

}  // namespace

// Without a [widescreen] table `cfg` is left untouched. The sub-tables are looked up inside it,
// and one that is present but not a table throws.
void cfg_read_widescreen(GameConfig& cfg, const toml::value& root, const std::string& where) {
    const toml::value* ws = cfg_toml_section(root, "widescreen");
    if (!ws) return;
    read_top(cfg, *ws, where);
    if (const toml::value* cull = cfg_toml_section(*ws, "cull")) read_cull(cfg, *cull, where);
    if (const toml::value* bg = cfg_toml_section(*ws, "bg2d")) read_bg2d(cfg, *bg);
    // This table and [widescreen.dome] hold nothing but address lists, so they are read in place
    // without further checks on the addresses.
    if (const toml::value* backdrop = cfg_toml_section(*ws, "backdrop")) {
        read_hex_list(*backdrop, "x_sites", "widescreen.backdrop.x_sites", cfg.backdrop_x_sites);
        read_hex_list(*backdrop, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs", cfg.backdrop_unsquash_funcs);
    }
    if (const toml::value* dome = cfg_toml_section(*ws, "dome"))
        read_hex_list(*dome, "call_sites", "widescreen.dome.call_sites", cfg.dome_call_sites);
}
