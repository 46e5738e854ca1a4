// Installations killed with SIGKILL at moments spread over their whole run:
// whatever a scan afterwards accepts is the complete package.
#include "store_fixture.h"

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

    const Clock::duration whole = install_in_child(root, zip, Clock::duration(-1));
    ASSERT_TRUE(fs::exists(root / "packages" / "pack" / "1.0.0" / "manifest.toml"));

    int published = 0, absent = 0;
    for (int round = 0; round < 25; ++round) {
        fs::remove_all(root);
        const auto delay = std::chrono::duration_cast<Clock::duration>(whole * (double(rng() % 1000) / 800.0));
        install_in_child(root, zip, delay);

        ModManager after;
        mod_reset_store(after, root);
        std::string error;
        ASSERT_TRUE(mod_scan_packages(after, &error)) << error;
        std::error_code ec;
        if (!fs::exists(root / "packages" / "pack", ec)) {
            ++absent;
            EXPECT_TRUE(after.installed.empty());
            continue;
        }
        // Nothing but the whole version below the package's folder.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root / "packages" / "pack")) names.push_back(e.path().filename());
        if (names.empty()) {
            ++absent;
            EXPECT_TRUE(after.installed.empty());
            continue;
        }
        ASSERT_EQ(names, std::vector<std::string>{"1.0.0"}) << "round " << round;
        ASSERT_EQ(after.installed.size(), 1u) << "round " << round;
        ++published;
        const fs::path dir = root / "packages" / "pack" / "1.0.0";
        size_t count = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            ++count;
            const std::string rel = fs::relative(e.path(), dir).string();
            ASSERT_TRUE(files.count(rel)) << rel;
            EXPECT_EQ(bytes_of(tmp.read(fs::relative(e.path(), tmp.path()))), files.at(rel)) << rel;
        }
        EXPECT_EQ(count, files.size()) << "round " << round;
    }
    std::printf("killed installs: %d published whole, %d left nothing in the store\n", published, absent);
}

}  // namespace
