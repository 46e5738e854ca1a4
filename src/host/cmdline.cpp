/*
 * Turns the program's arguments and the PSX_HEADLESS variable into StartupOptions, and builds the
 * help text. An option table supplies the help lines and the wording for a missing value, while
 * the parser matches names in its own chain of comparisons. Path options share a helper that
 * rejoins words split at spaces and moves the parser's index past what it used. Unrecognised words
 * are reported and skipped rather than ending the run.
 */
#include "host/cmdline.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Uses the non-throwing overload; a path that cannot be examined counts as absent.
bool path_exists(const std::string& text) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(text), ec) && !ec;
}

bool starts_with_dashes(const char* word) { return word[0] == '-' && word[1] == '-'; }

// Matches the whole name exactly; the result points into the static table and is null for an
// unknown word.
const HostOptionHelp* find_option(const char* word) {
    for (size_t i = 0; i < kHostOptionCount; ++i)
        if (std::strcmp(kHostOptions[i].name, word) == 0) return &kHostOptions[i];
    return nullptr;
}

}  // namespace

// Rows are printed in this order, and a null value means the option takes none. Adding a row does
// not make the parser accept it: host_parse_command_line needs its own branch.
const HostOptionHelp kHostOptions[] = {
    {"--bios", "PATH",
     "a BIOS image: not used, this build boots its bundled BIOS only (also the first word that is not an option)"},
    {"--game", "PATH", "the game description (game.toml); default: the one beside the program"},
    {"--disc", "PATH", "the disc image (.cue, .bin, .iso, .chd) instead of the remembered one"},
    {"--memcard-dir", "DIR",
     "the folder for memory cards, save states and game options (cards settings.toml names stay where they are)"},
    {"--renderer", "NAME", "software, opengl or vulkan (vulkan falls back to opengl)"},
    {"--window-title", "TEXT", "the window's title"},
    {"--launcher", nullptr, "open the launcher even when settings or PSX_NO_LAUNCHER skip it"},
    {"--no-launcher", nullptr, "boot the game without the launcher"},
    {"--headless", nullptr, "run without a window, sound output or launcher (as PSX_HEADLESS=1)"},
    {"--debug-port", "N", "accepted and ignored (this build has no debug transport)"},
    {"--netplay", nullptr, "ask for a netplay session (refused: this build has no netplay)"},
    {"--net-slot", "N", "netplay: this player's slot"},
    {"--net-input-player", "N", "netplay: the player whose input this side sends"},
    {"--net-bind", "ADDRESS", "netplay: the local address to bind"},
    {"--net-peer", "ADDRESS", "netplay: the other side's address"},
    {"--net-delay", "N", "netplay: input delay in frames"},
    {"--net-session-id", "N", "netplay: the session's number"},
    {"--help", nullptr, "print this text and exit (also -h)"},
    {"--version", nullptr, "print the program's name and version and exit"},
};
const size_t kHostOptionCount = sizeof kHostOptions / sizeof kHostOptions[0];
const char* const kHostVersionText = "psx-runtime 0.9.0";

std::string host_usage_text() {
    std::string t = "Usage: psx-runtime [OPTION]... [BIOS]\n"
                    "Plays the game that game.toml beside the program describes: the launcher first when there is a "
                    "display, else headless.\n\nOptions:\n";
    // One line: the left column padded to 28 characters, then the text.
    auto line = [&t](std::string left, const char* text) {
        left = "  " + left;
        // "  --bios PATH" is 13 characters and gets 15 spaces; a left part of 28 or more still
        // gets one space, so the columns never touch.
        if (left.size() < 28) left.resize(28, ' ');
        else left += ' ';
        t += left + text + "\n";
    };
    for (size_t i = 0; i < kHostOptionCount; ++i) {
        const HostOptionHelp& o = kHostOptions[i];
        line(std::string(o.name) + (o.value ? std::string(" ") + o.value : std::string()), o.text);
    }
    t += "\nFrom the source folder:\n";
    line("make run", "set up, build optimised and boot the demo (ARGS=\"...\" passes options)");
    line("make test", "set up, build with sanitizers and run every test");
    return t;
}

// Returns 1 for help, 2 for version and 0 for neither; the first match wins. Every word is
// examined, even one meant as another option's value, so a window title of "--help" also asks for
// help.
int host_wants_info(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return 1;
        if (!std::strcmp(argv[i], "--version")) return 2;
    }
    return 0;
}

// Rejoins a path that the shell split at spaces, keeping the longest joined form that exists. For
// "--disc My Game.cue --headless" it tries "My", then "My Game.cue", and stops at "--headless".
// The caller must make sure a word follows cursor; on return cursor is on the last word used, so
// the caller's loop increment reaches the next one.
std::string host_take_path_argument(int argc, char** argv, int& cursor) {
    const int first = cursor + 1;
    std::string joined;
    std::string best;
    int best_end = -1;
    for (int i = first; i < argc; ++i) {
        // The first word is taken even if it starts with dashes. Later, only a double dash ends
        // the path, so a name such as "Game - Disc 1.cue" survives.
        if (i > first && starts_with_dashes(argv[i])) break;
        if (i > first) joined += ' ';
        joined += argv[i];
        if (path_exists(joined)) {
            // The search goes on after a match, since a longer name may exist too, such as a
            // folder "Games" beside "Games Old".
            best = joined;
            best_end = i;
        }
    }
    if (best_end >= 0) {
        cursor = best_end;
        return best;
    }
    // Nothing exists under any joined form, so just the first word is consumed and the caller gets
    // it unchecked.
    cursor = first;
    return argv[first];
}

// Fields no argument mentions keep the values they came with, and a repeated option overwrites its
// earlier value. --help and --version have no branch here; host_wants_info is what recognises
// them.
void host_parse_command_line(int argc, char** argv, StartupOptions& o, std::FILE* err) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // False on the last word, so an option still lacking its value falls through to the
        // message branch below.
        const bool has_value = i + 1 < argc;
        auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };
        if (has_value && is("--bios")) {
            // Passing i by reference lets the helper skip every word of the path.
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
            // An unknown name leaves o.renderer as it was, so the choice falls to the other
            // settings.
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
            // Headless implies no launcher, here and for the environment variable below.
            o.no_launcher = true;
        } else if (is("--netplay")) {
            o.netplay.enabled = 1;
        } else if (has_value && is("--net-slot")) {
            // Giving any netplay detail turns netplay on, even without --netplay.
            o.netplay.enabled = 1;
            // atoi yields 0 for text that is not a number, so a mistyped slot reads as slot 0.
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
            // Anything else that looks like an option is named and ignored;
            // so is an option whose value is missing at the very end.
            if (err) {
                // The table separates a known option whose value is missing from a word that is
                // not an option at all.
                const HostOptionHelp* known = find_option(a);
                if (known && known->value)
                    std::fprintf(err, "kelvane: ignoring %s: it needs a value (%s)\n", a, known->value);
                else
                    std::fprintf(err, "kelvane: ignoring unknown option %s (psx-runtime --help lists the options)\n",
                                 a);
            }
        } else if (!o.bios_given) {
            // A bare word is the BIOS path only if none was given yet. A later --bios still
            // replaces it, and words are not rejoined here.
            o.bios_path = a;
            o.bios_given = true;
        } else if (err) {
            std::fprintf(err, "kelvane: ignoring unexpected positional argument after BIOS selection: %s\n", a);
        }
    }
    // Read after the arguments and able only to switch headless on. Unset, empty or starting with
    // '0' leaves the options alone; "1" or "yes" enables it.
    const char* h = std::getenv("PSX_HEADLESS");
    if (h && h[0] != '\0' && h[0] != '0') {
        o.headless = true;
        o.no_launcher = true;
    }
}

// Accepts 0, 1 to 26, 100 to 111, and 1001 upwards. Anything else, such as 27, 1000 or a negative
// code, becomes the fallback, which is returned without being checked itself.
int host_validate_pad_code(int code, int fallback) {
    if (code == 0) return code;
    if (code >= 1 && code <= 26) return code;
    if (code >= 100 && code <= 111) return code;
    if (code >= 1001) return code;
    return fallback;
}
