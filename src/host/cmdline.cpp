#include "host/cmdline.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

bool path_exists(const std::string& text) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(text), ec) && !ec;
}

bool starts_with_dashes(const char* word) { return word[0] == '-' && word[1] == '-'; }

}  // namespace

std::string host_take_path_argument(int argc, char** argv, int& cursor) {
    const int first = cursor + 1;
    std::string joined;
    std::string best;
    int best_end = -1;
    for (int i = first; i < argc; ++i) {
        if (i > first && starts_with_dashes(argv[i])) break;
        if (i > first) joined += ' ';
        joined += argv[i];
        if (path_exists(joined)) {
            best = joined;
            best_end = i;
        }
    }
    if (best_end >= 0) {
        cursor = best_end;
        return best;
    }
    cursor = first;
    return argv[first];
}

void host_parse_command_line(int argc, char** argv, StartupOptions& o, std::FILE* err) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool has_value = i + 1 < argc;
        auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };
        if (has_value && is("--bios")) {
            o.bios_path = host_take_path_argument(argc, argv, i);
            o.bios_given = true;
        } else if (has_value && is("--game")) {
            o.game_path = host_take_path_argument(argc, argv, i);
        } else if (has_value && is("--disc")) {
            o.disc_path = host_take_path_argument(argc, argv, i);
        } else if (has_value && is("--memcard-dir")) {
            o.memcard_dir = host_take_path_argument(argc, argv, i);
        } else if (has_value && is("--debug-port")) {
            (void)std::atoi(argv[++i]);  // accepted; there is no debug transport
        } else if (has_value && is("--renderer")) {
            const char* v = argv[++i];
            if (!std::strcmp(v, "software")) o.renderer = 0;
            else if (!std::strcmp(v, "opengl")) o.renderer = 1;
            else if (!std::strcmp(v, "vulkan")) o.renderer = 2;
            else
                std::fprintf(err,
                             "kelvane: --renderer %s ignored (expected software, opengl or vulkan); the renderer "
                             "from settings.toml, game.toml or the default (opengl) is used\n",
                             v);
        } else if (has_value && is("--window-title")) {
            o.window_title = argv[++i];
        } else if (is("--launcher")) {
            o.force_launcher = true;
        } else if (is("--no-launcher")) {
            o.no_launcher = true;
        } else if (is("--headless")) {
            o.headless = true;
            o.no_launcher = true;
        } else if (is("--netplay")) {
            o.netplay.enabled = 1;
        } else if (has_value && is("--net-slot")) {
            o.netplay.enabled = 1;
            o.netplay.slot = std::atoi(argv[++i]);
        } else if (has_value && is("--net-input-player")) {
            o.netplay.enabled = 1;
            o.netplay.input_player = std::atoi(argv[++i]);
        } else if (has_value && is("--net-bind")) {
            o.netplay.enabled = 1;
            netplay_copy_address(o.netplay.bind, argv[++i]);
        } else if (has_value && is("--net-peer")) {
            o.netplay.enabled = 1;
            netplay_copy_address(o.netplay.peer, argv[++i]);
        } else if (has_value && is("--net-delay")) {
            o.netplay.enabled = 1;
            o.netplay.delay = std::atoi(argv[++i]);
        } else if (has_value && is("--net-session-id")) {
            o.netplay.enabled = 1;
            o.netplay.session_id = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a[0] == '-') {
            // Unknown options (and value options at the very end) are ignored.
        } else if (!o.bios_given) {
            o.bios_path = a;
            o.bios_given = true;
        } else if (err) {
            std::fprintf(err, "kelvane: ignoring unexpected positional argument after BIOS selection: %s\n", a);
        }
    }
    const char* h = std::getenv("PSX_HEADLESS");
    if (h && h[0] != '\0' && h[0] != '0') {
        o.headless = true;
        o.no_launcher = true;
    }
}

int host_validate_pad_code(int code, int fallback) {
    if (code == 0) return code;
    if (code >= 1 && code <= 26) return code;
    if (code >= 100 && code <= 111) return code;
    if (code >= 1001) return code;
    return fallback;
}
