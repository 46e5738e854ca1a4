// The deferred rebuild script, run for real on a tiny CMake project whose
// folder name holds blanks, a quote, '$' and '`', and the relaunch that starts it
// once this process has ended.
#include "codegen/codegen.h"
#include "fixture.h"
#include "test_files.h"
#include "platform/process.h"
#include "process_watch.h"
#include "deadline.h"

#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace {

// The fixture configures a one-file C project with the real cmake and fills codegen_state() as if
// the program ran from that build. The tests compare the text from rebuild_script_text, or save it
// and run it under /bin/sh, or have a forked child relaunch into it. The parent PID written into
// the script decides when the build may begin. The stub leaves relaunched.txt in the folder it was
// started in, so that file proves that the build and the relaunch both took place.
class RebuildScript : public CodegenTest {
protected:
    void SetUp() override {
        CodegenTest::SetUp();
        // CMake itself cannot configure below a '"' or ';' in a path; the
        // shell quoting of those is checked on its own below.
        root_ = tree.path() / "it's a $HOME `true` game" / "proj";
        // tree.write takes paths below the tree's root while root_ is absolute, hence the
        // conversions with fs::relative here and in the tests.
        const fs::path rel = fs::relative(root_, tree.path());
        tree.write(rel / "game.toml", "[game]\nname = \"T\"\n");
        tree.write(rel / "CMakeLists.txt",
                   "cmake_minimum_required(VERSION 3.13)\nproject(stub C)\nadd_executable(stub stub.c)\n");
        // The relaunched program: records its arguments where it was started.
        tree.write(rel / "stub.c",
                   "#include <stdio.h>\nint main(int c, char** v) {\n  FILE* f = fopen(\"relaunched.txt\", \"w\");\n"
                   "  for (int i = 1; i < c; ++i) fprintf(f, \"%s\\n\", v[i]);\n  return fclose(f) != 0;\n}\n");
        build_ = root_ / "build 'dir'";
        ProcessOptions o;
        o.argv = {"cmake", "-S", root_.string(), "-B", build_.string()};
        o.output = ProcessOptions::Output::Null;
        // This only configures. The stub is left unbuilt, so a test that later finds it built
        // knows the script did it.
        ASSERT_TRUE(platform_process_run(o, nullptr).ok());

        CodegenState& s = codegen_state();
        s.project_root = root_.string();
        s.python = which("python3");
        s.cli = KELVANE_CLI_PY;
        s.config = (root_ / "game.toml").string();
        s.build_dir = build_.string();
        s.cmake_target = "stub";
        s.exe_basename = "stub";
        s.exe_path = (build_ / "stub").string();
        // The name is printed in the script's messages, where an unquoted $PATH would be expanded
        // and a bare quote would end the string.
        s.game_name = "Game 'one' $PATH";
        s.tools_available = 1;
        ASSERT_FALSE(s.python.empty());
    }

    fs::path root_, build_;
};

TEST(ShellQuote, ValuesStayOneWordAndRunNothing) {
    // The empty string must still become a word of its own, and the value with ';' would start a
    // second command if its quoting failed.
    for (const std::string v : {"plain", "a b", "it's", "$HOME", "`id`", "a\"b", "'", "", "x;rm -rf y", "new\nline"}) {
        ProcessOptions o;
        o.argv = {"/bin/sh", "-c", "printf %s " + shell_single_quote(v)};
        o.output = ProcessOptions::Output::StdoutPipe;
        std::string got;
        bool first = true;
        // Output arrives line by line without the line ends, so they are put back between lines:
        // "new\nline" comes as "new" and "line" and is joined again. A newline at the very end
        // would be lost, and no value here has one.
        platform_process_run(o, [&](const std::string& l) {
            got += (first ? "" : "\n") + l;
            first = false;
        });
        EXPECT_EQ(got, v);
    }
}

TEST_F(RebuildScript, LinesFollowTheBuildKind) {
    CodegenState& s = codegen_state();
    // The disc path is passed here too, so the missing DISC= line shows that a plain build leaves
    // it out.
    const std::string plain = rebuild_script_text(false, "/discs/a.cue", 42);
    EXPECT_EQ(plain.find("DISC="), std::string::npos);
    EXPECT_EQ(plain.find("TC_BIN="), std::string::npos);
    EXPECT_EQ(plain.find("DISPLAY"), std::string::npos);
    EXPECT_NE(plain.find("PARENT_PID='42'\n"), std::string::npos);
    EXPECT_NE(plain.find("--no-pgo --prune-after build-intermediates"), std::string::npos);
    s.toolchain_bin = "/tc/bin";
    const std::string pgo = rebuild_script_text(true, "/discs/a.cue", 42);
    EXPECT_NE(pgo.find("DISC='/discs/a.cue'\n"), std::string::npos);
    EXPECT_NE(pgo.find("TC_BIN='/tc/bin'\n"), std::string::npos);
    EXPECT_NE(pgo.find("--force-pgo --pgo-video"), std::string::npos);

    // A second schedule replaces the script.
    char err[256] = {};
    ASSERT_TRUE(rebuild_script_write(true, "/discs/a.cue", err, sizeof err)) << err;
    ASSERT_TRUE(rebuild_script_write(false, "", err, sizeof err)) << err;
    // Comparing the whole file shows that nothing of the first script remains, and that
    // rebuild_script_write names the calling process as the parent.
    EXPECT_EQ(tree.read(fs::relative(fs::path(s.script_path), tree.path())),
              rebuild_script_text(false, "", static_cast<long>(::getpid())));
}

TEST_F(RebuildScript, FailedScheduleClearsTheSwitchAndRelaunchesDirectly) {
    CodegenState& s = codegen_state();
    // The switch starts on, so the zero checked below must come from the failed call.
    s.rebuild_scheduled = 1;
    char out[512] = {}, err[256] = {};
    EXPECT_EQ(codegen_schedule_build("", true, out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
    EXPECT_EQ(s.rebuild_scheduled, 0);
    EXPECT_EQ(codegen_successor_argv("/p/prog"), (std::vector<std::string>{"/p/prog", "--launcher"}));
    s.tools_available = 0;
    EXPECT_EQ(codegen_schedule_rebuild("x", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
    EXPECT_STREQ(err, "CMake build environment is not available.");
    // Both schedules failed, so the switch is set by hand. With it on, the path is run as a shell
    // script in a session of its own; with it off, the path is the program itself.
    s.rebuild_scheduled = 1;
    EXPECT_EQ(codegen_successor_argv("/b/s.sh"), (std::vector<std::string>{"setsid", "/bin/sh", "/b/s.sh"}));
}

TEST_F(RebuildScript, WaitsForTheParentThenBuildsAndStartsTheProgram) {
    ChildProcess parent;
    ProcessOptions p;
    // This child plays the running game: its PID goes into the script, which must hold back for
    // the second it lives.
    p.argv = {"sleep", "1"};
    p.output = ProcessOptions::Output::Null;
    ASSERT_TRUE(parent.start(p));
    const fs::path script = tree.write(fs::relative(build_, tree.path()) / "script.sh",
                                       rebuild_script_text(false, "", static_cast<long>(parent.pid())));
    ChildProcess run;
    ProcessOptions o;
    o.argv = {"/bin/sh", script.string()};
    // The script starts in the tree's root, yet relaunched.txt is expected in root_, so the script
    // has to change folder itself.
    o.cwd = tree.str();
    ASSERT_TRUE(run.start(o));
    std::string first, all, line;
    ASSERT_TRUE(run.read_line(first));
    EXPECT_EQ(first, "Waiting for Game 'one' $PATH to exit...");
    EXPECT_FALSE(fs::exists(build_ / "stub"));  // nothing is built while the parent runs
    // Besides waiting, this reaps the child. An ended child that nobody has reaped keeps its PID,
    // and the script is watching that PID.
    parent.wait();
    while (run.read_line(line)) all += line + "\n";
    EXPECT_EQ(run.wait().code, 0) << all;
    EXPECT_NE(all.find("Starting Game 'one' $PATH..."), std::string::npos) << all;
    EXPECT_EQ(tree.read(fs::relative(root_ / "relaunched.txt", tree.path())), "--launcher\n");
}

// A build that fails shows why above the script's closing message: the
// compiler's own lines, and where the whole output was kept.
TEST_F(RebuildScript, AFailedBuildShowsTheCompilersErrorsAndKeepsItsLog) {
    // The source is broken after SetUp has configured the project, so the error can only appear in
    // the build step.
    tree.write(fs::relative(root_ / "stub.c", tree.path()), "int main(void) { return undeclared_name_xyz; }\n");
    // The PID lies above Linux's limit of 4194304, so no process has it and the script has nothing
    // to wait for.
    const fs::path script = tree.write(fs::relative(build_, tree.path()) / "script.sh",
                                       rebuild_script_text(false, "", 999999999L));
    ProcessOptions o;
    o.argv = {"/bin/sh", script.string()};
    o.cwd = tree.str();
    std::string all;
    const ProcessResult r = platform_process_run(o, [&](const std::string& l) { all += l + "\n"; }, kEventDeadlineMs);
    EXPECT_EQ(r.exit.code, 1) << all;
    const size_t error = all.find("undeclared_name_xyz");
    const size_t closing = all.find("Build failed. Fix the errors above");
    // Both texts must be found before their places are compared, because npos is the largest
    // size_t and would make the order check misleading.
    ASSERT_NE(error, std::string::npos) << all;
    ASSERT_NE(closing, std::string::npos) << all;
    EXPECT_LT(error, closing) << all;
    const fs::path log = build_ / "rebuild.log";
    EXPECT_NE(all.find("the whole build output is in " + log.string()), std::string::npos) << all;
    EXPECT_NE(tree.read(fs::relative(log, tree.path())).find("undeclared_name_xyz"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "relaunched.txt"));
}

TEST_F(RebuildScript, RelaunchStartsTheScheduledScriptAfterThisProcessEnds) {
    CodegenState& s = codegen_state();
    s.rebuild_scheduled = 1;
    // The mark is made before the fork so that both processes know it; the child puts it on and
    // what it starts inherits it through the environment.
    const std::string mark = new_environment_mark("RELAUNCH_TEST_RUN");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The ending program: writes the script naming itself, then relaunches.
        wear_environment_mark(mark);
        char err[256];
        // The script is written in the child because it records the PID of its caller. _Exit skips
        // the exit handlers copied from the test process, and status 3 tells this failure apart
        // from others.
        if (!rebuild_script_write(false, "", err, sizeof err)) std::_Exit(3);
        hold_successor_setsid(tree);
        codegen_relaunch("");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The detached script builds and starts the program at its own pace,
    // having got away only after the program ended; the test fails as soon
    // as all it started has ended without that.
    EXPECT_EQ(wait_for_file_text_while_marked(root_ / "relaunched.txt", "--launcher\n", mark), "--launcher\n")
        << "the successor ended before the rebuilt program ran";
    EXPECT_TRUE(fs::exists(build_ / "recomp_deferred_rebuild.sh"));
}

}  // namespace
