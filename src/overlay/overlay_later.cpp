/*
 * Settles how overlays are compiled at run time and hands the result to the autocompile code. The
 * compiler backend is resolved first, because it decides which configured or bundled command
 * applies. Environment variables can then replace the command, turn it off or change its working
 * directory. The compile provider is configured in every case, even when no command is left.
 */
#include "overlay/overlay_later.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "overlay/overlay_compile.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_setup.h"

std::string overlay_setup_capture(const OverlaySetupParams&, const std::string& exe_dir) {
    return exe_dir + "/overlay_captures.json";
}

void overlay_setup_compile(const OverlaySetupParams& params, const std::string& exe_dir,
                           const std::string& cache_root, const std::string& store) {
    namespace fs = std::filesystem;
    const std::string toolchain = exe_dir + "/overlay_toolchain";
    // Throws on a file-system error other than a missing file.
    const bool present = fs::exists(fs::path(toolchain) / "python" / "python");
    // gcc on the PATH counts only if a configured command or the bundled toolchain can make use of
    // it.
    const bool gcc_toolchain = (params.has_autocompile_cmd || present) && overlay_gcc_on_path();
    const int backend = overlay_resolve_backend(params.backend, gcc_toolchain);

    OverlayCommandParts parts;
    parts.toolchain = toolchain;
    parts.captures = store;
    parts.cache_root = cache_root;
    parts.game_toml = params.game_toml_path;
    parts.cps = overlay_interior_entry_get() != 0;
    std::string command;
    if (backend == kBackendTcc) {
        // A configured command goes before the bundled toolchain. With neither, the command stays
        // empty and autocompile is not enabled unless the environment supplies one.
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
    const char* env_cmd = std::getenv("PSX_OVERLAY_AUTOCOMPILE_CMD");
    if (env_cmd && *env_cmd) {
        command = env_cmd;
        std::printf("kelvane: overlay autocompile command overridden by environment\n");
    }
    const char* off = std::getenv("PSX_OVERLAY_AUTOCOMPILE_OFF");
    // Only the first character is tested, so "0" and "01" both leave autocompile on.
    if (off && *off && *off != '0') {
        std::printf("kelvane: overlay autocompile disabled by environment\n");
    } else if (!command.empty()) {
        // The child's environment is set before the command is registered, so it is in place for a
        // compile that starts from then on.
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
    overlay_compile_configure(params.backend, gcc_toolchain);
}
