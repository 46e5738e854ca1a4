// Paths, project-root and build-directory discovery, and what the hooks
// offer the launcher.
#include "fixture.h"

#include <cstring>

namespace {

// Checks how the program finds its project and what it then puts into the launcher's descriptor.
// Path helpers come first, because the search for a root climbs from folder to parent. The root
// tests then start that search from the current folder, the executable's folder or an environment
// variable. The hook tests install into a zeroed descriptor and read both it and the shared
// codegen state, which also receives the build folder and the program's path. Files are added or
// removed between installs, so the order of steps within a test matters.
TEST(CodegenPaths, JoinAndParent) {
    // A separator is added only when the left part is not empty and does not already end in one.
    // Either slash counts, so "a\" stays as it is and gives "a\x".
    struct Case {
        const char *a, *b, *joined;
    } joins[] = {{"", "x", "x"}, {"a", "x", "a/x"}, {"a/", "x", "a/x"}, {"a\\", "x", "a\\x"}, {"/r", "g.toml", "/r/g.toml"}};
    for (const Case& c : joins) EXPECT_EQ(path_join(c.a, c.b), c.joined) << c.a << " + " << c.b;

    // Separators at the end are dropped before the last name is, so "a/b//" gives "a" and not
    // "a/b". A bare name has "." as its parent.
    struct Parent {
        const char *p, *parent;
    } parents[] = {{"a/b/c", "a/b"}, {"a/b//", "a"}, {"x", "."}, {"C:\\x", "C:"}, {"a\\b", "a"},
                   // The root is its own parent, so upward walks stop there.
                   {"/x", "/"}, {"/", "/"}, {"/a//b", "/a"}};
    for (const Parent& c : parents) EXPECT_EQ(path_parent(c.p), c.parent) << c.p;

    EXPECT_TRUE(path_is_absolute("/a"));
    EXPECT_TRUE(path_is_absolute("\\a"));
    // A drive letter and colon are enough, even with no slash after them.
    EXPECT_TRUE(path_is_absolute("C:x"));
    EXPECT_FALSE(path_is_absolute("a/b"));
    EXPECT_FALSE(path_is_absolute(""));
}

class ProjectRoot : public CodegenTest {
protected:
    std::string discover() {
        char out[1024];
        return project_root_discover(out, sizeof out) ? std::string(out) : std::string("<none>");
    }
};

TEST_F(ProjectRoot, FoundFromNestedFoldersAndTheExecutable) {
    tree.make_project("proj");
    tree.mkdir("proj/a/b/c/d");
    {
        // The guard lives only in this block, so the executable cases below do not start inside
        // the project.
        CwdGuard in(tree.path() / "proj/a/b/c/d");
        EXPECT_EQ(discover(), tree.str("proj"));
    }
    // Nothing above the current folder: the executable's folder is walked.
    codegen_set_exe_path_for_test(tree.str("proj/out/bin/program"));
    EXPECT_EQ(discover(), tree.str("proj"));
    codegen_set_exe_path_for_test(tree.str("elsewhere/program"));
    EXPECT_EQ(discover(), "<none>");
}

TEST_F(ProjectRoot, TheMarkerAndTheCliAreBothNeeded) {
    // The two folders are siblings, so a walk upward from one never meets the half that lies in
    // the other.
    tree.write("only_marker/game.toml", "");
    tree.write("only_cli/kelvane/kelvane_cli.py", "");
    for (const char* dir : {"only_marker", "only_cli"}) {
        CwdGuard in(tree.path() / dir);
        EXPECT_EQ(discover(), "<none>") << dir;
    }
}

TEST_F(ProjectRoot, VariableNamingAnIncompleteFolderIsIgnored) {
    tree.make_project("proj");
    tree.write("half/game.toml", "");
    CwdGuard in(tree.path() / "proj");
    env.set("GRAVEWHEEL2RECOMP_PROJECT_ROOT", tree.str("half").c_str());
    EXPECT_EQ(discover(), tree.str("proj"));
    tree.make_project("other");
    // The current folder is still inside proj, so getting "other" shows that a complete folder
    // named by the variable beats the walk.
    env.set("GRAVEWHEEL2RECOMP_PROJECT_ROOT", tree.str("other").c_str());
    EXPECT_EQ(discover(), tree.str("other"));
}

TEST_F(ProjectRoot, ReleasesLayoutFindsTheSourceTree) {
    // The source tree is not above any of the starting folders. It hangs below base, so the walk
    // has to look into src/current on its way up.
    tree.make_project("base/src/current");
    tree.mkdir("base/releases/v1.2/bin");
    for (const char* start : {"base/releases/v1.2", "base/releases", "base/releases/v1.2/bin"}) {
        CwdGuard in(tree.path() / start);
        EXPECT_EQ(discover(), tree.str("base/src/current")) << start;
    }
}

class Hooks : public CodegenTest {
protected:
    void SetUp() override {
        CodegenTest::SetUp();
        // A named interpreter: the hooks need not ask the system for one.
        env.set("TOVRIN_PYTHON", tree.write("py/python3", "").c_str());
    }
    LauncherDescriptor install() {
        // Zeroed first, so a field that the install leaves alone reads as 0 or null in the checks.
        LauncherDescriptor d{};
        codegen_install_project_hooks(&d, &project);
        return d;
    }
    // Each test gets a fresh fixture, so it can change this copy without affecting the others.
    CodegenProject project = test_project();
};

TEST_F(Hooks, CompleteTreeOffersGenerateAndRebuild) {
    tree.make_project();
    const LauncherDescriptor d = install();
    EXPECT_EQ(d.codegen_present, 1);
    EXPECT_EQ(d.bios_required, 1);
    EXPECT_EQ(d.generate_offered, 1);
    EXPECT_EQ(d.generate, &codegen_generate);
    EXPECT_EQ(d.on_media_selected, &codegen_on_media_selected);
    EXPECT_STREQ(d.generate_label, "Generate BIOS + game C & rebuild");
    EXPECT_STREQ(d.action_label, "Generate & rebuild\xE2\x80\xA6");
    EXPECT_EQ(d.build_after_generate, 1);
    EXPECT_EQ(codegen_state().tools_available, 1);
    // No build folder yet: <root>/build-release, which need not exist.
    EXPECT_EQ(codegen_state().build_dir, tree.str("build-release"));
    EXPECT_EQ(codegen_state().exe_path, tree.str("build-release/Gravewheel2_Recompiled"));
    // Generated sources are missing: the wizard is forced.
    EXPECT_EQ(d.force_wizard, 1);
    // The force variable plays no part here; the missing generated sources alone set both flags.
    EXPECT_EQ(d.setup_forced, 1);
}

TEST_F(Hooks, CliWithoutConfigOffersNothingEvenWhenForced) {
    tree.write("kelvane/kelvane_cli.py", "");
    tree.write("marker.toml", "");
    // With another marker the folder can pass as a project root although it holds no game.toml.
    // Then not even the force variable opens the wizard, unlike the case further down where no
    // root exists.
    project.root_marker = "marker.toml";
    env.set("GRAVEWHEEL2RECOMP_FORCE_SETUP", "1");
    const LauncherDescriptor d = install();
    EXPECT_EQ(d.codegen_present, 1);
    EXPECT_EQ(d.bios_required, 1);
    EXPECT_EQ(d.generate, nullptr);
    EXPECT_EQ(d.on_media_selected, nullptr);
    EXPECT_EQ(d.action_label, nullptr);
    EXPECT_EQ(d.force_wizard, 0);
    EXPECT_EQ(d.setup_forced, 0);
    EXPECT_EQ(codegen_state().tools_available, 0);
}

TEST_F(Hooks, ForceVariableAndSetupNeeded) {
    tree.make_project();
    tree.write("generated/SCUS_905.17_dispatch.c", "");
    tree.write("kelvane/generated/SCPH1001_dispatch.c", "");
    // Only the first character decides: unset, empty or a leading "0" means not forced, so "0yes"
    // is off and "yes" is on.
    struct Case {
        const char* value;
        int forced;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"0yes", 0}, {"1", 1}, {"yes", 1}};
    for (const Case& c : cases) {
        env.set("GRAVEWHEEL2RECOMP_FORCE_SETUP", c.value);
        // Clears what the previous round left in the shared state, so each value is judged by
        // itself.
        codegen_state_reset();
        const LauncherDescriptor d = install();
        EXPECT_EQ(d.force_wizard, c.forced) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(d.setup_forced, c.forced) << (c.value ? c.value : "(unset)");
    }
    // Without any generated BIOS the setup is needed again.
    fs::remove(tree.path() / "kelvane/generated/SCPH1001_dispatch.c");
    // Setup counts as done when the game's dispatch file and one for some BIOS exist; either BIOS
    // name will do, but a BIOS file does not make up for a missing game file.
    EXPECT_TRUE(codegen_setup_needed(&project));
    tree.write("kelvane/generated/OpenBIOS_dispatch.c", "");
    EXPECT_FALSE(codegen_setup_needed(&project));
    fs::remove(tree.path() / "generated/SCUS_905.17_dispatch.c");
    EXPECT_TRUE(codegen_setup_needed(&project));
    // This build's generator keeps the BIOS's table in the game's tables.
    fs::remove(tree.path() / "kelvane/generated/OpenBIOS_dispatch.c");
    // No separate BIOS file is left now. A game file with just its own table is not enough, while
    // one that also holds bios_dispatch_ covers both.
    tree.write("generated/SCUS_905.17_dispatch.c", "const GameDispatchEntry game_dispatch_[] = {};\n");
    EXPECT_TRUE(codegen_setup_needed(&project));
    tree.write("generated/SCUS_905.17_dispatch.c",
               "const GameDispatchEntry game_dispatch_[] = {};\nconst BiosDispatchEntry bios_dispatch_[] = {};\n");
    EXPECT_FALSE(codegen_setup_needed(&project));
}

TEST_F(Hooks, NoRootOnlyForcedSetsTheWizard) {
    LauncherDescriptor d = install();
    EXPECT_EQ(d.codegen_present, 1);
    EXPECT_EQ(d.force_wizard, 0);
    env.set("GRAVEWHEEL2RECOMP_FORCE_SETUP", "1");
    d = install();
    EXPECT_EQ(d.force_wizard, 1);
    EXPECT_EQ(d.generate, nullptr);
}

TEST_F(Hooks, BuildDirectoryChoiceAndExecutableName) {
    tree.make_project();
    // The folders are created from least to most preferred: build-ci, then build, then
    // build-release. Each install has to replace the earlier choice, so the result cannot be a
    // remembered one.
    tree.mkdir("build-ci");
    install();
    EXPECT_EQ(codegen_state().build_dir, tree.str("build-ci"));
    tree.mkdir("build");
    install();
    EXPECT_EQ(codegen_state().build_dir, tree.str("build"));
    tree.mkdir("build-release");
    install();
    EXPECT_EQ(codegen_state().build_dir, tree.str("build-release"));

    // The build's own name for the program wins for the path only.
    tree.write("build-release/kelvane_exe_name-psx-runtime.txt", "Other\r\n");
    install();
    EXPECT_EQ(codegen_state().exe_path, tree.str("build-release/Other"));
    EXPECT_EQ(codegen_state().exe_basename, "Gravewheel2_Recompiled");
    // A name file with nothing but blanks counts as no name, and the project's own name is used
    // again.
    tree.write("build-release/kelvane_exe_name-psx-runtime.txt", " \t\r\n");
    install();
    EXPECT_EQ(codegen_state().exe_path, tree.str("build-release/Gravewheel2_Recompiled"));

    env.set("GRAVEWHEEL2RECOMP_BUILD_DIR", "/somewhere/else");
    install();
    EXPECT_EQ(codegen_state().build_dir, "/somewhere/else");
}

TEST_F(Hooks, RequiredFieldsMissingLeaveTheDescriptorUntouched) {
    tree.make_project();
    // The install gives up before writing anything: even codegen_present, which is set when no
    // root is found, stays 0.
    project.exe_basename = nullptr;
    const LauncherDescriptor d = install();
    EXPECT_EQ(d.codegen_present, 0);
    EXPECT_EQ(d.bios_required, 0);
}

}  // namespace
