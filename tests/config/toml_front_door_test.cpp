// Every TOML reader goes through one front door: text that is not UTF-8,
// nests too deep or is too large is refused with a message before the TOML
// library sees it, and files that are not regular files are never opened.
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/settings.h"
#include "config/toml_file.h"

#include "fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// `lists` keys each holding `count` hexadecimal address strings.
std::string address_lists(int lists, int count) {
    std::string out;
    for (int i = 0; i < lists; ++i) out += "sites" + std::to_string(i) + " = [" + repeat("\"0x80012345\", ", count) + "]\n";
    return out;
}

std::string refusal(const std::string& text) {
    try {
        (void)cfg_parse_toml_text(text, "t.toml");
    } catch (const CfgTomlRefused& e) {
        return e.what();
    } catch (const std::exception&) {
        return "(syntax error)";
    }
    return "";
}

template <class F>
std::string thrown(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(TomlFrontDoor, RefusesWhatTheParserCannotBeTrustedWith) {
    struct Case {
        std::string text;
        const char* says;  // part of the refusal; "" = accepted
    } cases[] = {
        // Bytes that made the parser read past its buffer.
        {std::string("\x27\x8B\x27", 3), "t.toml: not valid UTF-8 (TOML files must be UTF-8): byte 0x8B at line 1, column 2"},
        {"a = 'ok'\nb = \"\xC0\xAF\"\n", "byte 0xC0 at line 2, column 6"},       // overlong form
        {"a = \"\xED\xA0\x80\"\n", "byte 0xED"},                                 // surrogate
        {"a = \"\xF4\x90\x80\x80\"\n", "byte 0xF4"},                             // past U+10FFFF
        {"a = \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE\"\n", ""},             // real UTF-8 is fine
        // Nesting that overflowed the stack or stalled start-up.
        {"a = " + repeat("[", 47000), "nested more than 64 levels deep at line 1, column 69"},
        {"a = " + repeat("{b=", 20000), "nested more than 64 levels deep"},
        {"a" + repeat(".a", 100) + " = 1\n", "nested more than 64 levels deep"},
        {"[" + repeat("a.", 100) + "a]\n", "nested more than 64 levels deep"},
        {"a = " + repeat("{" + repeat("b.", 10) + "c = ", 10), "nested more than 64 levels deep"},
        {"a = " + repeat("[", 64) + repeat("]", 64) + "\n", ""},
        // Brackets inside strings and comments, dots in values, are no nesting.
        {"a = \"" + repeat("[", 100) + "\"\nb = '" + repeat("{", 100) + "'\n# " + repeat("[", 100) + "\n", ""},
        {"a = \"\"\"\n" + repeat("[", 100) + "\n\"\"\"\nb = '''" + repeat("{", 100) + "'''\n", ""},
        {"a = [" + repeat("1.5, ", 100) + "]\nb.c.d = 2\n", ""},
        // Lists the parser reads in time that grows with count times length.
        {"a = [" + repeat("\"" + std::string(40, 'x') + "\",", 4000) + "]\n",
         "arrays and inline tables too long to read: their element counts times their lengths in bytes pass "
         "100000000 at line 1, column 5"},
        {"a = [" + repeat("\"" + std::string(40, 'x') + "\",", 4000), "too long to read"},  // never closed
        {"a = {" + repeat("k = 1,", 5000) + "}\n", "too long to read"},
        {address_lists(2, 300), ""},  // what a game's lists of code addresses look like
        // Size.
        {"a = \"" + std::string(kCfgTomlMaxBytes, 'x') + "\"\n", "more than the 262144 a TOML file may have"},
    };
    for (const Case& c : cases) {
        const std::string got = refusal(c.text);
        if (c.says[0] == '\0')
            EXPECT_EQ(got, "") << c.text.substr(0, 60);
        else
            EXPECT_NE(got.find(c.says), std::string::npos) << got << " | " << c.text.substr(0, 60);
    }
    // A refused text is refused before the parser: a syntax error past the
    // bad byte is never reached.
    EXPECT_EQ(refusal("[game\n\xFF"), "t.toml: not valid UTF-8 (TOML files must be UTF-8): byte 0xFF at line 2, column 1");
}

TEST(TomlFrontDoor, EveryReaderRefusesBadTextAndSpecialFiles) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = dir.path() / "zero.toml";
    fs::create_symlink("/dev/zero", zero);
    const fs::path deep = dir.write("deep.toml", "a = " + repeat("[", 47000));
    const fs::path bytes = dir.write("bytes.toml", std::string("\x27\x8B\x27", 3));
    struct Case {
        fs::path path;
        const char* says;
    } cases[] = {
        {fifo, "not a regular file (a pipe (FIFO))"},
        {zero, "not a regular file (a character device)"},
        {deep, "nested more than 64 levels deep"},
        {bytes, "not valid UTF-8 (TOML files must be UTF-8)"},
    };
    for (const Case& c : cases) {
        const UserSettings s = cfg_load_settings(c.path);
        EXPECT_TRUE(s.parse_failed) << c.path;
        EXPECT_NE(s.refused_reason.find(c.says), std::string::npos) << s.refused_reason;

        const std::string game_error = thrown([&] { (void)cfg_load_game_config(c.path); });
        EXPECT_NE(game_error.find(c.says), std::string::npos) << game_error;
        const std::string options_error = thrown([&] { (void)cfg_load_game_option_defs(c.path); });
        EXPECT_NE(options_error.find(c.says), std::string::npos) << options_error;
    }
    // A plain syntax error is still told apart from a refusal.
    const UserSettings s = cfg_load_settings(dir.write("syntax.toml", "[video\n"));
    EXPECT_TRUE(s.parse_failed);
    EXPECT_EQ(s.refused_reason, "");
}
