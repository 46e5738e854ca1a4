#include "config/game_options.h"

#include "core/entry_hook.h"
#include "core/memory.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace fs = std::filesystem;

namespace {

std::string load_error(const std::string& toml) {
    TempDir dir;
    try {
        cfg_load_game_option_defs(dir.write("game_options.toml", toml));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

void poke(uint32_t addr, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) g_mem.ram[(addr + uint32_t(i)) & 0x1FFFFF] = uint8_t(value >> (8 * i));
}

// Registers named options at 0x80010000 + 4*i with the given bounds.
struct Options {
    std::vector<std::string> names;
    std::vector<uint32_t> addrs;
    std::vector<int32_t> sizes, mins, maxs;
    void add(const std::string& name, int size = 1, int32_t min = INT32_MIN, int32_t max = INT32_MAX) {
        names.push_back(name);
        addrs.push_back(0x80010000u + 4u * uint32_t(addrs.size()));
        sizes.push_back(size);
        mins.push_back(min);
        maxs.push_back(max);
    }
    void reg(const fs::path& file) {
        std::vector<const char*> n;
        for (const std::string& s : names) n.push_back(s.c_str());
        cfg_options_register(file.c_str(), addrs.data(), sizes.data(), n.data(), mins.data(), maxs.data(),
                             int(names.size()));
    }
};

class GameOptions : public ::testing::Test {
protected:
    GameOptions() {
        std::memset(g_mem.ram, 0, sizeof g_mem.ram);
        dispatch_set_game_entry(0);
    }
    ~GameOptions() override {
        cfg_options_register(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        std::memset(g_mem.ram, 0, sizeof g_mem.ram);
    }
    // Marks the game as started, as the dispatcher does at its entry point.
    void enter_game() {
        dispatch_set_game_entry(0x80010000u);
        CpuContext ctx{};
        dispatch_check_game_entry(&ctx, 0x80010000u);
        ASSERT_EQ(dispatch_game_entered(), 1);
    }
    TempDir dir_;
};

}  // namespace

TEST(GameOptionDefs, ReadsOptionTablesInOrder) {
    TempDir dir;
    EXPECT_TRUE(cfg_load_game_option_defs("").empty());
    EXPECT_TRUE(cfg_load_game_option_defs(dir.path() / "none.toml").empty());
    EXPECT_TRUE(cfg_load_game_option_defs(dir.write("a.toml", "x = 1\n")).empty());
    auto defs = cfg_load_game_option_defs(dir.write("b.toml", R"(
[[option]]
name = "volume"
addr = "0x800A0000"
size = 2
init_store_pc = "80012345"
max = 9

[[option]]
name = "volume"
addr = "A0004"
size = 1
min = 9

[[option]]
name = "neg"
addr = "0"
size = 1
min = -5
max = -1
)"));
    ASSERT_EQ(defs.size(), 3u);
    EXPECT_EQ(defs[0].name, "volume");
    EXPECT_EQ(defs[0].addr, 0x800A0000u);
    EXPECT_EQ(defs[0].size, 2);
    EXPECT_EQ(defs[0].init_store_pc, 0x80012345u);
    EXPECT_TRUE(defs[0].bounded);
    EXPECT_EQ(defs[0].min, 0);
    EXPECT_EQ(defs[0].max, 9);
    EXPECT_EQ(defs[1].addr, 0xA0004u);
    EXPECT_FALSE(defs[1].bounded);  // min without max is ignored
    EXPECT_EQ(defs[1].min, 0);
    EXPECT_EQ(defs[2].min, -5);
    EXPECT_EQ(defs[2].max, -1);
}

TEST(GameOptionDefs, Errors) {
    const std::string head = "[[option]]\nname = \"vol\"\naddr = \"10\"\n";
    EXPECT_EQ(load_error(head + "size = 3\n"), "game_options [[option]] 'vol' size must be 1 or 2: 3");
    EXPECT_EQ(load_error(head + "size = 4294967297\n"), "(no error)");  // low 32 bits: 1
    EXPECT_EQ(load_error(head + "size = 1\nmax = 5\nmin = 9\n"), "game_options 'vol' max (5) < min (9)");
    EXPECT_NE(load_error("[[option]]\nname = \"vol\"\naddr = \"zz\"\nsize = 1\n")
                  .find("game_options [[option]] 'vol' addr"),
              std::string::npos);
    EXPECT_NE(load_error(head + "size = 1\ninit_store_pc = \"q\"\n").find("game_options 'vol' init_store_pc"),
              std::string::npos);
    EXPECT_NE(load_error("[[option]]\naddr = \"10\"\nsize = 1\n"), "(no error)");      // no name
    EXPECT_NE(load_error("[[option]]\nname = \"v\"\naddr = 16\nsize = 1\n"), "(no error)");  // integer addr
    EXPECT_NE(load_error("[[option]\n"), "(no error)");
}

// A name the values file cannot keep as one "name=value" line of its own
// that reads back as that option refuses the file, the name shown escaped;
// so do two names it would cut to one, and a bound the TOML library could
// only hold at the end of the 64-bit range. Any other name is kept as it is.
TEST(GameOptionDefs, NamesTheValuesFileCannotKeepAreRefused) {
    const std::string n31(31, 'n');
    const auto second = [](const std::string& name) {
        return "[[option]]\nname = \"" + name + "\"\naddr = \"12\"\nsize = 1\n";
    };
    const struct {
        std::string name;  // TOML basic string body
        std::string more;  // after the option's lines
        std::string error;
    } cases[] = {
        {"a=b", "", "game_options [[option]] name \"a=b\" holds '=' or a line break, which the values file cannot keep"},
        {"a\\nb", "", "game_options [[option]] name \"a\\nb\" holds '=' or a line break, which the values file "
                       "cannot keep"},
        {"a\\rb", "", "game_options [[option]] name \"a\\rb\" holds '=' or a line break, which the values file "
                       "cannot keep"},
        {"=", "", "game_options [[option]] name \"=\" holds '=' or a line break, which the values file cannot keep"},
        {"format_version", "", "game_options [[option]] name \"format_version\" is the name of the version line, "
                               "which the values file cannot keep"},
        {"a\\u0000b", "", "game_options [[option]] name \"a\\x00b\" holds a NUL byte, which the values file "
                          "cannot keep"},
        {"#a", "", "game_options [[option]] name \"#a\" starts with '#' (a comment line there), which the values "
                   "file cannot keep"},
        {n31 + "x", second(n31 + "y"), "game_options [[option]] names \"" + n31 + "x\" and \"" + n31 +
                                           "y\" are the same in their first 31 bytes, all of a name the values "
                                           "file keeps"},
        {"v", "max = 9223372036854775808\n", "game_options 'v' max 9223372036854775808 is beyond the 64-bit range"},
        {"v", "max = 9_223_372_036_854_775_808\n",
         "game_options 'v' max 9_223_372_036_854_775_808 is beyond the 64-bit range"},
        {"v", "max = 0x8000000000000000\n", "game_options 'v' max 0x8000000000000000 is beyond the 64-bit range"},
        {"v", "max = 5\nmin = -9223372036854775809\n",
         "game_options 'v' min -9223372036854775809 is beyond the 64-bit range"},
        {"v", "max = 9223372036854775807\nmin = -9223372036854775808\n", "(no error)"},
        {"v", "max = 0x7fffffffffffffff\n", "(no error)"},
        {n31 + "x", second(n31.substr(1) + "x"), "(no error)"},  // they differ at the 31st byte
        {"vol", second("Vol"), "(no error)"},
        {"vol", second("vol"), "(no error)"},  // a repeated name is one option's line, taken by the first
        {" #a", "", "(no error)"},
        {"a#", "", "(no error)"},
        {"format_version ", "", "(no error)"},
        {"a b#c", "", "(no error)"},
        {"", "", "(no error)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(load_error("[[option]]\nname = \"" + c.name + "\"\naddr = \"10\"\nsize = 1\n" + c.more), c.error)
            << c.name << " / " << c.more;
}

TEST_F(GameOptions, RegistrationCutsNamesAndCount) {
    Options o;
    for (int i = 0; i < 40; ++i) o.add("opt" + std::to_string(i));
    o.names[0] = std::string(40, 'n');
    o.reg(dir_.path() / "game.options");
    const GameOptionRegistry& r = cfg_options_registry();
    EXPECT_EQ(r.count, 32);
    EXPECT_EQ(std::string(r.slots[0].name), std::string(31, 'n'));
    EXPECT_EQ(std::string(r.slots[31].name), "opt31");
    EXPECT_EQ(r.file_opened, 0);

    // Without bounds arrays: the full 32-bit range; a size other than 2 is 1.
    uint32_t addr = 0x80010000;
    int32_t size = 7;
    const char* name = "x";
    cfg_options_register((dir_.path() / "g").c_str(), &addr, &size, &name, nullptr, nullptr, 1);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.slots[0].size, 1);
    EXPECT_EQ(r.slots[0].min, INT32_MIN);
    EXPECT_EQ(r.slots[0].max, INT32_MAX);
    cfg_options_register("", &addr, &size, &name, nullptr, nullptr, 1);
    EXPECT_EQ(r.count, 0);
}

// Start-up's registration: a bound beyond 32 bits is held at the end of the
// range the values are read in, so a range wider than it allows every value
// instead of its low 32 bits' accidents; the count kept is at most 32.
TEST_F(GameOptions, DefinitionBoundsAreHeldWithinThirtyTwoBits) {
    const struct {
        bool bounded;
        int64_t min, max;
        int32_t want_min, want_max;
        const char* value;
        bool accepted;
    } cases[] = {
        {true, INT64_MIN, INT64_MAX, INT32_MIN, INT32_MAX, "65535", true},
        {true, 0, 5000000000, 0, INT32_MAX, "70", true},
        {true, -5000000000, -1, INT32_MIN, -1, "-3", true},
        {true, 4294967296, 4294967296 + 9, INT32_MAX, INT32_MAX, "5", false},
        {true, 0, 9, 0, 9, "10", false},
        {false, 7, 0, INT32_MIN, INT32_MAX, "-8", true},
    };
    for (const auto& c : cases) {
        GameOptionDef d;
        d.name = "x";
        d.addr = 0x80010000;
        d.bounded = c.bounded;
        d.min = c.min;
        d.max = c.max;
        const fs::path file = dir_.write("game.options", std::string("x=") + c.value + "\n");
        EXPECT_EQ(cfg_options_register_defs(file.string(), {d}), 1);
        const GameOptionSlot& s = cfg_options_registry().slots[0];
        EXPECT_EQ(s.min, c.want_min) << c.min;
        EXPECT_EQ(s.max, c.want_max) << c.max;
        EXPECT_EQ(s.valid, c.accepted ? 1 : 0) << c.min << ".." << c.max << " " << c.value;
    }
    std::vector<GameOptionDef> many(304);
    for (size_t i = 0; i < many.size(); ++i) many[i].name = "o" + std::to_string(i);
    EXPECT_EQ(cfg_options_register_defs((dir_.path() / "many.options").string(), many), 32);
    EXPECT_EQ(cfg_options_registry().count, 32);
}

TEST_F(GameOptions, ValuesFileReading) {
    Options o;
    o.add("a", 1, 0, 9);
    o.add("b");
    o.add("c", 1, 0, 5);
    o.add(std::string(31, 'n'));
    const std::string body = std::string("# comment=5\n\n\r\nnoequals\n") + "a=7\n" + "b=0x10\n" + "b=-3\n" +
                             "c=6\n" + "a =1\n" + "unknown=1\n" + std::string(31, 'n') + "=2\n" +
                             "b=99999999999\n" + "format_version=1\n";
    o.reg(dir_.write("game.options", body));
    const GameOptionRegistry& r = cfg_options_registry();
    EXPECT_EQ(r.file_opened, 1);
    EXPECT_EQ(r.matched, 5);  // a, b three times, the long name
    EXPECT_EQ(r.rejected, 1); // c above its max
    EXPECT_EQ(r.have_values, 1);
    EXPECT_EQ(r.slots[0].loaded, 7);
    EXPECT_EQ(r.slots[1].loaded, INT32_MAX);  // the last accepted line, saturated
    EXPECT_EQ(r.slots[2].valid, 0);
    EXPECT_EQ(r.slots[3].loaded, 2);

    // A newer format stops the read; values before it stay.
    o.reg(dir_.write("game.options", "a=3\nformat_version=2\nb=4\n"));
    EXPECT_EQ(r.version_rejected, 1);
    EXPECT_EQ(r.matched, 0);
    EXPECT_EQ(r.have_values, 0);
    EXPECT_EQ(r.slots[0].valid, 1);
    EXPECT_EQ(r.slots[1].valid, 0);

    o.reg(dir_.write("game.options", "format_version=2\na=3\n"));
    EXPECT_EQ(r.slots[0].valid, 0);

    // A line longer than 255 bytes is read in pieces.
    o.reg(dir_.write("game.options", std::string(255, 'x') + "a=4\n"));
    EXPECT_EQ(r.slots[0].loaded, 4);
}

TEST_F(GameOptions, ExitWriterSkipsUntouchedZerosAndWritesAtomically) {
    Options o;
    o.add("one");
    o.add("two", 2);
    const fs::path file = dir_.path() / "game.options";

    // Nothing read and nothing set: no file.
    o.reg(file);
    cfg_options_save_at_exit();
    EXPECT_FALSE(fs::exists(file));

    poke(0x80010004, 0x1234, 2);
    poke(0x80010000, 200, 1);
    cfg_options_save_at_exit();
    EXPECT_EQ(dir_.read("game.options"),
              "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n"
              "one=200\ntwo=4660\n");

    // Saved values survive an exit before the game ran...
    o.reg(file);
    EXPECT_EQ(cfg_options_registry().have_values, 1);
    std::memset(g_mem.ram, 0, sizeof g_mem.ram);
    cfg_options_save_at_exit();
    EXPECT_NE(dir_.read("game.options").find("one=200"), std::string::npos);
    // ...and are replaced by the zeros the game left once it has run.
    enter_game();
    cfg_options_save_at_exit();
    EXPECT_NE(dir_.read("game.options").find("one=0\ntwo=0\n"), std::string::npos);

    // No temporary file is left beside it.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) entries += e.path().filename() != ".git";
    EXPECT_EQ(entries, 1);

    // A values file in a missing folder is skipped silently.
    o.reg(dir_.path() / "missing/game.options");
    poke(0x80010000, 1, 1);
    cfg_options_save_at_exit();
    EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

// A values file this run could not read (a newer format, no permission, a
// folder in the way) is never replaced by this run's values.
TEST_F(GameOptions, ExitWriterNeverWipesAFileItCouldNotRead) {
    Options o;
    o.add("one");
    const fs::path file = dir_.path() / "game.options";
    const std::string kWritten = "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n";
    // Refused at start, it is moved aside whole, and this run's values are
    // written anew in its place (not never again).
    const std::string newer = "format_version=2\none=7\nfuture=1\n";
    o.reg(dir_.write("game.options", newer));
    EXPECT_EQ(cfg_options_registry().version_rejected, 1);
    EXPECT_EQ(dir_.read("game.options.bad"), newer);
    EXPECT_FALSE(fs::exists(file));
    enter_game();
    poke(0x80010000, 9, 1);
    cfg_options_save_at_exit();
    EXPECT_EQ(dir_.read("game.options"), kWritten + "one=9\n");
    if (::geteuid() != 0) {
        // One that cannot be read goes beside the first, which it leaves.
        const std::string old = "format_version=1\none=5\n";
        dir_.write("game.options", old);
        ::chmod(file.c_str(), 0);
        o.reg(file);
        ::chmod((dir_.path() / "game.options.bad.1").c_str(), 0644);
        EXPECT_EQ(dir_.read("game.options.bad.1"), old);
        cfg_options_save_at_exit();
        EXPECT_EQ(dir_.read("game.options"), kWritten + "one=9\n");
        fs::remove(dir_.path() / "game.options.bad.1");
    }
    // So does one that is no regular file, each beside the first, which it
    // leaves; the line says why.
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    o.reg(file);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "kelvane: game options values file not used (" + file.string() +
                        ": not a regular file (a pipe (FIFO))); kept as " + file.string() +
                        ".bad.1, and this run's options are saved anew\n");
    EXPECT_EQ(fs::symlink_status(dir_.path() / "game.options.bad.1").type(), fs::file_type::fifo);
    EXPECT_EQ(dir_.read("game.options.bad"), newer);
    cfg_options_save_at_exit();
    EXPECT_EQ(dir_.read("game.options"), kWritten + "one=9\n");
    // A file that reads is replaced as before.
    o.reg(dir_.write("game.options", "format_version=1\none=5\n"));
    cfg_options_save_at_exit();
    EXPECT_NE(dir_.read("game.options").find("one=9\n"), std::string::npos);
}

TEST_F(GameOptions, StatusJson) {
    char buf[3072];
    cfg_options_status_json(buf, sizeof buf);
    EXPECT_EQ(std::string(buf).rfind("{\"count\":0,\"have_file\":0,\"fopen\":0,\"matched\":0,\"rejected\":0,"
                                     "\"version_rejected\":0,\"format_version\":1,\"path\":\"",
                                     0),
              0u);
    EXPECT_NE(std::string(buf).find("\",\"fields\":[]}"), std::string::npos);

    Options o;
    o.add("vol\"ume\\", 2, -3, 9);
    o.add("tab\tname");
    const fs::path file = dir_.write("a\\b.options", "tab\tname=5\n");
    o.reg(file);
    poke(0x80010000, 0xBEEF, 2);
    int n = cfg_options_status_json(buf, sizeof buf);
    const std::string expect = "{\"count\":2,\"have_file\":1,\"fopen\":1,\"matched\":1,\"rejected\":0,"
                               "\"version_rejected\":0,\"format_version\":1,\"path\":\"" +
                               (dir_.path() / "a/b.options").string() +
                               "\",\"fields\":[{\"name\":\"vol\\\"ume\\\\\",\"addr\":\"0x80010000\",\"size\":2,"
                               "\"min\":-3,\"max\":9,\"loaded\":0,\"valid\":0,\"cur\":48879},"
                               "{\"name\":\"tab\\u0009name\",\"addr\":\"0x80010004\",\"size\":1,\"min\":-2147483648,"
                               "\"max\":2147483647,\"loaded\":5,\"valid\":1,\"cur\":0}]}";
    EXPECT_EQ(std::string(buf), expect);
    EXPECT_EQ(n, int(expect.size()));

    // Cut short: never past the buffer, always terminated, and the length
    // returned is beyond the buffer. Entries stop once the buffer is full.
    for (size_t size : {size_t(1), size_t(10), size_t(150), size_t(260), expect.size(), expect.size() + 1}) {
        std::vector<char> small(size + 8, '#');
        int got = cfg_options_status_json(small.data(), size);
        if (size > expect.size()) {
            EXPECT_EQ(got, int(expect.size()));
        } else {
            EXPECT_GE(got, int(size)) << size;
        }
        EXPECT_EQ(std::string(small.data()), expect.substr(0, size - 1)) << size;
        for (size_t i = size; i < small.size(); ++i) ASSERT_EQ(small[i], '#') << size;
    }
    EXPECT_GT(cfg_options_status_json(nullptr, 0), 0);
}
