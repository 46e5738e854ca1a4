// Installations killed with SIGKILL at moments spread over their whole run:
// whatever a scan afterwards accepts is the complete package.
#include "store_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs one installation in a child process; SIGKILL after `delay` unless it
// is negative. Returns how long the child lived.
Clock::duration install_in_child(const fs::path& root, const fs::path& zip, Clock::duration delay) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ModManager child;
        mod_reset_store(child, root);
        _exit(mod_install_archive(child, zip, nullptr, nullptr, nullptr) ? 0 : 1);
    }
    EXPECT_GT(pid, 0);
    if (delay >= Clock::duration::zero()) {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (delay < Clock::duration::zero()) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return Clock::now() - start;
}

TEST_F(ModStore, KilledInstallNeverLeavesAHalfPackage) {
    std::mt19937 rng(12345);
    std::vector<ZipSpec> extra;
    std::map<std::string, std::vector<uint8_t>> files;
    for (int i = 0; i < 80; ++i) {
        std::vector<uint8_t> data(6 * 1024);
        for (uint8_t& b : data) b = uint8_t(rng() % 7);  // compressible: inflating takes its time
        const std::string name = "data/" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".bin";
        files[name] = data;
        extra.emplace_back(name, data, 8);
    }
    const std::string manifest = pack_manifest("pack", "1.0.0");
    files["manifest.toml"] = bytes_of(manifest);
    const fs::path zip = archive("big.zip", manifest, extra);

    // How long an installation takes here: the median of three.
    std::vector<Clock::duration> runs;
    for (int i = 0; i < 3; ++i) {
        fs::remove_all(root);
        runs.push_back(install_in_child(root, zip, Clock::duration(-1)));
        ASSERT_TRUE(fs::exists(root / "packages" / "pack" / "1.0.0" / "manifest.toml"));
    }
    std::sort(runs.begin(), runs.end());
    const Clock::duration whole = runs[1];

    // Every file of the archive, nothing else, with its bytes.
    const auto expect_whole = [&](const fs::path& dir, int round) {
        size_t count = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            ++count;
            const std::string rel = fs::relative(e.path(), dir).string();
            ASSERT_TRUE(files.count(rel)) << rel;
            EXPECT_EQ(bytes_of(tmp.read(fs::relative(e.path(), tmp.path()))), files.at(rel)) << rel;
        }
        EXPECT_EQ(count, files.size()) << "round " << round;
    };

    int published = 0, absent = 0, staged = 0, partial = 0;
    for (int round = 0; round < 25; ++round) {
        fs::remove_all(root);
        const auto delay = std::chrono::duration_cast<Clock::duration>(whole * (double(rng() % 1000) / 800.0));
        install_in_child(root, zip, delay);

        ModManager after;
        mod_reset_store(after, root);
        std::string error;
        ASSERT_TRUE(mod_scan_packages(after, &error)) << error;
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(root / "packages" / "pack", ec), end; !ec && it != end; ++it)
            names.push_back(it->path().filename());
        if (names.empty()) {
            ++absent;
            EXPECT_TRUE(after.installed.empty());
        } else {
            // Nothing but the whole version below the package's folder.
            ASSERT_EQ(names, std::vector<std::string>{"1.0.0"}) << "round " << round;
            ASSERT_EQ(after.installed.size(), 1u) << "round " << round;
            ++published;
            expect_whole(root / "packages" / "pack" / "1.0.0", round);
        }

        // What the killed child left in the staging root goes at the next
        // opening, except a whole extraction waiting under its own name.
        for (fs::directory_iterator it(root / ".staging", ec), end; !ec && it != end; ++it)
            partial += it->path().filename().string().find(".part.") != std::string::npos;
        mod_clear_stale_staging(after);
        for (fs::directory_iterator it(root / ".staging", ec), end; !ec && it != end; ++it) {
            ASSERT_EQ(it->path().filename().string().rfind("install-", 0), 0u) << it->path();
            ASSERT_EQ(it->path().filename().string().find(".part."), std::string::npos) << it->path();
            ++staged;
            expect_whole(it->path(), round);
        }
    }
    std::printf("killed installs: %d published whole, %d left nothing in the store (%d of them cut short while "
                "extracting), %d left a whole extraction\n",
                published, absent, partial, staged);
}

}  // namespace
