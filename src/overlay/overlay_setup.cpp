/*
 * Prepares the overlay side in a fixed order: the capture store first, then the removal of
 * leftovers, the runtime and its native blocklist, and last the compile step, which needs the
 * store path that the first step returned.
 */
#include "overlay/overlay_setup.h"

#include <cstdio>

#include "config/setup_paths.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_leftovers.h"
#include "overlay/overlay_setup_steps.h"
#include "overlay/overlay_runtime.h"

void overlay_setup_worker(const OverlaySetupParams& params) {
    const std::string exe_dir =
        setup_exe_dir(params.argv.empty() ? nullptr : params.argv.front().c_str()).string();
    const std::string cache_root = exe_dir + "/cache";
    const std::string store = overlay_setup_capture(params, exe_dir);
    // What compile runs that were killed (or outlived by a crash) left.
    overlay_remove_ended_compile_files(cache_root, params.game_id);
    overlay_runtime_init(cache_root, params.game_id, params.config_hash);
    size_t seeded = 0;
    for (uint32_t address : params.native_block) {
        overlay_native_block_add(address);
        ++seeded;
    }
    if (seeded)
        std::printf("kelvane: overlay native blocklist seeded with %zu entr%s\n", seeded, seeded == 1 ? "y" : "ies");
    overlay_setup_compile(params, exe_dir, cache_root, store);
}

// An exception that left a thread procedure would end the process, so whatever is thrown goes into
// `failure`, which stays untouched on success.
void overlay_setup_worker_entry(const OverlaySetupParams* params, std::exception_ptr* failure) {
    try {
        overlay_setup_worker(*params);
    } catch (...) {
        *failure = std::current_exception();
    }
}
