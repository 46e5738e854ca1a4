/*
 * Drives loading and saving of state.toml under a temporary mods root. The reading tests write a
 * text, load it into the fixture's manager and look at the resulting states or at the message; the
 * saving tests fill the states, save them and compare the bytes on disk. A load refills the
 * manager's map and a save depends on which packages are installed, so the round trip carries both
 * over to a second manager. The last test pins the string quoting on its own.
 */
#include "config/toml_file.h"
#include "store_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

namespace fs = std::filesystem;

// Each load() overwrites the same file and fills the same manager, so a test can call it several
// times and look at m.states after each call.
class ModStateFile : public ModStore {
protected:
    // The message after "<path>: ", "" when the file loads.
    std::string load(const std::string& text) {
        tmp.write("mods/state.toml", text);
        // The marker shows two things at once: a successful load must leave the caller's string
        // alone, and a failed one must replace it.
        std::string error = "untouched";
        const bool ok = mod_state_load(m, &error);
        if (ok) {
            EXPECT_EQ(error, "untouched");
            return "";
        }
        const std::string prefix = (root / "state.toml").string() + ": ";
        // rfind with position 0 can match only at the very start, so this is a starts-with check.
        // The check after it searches from index 1 and so skips this leading path.
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
        // The path leads once: the library's own reports may point at it
        // again on a later line, never on the first.
        EXPECT_EQ(error.substr(0, error.find('\n')).find((root / "state.toml").string(), 1), std::string::npos)
            << error;
        return error.substr(prefix.size());
    }
};

TEST_F(ModStateFile, MissingFileIsAnEmptyMap) {
    // The entry set beforehand proves that a missing file empties the map; without it a loader
    // that did nothing would pass too.
    m.states["x"].enabled = true;
    std::string error = "untouched";
    EXPECT_TRUE(mod_state_load(m, &error));
    EXPECT_TRUE(m.states.empty());
    EXPECT_EQ(error, "untouched");
}

TEST_F(ModStateFile, ReadingRules) {
    // Version 1 ignores [[feature]] tables; a later [[package]] for an id
    // replaces the earlier; enabled of another type reads as false.
    EXPECT_EQ(load("format_version = 1\n[[package]]\nid = \"p\"\nenabled = true\nversion = \"1.0.0\"\n"
                   "[package.values]\nn = 3\nb = false\ns = \"x\"\n"
                   "[[package]]\nid = \"q\"\nenabled = \"yes\"\nversion = 5\n"
                   "[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n"),
              "");
    EXPECT_TRUE(m.states.at("p").enabled);
    EXPECT_EQ(m.states.at("p").version, "1.0.0");
    // Option values are kept as text whatever their TOML type: the integer 3 becomes "3" and the
    // boolean false becomes "false".
    EXPECT_EQ(m.states.at("p").values, (std::map<std::string, std::string>{{"b", "false"}, {"n", "3"}, {"s", "x"}}));
    EXPECT_TRUE(m.states.at("p").features.empty());
    EXPECT_FALSE(m.states.at("q").enabled);
    // The file gives version as the number 5. A version that is not a string reads as empty and
    // does not refuse the file.
    EXPECT_EQ(m.states.at("q").version, "");

    // No [[package]] table names "solo" here; the feature table alone has to create the package
    // entry.
    EXPECT_EQ(load("format_version = 2\n[[feature]]\npackage_id = \"solo\"\nid = \"f\"\nenabled = false\n"
                   "[feature.values]\nv = -4\n[feature.resources]\n\"a.b\" = \"/r\"\n"),
              "");
    // The reference points into m.states, so it must not be used after the next load refills the
    // map.
    const FeatureState& f = m.states.at("solo").features.at("f");
    EXPECT_FALSE(f.enabled);
    // A feature listed in the file counts as chosen by the player, even when the choice is off.
    EXPECT_TRUE(f.explicit_choice);
    EXPECT_EQ(f.values.at("v"), "-4");
    // The quoted key "a.b" is one resource id holding a dot, not a table a with a key b.
    EXPECT_EQ(f.resources.at("a.b"), "/r");

    // One feature id under two packages, and a package in both kinds of
    // table, are no duplicates.
    EXPECT_EQ(load("format_version = 2\n[[package]]\nid = \"p\"\n"
                   "[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n"
                   "[[feature]]\npackage_id = \"q\"\nid = \"f\"\nenabled = false\n"),
              "");
    EXPECT_TRUE(m.states.at("p").features.at("f").enabled);
    EXPECT_FALSE(m.states.at("q").features.at("f").enabled);
}

// The first half feeds bad texts through load(); the second puts things other than a readable
// state file at the path and calls the loader directly.
TEST_F(ModStateFile, ReadingRefusals) {
    struct Row {
        const char* what;
        std::string text;
        std::string message;  // the start of it for the library's own texts
    };
    const Row rows[] = {
        {"version 0", "format_version = 0\n", "unsupported state format_version"},
        {"version 3", "format_version = 3\n", "unsupported state format_version"},
        {"no version", "[[package]]\nid = \"p\"\n", "key \"format_version\" not found"},
        {"bad package id", "format_version = 2\n[[package]]\nid = \"P!\"\n", "invalid state package id"},
        {"float value", "format_version = 2\n[[package]]\nid = \"p\"\n[package.values]\nx = 1.5\n",
         "state option values must be scalar"},
        {"bad feature id", "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \".f\"\nenabled = true\n",
         "invalid state feature identity"},
        {"feature without enabled", "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\n",
         "key \"enabled\" not found"},
        {"feature array value",
         "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n[feature.values]\nx = [1]\n",
         "state feature option values must be scalar"},
        {"bad resource id",
         "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n[feature.resources]\nX = \"/\"\n",
         "invalid state feature resource id"},
        {"resource not a string",
         "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n[feature.resources]\nr = 1\n",
         "state feature resource paths must be strings"},
        {"syntax error", "format_version = \n", "missing value after key-value separator"},
        {"not UTF-8", "format_version = 2\n# \xff\n", "not valid UTF-8"},
        // A second table for one package or one feature would drop the
        // player's other choice; both are refused, as a ZIP's second entry is.
        {"package twice", "format_version = 2\n[[package]]\nid = \"p\"\nversion = \"1.0.0\"\n[[package]]\nid = \"p\"\n",
         "duplicate state package id: p"},
        {"package twice in version 1", "format_version = 1\n[[package]]\nid = \"a\"\n[[package]]\nid = \"b\"\n[[package]]\nid = \"a\"\n",
         "duplicate state package id: a"},
        {"feature twice",
         "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n"
         "[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = false\n",
         "duplicate state feature: p f"},
    };
    for (const Row& r : rows) {
        const std::string got = load(r.text);
        EXPECT_NE(got, "") << r.what;
        // The expected text may stand anywhere in the message, because the TOML library puts its
        // own details around its reasons.
        EXPECT_NE(got.find(r.message), std::string::npos) << r.what << ": " << got;
    }
    // What is not a state file is a message naming the file and the reason
    // once, not an exception.
    const fs::path path = root / "state.toml";
    const struct {
        const char* what;
        // A failed ASSERT inside one of these leaves only the lambda, not the test, so the load
        // below still runs and reports the row by name.
        std::function<void()> make;
        std::string reason;
    } files[] = {
        {"folder", [&] { fs::create_directories(path); }, "not a regular file (a directory)"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file (a pipe (FIFO))"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
         "not a regular file (a character device)"},
        {"dangling link", [&] { fs::create_symlink("gone.toml", path); }, "cannot open (No such file or directory)"},
        {"over-size",
         [&] {
             // The file is written first and then stretched to one byte over the limit, which
             // reaches the size check without producing that much data.
             tmp.write("mods/state.toml", "format_version = 2\n");
             ASSERT_EQ(::truncate(path.c_str(), off_t(kCfgTomlMaxBytes) + 1), 0);
         },
         std::to_string(kCfgTomlMaxBytes + 1) + " bytes, more than the " + std::to_string(kCfgTomlMaxBytes) +
             " allowed"},
    };
    for (const auto& f : files) {
        // Each row needs the path free, and the earlier one may have left a folder, a FIFO or a
        // link there. remove_all takes a link itself, not what it leads to, so /dev/zero is not
        // touched.
        fs::remove_all(path);
        f.make();
        std::string error;
        // Opening a FIFO without a writer can block and /dev/zero never ends, so a loader that
        // simply opened and read the path would hang here instead of returning false.
        EXPECT_FALSE(mod_state_load(m, &error)) << f.what;
        EXPECT_EQ(error, path.string() + ": " + f.reason) << f.what;
    }
}

TEST_F(ModStateFile, HostileTextsRoundTrip) {
    // Both packages are really installed because saving treats a package that is not installed
    // differently, as the "gone" entry below shows.
    ASSERT_EQ(install("l.zip", pack_manifest("legacy", "1.0.0")), "");
    ASSERT_EQ(install("f.zip", pack_manifest("feat", "1.0.0", feature_table("on", true) + feature_table("off"))), "");
    std::string hostile;
    // Bytes 1 to 127 cover the control characters, the quote, the backslash and DEL. The text
    // added next imitates TOML syntax and brings UTF-8 sequences of two, three and four bytes.
    for (int c = 1; c < 0x80; ++c) hostile.push_back(char(c));
    hostile += "\"\\\n\r\"\"\"''' = [x]\n[[package]]\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE";

    // This reference and the one to "on" are still read after more entries are added, so the map
    // has to keep references valid on insertion, as std::map does.
    PackageState& l = m.states["legacy"];
    l.enabled = true;
    l.version = "1.0.0";
    l.values["plain-key_1"] = hostile;
    l.values["dotted.key"] = "\"";
    FeatureState& on = m.states["feat"].features["on"];  // default on, not chosen
    on.values["v"] = hostile;
    on.resources["a.b"] = "/path/with \"quotes\"\n\t/and\x7F";
    m.states["feat"].features["off"] = FeatureState{false, true, {}, {}};
    m.states["gone"].version = hostile;  // not installed: only id and version
    m.states["gone"].enabled = true;
    m.states["gone"].values["x"] = "dropped";
    m.states["feat"].enabled = true;  // feature-style: not kept

    std::string error;
    ASSERT_TRUE(mod_state_save(m, &error)) << error;
    const std::string text = tmp.read("mods/state.toml");
    // The entries come out ordered by id, "feat" before "gone" and "legacy", although "legacy" was
    // added first. A fixed order is what lets two saves be compared byte for byte.
    EXPECT_EQ(text.rfind("format_version = 2\n\n[[package]]\nid = \"feat\"\n", 0), 0u) << text;
    EXPECT_NE(text.find("\"dotted.key\" = \"\\\"\""), std::string::npos) << text;
    for (const char c : text) {  // control bytes only as line ends
        // Where char is signed, UTF-8 bytes would be negative and fail the comparison with 0x20,
        // hence the cast.
        const unsigned char u = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7F)) << int(u);
    }

    ModManager back;
    mod_reset_store(back, root);
    // Without the installed packages the second save would write "legacy" like "gone", with id and
    // version only, and the final comparison would fail.
    back.installed = m.installed;
    ASSERT_TRUE(mod_state_load(back, &error)) << error;
    EXPECT_EQ(back.states.at("legacy").values, l.values);
    EXPECT_TRUE(back.states.at("legacy").enabled);
    const FeatureState& on_back = back.states.at("feat").features.at("on");
    EXPECT_TRUE(on_back.enabled);  // written with its effective value, explicit now
    EXPECT_TRUE(on_back.explicit_choice);
    EXPECT_EQ(on_back.values, on.values);
    EXPECT_EQ(on_back.resources, on.resources);
    EXPECT_FALSE(back.states.at("feat").features.at("off").enabled);
    EXPECT_FALSE(back.states.at("feat").enabled);
    EXPECT_EQ(back.states.at("gone").version, hostile);
    EXPECT_FALSE(back.states.at("gone").enabled);
    EXPECT_TRUE(back.states.at("gone").values.empty());

    // Saving what was read gives the same file.
    ASSERT_TRUE(mod_state_save(back, &error)) << error;
    // The default of "on" has become an explicit choice by now, but both saves write the same
    // effective value, so the text does not change.
    EXPECT_EQ(tmp.read("mods/state.toml"), text);
}

TEST_F(ModStateFile, SaveFailuresKeepTheOldFile) {
    tmp.write("mods/state.toml", "format_version = 2\n");
    // A text no reader would take back (not UTF-8) is never written.
    m.states["p"].version = "\xff";
    std::string error;
    EXPECT_FALSE(mod_state_save(m, &error));
    EXPECT_EQ(error.rfind("cannot write " + (root / "state.toml").string() + ": not valid UTF-8", 0), 0u) << error;
    EXPECT_EQ(tmp.read("mods/state.toml"), "format_version = 2\n");

    // With the bad text gone, the content can be written and only the last step, putting the file
    // in place, is left to fail.
    m.states.clear();
    fs::remove(root / "state.toml");
    // A folder with something in it cannot be replaced by renaming a file over it.
    fs::create_directories(root / "state.toml" / "inside");
    EXPECT_FALSE(mod_state_save(m, &error));
    EXPECT_EQ(error.rfind("cannot publish state: ", 0), 0u) << error;
    EXPECT_TRUE(fs::exists(root / "state.toml" / "inside"));
    // The one entry counted is the state.toml folder itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);  // no temporary left

    // The new root lies below a regular file, so the folder cannot be created.
    mod_reset_store(m, tmp.write("file", "x") / "mods");
    EXPECT_FALSE(mod_state_save(m, &error));
    EXPECT_EQ(error.rfind("cannot create mods directory: ", 0), 0u) << error;
}

TEST(ModTomlQuote, EscapesEveryControlByte) {
    EXPECT_EQ(toml_quote(""), "\"\"");
    EXPECT_EQ(toml_quote("a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\\tf\"");
    EXPECT_EQ(toml_quote(std::string("\x01\x1F\x7F", 3)), "\"\\u0001\\u001F\\u007F\"");
    // The explicit length keeps the zero byte in the string; built from the literal alone it would
    // end after "a".
    EXPECT_EQ(toml_quote(std::string("a\0b", 3)), "\"a\\u0000b\"");
    // Bytes of a UTF-8 sequence pass through unescaped.
    EXPECT_EQ(toml_quote("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
