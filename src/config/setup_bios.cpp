/*
 * Chooses the BIOS image a run starts with and makes the module compiled from it the active one.
 * An image is accepted on its length and CRC-32, compared with the info records in the dispatch
 * tables, not on its file name. At start-up setup_select_bios decides between a named path, the
 * one in bios.cfg, the bundled image and the prompt, and the accepted module goes to
 * dispatch_register_module. For the launcher, setup_check_bios gives a verdict from the same
 * matching but registers nothing. Both read the settings below, which therefore have to be in
 * place before either runs.
 */
#include "config/setup_bios.h"

#include "config/setup_dialogs.h"
#include "config/setup_paths.h"
#include "core/dispatch.h"
#include "host/services/hash.h"
#include "platform/file_read.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace fs = std::filesystem;

std::string setup_game_name = "Kelvane";
// Empty counts as not configured: nothing is looked up on disk and messages show "(default path)"
// instead.
std::string shipped_bios_path = "bios/openbios.bin";
// When false, a linked open module is passed over both by setup_select_bios and by the launcher's
// check of an empty path.
bool setup_openbios = true;

namespace {

constexpr const char* kDash = "\xE2\x80\x94";

// Calls fn for the registered modules in table order until fn returns false. Entries without an
// info record are skipped, so a callback may read m->info unchecked, and a missing table or module
// array acts as an empty registry.
template <class Fn>
void for_each_module(Fn fn) {
    const PsxGeneratedTables* t = dispatch_tables();
    for (uint32_t i = 0; t && t->modules && i < t->module_count; ++i) {
        const CompiledModule* m = t->modules[i];
        if (m && m->info && !fn(m)) return;
    }
}

bool registry_empty() {
    bool any = false;
    // The assignment yields true and its negation false, so the walk ends at the first module.
    for_each_module([&](const CompiledModule*) { return !(any = true); });
    return !any;
}

std::string module_name(const CompiledModule* m) {
    if (m->info->name) return m->info->name;
    // The fallback name is a fixed-size array; strnlen keeps the read inside it even when the name
    // fills it without a terminating zero.
    return std::string(m->name, strnlen(m->name, sizeof m->name));
}

// The image CRC-32 lives zero-extended in the info record's image hash.
uint32_t module_crc(const CompiledModule* m) { return uint32_t(m->info->image_hash); }

void copy_message(LauncherBiosCheck* r, const std::string& text) {
    // Text beyond 159 characters is cut, so a long path costs the end of the sentence but cannot
    // overrun the 160-byte field.
    std::snprintf(r->message, sizeof r->message, "%s", text.c_str());
}

std::string hex8(uint32_t v) {
    // Eight digits and the terminator fill this exactly. Leading zeros are kept: 0x1A2B becomes
    // "00001A2B".
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

}  // namespace

std::string setup_path_for_text(const fs::path& path) {
    const std::string s = path.string();
    // Spaces at either end are part of the name (legal here) but unseen:
    // quoted, the player sees where the name begins and ends.
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    // The empty test must come first, since front and back need a character to read. The two
    // searches cover names inside the path: "/games/ bios/x.bin" contains "/ " and is quoted,
    // while "/my games/x.bin" has its space in mid-name and is not.
    if (!s.empty() && (space(s.front()) || space(s.back()) || s.find("/ ") != std::string::npos ||
                       s.find(" /") != std::string::npos))
        return "\"" + s + "\"";
    return s;
}

std::string setup_accepted_bios_list() {
    std::string out;
    for_each_module([&](const CompiledModule* m) {
        // Returning true goes on to the next module. A build with open modules alone therefore
        // ends with an empty list and gets the fixed phrase below.
        if (m->info->open_flag) return true;
        if (!out.empty()) out += ", ";
        // A rom_size of 524288 is listed as 512 KB.
        out += module_name(m) + " (" + std::to_string(m->info->rom_size / 1024) + " KB)";
        return true;
    });
    return out.empty() ? "(this build ships its own BIOS)" : out;
}

// Goes from cheap tests to costly ones: open, length, whole read, CRC-32, registry. Each out value
// is written as soon as it is known and otherwise left untouched, so a caller that presets them
// can tell how far the check got.
const CompiledModule* setup_match_bios_file(const fs::path& path, uint32_t* crc, uint64_t* size) {
    // Only a regular file is opened: a pipe or device could block or never end.
    if (path.empty()) return nullptr;
    uint64_t len = 0;
    const PlatformFd fd(platform_open_regular(path, UINT64_MAX, &len, nullptr));
    if (!fd) return nullptr;
    // Stored before the length tests so that a caller can still report the size of a file that is
    // refused for it.
    if (size) *size = len;
    if (len == 0) return nullptr;
    // The length is checked before anything is read: only an image of a
    // BIOS's size can match, so nothing else is loaded whole.
    if (len != kBiosImageSize) return nullptr;
    std::vector<char> data(len);
    // A short read is a failure: the CRC-32 would otherwise cover buffer bytes that never came
    // from the file.
    if (platform_pread_all(fd.get(), data.data(), len, 0) != int64_t(len)) return nullptr;
    const uint32_t c = hash_crc32(data.data(), len);
    if (crc) *crc = c;
    const CompiledModule* hit = nullptr;
    for_each_module([&](const CompiledModule* m) {
        // Length and CRC-32 must both agree. The walk stops at the first hit, so of two equal
        // modules the earlier in the table wins.
        if (m->info->rom_size == len && module_crc(m) == c) hit = m;
        return hit == nullptr;
    });
    return hit;
}

bool setup_is_retail_bios_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const CompiledModule* m = setup_match_bios_file(path, nullptr, nullptr);
    // Without the open_flag test, setup_find_bios could return a copy of the open image that
    // carries a retail file name.
    return m && !m->info->open_flag;
}

// Searches the executable's folder and then its ancestors, returning the first candidate whose
// content matches a retail module. Six subfolders times six names give up to 36 paths per level,
// so a nearer folder wins over a farther one, and "bios" wins over the folder itself. A file with
// a fitting name but other content is passed over and the search goes on.
fs::path setup_find_bios(const char* argv0) {
    static const char* const kSubs[] = {"bios", "", "system", "firmware", "kelvane/bios", "kelvane-v4/bios"};
    static const char* const kNames[] = {"SCPH1001.BIN", "scph1001.bin", "SCPH-1001.BIN",
                                         "scph-1001.bin", "SCPH1001.bin", "scph1001.BIN"};
    fs::path d = setup_absolute(setup_exe_dir(argv0)).lexically_normal();
    // The parent of "/opt/game/" is "/opt/game", the same folder, so a trailing slash would make
    // the loop search it twice. A bare root has no relative part and is left alone.
    if (d.has_relative_path() && !d.has_filename()) d = d.parent_path();
    while (!d.empty()) {
        for (const char* sub : kSubs) {
            for (const char* name : kNames) {
                const fs::path p = (*sub ? d / sub : d) / name;
                if (setup_is_retail_bios_file(p)) {
                    std::error_code ec;
                    fs::path c = fs::weakly_canonical(p, ec);
                    // Failing to resolve links does not lose the find; the plain absolute path is
                    // returned instead.
                    return ec ? setup_absolute(p) : c;
                }
            }
        }
        fs::path parent = d.parent_path();
        // The parent of a root folder is that root again, so this comparison is what ends the walk
        // on an absolute path.
        if (parent.empty() || parent == d) break;
        d = parent;
    }
    return {};
}

bool setup_activate_bios_image(const fs::path& path) {
    // These zeros reach the message when the check stops early: a 1000-byte file is shown with its
    // size and CRC32 00000000, because the CRC-32 is computed only for a file of full BIOS length.
    uint32_t crc = 0;
    uint64_t size = 0;
    const CompiledModule* m = setup_match_bios_file(path, &crc, &size);
    // Registration happens only on a match, so a refused image leaves the active module as it was.
    if (m) return dispatch_register_module(m) != 0;
    // Something there that is no file (a folder, a pipe, a device) has no
    // size or CRC to show: it is named for what it is, as a disc is.
    if (const std::string what = platform_not_regular_reason(path);
        !what.empty() && what != "does not exist" && what.rfind("not accessible", 0) != 0) {
        setup_warn_box("BIOS Mismatch", "That BIOS (" + setup_path_for_text(path) + ") is " + what +
                                            ", not a BIOS image file.\n\nThis build accepts: " +
                                            setup_accepted_bios_list());
        return false;
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\n"
                  "This build accepts: %s\n\n"
                  "The compiled-in code would execute against mismatched data and crash.",
                  static_cast<unsigned long long>(size), crc, setup_accepted_bios_list().c_str());
    setup_warn_box("BIOS Mismatch", text);
    return false;
}

namespace {

// Where the shipped image is looked for; empty when no path is configured.
fs::path shipped_image_path(const char* argv0) {
    return shipped_bios_path.empty() ? fs::path() : setup_resolve_user_path(shipped_bios_path, argv0);
}

// Each test needs the one before it: a configured path, a file there, the content of this very
// module, and only then registration. Comparing with open_module instead of testing for null also
// refuses a retail image put at that path. On failure the warning is shown and the result is
// empty.
fs::path use_shipped_image(const CompiledModule* open_module, const char* argv0, fs::path* missing) {
    const fs::path r = shipped_image_path(argv0);
    if (!r.empty() && setup_path_exists(r) && setup_match_bios_file(r, nullptr, nullptr) == open_module &&
        dispatch_register_module(open_module))
        return r;
    // Where resolving gave nothing absolute, the place is built from the executable's folder, so
    // the caller still has a location to name.
    if (missing) *missing = setup_path_is_absolute(r) ? r : setup_exe_dir(argv0) / shipped_bios_path;
    setup_warn_box("Bundled BIOS Missing",
                   "This build ships its own BIOS (" + module_name(open_module) +
                       "), but the bundled image is missing or does not match.\n\nExpected next to the executable:\n" +
                       (shipped_bios_path.empty() ? std::string("(default path)") : shipped_bios_path) +
                       "\n\nReinstall or rebuild.");
    return {};
}

fs::path setup_host_box() {
    setup_warn_box(std::string("Setup host ") + kDash + " finish Generate & rebuild",
                   "This executable is the first-run setup host (no game/BIOS code linked).\n\n"
                   "Use Generate & rebuild in the launcher. After that succeeds, open this same shortcut again " +
                       std::string(kDash) +
                       " it starts the game from build-release/ (where bios/, mods/, and settings live).\n\n"
                       "Or run build-release/<game>.exe directly.");
    return {};
}

// Explains what is needed, then asks until an image is accepted or no file is chosen. In a
// headless run the prompt returns false on its first call, so the loop cannot spin.
fs::path first_run_prompt(const char* argv0) {
    const std::string& name = setup_game_name;
    const std::string list = setup_accepted_bios_list();
    // The next window is promised only where there is one to open; a
    // headless run says where else the BIOS can be given.
    const bool headless = setup_headless();
    const std::string ask =
        headless
            ? "A headless run opens no window: give your PlayStation BIOS dump with --bios <file>, or name it in "
              "settings.toml ([bios] path) or in bios.cfg beside the program."
            : "In the next window, select your PlayStation BIOS dump.";
    // Nor does a headless run ask for the disc afterwards.
    const std::string disc_note = headless ? std::string(" nothing is asked for next: the disc can be "
                                                         "given with --disc <file>.)")
                                           : std::string(" that is asked for next.)");
    // A run that is not headless but has no picker gets no box, as the text would promise a window
    // that cannot open; the stderr hint from setup_prompt_open_file stands alone there.
    if (setup_can_prompt() || headless)
        setup_info_box(name + " " + kDash + " PlayStation BIOS needed",
                   name + " requires a PlayStation BIOS.\n\nStep 1 of 2 " + kDash + " PlayStation BIOS\n\n" + ask +
                       " This build requires the exact image it was compiled from: " +
                       list +
                       ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise "
                       "legally obtain it.\n\n(This is NOT the game disc " +
                       kDash + disc_note);
    const std::string title = name + " " + kDash + " Step 1 of 2: select PlayStation BIOS (" + list + ")";
    static const SetupFileFilter kFilters[] = {
        {"PlayStation BIOS (*.bin)", "*.bin"}, {"All Files (*.*)", "*.*"}, {nullptr, nullptr}};
    for (;;) {
        std::string chosen;
        if (!setup_prompt_open_file(title, kFilters, &chosen, "--bios", "bios.cfg")) return {};
        if (setup_activate_bios_image(chosen)) {
            // Written only after activation, so a refused pick never replaces what bios.cfg holds.
            // After a refusal, which has shown its own box, the loop asks again.
            setup_write_cfg_line(argv0, "bios.cfg", chosen);
            return chosen;
        }
    }
}

// The launcher's verdict on the image an open-BIOS build ships: proved like
// any other BIOS (present, 512 KiB, the open module's CRC-32), so a missing
// or damaged file is shown before Play rather than at start-up.
void check_shipped_image(const CompiledModule* open_module, LauncherBiosCheck* result) {
    const std::string shown = shipped_bios_path.empty() ? std::string("(default path)") : shipped_bios_path;
    const fs::path r = shipped_image_path(setup_host_argv0.c_str());
    // Marks a file that was never opened. Zero would not do, since an empty file really has that
    // size.
    uint64_t size = UINT64_MAX;
    uint32_t crc = 0;
    const CompiledModule* m = r.empty() ? nullptr : setup_match_bios_file(r, &crc, &size);
    // Relies on open_module not being null, which the caller has checked: a failed match is null
    // too, and the two would compare equal.
    if (m == open_module) {
        result->ok = 1;
        copy_message(result, "Using bundled OpenBIOS.");
    } else if (size == UINT64_MAX) {
        copy_message(result, "Bundled OpenBIOS not found (" + shown + "). Reinstall or rebuild.");
    } else if (size != kBiosImageSize) {
        copy_message(result, "Bundled OpenBIOS must be exactly 512 KiB (got " + std::to_string(size) + ", " + shown +
                                 "). Reinstall or rebuild.");
    } else {
        // A file of the right length that could not be read in full also ends here, with its CRC32
        // shown as 00000000.
        copy_message(result, "Bundled OpenBIOS (" + shown + ", CRC32 " + hex8(crc) +
                                 ") does not match this build. Reinstall or rebuild.");
    }
}

}  // namespace

// The order of the branches is the order of priority. A build with the open module alone goes
// straight to its bundled image and consults neither cli_path nor bios.cfg. Otherwise an existing
// named or remembered file is tried; when it is refused, an open build falls back to the bundled
// image, while a retail build stops or asks again. With no such file, the last three returns
// decide.
fs::path setup_select_bios(const char* cli_path, const char* argv0, bool bios_given, fs::path* refused,
                           fs::path* shipped_missing) {
    // Cleared on entry so that a value from an earlier call cannot pass for the outcome of this
    // one.
    if (refused) refused->clear();
    if (shipped_missing) shipped_missing->clear();
    const CompiledModule* open_module = dispatch_find_open_module();
    const bool retail = dispatch_has_retail_module() != 0;
    const bool open_build = setup_openbios && open_module;
    if (open_build && !retail) return use_shipped_image(open_module, argv0, shipped_missing);

    fs::path chosen;
    bool from_cfg = false;
    // The path counts only together with bios_given. Once it is taken, bios.cfg is not read, even
    // if the named file turns out not to exist; control then reaches the final returns.
    if (bios_given && cli_path && *cli_path) {
        chosen = setup_resolve_user_path(cli_path, argv0);
    } else {
        fs::path line = setup_read_cfg_line(argv0, "bios.cfg");
        if (!line.empty() && setup_path_exists_checked(line)) {
            chosen = line;
            from_cfg = true;
        }
    }
    if (!chosen.empty() && setup_path_exists_checked(chosen)) {
        if (setup_activate_bios_image(chosen)) return chosen;
        if (open_build) return use_shipped_image(open_module, argv0, shipped_missing);
        // A BIOS given by name is the player's word: refused, it ends the
        // choice. One bios.cfg remembers is asked for again, as a refused
        // disc.cfg disc is, and the file is named so it can be mended.
        if (from_cfg && !registry_empty()) {
            std::fprintf(stderr, "kelvane: that BIOS is the one bios.cfg remembers (%s): %s\n",
                         setup_path_for_text(setup_exe_path(argv0, "bios.cfg")).c_str(),
                         setup_can_prompt() ? "choose another in the next window (the pick replaces it)"
                                            : "put the path of a BIOS this build accepts in that file, or start "
                                              "with --bios <file>");
            std::fflush(stderr);
            fs::path picked = first_run_prompt(argv0);
            // Where nothing could be asked, the run ends on the refusal.
            if (picked.empty() && !setup_can_prompt() && refused) *refused = chosen;
            return picked;
        }
        // A bios.cfg entry gets this far only when no module is registered, and it is then not
        // reported as refused.
        if (refused && !from_cfg) *refused = chosen;
        return {};
    }
    if (open_build) return use_shipped_image(open_module, argv0, shipped_missing);
    // With no modules no file could ever match, and a prompt would refuse every pick.
    if (registry_empty()) return setup_host_box();
    return first_run_prompt(argv0);
}

int setup_check_bios(const char* path, LauncherBiosCheck* result) {
    if (!result) return 0;
    // The refusing branches below mostly write just a message and count on ok already being 0.
    std::memset(result, 0, sizeof *result);
    try {
        // An empty path asks about the default choice: a linked open module has its image proved
        // on disk, a build with no modules yet passes on the setting alone, and anything else
        // needs a retail dump.
        if (!path || !*path) {
            const CompiledModule* open_module = dispatch_find_open_module();
            if (setup_openbios && open_module) {
                check_shipped_image(open_module, result);
            } else if (setup_openbios && registry_empty()) {
                result->ok = 1;
                copy_message(result,
                             "OpenBIOS will be emitted on Generate & rebuild (optional: pick SCPH1001). Play uses "
                             "build-release/ after rebuild.");
            } else {
                copy_message(result, "PlayStation BIOS required (SCPH1001.BIN).");
            }
            return 1;
        }
        fs::path r = setup_resolve_user_path(path, setup_host_argv0.c_str());
        if (r.empty()) r = path;
        uint64_t len = 0;
        const PlatformFd fd(platform_open_regular(r, UINT64_MAX, &len, nullptr));
        if (!fd) {
            copy_message(result, "BIOS file not found.");
            return 1;
        }
        if (len != kBiosImageSize) {
            copy_message(result,
                         "BIOS must be exactly 512 KiB (got " + std::to_string(len) + "). Use SCPH1001.BIN.");
            return 1;
        }
        std::vector<char> data(kBiosImageSize);
        if (platform_pread_all(fd.get(), data.data(), data.size(), 0) != int64_t(kBiosImageSize)) {
            copy_message(result, "Failed to read BIOS file.");
            return 1;
        }
        const uint32_t crc = hash_crc32(data.data(), data.size());
        // Reads the file again through the matcher that start-up uses, so both accept an image by
        // the same rule.
        const CompiledModule* module = setup_match_bios_file(r, nullptr, nullptr);
        if (module && module->info && module->info->open_flag != 0) {
            // The open BIOS this build ships and boots: no retail dump is
            // what it should be measured against.
            result->ok = 1;
            copy_message(result, "OpenBIOS, the BIOS this build ships (CRC OK).");
            return 1;
        }
        // This comparison picks the note and sets crc_differs, but does not decide ok. A dump with
        // another CRC-32 that a module was compiled from ends with crc_differs 1 and ok 1.
        if (crc == kSetupValidatedBiosCrc) {
            copy_message(result, "SCPH1001.BIN (CRC OK).");
        } else {
            result->crc_differs = 1;
            copy_message(result, "CRC32 " + hex8(crc) + " (validated dump is SCPH1001 CRC32 " +
                                     hex8(kSetupValidatedBiosCrc) + ").");
        }
        if (module) {
            result->ok = 1;
        } else {
            result->ok = 0;
            result->needs_rebuild = 1;
            // Replaces the CRC note written just above, while crc_differs keeps its value.
            copy_message(result,
                         "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use "
                         "OpenBIOS).");
        }
    } catch (const std::exception& e) {
        // Exceptions end as a message and a return of 1, so none derived from std::exception
        // leaves the check. An empty what() gets the plain sentence, without a colon leading
        // nowhere.
        if (*e.what())
            copy_message(result, std::string("BIOS check failed: ") + e.what());
        else
            copy_message(result, "BIOS check failed.");
    } catch (...) {
        copy_message(result, "BIOS check failed.");
    }
    return 1;
}
