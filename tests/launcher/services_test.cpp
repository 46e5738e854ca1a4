// The launcher's process-wide services: boot-timing marks, the URL opener
// and the job thread that never outlives a run.
#include <gtest/gtest.h>

#include "test_files.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>


#include "launcher/child_output.h"
#include "launcher/launcher.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_url.h"

namespace fs = std::filesystem;

namespace {

// The timing decision is taken once per process: each case runs in a child
// with the environment given, and what it wrote on stderr comes back.
std::string child_stderr(const char* timing, const char* lng, void (*body)()) {
    return run_in_child(2, [&] {
               if (timing) setenv("PSX_LAUNCHER_BOOT_TIMING", timing, 1);
               else unsetenv("PSX_LAUNCHER_BOOT_TIMING");
               if (lng) setenv("LNG_BOOT_TIMING", lng, 1);
               else unsetenv("LNG_BOOT_TIMING");
               body();
               return 0;
           }).text;
}

void two_marks() {
    launcher_boot_mark("first");
    launcher_boot_mark(nullptr);
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(LauncherBootTiming, TheSwitchesDecideOnceWhetherMarksArePrinted) {
    struct Case {
        const char* timing;
        const char* lng;
        bool on;
    } cases[] = {{"1", nullptr, true}, {"", "1", true},  {"0", "1", false},
                 {nullptr, nullptr, false}, {nullptr, "0", false}, {"yes", "0", true}};
    for (const Case& c : cases) {
        const std::string err = child_stderr(c.timing, c.lng, two_marks);
        EXPECT_EQ(count(err, "[boot-timing] "), c.on ? 2 : 0) << err;
        if (c.on) {
            EXPECT_NE(err.find("[boot-timing] +    0.0 ms  total     0.0 ms  first\n"), std::string::npos) << err;
            EXPECT_NE(err.find("ms  ?\n"), std::string::npos) << err;  // a null label
        }
    }
    // The decision stays: changing the switch afterwards changes nothing.
    const std::string err = child_stderr("0", nullptr, [] {
        launcher_boot_mark("a");
        setenv("PSX_LAUNCHER_BOOT_TIMING", "1", 1);
        launcher_boot_mark("b");
    });
    EXPECT_EQ(count(err, "[boot-timing]"), 0) << err;
}

TEST(LauncherRelaunchPath, EmptyUntilARunLeavesOne) {
    char buf[16] = "keep";
    EXPECT_EQ(launcher_relaunch_path(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(launcher_relaunch_path(nullptr, 10), 0);
    EXPECT_EQ(launcher_relaunch_path(buf, 0), 0);
}

TEST(LauncherUrl, OnlyHttpAndHttpsUrlsAreOpened) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.org/help", true},
        {"HTTP://example.org", true},
        {"http://", false},
        {"http:///path", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        {"https://example.org/a b", false},
        {"https://example.org/\nrm", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(launcher_url_allowed(c.url), c.allowed) << (c.url ? c.url : "(null)");
}

TEST(LauncherUrl, TheOpenerGetsTheUrlAsOneArgumentWithoutAShell) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "launcher_url";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path opener = dir / "opener.sh", log = dir / "args.txt";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << log.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    launcher_url_set_opener(opener.c_str());
    // Shell characters stay inside the one argument.
    const char* url = "https://example.org/?a=1&b=$(touch${IFS}pwned);x";
    ASSERT_TRUE(launcher_open_url(url));
    EXPECT_FALSE(launcher_open_url("file:///etc/passwd"));
    // The opener runs detached, at its own pace.
    const std::string want = std::string("1|") + url + "|";
    EXPECT_EQ(wait_for_file_text(log, want), want);
    launcher_url_reap();
    launcher_url_set_opener(nullptr);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(LauncherJobs, ARunningJobIsCancelledAndJoinedWhenTheLauncherEnds) {
    static std::atomic<bool> cancelled{false};
    static std::atomic<bool> finished{false};
    cancelled = false;
    finished = false;
    launcher_jobs_set_cancel([] { cancelled = true; });
    ASSERT_TRUE(launcher_job_start([] {
        // A long job that ends only when asked to.
        while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished = true;
    }));
    EXPECT_TRUE(launcher_job_running());
    EXPECT_FALSE(launcher_job_start([] {}));  // one job at a time
    launcher_jobs_finish();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(finished);  // joined: its last step has run
    EXPECT_FALSE(launcher_job_running());

    // A job that already ended is joined without being cancelled.
    cancelled = false;
    ASSERT_TRUE(launcher_job_start([] {}));
    for (int i = 0; i < 1000 && launcher_job_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    launcher_jobs_finish();
    EXPECT_FALSE(cancelled);
    launcher_jobs_set_cancel(nullptr);
}
