// The compile provider as the tests drive it (a fresh one per test, a clock
// of the test's own, runs pumped to their end as the frame step does) and
// the real kelvane compile step set up over a capture of the demo's first
// overlay.
#pragma once

#include <cstring>
#include <string>

#include "config/game_config.h"
#include "core/codepage.h"
#include "core/memory.h"
#include "overlay/overlay_compile.h"
#include "overlay/overlay_compile_state.h"
#include "overlay_fixture.h"
#include "platform/clock.h"

namespace overlay_test {

// A folder name the shell would take apart if a path were not quoted.
inline const std::string kHostile = "it's a $HOME `true` dir";

inline uint64_t g_fake_now = 1000000;
inline uint64_t fake_now() { return g_fake_now; }

// A fresh provider for one test, configured with `command`.
struct Provider {
    explicit Provider(const std::string& command, const std::string& cwd = {}) {
        overlay_autocompile_reset_for_test();
        overlay_autocompile_set_clock(fake_now);
        overlay_autocompile_set_command(command, cwd);
    }
    ~Provider() {
        overlay_autocompile_reset_for_test();
        overlay_autocompile_set_clock(nullptr);
    }
};

// Runs the provider's runs to their end the way the frame step does.
inline bool pump_until_idle(int deadline_s = 120) {
    const uint64_t end = platform_ticks_ms() + uint64_t(deadline_s) * 1000;
    while (overlay_autocompile_busy()) {
        if (platform_ticks_ms() > end) return false;
        overlay_autocompile_pump();
        platform_sleep_ms(5);
    }
    return true;
}

inline std::string status() {
    char buffer[8192];
    overlay_autocompile_status_json(buffer, sizeof buffer);
    return buffer;
}

// The real compile step over one capture: a toolchain under a hostile
// folder name (the build's, with headers that name this process's codegen
// hash), the demo's game.toml with the game id GAME, the demo's first
// overlay in RAM and a capture store holding its page; the runtime
// initialised over a private cache.
struct CompileStep {
    CacheDir cache;
    fs::path root, toolchain, toml, store;
    std::string folder;  // the gcc flavour folder the step publishes into

    explicit CompileStep(const std::string& name) : cache(name) {
        mem_codepage_reset();
        const std::string code = read_file(KELVANE_DEMO_OVERLAY_BIN);
        EXPECT_GT(code.size(), 16u);
        std::memset(mem_ram() + 0x1E0000, 0, 0x2000);
        std::memcpy(mem_ram() + 0x1E0000, code.data(), code.size());

        root = cache.root.parent_path() / kHostile;
        toolchain = root / "overlay_toolchain";
        fs::create_directories(toolchain / "python");
        fs::create_directories(toolchain / "include");
        const fs::path real(KELVANE_OVERLAY_TOOLCHAIN);
        for (const char* link : {"python/python", "compile_overlays.py", "kelvane-game"})
            fs::create_symlink(fs::read_symlink(real / link), toolchain / link);
        for (const auto& e : fs::directory_iterator(real / "include"))
            if (e.path().filename() != "psx_codegen_identity.h")
                fs::copy_file(e.path(), toolchain / "include" / e.path().filename());

        std::string toml_text = read_file(KELVANE_DEMO_TOML);
        toml_text.replace(toml_text.find("[game]\n"), 7, "[game]\nid = \"GAME\"\n");
        toml = root / "game.toml";
        write_text(toml, toml_text);
        link_demo_files(root, KELVANE_DEMO_TOML);
        overlay_state().config_hash = cfg_overlay_config_hash(cfg_load_game_config(toml));
        overlay_state().root = cache.root.string();
        overlay_state().game_id = "GAME";
        const std::string build_dir = overlay_build_dir_name();
        unsigned codegen = 0;
        EXPECT_EQ(std::sscanf(build_dir.c_str(), "cg%*d_%8x", &codegen), 1) << build_dir;
        write_text(toolchain / "include" / "psx_codegen_identity.h",
                   "#define PSX_CODEGEN_IDENTITY_VERSION 10\n#define PSX_CODEGEN_IDENTITY_HASH 0x" + hex8(codegen) +
                       "u\n");
        overlay_runtime_init(cache.root.string(), "GAME", overlay_state().config_hash);
        folder = overlay_flavour_dir("gcc");

        // A capture of the page the overlay ran in, in the capture file format.
        const std::string page(mem_ram() + 0x1E0000, mem_ram() + 0x1E0000 + 4100);
        static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string b64;
        for (size_t i = 0; i < page.size(); i += 3) {
            uint32_t v = uint32_t(uint8_t(page[i])) << 16;
            if (i + 1 < page.size()) v |= uint32_t(uint8_t(page[i + 1])) << 8;
            if (i + 2 < page.size()) v |= uint8_t(page[i + 2]);
            b64 += kB64[v >> 18];
            b64 += kB64[(v >> 12) & 63];
            b64 += i + 1 < page.size() ? kB64[(v >> 6) & 63] : '=';
            b64 += i + 2 < page.size() ? kB64[v & 63] : '=';
        }
        store = root / "overlay_captures.json";
        write_text(store, "[\n  {\n    \"schema\": \"kelvane overlay capture v2\",\n    \"load_addr\": \"0x801E0000\",\n"
                          "    \"size\": 4100,\n    \"bytes_b64\": \"" + b64 + "\",\n"
                          "    \"executed_pcs\": [\"0x801E0000\", \"0x801E0004\"],\n"
                          "    \"dispatch_entry_pcs\": [\"0x801E0000\"],\n    \"function_entry_pcs\": [],\n"
                          "    \"seeds\": [\"0x801E0000\"]\n  }\n]\n");
    }

    // The default command of the step's toolchain.
    std::string command() const {
        OverlayCommandParts parts{toolchain.string(), store.string(), cache.root.string(), toml.string(), true};
        return overlay_default_compile_command(parts, "gcc");
    }
};

}  // namespace overlay_test
