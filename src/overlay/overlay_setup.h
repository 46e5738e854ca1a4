// The overlay set-up worker: everything the run-time overlay side needs
// before the game starts, prepared once on its own thread while start-up
// goes on. Start-up runs it when game.toml's [runtime] overlay_cache is
// true and joins it before the boot.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

struct OverlaySetupParams {
    std::vector<std::string> argv;
    std::string project_root;
    std::string game_id;
    bool capture_history = false;
    std::string capture_persist_dir;
    uint32_t config_hash = 0;
    std::vector<uint32_t> native_block;
    std::string backend;
    std::string game_toml_path;  // empty: none given on the command line
    bool has_autocompile_cmd = false;
    std::string autocompile_cmd;
    bool has_autocompile_cmd_tcc = false;
    std::string autocompile_cmd_tcc;
};

// Does the work; throws on failure.
void overlay_setup_worker(const OverlaySetupParams& params);
// Thread procedure: runs overlay_setup_worker and keeps what it threw.
void overlay_setup_worker_entry(const OverlaySetupParams* params, std::exception_ptr* failure);
