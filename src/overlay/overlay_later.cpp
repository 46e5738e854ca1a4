#include "overlay/overlay_later.h"

#include "overlay/overlay_setup.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "overlay/overlay_capture_engine.h"
#include "overlay/overlay_capture_file.h"
#include "overlay/overlay_capture_store.h"
#include "platform/file_write.h"

std::string overlay_setup_capture(const OverlaySetupParams& params, const std::string& exe_dir) {
    namespace fs = std::filesystem;
    std::string store = overlay_capture_store_path(params.project_root, exe_dir, params.game_id);
    if (!overlay_capture_set_store(store.c_str())) {
        store = (fs::path(exe_dir) / "overlay_captures.json").string();
        if (!overlay_capture_set_store(store.c_str()))
            throw std::runtime_error("overlay capture path exceeds runtime limit");
    }
    // Writes a killed run left half-done beside the store and in its history.
    platform_remove_stale_temporaries(fs::path(store).parent_path().empty() ? fs::path(".")
                                                                             : fs::path(store).parent_path());
    std::error_code ec;
    if (fs::is_directory(store + ".d", ec)) platform_remove_stale_temporaries(store + ".d");
    overlay_capture_set_enabled(1);
    std::printf("kelvane: additive overlay capture store = %s (+ .d history)\n", store.c_str());
    std::string snapshots;
    if (params.capture_history && !params.capture_persist_dir.empty()) {
        snapshots = overlay_resolve_relative(params.project_root, params.capture_persist_dir);
        fs::create_directories(snapshots, ec);
        if (ec) {
            std::fprintf(stderr, "kelvane: cannot create overlay capture history %s: %s\n", snapshots.c_str(),
                         ec.message().c_str());
            snapshots.clear();
        }
    }
    overlay_capture_history_init(params.capture_history, snapshots.empty() ? nullptr : snapshots.c_str(),
                                 params.game_id);
    // Periodic captures wait for a compile command to hand them to.
    overlay_capture_set_autocapture(0);
    return store;
}

void overlay_setup_compile(const OverlaySetupParams&, const std::string&, const std::string&, const std::string&) {}
