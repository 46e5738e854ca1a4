// Children of the code-generation steps: the generator's exit codes and
// output, cancelling a hung generator, and the choice of Python.
#include "fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

// Checks how the program starts, follows and stops child processes, using small shell scripts
// written into a temporary tree in place of real tools. A script is made executable, handed to the
// code under test, and the returned error text is compared word for word. One test cancels from a
// second thread while the script hangs, so it waits for the first progress report before it acts.
// PythonSearch reuses the same helpers with a PATH of its own. Project state and environment
// variables belong to the whole process, so a test sets them before the call that reads them.
class Children : public CodegenTest {
protected:
    // An executable shell script in the tree.
    std::string script(const std::string& name, const std::string& body) {
        const fs::path p = tree.write(name, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    std::string run(const std::string& body, bool* ok = nullptr) {
        const std::string gen = script("gen.sh", body);
        char err[256] = "";
        const bool r = run_generator({gen}, nullptr, nullptr, err, sizeof err, "kelvane generate");
        if (ok) *ok = r;
        return err;
    }
};

TEST_F(Children, ExitCodesAndFailureDetail) {
    // Exit code 3 has a fixed message, and even a ValueError line is ignored. For the other
    // failures the detail is the last error line if there was one, so "ValueError: bad" wins over
    // the later "cleanup"; otherwise it is the last output line, as with "last words". With no
    // output the message ends after the exit code. The final row has no line feed, so text left
    // over when the child exits must still count as a line.
    struct Case {
        const char* body;
        bool ok;
        const char* err;
    } cases[] = {
        {"echo fine\nexit 0\n", true, ""},
        {"echo 'ValueError: not this'\nexit 3\n", false, "Disc verification failed (wrong dump)."},
        {"echo 'Traceback (most recent call last):'\necho '  File \"x.py\", line 3'\necho 'ValueError: bad'\n"
         "echo 'cleanup'\nexit 1\n",
         false, "kelvane generate failed (exit 1): ValueError: bad"},
        {"echo '{\"event\":\"error\",\"message\":\"disc unreadable\"}'\necho '{\"event\":\"log\",\"message\":\"\"}'\n"
         "exit 1\n",
         false, "kelvane generate failed (exit 1): disc unreadable"},
        {"echo 'last words'\nexit 2\n", false, "kelvane generate failed (exit 2): last words"},
        {"exit 5\n", false, "kelvane generate failed (exit 5)."},
        {"printf 'no line feed at the end: Failed'\nexit 4\n", false,
         "kelvane generate failed (exit 4): no line feed at the end: Failed"},
    };
    for (const Case& c : cases) {
        bool ok = false;
        EXPECT_EQ(run(c.body, &ok), c.err) << c.body;
        EXPECT_EQ(ok, c.ok) << c.body;
    }
}

struct Seen {
    std::vector<std::string> texts;
};
void remember(void* user, float, const char* text) {
    // A report may carry a fraction and a null text. It is skipped here because a std::string
    // cannot be built from null.
    if (text) static_cast<Seen*>(user)->texts.push_back(text);
}

TEST_F(Children, LinesReachTheProgressCallbackAndLongLinesAreCut) {
    // 20,000 characters on one line, then progress lines with carriage returns.
    const std::string gen = script("gen.sh",
                                   "head -c 20000 /dev/zero | tr '\\0' 'e'\necho\n"
                                   "printf '{\"event\":\"log\",\"message\":\"one\"}\\r\\n'\n"
                                   "echo '{\"event\":\"phase\",\"phase\":\"emit\",\"pct\":0.5}' >&2\n"
                                   "printf '{\"event\":\"log\",\"message\":\"unterminated\"}'\n"
                                   "exit 7\n");
    Seen seen;
    char err[256] = "";
    EXPECT_FALSE(run_generator({gen}, remember, &seen, err, sizeof err, "kelvane generate"));
    // The 20,000 characters do not start with a brace and give no progress text, yet they must not
    // swallow the line that follows. The phase line goes to standard error, so "emit" in the
    // middle shows that both streams are read, and in order.
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"one", "emit", "unterminated"}));
    EXPECT_STREQ(err, "kelvane generate failed (exit 7): unterminated");

    const std::string long_fail = script("long.sh", "printf 'rror'; head -c 20000 /dev/zero | tr '\\0' 'e'\nexit 1\n");
    // Large enough that this buffer is not what cuts the text: 34 characters come before the
    // detail, and "rror" plus 475 more make 479, so 513 in all.
    char err2[1024] = "";
    EXPECT_FALSE(run_generator({long_fail}, nullptr, nullptr, err2, sizeof err2, "kelvane generate"));
    // The detail is the tracked text: at most 479 characters of the cut line.
    EXPECT_EQ(std::string(err2), "kelvane generate failed (exit 1): rror" + std::string(475, 'e'));
}

TEST_F(Children, NotStartedAndWorkingDirectory) {
    char err[256] = "";
    EXPECT_FALSE(run_generator({tree.str("missing")}, nullptr, nullptr, err, sizeof err, "kelvane generate"));
    EXPECT_STREQ(err, "Failed to spawn kelvane generate.");

    // The generator runs in the project root.
    tree.mkdir("root");
    codegen_state().project_root = tree.str("root");
    // The path is relative, so where.txt lands in root only if the child was started with that
    // folder as its working directory.
    const std::string gen = script("pwd.sh", "pwd > where.txt\n");
    EXPECT_TRUE(run_generator({gen}, nullptr, nullptr, err, sizeof err, "kelvane generate"));
    EXPECT_EQ(tree.read("root/where.txt"), tree.str("root") + "\n");
}

TEST_F(Children, CancelEndsAHungGeneratorAndWhatItStarted) {
    // The generator starts a helper that would outlive it, then hangs.
    const std::string gen = script("hang.sh",
                                   "sleep 300 &\n"
                                   "echo $! > helper.pid\n"
                                   "echo '{\"event\":\"log\",\"message\":\"started\"}'\n"
                                   "sleep 300\n");
    struct Ready {
        std::atomic<bool> started{false};
    } ready;
    auto on_progress = [](void* user, float, const char*) { static_cast<Ready*>(user)->started = true; };
    char err[256] = "";
    bool result = true;
    // run_generator blocks until the child has ended, so the cancel has to come from another
    // thread. result and err are plain variables and may be read only after the join.
    std::thread job([&] { result = run_generator({gen}, on_progress, &ready, err, sizeof err, "kelvane generate"); });
    while (!ready.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    codegen_cancel();
    job.join();
    EXPECT_FALSE(result);
    EXPECT_STREQ(err, "kelvane generate cancelled.");
    const pid_t helper = std::stoi(tree.read("helper.pid"));
    // The helper was in the generator's process group: it is gone too (or
    // at most a zombie waiting for its reaper).
    for (int i = 0; i < 200 && ::kill(helper, 0) == 0; ++i) {
        // Signal 0 also succeeds for a zombie, so the state has to be read as well. It is the
        // third field, after the pid and the bracketed name, and splitting at blanks works because
        // "sleep" contains none. The wait is at most 200 times 10 ms, about two seconds.
        std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
        std::string pid, comm, state;
        stat >> pid >> comm >> state;
        if (state == "Z" || !stat) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, comm, state;
    if (stat >> pid >> comm >> state) {
        EXPECT_EQ(state, "Z");
    }
    // Cancelling with nothing running does nothing.
    codegen_cancel();
}

TEST_F(Children, RunAndWaitAndFirstLine) {
    int code = -1;
    // The return value tells whether the child ran, not whether it succeeded: exit code 5 still
    // gives true.
    EXPECT_TRUE(run_and_wait({script("five.sh", "exit 5\n")}, &code));
    EXPECT_EQ(code, 5);
    // Reset so that the next check shows a failed start leaving the code untouched, not a leftover
    // 5.
    code = -1;
    EXPECT_FALSE(run_and_wait({tree.str("missing")}, &code));
    EXPECT_EQ(code, -1);

    // Room for seven characters and the terminating null, so "first line" is cut to "first l" and
    // still counts as success.
    char line[8];
    EXPECT_TRUE(capture_first_line({script("lines.sh", "printf 'first line\\r\\nsecond\\n'\n")}, line, sizeof line));
    EXPECT_STREQ(line, "first l");
    EXPECT_FALSE(capture_first_line({script("empty.sh", "echo\necho later\n")}, line, sizeof line));
}

class PythonSearch : public Children {
protected:
    void SetUp() override {
        Children::SetUp();
        tree.mkdir("path");
        // PATH now holds just this empty folder, which hides the machine's own interpreters. The
        // fake ones still run because their first line names /bin/sh by its full path and echo is
        // built into the shell.
        env.set("PATH", tree.str("path").c_str());
    }
    // A fake interpreter on PATH that answers the sys.executable question.
    void on_path(const std::string& name, const std::string& prints) {
        script("path/" + name, "echo '" + prints + "'\n");
    }
    std::string find() {
        char out[512];
        return python_find(out, sizeof out) ? std::string(out) : std::string("<none>");
    }
};

TEST_F(PythonSearch, OrderOfTheSearch) {
    const std::string real3 = tree.write("py3/python3.11", "").string();
    const std::string real = tree.write("py/python", "").string();
    EXPECT_EQ(find(), "<none>");

    // Only a name on PATH that cannot say where it lives: the bare name.
    on_path("python", "not a path");
    EXPECT_EQ(find(), "python");
    on_path("python", real);
    EXPECT_EQ(find(), real);
    // python3 comes before python.
    on_path("python3", real3);
    EXPECT_EQ(find(), real3);

    // PYTHON before the PATH, TOVRIN_PYTHON before PYTHON.
    const std::string named = tree.write("named/python", "").string();
    const std::string tovrin = tree.write("tovrin/python", "").string();
    env.set("PYTHON", named.c_str());
    EXPECT_EQ(find(), named);
    env.set("TOVRIN_PYTHON", tovrin.c_str());
    EXPECT_EQ(find(), tovrin);
    // A store stub, a folder or a missing file is passed over.
    const std::string stub = tree.write("Apps/WindowsApps/python.exe", "").string();
    // The stub exists and is as empty as the accepted files, so only its path can rule it out.
    // PYTHON is still set and is next in line.
    env.set("TOVRIN_PYTHON", stub.c_str());
    EXPECT_EQ(find(), named);
    env.set("TOVRIN_PYTHON", tree.str("tovrin").c_str());
    EXPECT_EQ(find(), named);
    env.set("PYTHON", tree.str("nope").c_str());
    EXPECT_EQ(find(), real3);
}

TEST_F(PythonSearch, ToolchainPackAndChildEnvironment) {
    tree.write("pack/bin/cmake", "");
    const std::string pack_python = tree.write("pack/python/bin/python3", "").string();
    env.set("TOVRIN_TOOLCHAIN_DIR", nullptr);
    env.set("ZLIB_ROOT", nullptr);
    env.set("CMAKE_PREFIX_PATH", "/opt/x");
    codegen_state().activated_bin = tree.str("pack/bin");

    codegen_refresh_child_env();
    const std::string path = std::getenv("PATH");
    EXPECT_EQ(path, tree.str("pack/python") + ":" + tree.str("pack/bin") + ":" + tree.str("path"));
    EXPECT_EQ(std::string(std::getenv("TOVRIN_PYTHON")), pack_python);
    EXPECT_EQ(std::string(std::getenv("TOVRIN_TOOLCHAIN_DIR")), tree.str("pack"));
    EXPECT_EQ(std::string(std::getenv("ZLIB_ROOT")), tree.str("pack"));
    EXPECT_EQ(std::string(std::getenv("CMAKE_PREFIX_PATH")), tree.str("pack") + ":/opt/x");
    EXPECT_EQ(codegen_state().toolchain_bin, tree.str("pack/bin"));
    // The pack's interpreter is found through the pack as well.
    env.set("TOVRIN_PYTHON", nullptr);
    // The interpreter lies in pack/python/bin, which is not one of the folders on PATH, so PATH
    // cannot be what supplies it.
    EXPECT_EQ(find(), pack_python);
    // A second refresh keeps the prefix path that already names the pack.
    codegen_refresh_child_env();
    EXPECT_EQ(std::string(std::getenv("CMAKE_PREFIX_PATH")), tree.str("pack") + ":/opt/x");
}

}  // namespace
