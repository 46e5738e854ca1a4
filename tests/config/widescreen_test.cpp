/*
 * Checks how the [widescreen] tables of a game's TOML are read into a GameConfig, and which
 * contents are refused with which message. Text goes through the TOML parser, then the widescreen
 * reader fills a fresh config, so no test sees values left by another. The tests on good input
 * inspect that config, while the failure tests run the same path and compare the text of the
 * exception. Instruction words are encoded from their fields instead of written as hex, so a
 * fixture shows which opcode, register or immediate it is probing.
 */
#include "config/game_config.h"
#include "config/toml_file.h"
#include "config/toml_sections.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Only a label: the tests read no file from here. The reader puts it in front of most of its
// refusals, which is how the failure rows recognise them.
const char* kPath = "/proj/game.toml";

// Starts from a default-constructed GameConfig, so a field the TOML leaves out shows its default
// afterwards. The parser is given the bare name "game.toml" and the section reader kPath, so a
// message starting with kPath came from the reader and not from the parser.
GameConfig read(const std::string& toml) {
    GameConfig cfg;
    cfg_read_widescreen(cfg, cfg_parse_toml_text(toml, "game.toml"), kPath);
    return cfg;
}

// Gives the exception's message, or nullopt when the text was accepted. The two stay distinct even
// if a message were empty. Parser errors are caught as well, so a typo in a fixture shows up as an
// unexpected message.
std::optional<std::string> error_of(const std::string& toml) {
    try {
        read(toml);
    } catch (const std::exception& e) {
        // Copied into a string because the text behind what() belongs to the exception, which ends
        // with this handler.
        return std::string(e.what());
    }
    return std::nullopt;
}

// Instruction words for the fixtures.
std::string word(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    // Ten characters and the terminator need 11 bytes, so 16 is enough for any 32-bit word.
    char buf[16];
    // Packs a MIPS immediate-type word: opcode in bits 26-31, rs in 21-25, rt in 16-20, immediate
    // in 0-15. word(10, 2, 3, 0x0200) gives 0x28000000 | 0x00400000 | 0x00030000 | 0x0200 =
    // 0x28430200. Only the immediate is masked, so a register above 31 would spill into the field
    // next to it.
    std::snprintf(buf, sizeof buf, "0x%08X", (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF));
    return buf;
}
// Builds a MIPS register-type word with opcode 0 and fixed registers rs=2, rt=3, rd=4; funct picks
// the operation and shamt lands in bits 6-10. special(42, 0) is 0x0043202A, an SLT, and
// special(42, 1) is 0x0043206A, the same SLT with a nonzero shift field, which keep entries accept
// and aspect-cone sites refuse.
std::string special(uint32_t funct, uint32_t shamt) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", (2u << 21) | (3u << 16) | (4u << 11) | (shamt << 6) | funct);
    return buf;
}

// 0x28430200. The immediate 0x0200 is 512, inside [1, 1023], so a site using this word needs no
// cosine_threshold of its own.
const std::string kSlti = word(10, 2, 3, 0x0200);
// SLT compares two registers and carries no immediate, so a site using this word must give
// cosine_threshold itself.
const std::string kSlt = special(42, 0);

// A complete aspect-cone table; `site` and `extra` are spliced in.
std::string cone(const std::string& table_extra, const std::string& site) {
    // The order matters: in TOML a key belongs to the last header above it, so table_extra has to
    // come before the [[...sites]] header and site after it. The text ends inside the first site,
    // so a caller can append another [[...sites]] entry. The capacities of 8 leave 7 as the
    // largest queue_reserve that passes.
    return "[widescreen.cull.aspect_cone]\nforward_addr='0x80100000'\nobject_type_offset=12\nobject_reg=4\n"
           "x_reg=5\nz_reg=6\ny_reg=7\nqueue_count_addrs=['0x80100010','0x80100012','0x80100014']\n"
           "queue_capacities=[8,8,8]\nqueue_type_masks=['0x1','0x2','0x4']\n" +
           table_extra + "[[widescreen.cull.aspect_cone.sites]]\n" + site;
}

}  // namespace

// An empty document is valid TOML with no [widescreen] table at all, so what is checked here are
// the defaults that reading must leave alone.
TEST(Widescreen, AbsentTableKeepsDefaults) {
    GameConfig c = read("");
    EXPECT_TRUE(c.native_wide);
    EXPECT_TRUE(c.offer);
    // 0x140 and 0x141 are 320 and 321. They survive only while the key is absent; AcceptedValues
    // shows that an empty list replaces them.
    EXPECT_EQ(c.screen_w_imms, (std::vector<uint32_t>{0x140, 0x141}));
    EXPECT_EQ(c.bg2d.map_size_addr, 0x800CD338u);
    EXPECT_EQ(c.bg2d.layer_struct_stride, 84u);
    EXPECT_TRUE(c.cull_keep.empty() && c.aspect_cone_sites.empty() && c.bias_sites.empty());
}

// One large document that the reader must take whole, with several values placed right on their
// limits, so narrowing a range by one breaks this test.
TEST(Widescreen, AcceptedValues) {
    // Addresses and instruction words are strings read as hexadecimal, with or without the 0x
    // prefix, while plain counts and registers are TOML integers. Tables are opened in sequence,
    // so moving a key past the next header would move it into another table.
    GameConfig c = read(
        "[widescreen]\nsprite_tag_funcs=['0x80010000']\nsprite_anchor_addr='0x80020000'\nauto_ui_squash=true\n"
        "gameplay_state_addr='0x80030000'\ngameplay_state_values=['1','2']\nnative_wide=false\n"
        "nw_left_hud_packet_lo='10'\nnw_left_hud_packet_hi='20'\nnw_textured_edge_scale=400\noffer=false\n"
        "[[widescreen.signed_x_bound]]\naddress='0x80010000'\nexpected='" + word(15, 0, 1, 0x140) + "'\n"
        "[widescreen.cull]\nbias_sites=['1','2']\nbranch_keep_sites=['3']\nguard_pixels=256\nscreen_w_imms=[]\n"
        "screen_h_imms=['0xF0']\nauto_backdrop=true\n"
        "[[widescreen.cull.keep]]\naddress='0x80010001'\nexpected='" + special(42, 5) + "'\nresult=1\n"
        "[[widescreen.cull.keep]]\naddress='0x80010004'\nexpected='" + word(11, 0, 0, 0) + "'\nresult=0\n"
        "[[widescreen.cull.angle]]\naddress='0x80010008'\nexpected='" + word(9, 0, 2, 1023) + "'\n" +
        cone("hysteresis_pixels='x'\nqueue_reserve=7\n", "address='0x80010010'\nexpected='" + kSlti + "'\nx_reg=9\n") +
        "[[widescreen.cull.aspect_cone.sites]]\naddress='0x80010014'\nexpected='" + kSlt +
        "'\ncosine_threshold=1023\nqueue_guard='no'\n"
        "[widescreen.bg2d]\nring_cols=2147483648\nlayer_count=4294967295\ninit_func='0x80040000'\n"
        "layer_base='0x80050000'\n"
        "[widescreen.backdrop]\nx_sites=['5']\nunsquash_funcs=['6']\n[widescreen.dome]\ncall_sites=['7']\n");
    EXPECT_EQ(c.sprite_tag_funcs, std::vector<uint32_t>{0x80010000});
    EXPECT_EQ(c.sprite_anchor_addr, 0x80020000u);
    EXPECT_TRUE(c.auto_ui_squash);
    EXPECT_EQ(c.gameplay_state_values, (std::vector<uint32_t>{1, 2}));
    EXPECT_FALSE(c.native_wide);
    // '20' has no prefix and still reads as hexadecimal, 32 in decimal. It must lie above the low
    // end, here 0x10, because an equal or reversed range is refused.
    EXPECT_EQ(c.nw_left_hud_packet_hi, 0x20u);
    // The upper end of [100, 400]; 401 is refused in FailureTable.
    EXPECT_EQ(c.nw_textured_edge_scale, 400);
    EXPECT_FALSE(c.offer);
    ASSERT_EQ(c.signed_x_bounds.size(), 1u);
    EXPECT_EQ(c.bias_sites, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(c.branch_keep_sites, std::vector<uint32_t>{3});
    EXPECT_EQ(c.guard_pixels, 256);
    EXPECT_TRUE(c.screen_w_imms.empty());  // a given empty list drops the defaults
    EXPECT_EQ(c.screen_h_imms, std::vector<uint32_t>{0xF0});
    EXPECT_TRUE(c.auto_backdrop);
    // ASSERT and not EXPECT, since the lines below index into the list and must not run when it is
    // shorter.
    ASSERT_EQ(c.cull_keep.size(), 2u);  // SLT with a nonzero shamt is fine here
    EXPECT_EQ(c.cull_keep[0].address, 0x80010001u);  // alignment not checked for keep
    EXPECT_EQ(c.cull_keep[0].result, 1);
    ASSERT_EQ(c.cull_angle.size(), 1u);
    EXPECT_EQ(c.aspect_cone.forward_addr, 0x80100000u);
    EXPECT_EQ(c.aspect_cone.hysteresis_pixels, 0);  // not an integer: counts as 0
    EXPECT_EQ(c.aspect_cone.queue_reserve, 7);
    EXPECT_EQ(c.aspect_cone.queue_type_masks[2], 4u);
    ASSERT_EQ(c.aspect_cone_sites.size(), 2u);
    // The first site sets only x_reg, so 9 replaces the table's 5, while object_reg 4 and y_reg 7
    // are inherited from the table.
    const AspectConeSite& a = c.aspect_cone_sites[0];
    EXPECT_EQ(a.cosine_threshold, 0x200);  // from the SLTI immediate
    EXPECT_EQ(a.object_reg, 4);
    EXPECT_EQ(a.x_reg, 9);
    EXPECT_EQ(a.y_reg, 7);
    // The key is absent from this site, so true is the default.
    EXPECT_TRUE(a.queue_guard);
    // Taken from the site's own key, as SLT has no immediate to supply it. 1023 is the highest
    // value allowed.
    EXPECT_EQ(c.aspect_cone_sites[1].cosine_threshold, 1023);
    EXPECT_TRUE(c.aspect_cone_sites[1].queue_guard);  // not a boolean: counts as true
    // 2147483648 is 2^31, the largest power of two that fits in 32 bits, so it passes both the
    // range and the power-of-two check.
    EXPECT_EQ(c.bg2d.ring_cols, 0x80000000u);
    // The largest 32-bit value and not a power of two, so that rule does not apply to layer_count.
    EXPECT_EQ(c.bg2d.layer_count, 0xFFFFFFFFu);
    EXPECT_EQ(c.bg2d.init_func, 0x80040000u);
    EXPECT_EQ(c.bg2d.layer_base, 0x80050000u);
    // Not given in the text: setting some bg2d keys leaves the others at their defaults.
    EXPECT_EQ(c.bg2d.ring_base, 0x800A21B8u);
    EXPECT_EQ(c.backdrop_x_sites, std::vector<uint32_t>{5});
    EXPECT_EQ(c.backdrop_unsquash_funcs, std::vector<uint32_t>{6});
    EXPECT_EQ(c.dome_call_sites, std::vector<uint32_t>{7});
}

// Each row pairs a TOML text with the exact message it must produce. The first failed check
// decides the message, so rows also pin the order of checks: the row with forward_addr='1' has no
// queue lists or sites, yet must report the alignment. Reordering checks in the reader can
// therefore break rows whose rules have not changed.
TEST(Widescreen, FailureTable) {
    // Prefix of the reader's own refusals. Hex conversion errors and the bg2d range errors come
    // without it, so those rows spell out the whole message.
    const std::string p = std::string(kPath) + ": ";
    const std::string cm = p + "[widescreen.cull.aspect_cone] ";
    // Prefix for faults in a site's fields. Misaligned and duplicate site addresses are reported
    // with the plain path prefix instead.
    const std::string sm = p + "[[widescreen.cull.aspect_cone.sites]] ";
    // A minimal valid site: a word-aligned address, and a threshold of 512 from the SLTI
    // immediate. Rows append one bad key to it, so that key alone causes the refusal.
    const std::string site_ok = "address='0x80010010'\nexpected='" + kSlti + "'\n";
    // The duplicate row uses 0x80010000 and 0x00010000: these differ only in their top bits and
    // count as one address. The message quotes the second entry as it was written.
    auto keep = [](const std::string& addr, const std::string& expected, int result) {
        return "[[widescreen.cull.keep]]\naddress='" + addr + "'\nexpected='" + expected +
               "'\nresult=" + std::to_string(result) + "\n";
    };
    // Rows vary one part at a time: a source register other than zero, an immediate of 0, and
    // 1024, one past the limit. Unlike keep entries, an address such as 0x80010002 is refused here
    // for its alignment.
    auto angle = [](const std::string& addr, const std::string& expected) {
        return "[[widescreen.cull.angle]]\naddress='" + addr + "'\nexpected='" + expected + "'\n";
    };
    // 0x80010000 and 0xA0010000 are the cached and uncached MIPS views of the same physical
    // address 0x00010000, so listing both is a duplicate.
    auto sxb = [](const std::string& addr, const std::string& expected) {
        return "[[widescreen.signed_x_bound]]\naddress='" + addr + "'\nexpected='" + expected + "'\n";
    };
    // 0x3C010000. A zero immediate is accepted, as the duplicate row gets past the opcode check
    // with this word.
    const std::string lui = word(15, 0, 1, 0);
    // 0x24020064, with immediate 100. Valid for an angle entry, and the wrong opcode for keep and
    // signed_x_bound entries.
    const std::string addiu = word(9, 0, 2, 100);
    // The message is compared whole, not searched for. In the aspect-cone rows this tells nearby
    // checks apart: a capacity of -1 gives the "non-negative" text, while 32768 gives the [1,
    // 32767] text.
    struct Case {
        std::string toml;
        std::string message;
    } cases[] = {
        {"[widescreen]\nsprite_tag_funcs=['1']", p + "[widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        {"[widescreen]\nsprite_tag_funcs=['1']\nsprite_anchor_addr='0x0'",
         p + "[widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        {"[widescreen]\ngameplay_state_addr='1'",
         p + "[widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        {"[widescreen]\ngameplay_state_addr='1'\ngameplay_state_values=[]",
         p + "[widescreen] gameplay_state_values must not be empty"},
        {"[widescreen]\nnw_left_hud_packet_hi='1'",
         p + "[widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
        {"[widescreen]\nnw_left_hud_packet_lo='5'\nnw_left_hud_packet_hi='5'",
         p + "[widescreen] nw_left_hud_packet range is empty or reversed"},
        {"[widescreen]\nnw_textured_edge_scale=99", p + "[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {"[widescreen]\nnw_textured_edge_scale=401", p + "[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {sxb("0x80010000", addiu), p + "[[widescreen.signed_x_bound]] expected must be LUI"},
        {sxb("0x80010000", lui) + sxb("0xA0010000", lui),
         p + "duplicate [[widescreen.signed_x_bound]] address 0xA0010000"},
        {"[widescreen.cull]\n" + keep("0x80010000", addiu, 0),
         p + "[[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
        {"[widescreen.cull]\n" + keep("0x80010000", kSlti, 2), p + "[[widescreen.cull.keep]] result must be 0 or 1"},
        {"[widescreen.cull]\n" + keep("0x80010000", kSlti, 0) + keep("0x00010000", kSlt, 1),
         p + "duplicate [[widescreen.cull.keep]] address 0x00010000"},
        {"[widescreen.cull]\n" + angle("0x80010000", word(9, 1, 2, 100)),
         p + "[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {"[widescreen.cull]\n" + angle("0x80010000", word(8, 0, 2, 0)),
         p + "[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {"[widescreen.cull]\n" + angle("0x80010000", word(9, 0, 2, 1024)),
         p + "[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {"[widescreen.cull]\n" + angle("0x80010002", addiu), p + "cull-angle address 0x80010002 is not instruction-aligned"},
        {"[widescreen.cull]\n" + angle("0x80010000", addiu) + angle("0x80010000", addiu),
         p + "duplicate cull-angle address 0x80010000"},
        {"[widescreen.cull]\nguard_pixels=-1", p + "[widescreen.cull] guard_pixels must be in [0, 256]"},
        {"[widescreen.cull]\nactivation_guard_pixels=257",
         p + "[widescreen.cull] activation_guard_pixels must be in [0, 256]"},
        {"[widescreen.cull]\nbias_sites=['q']",
         "config field 'widescreen.cull.bias_sites': expected hex string, got 'q' (invalid stoul argument)"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=65536\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0",
         cm + "object_type_offset must be in [0, 65535]"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=0\nobject_reg=0\nx_reg=32\nz_reg=0\n"
         "y_reg=0",
         cm + "register indices must be in [0, 31]"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=0\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0\nqueue_reserve=257",
         cm + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='1'\nobject_type_offset=0\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0",
         cm + "forward_addr must be halfword-aligned"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=0\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0\nqueue_count_addrs=['0','2']",
         cm + "queue_count_addrs must contain exactly three values"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=0\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0\nqueue_count_addrs=['0','2','4']\nqueue_capacities=[1,-1,1]",
         cm + "queue_capacities values must be non-negative"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=0\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0\nqueue_count_addrs=['0','2','4']\nqueue_capacities=[1,1,1]\nqueue_type_masks=['1','2','4','8']",
         cm + "queue_type_masks must contain exactly three values"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=0\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0\nqueue_count_addrs=['0','2','5']\nqueue_capacities=[1,1,1]\nqueue_type_masks=['1','2','4']",
         cm + "queue_count_addrs values must be halfword-aligned"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=0\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0\nqueue_count_addrs=['0','2','4']\nqueue_capacities=[1,32768,1]\nqueue_type_masks=['1','2','4']",
         cm + "queue_capacities values must be in [1, 32767]"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=0\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0\nqueue_reserve=8\nqueue_count_addrs=['0','2','4']\nqueue_capacities=[8,8,8]\n"
         "queue_type_masks=['1','2','4']",
         cm + "queue_reserve must be smaller than every queue capacity"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=0\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0\nqueue_count_addrs=['0','2','4']\nqueue_capacities=[8,8,8]\nqueue_type_masks=['1','2','3']",
         cm + "queue_type_masks must not overlap"},
        {"[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset=0\nobject_reg=0\nx_reg=0\nz_reg=0\n"
         "y_reg=0\nqueue_count_addrs=['0','2','4']\nqueue_capacities=[8,8,8]\nqueue_type_masks=['1','2','4']",
         cm + "requires at least one [[...sites]] entry"},
        {cone("", "address='0x80010010'\nexpected='" + special(42, 1) + "'\ncosine_threshold=5\n"),
         sm + "expected must be signed SLTI or SLT"},
        {cone("", "address='0x80010010'\nexpected='" + word(11, 0, 0, 5) + "'\n"),
         sm + "expected must be signed SLTI or SLT"},
        {cone("", "address='0x80010010'\nexpected='" + kSlt + "'\n"),
         sm + "cosine_threshold must be in [1, 1023] (and is required for SLT)"},
        {cone("", "address='0x80010010'\nexpected='" + kSlt + "'\ncosine_threshold='9'\n"),
         sm + "cosine_threshold must be in [1, 1023] (and is required for SLT)"},
        {cone("", "address='0x80010010'\nexpected='" + word(10, 0, 0, 0xFF00) + "'\n"),
         sm + "cosine_threshold must be in [1, 1023] (and is required for SLT)"},
        {cone("", site_ok + "x_reg=32\n"), sm + "x_reg must be in [0, 31]"},
        {cone("", site_ok + "y_reg=-1\n"), sm + "y_reg must be in [0, 31]"},
        {cone("", "address='0x80010012'\nexpected='" + kSlti + "'\n"),
         p + "aspect-cone address 0x80010012 is not instruction-aligned"},
        {cone("", site_ok) + "[[widescreen.cull.aspect_cone.sites]]\naddress='0xA0010010'\nexpected='" + kSlti + "'\n",
         p + "duplicate aspect-cone address 0xA0010010"},
        {"[widescreen.bg2d]\nring_cols=48", "widescreen.bg2d.ring_cols must be a power of two"},
        {"[widescreen.bg2d]\nring_cols=0", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\npacket_cap=4294967296", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\nlayer_count=-3", "widescreen.bg2d.layer_count must be a positive 32-bit integer"},
    };
    // An accepted text yields nullopt, which never equals a string, so a row that stops failing is
    // reported too. The TOML is printed to identify the row, and EXPECT lets the remaining rows
    // run.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.toml), c.message) << c.toml;
    // The aspect-cone fixture is itself valid, with queue_reserve 7 below capacities of 8.
    EXPECT_EQ(error_of(cone("queue_reserve=7\n", site_ok)), std::nullopt);
}

// These messages contain the TOML library's own wording, so only a fragment is searched for.
// Optional keys are more lenient: a string in hysteresis_pixels counts as 0, as AcceptedValues
// shows.
TEST(Widescreen, LibraryErrors) {
    // A required integer written as a string fails with the library's error;
    // a missing required key with its key-not-found error.
    auto e = error_of(
        "[widescreen.cull.aspect_cone]\nforward_addr='0'\nobject_type_offset='1'\nobject_reg=0\nx_reg=0\nz_reg=0\n"
        "y_reg=0");
    // Stops the test here if nothing was thrown, because the next line dereferences the optional.
    ASSERT_TRUE(e);
    EXPECT_NE(e->find("bad_cast to integer"), std::string::npos) << *e;
    // 0x28000000 has opcode 10, SLTI, so the word itself is acceptable and the absent result key
    // is what fails.
    e = error_of("[[widescreen.cull.keep]]\naddress='0'\nexpected='0x28000000'\n");
    ASSERT_TRUE(e);
    EXPECT_NE(e->find("key \"result\" not found"), std::string::npos) << *e;
}
