// The mod plan resolver: canonical texts and plan ids pinned for small
// stores, every message of selection, validation, payload collection and the
// collision checks, and the order rules that decide which problem is named.
#include "mods/mod_resolve.h"
#include "mods/mod_version.h"
#include "mods/mod_zip.h"
#include "store_fixture.h"

#include <fstream>

namespace {

namespace fs = std::filesystem;

// The 64 characters match the length of a SHA-256 in hex. resolve() passes this value as the
// mounted disc unless told otherwise, so a manifest target naming kDisc applies, while one naming
// 64 times 'e' is refused as another image.
const std::string kDisc(64, 'd');

// A manifest with an explicit target; `disc` names the disc it is made for.
std::string manifest(const std::string& id, const std::string& version, const std::string& body,
                     int format = 5, const std::string& root_keys = "", const std::string& disc = "") {
    // root_keys has to stand before [[target]]: in TOML a key belongs to the last opened table, so
    // conflicts or resolver written after it would become keys of the target.
    std::string text = "format_version = " + std::to_string(format) + "\nid = \"" + id + "\"\nversion = \"" +
                       version + "\"\nname = \"" + id + "\"\n" + root_keys + "[[target]]\ngame_id = \"*\"\n";
    // Added while [[target]] is still the open table, so the key lands there. For the same reason
    // body has to start with a table header of its own.
    if (!disc.empty()) text += "disc_sha256 = \"" + disc + "\"\n";
    return text + body;
}

// The text opens with its own table header and ends with a newline, so it can be joined with other
// table texts in a manifest body.
std::string dependency(const std::string& id, const std::string& range = "*") {
    return "[[dependency]]\nid = \"" + id + "\"\nversion = \"" + range + "\"\n";
}

// The main_exe target is located by address, the disc targets by offset. extra is appended inside
// the same [[patch]] table, so it can carry further keys such as "order = -1\n".
std::string patch(const std::string& target, uint64_t where, const std::string& expected, const std::string& replace,
                  const std::string& extra = "") {
    char addr[32];
    // The location is written in decimal, so 0x80010010 appears in the manifest as 2147549200. The
    // cast matches %llu on platforms where uint64_t is not unsigned long long; 20 digits and the
    // terminator fit the 32 bytes.
    std::snprintf(addr, sizeof addr, "%llu", static_cast<unsigned long long>(where));
    return "[[patch]]\ntarget = \"" + target + "\"\n" + (target == "main_exe" ? "address" : "offset") + " = " + addr +
           "\nexpected = \"" + expected + "\"\nreplace = \"" + replace + "\"\n" + extra;
}

std::string plugin(const std::string& feature, const std::string& id) {
    return "[[plugin]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\n";
}

// The digest is computed from payload, so the manifest agrees with the package only if the zip
// entry named by file holds the same bytes. PayloadCollectionMessages breaks that agreement on
// purpose after installation.
std::string overlay(const std::string& feature, const std::string& target, uint64_t offset, const std::string& file,
                    const std::string& payload) {
    return "[[overlay]]\nfeature = \"" + feature + "\"\ntarget = \"" + target + "\"\noffset = " +
           std::to_string(offset) + "\nfile = \"" + file + "\"\nsha256 = \"" + sha256_hex(bytes_of(payload)) + "\"\n";
}

// Fixture for the resolver tests. A test installs manifests with add(), sets the choices in
// m.states through enable(), feature() or directly, then calls resolve(), which reads the store
// and the states afresh on each call.
class ModResolve : public ModStore {
protected:
    // Installs and fails the test on refusal.
    void add(const std::string& manifest_text, std::vector<ZipSpec> extra = {}) {
        // install() returns the refusal text, empty on success. count_ gives each archive its own
        // name. ASSERT leaves only add(), not the calling test, so after a refusal the test still
        // runs on and may show follow-up failures.
        ASSERT_EQ(install("p" + std::to_string(++count_) + ".zip", manifest_text, std::move(extra)), "");
    }
    // Sets the package-wide switch and creates the state entry if there is none. It is meant for
    // packages without [[feature]] tables, whose contents are reported under the feature name
    // "legacy".
    void enable(const std::string& id) { m.states[id].enabled = true; }
    void feature(const std::string& id, const std::string& f, bool on) {
        // The switch is stored together with explicit_choice, which lets a test turn off a feature
        // whose manifest default is on, as with addon/y.
        m.states[id].features[f].enabled = on;
        m.states[id].features[f].explicit_choice = true;
    }
    ModPlan resolve(const std::string& disc = kDisc) {
        // Besides resolving, this checks a rule in each test that uses it: a plan is valid exactly
        // when it has no errors, and an invalid plan carries no id and no contents. conflicts is
        // left out of the check because it stays filled on failure to describe the collisions.
        ModPlan plan;
        resolve_mod_plan(m, plan, "demo", "", disc);
        EXPECT_EQ(plan.valid, plan.errors.empty());
        if (!plan.valid) {
            EXPECT_TRUE(plan.plan_id.empty() && plan.packages.empty() && plan.patches.empty() &&
                        plan.overlays.empty() && plan.derived_discs.empty() && plan.plugins.empty() &&
                        plan.resources.empty());
        }
        return plan;
    }
    // Keeps the plan's own order, so comparing the result also checks the dependency order.
    std::vector<std::string> ids(const ModPlan& plan) {
        std::vector<std::string> out;
        for (const auto& p : plan.packages) out.push_back(p->id);
        return out;
    }
    int count_ = 0;
};

using Errors = std::vector<std::string>;

// ---- canonical text and plan id ----

TEST_F(ModResolve, CanonicalTextAndPlanIdOfAPluginAndPatchPlan) {
    // A format 3 package without features: its option and patches appear under "legacy". The patch
    // at 0x80010010 is listed before the one at 0x80010000, so the expected order is not by
    // address. The second patch takes its byte from speed, set to 3 below, which gives 00>03.
    add(manifest("base", "1.2.0",
                 "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 1\nmax = 4\ndefault = 2\n" +
                     patch("main_exe", 0x80010010, "aabb", "ccdd", "order = -1\n") +
                     "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\n"
                     "replace_from = {option = \"speed\", encoding = \"u8\"}\n",
                 3));
    // The range ^1.0.0 accepts base 1.2.0. The sparse patch guards 18 bytes (36 hex digits), and
    // its u16le field at offset 16 fills exactly the last two. The fields are declared as 16 then
    // 2 to show that the canonical text sorts them by offset.
    add(manifest("addon", "0.9.0",
                 dependency("base", "^1.0.0") + feature_table("x") + feature_table("y", true) +
                     "[[option]]\nfeature = \"x\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\nmin = 0\n"
                     "max = 65535\ndefault = 7\n"
                     "[[option]]\nfeature = \"y\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"a\"\n"
                     "choice = [{value = \"a\", label = \"A\"}, {value = \"b\", label = \"B\"}]\n"
                     "[[patch]]\nfeature = \"x\"\ntarget = \"disc_user\"\noffset = 0\nexpected = \"" +
                     std::string(36, '0') +
                     "\"\nfields = [{offset = 16, option = \"level\", encoding = \"u16le\"}, {offset = 2, replace = "
                     "\"ff\"}]\n" +
                     plugin("x", "psx.pgxp") + "[[resource]]\nfeature = \"x\"\nid = \"rom\"\nlabel = \"ROM\"\n"));
    enable("base");
    m.states["base"].values["speed"] = "3";
    // Only features are switched for addon, there is no enable() call: one enabled feature is
    // enough to bring a package with feature tables into the plan.
    feature("addon", "x", true);
    feature("addon", "y", false);
    m.states["addon"].features["x"].values["level"] = "2826";  // 0x0b0a
    m.states["addon"].features["y"].values["mode"] = "b";
    m.states["addon"].features["x"].resources["rom"] = "/roms/game.bin";

    const ModPlan plan = resolve();
    ASSERT_TRUE(plan.valid) << plan.errors[0];
    EXPECT_EQ(ids(plan), (std::vector<std::string>{"base", "addon"}));  // dependency before id order
    // The order is part of the format: source disc, then each package with its features and their
    // options, then patches, plug-ins and resources. Addresses and offsets are hex without prefix,
    // so field offset 16 reads 10, and level 2826 = 0x0b0a is stored low byte first as 0a0b.
    const std::string golden = "source_disc=" + kDisc +
                               "\n"
                               "base@1.2.0\n"
                               "feature:legacy=enabled\n"
                               "feature:legacy:speed=3\n"
                               "addon@0.9.0\n"
                               "feature:x=enabled\n"
                               "feature:x:level=2826\n"
                               "feature:y=disabled\n"
                               "feature:y:mode=b\n"
                               "main_exe@80010010:aabb>ccdd:base:legacy\n"
                               "main_exe@80010000:00>03:base:legacy\n"
                               "sparse_disc_user@0:guard=" +
                               std::string(36, '0') +
                               ":owned=2=ff,10=0a0b,:addon:x\n"
                               "plugin:psx.pgxp:addon:x\n"
                               "resource:addon:x:rom=/roms/game.bin\n";
    // The text is rebuilt from the resolved plan and the current states, so a state changed
    // between resolve() and this call would show up in it.
    EXPECT_EQ(plan_canonical_text(plan.packages, m.states, plan.patches, plan.overlays, plan.derived_discs,
                                  plan.plugins, plan.resources, kDisc),
              golden);
    // Pins the id itself. The slightest change of the canonical text, even a separator, gives
    // another id, so a failure here with the text check passing points to the hashing step.
    EXPECT_EQ(plan.plan_id, "e6c29722a958327cb96acb97b9a362d71a39a18194289cee4e99778e3bd38c53");

    // An option of a disabled feature is part of the id.
    m.states["addon"].features["y"].values["mode"] = "a";
    // Only the line feature:y:mode changes, from b to a, while y stays disabled and contributes no
    // patch.
    EXPECT_NE(resolve().plan_id, plan.plan_id);
}

TEST_F(ModResolve, CanonicalTextOfOverlaysAndDerivedDiscs) {
    const std::string payload = "overlay bytes";
    // The manifest is tied to kDisc, the disc resolve() passes by default. Offset 0x930 comes back
    // in the canonical line as 930, in hex without a prefix.
    add(manifest("ov", "1.0.0", feature_table("main", true) + overlay("main", "disc_raw", 0x930, "data/ov.bin", payload),
                 5, "", kDisc),
        {ZipSpec("data/ov.bin", bytes_of(payload))});
    // A format 1 package with no disc of its own in the target. Both digests and the size reach
    // the canonical line as declared, the size in decimal.
    add(manifest("dd", "2.0.0",
                 "[[derived_disc]]\npatch = \"data/p.vcdiff\"\npatch_sha256 = \"" + std::string(64, '1') +
                     "\"\noutput_size = 1234567\noutput_sha256 = \"" + std::string(64, '2') + "\"\n",
                 1),
        {ZipSpec("data/p.vcdiff", bytes_of("delta"))});
    enable("dd");  // "ov" has no state entry: its default_enabled feature is on
    const ModPlan plan = resolve();
    ASSERT_TRUE(plan.valid) << plan.errors[0];
    ASSERT_EQ(plan.overlays.size(), 1u);
    // The plan holds the file's bytes themselves, not a path, so whoever applies the overlay need
    // not read the package directory again.
    EXPECT_EQ(plan.overlays[0].payload, bytes_of(payload));
    // dd comes before ov although it was installed second: without a dependency between them,
    // packages go by id. Overlays are written before derived discs whatever the package order.
    EXPECT_EQ(plan_canonical_text(plan.packages, m.states, plan.patches, plan.overlays, plan.derived_discs,
                                  plan.plugins, plan.resources, kDisc),
              "source_disc=" + kDisc + "\ndd@2.0.0\nfeature:legacy=enabled\nov@1.0.0\nfeature:main=enabled\n" +
                  "disc_raw_overlay@930:" + sha256_hex(bytes_of(payload)) + "::ov:main\n" + "derived_disc:vcdiff:" +
                  std::string(64, '1') + ":1234567:" + std::string(64, '2') + ":dd\n");
    EXPECT_EQ(plan.plan_id, "ca0a4be411ee7eb419caae49f5dbe1bd7ad94ddcd650c8fe12c2e32887e300f2");
}

TEST_F(ModResolve, NothingEnabledIsAValidEmptyPlan) {
    add(manifest("idle", "1.0.0", ""));  // installed, never enabled
    ModPlan plan = resolve();
    EXPECT_TRUE(plan.valid);
    EXPECT_EQ(plan.plan_id, "777613cd12b872b1f64b805a86ce7fba3e2ad06052cf8acd4a762b054b391d69");
    // The source disc is the first line of the canonical text, so even two empty plans have
    // different ids when the disc differs. An empty disc id is accepted here.
    plan = resolve("");
    EXPECT_EQ(plan.plan_id, "21030b12b8aebc0d759d56d37deff28f08b576762138d3cd6e28de73cd65c87b");
    EXPECT_TRUE(plan.packages.empty() && plan.patches.empty() && plan.plugins.empty());
}

// ---- selection, validation and dependency order ----

TEST_F(ModResolve, EverySelectionAndValidationMessage) {
    const std::string speed =
        "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 1\nmax = 4\ndefault = 2\n";
    // Both options allow 0 to 9 on their own, and the constraint asks for lo <= hi. That lets a
    // case break the constraint with values in range, or the range with values in order.
    const std::string ordered =
        feature_table("d") +
        "[[option]]\nfeature = \"d\"\nid = \"lo\"\nlabel = \"Low\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n"
        "[[option]]\nfeature = \"d\"\nid = \"hi\"\nlabel = \"High\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 5\n"
        "[[constraint]]\nfeature = \"d\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
        "options = [\"lo\", \"hi\"]\n";
    // Each row installs its manifests in the listed order, then choose edits the states, and the
    // complete error list is compared, so an extra message or a different order fails as well.
    const struct {
        const char* name;
        std::vector<std::string> manifests;
        std::function<void(ModManager&)> choose;
        Errors errors;
    } cases[] = {
        {"pinned version missing; no state, nothing", {manifest("p", "1.0.0", ""), manifest("q", "1.0.0", "")},
         [](ModManager& m) { m.states["p"].version = "9.9.9"; },
         {"selected package/version is not installed: p"}},
        {"another game", {manifest("p", "1.0.0", "", 1).replace(manifest("p", "1.0.0", "", 1).find("\"*\""), 3, "\"other\"")},
         [](ModManager& m) { m.states["p"].enabled = true; },
         {"package does not target this game/image: p"}},
        {"another disc", {manifest("p", "1.0.0", "", 1, "", std::string(64, 'e'))},
         [](ModManager& m) { m.states["p"].enabled = true; },
         {"package does not target this game/image: p"}},
        {"dependency not enabled", {manifest("a", "1.0.0", dependency("b")), manifest("b", "1.0.0", "")},
         [](ModManager& m) { m.states["a"].enabled = true; },
         {"a requires enabled package b"}},
        {"dependency out of range", {manifest("a", "1.0.0", dependency("b", "^1.0.0")), manifest("b", "2.0.0", "")},
         [](ModManager& m) { m.states["a"].enabled = m.states["b"].enabled = true; },
         {"a requires b ^1.0.0"}},
        {"conflict both ways, in id order",
         {manifest("b", "1.0.0", "", 1, "conflicts = [\"a\"]\n"), manifest("a", "1.0.0", "", 1, "conflicts = [\"b\"]\n")},
         [](ModManager& m) { m.states["a"].enabled = m.states["b"].enabled = true; },
         {"a conflicts with b", "b conflicts with a"}},
        {"failed constraint", {manifest("p", "1.0.0", ordered)},
         [](ModManager& m) {
             // 7 and 2 are both within 0 to 9, so only the order between them is wrong. The
             // message names the options by label (Low, High), whereas the range messages use the
             // option id.
             m.states["p"].features["d"] = FeatureState{true, true, {{"lo", "7"}, {"hi", "2"}}, {}};
         },
         {"p/d: Low must be less than or equal to High"}},
        {"stored value out of range", {manifest("p", "1.0.0", speed, 2)},
         [](ModManager& m) {
             m.states["p"].enabled = true;
             // 9 lies outside 1 to 4. A stored value is checked again at resolve time and
             // reported, not clamped to the limit or replaced by the default.
             m.states["p"].values["speed"] = "9";
         },
         {"p/legacy: invalid value for speed"}},
        {"stored feature value out of range", {manifest("p", "1.0.0", ordered)},
         [](ModManager& m) {
             // 12 exceeds the maximum of 9, while 1 <= 12 keeps the constraint satisfied, so the
             // range error is the only one expected.
             m.states["p"].features["d"] = FeatureState{true, true, {{"lo", "1"}, {"hi", "12"}}, {}};
         },
         {"p/d: invalid value for hi"}},
        {"built-in resolver", {manifest("p", "1.0.0", "", 1, "resolver = \"builtin:grw2\"\n")},
         [](ModManager& m) { m.states["p"].enabled = true; },
         {"p: built-in resolver is unavailable: grw2"}},
        {"cycle", {manifest("a", "1.0.0", dependency("b")), manifest("b", "1.0.0", dependency("a"))},
         [](ModManager& m) { m.states["a"].enabled = m.states["b"].enabled = true; },
         {"dependency cycle includes a"}},
        {"every problem of one call, in step order",
         {manifest("a", "1.0.0", dependency("zz"), 1, "conflicts = [\"b\"]\nresolver = \"builtin:x\"\n"),
          manifest("b", "1.0.0", "")},
         [](ModManager& m) {
             // The messages come step by step: dependencies, then conflicts, then built-in
             // resolvers. One failing step does not stop the next. zz is not installed at all and
             // gets the same message as a dependency that is installed but not enabled.
             m.states["a"].enabled = m.states["b"].enabled = true;
             m.states["gone"].enabled = true;  // not installed at all: ignored
             // A pinned version for an id with no installed package is ignored too. The first case
             // differs: there p is installed, only not in version 9.9.9, and that is an error.
             m.states["c"].version = "1.0.0";
         },
         {"a requires enabled package zz", "a conflicts with b", "a: built-in resolver is unavailable: x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an empty manager and its own store directory named after the case, so
        // names must be unique and usable as directory names. root is copied again because the
        // fixture keeps it apart from m.
        m = ModManager{};
        mod_reset_store(m, tmp.path() / c.name);
        root = m.root;
        for (const std::string& text : c.manifests) add(text);
        // Runs after the packages are installed, so the choices are made against a filled store
        // and no later installation can alter them.
        c.choose(m);
        EXPECT_EQ(resolve().errors, c.errors);
    }
}

TEST_F(ModResolve, DependenciesComeFirstWhateverTheirIds) {
    // a is visited first by id, but its chain a to b to c has to be placed before it, which gives
    // c, b, a. d depends on nothing and follows in id order.
    add(manifest("a", "1.0.0", dependency("b")));
    add(manifest("b", "1.0.0", dependency("c")));
    add(manifest("c", "1.0.0", ""));
    add(manifest("d", "1.0.0", ""));
    for (const char* id : {"a", "b", "c", "d"}) enable(id);
    EXPECT_EQ(ids(resolve()), (std::vector<std::string>{"c", "b", "a", "d"}));
}

TEST_F(ModResolve, FeatureStylePackageWithADefaultFeatureTakesPartWithoutState) {
    add(manifest("f", "1.0.0", feature_table("on", true)));
    add(manifest("l", "1.0.0", ""));  // no features, no state: off
    EXPECT_EQ(ids(resolve()), (std::vector<std::string>{"f"}));
    // The newest version is chosen; a pin chooses another.
    add(manifest("f", "1.10.0", feature_table("on", true)));
    // Installed last and yet not chosen, so installation order does not matter. Versions compare
    // by number: 10 is above 9, although as text "1.9.0" would sort after "1.10.0".
    add(manifest("f", "1.9.0", feature_table("on", true)));
    EXPECT_EQ(resolve().packages[0]->version, "1.10.0");
    // The pin is set without enabling anything: the default feature still brings the package in,
    // and the pin only selects which version.
    m.states["f"].version = "1.9.0";
    EXPECT_EQ(resolve().packages[0]->version, "1.9.0");
}

// ---- payload collection ----

TEST_F(ModResolve, ReplaceFromOmitWhenDefault) {
    // The maximum of 253 keeps value plus addend within a byte, since 253 + 2 = 255. The default 5
    // encodes to 07, the guard byte itself, so leaving the patch out at the default loses no
    // write.
    add(manifest("p", "1.0.0",
                 "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 253\ndefault = 5\n"
                 "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"07\"\n"
                 "replace_from = {option = \"n\", encoding = \"u8\", addend = 2, omit_when_default = true}\n",
                 3));
    enable("p");
    EXPECT_TRUE(resolve().patches.empty());  // the option holds its default
    m.states["p"].values["n"] = "4";          // 4 + 2 encodes to the guard byte: kept all the same
    // With n at 4 the patch writes 4 + 2 = 06 over the guard 07.
    ModPlan plan = resolve();
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.patches[0].replace, std::vector<uint8_t>{0x06});
    // Now the default is stored explicitly. The patch is left out again, so the test is on the
    // value and not on whether the state has an entry.
    m.states["p"].values["n"] = "5";
    EXPECT_TRUE(resolve().patches.empty());
}

// A 32-bit constant loaded by LUI/ORI: the upper half goes into the LUI's
// immediate, the lower into the ORI's, whole or as two sparse pieces.
TEST_F(ModResolve, LuiOriImmediates) {
    // Both instruction words are little-endian, so the 16-bit immediate is the first two bytes of
    // each word, and the register and opcode bytes (013c and 2134) follow it.
    const std::string guard = "0000013c00002134";  // lui at, 0; ori at, at, 0
    add(manifest("p", "1.0.0",
                 "[[option]]\nid = \"addr\"\nlabel = \"A\"\ntype = \"integer\"\nmin = 0\nmax = 4294967295\n"
                 "default = 0\n[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"" +
                     guard +
                     "\"\nreplace_from = {option = \"addr\", encoding = \"mips_lui_ori_u32\"}\n"
                     "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80020000\nexpected = \"" +
                     guard + "\"\nfields = [{offset = 0, option = \"addr\", encoding = \"mips_lui_ori_u32\"}]\n",
                 4));
    enable("p");
    // 0x80123456 splits into 0x8012, stored as 12 80 in the LUI, and 0x3456, stored as 56 34 in
    // the ORI. ORI zero-extends its immediate, so the upper half needs no carry correction.
    m.states["p"].values["addr"] = std::to_string(0x80123456u);
    const ModPlan plan = resolve();
    ASSERT_TRUE(plan.valid) << plan.errors[0];
    ASSERT_EQ(plan.patches.size(), 2u);
    EXPECT_EQ(hex_lower(plan.patches[0].replace), "1280013c56342134");
    // One field at offset 0 becomes two pieces, at 0 and 4, of two bytes each. The opcode halves
    // between them are guarded but not owned by the patch.
    ASSERT_EQ(plan.patches[1].pieces.size(), 2u);
    EXPECT_EQ(plan.patches[1].pieces[0].offset, 0u);
    EXPECT_EQ(hex_lower(plan.patches[1].pieces[0].bytes), "1280");
    EXPECT_EQ(plan.patches[1].pieces[1].offset, 4u);
    EXPECT_EQ(hex_lower(plan.patches[1].pieces[1].bytes), "5634");
    // Pieces equal to the guard are not kept: 0x00001234 leaves the LUI alone.
    m.states["p"].values["addr"] = std::to_string(0x1234);
    const ModPlan low = resolve();
    // The upper half is 0000, the same as the guard, so its piece is dropped. The patch itself
    // stays, with the lower half as its only piece.
    ASSERT_EQ(low.patches.size(), 2u);
    ASSERT_EQ(low.patches[1].pieces.size(), 1u);
    EXPECT_EQ(low.patches[1].pieces[0].offset, 4u);
}

TEST_F(ModResolve, PayloadCollectionMessages) {
    // Two plug-ins in one feature: psx.pgxp is known and gives no message, so the error expected
    // below comes from psx.nothing alone.
    add(manifest("pl", "1.0.0", feature_table("main", true) + plugin("main", "psx.nothing") + plugin("main", "psx.pgxp")));
    // Neither resource gets a path in the state. Only the one marked required is reported, so opt
    // may stay unset.
    add(manifest("rs", "1.0.0",
                 feature_table("main", true) +
                     "[[resource]]\nfeature = \"main\"\nid = \"bios\"\nlabel = \"B\"\nrequired = true\n"
                     "[[resource]]\nfeature = \"main\"\nid = \"opt\"\nlabel = \"O\"\n"));
    const std::string payload = "0123";
    add(manifest("ov", "1.0.0",
                 feature_table("main", true) + overlay("main", "disc_user", 0, "a.bin", payload) +
                     overlay("main", "disc_user", 16, "b.bin", payload),
                 5, "", kDisc),
        {ZipSpec("a.bin", bytes_of(payload)), ZipSpec("b.bin", bytes_of(payload))});
    for (const char* id : {"d1", "d2"}) {
        add(manifest(id, "1.0.0",
                     "[[derived_disc]]\npatch = \"p.vcdiff\"\npatch_sha256 = \"" + std::string(64, '1') +
                         "\"\noutput_size = 1\noutput_sha256 = \"" + std::string(64, '2') + "\"\n",
                     1),
            {ZipSpec("p.vcdiff", bytes_of("x"))});
        enable(id);
    }
    // Installed files lie under packages/id/version. The edit of a.bin below keeps the length of
    // four bytes, 0123 becoming 0124, so a size comparison would miss it and the digest has to
    // catch it.
    const fs::path installed = root / "packages" / "ov" / "1.0.0";
    { std::ofstream(installed / "a.bin") << "0124"; }  // edited after installation
    fs::remove(installed / "b.bin");
    std::string missing;
    std::vector<uint8_t> ignored;
    // Reads the removed file with mod_read_file_bytes to obtain the error text, so the expected
    // message does not depend on the platform's wording.
    mod_read_file_bytes(installed / "b.bin", &ignored, &missing);

    // Packages report in id order: ov, pl, rs. The derived-disc message comes last although d1 and
    // d2 sort first, because it concerns the whole plan and not a single package.
    EXPECT_EQ(resolve().errors,
              (Errors{"ov/main: overlay payload changed after installation", "ov/main: " + missing,
                      "pl/main: trusted plugin is unavailable: psx.nothing",
                      "rs/main: required resource not selected: bios",
                      "more than one derived-disc provider is active: d1, d2"}));
    // An empty text would turn the expected message into a bare "ov/main: ", which would hide a
    // reader that gives no reason.
    EXPECT_FALSE(missing.empty());
}

// A manifest the loader would refuse, put straight into the index: the
// checks behind it still hold.
TEST_F(ModResolve, ShapeAndEncodingChecksBehindTheLoader) {
    ModManifest h;
    h.id = "h";
    h.version = "1.0.0";
    h.format_version = 5;
    h.targets = {ManifestTarget{"*", "", ""}};
    ManifestFeature f;
    f.id = "main";
    f.name = "Main";
    f.default_enabled = true;
    h.features = {f};
    ManifestOption o;
    o.feature = "main";
    o.id = "n";
    o.kind = OPTION_KIND_INTEGER;
    // 300 is within the option's maximum of 1000, so value validation passes and the failure
    // happens only when it is encoded as one byte.
    o.default_value = "300";
    o.max = 1000;
    h.options = {o};
    ManifestPatch outside;  // a piece past the guard
    outside.feature = "main";
    outside.address = 0x80010000;
    outside.expected = {0};
    // The guard is a single byte at offset 0, so a piece at offset 4 lies outside the range the
    // patch has checked.
    outside.fields = {ManifestPatchField{4, {1}, "", 0, 0}};
    ManifestPatch wide = outside;  // 300 does not fit a byte
    wide.fields.clear();
    wide.value_option = "n";
    wide.value_encoding = VALUE_ENCODING_U8;
    ManifestPatch sparse_wide = outside;
    // Offset 0 is inside the guard, so the only thing wrong with this field is that 300 does not
    // fit a u8.
    sparse_wide.fields = {ManifestPatchField{0, {}, "n", VALUE_ENCODING_U8, 0}};
    h.patches = {outside, wide, sparse_wide};
    m.installed["h"]["1.0.0"] = h;
    // The order differs from h.patches: the piece past the guard is declared first but reported
    // last. Encoding fails while the payloads are collected, and the shape of the writes is
    // checked only afterwards.
    EXPECT_EQ(resolve().errors, (Errors{"h/main: could not encode replace_from option n",
                                        "h/main: could not encode sparse field option n",
                                        "h/main: resolver emitted invalid write"}));
}

// ---- collisions ----

struct Collision {
    const char* name;
    std::string a, b;  // the two packages' tables (a is resolved first)
    Errors errors;
    std::string location;  // of the one conflict; empty for none
    // Compared only in rows without a location, because a plan refused for a collision has its
    // patches emptied.
    size_t kept_patches = 0;
};

TEST_F(ModResolve, CollisionMessagesAndLocations) {
    // Four bytes of 0x41 covering 0x10 up to, not including, 0x14 of the raw disc.
    const std::string ov = overlay("main", "disc_raw", 0x10, "o.bin", "AAAA");
    // Ranges are one byte long with an exclusive end and name the first byte that disagrees. For
    // the overlay over a patch writing 41 42 at 0x12, byte 0x12 is 41 on both sides and passes,
    // while 0x13 is 42 against 41 and gives 0x13-0x14. Identical patches merge into one, but
    // overlapping patches that merely agree are both kept.
    const Collision cases[] = {
        {"same exe byte, different values", patch("main_exe", 0x80010000, "00", "01"),
         patch("main_exe", 0x80010000, "00", "02"),
         {"b/legacy collides at main_exe:0x80010000-0x80010001 with a/legacy"}, "main_exe:0x80010000-0x80010001"},
        {"identical patches: one stays", patch("main_exe", 0x80010000, "00", "01"),
         patch("main_exe", 0x80010000, "00", "01"), {}, "", 1},
        {"overlapping writes of the same bytes", patch("main_exe", 0x80010000, "0000", "0100"),
         patch("main_exe", 0x80010000, "00", "01"), {}, "", 2},
        {"guards disagree", patch("main_exe", 0x80010000, "0000", "0000", ""),
         patch("main_exe", 0x80010001, "0100", "0200"),
         {"b/legacy has an incompatible guard at main_exe:0x80010001-0x80010002 with a/legacy"},
         "main_exe:0x80010001-0x80010002"},
        {"other targets never meet", patch("disc_raw", 0x20, "00", "01"), patch("disc_user", 0x20, "00", "02"), {}, "",
         2},
        {"plug-in named by two packages", feature_table("main", true) + plugin("main", "psx.pgxp"),
         feature_table("main", true) + plugin("main", "psx.pgxp"),
         {"b/main collides at plugin:psx.pgxp with a/main"}, "plugin:psx.pgxp"},
        {"overlay over a patch", patch("disc_raw", 0x12, "0000", "4142"), feature_table("main", true) + ov,
         {"b/main collides at disc_raw:0x13-0x14 with a/legacy"}, "disc_raw:0x13-0x14", 1},
        {"overlay over an equal patch", patch("disc_raw", 0x12, "0000", "4141"), feature_table("main", true) + ov, {},
         "", 1},
        {"two overlays, one byte apart", feature_table("main", true) + ov,
         feature_table("main", true) + overlay("main", "disc_raw", 0x12, "q.bin", "ABAA"),
         {"b/main collides at disc_raw:0x13-0x14 with a/main"}, "disc_raw:0x13-0x14"},
        {"the same overlay twice", feature_table("main", true) + ov, feature_table("main", true) + ov, {}, ""},
    };
    for (const Collision& c : cases) {
        SCOPED_TRACE(c.name);
        m = ModManager{};
        mod_reset_store(m, tmp.path() / c.name);
        root = m.root;
        // Packages with feature tables are on through their default feature. The others need
        // enable() below, and their contents are reported as "legacy", which the last check relies
        // on.
        const bool a_features = c.a.find("[[feature]]") != std::string::npos;
        const bool b_features = c.b.find("[[feature]]") != std::string::npos;
        // A package with an overlay gets both payload files, whichever one it names, so the rows
        // need not list their files.
        const auto extra = [](const std::string& t) {
            return t.find("[[overlay]]") != std::string::npos
                       ? std::vector<ZipSpec>{ZipSpec("o.bin", bytes_of("AAAA")), ZipSpec("q.bin", bytes_of("ABAA"))}
                       : std::vector<ZipSpec>{};
        };
        // b depends on a, so a comes first whatever the ids.
        add(manifest("a", "1.0.0", c.a, 5, "", kDisc), extra(c.a));
        add(manifest("b", "1.0.0", dependency("a") + c.b, 5, "", kDisc), extra(c.b));
        if (!a_features) enable("a");
        if (!b_features) enable("b");
        const ModPlan plan = resolve();
        EXPECT_EQ(plan.errors, c.errors);
        if (c.location.empty()) {
            EXPECT_TRUE(plan.conflicts.empty());
            EXPECT_EQ(plan.patches.size(), c.kept_patches);
            continue;
        }
        ASSERT_EQ(plan.conflicts.size(), 1u);
        const ModConflict& k = plan.conflicts[0];
        EXPECT_EQ(k.message, c.errors[0]);
        EXPECT_EQ(k.location, c.location);
        // The first pair of ids is the package being refused, the other_ pair the one that was
        // there before, the same order as in the message.
        EXPECT_EQ(k.package_id + "/" + k.feature_id + "|" + k.other_package_id + "/" + k.other_feature_id,
                  "b/" + std::string(b_features ? "main" : "legacy") + "|a/" + (a_features ? "main" : "legacy"));
    }
}

// The package resolved later is the one refused and named first: here "a"
// depends on "z", so "z" comes first in spite of its id.
TEST_F(ModResolve, TheLaterPackageInPlanOrderIsRefused) {
    // z is placed first as a dependency and claims the byte with 02. When a follows with 01, a is
    // the one refused, although plain id order would have blamed z.
    add(manifest("a", "1.0.0", dependency("z") + patch("main_exe", 0x80010000, "00", "01")));
    add(manifest("z", "1.0.0", patch("main_exe", 0x80010000, "00", "02")));
    enable("a");
    enable("z");
    EXPECT_EQ(resolve().errors, (Errors{"a/legacy collides at main_exe:0x80010000-0x80010001 with z/legacy"}));
}

// An incompatible guard anywhere in the overlap is reported before a write
// collision, even one at an earlier byte.
TEST_F(ModResolve, GuardCheckComesBeforeTheWriteCheck) {
    // The writes already differ at the first byte, 11 against 22, while the guards differ at the
    // second, 00 against 01. Only the guard message is expected, so the pair is not reported
    // twice.
    add(manifest("a", "1.0.0", patch("main_exe", 0x80010000, "0000", "1100")));
    add(manifest("b", "1.0.0", dependency("a") + patch("main_exe", 0x80010000, "0001", "2201")));
    enable("a");
    enable("b");
    EXPECT_EQ(resolve().errors,
              (Errors{"b/legacy has an incompatible guard at main_exe:0x80010001-0x80010002 with a/legacy"}));
}

// Within a package, patches apply in their `order`, equal orders in manifest
// order; so the later one by order is the one refused.
TEST_F(ModResolve, PatchOrderDecidesWhichPatchIsRefused) {
    // Each patch writes one byte at the same address with the same guard, so any two with
    // different replace values must collide.
    const auto owned = [](const std::string& feature, const std::string& replace, int order) {
        return "[[patch]]\nfeature = \"" + feature +
               "\"\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\nreplace = \"" + replace +
               "\"\norder = " + std::to_string(order) + "\n";
    };
    // By order the patches apply as f2, f3, f1: both orders of 1 in manifest sequence, then 5. f2
    // claims the byte. f1 is reported against f2 and not f3, so a refused patch does not become
    // the owner, and checking goes on after the first collision.
    add(manifest("p", "1.0.0",
                 feature_table("f1", true) + feature_table("f2", true) + feature_table("f3", true) +
                     owned("f1", "01", 5) + owned("f2", "02", 1) + owned("f3", "03", 1)));
    EXPECT_EQ(resolve().errors, (Errors{"p/f3 collides at main_exe:0x80010000-0x80010001 with p/f2",
                                        "p/f1 collides at main_exe:0x80010000-0x80010001 with p/f2"}));
}

TEST_F(ModResolve, SamePluginTwiceInOneFeatureIsListedOnce) {
    // The repeated psx.bezel keeps its first place and is not an error, unlike a plug-in named by
    // two packages. psx.cd-speed is declared last but runs first because of its order of -1.
    add(manifest("p", "1.0.0",
                 feature_table("main", true) + plugin("main", "psx.bezel") + plugin("main", "psx.pgxp") +
                     plugin("main", "psx.bezel") + "[[plugin]]\nfeature = \"main\"\nid = \"psx.cd-speed\"\norder = -1\n"));
    const ModPlan plan = resolve();
    ASSERT_TRUE(plan.valid) << plan.errors[0];
    std::vector<std::string> run;
    for (const ModPluginRef& r : plan.plugins) run.push_back(r.plugin_id);
    EXPECT_EQ(run, (std::vector<std::string>{"psx.cd-speed", "psx.bezel", "psx.pgxp"}));
}

// ---- the plan owns what it was made from ----

// A rescan replaces the installed index; a plan resolved before it still
// reads its manifests (with references into the old index this is a
// use-after-free the sanitizer build reports).
TEST_F(ModResolve, PlanOutlivesARescanOfTheStore) {
    // base is switched on with enable(), while top comes in through its default feature, so the
    // plan holds one package of each kind.
    add(manifest("base", "1.0.0", patch("main_exe", 0x80010000, "00", "01")));
    add(manifest("top", "1.0.0", dependency("base") + feature_table("main", true) + plugin("main", "psx.pgxp")));
    enable("base");
    const ModPlan plan = resolve();
    ASSERT_TRUE(plan.valid) << plan.errors[0];
    // Taken before the rescans to compare with the text built from the same plan afterwards. The
    // states are not changed in between, so a difference could come only from the plan's own data.
    const std::string before = plan_canonical_text(plan.packages, m.states, plan.patches, plan.overlays,
                                                   plan.derived_discs, plan.plugins, plan.resources, kDisc);
    std::string error;
    ASSERT_TRUE(mod_scan_packages(m, &error)) << error;
    m.installed.erase("top");  // and drop what remains of the old index
    ASSERT_TRUE(mod_scan_packages(m, &error)) << error;
    EXPECT_EQ(plan.packages[0]->id, "base");
    EXPECT_EQ(plan.packages[1]->plugins.at(0).id, "psx.pgxp");
    EXPECT_EQ(plan_canonical_text(plan.packages, m.states, plan.patches, plan.overlays, plan.derived_discs,
                                  plan.plugins, plan.resources, kDisc),
              before);
    // Ties the two together: the plan id is the SHA-256 of the canonical text, in hex.
    EXPECT_EQ(sha256_hex(bytes_of(before)), plan.plan_id);
}

TEST(ModResolveHelpers, EncodeValueBytesAndLocations) {
    // Reused by the calls below; each successful call must replace the previous contents, or the
    // comparisons with exact byte lists would fail.
    std::vector<uint8_t> out;
    EXPECT_TRUE(encode_value_bytes(VALUE_ENCODING_U8, 255, &out));
    EXPECT_EQ(out, std::vector<uint8_t>{0xff});
    EXPECT_FALSE(encode_value_bytes(VALUE_ENCODING_U8, 256, &out));
    EXPECT_TRUE(encode_value_bytes(VALUE_ENCODING_U16LE, 0x0b0a, &out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_FALSE(encode_value_bytes(VALUE_ENCODING_U16LE, 65536, &out));
    EXPECT_TRUE(encode_value_bytes(VALUE_ENCODING_U32LE, 0xFFFFFFFFll, &out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}));
    // The value is passed in 64 bits and checked before it is cut down. 0x100000000 would
    // otherwise be written as four zero bytes, and -1 in the next check as ff.
    EXPECT_FALSE(encode_value_bytes(VALUE_ENCODING_U32LE, 0x100000000ll, &out));
    EXPECT_FALSE(encode_value_bytes(VALUE_ENCODING_U8, -1, &out));
    // The value 1 would fit, but this encoding is refused as a whole: its halves go into two
    // instructions, so it cannot be produced as a plain run of bytes without the guard.
    EXPECT_FALSE(encode_value_bytes(VALUE_ENCODING_MIPS_LUI_ORI_U32, 1, &out));
    // A single location is printed as a one-byte range with exclusive end, in lower-case hex
    // without leading zeros; address 0 still prints a digit.
    EXPECT_EQ(collision_location(PATCH_TARGET_DISC_USER, 0x4c40), "disc_user:0x4c40-0x4c41");
    EXPECT_EQ(collision_location(PATCH_TARGET_MAIN_EXE, 0), "main_exe:0x0-0x1");
}

}  // namespace
