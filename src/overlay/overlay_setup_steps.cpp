/*
 * Picks the capture store and opens its history, and in a second step picks the compiler backend
 * and the compile command. The first half turns periodic capture off, and the second turns it back
 * on only when a command is left to run. The store path returned by the first half goes into both
 * the child's environment and the default command, so the two name the same file.
 */
#include "overlay/overlay_setup_steps.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "overlay/overlay_capture_engine.h"
#include "overlay/overlay_capture_file.h"
#include "overlay/overlay_capture_store.h"
#include "overlay/overlay_compile.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_setup.h"
#include "platform/file_write.h"

std::string overlay_setup_capture(const OverlaySetupParams& params, const std::string& exe_dir) {
    namespace fs = std::filesystem;
    std::string store = overlay_capture_store_path(params.project_root, exe_dir, params.game_id);
    // A refused path is replaced by overlay_captures.json beside the executable. `store` changes
    // with it, so the clean-up, the messages and the compile step all follow the path in force; a
    // second refusal ends the set-up.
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
        // A history folder that cannot be created is not fatal: with `snapshots` emptied, the
        // history gets null for its path and the set-up goes on.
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

void overlay_setup_compile(const OverlaySetupParams& params, const std::string& exe_dir,
                           const std::string& cache_root, const std::string& store) {
    namespace fs = std::filesystem;
    const std::string toolchain = exe_dir + "/overlay_toolchain";
    // Throws on a file-system error other than a missing file.
    const bool present = fs::exists(fs::path(toolchain) / "python" / "python");
    // gcc counts only when something can drive it, a configured command or the bundled toolchain,
    // and it is also on PATH.
    const bool gcc_toolchain = (params.has_autocompile_cmd || present) && overlay_gcc_on_path();
    const int backend = overlay_resolve_backend(params.backend, gcc_toolchain);

    OverlayCommandParts parts;
    parts.toolchain = toolchain;
    parts.captures = store;
    parts.cache_root = cache_root;
    parts.game_toml = params.game_toml_path;
    parts.cps = overlay_interior_entry_get() != 0;
    std::string command;
    // Within a tier a configured command wins over the bundled toolchain; with neither, `command`
    // stays empty.
    if (backend == kBackendTcc) {
        if (params.has_autocompile_cmd_tcc) {
            command = params.autocompile_cmd_tcc;
        } else if (present) {
            command = overlay_default_compile_command(parts, "tcc");
            std::printf("kelvane: tcc tier using bundled toolchain (%s)\n", toolchain.c_str());
        } else {
            std::printf("kelvane: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                        toolchain.c_str());
        }
    } else if (params.has_autocompile_cmd) {
        command = params.autocompile_cmd;
    } else if (present) {
        command = overlay_default_compile_command(parts, "gcc");
        std::printf("kelvane: gcc tier using bundled toolchain (%s) with gcc from PATH\n", toolchain.c_str());
    }
    // The environment replaces either tier's command, and also supplies one where the tier found
    // none.
    const char* env_cmd = std::getenv("PSX_OVERLAY_AUTOCOMPILE_CMD");
    if (env_cmd && *env_cmd) {
        command = env_cmd;
        std::printf("kelvane: overlay autocompile command overridden by environment\n");
    }
    const char* off = std::getenv("PSX_OVERLAY_AUTOCOMPILE_OFF");
    // Only the first character is tested: unset, empty or "0" leaves autocompile on, while "1" or
    // "yes" turns it off.
    if (off && *off && *off != '0') {
        std::printf("kelvane: overlay autocompile disabled by environment\n");
    } else if (!command.empty()) {
        overlay_autocompile_set_child_env(cache_root, store);
        std::string cwd = params.project_root;
        const char* env_cwd = std::getenv("PSX_OVERLAY_AUTOCOMPILE_CWD");
        if (env_cwd && *env_cwd) cwd = env_cwd;
        overlay_autocompile_set_command(command, cwd);
        // Periodic captures run only when there is something to compile them.
        overlay_capture_set_autocapture(1);
        std::printf("kelvane: overlay autocompile enabled (%s); cache=%s; captures=%s\n",
                    overlay_backend_name(backend), cache_root.c_str(), store.c_str());
    }
    std::fflush(stdout);
    // Reached whether or not autocompile was enabled, and given the configured backend string, not
    // the resolved `backend`.
    overlay_compile_configure(params.backend, gcc_toolchain);
}
