#include "config/setup_disc.h"

#include "config/file_replace.h"
#include "config/services/setup_str.h"
#include "config/setup_bios.h"
#include "config/setup_dialogs.h"
#include "config/setup_paths.h"
#include "platform/file_read.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

std::unordered_map<std::string, std::string> setup_disc_id_table;
std::string setup_default_disc_id;
uint32_t setup_disc_crc = 0;
bool setup_disc_crc_check = false;
bool setup_probe_netplay = false;
std::string setup_probed_toc_fp;
bool setup_probed_toc_fp_ok = false;

namespace {

constexpr const char* kDash = "\xE2\x80\x94";

SetupDiscProbeFn g_probe = disc_probe_image;

std::string upper_stem(const fs::path& p) { return setup_str_upper(p.stem().string()); }

template <size_t N>
void copy_cut(char (&dst)[N], const std::string& src) {
    std::snprintf(dst, N, "%s", src.c_str());
}

// disc.cfg is read only when the current choice is not there: one that
// names another disc is passed over, and the player is told which boots
// and why, so the file is not taken for the one in force. A set's disc.cfg
// (a line a disc) is read as the set's files, never passed over.
void tell_disc_cfg_passed_over(const fs::path& named, const fs::path& booted, const std::string& from,
                               const char* argv0) {
    if (setup_read_disc_set_cfg(argv0).size() >= 2) return;
    const fs::path line = setup_disc_cfg_image(argv0);
    std::error_code ec;
    if (line.empty() || line == booted || fs::equivalent(line, booted, ec)) return;
    const std::string where = from.empty() ? std::string("game.toml") : from;
    // A cue sheet that has gone stands for the track beside it, which
    // boots in its place.
    fs::path sheet = setup_path_is_absolute(named) ? named : setup_resolve_near_exe(named.string().c_str(), argv0);
    if (sheet.empty()) sheet = setup_absolute(named);
    const bool sheet_gone = setup_str_upper(sheet.extension().string()) == ".CUE" &&
                            fs::symlink_status(sheet, ec).type() == fs::file_type::not_found;
    const std::string named_in = "the disc named in " + where + ", " + setup_path_for_text(sheet) + ", ";
    const std::string why = sheet_gone ? named_in + "is gone, but " + setup_path_for_text(booted) +
                                             " beside it is there and boots in its place"
                                       : named_in + "is there, and it comes first";
    std::fprintf(stderr, "kelvane: disc.cfg's disc %s is passed over: %s\n", setup_path_for_text(line).c_str(),
                 why.c_str());
    std::fflush(stderr);
}

}  // namespace

void setup_set_disc_probe(SetupDiscProbeFn fn) { g_probe = fn ? fn : disc_probe_image; }

void setup_fill_disc_id_table(const std::vector<fs::path>& discs, const std::vector<std::string>& serials) {
    setup_disc_id_table.clear();
    for (size_t i = 0; i < discs.size() && i < serials.size(); ++i)
        if (!serials[i].empty()) setup_disc_id_table[upper_stem(discs[i])] = serials[i];
}

fs::path setup_cue_to_bin_path(const fs::path& path) {
    fs::path abs = setup_absolute(path);
    if (abs.empty()) abs = path;
    if (setup_str_upper(abs.extension().string()) != ".CUE") return abs;
    for (const char* ext : {".bin", ".BIN"}) {
        fs::path sibling = abs;
        sibling.replace_extension(ext);
        // Only an image file stands in for the sheet: a folder or pipe of
        // that name would hide what the sheet itself says.
        if (platform_not_regular_reason(sibling).empty()) {
            fs::path a = setup_absolute(sibling);
            return a.empty() ? sibling : a;
        }
    }
    return abs;
}

std::string setup_expected_disc_id(const fs::path& path, const std::string& default_id) {
    if (setup_disc_id_table.empty()) return default_id;
    auto it = setup_disc_id_table.find(upper_stem(path));
    return it == setup_disc_id_table.end() ? std::string() : it->second;
}

DiscIdCheck setup_probe_disc_id(const fs::path& path, const std::string& default_id) {
    const std::string expected = setup_expected_disc_id(path, default_id);
    DiscProbeResult probe;
    g_probe(&probe, path, expected, 0, false, false, nullptr);
    DiscIdCheck r;
    r.readable = probe.opened;
    r.header_found = probe.iso;
    r.id_ok = expected.empty() ? true : probe.id_found;
    r.message = probe.error;
    // An empty file opens, but there is no disc in it to warn about and
    // try: it is refused as one that cannot be used, so it is asked again.
    if (r.readable && !r.header_found) {
        uint64_t size = 1;
        const PlatformFd fd(platform_open_regular(path, UINT64_MAX, &size, nullptr));
        if (fd && size == 0) {
            r.readable = false;
            r.empty = true;
            r.message = "The disc image is empty (0 bytes).";
        }
    }
    if (r.readable && r.header_found && !r.id_ok && r.message.empty())
        r.message = "The disc header is readable, but it does not contain the expected game ID " +
                    setup_str_upper(expected) + " in the early disc metadata.";
    return r;
}

bool setup_check_disc_image(const fs::path& path, const std::string& default_id) {
    DiscIdCheck r = setup_probe_disc_id(path, default_id);
    if (r.readable) {
        if (!r.header_found || !r.id_ok)
            setup_warn_box("Disc Image Warning",
                           r.message +
                               "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it "
                               "anyway.");
        return true;
    }
    // An empty file is there all the same: what fails is that it holds no
    // disc the drive could mount.
    setup_warn_box(r.empty ? "Disc Could Not Be Mounted" : "Disc Image Not Found",
                   r.message + "\n\nSelected path:\n" + setup_path_for_text(path));
    return false;
}

fs::path setup_current_disc_image(const fs::path& named, const char* argv0) {
    if (named.empty()) return {};
    fs::path p = named;
    if (!setup_path_is_absolute(p)) {
        const fs::path near = setup_resolve_near_exe(p.string().c_str(), argv0);
        if (!near.empty()) p = near;
    }
    return setup_cue_to_bin_path(p);
}

fs::path setup_disc_cfg_image(const char* argv0) {
    const fs::path line = setup_read_cfg_line(argv0, "disc.cfg");
    return line.empty() ? fs::path() : setup_cue_to_bin_path(line);
}

fs::path setup_select_disc(const fs::path& current, const char* cli_disc, const std::string& default_id,
                           const char* argv0, DiscChoice* choice) {
    DiscChoice unused;
    DiscChoice& c = choice ? *choice : unused;
    c.source = DiscChoice::Source::None;
    c.cfg_written = c.cfg_existed = c.cfg_readable = false;
    c.cfg_before.clear();
    if (cli_disc && *cli_disc) {
        fs::path p = setup_cue_to_bin_path(cli_disc);
        if (!setup_check_disc_image(p, default_id)) return {};
        c.source = DiscChoice::Source::CommandLine;
        return p;
    }
    // A current choice that is not there is told only when the player is
    // about to be asked: a disc disc.cfg remembers boots without a word.
    std::string missing_current;
    fs::path p_current;  // the missing current choice, told once
    if (!current.empty()) {
        const fs::path p = setup_current_disc_image(current, argv0);
        if (setup_path_exists_checked(p)) {
            if (setup_check_disc_image(p, default_id)) {
                c.source = DiscChoice::Source::Current;
                tell_disc_cfg_passed_over(current, p, c.current_from, argv0);
                return p;
            }
        } else {
            const std::string from = c.current_from.empty() ? std::string("game.toml") : c.current_from;
            missing_current =
                "The disc image named in " + from + " does not exist.\n\nSelected path:\n" + setup_path_for_text(p);
            p_current = p;
        }
    }
    const fs::path line = setup_disc_cfg_image(argv0);
    if (!line.empty()) {
        if (setup_path_exists_checked(line)) {
            if (setup_check_disc_image(line, default_id)) {
                c.source = DiscChoice::Source::DiscCfg;
                return line;
            }
        } else if (line != p_current) {
            // A remembered disc whose file has gone is named with the file
            // that remembers it, in the same box as a missing current one.
            if (!missing_current.empty()) missing_current += "\n\n";
            missing_current += "The disc image named in disc.cfg (" +
                               setup_path_for_text(setup_exe_path(argv0, "disc.cfg")) +
                               ") does not exist.\n\nSelected path:\n" + setup_path_for_text(line);
        }
    }
    if (!missing_current.empty()) setup_warn_box("Disc Image Not Found", missing_current);

    const std::string& name = setup_game_name;
    const std::string id_part = default_id.empty() ? std::string() : " (" + default_id + ")";
    // The next window is promised only where there is one to open; a
    // headless run says where else the disc can be given.
    const std::string ask =
        setup_headless()
            ? "A headless run opens no window: give your " + name + id_part +
                  " disc image ripped from your own disc with --disc <file>, or name it in game.toml ([game] disc), "
                  "settings.toml ([disc] path) or disc.cfg beside the program."
            : "In the next window, select your " + name + id_part + " disc image ripped from your own disc.";
    if (setup_can_prompt() || setup_headless())
        setup_info_box(name + " " + kDash + " game disc image needed",
                   std::string("Step 2 of 2 ") + kDash + " game disc image\n\n" + ask +
                       "\n\nAccepted formats: .cue (preferred, with its .bin "
                       "next to it), .bin, .img, .iso, .car (Ostrel), or .chd.\n\n(This is NOT the BIOS " +
                       kDash + " the BIOS was already chosen.)");
    const std::string title = name + " " + kDash + " Step 2 of 2: select " + name +
                              " disc image (.cue / .bin / .img / .iso / .car / .chd)";
    static const SetupFileFilter kFilters[] = {
        {"PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)", "*.cue;*.bin;*.img;*.iso;*.car;*.chd"},
        {"All Files (*.*)", "*.*"},
        {nullptr, nullptr}};
    for (;;) {
        std::string chosen;
        if (!setup_prompt_open_file(title, kFilters, &chosen, "--disc", "disc.cfg")) return {};
        fs::path p = setup_cue_to_bin_path(chosen);
        if (setup_check_disc_image(p, default_id)) {
            // What disc.cfg held, so a pick the boot refuses can be undone.
            const fs::path cfg = setup_exe_path(argv0, "disc.cfg");
            std::error_code ec;
            c.cfg_existed = fs::symlink_status(cfg, ec).type() != fs::file_type::not_found;
            std::string why;
            c.cfg_readable = c.cfg_existed && platform_read_text_file(cfg, kSetupCfgMaxBytes, &c.cfg_before, &why);
            // A pick that could not be written is not there to forget.
            c.cfg_written = setup_write_cfg_line(argv0, "disc.cfg", p);
            c.source = DiscChoice::Source::Picked;
            return p;
        }
    }
}

bool setup_forget_disc_pick(const char* argv0, const DiscChoice& choice) {
    if (!choice.cfg_written) return false;
    const fs::path cfg = setup_exe_path(argv0, "disc.cfg");
    if (choice.cfg_readable) {
        (void)cfg_replace_file(cfg, choice.cfg_before);  // byte for byte
    } else {
        // Nothing to put back (there was no file, or none that could be
        // read as one): the pick goes, and the next start asks again.
        std::error_code ec;
        fs::remove(cfg, ec);
    }
    return true;
}

int setup_probe_disc(const char* path, LauncherDiscInfo* info) {
    if (!path || !*path || !info) return 0;
    std::memset(info, 0, sizeof *info);
    const std::string expected = setup_expected_disc_id(path, setup_default_disc_id);
    DiscProbeResult probe;
    g_probe(&probe, path, expected, setup_disc_crc, setup_disc_crc_check, setup_disc_crc_check, nullptr);
    copy_cut(info->id, !probe.serial.empty() ? probe.serial : expected);
    copy_cut(info->region, probe.region);
    info->found = probe.iso ? 1 : 0;
    info->netplay_ok = 1;
    setup_probed_toc_fp.clear();
    setup_probed_toc_fp_ok = false;
    if (!probe.opened || !probe.iso || (!expected.empty() && !probe.id_found))
        info->status = 3;
    else if (setup_disc_crc_check && probe.crc_computed && probe.crc32 != setup_disc_crc)
        info->status = 2;
    else
        info->status = 1;
    return 1;
}

std::string setup_region_label(const std::string& serial) {
    if (serial.size() <= 2) return {};
    const std::string s = setup_str_upper(serial);
    const std::string p4 = s.size() >= 4 ? s.substr(0, 4) : std::string();
    if (p4 == "SCUS" || p4 == "SLUS" || s.compare(0, 3, "LSP") == 0) return "(USA)";
    if (p4 == "SCES" || p4 == "SLES") return "(Europe)";
    if (p4 == "SCPS" || p4 == "SLPS" || p4 == "SLPM") return "(Japan)";
    return {};
}

int setup_find_disc_entry(const std::vector<fs::path>& discs, const fs::path& path) {
    if (path.empty()) return -1;
    const std::string want = upper_stem(path);
    for (size_t i = 0; i < discs.size(); ++i)
        if (upper_stem(discs[i]) == want) return int(i);
    return -1;
}

fs::path setup_pick_disc_entry(const std::vector<fs::path>& discs, int n, const fs::path& current) {
    if (discs.size() < 2 || n < 1 || size_t(n) > discs.size()) return current;
    const fs::path& entry = discs[size_t(n - 1)];
    if (!current.empty() && upper_stem(current) == upper_stem(entry)) return current;
    return entry;
}

std::vector<fs::path> setup_read_disc_set_cfg(const char* argv0) {
    std::vector<fs::path> lines;
    for (const std::string& line : setup_read_cfg_lines(argv0, "disc.cfg", 8)) lines.emplace_back(line);
    return lines;
}

int setup_apply_disc_set_cfg(std::vector<fs::path>& discs, fs::path& current, const char* argv0) {
    if (discs.size() < 2) return 0;
    const std::vector<fs::path> lines = setup_read_disc_set_cfg(argv0);
    if (lines.size() < 2) return 0;
    int replaced = 0;
    for (size_t i = 0; i < discs.size() && i < lines.size(); ++i) {
        if (lines[i].empty() || !setup_path_exists(lines[i]) || lines[i] == discs[i]) continue;
        if (current == discs[i]) current = lines[i];
        discs[i] = lines[i];
        ++replaced;
    }
    return replaced;
}

void setup_write_disc_set_cfg(const char* argv0, const std::vector<fs::path>& discs, int selected,
                              const fs::path& chosen) {
    if (discs.size() < 2 || selected < 1 || size_t(selected) > discs.size()) {
        setup_write_cfg_line(argv0, "disc.cfg", chosen);
        return;
    }
    // The set as the launcher last wrote it, else as start-up knows it; the
    // disc played takes its place in it, the others keep theirs.
    std::vector<fs::path> lines = setup_read_disc_set_cfg(argv0);
    if (lines.size() < 2) lines = discs;
    lines.resize(discs.size());
    lines[size_t(selected - 1)] = chosen;
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i].string();
    }
    setup_write_cfg_file(setup_exe_path(argv0, "disc.cfg"), text);
}
