// The program's start-up and guest run in this process over the build's
// demo, headless, with its writable state in `dir` (the tests' targets name
// the demo's game.toml and the BIOS); `observer` runs at every frame and
// may end the run with cpu_request_quit; `extra` goes after the other
// arguments (another disc, say). Returns host_main's status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/host_state.h"
#include "host/machine.h"
#include "host/startup.h"
#include "platform/big_stack.h"
#include "psx_runtime.h"

inline int run_demo_in_process(const std::filesystem::path& dir, void (*observer)(),
                               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {(dir / "psx-runtime").string(), "--headless", "--game", KELVANE_DEMO_TOML,
                                     "--bios", KELVANE_GUEST_BIOS, "--memcard-dir", dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    machine_set_generated_tables(&psx_generated_tables);
    host_set_frame_observer(observer);
    const int rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
    host_set_frame_observer(nullptr);
    return rc;
}
