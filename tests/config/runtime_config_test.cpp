/*
 * Tests how game.toml becomes a GameRuntimeConfig, together with the small value parsers that work
 * relies on. Most tests go through read, which parses TOML text and fills a config from its
 * sections, or through error_of, which turns the exception from a failed read into a comparable
 * string. The cases cover defaults, precedence between keys, inclusive limits and exact error
 * messages. Unlike the user settings reader, this one rejects a bad value with an exception that
 * stops the load, so many messages are part of the expected behaviour.
 */
#include "config/runtime_config.h"
#include "config/toml_file.h"
#include "config/toml_sections.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Relative directories in the TOML are resolved against this path. The tests compare paths as
// values, so /proj need not exist.
const std::filesystem::path kRoot = "/proj";

GameRuntimeConfig read(const std::string& toml) {
    GameRuntimeConfig out;
    out.language = "garbage";  // must be reset
    // The name passed here stands for a file; the TOML comes from the string, so no test in this
    // group touches the disk.
    cfg_read_runtime_sections(out, cfg_parse_toml_text(toml, "game.toml"), kRoot);
    return out;
}

// The message of the failure, or nullopt when the text loads.
std::optional<std::string> error_of(const std::string& toml) {
    // Catches std::exception rather than std::runtime_error so that errors thrown by the TOML
    // library are reported the same way as the reader's own.
    try {
        read(toml);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace

TEST(HexParse, Cases) {
    // The accepted forms follow strtoul in base 16: leading blanks, a sign and an optional 0x are
    // taken, and reading stops at the first character that is no hex digit. So "1Fzz" is 0x1F, and
    // "0xg" is 0 because the zero is read and the x is not. A minus sign wraps in 32 bits: "-1" is
    // 0xFFFFFFFF and "-FFFFFFFF" is 1.
    struct Case {
        const char* text;
        uint32_t value;
    } good[] = {
        {"0x1F", 31},           {"1F", 31},           {"1Fzz", 31},          {"  0X1f", 31},
        {"80010000", 0x80010000}, {"+10", 16},        {"-1", 0xFFFFFFFF},    {"-0x10", 0xFFFFFFF0},
        {"FFFFFFFF", 0xFFFFFFFF}, {"0x", 0},          {"00000000FFFFFFFF", 0xFFFFFFFF},
        {"-FFFFFFFF", 1},        {"0xg", 0},
    };
    for (const Case& c : good) EXPECT_EQ(cfg_parse_hex_u32(c.text, "k"), c.value) << c.text;

    // The limit applies to the size of the number before the sign: "-100000000" is refused
    // although "-1" wraps. Leading zeros do not count, as "00000000FFFFFFFF" above shows.
    struct Bad {
        const char* text;
        const char* reason;
    } bad[] = {
        {"", "invalid stoul argument"},
        {"zz", "invalid stoul argument"},
        {"-", "invalid stoul argument"},
        {"100000000", "stoul argument out of range"},
        {"-100000000", "stoul argument out of range"},
    };
    for (const Bad& b : bad) {
        try {
            // The second argument is the key name that the message quotes, so a user can find the
            // field to correct.
            cfg_parse_hex_u32(b.text, "game.load_address");
            ADD_FAILURE() << "accepted " << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("config field 'game.load_address': expected hex string, got '") +
                                                 b.text + "' (" + b.reason + ")");
        }
    }
}

TEST(AspectRatio, Cases) {
    // The bounds are inclusive: 4:3 and 32:9 pass, while 5:4 (1.25) is too narrow and 33:9 too
    // wide. The ratio is not the sole test, because 100:75 equals 4:3 and is still refused. Blanks
    // may stand before either number but not after the last one, and a number too large for 32
    // bits returns false instead of throwing.
    struct Case {
        const char* text;
        bool ok;
        int w, h;
    } cases[] = {
        {"4:3", true, 4, 3},   {"16:9", true, 16, 9}, {"21:9", true, 21, 9}, {"32:9", true, 32, 9},
        {" 16:9", true, 16, 9}, {"+16:9", true, 16, 9}, {"16: 9", true, 16, 9},
        {"5:4", false, 0, 0},  {"1:1", false, 0, 0},  {"33:9", false, 0, 0}, {"100:99", false, 0, 0},
        {"100:75", false, 0, 0}, {"16:9a", false, 0, 0}, {":9", false, 0, 0}, {"16:", false, 0, 0},
        {"16", false, 0, 0},   {"16:9 ", false, 0, 0}, {"0:0", false, 0, 0}, {"-16:9", false, 0, 0},
        {"99999999999:9", false, 0, 0},
    };
    for (const Case& c : cases) {
        // No accepted ratio can yield -7, so finding it afterwards proves that a refusal leaves
        // both outputs untouched.
        int32_t w = -7, h = -7;
        EXPECT_EQ(cfg_parse_aspect_ratio(c.text, w, h), c.ok) << c.text;
        EXPECT_EQ(w, c.ok ? c.w : -7) << c.text;
        EXPECT_EQ(h, c.ok ? c.h : -7) << c.text;
    }
}

TEST(PadMode, StrictAndLenient) {
    // The fallback 7 is no mode, which tells a recognised word (1 for analog, 2 for digital, in
    // either case) from an unknown or empty one. Hybrid is the exception: the strict parser
    // throws, while the lenient one turns it into analog even when the fallback is digital.
    EXPECT_EQ(cfg_parse_pad_mode("ANALOG", 7), 1);
    EXPECT_EQ(cfg_parse_pad_mode("Digital", 7), 2);
    EXPECT_EQ(cfg_parse_pad_mode("", 7), 7);
    EXPECT_EQ(cfg_parse_pad_mode("dualshock", 7), 7);
    EXPECT_THROW(cfg_parse_pad_mode("HyBrid", 1), std::runtime_error);
    EXPECT_EQ(cfg_parse_pad_mode_lenient("HyBrid", 2), 1);
    // Starts at 9, which none of the results checked here uses. Filter names are case-sensitive,
    // unlike pad modes, and a refused name keeps the 3 from the call before.
    uint32_t f = 9;
    EXPECT_TRUE(cfg_parse_fmv_filter("bicubic", f));
    EXPECT_EQ(f, 3u);
    EXPECT_FALSE(cfg_parse_fmv_filter("Bicubic", f));
    EXPECT_EQ(f, 3u);
}

TEST(RuntimeSections, AbsentSectionsGiveDefaults) {
    GameRuntimeConfig c = read("");
    GameRuntimeConfig d;
    EXPECT_EQ(c.language, "en");
    // The has flags record that a key was present, which the value alone cannot tell: an absent
    // key and one set to its default look the same.
    EXPECT_FALSE(c.has_debug_port || c.has_window_title || c.has_controller || c.has_memcard_dir ||
                 c.has_disc_speed || c.has_instant_max_per_frame || c.has_turbo_loads || c.has_offer_turbo_loads ||
                 c.has_overlay_region_floor || c.has_quillow_timing || c.has_pad_config || c.has_p1_device ||
                 c.has_p2_device || c.has_deadzone || c.has_multitap_port || c.has_multitap_analog ||
                 c.has_anti_deadzone);
    EXPECT_TRUE(c.languages.empty() && c.warm_cd_routes.empty() && c.overlay_native_block.empty());
    EXPECT_TRUE(c.openbios && c.bios_hle && c.hle_scheduler && c.antialiasing && c.low_latency_input &&
                c.offer_frame_interpolation && c.offer_skip_fmv && c.multitap_analog);
    EXPECT_EQ(c.renderer, 1);
    EXPECT_EQ(c.vsync, 1);
    EXPECT_EQ(c.supersampling, 1u);
    EXPECT_EQ(c.buffer_ms, 180u);
    EXPECT_EQ(c.fmv_skip_no_xa_hold, 4);
    EXPECT_EQ(c.aspect_w, 4);
    EXPECT_EQ(c.aspect_h, 3);
    EXPECT_EQ(c.p1_mode, 1);
    EXPECT_EQ(c.multitap_port, 1u);
    EXPECT_DOUBLE_EQ(c.pgxp_tolerance, 0.5);
    EXPECT_EQ(c.quillow_timing_mode, "stock");
}

TEST(RuntimeSections, LanguagePrecedenceAndList) {
    // Three keys can name the language. default beats language within [localization], and language
    // in [runtime] beats both.
    EXPECT_EQ(read("[localization]\nlanguage='fr'\ndefault='de'\n").language, "de");
    EXPECT_EQ(read("[localization]\nlanguage='fr'\ndefault='de'\n[runtime]\nlanguage='ja'\n").language, "ja");
    // Entries with an empty or missing code are dropped, so two of the four remain. An entry
    // without a label shows its code instead.
    GameRuntimeConfig c = read(
        "[[localization.languages]]\ncode=''\n[[localization.languages]]\nlabel='x'\n"
        "[[localization.languages]]\ncode='pt'\n[[localization.languages]]\ncode='en'\nlabel='English'\n");
    ASSERT_EQ(c.languages.size(), 2u);
    EXPECT_EQ(c.languages[0].code, "pt");
    EXPECT_EQ(c.languages[0].label, "pt");
    EXPECT_EQ(c.languages[1].label, "English");
    // A languages value that is no array counts as an empty list, but an array holding something
    // other than tables is an error.
    EXPECT_TRUE(read("[localization]\nlanguages = 3\n").languages.empty());
    EXPECT_TRUE(error_of("[localization]\nlanguages = [1]\n").has_value());
}

TEST(RuntimeSections, AcceptedValues) {
    // Several values sit exactly on a limit (65535, 4096, 7680, 60, 30, 3600, 32767) to show that
    // the limits are inclusive.
    GameRuntimeConfig c = read(R"(
[runtime]
debug_port = 65535
controller = "DualShock"
memcard_dir = "cards/../saves"
instant_max_per_frame = 4096
overlay_region_floor = "0x80010000"
overlay_native_block = ["80020000", "0x80030000"]
overlay_autocompile_cmd = "cc"
overlay_autocompile_cmd_tcc = ""
turbo_loads = false
[quillow_timing]
mode = "EASY"
extra_late = 60
[video]
window_width = 7680
texture_filtering = "bilinear"
renderer = "vulkan"
pgxp_tolerance = 1.0
vsync = "adaptive"
frame_interpolation_fps = 144
fmv_skip_total_table = 0x1FFFFFFFF
aspect_ratio = "21:9"
fmv_skip_no_xa_hold = 3600
[audio]
buffer_ms = 30
[controller]
p1_analog = false
p1_mode = "analog"
default_mode = "whatever"
p2_device = "gamepad"
multitap_port = 2
deadzone = 32767
)");
    EXPECT_EQ(c.debug_port, 65535);
    EXPECT_EQ(c.controller, "dualshock");
    // The path is joined to the root and normalised, so "cards/.." disappears.
    EXPECT_EQ(c.memcard_dir, std::filesystem::path("/proj/saves"));
    EXPECT_EQ(c.instant_max_per_frame, 4096u);
    EXPECT_EQ(c.overlay_region_floor, 0x80010000u);
    // Entries are hex strings with or without the 0x prefix.
    EXPECT_EQ(c.overlay_native_block, (std::vector<uint32_t>{0x80020000, 0x80030000}));
    // A command of "cc" must come with its flag on, and the empty tcc command with its flag off.
    EXPECT_TRUE(c.overlay_autocompile);
    EXPECT_FALSE(c.overlay_autocompile_tcc);
    // turbo_loads was set to false, yet the flag is true: it records presence, not the value.
    EXPECT_TRUE(c.has_turbo_loads);
    EXPECT_TRUE(c.has_quillow_timing);
    EXPECT_EQ(c.quillow_timing_mode, "easy");
    EXPECT_EQ(c.quillow_extra_late, 60);
    EXPECT_EQ(c.window_width, 7680u);
    EXPECT_TRUE(c.texture_filtering_bilinear);
    EXPECT_EQ(c.renderer, 2);
    EXPECT_EQ(c.vsync, -1);
    EXPECT_EQ(c.frame_interpolation_fps, 144);
    EXPECT_EQ(c.fmv_skip_total_table, -1);  // low 32 bits kept
    EXPECT_EQ(c.aspect_w, 21);
    EXPECT_EQ(c.fmv_skip_no_xa_hold, 3600);
    EXPECT_EQ(c.buffer_ms, 30u);
    // default_mode comes after p1_mode and an unknown word falls back to analog.
    EXPECT_EQ(c.p1_mode, 1);
    // Player 2 has no mode key of its own here, so it gets the value from default_mode.
    EXPECT_EQ(c.p2_mode, 1);
    EXPECT_TRUE(c.has_pad_config);
    EXPECT_TRUE(c.has_p2_device);
    EXPECT_FALSE(c.has_p1_device);
    EXPECT_EQ(c.multitap_port, 2u);
    // On its own, p1_analog = false selects digital; in the large text above it is outweighed by
    // the later mode keys.
    EXPECT_EQ(read("[controller]\np1_analog=false\n").p1_mode, 2);
    // The floor may also be an integer. Its physical part, 0x10000, is the lowest allowed, and the
    // KSEG1 prefix is kept in the stored value.
    EXPECT_EQ(read("[runtime]\noverlay_region_floor = 0xA0010000\n").overlay_region_floor, 0xA0010000u);
    // An empty section is enough to set the flag.
    EXPECT_TRUE(read("[quillow_timing]\n").has_quillow_timing);
    EXPECT_EQ(read("[runtime]\nmemcard_dir='/abs/cards'\n").memcard_dir, std::filesystem::path("/abs/cards"));
}

TEST(RuntimeSections, WarmRoutes) {
    // Builds a list of 64 LBAs, the longest allowed. TOML permits the trailing comma that the loop
    // leaves.
    std::string lbas64 = "[";
    for (int i = 0; i < 64; ++i) lbas64 += std::to_string(i) + ",";
    lbas64 += "]";
    // The single warm_cd_route table is stored first, then the array in file order. The first two
    // routes share arm_lba 5 but differ in their first LBA, 1 and 2, so they are no duplicates.
    // Without its own limit a route gets 32.
    GameRuntimeConfig c = read("[runtime.warm_cd_route]\narm_lba=5\nlbas=[1]\n"
                               "[[runtime.warm_cd_routes]]\narm_lba=5\nlbas=[2]\ninstant_max_per_frame=4096\n"
                               "[[runtime.warm_cd_routes]]\narm_lba=6\nlbas=" + lbas64 + "\n");
    ASSERT_EQ(c.warm_cd_routes.size(), 3u);
    EXPECT_EQ(c.warm_cd_routes[0].lbas, std::vector<uint32_t>{1});
    EXPECT_EQ(c.warm_cd_routes[0].instant_max_per_frame, 32u);
    EXPECT_EQ(c.warm_cd_routes[1].instant_max_per_frame, 4096u);
    EXPECT_EQ(c.warm_cd_routes[2].lbas.size(), 64u);

    // Capturing has to begin before the read, because the deprecation warning goes to stderr while
    // the sections are being loaded.
    testing::internal::CaptureStderr();
    read("[runtime.warm_cd_route]\narm_lba=1\nlbas=[1]\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");

    // The limit of 16 applies to the array alone, so 16 entries plus the single table give 17
    // routes. A seventeenth array entry is refused.
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "[[runtime.warm_cd_routes]]\narm_lba=" + std::to_string(i) + "\nlbas=[1]\n";
    EXPECT_EQ(read("[runtime.warm_cd_route]\narm_lba=99\nlbas=[1]\n" + sixteen).warm_cd_routes.size(), 17u);
    EXPECT_EQ(error_of(sixteen + "[[runtime.warm_cd_routes]]\narm_lba=77\nlbas=[1]\n"),
              "[[runtime.warm_cd_routes]] must contain 1..16 routes");
}

// One fixture per failing rule, with the exact message.
TEST(RuntimeSections, FailureTable) {
    // One more than the 64 entries a route may list.
    std::string lbas65 = "[";
    for (int i = 0; i < 65; ++i) lbas65 += "1,";
    lbas65 += "]";
    // Shared by the floor rows. The offending value is appended in decimal when it does not fit 32
    // bits (-1, 4294967296) and otherwise as eight hex digits, so '0xFFFF' is reported as
    // 0x0000FFFF.
    const std::string range_msg =
        "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): ";
    // Some rows guard against narrowing before the range check: 4294967300 is 2^32 + 4 and would
    // shrink to the legal hold of 4, and an fps of 4294967296 would shrink to 0, which means
    // display. Two routes are duplicates when arm_lba and the first LBA agree, so [7,1] and [7,2]
    // collide. Controller and pad mode words are lowercased before they are checked and quoted,
    // while video words are matched and quoted as written.
    struct Case {
        std::string toml;
        std::string message;
    } cases[] = {
        {"[runtime]\ndebug_port=-1", "[runtime] debug_port out of range (0..65535): -1"},
        {"[runtime]\ndebug_port=65536", "[runtime] debug_port out of range (0..65535): 65536"},
        {"[runtime]\ncontroller='Analog'", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
        {"[runtime]\ninstant_max_per_frame=0", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
        {"[runtime]\ninstant_max_per_frame=4097", "[runtime] instant_max_per_frame out of range (1..4096): 4097"},
        {"[runtime]\nwarm_cd_routes=[]", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes=3", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes=[1]", "[[runtime.warm_cd_routes]] entries must be tables"},
        {"[[runtime.warm_cd_routes]]\narm_lba=1", "[[runtime.warm_cd_routes]] entry 0 arm_lba and lbas are required"},
        {"[runtime.warm_cd_route]\nlbas=[1]", "[runtime.warm_cd_route] arm_lba and lbas are required"},
        {"[[runtime.warm_cd_routes]]\narm_lba=-5\nlbas=[1]", "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: -5"},
        {"[[runtime.warm_cd_routes]]\narm_lba=1\nlbas=[]",
         "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {"[[runtime.warm_cd_routes]]\narm_lba=1\nlbas=" + lbas65,
         "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {"[[runtime.warm_cd_routes]]\narm_lba=1\nlbas=[1, 2147483648]",
         "[[runtime.warm_cd_routes]] entry 0 LBA out of range: 2147483648"},
        {"[[runtime.warm_cd_routes]]\narm_lba=1\nlbas=[1]\ninstant_max_per_frame=0",
         "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 0"},
        {"[[runtime.warm_cd_routes]]\narm_lba=1\nlbas=[7,1]\n[[runtime.warm_cd_routes]]\narm_lba=1\nlbas=[7,2]",
         "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 1 / first LBA 7"},
        {"[runtime.warm_cd_route]\narm_lba=1\nlbas=[7]\n[[runtime.warm_cd_routes]]\narm_lba=1\nlbas=[7]",
         "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 1 / first LBA 7"},
        {"[runtime]\noverlay_capture_persist_dir='../x'",
         "runtime.overlay_capture_persist_dir must stay inside the project"},
        {"[runtime]\noverlay_region_floor=-1", range_msg + "-1"},
        {"[runtime]\noverlay_region_floor=0x100000000", range_msg + "4294967296"},
        {"[runtime]\noverlay_region_floor='0xFFFF'", range_msg + "0x0000FFFF"},
        {"[runtime]\noverlay_region_floor=0x80200000", range_msg + "0x80200000"},
        {"[runtime]\noverlay_region_floor='xyz'",
         "config field 'runtime.overlay_region_floor': expected hex string, got 'xyz' (invalid stoul argument)"},
        {"[runtime]\noverlay_native_block=['q']",
         "config field 'runtime.overlay_native_block': expected hex string, got 'q' (invalid stoul argument)"},
        {"[quillow_timing]\nextra_early=61", "[quillow_timing] extra_early out of range (0..60): 61"},
        {"[quillow_timing]\nextra_late=-1", "[quillow_timing] extra_late out of range (0..60): -1"},
        {"[video]\nsupersampling=5", "[video] supersampling out of range (1..4): 5"},
        {"[video]\nwindow_width=639", "[video] window_width out of range (640..7680): 639"},
        {"[video]\ntexture_filtering='Bilinear'", "[video] texture_filtering must be \"nearest\" or \"bilinear\": Bilinear"},
        {"[video]\nfmv_filter='smooth'",
         "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": smooth"},
        {"[video]\nrenderer='OpenGL'", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": OpenGL"},
        {"[video]\ncrt_filter='lcd'", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": lcd"},
        {"[video]\nfmv_skip_no_xa_hold=3", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\nfmv_skip_no_xa_hold=3601", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\nfmv_skip_no_xa_hold=4294967300", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\nvsync='yes'", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": yes"},
        {"[video]\nframe_interpolation_fps=60", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\nframe_interpolation_fps=-1", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\nframe_interpolation_fps=4294967296", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\naspect_ratio='5:4'",
         "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", \"16:9\"): 5:4"},
        {"[audio]\nbuffer_ms=501", "[audio] buffer_ms out of range (30..500): 501"},
        {"[controller]\ndefault_mode='HYBRID'",
         "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml value. "
         "Use \"analog\" or \"digital\" here."},
        {"[controller]\ndeadzone=32768", "[controller] deadzone out of range (0..32767): 32768"},
        {"[controller]\nmultitap_port=3", "[controller] multitap_port must be 1 or 2, got 3"},
        {"[controller]\nanti_deadzone=-2", "[controller] anti_deadzone out of range (0..32767): -2"},
    };
    // A text that loads gives nullopt, which equals no string, so an accepted row fails here too.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.toml), c.message) << c.toml;
}

TEST(RuntimeSections, WrongTypesFailWithLibraryErrors) {
    // Types are not converted: the integer 1 is no float for pgxp_tolerance, and the string '80'
    // is no port. The floor takes a string or an integer, but not 1.5.
    for (const char* toml : {"[video]\npgxp_tolerance = 1", "[video]\nantialiasing = 'true'", "video = 3",
                             "[runtime]\ndebug_port = '80'", "[[runtime.warm_cd_routes]]\narm_lba=1\nlbas=['1']",
                             "[runtime]\nwarm_cd_route = 5", "[runtime]\noverlay_region_floor = 1.5"}) {
        std::optional<std::string> e = error_of(toml);
        // Ends the test when a text loads, since the next line dereferences the optional.
        ASSERT_TRUE(e.has_value()) << toml;
        // The rest of the wording belongs to the TOML library, so just this part is compared.
        EXPECT_NE(e->find("bad_cast"), std::string::npos) << *e;
    }
}
