/*
 * Runs TOML texts through cfg_load_game_config and checks the GameConfig, or the exact error text,
 * that comes out. Most tests pass a string to load_ok or load_error; both go through load_into,
 * which writes the text as game.toml in a fresh TempDir and catches what the load throws. Texts
 * are built by joining kGame, extra keys and kRecompiler, so the place where a key is inserted
 * decides which TOML table it belongs to. Tests that need an executable beside the config, or a
 * config in a subfolder, work on a TempDir directly.
 */
#include "config/game_config.h"

#include "exe_builder.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace fs = std::filesystem;

namespace {

// The text ends inside the [game] table, so keys appended directly after it, such as "players =
// 2", still belong to [game]. All four addresses are given, which lets a load succeed although
// bin/MAIN.EXE is never written. entry_pc has no 0x prefix, so both spellings of a hex value are
// exercised.
const char* kGame =
    "[game]\nname = 'Test'\nid = 'SLUS-00001'\nexe = 'bin/MAIN.EXE'\n"
    "load_address = '0x80010000'\nentry_pc = '80010100'\ntext_size = '0x1000'\nstack_base = '0x801FFF00'\n";
// Holds the one key this section requires and leaves the table open: whatever follows without a
// header of its own becomes a [recompiler] key.
const char* kRecompiler = "[recompiler]\nseeds = 'seeds.txt'\n";

// Keeps the directory alive next to the result, so the files still exist while a test looks at the
// paths. cfg stays empty when the load throws, and error then holds the exception's text.
struct Loaded {
    TempDir dir;
    fs::path path;
    std::optional<GameConfig> cfg;
    std::string error;
};

// Fills a caller's object instead of returning one, because TempDir can be neither copied nor
// moved. An exception not derived from std::exception passes through and fails the running test.
void load_into(Loaded& l, const std::string& text) {
    l.path = l.dir.write("game.toml", text);
    try {
        l.cfg = cfg_load_game_config(l.path);
    } catch (const std::exception& e) {
        l.error = e.what();
    }
}

// A failed load is recorded as a test failure but does not stop the test: a default GameConfig is
// returned and the caller's comparisons go on. The temporary directory is gone once this returns,
// so paths in the result can be compared but no longer opened.
GameConfig load_ok(const std::string& text) {
    Loaded l;
    load_into(l, text);
    EXPECT_TRUE(l.cfg.has_value()) << l.error;
    return l.cfg.value_or(GameConfig{});
}

// The message of a failing load, with the fixture's game.toml path written
// as "{}".
std::string load_error(const std::string& text) {
    Loaded l;
    load_into(l, text);
    // A distinct text for success makes a case that wrongly loads show up as a plain mismatch
    // against its expected message.
    if (l.cfg) return "(loaded)";
    const std::string p = l.path.string();
    std::string msg = l.error;
    // Each pass searches from the start again; the loop ends because "{}" can never contain the
    // full path. Messages that name only "game.toml" are left as they are.
    for (size_t at; (at = msg.find(p)) != std::string::npos;) msg.replace(at, p.size(), "{}");
    return msg;
}

}  // namespace

TEST(GameConfig, MinimalFileAndDefaults) {
    Loaded l;
    load_into(l, std::string(kGame) + kRecompiler);
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(l.cfg) << l.error;
    const GameConfig& c = *l.cfg;
    EXPECT_EQ(c.path, l.path);
    // The .git marker that TempDir writes makes this directory the project root, and the relative
    // exe, seeds and out_dir paths below are expected under it.
    EXPECT_EQ(c.project_root, l.dir.path());
    EXPECT_EQ(c.name, "Test");
    EXPECT_EQ(c.id, "SLUS-00001");
    EXPECT_EQ(c.players, 1);
    EXPECT_EQ(c.exe, l.dir.path() / "bin/MAIN.EXE");
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.entry_pc, 0x80010100u);
    EXPECT_EQ(c.text_size, 0x1000u);
    EXPECT_EQ(c.stack_base, 0x801FFF00u);
    EXPECT_TRUE(c.discs.empty());
    EXPECT_EQ(c.seeds, l.dir.path() / "seeds.txt");
    EXPECT_TRUE(c.bios_thunks.empty());
    EXPECT_EQ(c.out_dir, l.dir.path() / "generated");
    EXPECT_TRUE(c.strict);
    EXPECT_EQ(c.discovery, "whole-image");
    // No out_stem is given, so it comes from the exe name: bin/MAIN.EXE without folder and
    // extension.
    EXPECT_EQ(c.out_stem, "MAIN");
    EXPECT_TRUE(c.native_wide && c.offer);
    EXPECT_EQ(c.screen_w_imms, (std::vector<uint32_t>{0x140, 0x141}));
    EXPECT_EQ(c.screen_h_imms, (std::vector<uint32_t>{0xE0, 0xF1}));
    EXPECT_EQ(c.bg2d.layer_base, 0x800971F8u);
    EXPECT_EQ(c.bg2d.ring_cols, 64u);
    EXPECT_EQ(c.bg2d.packet_cap, 1000u);
    EXPECT_EQ(c.runtime.language, "en");
}

// Sets non-default values throughout one text. The first keys continue kGame's [game] table;
// [recompiler] is spelled out here rather than taken from kRecompiler, because TOML does not allow
// the same table to be defined twice.
TEST(GameConfig, FieldsOfEverySection) {
    GameConfig c = load_ok(std::string(kGame) +
                           "players = 2\ndiscs = ['disc1.cue', '/abs/disc2.cue']\ndisc = 'ignored.cue'\n"
                           "disc_serials = ['SLUS-1', '']\ndisc_crc = 'DEADBEEF'\ndisc_sha1 = 'ABCDEF'\n"
                           "[netplay]\nrequire_cue = true\nrequired_tracks = 3\nrequired_leadout_lba = 1000\n"
                           "required_disc_fp = 'AB'\nrequired_disc_fps = ['CD', 'Ef']\nlocal_viewport = 'VERTICAL_SPLIT'\n"
                           "local_viewport_aspect = 'Adaptive'\n"
                           "[recompiler]\nseeds = 's'\nbios_thunks = 'bt'\nout_dir = '/out'\nstrict = false\n"
                           "discovery = 'reachable'\nout_stem = 'custom'\nhot_funcs = ['80010000']\n"
                           "load_charge_batch = true\nmod_function_entry_funcs = ['1', '2']\n"
                           "[[recompiler.patch]]\nid = 'a'\naddress = '0x80010000'\nexpected = '0'\nreplacement = '1'\n"
                           "[[recompiler.patch]]\nid = 'b'\naddress = '0x80010004'\nexpected = '0'\nreplacement = '2'\n"
                           "note = 'n'\n"
                           "[video]\noffer_vulkan = true\n[data_shards]\nfuncs = ['0x80020000']\n"
                           "[load_accel.vsync_query]\nfunc='1'\ncounter_addr='2'\ngpustat_ptr_addr='3'\n"
                           "timer1_ptr_addr='4'\ntimer1_cache_addr='5'\nevent_horizon_sites=['10']\n"
                           "event_horizon_any=true\n");
    EXPECT_EQ(c.players, 2);
    // The single 'disc' key is ignored when 'discs' is present, so two entries are expected, not
    // three.
    ASSERT_EQ(c.discs.size(), 2u);
    // Only the file name is compared, because load_ok does not hand back the directory that
    // relative paths were resolved against. The absolute path below must come through unchanged.
    EXPECT_EQ(c.discs[0].filename(), "disc1.cue");
    EXPECT_EQ(c.discs[1], fs::path("/abs/disc2.cue"));
    // An empty serial is kept in its position instead of being dropped.
    EXPECT_EQ(c.disc_serials, (std::vector<std::string>{"SLUS-1", ""}));
    EXPECT_TRUE(c.has_disc_crc);
    EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
    // Hash and viewport texts are stored in lower case whatever the file's spelling: 'ABCDEF'
    // here, 'Ef' and 'VERTICAL_SPLIT' below.
    EXPECT_EQ(c.disc_sha1, "abcdef");
    EXPECT_TRUE(c.netplay_require_cue);
    EXPECT_EQ(c.netplay_required_tracks, 3);
    EXPECT_TRUE(c.netplay_has_required_leadout_lba);
    EXPECT_EQ(c.netplay_required_leadout_lba, 1000);
    EXPECT_EQ(c.netplay_required_disc_fp, "ab");
    EXPECT_EQ(c.netplay_required_disc_fps, (std::vector<std::string>{"cd", "ef"}));
    EXPECT_EQ(c.netplay_local_viewport, "vertical_split");
    EXPECT_EQ(c.netplay_local_viewport_aspect, "adaptive");
    EXPECT_EQ(c.bios_thunks.filename(), "bt");
    EXPECT_EQ(c.out_dir, fs::path("/out"));
    EXPECT_FALSE(c.strict);
    EXPECT_EQ(c.discovery, "reachable");
    EXPECT_EQ(c.out_stem, "custom");
    ASSERT_EQ(c.patches.size(), 2u);
    EXPECT_EQ(c.patches[1].id, "b");
    EXPECT_EQ(c.patches[1].replacement, 2u);
    EXPECT_EQ(c.patches[1].note, "n");
    EXPECT_EQ(c.patches[0].note, "");
    EXPECT_TRUE(c.offer_vulkan);
    EXPECT_EQ(c.data_shard_funcs, std::vector<uint32_t>{0x80020000});
    EXPECT_EQ(c.mod_function_entry_funcs, (std::vector<uint32_t>{1, 2}));
    // The addresses come from hot_funcs and are taken over because load_charge_batch is true;
    // SmallRules covers the false case.
    EXPECT_EQ(c.load_charge_batch_funcs, std::vector<uint32_t>{0x80010000});
    EXPECT_EQ(c.vsync_query.func, 1u);
    EXPECT_EQ(c.vsync_query.timer1_cache_addr, 5u);
    // Hex without a prefix: '10' is read as 0x10, which is 16, not ten.
    EXPECT_EQ(c.vsync_query.event_horizon_sites, std::vector<uint32_t>{0x10});
    EXPECT_TRUE(c.vsync_query.event_horizon_any);
}

TEST(GameConfig, SmallRules) {
    const std::string base = std::string(kGame);
    // [game] wins over [program] entirely.
    EXPECT_EQ(load_ok("[program]\nname='P'\nexe='p.exe'\nload_address='0'\ntext_size='0'\n" + base + kRecompiler).name,
              "Test");
    // With no [game] block, [program] is used, and 'rom' serves in place of 'exe'. x.bin does not
    // exist, so the load address and text size have to be given, while the entry point may be left
    // out.
    EXPECT_EQ(load_ok("[program]\nname='P'\nrom='x.bin'\nload_address='0'\ntext_size='0'\n" + std::string(kRecompiler))
                  .out_stem,
              "x");
    // A lone 'disc' becomes a list of one.
    EXPECT_EQ(load_ok(base + "disc = 'one.cue'\n" + kRecompiler).discs.size(), 1u);
    EXPECT_EQ(load_ok(base + kRecompiler + "load_charge_batch=false\nhot_funcs=['1']\n").load_charge_batch_funcs.size(),
              0u);
    // event_horizon keys are not read without the five addresses, whatever they hold.
    EXPECT_TRUE(load_ok(base + kRecompiler + "[load_accel.vsync_query]\nevent_horizon_sites=['1']\nevent_horizon_any=3\n")
                    .vsync_query.event_horizon_sites.empty());
    // Patches at different physical sites in either segment are fine.
    EXPECT_EQ(load_ok(base + kRecompiler +
                      "[[recompiler.patch]]\nid='a'\naddress='0x80010000'\nexpected='0'\nreplacement='0'\n"
                      "[[recompiler.patch]]\nid='b'\naddress='0xA0010004'\nexpected='0'\nreplacement='0'\n")
                  .patches.size(),
              2u);
}

// A final .exe or .bin is cut in any letter case, and other endings stay: "x.BIN.bak" is kept
// whole because .BIN is not last. A backslash separates folders as well, and a name that is
// nothing but ".exe" leaves an empty stem.
TEST(GameConfig, OutStemDefaults) {
    struct Case {
        const char* exe;
        const char* stem;
    } cases[] = {{"bin/game.bin", "game"}, {"GAME.EXE", "GAME"}, {"x.BIN.bak", "x.BIN.bak"},
                 {"BOOT.17", "BOOT.17"}, {"dir\\Main.Exe", "Main"}, {".exe", ""}};
    for (const Case& c : cases) {
        // The single quotes make a TOML literal string, so the backslash in dir\Main.Exe reaches
        // the loader unescaped. All four addresses are given, so none of these executables has to
        // exist.
        std::string text = std::string("[game]\nname='n'\nexe='") + c.exe +
                           "'\nload_address='0'\nentry_pc='0'\ntext_size='0'\nstack_base='0'\n" + kRecompiler;
        EXPECT_EQ(load_ok(text).out_stem, c.stem) << c.exe;
    }
}

TEST(GameConfig, HeaderAutoDetection) {
    TempDir dir;
    ExeSpec s;
    s.load = 0x00010000;  // physical: read as KSEG0
    s.pc = 0x80010800;
    s.text_size = 0x800;
    s.text_bytes = 0x800;
    // This header word is expected back as stack_base; further down it is zero and a default takes
    // its place.
    s.reserved0 = 0x801FFF00;
    std::vector<uint8_t> exe = make_exe(s);
    dir.write("MAIN.EXE", std::string(exe.begin(), exe.end()));
    // Rewrites game.toml on each call but leaves MAIN.EXE alone, so every load sees the executable
    // written last. The extra keys go before kRecompiler to stay within [game].
    auto load = [&](const std::string& game_keys) {
        dir.write("game.toml", "[game]\nname='n'\nexe='MAIN.EXE'\n" + game_keys + kRecompiler);
        return cfg_load_game_config(dir.path() / "game.toml");
    };

    GameConfig all = load("");
    EXPECT_EQ(all.load_address, 0x80010000u);
    EXPECT_EQ(all.entry_pc, 0x80010800u);
    EXPECT_EQ(all.text_size, 0x1000u);  // rounded up to a page
    EXPECT_EQ(all.stack_base, 0x801FFF00u);

    // A readable header supplies the entry point even beside an explicit load address.
    GameConfig partial = load("load_address='0x80020000'\n");
    EXPECT_EQ(partial.load_address, 0x80020000u);
    EXPECT_EQ(partial.entry_pc, 0x80010800u);

    // A zero word means no stack address in the header, so 0x801FFFF0 is used. The text size is
    // now exactly 0x1000, to show that a whole page is not rounded up further.
    s.reserved0 = 0;
    s.text_size = 0x1000;
    s.text_bytes = 0x1000;
    exe = make_exe(s);
    dir.write("MAIN.EXE", std::string(exe.begin(), exe.end()));
    GameConfig zero_word = load("");
    EXPECT_EQ(zero_word.stack_base, 0x801FFFF0u);
    EXPECT_EQ(zero_word.text_size, 0x1000u);

    // An unreadable header: entry point falls back to the load address.
    dir.write("MAIN.EXE", "not an executable");
    // Load address and text size have no fallback and must be given here; the throw below shows
    // that leaving out the load address is an error.
    GameConfig fallback = load("load_address='0x80030000'\ntext_size='0x2000'\n");
    EXPECT_EQ(fallback.entry_pc, 0x80030000u);
    EXPECT_EQ(fallback.stack_base, 0x801FFFF0u);
    EXPECT_THROW(load("text_size='0x2000'\n"), std::runtime_error);

    // All four given: the executable need not exist.
    fs::remove(dir.path() / "MAIN.EXE");
    EXPECT_NO_THROW(load("load_address='0'\nentry_pc='0'\ntext_size='0'\nstack_base='0'\n"));
}

TEST(GameConfig, FailureTable) {
    const std::string g = kGame;
    const std::string r = kRecompiler;
    // Builds one complete patch table with its own header, so several can be chained. Only id and
    // address vary, as the failures tested depend on nothing else.
    auto patch = [](const char* id, const char* addr) {
        return std::string("[[recompiler.patch]]\nid='") + id + "'\naddress='" + addr +
               "'\nexpected='0'\nreplacement='0'\n";
    };
    // Each text breaks one rule. '1FFFFFFFF' needs 33 bits and is refused instead of being cut to
    // FFFFFFFF; 0x80010002 is no multiple of four; 0x80010000 and 0x00010000 share the physical
    // address 0x00010000 and therefore collide.
    struct Case {
        std::string toml;
        std::string message;
    } cases[] = {
        {"[game\n", "TOML syntax error in {}: "},
        {r, "{}: missing [game] (or [program]) block"},
        {"[game]\nname='n'\n" + r, "{}: [game] missing 'exe' or 'rom' field"},
        {"[game]\nname='n'\n[program]\nname='p'\nexe='x'\n" + r, "{}: [game] missing 'exe' or 'rom' field"},
        {"[game]\nname='n'\nexe='none.exe'\ntext_size='1'\n" + r,
         "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
        {"[game]\nname='n'\nexe='none.exe'\nload_address='1'\n" + r,
         "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
        {"[game]\nname='n'\nexe='x'\nload_address='zz'\ntext_size='1'\n" + r,
         "config field 'game.load_address': expected hex string, got 'zz' (invalid stoul argument)"},
        {g + "disc_crc='1FFFFFFFF'\n" + r,
         "config field 'game.disc_crc': expected hex string, got '1FFFFFFFF' (stoul argument out of range)"},
        {g + "[netplay]\nlocal_viewport='horizontal'\n" + r,
         "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
        {g + "[netplay]\nlocal_viewport='vertical_split'\nlocal_viewport_aspect='4:3'\n" + r,
         "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '4:3'"},
        {g + "[netplay]\nlocal_viewport=''\nlocal_viewport_aspect='16:9'\n" + r,
         "[netplay] local_viewport_aspect requires local_viewport"},
        {g, "{}: missing [recompiler] block"},
        {g + "[recompiler]\nout_dir='x'\n", "{}: [recompiler] missing 'seeds' field"},
        {g + r + "discovery='Reachable'\n", "{}: [recompiler].discovery must be 'whole-image' or 'reachable'"},
        {g + r + patch("", "0x80010000"), "recompiler.patch.id must not be empty"},
        {g + r + patch("p", "0x80010002"), "{}: recompiler patch 'p' address 0x80010002 is not instruction-aligned"},
        {g + r + patch("p", "0x80010000") + patch("p", "0x80010004"), "{}: duplicate [[recompiler.patch]] id 'p'"},
        {g + r + patch("a", "0x80010000") + patch("b", "0x00010000"),
         "{}: duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are one site)"},
        {g + r + "[load_accel.vsync_query]\nfunc='1'\n",
         "{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
         "must be set together"},
    };
    for (const Case& c : cases) {
        std::string got = load_error(c.toml);
        // A trailing space in the table is what selects the prefix check, so a full message must
        // not end in one. rfind with position 0 can match only at the start of the text.
        if (c.message.back() == ' ')  // a prefix: the library's own text follows
            EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
        else
            EXPECT_EQ(got, c.message) << c.toml;
    }
}

// These messages contain the TOML library's own wording, so only a telling fragment is searched
// for. The first case shows that an address has to be a quoted string: the same value as a bare
// integer is refused.
TEST(GameConfig, LibraryErrorsForTypesAndMissingKeys) {
    // A hex key written as an integer, a required key left out.
    std::string typed = load_error("[game]\nname='n'\nexe='x'\nload_address=0x80010000\ntext_size='1'\n" +
                                   std::string(kRecompiler));
    EXPECT_NE(typed.find("bad_cast to string"), std::string::npos) << typed;
    std::string missing = load_error("[game]\nexe='x'\n" + std::string(kRecompiler));
    EXPECT_NE(missing.find("key \"name\" not found"), std::string::npos) << missing;
    std::string patch_missing = load_error(std::string(kGame) + kRecompiler + "[[recompiler.patch]]\nid='a'\n");
    EXPECT_NE(patch_missing.find("key \"address\" not found"), std::string::npos) << patch_missing;
}

TEST(GameConfig, MissingFileAndRuntimeSectionsLast) {
    TempDir dir;
    try {
        cfg_load_game_config(dir.path() / "none.toml");
        // Reached only if the load returns normally, which would otherwise let the test pass
        // without checking anything.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "game config not found: " + (dir.path() / "none.toml").string());
    }
    // The run-time sections resolve memcard_dir against the project root.
    dir.write("sub/game.toml", std::string(kGame) + kRecompiler + "[runtime]\nmemcard_dir='cards'\n");
    // The config lies in sub/ while the marker is one level up, so this also shows that relative
    // paths start at the project root and not at the config's own folder.
    GameConfig c = cfg_load_game_config(dir.path() / "sub/game.toml");
    EXPECT_EQ(c.runtime.memcard_dir, dir.path() / "cards");
    EXPECT_EQ(c.exe, dir.path() / "bin/MAIN.EXE");
}
