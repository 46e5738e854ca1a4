// Toolchain packs: search, probes, installation from a pinned local zip,
// activation, health, pruning and the update check. The packs are zips the
// test makes, whose bin/cmake and bin/cc wrap the machine's own tools.
#include "codegen/codegen.h"
#include "fixture.h"
#include "host/services/hash.h"
#include "platform/process.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

// The tests run the toolchain functions on packs made on the spot, with cache, home and project
// folders inside the test's tree. An install goes through pack_entries, make_zip, pin and
// ensure_zip: entries become a zip, its SHA-256 and version join proj/toolchain-pins.txt, and
// codegen_toolchain_ensure gets the zip. The pin must be written after the zip, since it holds the
// zip's hash. Outcomes are read from the cache, the marker proj/toolchain/.kelvane-bin,
// codegen_state() and the environment.
std::string sha256_hex_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint8_t d[32];
    hash_sha256(data.data(), data.size(), d);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// One archive entry: mode 'x' executable file, 'f' plain file, 'l' link
// whose text is the content.
struct Entry {
    std::string name;
    char mode;
    std::string content;
};

// Keeps the real tools' locations in its fields before hiding PATH, so that packs can still wrap
// them and make_zip can still run Python.
class ToolchainTest : public CodegenTest {
protected:
    void SetUp() override {
        CodegenTest::SetUp();
        tree.make_project("proj");
        codegen_state().project_root = tree.str("proj");
        env.set("TOVRIN_TOOLCHAIN_CACHE", tree.str("tovrin-cache").c_str());
        env.set("HOME", tree.str("home").c_str());
        // Setting each variable to its present value changes nothing yet, but lets env record it.
        // That covers variables such as PATH and ZLIB_ROOT which only a later activation may
        // alter.
        for (const char* v : {"TOVRIN_DATA_HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "TOVRIN_TOOLCHAIN_DIR",
                              "KELVANE_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "QDX_TOOLCHAIN_DIR",
                              "TOVRIN_TOOLCHAIN_MIN_VERSION", "CMAKE", "TOVRIN_TOOLCHAIN_SKIP_UPDATE",
                              "PATH", "TOVRIN_PYTHON", "ZLIB_ROOT", "CMAKE_PREFIX_PATH"})
            env.set(v, std::getenv(v));  // put back whatever activation sets
        // These could steer the search to a pack or change the minimum version on the developer's
        // machine, so each test begins without them.
        for (const char* v : {"TOVRIN_TOOLCHAIN_DIR", "KELVANE_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "QDX_TOOLCHAIN_DIR",
                              "TOVRIN_DATA_HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "CMAKE",
                              "TOVRIN_TOOLCHAIN_MIN_VERSION", "TOVRIN_TOOLCHAIN_SKIP_UPDATE"})
            env.set(v, nullptr);
        cmake_ = which("cmake");
        cc_ = which("cc");
        ASSERT_FALSE(cmake_.empty());
        ASSERT_FALSE(cc_.empty());
        ProcessOptions o;
        // Python is asked for its own executable because the bare name python3 cannot be looked up
        // once PATH is emptied below.
        o.argv = {"python3", "-c", "import sys; print(sys.executable)"};
        o.output = ProcessOptions::Output::StdoutPipe;
        platform_process_run(o, [&](const std::string& l) { if (python_.empty()) python_ = l; });
        ASSERT_FALSE(python_.empty());
        // The machine's own tools stay out of sight unless a test puts them back.
        sys_path_ = std::getenv("PATH");
        env.set("PATH", tree.str("empty-path").c_str());
    }

    // The prefix is put straight before "bin/", so it is either empty or ends in a slash. An empty
    // version leaves out tovrin-toolchain.json, giving a pack with no version record.
    std::vector<Entry> pack_entries(const std::string& prefix, const std::string& version) const {
        // The cc wrapper brings back the machine's PATH for its own run, because a compiler driver
        // may look there for the assembler and linker while the test's PATH is empty.
        std::vector<Entry> e = {
            {prefix + "bin/cmake", 'x', "#!/bin/sh\nexec '" + cmake_ + "' \"$@\"\n"},
            {prefix + "bin/cc", 'x', "#!/bin/sh\nPATH='" + sys_path_ + "' exec '" + cc_ + "' \"$@\"\n"},
        };
        if (!version.empty())
            e.push_back({prefix + "tovrin-toolchain.json", 'f', "{\"version\": \"" + version + "\"}\n"});
        return e;
    }

    // Writes the zip with Python's zipfile, which keeps Unix modes and links.
    fs::path make_zip(const std::string& name, const std::vector<Entry>& entries) const {
        // The arguments after the output name come in threes: name, mode letter, content.
        // create_system 3 means Unix, which makes the upper 16 bits of external_attr the file
        // mode; 0o120777 there marks a symbolic link whose target is the content.
        const fs::path script = tree.write("mkzip.py",
                                           "import sys, zipfile\n"
                                           "out = sys.argv[1]\n"
                                           "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                           "    a = sys.argv[2:]\n"
                                           "    for i in range(0, len(a), 3):\n"
                                           "        info = zipfile.ZipInfo(a[i])\n"
                                           "        info.create_system = 3\n"
                                           "        mode = {'x': 0o100755, 'f': 0o100644, 'l': 0o120777}[a[i+1]]\n"
                                           "        info.external_attr = mode << 16\n"
                                           "        z.writestr(info, a[i+2])\n");
        ProcessOptions o;
        o.argv = {python_, script.string(), tree.str(name)};
        // For example, the entry {"link", 'l', "/t"} adds the arguments link, l and /t, which the
        // script reads as a[i], a[i+1] and a[i+2].
        for (const Entry& e : entries) {
            o.argv.push_back(e.name);
            o.argv.push_back(std::string(1, e.mode));
            o.argv.push_back(e.content);
        }
        o.output = ProcessOptions::Output::Inherit;
        EXPECT_TRUE(platform_process_run(o, nullptr).ok());
        return tree.path() / name;
    }

    // pins_ grows and the whole file is written anew, so earlier pins stay valid when a test pins
    // several zips. Each line is the hash, a blank and the version.
    void pin(const std::string& version, const fs::path& zip) {
        pins_ += sha256_hex_of(zip) + " " + version + "\n";
        tree.write("proj/toolchain-pins.txt", pins_);
    }

    // Replaces *err on each call, also on success, so a message from an earlier failure cannot
    // satisfy a later check.
    int ensure_zip(const fs::path& zip, std::string* err) {
        char buf[256] = {};
        const int r = codegen_toolchain_ensure(0, zip.c_str(), buf, sizeof buf, nullptr, nullptr);
        *err = buf;
        return r;
    }

    std::string cmake_, cc_, pins_, python_, sys_path_;
};

// The parts compare as numbers, so 1.0.9 is below 1.0.10 although its text sorts after it. A
// leading v or V and a "-rc1" tail do not count, a missing part ranks below a zero ("1.0" <
// "1.0.0"), and null ranks below "1".
TEST(VersionCompare, Table) {
    struct {
        const char *a, *b;
        int want;
    } cases[] = {
        {"1.0.14", "1.0.14", 0}, {"v1.0.15", "1.0.14", 1}, {"1.0", "1.0.0", -1}, {"1.0.0", "1.0", 1},
        {"1.0.14-rc1", "1.0.14", 0}, {"", "", 0}, {"1.0.9", "1.0.10", -1}, {nullptr, "1", -1},
        {"V2", "v1.9", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(version_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST_F(ToolchainTest, CacheCandidatesDropCaseDuplicatesAndLatestEntries) {
    env.set("TOVRIN_TOOLCHAIN_CACHE", "/x/Tovrin/toolchains/cmake-clang-v1");
    env.set("XDG_DATA_HOME", "/X");
    std::vector<std::string> c;
    toolchain_cache_candidates(&c, 12);
    // The size is asserted first because the next lines index the list. Further candidates may
    // follow, so only a lower bound is checked.
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], "/x/Tovrin/toolchains/cmake-clang-v1");
    EXPECT_EQ(c[1], "/X/kelvane/toolchains/cmake-clang-v1");  // /X/tovrin/... is /x/Tovrin/... again
    // The entry itself and its bin folder count, with or without a trailing slash, but nothing
    // deeper; latestx shows that the whole name must match.
    for (const char* p : {"/c/latest", "/c/latest/", "/c/latest/bin"}) EXPECT_TRUE(toolchain_is_latest_entry(p)) << p;
    for (const char* p : {"/c/latest/bin/x", "/c/1.0", "/c/latestx"}) EXPECT_FALSE(toolchain_is_latest_entry(p)) << p;
}

TEST_F(ToolchainTest, FindBinFromVariableAndSkipsBadMarker) {
    for (const Entry& e : pack_entries("", "1.0.14")) tree.write("packs/a/" + e.name, e.content);
    // This pack sits one folder down, so the search has to look below the folder that the variable
    // names.
    for (const Entry& e : pack_entries("inner/", "1.0.14")) tree.write("packs/b/" + e.name, e.content);
    std::string bin;
    env.set("TOVRIN_TOOLCHAIN_DIR", tree.str("packs/a").c_str());
    ASSERT_TRUE(toolchain_find_bin(&bin));
    EXPECT_EQ(bin, tree.str("packs/a/bin"));
    env.set("TOVRIN_TOOLCHAIN_DIR", tree.str("packs/b").c_str());
    ASSERT_TRUE(toolchain_find_bin(&bin));
    EXPECT_EQ(bin, tree.str("packs/b/inner/bin"));
    // A marker naming a folder without cmake is passed over for <root>/toolchain.
    env.set("TOVRIN_TOOLCHAIN_DIR", nullptr);
    tree.write("proj/toolchain/.kelvane-bin", tree.str("nothing") + "\n");
    for (const Entry& e : pack_entries("p/", "1.0.14")) tree.write("proj/toolchain/" + e.name, e.content);
    ASSERT_TRUE(toolchain_find_bin(&bin));
    EXPECT_EQ(bin, tree.str("proj/toolchain/p/bin"));
}

TEST_F(ToolchainTest, InstallActivateProbeBreakAndRepair) {
    // The zip wraps everything in cmake-clang-v1/, and the checks below expect that folder to be
    // gone: bin lands directly under v1.0.15 in the cache.
    const fs::path zip = make_zip("pack.zip", pack_entries("cmake-clang-v1/", "v1.0.15"));
    pin("v1.0.15", zip);
    std::string err;
    ASSERT_EQ(ensure_zip(zip, &err), 1) << err;

    const fs::path cache = tree.path() / "tovrin-cache";
    EXPECT_TRUE(fs::is_regular_file(cache / "v1.0.15/bin/cmake"));
    EXPECT_TRUE(fs::is_symlink(cache / "latest"));
    // Unpacking goes through a staging folder, which a finished install must not leave behind.
    EXPECT_FALSE(fs::exists(cache / ".staging-host"));
    const std::string bin = (cache / "v1.0.15/bin").string();
    // Activation shows in three places that have to agree: the state and the marker name the bin
    // folder, while the variable names the pack's root.
    EXPECT_EQ(codegen_state().activated_bin, bin);
    EXPECT_EQ(tree.read("proj/toolchain/.kelvane-bin"), bin + "\n");
    EXPECT_EQ(std::string(std::getenv("TOVRIN_TOOLCHAIN_DIR")), (cache / "v1.0.15").string());
    EXPECT_EQ(codegen_toolchain_status(), 1);
    EXPECT_EQ(codegen_toolchain_notice(), nullptr);
    char local[64], latest[64];
    // No newer version is known here, so the call returns 0 and leaves latest empty, yet still
    // reports the installed version.
    EXPECT_EQ(codegen_update_check(local, sizeof local, latest, sizeof latest), 0);
    EXPECT_STREQ(local, "v1.0.15");
    EXPECT_STREQ(latest, "");

    // An update without a new pack keeps the working one.
    char buf[256];
    EXPECT_EQ(codegen_toolchain_ensure(2, nullptr, buf, sizeof buf, nullptr, nullptr), 0);
    EXPECT_NE(std::string(buf).find("not available"), std::string::npos) << buf;
    EXPECT_EQ(tree.read("proj/toolchain/.kelvane-bin"), bin + "\n");
    EXPECT_EQ(codegen_toolchain_status(), 1);

    // The compiler stops working: the pack is set aside and the player told.
    {
        // Truncating an existing file keeps its mode, so cc stays executable and fails through its
        // exit status, as a broken compiler would.
        std::ofstream f(cache / "v1.0.15/bin/cc", std::ios::trunc);
        f << "#!/bin/sh\nexit 1\n";
    }
    // The status call does more than report: on a failed probe it moves the pack out of its
    // version folder and removes the marker, as the checks below show.
    EXPECT_EQ(codegen_toolchain_status(), 0);
    ASSERT_NE(codegen_toolchain_notice(), nullptr);
    EXPECT_FALSE(fs::exists(cache / "v1.0.15"));
    EXPECT_FALSE(fs::exists(tree.path() / "proj/toolchain/.kelvane-bin"));

    // The same zip repairs it, and the broken copies are pruned.
    ASSERT_EQ(ensure_zip(zip, &err), 1) << err;
    EXPECT_EQ(codegen_toolchain_status(), 1);
    // Only the repaired version and the latest link may remain, so the copy set aside by the
    // failed probe must be gone as well.
    for (const auto& e : fs::directory_iterator(cache))
        EXPECT_TRUE(e.path().filename() == "v1.0.15" || e.path().filename() == "latest") << e.path();
}

TEST_F(ToolchainTest, ProjectFolderHoldingAPackIsKeptAndTheMarkerNamesTheNewPack) {
    for (const Entry& e : pack_entries("own/", "1.0.14")) tree.write("proj/toolchain/" + e.name, e.content);
    // The version holds a blank and a slash. Both become '_', so "v1.0.15 beta/x" is installed as
    // the single folder v1.0.15_beta_x and not as nested ones.
    const fs::path zip = make_zip("pack.zip", pack_entries("", "v1.0.15 beta/x"));
    pin("v1.0.15 beta/x", zip);
    std::string err;
    ASSERT_EQ(ensure_zip(zip, &err), 1) << err;
    const fs::path installed = tree.path() / "tovrin-cache/v1.0.15_beta_x";
    EXPECT_TRUE(fs::is_regular_file(installed / "bin/cmake"));
    // The project's folder must not be swapped for a link to the cache, which would hide or
    // destroy the pack already in it.
    EXPECT_FALSE(fs::is_symlink(tree.path() / "proj/toolchain"));
    EXPECT_TRUE(fs::is_regular_file(tree.path() / "proj/toolchain/own/bin/cmake"));
    EXPECT_EQ(tree.read("proj/toolchain/.kelvane-bin"), (installed / "bin").string() + "\n");
}

TEST_F(ToolchainTest, MachineToolsServeWithoutAPackAndAreNeverSetAside) {
    for (const Entry& e : pack_entries("", "")) tree.write("sys/" + e.name, e.content);
    // These files are written straight to the tree and not unpacked from a zip, so the execute
    // bits that let the probe run them are set here.
    fs::permissions(tree.path() / "sys/bin/cmake", fs::perms(0755));
    fs::permissions(tree.path() / "sys/bin/cc", fs::perms(0755));
    env.set("PATH", (tree.str("sys/bin") + ":" + tree.str("empty-path")).c_str());
    EXPECT_EQ(codegen_toolchain_status(), 1);  // no version record, yet no minimum applies
    EXPECT_EQ(codegen_state().toolchain_bin, tree.str("sys/bin"));
    {
        std::ofstream f(tree.path() / "sys/bin/cc", std::ios::trunc);
        f << "#!/bin/sh\nexit 1\n";
    }
    EXPECT_EQ(codegen_toolchain_status(), 0);
    EXPECT_TRUE(fs::is_regular_file(tree.path() / "sys/bin/cmake"));
    // A pack set aside gets the ending .broken. Applied to the machine's tools, that would have
    // renamed the folder above bin, here sys.
    EXPECT_FALSE(fs::exists(tree.path() / "sys.broken"));
}

TEST_F(ToolchainTest, MinimumVersionAndUnversionedPack) {
    const fs::path zip = make_zip("pack.zip", pack_entries("", ""));
    // With no version record in the pack there is nothing to contradict the pin, so its text
    // "offline" is accepted and names the install folder.
    pin("offline", zip);
    std::string err;
    // Below the default minimum (no version at all): installed, but not ready.
    EXPECT_EQ(ensure_zip(zip, &err), 0);
    EXPECT_NE(err.find("TOVRIN_TOOLCHAIN_MIN_VERSION"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_regular_file(tree.path() / "tovrin-cache/offline/bin/cmake"));
    env.set("TOVRIN_TOOLCHAIN_MIN_VERSION", "OFF");
    EXPECT_EQ(codegen_toolchain_status(), 1);
    // Even a low minimum refuses this pack, because it has no version to set against 0.9.
    env.set("TOVRIN_TOOLCHAIN_MIN_VERSION", "0.9");
    EXPECT_EQ(codegen_toolchain_status(), 0);
}

TEST_F(ToolchainTest, ZipsNotPinnedOrWithHostileEntriesAreRefusedUnpackingNothing) {
    std::string err;
    // Tampered: the pinned zip changed by one entry.
    const fs::path good = make_zip("good.zip", pack_entries("", "1.0.15"));
    pin("1.0.15", good);
    std::vector<Entry> changed = pack_entries("", "1.0.15");
    // One added shell comment leaves cmake working but changes the zip's hash, so only the pin can
    // tell the two packs apart.
    changed[0].content += "# changed\n";
    const fs::path tampered = make_zip("tampered.zip", changed);
    EXPECT_EQ(ensure_zip(tampered, &err), 0);
    EXPECT_NE(err.find("SHA-256"), std::string::npos) << err;
    // The hash is checked before unpacking, so a refused zip does not even create the staging
    // folder.
    EXPECT_FALSE(fs::exists(tree.path() / "tovrin-cache/.staging-host"));
    EXPECT_FALSE(fs::exists(tree.path() / "tovrin-cache/1.0.15"));

    // Pinned, but holding a different version than its pin.
    pin("1.0.16", tampered);
    EXPECT_EQ(ensure_zip(tampered, &err), 0);
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(tree.path() / "tovrin-cache/1.0.15"));

    // The cases are a climb out at the start, an absolute path, a climb after an inner folder, a
    // drive letter, and links with an absolute and a relative target outside. From
    // .staging-host/bin, "../../../outside" leads to outside in the tree's root.
    const Entry hostile[] = {
        {"../escaped", 'f', "x"},
        {"/tmp/escaped-abs", 'f', "x"},
        {"bin/../../escaped", 'f', "x"},
        {"C:/escaped", 'f', "x"},
        {"link", 'l', tree.str("outside")},
        {"bin/up", 'l', "../../../outside"},
    };
    // The folder exists so that the links would have a real target if they were made.
    tree.mkdir("outside");
    int n = 0;
    for (const Entry& h : hostile) {
        std::vector<Entry> entries = pack_entries("", "1.0.15");
        // The bad entry comes last, after a complete pack, so one bad entry must spoil the whole
        // archive even when all before it are good.
        entries.push_back(h);
        const fs::path zip = make_zip("hostile" + std::to_string(n++) + ".zip", entries);
        // Each zip is pinned with its true hash and version, so it passes those checks and can
        // only fail at its entries.
        pin("1.0.15", zip);
        EXPECT_EQ(ensure_zip(zip, &err), 0) << h.name;
        EXPECT_NE(err.find("extract"), std::string::npos) << h.name << ": " << err;
        EXPECT_FALSE(fs::exists(tree.path() / "tovrin-cache/1.0.15")) << h.name;
        EXPECT_FALSE(fs::exists(tree.path() / "escaped")) << h.name;
        // This is where a climb would land: ".staging-host/../escaped" and
        // ".staging-host/bin/../../escaped" both mean escaped in the cache folder.
        EXPECT_FALSE(fs::exists(tree.path() / "tovrin-cache/escaped")) << h.name;
        EXPECT_FALSE(fs::exists(tree.path() / "tovrin-cache/.staging-host/link")) << h.name;
    }
}

TEST_F(ToolchainTest, PruneStaysInsideTheCacheAndFollowsNoLinks) {
    const fs::path cache = tree.path() / "tovrin-cache";
    for (const char* d : {"1.0.14", "1.0.14.broken", "1.0.15/bin", "latest", ".staging-host"}) tree.mkdir(cache / d);
    tree.write("planted/keep.txt", "mine");
    // Two links lead to the planted folder: one directly in the cache, one inside an install about
    // to be deleted. Pruning must remove the links and leave what they point to.
    fs::create_directory_symlink(tree.path() / "planted", cache / "elsewhere");
    fs::create_directory_symlink(tree.path() / "planted", cache / "1.0.14/into-planted");

    toolchain_prune_installs(tree.str("outside-the-cache"));  // not inside: nothing happens
    EXPECT_TRUE(fs::exists(cache / "1.0.14"));

    toolchain_prune_installs((cache / "1.0.15").string());
    EXPECT_FALSE(fs::exists(cache / "1.0.14"));
    EXPECT_FALSE(fs::exists(cache / "1.0.14.broken"));
    // symlink_status looks at the link itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "elsewhere")));
    for (const char* d : {"1.0.15/bin", "latest", ".staging-host"}) EXPECT_TRUE(fs::is_directory(cache / d)) << d;
    EXPECT_EQ(tree.read("planted/keep.txt"), "mine");
}

TEST_F(ToolchainTest, EnsureWithoutZipOrDownloadAndUpdateSkip) {
    env.set("PATH", "/nonexistent");
    std::string err;
    char buf[256];
    // With no zip, the first argument decides the message: 0 only reports that nothing was found,
    // while 1 asks for a pack that cannot be had here.
    EXPECT_EQ(codegen_toolchain_ensure(0, nullptr, buf, sizeof buf, nullptr, nullptr), 0);
    EXPECT_NE(std::string(buf).find("No portable toolchain found."), std::string::npos) << buf;
    EXPECT_EQ(codegen_toolchain_ensure(1, nullptr, buf, sizeof buf, nullptr, nullptr), 0);
    EXPECT_NE(std::string(buf).find("not available"), std::string::npos) << buf;
    // A generate run without any Python asks for a toolchain first.
    codegen_state().tools_available = 1;
    // The same buffer serves as output and error, so the message is found whichever of the two
    // receives it.
    EXPECT_EQ(codegen_generate("disc.cue", buf, sizeof buf, buf, sizeof buf, nullptr, nullptr), 0);
    EXPECT_NE(std::string(buf).find("not available"), std::string::npos) << buf;
    codegen_state().project_root.clear();
    EXPECT_EQ(codegen_toolchain_ensure(0, nullptr, buf, sizeof buf, nullptr, nullptr), 0);
    EXPECT_STREQ(buf, "Project root is not available.");

    env.set("TOVRIN_TOOLCHAIN_SKIP_UPDATE", "1");
    // The buffers start with text so that the empty strings checked below prove the call wrote to
    // both, even when it skips the update.
    char local[64] = "x", latest[64] = "y";
    EXPECT_EQ(codegen_update_check(local, sizeof local, latest, sizeof latest), 0);
    EXPECT_STREQ(local, "");
    EXPECT_STREQ(latest, "");
}

}  // namespace
