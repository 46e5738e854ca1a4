/*
 * Finds a usable BIOS and disc image by trying sources in a fixed order and tells the player when
 * none works. A BIOS is accepted only when its size and CRC-32 equal those of a module in the
 * dispatch tables, and that module is registered before the path is returned. Discs are judged
 * more loosely: one that opens is used, with a warning if its header or game ID is not as
 * expected. Both selectors signal failure with an empty path, after showing the reason. The
 * dispatch tables must be installed first, or no module can match.
 */
#include "host/media.h"

#include <SDL.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/dispatch.h"
#include "devices/disc_probe.h"
#include "host/services/hash.h"
#include "platform/paths.h"

bool g_host_headless = false;
std::string g_setup_game_name = "Kelvane";
bool g_setup_openbios = true;

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a bad path or an unreadable directory from throwing; such cases
// count as not existing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec) && !ec;
}

fs::path absolute_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal();
}

// Text goes to stderr and is flushed first, because the message box blocks until it is dismissed
// and a headless run has no other output.
void show_box(Uint32 flags, const std::string& caption, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    if (!g_host_headless) SDL_ShowSimpleMessageBox(flags, caption.c_str(), text.c_str(), nullptr);
}

void cannot_prompt(const char* title, const char* option) {
    std::fprintf(stderr,
                 "kelvane: headless — cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>   (or set "
                 "it in game.toml).\n",
                 title, option);
}

// Entries that are null or lack info are dropped, so code looping over the result can dereference
// info without a check. Without installed tables the result is empty.
std::vector<const CompiledModule*> registered_modules() {
    std::vector<const CompiledModule*> out;
    const PsxGeneratedTables* t = dispatch_tables();
    if (!t || !t->modules) return out;
    for (uint32_t i = 0; i < t->module_count; ++i)
        if (t->modules[i] && t->modules[i]->info) out.push_back(t->modules[i]);
    return out;
}

// Modules with open_flag are left out, since the player does not supply that image. Sizes are
// shown in whole kilobytes: a rom_size of 524288 prints as 512 KB.
std::string accepted_bios_list() {
    std::string list;
    for (const CompiledModule* m : registered_modules()) {
        if (m->info->open_flag) continue;
        if (!list.empty()) list += ", ";
        list += std::string(m->info->name ? m->info->name : m->name) + " (" +
                std::to_string(m->info->rom_size / 1024) + " KB)";
    }
    return list.empty() ? "(this build ships its own BIOS)" : list;
}

const char* module_name(const CompiledModule* m) {
    return m->info->name ? m->info->name : m->name;
}

// Checks that the disc can be opened; a readable image without a disc
// header is used after a warning.
bool check_disc_image(const fs::path& p, const std::string& game_id) {
    DiscProbeResult r;
    disc_probe_image(&r, p, game_id, 0, false, false, nullptr);
    if (!r.opened) {
        std::string msg = r.error.empty() ? "The disc image could not be opened." : r.error;
        setup_warn_box("Disc Image Not Found", msg + "\n\nSelected path:\n" + p.string());
        return false;
    }
    // An empty game_id means there is no expectation, so the ID check passes. Only a failure to
    // open rejects the disc; the problems handled below warn and still return true.
    const bool id_ok = game_id.empty() || r.id_found;
    if (!r.iso || !id_ok) {
        std::string msg = r.error;
        if (r.iso && !id_ok && msg.empty()) {
            std::string up = game_id;
            for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            msg = "The disc header is readable, but it does not contain the expected game ID " + up +
                  " in the early disc metadata.";
        }
        setup_warn_box("Disc Image Warning",
                       msg + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.");
    }
    return true;
}

// Needs a non-null module: setup_match_bios_file returns null for "no match", which would compare
// equal to a null argument. The file is matched before the module is registered, so a wrong image
// never activates it.
fs::path select_shipped(const CompiledModule* open_module) {
    const fs::path r = setup_resolve_near_exe(kShippedBiosPath);
    if (path_exists(r) && setup_match_bios_file(r, nullptr, nullptr) == open_module &&
        dispatch_register_module(open_module))
        return r;
    setup_warn_box("Bundled BIOS Missing", std::string("This build ships its own BIOS (") + module_name(open_module) +
                                               "), but the bundled image is missing or does not match.\n\nExpected "
                                               "next to the executable:\n" +
                                               kShippedBiosPath + "\n\nReinstall or rebuild.");
    return {};
}

}  // namespace

void setup_warn_box(const std::string& caption, const std::string& text) {
    show_box(SDL_MESSAGEBOX_WARNING, caption, text);
}

void setup_info_box(const std::string& caption, const std::string& text) {
    show_box(SDL_MESSAGEBOX_INFORMATION, caption, text);
}

fs::path setup_exe_dir() {
    const std::string& d = platform_exe_dir();
    return d.empty() ? fs::path(".") : fs::path(d);
}

// A name that exists as given, relative to the working directory, wins over the search. Otherwise
// the walk goes upward: from /opt/k/bin, "bios/x.bin" is tried in /opt/k/bin/bios, then
// /opt/k/bios, and so on to the root. An absolute name that does not exist is not searched for.
fs::path setup_resolve_near_exe(const std::string& name) {
    if (name.empty()) return {};
    const fs::path p(name);
    if (path_exists(p)) return absolute_or_same(p);
    if (p.is_absolute()) return {};
    for (fs::path d = setup_exe_dir();; d = d.parent_path()) {
        if (path_exists(d / p)) return absolute_or_same(d / p);
        // A root directory is its own parent, and a bare "." has no parent; without both tests the
        // walk would not end.
        if (!d.has_parent_path() || d.parent_path() == d) break;
    }
    return {};
}

// Opened in binary, so a carriage return from a Windows-style line ending survives getline and is
// stripped here. Spaces are kept as part of the path. A missing file and a blank first line both
// give an empty path.
fs::path setup_read_cfg_line(const char* name) {
    std::ifstream in(setup_exe_dir() / name, std::ios::binary);
    if (!in) return {};
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return fs::path(line);
}

// The sheet is not parsed; only a file with the same stem is looked for, so game.Cue leads to
// game.bin. If neither spelling exists the .cue path itself is returned, and callers must cope
// with either kind.
fs::path setup_cue_to_bin_path(const fs::path& path) {
    const fs::path a = absolute_or_same(path);
    std::string ext = a.extension().string();
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ext != ".CUE") return a;
    // Both spellings are tried because a case-sensitive file system treats them as different
    // files.
    for (const char* e : {".bin", ".BIN"}) {
        fs::path b = a;
        b.replace_extension(e);
        if (path_exists(b)) return b;
    }
    return a;
}

// Outputs are written as they become known: an unreadable file sets neither, and an empty file
// sets only size. Callers that print them must initialise them first. Either pointer may be null.
const CompiledModule* setup_match_bios_file(const fs::path& path, uint32_t* crc, uint64_t* size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (size) *size = bytes.size();
    if (bytes.empty()) return nullptr;
    const uint32_t c = hash_crc32(bytes.data(), bytes.size());
    if (crc) *crc = c;
    for (const CompiledModule* m : registered_modules())
        if (m->info->rom_size == bytes.size() && static_cast<uint32_t>(m->info->image_hash) == c) return m;
    return nullptr;
}

bool setup_activate_bios_image(const fs::path& path) {
    uint32_t crc = 0;
    uint64_t size = 0;
    // A match whose registration is refused returns false without the mismatch box, which is only
    // for files that match no module.
    if (const CompiledModule* m = setup_match_bios_file(path, &crc, &size)) return dispatch_register_module(m) != 0;
    char text[512];
    std::snprintf(text, sizeof text,
                  "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\nThis build "
                  "accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                  static_cast<unsigned long long>(size), crc, accepted_bios_list().c_str());
    setup_warn_box("BIOS Mismatch", text);
    return false;
}

fs::path setup_select_bios(const std::string& cli_path, bool bios_given) {
    const auto modules = registered_modules();
    const CompiledModule* open_module = dispatch_find_open_module();
    const bool retail = dispatch_has_retail_module() != 0;
    const bool shipped_ok = g_setup_openbios && open_module;
    if (shipped_ok && !retail) return select_shipped(open_module);

    fs::path chosen;
    if (bios_given && !cli_path.empty()) {
        chosen = setup_resolve_near_exe(cli_path);
        // The unresolved text is kept but fails the existence test below, so a mistyped --bios
        // falls through to the shipped image or the prompt, not to bios.cfg.
        if (chosen.empty()) chosen = cli_path;
    } else {
        fs::path line = setup_read_cfg_line("bios.cfg");
        // A relative path in bios.cfg is tested against the working directory, although the .cfg
        // file itself is read beside the executable.
        if (path_exists(line)) chosen = line;
    }
    if (path_exists(chosen)) {
        if (setup_activate_bios_image(chosen)) return chosen;
        return shipped_ok ? select_shipped(open_module) : fs::path();
    }
    if (shipped_ok) return select_shipped(open_module);
    // With no modules linked there is nothing a BIOS could match, so asking for one would be
    // pointless.
    if (modules.empty()) {
        setup_warn_box("Setup host — finish Generate & rebuild",
                       "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & "
                       "rebuild in the launcher. After that succeeds, open this same shortcut again — it starts the "
                       "game from build-release/ (where bios/, mods/, and settings live).\n\nOr run "
                       "build-release/<game> directly.");
        return {};
    }
    const std::string list = accepted_bios_list();
    const std::string& name = g_setup_game_name;
    setup_info_box(name + " — PlayStation BIOS needed",
                   name + " requires a PlayStation BIOS.\n\nStep 1 of 2 — PlayStation BIOS\n\nIn the next window, "
                          "select your PlayStation BIOS dump. This build requires the exact image it was compiled "
                          "from: " +
                       list +
                       ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise "
                       "legally obtain it.\n\n(This is NOT the game disc — that is asked for next.)");
    // No file dialog in this build: the player names the file instead.
    cannot_prompt((name + " — Step 1 of 2: select PlayStation BIOS (" + list + ")").c_str(), "--bios");
    return {};
}

// A disc named on the command line is final: if it fails, the result is empty and no other source
// is tried. The configured path and disc.cfg are softer, each falling through to the next source
// when missing or unopenable.
fs::path setup_select_disc(const fs::path& current, const char* cli_disc, const std::string& game_id) {
    if (cli_disc && cli_disc[0]) {
        const fs::path p = setup_cue_to_bin_path(cli_disc);
        return check_disc_image(p, game_id) ? p : fs::path();
    }
    if (!current.empty()) {
        fs::path p = current;
        // A relative setting is searched for from the executable upward; if that finds nothing, it
        // stays relative to the working directory.
        if (p.is_relative()) {
            fs::path r = setup_resolve_near_exe(p.string());
            if (!r.empty()) p = r;
        }
        p = setup_cue_to_bin_path(p);
        if (path_exists(p) && check_disc_image(p, game_id)) return p;
    }
    fs::path line = setup_read_cfg_line("disc.cfg");
    if (!line.empty()) {
        line = setup_cue_to_bin_path(line);
        if (path_exists(line) && check_disc_image(line, game_id)) return line;
    }
    const std::string& name = g_setup_game_name;
    const std::string id_part = game_id.empty() ? "" : " (" + game_id + ")";
    setup_info_box(name + " — game disc image needed",
                   "Step 2 of 2 — game disc image\n\nIn the next window, select your " + name + id_part +
                       " disc image ripped from your own disc.\n\nAccepted formats: .cue (preferred, with its .bin "
                       "next to it), .bin, .img, .iso, .car (Ostrel), or .chd.\n\n(This is NOT the BIOS — the BIOS "
                       "was already chosen.)");
    cannot_prompt((name + " — Step 2 of 2: select " + name + " disc image (.cue / .bin / .img / .iso / .car / .chd)")
                      .c_str(),
                  "--disc");
    return {};
}
