/*
 * Feeds made-up argument vectors to host_parse_command_line and compares both the StartupOptions
 * it fills and the exact text it prints. The parse() helper joins the two sides: it builds an
 * Argv, gives the parser a temporary file as its error stream and hands the text back as a string.
 * The fixture keeps the process environment from deciding the headless result. Further tests cover
 * the netplay defaults and their environment overrides, the pad code check, the help and version
 * words, and the agreement of the usage text with the option table.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/cmdline.h"

namespace fs = std::filesystem;

namespace {

// Owns the words and the pointers into them, so it must outlive the call that uses argv(). A copy
// would still point into the strings of the object it was copied from. There is no null pointer
// after the last word; argc() is the bound.
struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        // The program name goes in as argv[0] before any pointer is taken: inserting at the front
        // moves the strings, and pointers gathered earlier would dangle.
        words.insert(words.begin(), "psx-runtime");
        for (auto& s : words) ptrs.push_back(s.data());
    }
    int argc() { return static_cast<int>(ptrs.size()); }
    char** argv() { return ptrs.data(); }
};

// Parses with a captured error stream; returns what was printed there.
std::string parse(std::vector<std::string> words, StartupOptions& o) {
    Argv a(std::move(words));
    std::FILE* err = std::tmpfile();
    host_parse_command_line(a.argc(), a.argv(), o, err);
    // The same stream was just written, so it has to go back to its start before it can be read.
    std::rewind(err);
    std::string out;
    // A line longer than the buffer arrives in pieces, which the loop joins again.
    char buf[256];
    while (std::fgets(buf, sizeof buf, err)) out += buf;
    std::fclose(err);
    return out;
}

// Gives an empty folder of this name, under KELVANE_TEST_TMP when that is set and the system's
// temporary folder otherwise. What an earlier run left there is deleted first, so two tests must
// not share a name.
fs::path temp_dir(const char* name) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    fs::path d = fs::path(base ? base : fs::temp_directory_path().string()) / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

class Cmdline : public ::testing::Test {
protected:
    // A PSX_HEADLESS set in the shell that runs the tests would otherwise make the checks for a
    // non-headless start fail.
    void SetUp() override { unsetenv("PSX_HEADLESS"); }
};

}  // namespace

TEST_F(Cmdline, OptionsTable) {
    StartupOptions o;
    const std::string err = parse({"--renderer", "software", "--window-title", "My Title", "--no-launcher",
                                   "--debug-port", "5000", "--unknown", "--launcher"},
                                  o);
    EXPECT_EQ(o.renderer, 0);
    EXPECT_EQ(o.window_title.value(), "My Title");
    EXPECT_TRUE(o.no_launcher);
    // Both launcher switches were given, and neither clears the other's flag.
    EXPECT_TRUE(o.force_launcher);
    EXPECT_FALSE(o.headless);
    EXPECT_FALSE(o.bios_given);
    // An option the program does not know is named once and changes nothing.
    EXPECT_EQ(err, "kelvane: ignoring unknown option --unknown (psx-runtime --help lists the options)\n");

    // The renderer is stored as a number, with -1 for no usable choice. "OpenGL" gives -1 as "d3d"
    // does, because the match is case-sensitive.
    struct {
        const char* word;
        int expected;
    } renderers[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}, {"d3d", -1}, {"OpenGL", -1}};
    for (const auto& r : renderers) {
        // Fresh options for each word, so that a -1 comes from this parse and an earlier renderer
        // cannot remain.
        StartupOptions ro;
        const std::string said = parse({"--renderer", r.word}, ro);
        EXPECT_EQ(ro.renderer, r.expected) << r.word;
        // A word it does not know is named, with what is used instead.
        EXPECT_EQ(said, r.expected >= 0 ? ""
                                        : "kelvane: --renderer " + std::string(r.word) +
                                              " ignored (expected software, opengl or vulkan); the renderer from "
                                              "settings.toml, game.toml or the default (opengl) is used\n")
            << r.word;
    }
}

TEST_F(Cmdline, HeadlessFromOptionAndEnvironment) {
    StartupOptions a;
    parse({"--headless"}, a);
    EXPECT_TRUE(a.headless);
    // Headless implies no launcher, though --no-launcher was not given.
    EXPECT_TRUE(a.no_launcher);

    for (const char* value : {"1", "yes"}) {
        setenv("PSX_HEADLESS", value, 1);
        StartupOptions b;
        parse({}, b);
        EXPECT_TRUE(b.headless) << value;
    }
    // Being set is not enough: "0" and the empty value leave headless off.
    for (const char* value : {"0", ""}) {
        setenv("PSX_HEADLESS", value, 1);
        StartupOptions b;
        parse({}, b);
        EXPECT_FALSE(b.headless) << value;
    }
    // The environment belongs to the whole process, and tests outside this fixture do not clear
    // it.
    unsetenv("PSX_HEADLESS");
}

TEST_F(Cmdline, PositionalBiosThenIgnoredWithMessage) {
    StartupOptions o;
    const std::string err = parse({"one.bin", "two.bin"}, o);
    EXPECT_TRUE(o.bios_given);
    EXPECT_EQ(o.bios_path, "one.bin");
    EXPECT_EQ(err, "kelvane: ignoring unexpected positional argument after BIOS selection: two.bin\n");
}

// A value option as the last word has nothing to take. It leaves its field as it was and does not
// read past the end of the vector.
TEST_F(Cmdline, ValueOptionAtTheEndIsIgnored) {
    StartupOptions o;
    const std::string err = parse({"--disc"}, o);
    EXPECT_FALSE(o.disc_path.has_value());
    EXPECT_EQ(err, "kelvane: ignoring --disc: it needs a value (PATH)\n");
    StartupOptions r;
    parse({"--renderer"}, r);
    EXPECT_EQ(r.renderer, -1);
}

TEST_F(Cmdline, PathSplitOverWordsTakesLongestExistingJoin) {
    const fs::path dir = temp_dir("cmdline_split");
    fs::create_directories(dir / "My Games");
    // The unnamed stream closes at the end of this statement, so the file exists before the parser
    // looks for it.
    std::ofstream(dir / "My Games" / "bios.bin") << "x";
    const std::string first = (dir / "My").string();

    // After --bios the existing joined path is found.
    StartupOptions a;
    // The shell would split ".../My Games/bios.bin" at its space. Joined with a space again, the
    // two words name the file made above, and --headless stays an option of its own.
    std::string err = parse({"--bios", first, "Games/bios.bin", "--headless"}, a);
    EXPECT_EQ(a.bios_path, (dir / "My Games" / "bios.bin").string());
    EXPECT_TRUE(a.headless);
    EXPECT_EQ(err, "");

    // As positional words, the BIOS is the first word alone.
    StartupOptions b;
    // The same two words would join to an existing file here too, but without --bios in front no
    // join is tried.
    err = parse({first, "Games/bios.bin"}, b);
    EXPECT_EQ(b.bios_path, first);
    EXPECT_EQ(err, "kelvane: ignoring unexpected positional argument after BIOS selection: Games/bios.bin\n");

    // A path that exists nowhere is its first word; the rest are positional.
    StartupOptions c;
    err = parse({"--bios", (dir / "nowhere").string(), "else"}, c);
    EXPECT_EQ(c.bios_path, (dir / "nowhere").string());
    EXPECT_EQ(err, "kelvane: ignoring unexpected positional argument after BIOS selection: else\n");

    // The join stops before a word that begins with "--".
    StartupOptions d;
    parse({"--disc", first, "--headless"}, d);
    EXPECT_EQ(d.disc_path.value(), first);
    EXPECT_TRUE(d.headless);
}

TEST_F(Cmdline, NetplayOptionsRequestNetplay) {
    const std::string long_peer(80, 'p');
    StartupOptions o;
    // The defaults go in before the parse, so the bind address, which no option here names, can
    // still be checked afterwards.
    netplay_defaults(&o.netplay);
    parse({"--net-peer", long_peer, "--net-slot", "1", "--net-session-id", "42"}, o);
    EXPECT_EQ(o.netplay.enabled, 1);
    // The 80-character peer is cut to its first 63 characters, not refused.
    EXPECT_EQ(std::string(o.netplay.peer), long_peer.substr(0, 63));
    EXPECT_EQ(o.netplay.slot, 1);
    EXPECT_EQ(o.netplay.session_id, 42u);
    EXPECT_STREQ(o.netplay.bind, "0.0.0.0:7777");

    for (const char* opt : {"--netplay", "--net-bind", "--net-delay", "--net-input-player"}) {
        StartupOptions n;
        netplay_defaults(&n.netplay);
        // --netplay takes no value; a "3" after it would be read as a positional BIOS path.
        if (std::string(opt) == "--netplay") parse({opt}, n);
        else parse({opt, "3"}, n);
        EXPECT_EQ(n.netplay.enabled, 1) << opt;
    }
}

TEST(Netplay, DefaultsAndEnvironment) {
    NetplayConfig c;
    netplay_defaults(&c);
    // The lookup is passed in as a function, so the real environment plays no part. Null stands
    // for an unset variable and leaves the defaults alone.
    netplay_env_overrides(&c, [](const char*) -> const char* { return nullptr; });
    EXPECT_EQ(c.enabled, 0);
    EXPECT_EQ(c.slots, 2);
    EXPECT_EQ(c.input_player, -1);
    EXPECT_EQ(c.session_id, 1u);
    EXPECT_STREQ(c.bind, "0.0.0.0:7777");
    EXPECT_EQ(netplay_start(), -1);

    // Static because the lambda below captures nothing and could not name an ordinary local.
    static std::string bind(70, 'b');
    netplay_env_overrides(&c, [](const char* name) -> const char* {
        const std::string n = name;
        if (n == "PSX_NETPLAY") return "yes";
        if (n == "PSX_NET_BIND") return bind.c_str();
        if (n == "PSX_NET_TRANSPORT") return "Ice";
        if (n == "PSX_NET_MODE") return "rb";
        if (n == "PSX_NET_DELAY") return "5";
        return nullptr;
    });
    EXPECT_EQ(c.enabled, 1);
    EXPECT_EQ(std::string(c.bind), bind.substr(0, 63));
    EXPECT_EQ(c.transport, 0);  // mixed case is not a transport name
    EXPECT_EQ(c.mode, 1);
    EXPECT_EQ(c.delay, 5);

    NetplayConfig z;
    netplay_defaults(&z);
    // A PSX_NETPLAY that is set to "0" does not enable netplay, unlike the "yes" above.
    netplay_env_overrides(&z, [](const char* name) -> const char* {
        return std::string(name) == "PSX_NETPLAY" ? "0" : nullptr;
    });
    EXPECT_EQ(z.enabled, 0);
}

// The rows sit on both sides of each edge: 26 is kept and 27 replaced by the fallback 1272, 99 is
// replaced and 100 kept, 111 is kept and 112 replaced, 1000 is replaced and 1001 kept. Negative
// codes are replaced, and the largest int passes.
TEST(PadCode, Table) {
    struct {
        int code, expected;
    } cases[] = {{0, 0},       {1, 1},       {26, 26},     {27, 1272},   {99, 1272},    {100, 100},
                 {105, 105},   {111, 111},   {112, 1272},  {1000, 1272}, {1001, 1001},  {2040, 2040},
                 {-1, 1272},   {2147483647, 2147483647}};
    for (const auto& c : cases) EXPECT_EQ(host_validate_pad_code(c.code, 1272), c.expected) << c.code;
}

// --help, -h and --version answer instead of a run; the first of them
// decides, wherever it stands.
TEST_F(Cmdline, HelpAndVersionWordsAreFound) {
    // The answer is 0 for neither, 1 for help and 2 for version. Words match whole and in their
    // exact case, so "-H" and "--helpme" give 0.
    struct Case {
        std::vector<std::string> words;
        int wanted;
    } cases[] = {{{}, 0},
                 {{"--headless"}, 0},
                 {{"--help"}, 1},
                 {{"-h"}, 1},
                 {{"--version"}, 2},
                 {{"--headless", "--version", "--help"}, 2},
                 {{"-H"}, 0},
                 {{"--helpme"}, 0}};
    for (Case& c : cases) {
        Argv a(c.words);
        EXPECT_EQ(host_wants_info(a.argc(), a.argv()), c.wanted) << (c.words.empty() ? "" : c.words.back());
    }
}

// The usage text names every option the parser takes, one a line, and no
// option of the table is taken for an unknown one.
TEST_F(Cmdline, UsageTextListsEveryOptionTheParserKnows) {
    const std::string usage = host_usage_text();
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    EXPECT_EQ(usage.rfind("Usage: psx-runtime [OPTION]... [BIOS]\n", 0), 0u) << usage;
    EXPECT_NE(usage.find("  make run "), std::string::npos) << usage;
    EXPECT_NE(usage.find("  make test "), std::string::npos) << usage;
    for (size_t i = 0; i < kHostOptionCount; ++i) {
        const HostOptionHelp& h = kHostOptions[i];
        // The leading newline and two spaces tie the match to the start of a line, so a mention
        // inside another option's description does not count.
        const std::string left = std::string("\n  ") + h.name + (h.value ? std::string(" ") + h.value : "");
        EXPECT_NE(usage.find(left), std::string::npos) << h.name;
        // These two are answered by host_wants_info, tested above, and are not put through the
        // parser here.
        if (std::string(h.name) == "--help" || std::string(h.name) == "--version") continue;
        std::vector<std::string> words{h.name};
        // "1" serves as a value for the other options, but --renderer would print a message about
        // it and fail the empty-output check.
        if (h.value) words.push_back(std::string(h.name) == "--renderer" ? "opengl" : "1");
        StartupOptions o;
        EXPECT_EQ(parse(words, o), "") << h.name;
    }
}
