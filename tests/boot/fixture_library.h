// The build's compiled library of the demo's first overlay, put where the
// program's cache keeps it for this game description, as a player's later
// runs find it once the first run has compiled it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/game_config.h"
#include "overlay/overlay_runtime.h"
#include "overlay/overlay_state.h"

inline std::filesystem::path install_fixture_library(const std::filesystem::path& toml, const std::string& game_id) {
    namespace fs = std::filesystem;
    const GameConfig cfg = cfg_load_game_config(toml);
    overlay_runtime_reset();
    OverlayState& s = overlay_state();
    s.root = (fs::path(KELVANE_TEST_EXE_DIR) / "cache").string();
    s.game_id = game_id;
    s.config_hash = cfg_overlay_config_hash(cfg);
    const fs::path folder = overlay_flavour_dir("gcc");
    overlay_runtime_reset();
    fs::create_directories(folder);
    // The loader takes libraries only from folders nobody else can write.
    for (fs::path p = folder; p != fs::path(KELVANE_TEST_EXE_DIR); p = p.parent_path()) ::chmod(p.c_str(), 0700);
    const fs::path lib = folder / fs::path(KELVANE_DEMO_OVERLAY_FIXTURE).filename();
    fs::copy_file(KELVANE_DEMO_OVERLAY_FIXTURE, lib, fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(KELVANE_DEMO_OVERLAY_FIXTURE).replace_extension(".ranges"),
                  fs::path(lib).replace_extension(".ranges"), fs::copy_options::overwrite_existing);
    return lib;
}
