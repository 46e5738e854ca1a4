// A player's run killed with kill -9 while its background overlay compile
// writes the library (the compiler is one that stops there): the compile
// ends with the program and leaves its folders in the cache and in the
// temporary folder; the next start of the program removes them, and keeps
// the folders of a compile that runs beside it meanwhile.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlay_compile.h"
#include "overlay/stopping_compiler.h"
#include "platform/process.h"
#include "test_child.h"
#include "test_files.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

// The program as a player starts it in `dir`, with the stopping compiler
// first on PATH and a temporary folder of the test's own; its output is
// kept and it is killed when the event deadline passes.
struct PlayersRun {
    ChildProcess child;
    std::string output;
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    std::thread deadline, reader;

    PlayersRun(const fs::path& dir, const StoppingCompiler& compiler, const fs::path& temp) {
        const ProcessOptions o = test_child_options({(dir / "psx-runtime").string(), "--headless"}, dir,
                                                    {{"PATH", compiler.path_value()}, {"TMPDIR", temp.string()}});
        std::string why;
        if (!child.start(o, &why)) {
            output = "not started: " + why;
            done = true;
            return;
        }
        reader = std::thread([this] {
            std::string line;
            while (child.read_line(line)) {
                std::lock_guard<std::mutex> hold(lock);
                output += line + "\n";
                done_cv.notify_all();
            }
            std::lock_guard<std::mutex> hold(lock);
            done = true;
            done_cv.notify_all();
        });
        deadline = std::thread([this] {
            std::unique_lock<std::mutex> hold(lock);
            if (!done_cv.wait_for(hold, kEventDeadline, [this] { return done; })) {
                output += "[test: the run was killed at the deadline]\n";
                child.kill_group();
            }
        });
    }
    ~PlayersRun() {
        if (reader.joinable()) reader.join();
        if (deadline.joinable()) deadline.join();
        if (child.running()) child.wait();
    }
    // Waits until a line starting with `prefix` has come (true) or the
    // output has ended (false).
    bool wait_for_line(const std::string& prefix) {
        std::unique_lock<std::mutex> hold(lock);
        done_cv.wait(hold, [&] { return done || has("\n" + output, "\n" + prefix); });
        return has("\n" + output, "\n" + prefix);
    }
    std::string said() {
        std::lock_guard<std::mutex> hold(lock);
        return output;
    }
    // Kills the program as `sig` does and waits for its end.
    void end_with(int sig) {
        ::kill(child.pid(), sig);
        if (reader.joinable()) reader.join();
        if (deadline.joinable()) deadline.join();
        child.wait();
    }
};

// What the line that starts with `prefix` says between it and `suffix`.
std::string line_value(const std::string& output, const std::string& prefix, const std::string& suffix) {
    const size_t at = ("\n" + output).find("\n" + prefix);
    if (at == std::string::npos) return {};
    const size_t from = at + prefix.size();
    const size_t end = output.find(suffix + "\n", from);
    return end == std::string::npos ? std::string() : output.substr(from, end - from);
}

std::vector<fs::path> entries_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace

TEST(AutocompileLeftovers, AKilledRunsCompileFoldersGoAtTheNextStartAndARunningCompilesStay) {
    const char* tmp = std::getenv("KELVANE_TEST_TMP");
    const fs::path scratch = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
                             ("kelvane_compile_leftovers_" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    const fs::path dir = scratch / "player";
    const fs::path temp = scratch / "tmp";
    fs::create_directories(temp);
    place_program_and_bios(dir, KELVANE_RUNTIME, KELVANE_GUEST_BIOS);
    fs::create_directory_symlink(KELVANE_OVERLAY_TOOLCHAIN, dir / "overlay_toolchain");
    link_demo_files(dir, KELVANE_DEMO_TOML);
    const std::string toml = read_file(KELVANE_DEMO_TOML);
    ASSERT_TRUE(has(toml, "overlay_cache = true")) << "the demo ships with the overlay cache on";
    write_file(dir / "game.toml", toml);
    StoppingCompiler compiler(scratch);

    // The player's run captures the overlay and compiles it in the
    // background; killed while the compiler writes the library.
    StoppingCompiler::Writing killed;
    std::string store;
    {
        PlayersRun run(dir, compiler, temp);
        killed = compiler.wait_for_writing({}, [&] { return process_ended(run.child.pid()); });
        ASSERT_GT(killed.compiler, 0) << run.said();
        store = line_value(run.said(), "kelvane: additive overlay capture store = ", " (+ .d history)");
        run.end_with(SIGKILL);
        EXPECT_TRUE(process_ends(killed.compiler)) << "the compile ends with the program";
        EXPECT_TRUE(process_ends(killed.step));
    }
    ASSERT_FALSE(store.empty());
    const fs::path staging = killed.library.parent_path();
    const fs::path build = staging.parent_path();
    EXPECT_EQ(build.parent_path(), dir / "cache" / "gcc" / "linux-x64") << "the demo has no game id";
    EXPECT_EQ(killed.temp.parent_path(), temp);
    ASSERT_TRUE(fs::exists(killed.library));
    ASSERT_TRUE(fs::is_directory(killed.temp));

    // A compile that goes on beside the next start, with the same cache and
    // temporary folder (as another instance of the program runs one).
    ChildProcess beside;
    ProcessOptions o;
    o.cwd = dir.string();
    o.env = {{"PATH", compiler.path_value()}, {"TMPDIR", temp.string()}};
    OverlayCommandParts parts{(dir / "overlay_toolchain").string(), store, (dir / "cache").string(), "", true};
    const fs::path log = scratch / "beside.log";
    std::string why;
    ASSERT_TRUE(beside.start_shell(overlay_default_compile_command(parts, "gcc") + " >" + overlay_quote_arg(log) + " 2>&1",
                                   o, &why))
        << why;
    const StoppingCompiler::Writing running =
        compiler.wait_for_writing({killed.compiler}, [&] { return process_ended(beside.pid()); });
    ASSERT_GT(running.compiler, 0) << read_file(log);
    ASSERT_TRUE(fs::exists(running.library));

    // The next start: once its set-up has said how it compiles, the killed
    // run's folders are gone, the running one's are there.
    {
        PlayersRun run(dir, compiler, temp);
        EXPECT_TRUE(run.wait_for_line("kelvane: overlay autocompile enabled (gcc)")) << run.said();
        run.end_with(SIGINT);
        const std::string said = run.said();
        EXPECT_TRUE(has(said, "kelvane: removed 1 leftover(s) of overlay compile runs that have ended from " +
                                  temp.string() + "\n"))
            << said;
        EXPECT_TRUE(has(said, "kelvane: removed 1 leftover(s) of overlay compile runs that have ended from " +
                                  build.string() + "\n"))
            << said;
    }
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(killed.temp));
    EXPECT_TRUE(fs::exists(running.library));
    EXPECT_TRUE(fs::is_directory(running.temp));
    EXPECT_EQ(entries_starting(temp, "kelvane-ovl-" + std::to_string(killed.step) + "-").size(), 0u);
    EXPECT_EQ(entries_starting(build, ".kelvane-ovl-" + std::to_string(killed.step) + "-").size(), 0u);

    beside.kill_group();
    beside.wait();
    std::error_code ec;
    fs::remove_all(scratch, ec);
}
