/*
 * Feeds manifest texts to the loader and checks either the exact message it gives or the fields it
 * fills in. Small builders wrap a valid manifest around the one piece under test, so that a row
 * passes or fails for that piece alone. The fixture writes each text to a real file, because the
 * loader takes a path and looks for payload files beside it. The usual shape of a test is a table
 * of texts and messages, followed by one good manifest whose fields are compared. The last test
 * goes the longer way through a ZIP archive and a staging folder.
 */
#include "mods/mod_manifest_load.h"
#include "mods/mod_zip.h"
#include "mods_fixture.h"

namespace {

namespace fs = std::filesystem;

// The right shape for a disc hash, 64 lowercase hex digits, with no real disc behind it. The last
// test uses it again to show that a target matches by equality with this text.
const std::string kDisc(64, 'a');

// A manifest without [[feature]] tables; `root` is more root keys.
std::string legacy(int version, const std::string& root = "", const std::string& tables = "") {
    // The root keys have to come before the first [[target]] header, because in TOML a key after a
    // table header belongs to that table. Whole tables go at the end. The target accepts any game
    // and gives no disc hash.
    return "format_version = " + std::to_string(version) + "\nid = \"pack\"\nversion = \"1.0.0\"\nname = \"Pack\"\n" +
           root + "[[target]]\ngame_id = \"*\"\n" + tables;
}

// A manifest with one feature "main", whose target gives an exact disc hash.
std::string featured(int version, const std::string& tables = "", const std::string& root = "") {
    // The arguments come in another order than in legacy: here the tables are second and the root
    // keys third. Swapping them still compiles and puts the text in the wrong table. The exact
    // disc hash is needed because feature overlays are refused without one. [[feature]] comes
    // last, so text starting with plain keys would land in feature main.
    return "format_version = " + std::to_string(version) + "\nid = \"pack\"\nversion = \"1.0.0\"\nname = \"Pack\"\n" +
           root + "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + kDisc +
           "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n" + tables;
}

// The range 0 to 255 fills one byte exactly, so an addend of 1 or -1 is enough to leave it.
const char* kIntOption =
    "[[option]]\nfeature = \"main\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\n"
    "min = 0\nmax = 255\ndefault = 0\n";
// Fills 16 bits exactly: it fits u16le and the MIPS pair, but not u8.
const char* kWideOption =
    "[[option]]\nfeature = \"main\"\nid = \"w\"\nlabel = \"W\"\ntype = \"integer\"\n"
    "min = 0\nmax = 65535\ndefault = 0\n";
const char* kBoolOption = "[[option]]\nfeature = \"main\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n";
// Allows just the values 1 and 2, so conditions that ask for 3 or 9 are refused as invalid.
std::string speed_option(const std::string& feature = "main") {
    return "[[option]]\nfeature = \"" + feature +
           "\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"choice\"\n"
           "default = \"1\"\nchoice = [{value = \"1\", label = \"x1\"}, {value = \"2\", label = \"x2\"}]\n";
}

class ManifestLoad : public ::testing::Test {
protected:
    ModTempDir tmp;

    // The message after "<path>: ", "" when the manifest loads.
    std::string load(const std::string& text, ModManifest* out = nullptr) {
        const fs::path path = tmp.write("pkg/manifest.toml", text);
        ModManifest local;
        std::string error = "untouched";
        // error starts with a marker text: a load that succeeds has to leave it alone, and one
        // that fails has to replace it with a message led by the path. out may be null when the
        // caller wants the message alone.
        const bool ok = load_mod_manifest(path, out ? out : &local, &error);
        if (ok) {
            EXPECT_EQ(error, "untouched");
            return "";
        }
        const std::string prefix = path.string() + ": ";
        // rfind with position 0 matches at the very start or not at all. The check after it
        // searches the first line from position 1, past the leading path, so it finds just a
        // second mention.
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
        // The path leads once (the library may point at it on a later line).
        EXPECT_EQ(error.substr(0, error.find('\n')).find(path.string(), 1), std::string::npos) << error;
        return error.substr(prefix.size());
    }

    struct Row {
        const char* what;
        std::string text;
        std::string message;  // "" for a manifest that loads
    };
    // EXPECT is used and not ASSERT, so one wrong row does not hide those after it; the row's name
    // and full text are printed to find it.
    void run(const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            const std::string got = load(r.text);
            // The library's own reports span lines with file positions: their first line is enough.
            if (r.message.rfind("[error]", 0) == 0) {
                EXPECT_EQ(got.substr(0, r.message.size()), r.message) << r.what << "\n" << r.text;
            } else {
                EXPECT_EQ(got, r.message) << r.what << "\n" << r.text;
            }
        }
    }
};

// Without [[feature]] the loader makes one feature named legacy, which borrows its name, author
// and description from the package. It is off by default and marked is_legacy.
TEST_F(ManifestLoad, MinimalLegacyManifestGetsItsDefaults) {
    ModManifest m;
    ASSERT_EQ(load(legacy(1, "author = \"Ann\"\ndescription = \"About\"\n"), &m), "");
    EXPECT_EQ(m.format_version, 1u);
    EXPECT_EQ(m.id, "pack");
    EXPECT_EQ(m.resolver, "declarative");
    EXPECT_EQ(m.save_compatibility, "shared");
    EXPECT_EQ(m.package_dir, tmp.path() / "pkg");
    ASSERT_EQ(m.features.size(), 1u);
    EXPECT_EQ(m.features[0].id, "legacy");
    EXPECT_EQ(m.features[0].name, "Pack");
    EXPECT_EQ(m.features[0].author, "Ann");
    EXPECT_EQ(m.features[0].description, "About");
    EXPECT_EQ(m.features[0].group, "General");
    EXPECT_TRUE(m.features[0].is_legacy);
    EXPECT_FALSE(m.features[0].default_enabled);
    ASSERT_EQ(m.targets.size(), 1u);
    EXPECT_EQ(m.targets[0].game_id, "*");
}

// Some rows fix the order of checks as well as the message. Format 7 with a link lacking http or
// https reports the link, so links are looked at before the version. Rows that change id, version,
// name or target spell out the whole text, because the builders fix these; the rest pass root keys
// or tables to legacy.
TEST_F(ManifestLoad, PackageKeys) {
    // Formats 0 and 6 lie just outside the accepted range; 1 to 5 load elsewhere in these tests.
    // "builtin:" passes with nothing after the colon, so the loader checks the prefix and does not
    // insist on an id. Version 1.0 is refused for having two parts instead of three.
    run({
        {"format 6", legacy(6), "unsupported format_version"},
        {"format 0", legacy(0), "unsupported format_version"},
        {"author links checked before the version",
         legacy(7, "", "[[author_link]]\nname = \"Home\"\nurl = \"example.com\"\n"),
         "author link URL must use http or https"},
        {"empty author link name", legacy(1, "", "[[author_link]]\nname = \"\"\nurl = \"https://x\"\n"),
         "empty or duplicate author link name"},
        {"duplicate author link name",
         legacy(
             1, "",
             "[[author_link]]\nname = \"a\"\nurl = \"https://x\"\n[[author_link]]\nname = \"a\"\nurl = \"http://y\"\n"),
         "empty or duplicate author link name"},
        {"ftp source", legacy(1, "source_url = \"ftp://x\"\n"), "source URL must use http or https"},
        {"builtin: alone", legacy(1, "resolver = \"builtin:\"\n"), ""},
        {"other resolver", legacy(1, "resolver = \"custom\"\n"), "resolver must be declarative or builtin:<id>"},
        {"isolated saves", legacy(1, "save_compatibility = \"isolated\"\n"), ""},
        {"other saves", legacy(1, "save_compatibility = \"split\"\n"), "save_compatibility must be shared or isolated"},
        {"upper-case id", "format_version = 1\nid = \"Pack\"\nversion = \"1.0.0\"\nname = \"P\"\n",
         "invalid package id"},
        {"two-part version", "format_version = 1\nid = \"p\"\nversion = \"1.0\"\nname = \"P\"\n",
         "invalid semantic version"},
        {"empty name", "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"\"\n", "package name is empty"},
        {"no target", "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n",
         "package has no [[target]] entries"},
        {"empty game id",
         "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"\"\n",
         "target game_id is empty"},
        {"bad dependency", legacy(1, "", "[[dependency]]\nid = \"Other\"\n"), "invalid dependency id"},
        {"bad conflict", legacy(1, "conflicts = [\"ok\", \"Not.ok\"]\n"), "invalid conflict id"},
    });

    ModManifest m;
    ASSERT_EQ(load(legacy(1, "source_url = \"https://x.org\"\nconflicts = [\"rival\"]\n",
                          "[[dependency]]\nid = \"base\"\n[[dependency]]\nid = \"lib\"\nversion = \"^2.0.0\"\n"),
                   &m),
              "");
    EXPECT_EQ(m.source_name, "Project page");
    ASSERT_EQ(m.dependencies.size(), 2u);
    EXPECT_EQ(m.dependencies[0].version, "*");
    EXPECT_EQ(m.dependencies[1].version, "^2.0.0");
    EXPECT_EQ(m.conflicts, std::vector<std::string>{"rival"});
}

// Matches a fragment, not the whole text, since the wording belongs to the TOML library. The byte
// 0xC0 in one row cannot occur in valid UTF-8.
TEST_F(ManifestLoad, LibraryErrorsArePassedOn) {
    struct Row {
        const char* what;
        std::string text;
        const char* fragment;
    } rows[] = {
        {"format as a string", "format_version = \"1\"\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n", "bad_cast"},
        {"missing name", "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\n", "\"name\" not found"},
        {"syntax", "format_version = = 1\n", "[error]"},
        {"target not an array", "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\ntarget = 5\n",
         "[error]"},
        {"description of another type", legacy(1, "description = 3\n"), "bad_cast"},
        {"not UTF-8", legacy(1, "description = \"\xC0\"\n"), "not valid UTF-8"},
    };
    for (const Row& r : rows) EXPECT_NE(load(r.text).find(r.fragment), std::string::npos) << r.what;
    ModManifest m;
    std::string error;
    EXPECT_FALSE(load_mod_manifest(tmp.path() / "none" / "manifest.toml", &m, &error));
    EXPECT_EQ(error.rfind((tmp.path() / "none" / "manifest.toml").string() + ": ", 0), 0u);
}

// Option ids need to be unique within one feature, not across the package. A disabled_by name may
// point at an option further down, so it is resolved once all options are known; it must be a
// boolean of the same feature and not the option itself.
TEST_F(ManifestLoad, FeaturesAndOptions) {
    const std::string f2 = "[[feature]]\nid = \"extra\"\nname = \"Extra\"\n";
    auto opt = [](const std::string& feature, const std::string& id, const std::string& body) {
        return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"L\"\n" + body;
    };
    // With step 3 from 0 the selectable values are 0, 3, 6 and 9. A default of 9 passes; 10 is
    // within the bounds but 10 modulo 3 is 1, so it is refused.
    const std::string integer = "type = \"integer\"\nmin = 0\nmax = 10\nstep = 3\n";
    // The order of checks shows in a few rows: a repeated id is reported before an empty name, and
    // a missing feature key before an empty label. An empty choice list cannot hold its own
    // default, so it gets the same message as an undeclared one. Bounds, step and default of an
    // integer share one message too.
    run({
        {"empty feature array", legacy(1, "feature = []\n"), "package has no [[feature]] entries"},
        {"duplicate feature with empty name", featured(1, "[[feature]]\nid = \"main\"\nname = \"\"\n"),
         "invalid or duplicate feature id"},
        {"bad feature id", featured(1, "[[feature]]\nid = \"Big\"\nname = \"B\"\n"), "invalid or duplicate feature id"},
        {"empty feature name", featured(1, "[[feature]]\nid = \"x\"\nname = \"\"\n"), "feature name is empty"},
        {"option of unknown feature", featured(1, opt("ghost", "a", "type = \"boolean\"\n")),
         "option references unknown feature"},
        {"same option id twice",
         featured(1, opt("main", "a", "type = \"boolean\"\n") + opt("main", "a", "type = \"boolean\"\n")),
         "invalid or duplicate option id"},
        {"same option id in two features",
         featured(1, f2 + opt("main", "a", "type = \"boolean\"\n") + opt("extra", "a", "type = \"boolean\"\n")), ""},
        {"bad option id", featured(1, opt("main", "A", "type = \"boolean\"\n")), "invalid or duplicate option id"},
        {"boolean default yes", featured(1, opt("main", "a", "type = \"boolean\"\ndefault = \"yes\"\n")),
         "boolean default must be true or false"},
        {"choice default undeclared",
         featured(1,
                  opt("main", "a", "type = \"choice\"\ndefault = \"z\"\nchoice = [{value = \"y\", label = \"Y\"}]\n")),
         "choice default is not declared"},
        {"empty choice list", featured(1, opt("main", "a", "type = \"choice\"\ndefault = \"\"\nchoice = []\n")),
         "choice default is not declared"},
        {"integer on the grid", featured(1, opt("main", "a", integer + "default = 9\n")), ""},
        {"integer off the grid", featured(1, opt("main", "a", integer + "default = 10\n")),
         "invalid integer bounds/default"},
        {"integer max below min", featured(1, opt("main", "a", "type = \"integer\"\nmin = 5\nmax = 4\ndefault = 5\n")),
         "invalid integer bounds/default"},
        {"integer step 0",
         featured(1, opt("main", "a", "type = \"integer\"\nmin = 0\nmax = 4\nstep = 0\ndefault = 0\n")),
         "invalid integer bounds/default"},
        {"integer default below min",
         featured(1, opt("main", "a", "type = \"integer\"\nmin = 1\nmax = 4\ndefault = 0\n")),
         "invalid integer bounds/default"},
        {"float type", featured(1, opt("main", "a", "type = \"float\"\n")), "unknown option type"},
        {"disabled_by itself", featured(1, opt("main", "a", "type = \"boolean\"\ndisabled_by = \"a\"\n")),
         "option disabled_by references itself"},
        {"disabled_by an integer",
         featured(1, opt("main", "a", "type = \"boolean\"\ndisabled_by = \"n\"\n") + kIntOption),
         "option disabled_by must name a boolean option in the same feature"},
        {"disabled_by another feature's option",
         featured(1, f2 + opt("main", "a", "type = \"boolean\"\ndisabled_by = \"b\"\n") +
                         opt("extra", "b", "type = \"boolean\"\n")),
         "option disabled_by must name a boolean option in the same feature"},
        {"disabled_by a later boolean",
         featured(1, opt("main", "a", "type = \"boolean\"\ndisabled_by = \"b\"\n") + kBoolOption), ""},
        {"option without feature key in a feature package",
         featured(1, "[[option]]\nid = \"a\"\nlabel = \"\"\ntype = \"boolean\"\n"),
         "[error] key \"feature\" not found"},
    });

    ModManifest m;
    ASSERT_EQ(load(featured(1, opt("main", "t", "type = \"boolean\"\ndefault = true\n") +
                                   opt("main", "i", integer + "default = 9\n") +
                                   "[[feature]]\nid = \"x\"\nname = \"X\"\ndefault_enabled = \"yes\"\nhidden = true\n"),
                   &m),
              "");
    ASSERT_EQ(m.options.size(), 2u);
    // The default is read as text, so the bare true is passed over and false is used. The string
    // "yes" in the table above has the right type but a wrong value, and that is an error.
    EXPECT_EQ(m.options[0].default_value, "false");  // a TOML boolean is of another type
    EXPECT_EQ(m.options[0].group, "General");
    EXPECT_EQ(m.options[1].kind, OPTION_KIND_INTEGER);
    EXPECT_EQ(m.options[1].default_value, "9");
    EXPECT_EQ(m.options[1].step, 3);
    ASSERT_EQ(m.features.size(), 2u);
    EXPECT_FALSE(m.features[1].default_enabled);  // lenient: a string reads as false
    EXPECT_TRUE(m.features[1].hidden);

    // Without [[feature]] every option belongs to "legacy"; its feature key is not read.
    ASSERT_EQ(load(legacy(1, "", "[[option]]\nfeature = 5\nid = \"a\"\nlabel = \"A\"\ntype = \"boolean\"\n"), &m), "");
    // The option carries feature = 5, which would fail if it were read as a string.
    EXPECT_EQ(m.options[0].feature, "legacy");
}

// Each kind of table has a lowest format that allows it: 3 for constraints, 4 for
// requires_feature, 5 for resources. The rows test each limit from one format below.
TEST_F(ManifestLoad, ResourcesAndConstraints) {
    const std::string res = "[[resource]]\nfeature = \"main\"\nid = \"art\"\nlabel = \"Art\"\n";
    // a and b carry the labels Low and High. The messages on a broken order use the labels, not
    // the ids, so the labels are what the rows expect.
    auto ints = [](const std::string& a, const std::string& b) {
        return "[[option]]\nfeature = \"main\"\nid = \"a\"\nlabel = \"Low\"\ntype = \"integer\"\nmin = 0\nmax = "
               "9\ndefault = " +
               a +
               "\n[[option]]\nfeature = \"main\"\nid = \"b\"\nlabel = \"High\"\ntype = \"integer\"\nmin = 0\nmax = "
               "9\ndefault = " +
               b + "\n";
    };
    auto ordered = [](const std::string& direction, const std::string& options) {
        return "[[constraint]]\nfeature = \"main\"\nkind = \"ordered_integer\"\ndirection = \"" + direction +
               "\"\noptions = " + options + "\n";
    };
    auto needs = [](const std::string& body) {
        return "[[constraint]]\nfeature = \"main\"\nkind = \"requires_feature\"\n" + body;
    };
    const std::string extra = "[[feature]]\nid = \"extra\"\nname = \"Extra\"\n" + speed_option("extra");
    // The first row gives an empty [[resource]] table to format 4 and gets the format message, so
    // the format is checked before the keys are read. "folder" is accepted although the refusal of
    // zip speaks of directory. Defaults have to satisfy a constraint already at load: 5 then 3
    // breaks nondecreasing, 3 then 5 breaks nonincreasing. In format 3 an unknown kind is reported
    // as unknown, not as needing format 4.
    run({
        {"resource before format 5, keys unread", featured(4, "[[resource]]\n"), "resources require format_version 5"},
        {"folder resource", featured(5, res + "format = \"folder\"\nrequired = true\n"), ""},
        {"zip resource", featured(5, res + "format = \"zip\"\n"), "resource format must be file or directory"},
        {"resource label empty", featured(5, "[[resource]]\nfeature = \"main\"\nid = \"art\"\nlabel = \"\"\n"),
         "resource label is empty"},
        {"resource twice", featured(5, res + res), "invalid or duplicate resource id"},
        {"resource of unknown feature", featured(5, "[[resource]]\nfeature = \"x\"\nid = \"a\"\nlabel = \"A\"\n"),
         "resource references unknown feature"},
        {"constraint before format 3", featured(2, ints("1", "2") + ordered("nondecreasing", "[\"a\", \"b\"]")),
         "constraints require format_version 3"},
        {"constraint of unknown feature", featured(3, "[[constraint]]\nfeature = \"x\"\nkind = \"ordered_integer\"\n"),
         "constraint references unknown feature"},
        {"ordered ok", featured(3, ints("1", "2") + ordered("nondecreasing", "[\"a\", \"b\"]")), ""},
        {"ordered direction", featured(3, ints("1", "2") + ordered("up", "[\"a\", \"b\"]")),
         "ordered_integer direction must be nondecreasing or nonincreasing"},
        {"ordered one option", featured(3, ints("1", "2") + ordered("nondecreasing", "[\"a\"]")),
         "ordered_integer requires at least two options"},
        {"ordered non-integer option",
         featured(3, ints("1", "2") +
                         "[[option]]\nfeature = \"main\"\nid = \"c\"\nlabel = \"C\"\ntype = \"boolean\"\n" +
                         ordered("nondecreasing", "[\"a\", \"c\"]")),
         "ordered_integer must reference same-feature integer options"},
        {"ordered repeated option", featured(3, ints("1", "2") + ordered("nondecreasing", "[\"a\", \"b\", \"a\"]")),
         "ordered_integer contains a duplicate option"},
        {"ordered defaults break the order", featured(3, ints("5", "3") + ordered("nondecreasing", "[\"a\", \"b\"]")),
         "constraint defaults are invalid: Low must be less than or equal to High"},
        {"ordered defaults, other direction", featured(3, ints("3", "5") + ordered("nonincreasing", "[\"a\", \"b\"]")),
         "constraint defaults are invalid: Low must be greater than or equal to High"},
        {"requires_feature in format 3", featured(3, needs("requires_feature = \"main\"\n")),
         "requires_feature constraints require format_version 4"},
        {"unknown kind in format 3", featured(3, "[[constraint]]\nfeature = \"main\"\nkind = \"sometimes\"\n"),
         "unknown constraint kind"},
        {"requires a feature", featured(4, extra + needs("requires_feature = \"extra\"\n")), ""},
        {"requires an unknown feature", featured(4, needs("requires_feature = \"ghost\"\n")),
         "requires_feature references unknown feature"},
        {"requires an option without value",
         featured(4, extra + needs("requires_feature = \"extra\"\nrequires_option = \"speed\"\n")),
         "requires_feature option constraint requires both requires_option and requires_value"},
        {"requires a value",
         featured(4,
                  extra + needs("requires_feature = \"extra\"\nrequires_option = \"speed\"\nrequires_value = \"2\"\n")),
         ""},
        {"requires an unknown option",
         featured(4, extra + needs("requires_feature = \"extra\"\nrequires_option = \"x\"\nrequires_value = \"2\"\n")),
         "requires_feature references unknown option"},
        {"requires an invalid value",
         featured(4,
                  extra + needs("requires_feature = \"extra\"\nrequires_option = \"speed\"\nrequires_value = \"3\"\n")),
         "requires_feature references invalid option value"},
    });
}

}  // namespace

namespace {

// The table is left open after body, so tests can append payload or condition keys to it. Another
// feature name is passed to check the ownership rule.
std::string patch(const std::string& body, const std::string& feature = "main") {
    return "[[patch]]\nfeature = \"" + feature + "\"\n" + body;
}

// expected is the guard and sets the length: replace has to have as many bytes, and the patch ends
// at its address plus that length. Exactly one payload form is allowed, so having none and having
// two give the same message.
TEST_F(ManifestLoad, PatchTargetsGuardsAndRanges) {
    const std::string lit = "replace = \"0000\"\n";
    // A raw sector has 2352 bytes and its user data 2048. Raw offset 2350 plus 2 bytes ends at
    // 2352 and fits; 3 bytes cross. User offset 2047 plus 2 crosses 2048, while 4094 plus 2 ends
    // at 4096, the end of the second sector. Offset 8796093022208 divided by 2048 is 4294967296,
    // the first sector number that does not fit in 32 bits. For main_exe, 0xFFFFFFFC plus 4 bytes
    // ends with the last 32-bit address, and a fifth byte is too many.
    run({
        {"disc_raw at the sector end",
         featured(1, patch("target = \"disc_raw\"\noffset = 2350\nexpected = \"1234\"\n" + lit)), ""},
        {"disc_raw across sectors",
         featured(1, patch("target = \"disc_raw\"\noffset = 2350\nexpected = \"123456\"\nreplace = \"000000\"\n")),
         "disc patch may not cross a sector boundary"},
        {"disc_user across sectors",
         featured(1, patch("target = \"disc_user\"\noffset = 2047\nexpected = \"1234\"\n" + lit)),
         "disc patch may not cross a sector boundary"},
        {"disc_user inside a later sector",
         featured(1, patch("target = \"disc_user\"\noffset = 4094\nexpected = \"1234\"\n" + lit)), ""},
        {"disc LBA beyond 32 bits",
         featured(1, patch("target = \"disc_user\"\noffset = 8796093022208\nexpected = \"12\"\nreplace = \"00\"\n")),
         "disc patch LBA exceeds runtime index range"},
        {"main_exe at the top",
         featured(
             1,
             patch("target = \"main_exe\"\naddress = 0xFFFFFFFC\nexpected = \"11223344\"\nreplace = \"00000000\"\n")),
         ""},
        {"main_exe past the top",
         featured(
             1,
             patch(
                 "target = \"main_exe\"\naddress = 0xFFFFFFFC\nexpected = \"1122334455\"\nreplace = \"0000000000\"\n")),
         "main_exe patch exceeds 32-bit guest address space"},
        {"main_exe above 32 bits",
         featured(1, patch("target = \"main_exe\"\naddress = 0x100000000\nexpected = \"11\"\nreplace = \"00\"\n")),
         "main_exe patch exceeds 32-bit guest address space"},
        {"target cd", featured(1, patch("target = \"cd\"\noffset = 0\nexpected = \"12\"\nreplace = \"00\"\n")),
         "patch target must be main_exe, disc_raw, or disc_user"},
        {"negative address",
         featured(1, patch("target = \"main_exe\"\naddress = -4\nexpected = \"12\"\nreplace = \"00\"\n")),
         "patch address is negative"},
        {"negative offset", featured(1, patch("target = \"disc\"\noffset = -1\nexpected = \"12\"\nreplace = \"00\"\n")),
         "patch offset is negative"},
        {"address is not the disc key",
         featured(1, patch("target = \"disc_raw\"\naddress = 0\nexpected = \"12\"\nreplace = \"00\"\n")),
         "[error] key \"offset\" not found"},
        {"empty guard", featured(1, patch("target = \"main_exe\"\naddress = 0\nexpected = \" _ \"\nreplace = \"\"\n")),
         "patch expected must be non-empty hex"},
        {"guard not hex",
         featured(1, patch("target = \"main_exe\"\naddress = 0\nexpected = \"12g4\"\nreplace = \"0000\"\n")),
         "patch expected must be non-empty hex"},
        {"replace of another length",
         featured(1, patch("target = \"main_exe\"\naddress = 0\nexpected = \"1234\"\nreplace = \"00\"\n")),
         "patch expected/replace must be equal-length non-empty hex"},
        {"no payload", featured(1, patch("target = \"main_exe\"\naddress = 0\nexpected = \"1234\"\n")),
         "patch requires exactly one of replace, replace_from, or fields"},
        {"two payloads",
         featured(2, std::string(kIntOption) + patch("target = \"main_exe\"\naddress = 0\nexpected = \"1234\"\n" + lit +
                                                     "replace_from = {option = \"n\", encoding = \"u8\"}\n")),
         "patch requires exactly one of replace, replace_from, or fields"},
        {"patch of unknown feature",
         featured(1, patch("target = \"main_exe\"\naddress = 0\nexpected = \"12\"\nreplace = \"00\"\n", "x")),
         "patch references unknown feature"},
    });

    ModManifest m;
    // Offset 4700 plus 2 ends at 4702, before the sector boundary at 4704. The blank in "ab cd" is
    // skipped when the hex is read.
    ASSERT_EQ(
        load(featured(
                 1,
                 patch("target = \"disc\"\noffset = 4700\nexpected = \"ab cd\"\nreplace = \"ef01\"\n") +
                     patch("target = \"main_exe\"\naddress = 0x80010000\nexpected = \"12\"\nreplace = \"34\"\norder = "
                           "7\n") +
                     patch("target = \"disc_user\"\noffset = 0\nexpected = \"12\"\nreplace = \"34\"\norder = \"x\"\n")),
             &m),
        "");
    ASSERT_EQ(m.patches.size(), 3u);
    EXPECT_EQ(m.patches[0].target, PATCH_TARGET_DISC_RAW);  // "disc" is disc_raw
    EXPECT_EQ(m.patches[0].address, 4700u);
    EXPECT_EQ(m.patches[0].expected, (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(m.patches[0].replace, (std::vector<uint8_t>{0xEF, 0x01}));
    // A patch without an order takes its position in the list, 0 for the first. The third has a
    // string as its order and gets position 2 the same way.
    EXPECT_EQ(m.patches[0].order, 0);
    EXPECT_EQ(m.patches[1].order, 7);
    EXPECT_EQ(m.patches[2].order, 2);  // lenient: its position
    EXPECT_EQ(m.patches[2].target, PATCH_TARGET_DISC_USER);
}

// replace_from takes the bytes from the value of an integer option in place of a literal. The
// loader checks the whole range of the option against the encoding, so a manifest that loads has
// no selectable value that fails to fit.
TEST_F(ManifestLoad, ReplaceFrom) {
    // A pair of MIPS instructions, LUI then ORI, linked by using the same register. Their 16-bit
    // immediates are bytes 0 and 1 and bytes 4 and 5. One refusing row changes a single byte, 42
    // to 43, which breaks the link. The pair has to fill its guard exactly and be aligned: address
    // 0x80010002 is not a multiple of 4 and is refused, and so is a guard with four bytes more.
    const std::string lui_ori = "34 12 02 3C 78 56 42 34";
    // All three options are declared in each manifest, so a row can pick one that fits, is too
    // wide or is of the wrong type. The default guard is four bytes at an address that is a
    // multiple of 4.
    auto rf = [](int version, const std::string& table, const std::string& expected = "11223344",
                 const std::string& address = "0x80010000") {
        return featured(version, std::string(kIntOption) + kWideOption + kBoolOption +
                                     patch("target = \"main_exe\"\naddress = " + address + "\nexpected = \"" +
                                           expected + "\"\nreplace_from = {" + table + "}\n"));
    };
    // The default guard has bytes 0 to 3: u16le at offset 2 takes 2 and 3, at offset 3 it would
    // need byte 4. Option n with addend 1 reaches 256 and with -1 starts at -1; neither fits u8.
    // Of two unknown keys the smaller is reported, beta before zeta, although the text has zeta
    // first. The MIPS encoding in format 2 gets the format message even though its four-byte guard
    // would be refused as well.
    run({
        {"format 1", rf(1, "option = \"w\", encoding = \"u16le\""), "replace_from requires format_version 2"},
        {"u16le at offset 2", rf(2, "option = \"w\", encoding = \"u16le\", offset = 2"), ""},
        {"u16le at offset 3", rf(2, "option = \"w\", encoding = \"u16le\", offset = 3"),
         "replace_from value exceeds expected byte range"},
        {"offset past the guard", rf(2, "option = \"n\", encoding = \"u8\", offset = 5"),
         "replace_from value exceeds expected byte range"},
        {"unknown key", rf(2, "option = \"w\", encoding = \"u16le\", scale = 2"),
         "replace_from has unknown field: scale"},
        {"first unknown key in byte order", rf(2, "zeta = 1, option = \"w\", encoding = \"u8\", beta = 2"),
         "replace_from has unknown field: beta"},
        {"negative offset", rf(2, "option = \"n\", encoding = \"u8\", offset = -1"),
         "replace_from offset must not be negative"},
        {"u24", rf(2, "option = \"n\", encoding = \"u24\""), "replace_from encoding is unsupported"},
        {"MIPS in format 2", rf(2, "option = \"w\", encoding = \"mips_lui_ori_u32\""),
         "typed MIPS encodings and omit_when_default require format_version 3"},
        {"omit_when_default in format 2", rf(2, "option = \"n\", encoding = \"u8\", omit_when_default = true"),
         "typed MIPS encodings and omit_when_default require format_version 3"},
        {"omit_when_default in format 3", rf(3, "option = \"n\", encoding = \"u8\", omit_when_default = true"), ""},
        {"boolean option", rf(2, "option = \"b\", encoding = \"u8\""),
         "replace_from must reference a same-feature integer option"},
        {"unknown option", rf(2, "option = \"zz\", encoding = \"u8\""),
         "replace_from must reference a same-feature integer option"},
        {"addend past u8", rf(2, "option = \"n\", encoding = \"u8\", addend = 1"),
         "replace_from option range/addend does not fit encoding"},
        {"negative addend", rf(2, "option = \"n\", encoding = \"u8\", addend = -1"),
         "replace_from option range/addend does not fit encoding"},
        {"linked LUI/ORI", rf(3, "option = \"w\", encoding = \"mips_lui_ori_u32\"", lui_ori), ""},
        {"ORI into another register",
         rf(3, "option = \"w\", encoding = \"mips_lui_ori_u32\"", "34 12 02 3C 78 56 43 34"),
         "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
        {"unaligned pair, checked first",
         rf(3, "option = \"w\", encoding = \"mips_lui_ori_u32\"", "34 12 02 3C 78 56 43 34", "0x80010002"),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without "
         "an addend"},
        {"pair with an addend", rf(3, "option = \"w\", encoding = \"mips_lui_ori_u32\", addend = 1", lui_ori),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without "
         "an addend"},
        {"pair in a longer guard", rf(3, "option = \"w\", encoding = \"mips_lui_ori_u32\"", lui_ori + " 00 00 00 00"),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without "
         "an addend"},
        {"not a table",
         featured(2, std::string(kIntOption) +
                         patch("target = \"main_exe\"\naddress = 0\nexpected = \"12\"\nreplace_from = 3\n")),
         "[error] toml::value::as_table(): bad_cast to table"},
    });

    ModManifest m;
    ASSERT_EQ(
        load(rf(3, "option = \"w\", encoding = \"u16le\", offset = 2, addend = -0, omit_when_default = true"), &m), "");
    const ManifestPatch& p = m.patches.at(0);
    EXPECT_EQ(p.value_option, "w");
    EXPECT_EQ(p.value_encoding, VALUE_ENCODING_U16LE);
    EXPECT_EQ(p.value_offset, 2u);
    EXPECT_TRUE(p.omit_when_default);
    EXPECT_TRUE(p.replace.empty());
}

// fields splits one patch into several writes within the same guard. Each field is either a
// literal or an option value; bytes may be left uncovered but not covered twice. A lone addend
// marks a field as an option value and asks for option and encoding, while a lone offset marks it
// as neither.
TEST_F(ManifestLoad, SparseFields) {
    // The same linked pair as in ReplaceFrom. The default guard 11223344 is no such pair, which is
    // what the row on an unlinked guard relies on.
    const std::string lui_ori = "34 12 02 3C 78 56 42 34";
    auto sparse = [](int version, const std::string& fields, const std::string& expected = "11223344",
                     const std::string& address = "0x80010000") {
        return featured(version, std::string(kIntOption) + kWideOption + kBoolOption +
                                     patch("target = \"main_exe\"\naddress = " + address + "\nexpected = \"" +
                                           expected + "\"\nfields = [" + fields + "]\n"));
    };
    // A literal of two bytes takes 0 and 1: u16le at 2 fits beside it, u8 at 1 overlaps. The MIPS
    // pair takes just its immediates, bytes 0, 1, 4 and 5, so a u16le fits at 2 between them,
    // while a byte at 5 collides. A u32le at offset 1 would need bytes 1 to 4 of a guard that ends
    // at 3, and a two-byte literal at 3 fails likewise.
    run({
        {"format 3", sparse(3, "{offset = 0, replace = \"00\"}"), "sparse patch fields require format_version 4"},
        {"empty list", sparse(4, ""), "sparse patch fields must not be empty"},
        {"literal then u16le",
         sparse(4, "{offset = 0, replace = \"0000\"}, {offset = 2, option = \"w\", encoding = \"u16le\"}"), ""},
        {"literal then overlapping u8",
         sparse(4, "{offset = 0, replace = \"0000\"}, {offset = 1, option = \"n\", encoding = \"u8\"}"),
         "sparse patch fields overlap"},
        {"MIPS pair and u16le between its immediates",
         sparse(4,
                "{offset = 0, option = \"w\", encoding = \"mips_lui_ori_u32\"}, {offset = 2, option = \"w\", encoding "
                "= \"u16le\"}",
                lui_ori),
         ""},
        {"MIPS pair and a byte on its second immediate",
         sparse(4,
                "{offset = 0, option = \"w\", encoding = \"mips_lui_ori_u32\"}, {offset = 5, option = \"n\", encoding "
                "= \"u8\"}",
                lui_ori),
         "sparse patch fields overlap"},
        {"only addend", sparse(4, "{addend = 1}"), "sparse dynamic field requires option and encoding"},
        {"nothing", sparse(4, "{offset = 1}"),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"replace and addend", sparse(4, "{replace = \"00\", addend = 1}"),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"unknown key", sparse(4, "{replace = \"00\", width = 1}"), "sparse patch field has unknown field: width"},
        {"negative offset", sparse(4, "{offset = -1, replace = \"00\"}"),
         "sparse patch field offset must not be negative"},
        {"empty literal", sparse(4, "{replace = \"\"}"), "sparse patch literal field must be non-empty hex"},
        {"bad encoding", sparse(4, "{option = \"n\", encoding = \"u12\"}"),
         "sparse dynamic field encoding is unsupported"},
        {"boolean option", sparse(4, "{option = \"b\", encoding = \"u8\"}"),
         "sparse dynamic field must reference a same-feature integer option"},
        {"does not fit", sparse(4, "{option = \"w\", encoding = \"u8\"}"),
         "sparse dynamic field option range/addend does not fit encoding"},
        {"MIPS off alignment",
         sparse(4, "{offset = 0, option = \"w\", encoding = \"mips_lui_ori_u32\"}", lui_ori, "0x80010002"),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"MIPS over an unlinked guard", sparse(4, "{offset = 0, option = \"w\", encoding = \"mips_lui_ori_u32\"}"),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"literal past the guard", sparse(4, "{offset = 3, replace = \"0000\"}"),
         "sparse patch field exceeds expected guard"},
        {"u32 past the guard", sparse(4, "{offset = 1, option = \"w\", encoding = \"u32le\"}"),
         "sparse patch field exceeds expected guard"},
    });
    ModManifest m;
    ASSERT_EQ(
        load(
            sparse(4, "{offset = 0, replace = \"aa\"}, {offset = 2, option = \"w\", encoding = \"u16le\", addend = 0}"),
            &m),
        "");
    const ManifestPatch& p = m.patches.at(0);
    // Byte 1 of the four-byte guard belongs to neither field, and the manifest still loads. The
    // fields keep their order from the text.
    ASSERT_EQ(p.fields.size(), 2u);
    EXPECT_EQ(p.fields[0].replace, std::vector<uint8_t>{0xAA});
    EXPECT_EQ(p.fields[1].option, "w");
    EXPECT_EQ(p.fields[1].encoding, VALUE_ENCODING_U16LE);
    EXPECT_EQ(p.fields[1].offset, 2u);
}

// A patch may carry conditions in two forms, the pair when_option and when_value or the table
// when; both are merged, so the same key must not ask for two values. when_integer is a separate
// test that compares an integer option with a number.
TEST_F(ManifestLoad, ConditionsAndIntegerConditions) {
    const std::string opts = std::string(kIntOption) + speed_option();
    auto cond = [&](int version, const std::string& extra) {
        return featured(
            version, opts + patch("target = \"main_exe\"\naddress = 0\nexpected = \"12\"\nreplace = \"34\"\n" + extra));
    };
    const std::string stepped =
        "[[option]]\nfeature = \"main\"\nid = \"s\"\nlabel = \"S\"\ntype = \"integer\"\n"
        "min = 0\nmax = 10\nstep = 5\ndefault = 0\n";
    auto wi = [&](int version, const std::string& table) {
        return featured(version,
                        stepped + patch("target = \"main_exe\"\naddress = 0\nexpected = \"12\"\nreplace = \"34\"\n"
                                        "when_integer = {" +
                                        table + "}\n"));
    };
    // lt with 3 makes sense on the grid 0, 5, 10: 0 passes, 5 and 10 do not. eq 3 could not be
    // true for any selectable value and ne 3 could not be false, so both are refused. The bounds
    // are checked for lt and gt as well: 11 is above the maximum 10 and -1 below the minimum 0.
    // Values in when are strings even for integers, so n = 7 without quotes is a library error.
    run({
        {"half a legacy condition", cond(1, "when_option = \"speed\"\n"),
         "patch condition requires both when_option and when_value"},
        {"conflicting conditions", cond(1, "when_option = \"speed\"\nwhen_value = \"2\"\nwhen = {speed = \"3\"}\n"),
         "patch has conflicting conditions for speed"},
        {"agreeing conditions", cond(1, "when_option = \"speed\"\nwhen_value = \"2\"\nwhen = {speed = \"2\"}\n"), ""},
        {"unknown option", cond(1, "when = {ghost = \"1\"}\n"), "patch references unknown option"},
        {"value the option refuses", cond(1, "when = {speed = \"9\"}\n"), "patch condition has invalid option value"},
        {"integer value off the grid", cond(1, "when = {n = \"007\"}\n"), "patch condition has invalid option value"},
        {"non-string condition", cond(1, "when = {n = 7}\n"), "[error] toml::value::as_string(): bad_cast to string"},
        {"lt off the step grid", wi(4, "option = \"s\", op = \"lt\", value = 3"), ""},
        {"eq off the step grid", wi(4, "option = \"s\", op = \"eq\", value = 3"),
         "when_integer equality value is not selectable"},
        {"ne off the step grid", wi(4, "option = \"s\", op = \"ne\", value = 3"),
         "when_integer equality value is not selectable"},
        {"format 3", wi(3, "option = \"s\", op = \"lt\", value = 3"), "when_integer requires format_version 4"},
        {"unknown key", wi(4, "option = \"s\", op = \"lt\", value = 3, mask = 1"),
         "when_integer has unknown field: mask"},
        {"bad op", wi(4, "option = \"s\", op = \"<\", value = 3"), "when_integer op must be eq, ne, lt, le, gt, or ge"},
        {"unknown option", wi(4, "option = \"q\", op = \"lt\", value = 3"),
         "when_integer must reference a same-feature integer option"},
        {"above max", wi(4, "option = \"s\", op = \"lt\", value = 11"), "when_integer value is outside option bounds"},
        {"below min", wi(4, "option = \"s\", op = \"gt\", value = -1"), "when_integer value is outside option bounds"},
    });

    ModManifest m;
    ASSERT_EQ(load(cond(1, "when = {speed = \"2\", n = \"5\"}\n"), &m), "");
    const ManifestPatch& p = m.patches.at(0);
    EXPECT_EQ(p.conditions, (ManifestConditions{{"n", "5"}, {"speed", "2"}}));
    // This single pair of fields can hold just one of the two conditions. The text names speed
    // first, but n comes first in key order.
    EXPECT_EQ(p.when_option, "n");  // the smallest key
    EXPECT_EQ(p.when_value, "5");
    // m still holds the manifest loaded above. The new load has to replace its contents, so patch
    // 0 is now the one with when_integer.
    ASSERT_EQ(load(wi(4, "option = \"s\", op = \"ge\", value = 5"), &m), "");
    EXPECT_TRUE(m.patches.at(0).has_when_integer);
    EXPECT_EQ(m.patches.at(0).when_integer_op, INTEGER_OP_GE);
    EXPECT_EQ(m.patches.at(0).when_integer_value, 5);
}

// The loader reads each overlay file, hashes it and records its size, so a wrong, empty or missing
// payload stops the manifest from loading.
TEST_F(ManifestLoad, OverlaysReadAndHashTheirPayload) {
    const std::string payload = "overlay payload bytes";
    tmp.write("pkg/data/over.bin", payload);
    tmp.write("pkg/empty.bin", "");
    const std::string sha = sha256_hex(bytes_of(payload));
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An empty hash argument means the right one. Offset 4704 is twice 2352, the start of the
    // third raw sector.
    auto overlay = [&](const std::string& body, const std::string& file = "data/over.bin",
                       const std::string& hash = "") {
        return "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_raw\"\noffset = 4704\nfile = \"" + file +
               "\"\nsha256 = \"" + (hash.empty() ? sha : hash) + "\"\n" + body;
    };
    // Like featured, but the target leaves out disc_sha256, which an overlay in a feature package
    // needs on every target.
    const std::string no_disc_hash =
        "format_version = 4\nid = \"pack\"\nversion = \"1.0.0\"\nname = \"Pack\"\n"
        "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n";
    const std::string missing = (tmp.path() / "pkg" / "data" / "gone.bin").string();
    // Two rows leave out the file and the hash and still get their own message, so feature and
    // offset are checked before a payload is looked for. Overlays do not accept the name disc,
    // which patches do take for disc_raw. In that row replace and find run on two equal strings,
    // so the position from one is valid in the other. when_feature refuses unknown keys and needs
    // enabled to be given; there is no default for it.
    run({
        {"an overlay", featured(1, overlay("")), ""},
        {"legacy package", legacy(1, "", overlay("")), "disc overlays require explicit [[feature]] ownership"},
        {"target disc", featured(1, overlay("").replace(overlay("").find("disc_raw"), 8, "disc")),
         "overlay target must be disc_raw or disc_user"},
        {"negative offset", featured(1, "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = -1\n"),
         "overlay offset is negative"},
        {"unknown feature", featured(1, "[[overlay]]\nfeature = \"x\"\n"), "overlay references unknown feature"},
        {"file outside the package", featured(1, overlay("", "../over.bin")), "overlay file path is unsafe"},
        {"upper-case hash", featured(1, overlay("", "data/over.bin", upper)),
         "overlay hashes must be lowercase SHA-256"},
        {"bad expected hash", featured(1, overlay("expected_sha256 = \"abc\"\n")),
         "overlay hashes must be lowercase SHA-256"},
        {"other payload", featured(1, overlay("", "data/over.bin", std::string(64, '0'))),
         "overlay payload checksum failed"},
        {"missing payload", featured(1, overlay("", "data/gone.bin")), "cannot open " + missing + ": No such file or directory"},
        {"empty payload", featured(1, overlay("", "empty.bin")), "overlay payload is empty"},
        {"target without disc hash", no_disc_hash + overlay(""),
         "feature disc overlays require an exact disc_sha256 on every [[target]]"},
        {"when_feature in format 3",
         featured(3, overlay("when_feature = {package = \"p\", feature = \"f\", enabled = true}\n")),
         "overlay when_feature requires format_version 4"},
        {"when_feature unknown key",
         featured(4, overlay("when_feature = {package = \"p\", feature = \"f\", enabled = true, version = \"1\"}\n")),
         "overlay when_feature has unknown field: version"},
        {"when_feature bad id",
         featured(4, overlay("when_feature = {package = \"P\", feature = \"f\", enabled = true}\n")),
         "overlay when_feature references an invalid id"},
        {"when_feature without enabled", featured(4, overlay("when_feature = {package = \"p\", feature = \"f\"}\n")),
         "[error] key \"enabled\" not found"},
        {"overlay condition", featured(1, speed_option() + overlay("when_option = \"speed\"\n")),
         "overlay condition requires both when_option and when_value"},
    });

    ModManifest m;
    ASSERT_EQ(
        load(
            featured(4, overlay("when_feature = {package = \"other\", feature = \"f\", enabled = false}\norder = 3\n")),
            &m),
        "");
    const ManifestOverlay& o = m.overlays.at(0);
    EXPECT_EQ(o.file, tmp.path() / "pkg" / "data" / "over.bin");
    EXPECT_EQ(o.size, payload.size());
    EXPECT_EQ(o.offset, 4704u);
    EXPECT_EQ(o.sha256, sha);
    EXPECT_TRUE(o.has_when_feature);
    EXPECT_EQ(o.when_feature_package, "other");
    EXPECT_FALSE(o.when_feature_enabled);
    EXPECT_EQ(o.order, 3);
}

// Plug-ins need features, derived discs forbid them: the two belong to opposite styles of package.
// A derived disc has its conditions checked against the options filed under legacy.
TEST_F(ManifestLoad, PluginsAndDerivedDiscs) {
    const std::string plugin = "[[plugin]]\nfeature = \"main\"\nid = \"psx.cd-speed\"\n";
    // A well-formed hash that does not belong to delta.vcdiff. The manifest loads all the same, so
    // the loader checks the form of patch_sha256 and the presence of the file, but not its
    // content, unlike for overlays.
    const std::string h(64, 'b');
    auto derived = [&](const std::string& patch_path, const std::string& extra = "") {
        return "[[derived_disc]]\npatch = \"" + patch_path + "\"\npatch_sha256 = \"" + h +
               "\"\noutput_size = 100\noutput_sha256 = \"" + h + "\"\n" + extra;
    };
    tmp.write("pkg/delta.vcdiff", "delta");
    // Writing a file below it turns dir.vcdiff into a folder, for the row that expects an asset
    // that is not a regular file to count as missing.
    tmp.write("pkg/dir.vcdiff/x", "not a file");
    // The rows on size and hash edit the finished text: 100 occurs first in output_size, and h
    // first in patch_sha256, so these are the parts replaced. A missing file is named as the
    // manifest spells it, with ./ in front. A boolean option takes true or false, so the condition
    // maybe is refused. A plug-in id starting with a dot is refused, and "C:" in front of a path
    // counts as unsafe.
    run({
        {"plug-in in format 5", featured(5, plugin), ""},
        {"plug-in in format 4", featured(4, plugin), "plugins require format_version 5"},
        {"plug-in in a legacy package", legacy(5, "", plugin), "plugins require explicit [[feature]] ownership"},
        {"plug-in id", featured(5, "[[plugin]]\nfeature = \"main\"\nid = \".psx\"\n"), "invalid plugin id"},
        {"plug-in of unknown feature", featured(5, "[[plugin]]\nfeature = \"z\"\nid = \"psx.pgxp\"\n"),
         "plugin references unknown feature"},
        {"plug-in condition", featured(5, plugin + "when = {ghost = \"1\"}\n"), "plugin references unknown option"},
        {"derived disc", legacy(1, "", derived("delta.vcdiff")), ""},
        {"derived disc in a feature package", featured(1, derived("delta.vcdiff")),
         "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
        {"missing delta", legacy(1, "", derived("./nope.vcdiff")),
         "derived_disc patch asset is missing: ./nope.vcdiff"},
        {"delta is a folder", legacy(1, "", derived("dir.vcdiff")), "derived_disc patch asset is missing: dir.vcdiff"},
        {"other kind", legacy(1, "", derived("delta.vcdiff", "kind = \"bsdiff\"\n")),
         "derived_disc kind must be vcdiff"},
        {"unsafe delta path", legacy(1, "", derived("C:delta.vcdiff")), "derived_disc patch path is unsafe"},
        {"output size 0", legacy(1, "", derived("delta.vcdiff").replace(derived("delta.vcdiff").find("100"), 3, "0")),
         "derived_disc output_size must be positive"},
        {"hash",
         legacy(1, "", derived("delta.vcdiff").replace(derived("delta.vcdiff").find(h), 64, std::string(64, 'B'))),
         "derived_disc hashes must be lowercase SHA-256"},
        {"derived condition on legacy options",
         legacy(1, "",
                "[[option]]\nid = \"lang\"\nlabel = \"L\"\ntype = \"boolean\"\n" +
                    derived("delta.vcdiff", "when = {lang = \"maybe\"}\n")),
         "derived_disc condition has invalid option value"},
    });
    ModManifest m;
    ASSERT_EQ(load(legacy(1, "",
                          "[[option]]\nid = \"lang\"\nlabel = \"L\"\ntype = \"boolean\"\n" +
                              derived("delta.vcdiff", "when_option = \"lang\"\nwhen_value = \"true\"\n")),
                   &m),
              "");
    const ManifestDerivedDisc& d = m.derived_discs.at(0);
    EXPECT_EQ(d.kind, "vcdiff");
    EXPECT_EQ(d.patch, tmp.path() / "pkg" / "delta.vcdiff");
    EXPECT_EQ(d.output_size, 100);
    EXPECT_EQ(d.when_option, "lang");
    EXPECT_EQ(d.when_value, "true");
    // order = 9 follows the second [[plugin]] table and therefore belongs to that one; the first
    // falls back to its position 0.
    ASSERT_EQ(load(featured(5, plugin + plugin + "order = 9\n"), &m), "");
    ASSERT_EQ(m.plugins.size(), 2u);  // ids need not be unique
    EXPECT_EQ(m.plugins[0].order, 0);
    EXPECT_EQ(m.plugins[1].order, 9);
}

}  // namespace

namespace {

// The path a package takes before installation: archive, directory,
// extraction into a staging folder, then the manifest read from there with
// its overlay payload hashed.
TEST(ModPackage, ArchiveExtractsToALoadableManifest) {
    ModTempDir tmp;
    // 3003 bytes in all. The different text at the end shows up a payload that was cut short,
    // since the hash would no longer match.
    const std::vector<uint8_t> payload = bytes_of(std::string(3000, 'P') + "end");
    // Four backslashes in the C++ text are two in the TOML text and one in the value. The archive
    // names its entry with the same single backslash, and both have to come out as data.bin inside
    // the folder payload.
    const std::string manifest = featured(5,
                                          "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 2048\n"
                                          "file = \"payload\\\\data.bin\"\nsha256 = \"" +
                                              sha256_hex(payload) +
                                              "\"\n"
                                              "[[plugin]]\nfeature = \"main\"\nid = \"psx.fast-loading\"\n");
    const std::vector<uint8_t> zip = build_zip({ZipSpec("manifest.toml", bytes_of(manifest), 8), ZipSpec("payload/"),
                                                ZipSpec("payload\\data.bin", payload, 8)});
    std::vector<ZipEntry> entries;
    std::string error;
    ASSERT_TRUE(zip_read_directory(zip, &entries, &error)) << error;
    const std::filesystem::path stage = tmp.path() / ".staging" / "pack";
    ASSERT_TRUE(zip_extract_all(zip, entries, stage, &error)) << error;
    ModManifest m;
    // Loading hashes the extracted payload against the manifest, so this also proves that the
    // extraction restored the bytes.
    ASSERT_TRUE(load_mod_manifest(stage / "manifest.toml", &m, &error)) << error;
    EXPECT_EQ(m.package_dir, stage);
    ASSERT_EQ(m.overlays.size(), 1u);
    EXPECT_EQ(m.overlays[0].file, stage / "payload" / "data.bin");
    EXPECT_EQ(m.overlays[0].size, payload.size());
    ASSERT_EQ(m.plugins.size(), 1u);
    // The target's game id * accepts ANY-GAME, but its disc hash must equal the given one: 64
    // times a matches, 64 times c does not.
    EXPECT_TRUE(manifest_matches_target(m, "ANY-GAME", "", kDisc));
    EXPECT_FALSE(manifest_matches_target(m, "ANY-GAME", "", std::string(64, 'c')));
}

}  // namespace
