// The launcher's background jobs with fake host callbacks: progress reaches
// the model once per poll, a finished generate chains the rebuild and the
// relaunch, failures show their texts, and a job still running when the
// launcher ends is cancelled with its whole process group.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "codegen/codegen.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

// Exercises the launcher's job functions by giving the model a descriptor whose generate and
// rebuild callbacks are fakes. The callbacks run on the job's thread and act on file-level
// globals, while the test thread calls job_poll to carry progress and results into the model. A
// gate holds the fake generate between its reports, so a test can look at one state before the
// next one arrives. Globals are set before a job starts, except the gate, which is moved while it
// runs. The last test needs a process exit and so does its work in a forked child.
fs::path temp_dir(const char* name) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    fs::path d = fs::path(base ? base : fs::temp_directory_path().string()) /
                 ("launcher_jobs_" + std::to_string(getpid())) / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// What the fake callbacks do, set by each test.
std::string g_script;  // the generator the fake generate runs
// 1 holds fake_generate after its first report, 2 holds it after the second, and 0 lets it run
// through. Atomic because the test thread writes it while the job thread reads it.
std::atomic<int> g_gate{0};
// This and the values below are plain variables, so they may change only while no job runs.
std::string g_result = "/games/out.cue";
std::string g_error;
int g_return = 1;
int g_rebuild_return = 1;

// Progress and failure text come from run_generator, which runs g_script under /bin/sh; only the
// result path is taken from g_result.
int fake_generate_script(const char*, char* out, size_t out_size, char* err, size_t err_size,
                         CodegenProgressFn progress, void* user) {
    if (!run_generator({"/bin/sh", g_script}, progress, user, err, err_size, "test generator")) return 0;
    std::snprintf(out, out_size, "%s", g_result.c_str());
    return 1;
}

// Fills both the result and the error whatever it returns, so a test can pair a failure code with
// a result path, or a success code with an empty one.
int fake_generate(const char*, char* out, size_t out_size, char* err, size_t err_size, CodegenProgressFn progress,
                  void* user) {
    progress(user, 0.5f, "Half way");
    while (g_gate.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    progress(user, 0.75f, "");  // no text: the last one stays
    while (g_gate.load() == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::snprintf(out, out_size, "%s", g_result.c_str());
    std::snprintf(err, err_size, "%s", g_error.c_str());
    return g_return;
}

// Shares g_error with the fake generate and writes its path even when it returns 0, so a failed
// rebuild also leaves a path behind.
int fake_rebuild(char* out, size_t out_size, char* err, size_t err_size, CodegenProgressFn, void*) {
    std::snprintf(out, out_size, "/games/psx-runtime-new");
    std::snprintf(err, err_size, "%s", g_error.c_str());
    return g_rebuild_return;
}

struct LauncherJobRecord : ::testing::Test {
    // Must stay declared before disc, whose initializer reads it.
    fs::path dir = temp_dir("model");
    fs::path disc = dir / "disc.cue";
    LauncherDescriptor d{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    void SetUp() override {
        std::ofstream(disc) << "FILE \"disc.bin\" BINARY\n";
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.codegen_present = 1;
        d.generate = fake_generate;
        d.schedule_rebuild = fake_rebuild;
        // These two flags ask for the chain: a good generate leads to the rebuild, and a good
        // rebuild to the relaunch.
        d.build_after_generate = 1;
        d.restart_after_build = 1;
        // The globals outlive each fixture, so a value left by one test would otherwise steer the
        // next.
        g_gate = 0;
        g_result = "/games/out.cue";
        g_error.clear();
        g_return = 1;
        g_rebuild_return = 1;
    }
    // Runs before the fixture's members are destroyed, so the job is finished while its model
    // still exists.
    void TearDown() override { launcher_jobs_finish(); }
    void init() { model_init(m.get(), nullptr, &d, disc.c_str()); }
    // Polls as the window does until no job runs (at most the event deadline).
    void poll_until_idle() {
        const auto end = std::chrono::steady_clock::now() + kEventDeadline;
        while (m->job_running && std::chrono::steady_clock::now() < end) {
            job_poll(m.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A failed ASSERT in a helper ends only the helper; the calling test goes on to its own
        // checks.
        ASSERT_FALSE(m->job_running);
    }
    // Tests done() before each poll and once more at the end, so the condition has to be one that
    // stays true until the next poll.
    template <typename F>
    void poll_until(F done) {
        const auto end = std::chrono::steady_clock::now() + kEventDeadline;
        while (!done() && std::chrono::steady_clock::now() < end) {
            job_poll(m.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(done());
    }
};

// Signal 0 delivers nothing and only asks whether the process can be signalled. A zombie not yet
// reaped still counts as alive, so callers that expect an end must retry.
bool process_alive(pid_t pid) {
    // A reaped or zombie-free child answers ESRCH.
    return ::kill(pid, 0) == 0;
}

}  // namespace

TEST_F(LauncherJobRecord, ProgressReachesTheModelAndASuccessfulGenerateRebuildsAndRelaunches) {
    init();
    // Closed before the start, so the second report cannot overtake the first before it is seen.
    g_gate = 1;
    job_start_prepare_for(m.get(), disc.c_str());
    ASSERT_TRUE(m->job_running);
    EXPECT_STREQ(m->job_text, "Preparing disc image\xE2\x80\xA6");
    // Progress is -1 as long as no fraction has been reported.
    EXPECT_EQ(m->job_progress, -1.0f);
    // One job at a time: a second start changes nothing.
    job_start_prepare_for(m.get(), "/elsewhere.cue");
    EXPECT_STREQ(m->job_text, "Preparing disc image\xE2\x80\xA6");

    poll_until([&] { return std::strcmp(m->job_text, "Half way") == 0; });
    EXPECT_FLOAT_EQ(m->job_progress, 0.5f);
    const float spinner = m->job_spinner;
    // Frees the first wait and stops at the second: 0.75 is reported, but the job cannot finish
    // yet.
    g_gate = 2;
    // 0.75 has an exact binary form, so comparing with == is sound here.
    poll_until([&] { return m->job_progress == 0.75f; });
    EXPECT_STREQ(m->job_text, "Half way");  // an empty text keeps the last
    EXPECT_NE(m->job_spinner, spinner);
    g_gate = 0;
    // Waits for the exit code because the rebuild still has to follow the generate.
    poll_until([&] { return m->exit_code != 0; });
    EXPECT_EQ(m->exit_code, 3);
    EXPECT_FALSE(m->job_running);
    EXPECT_STREQ(m->relaunch_path, "/games/psx-runtime-new");
    EXPECT_STREQ(m->job_text, "Build complete \xE2\x80\x94 restarting\xE2\x80\xA6");
    EXPECT_STREQ(m->job_error, "");
    EXPECT_TRUE(m->setup_job_done);
}

TEST_F(LauncherJobRecord, FailuresShowTheirTextsAndNeverRelaunch) {
    struct Case {
        int ret;
        const char* result;
        const char* error;
        int rebuild_ret;
        const char* expect;
    } cases[] = {
        {0, "/games/out.cue", "kelvane generate failed: wrong disc.", 1, "kelvane generate failed: wrong disc."},
        {0, "", "", 1, "Disc prepare failed."},
        {1, "", "", 1, "Disc prepare failed."},  // success without a result is a failure
        {1, "/games/out.cue", "", 0, "Rebuild failed."},
    };
    // In the last case generate succeeds and the rebuild returns 0 with an empty g_error, so the
    // general "Rebuild failed." appears; in the first, the callback's own text wins over the
    // general one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        // A fresh model keeps one case's texts from satisfying the next.
        m = std::make_unique<LauncherModel>();
        d.setup_forced = 1;
        init();
        // Cleared after init, so finding it true at the end shows that the failure set it.
        m->setup_visible = false;
        g_return = c.ret;
        g_result = c.result;
        g_error = c.error;
        g_rebuild_return = c.rebuild_ret;  // the chained rebuild's answer
        job_start_prepare_for(m.get(), disc.c_str());
        poll_until_idle();
        EXPECT_STREQ(m->job_error, c.expect);
        EXPECT_STREQ(m->job_text, "");
        EXPECT_EQ(m->exit_code, 0);
        EXPECT_TRUE(m->setup_visible);  // a forced setup shows the wizard again
    }
}

TEST_F(LauncherJobRecord, ARunningGeneratorIsCancelledWithItsProcessGroupWhenTheLauncherEnds) {
    const fs::path pidfile = dir / "grandchild.pid";
    g_script = (dir / "gen.sh").string();
    // A generator that reports, starts a helper of its own and waits.
    std::ofstream(g_script) << "echo '{\"event\":\"phase\",\"phase\":\"decode\",\"message\":\"Decoding\",\"pct\":0.25}'\n"
                            << "sleep 600 &\n"
                            << "echo $! > '" << pidfile.string() << ".tmp'; mv '" << pidfile.string() << ".tmp' '"
                            << pidfile.string() << "'\n"
                            << "wait\n";
    // Replaces the fixture's generate before init hands the descriptor to the model.
    d.generate = fake_generate_script;
    init();
    job_start_prepare_for(m.get(), disc.c_str());
    ASSERT_TRUE(m->job_running);
    // Both conditions are needed, since the script reports before it starts its helper. The pid
    // file gets its final name by mv, so once it exists the number in it is complete.
    poll_until([&] { return std::strcmp(m->job_text, "Decoding") == 0 && fs::exists(pidfile); });
    EXPECT_FLOAT_EQ(m->job_progress, 0.25f);
    pid_t helper = 0;
    std::ifstream(pidfile) >> helper;
    // kill treats 0 and negative numbers as process groups, so a failed read must not reach
    // process_alive.
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(process_alive(helper));

    launcher_jobs_finish();  // what launcher_run does before it returns
    EXPECT_FALSE(launcher_job_running());
    // The helper is a grandchild, so this process cannot wait for it with waitpid and watches for
    // its pid to vanish instead.
    const auto end = std::chrono::steady_clock::now() + kEventDeadline;
    while (process_alive(helper) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(process_alive(helper)) << "the generator's helper outlived the launcher";
    // The record belongs to no model any more: a later poll changes nothing.
    job_poll(m.get());
    EXPECT_TRUE(m->job_running);
}

TEST_F(LauncherJobRecord, ToolchainStartsRefuseWithTheirTextsAndAFailedThreadSaysSo) {
    init();
    m->toolchain_managed = true;
    m->toolchain_usable = false;
    m->toolchain_status = nullptr;
    // Reports success without touching its arguments, so the zip named below need not exist.
    m->toolchain_ensure = [](char*, size_t, char*, size_t, CodegenProgressFn, void*) { return 1; };
    // With neither automatic download nor a zip path there is nothing to install from, and the
    // start is refused before any job runs.
    m->toolchain_auto_download = false;
    m->toolchain_zip_path[0] = '\0';
    job_start_toolchain(m.get());
    EXPECT_FALSE(m->job_running);
    EXPECT_STREQ(m->job_error, "Select a cmake-clang-v1 toolchain zip, or enable automatic download.");

    std::snprintf(m->toolchain_zip_path, sizeof m->toolchain_zip_path, "/tmp/cmake-clang-v1.zip");
    job_start_toolchain(m.get());
    ASSERT_TRUE(m->job_running);
    EXPECT_STREQ(m->job_title, "Installing build tools\xE2\x80\xA6");
    EXPECT_STREQ(m->job_text, "Installing toolchain from zip\xE2\x80\xA6");
    poll_until_idle();
    EXPECT_TRUE(m->toolchain_usable);
    EXPECT_TRUE(m->toolchain_step_done);
    EXPECT_STREQ(m->job_text, "Build tools ready \xE2\x80\x94 continue with BIOS and disc.");

    launcher_jobs_fail_next_start_for_test();
    job_start_prepare_for(m.get(), disc.c_str());
    EXPECT_FALSE(m->job_running);
    EXPECT_STREQ(m->job_error, "Failed to start prepare thread.");
    // The text of the finished toolchain job must not stay beside the new error.
    EXPECT_STREQ(m->job_text, "");
}

TEST(LauncherJobExit, LeavingTheProcessDuringAJobStopsAndJoinsItFirst) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Static because exit() runs while the job thread still reads it; captureless lambdas can
        // also use it.
        static std::atomic<bool> stop{false};
        launcher_jobs_set_cancel([] { stop = true; });
        if (!launcher_job_start([] {
                while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::fputs("job ended\n", stderr);
            }))
            std::_Exit(3);
        // exit() with the job still running: a joinable thread left to the
        // static destructors would abort the process.
        std::exit(stop ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // The child's codes tell the cases apart: 3 means the job did not start, 4 that the stop flag
    // was set before exit() was called, and 0 is the expected end.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
