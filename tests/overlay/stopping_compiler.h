// The compile step's compiler stopped in the middle of writing a library
// (tests/overlay/stopping_compiler.sh), for the tests that kill a compile
// run there: installed as "gcc" in a folder of the test's own, with the
// FIFO it waits on held open by the test, so it goes on only when the test
// lets it and ends when the test does.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "test_files.h"

struct StoppingCompiler {
    std::filesystem::path bin;
    int hold = -1;

    // A compiler that has begun writing a library: its pid, the compile
    // step's, the library it writes and the temporary folder it was given.
    struct Writing {
        pid_t compiler = 0;
        pid_t step = 0;
        std::filesystem::path library, temp;
    };

    explicit StoppingCompiler(const std::filesystem::path& dir) : bin(dir / "bin") {
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(KELVANE_STOPPING_COMPILER, bin / "gcc",
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod((bin / "gcc").c_str(), 0700);
        ::mkfifo((bin / "hold").c_str(), 0600);
        // Read and write: the open does not wait for a reader.
        hold = ::open((bin / "hold").c_str(), O_RDWR | O_CLOEXEC);
    }
    ~StoppingCompiler() {
        if (hold >= 0) ::close(hold);
    }
    StoppingCompiler(const StoppingCompiler&) = delete;
    StoppingCompiler& operator=(const StoppingCompiler&) = delete;

    // PATH with this compiler first.
    std::string path_value() const {
        const char* path = std::getenv("PATH");
        return bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    }

    // Lets one waiting compiler go on.
    void release() const { (void)!::write(hold, "\n", 1); }

    // The first compiler not in `seen` that has begun writing, waited for
    // with the event deadline (compiler 0 when none came), or as soon as
    // `given_up` says the run it waits for has ended.
    template <typename GivenUp>
    Writing wait_for_writing(const std::vector<pid_t>& seen, GivenUp given_up) const {
        const auto end = std::chrono::steady_clock::now() + kEventDeadline;
        for (;;) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(bin, ec)) {
                const std::string name = e.path().filename().string();
                if (name.rfind("writing-", 0) != 0 || name.find('.') != std::string::npos) continue;
                const pid_t pid = std::atoi(name.c_str() + 8);
                if (std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
                const std::vector<std::string> lines = read_lines(e.path());
                if (lines.size() < 3) continue;
                return Writing{pid, std::atoi(lines[0].c_str()), lines[1], lines[2]};
            }
            if (std::chrono::steady_clock::now() > end || given_up()) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};
