#include "host/launcher_handover.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <SDL2/SDL.h>

#include "codegen/codegen.h"
#include "config/game_config.h"
#include "config/setup_bios.h"
#include "config/setup_convert.h"
#include "config/setup_disc.h"
#include "config/setup_launcher.h"
#include "config/setup_paths.h"
#include "core/dispatch.h"
#include "devices/disc_cue.h"
#include "devices/sio.h"
#include "host/host_state.h"
#include "host/cmdline.h"
#include "host/input.h"
#include "host/osd.h"
#include "host/present_shot.h"
#include "host/services/video_start.h"
#include "host/window_icon.h"
#include "launcher/launcher.h"
#include "launcher/launcher_picker.h"
#include "mods/mod_api.h"
#include "mods/mod_patch.h"
#include "platform/env.h"
#include "platform/file_read.h"
#include "platform/stop_signal.h"

namespace fs = std::filesystem;

namespace {

void copy_text(char* dst, size_t size, const std::string& s) {
    const size_t n = std::min(s.size(), size - 1);
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// A retail build: a retail module compiled in, or no module at all.
bool retail_build() { return dispatch_has_retail_module() || !dispatch_find_open_module(); }

// The BIOS is the player's to choose, and so to keep: a retail build, or a
// game that does not boot on the image the build ships (game.toml
// [runtime] openbios = false), whose start-up asks for one.
bool player_bios_build() { return retail_build() || !setup_openbios; }

// What a disc the probe could not open is, in a few words: the probe's own
// account (a cue sheet names the file it misses), else that it cannot be
// opened.
std::string unopened_brief(const std::string& message) {
    std::string s = message;
    while (!s.empty() && (s.back() == '.' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
    if (s.empty() || s == "Could not open the disc image or its CUE-referenced BIN file") return "it cannot be opened";
    // "The cue sheet ..." goes on after the colon of the line.
    if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        !std::isupper(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

fs::path resolved_bios(const std::string& path, const char* argv0) {
    std::error_code ec;
    fs::path p = setup_resolve_user_path(path, argv0);
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p : c;
}

// multitap is on unless settings.toml says otherwise.
bool multitap_on(const UserSettings& u) { return !u.multitap.has || u.multitap.value; }

// Where the start-up language stands in the game's list; 0 when it is not
// there.
int language_index(const LauncherHandover& h) {
    for (size_t i = 0; i < h.languages.size(); ++i)
        if (h.languages[i].code == h.language) return static_cast<int>(i);
    return 0;
}

}  // namespace

UserSettings host_launcher_snapshot(const LauncherHandover& h) {
    UserSettings u = *h.settings;
    const HostSettings& s = g_host_settings;
    auto put = [](auto& field, auto value) {
        field.has = true;
        field.value = value;
    };
    put(u.renderer, s.renderer);
    put(u.supersampling, s.supersampling);
    put(u.window_width, s.window_width);
    put(u.antialiasing, s.antialiasing);
    put(u.texture_filtering, s.texture_filtering);
    put(u.fmv_filter, s.fmv_filter);
    put(u.geometry_correction, s.geometry_correction);
    put(u.perspective_texturing, s.perspective_texturing);
    put(u.crt_filter, s.crt_filter);
    put(u.fullscreen, s.fullscreen);
    put(u.frame_interpolation, s.frame_interpolation);
    put(u.frame_interpolation_fps, s.frame_interpolation_fps);
    u.has_aspect_ratio = true;
    u.aspect_w = s.aspect_w;
    u.aspect_h = s.aspect_h;
    put(u.frequency, s.frequency);
    put(u.spu_hq, s.spu_hq);
    put(u.rewind, s.rewind);
    put(u.rewind_depth, s.rewind_depth);
    put(u.rewind_interval, s.rewind_interval);
    put(u.rewind_pad, s.rewind_pad);
    put(u.save_state_menu_pad, s.save_state_menu_pad);
    put(u.memcard_dir, h.state_dir);
    if (!h.disc_path->empty()) put(u.disc_path, *h.disc_path);
    put(u.multitap, multitap_on(*h.settings));
    put(u.multitap_analog, host_input_config_from_settings(*h.settings).multitap_analog);
    if (!h.language.empty()) put(u.language, h.language);
    // Carried with their values but never written.
    u.auto_skip_fmv = {false, s.auto_skip_fmv};
    u.turbo_loads = {false, false};
    return u;
}

bool host_launcher_wanted(bool force_launcher, bool no_launcher, bool headless, const UserSettings& settings) {
    if (force_launcher) return true;
    if (no_launcher || headless || env_is_set("PSX_NO_LAUNCHER")) return false;
    return !(settings.skip_launcher.has && settings.skip_launcher.value);
}

void host_fill_launcher_settings(LauncherHostSettings* b, const LauncherHandover& h) {
    std::memset(b, 0, sizeof *b);
    const HostSettings& s = g_host_settings;
    const UserSettings& u = *h.settings;
    b->mode_word = 2;
    b->window_scale = s.window_width == 0 ? 1 : std::clamp(s.window_width / 320, 1, 4);
    b->fullscreen = s.fullscreen;
    b->texture_filter_flag = s.texture_filtering != 0;
    b->wide_16_9 = b->wide_16_9_copy = s.aspect_w * 9 == s.aspect_h * 16;
    b->one = 1;
    b->audio_frequency = s.frequency;
    b->volume = osd_volume_get();
    // The seats as start-up would configure them: game.toml's, then
    // settings.toml's.
    const HostInputConfig seats = host_input_config_from_settings(u);
    for (int p = 0; p < 2; ++p) {
        const std::string& device = seats.device[p];
        const int kind = input_device_kind(device);
        b->pad_device_kind[p] = kind;
        b->pad_deadzone_percent[p] = (seats.deadzone[p] * 100 + 16383) / 32767;
        b->pad_mode[p] = kind == 1 ? 2 : seats.pad_mode[p];
        std::string lower = device;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (kind == 2 && lower != "auto" && lower != "gamepad" && lower != "controller")
            copy_text(b->pad_device_name[p], sizeof b->pad_device_name[p], device);
    }
    b->skip_launcher = u.skip_launcher.has && u.skip_launcher.value;
    b->aspect_choice = s.aspect_w * 9 == s.aspect_h * 21 ? 2 : (s.aspect_w == 16 && s.aspect_h == 9 ? 1 : 0);
    b->window_width = s.window_width;
    int renderer = s.renderer;
    if (renderer < 0 || (renderer == 2 && !h.offers_vulkan) || (renderer == 0 && !u.renderer.has)) renderer = 1;
    b->renderer = renderer;
    b->supersampling = s.supersampling;
    b->antialiasing = s.antialiasing;
    b->texture_filtering = s.texture_filtering;
    b->crt_filter = s.crt_filter;
    b->frame_interpolation = s.frame_interpolation;
    b->frame_interpolation_fps = s.frame_interpolation_fps;
    b->spu_hq = s.spu_hq;
    b->auto_skip_fmv = s.auto_skip_fmv;
    b->turbo_loads = 0;
    b->language_index = language_index(h);
    if (player_bios_build() && h.bios_path && !h.bios_path->empty()) {
        const fs::path bios = resolved_bios(*h.bios_path, h.argv0);
        std::error_code ec;
        if (fs::exists(bios, ec)) copy_text(b->bios_path, sizeof b->bios_path, bios.string());
    }
    for (int c = 0; c < 2; ++c) {
        const SettingValue<fs::path>& card = c == 0 ? u.card1 : u.card2;
        const fs::path path = card.has && !card.value.empty() ? card.value : h.state_dir / (c == 0 ? "card1.mcd" : "card2.mcd");
        copy_text(b->card_path[c], sizeof b->card_path[c], path.string());
        const SettingValue<bool>& en = c == 0 ? u.enable1 : u.enable2;
        b->card_enabled[c] = en.has ? en.value : 1;
    }
    if (u.player_name.has) copy_text(b->player_name, sizeof b->player_name, u.player_name.value);
    b->geometry_correction = s.geometry_correction;
    b->perspective_texturing = s.perspective_texturing;
    // The values in force, defaults and the game's own included: the
    // presence flags only say what settings.toml named.
    b->multitap = multitap_on(u);
    b->multitap_analog = seats.multitap_analog;
    b->rewind_depth = s.rewind_depth < 1 ? 50 : s.rewind_depth;
    b->rewind_interval = s.rewind_interval < 1 ? 15 : s.rewind_interval;
    b->rewind_pad = host_validate_pad_code(s.rewind_pad, 1272);
    b->save_state_menu_pad = host_validate_pad_code(s.save_state_menu_pad, 2040);
    b->fmv_filter = s.fmv_filter >= 0 && s.fmv_filter <= 3 ? s.fmv_filter + 1 : 1;
    b->rewind = s.rewind;
    b->selected_disc = h.selected_disc ? *h.selected_disc : 1;
    b->vsync_mode = s.vsync;
}

void host_apply_launcher_play(const LauncherHostSettings& b, const char* out_path, LauncherHandover& h,
                              UserSettings& u) {
    HostSettings& s = g_host_settings;
    auto put = [](auto& field, auto value) {
        field.has = true;
        field.value = value;
    };
    // 1.
    put(u.player_name, std::string(b.player_name));
    if (out_path && out_path[0]) put(u.disc_path, fs::path(out_path));
    if (h.discs.size() >= 2 && b.selected_disc > 0 && h.selected_disc) {
        put(u.disc_selected, b.selected_disc);
        *h.selected_disc = b.selected_disc;
    }
    put(u.fullscreen, b.fullscreen);
    put(u.skip_launcher, b.skip_launcher != 0);
    u.has_aspect_ratio = true;
    u.aspect_w = b.aspect_choice == 1 ? 16 : (b.aspect_choice == 2 ? 21 : 4);
    u.aspect_h = b.aspect_choice == 1 ? 9 : (b.aspect_choice == 2 ? 9 : 3);
    put(u.texture_filtering, b.texture_filtering);
    put(u.fmv_filter, b.fmv_filter >= 1 && b.fmv_filter <= 4 ? b.fmv_filter - 1 : 0);
    // 2. Pads.
    for (int p = 0; p < 2; ++p) {
        std::string device;
        int mode = b.pad_mode[p];
        if (b.pad_device_kind[p] == 1) {
            device = "keyboard";
            mode = 2;
        } else if (b.pad_device_kind[p] == 0) {
            device = "none";
        } else if (b.pad_device_name[p][0]) {
            device = b.pad_device_name[p];
        } else {
            const std::string current = host_input_config_from_settings(u).device[p];
            device = input_device_kind(current) == 2 ? current : "gamepad";
        }
        u.has_device[p] = true;
        u.device[p] = device;
        u.has_mode[p] = true;
        u.mode[p] = mode;
        u.has_pad_deadzone[p] = true;
        u.pad_deadzone[p] = b.pad_deadzone_percent[p] * 32767 / 100;
    }
    put(u.deadzone, u.pad_deadzone[0]);
    // 3.
    put(u.window_width, b.window_width);
    put(u.renderer, b.renderer);
    put(u.supersampling, b.supersampling);
    put(u.antialiasing, b.antialiasing != 0);
    put(u.geometry_correction, b.geometry_correction != 0);
    put(u.perspective_texturing, b.perspective_texturing != 0);
    put(u.crt_filter, b.crt_filter);
    put(u.frame_interpolation, b.frame_interpolation != 0);
    put(u.frame_interpolation_fps, b.frame_interpolation_fps);
    put(u.frequency, b.audio_frequency);
    put(u.spu_hq, b.spu_hq != 0);
    put(u.rewind, b.rewind != 0);
    put(u.rewind_depth, b.rewind_depth < 1 ? 50 : b.rewind_depth);
    put(u.rewind_interval, b.rewind_interval < 1 ? 15 : b.rewind_interval);
    put(u.rewind_pad, host_validate_pad_code(b.rewind_pad, 1272));
    put(u.save_state_menu_pad, host_validate_pad_code(b.save_state_menu_pad, 2040));
    u.auto_skip_fmv = {false, b.auto_skip_fmv != 0};
    u.turbo_loads = {false, b.turbo_loads != 0};
    osd_volume_set(std::clamp(b.volume, 0, 100));
    // 4. BIOS.
    if (player_bios_build() && b.bios_path[0]) {
        const fs::path r = resolved_bios(b.bios_path, h.argv0);
        std::error_code ec;
        put(u.bios_path, r.empty() || !fs::exists(r, ec) ? fs::path(b.bios_path) : r);
    } else {
        u.bios_path = {};
    }
    // 5, 6. Cards and multitap.
    put(u.enable1, b.card_enabled[0] != 0);
    put(u.enable2, b.card_enabled[1] != 0);
    put(u.multitap, b.multitap != 0);
    // Pads the game locks to digital have no sticks to share, and the
    // game's own description keeps its value.
    const bool digital_locked = host_input_config_from_settings(u).digital_locked;
    const bool analog = b.multitap_analog != 0 && !digital_locked;
    put(u.multitap_analog, analog);
    sio_set_netplay_analog_allowed(analog ? 1 : 0);
    if (!digital_locked && h.game_path && !h.game_path->empty())
        cfg_update_settings(*h.game_path, "multitap_analog", analog);
    if (b.card_path[0][0]) put(u.card1, fs::path(b.card_path[0]));
    if (b.card_path[1][0]) put(u.card2, fs::path(b.card_path[1]));
    if (b.language_index >= 0 && static_cast<size_t>(b.language_index) < h.languages.size())
        put(u.language, h.languages[static_cast<size_t>(b.language_index)].code);
    // 8. The effective host settings.
    s.renderer = u.renderer.value;
    s.supersampling = u.supersampling.value;
    s.antialiasing = u.antialiasing.value;
    s.texture_filtering = u.texture_filtering.value;
    s.fmv_filter = u.fmv_filter.value;
    s.geometry_correction = u.geometry_correction.value;
    s.perspective_texturing = u.perspective_texturing.value;
    s.crt_filter = u.crt_filter.value;
    s.fullscreen = u.fullscreen.value;
    s.frame_interpolation = u.frame_interpolation.value;
    s.frame_interpolation_fps = u.frame_interpolation_fps.value;
    s.aspect_w = u.aspect_w;
    s.aspect_h = u.aspect_h;
    s.frequency = u.frequency.value;
    s.spu_hq = u.spu_hq.value;
    s.rewind = u.rewind.value;
    s.rewind_depth = u.rewind_depth.value;
    s.rewind_interval = u.rewind_interval.value;
    s.rewind_pad = u.rewind_pad.value;
    s.save_state_menu_pad = u.save_state_menu_pad.value;
    s.auto_skip_fmv = false;
    s.window_width = u.window_width.value;
    if (s.window_width > 0) s.window_width_chosen = true;
    // 9. BIOS choice.
    if (u.bios_path.has && !u.bios_path.value.empty()) {
        *h.bios_path = u.bios_path.value.string();
        *h.bios_given = true;
        setup_write_cfg_line(h.argv0, "bios.cfg", u.bios_path.value);
    } else {
        *h.bios_given = false;
        *h.bios_path = "bios/openbios.bin";
        setup_write_cfg_line(h.argv0, "bios.cfg", fs::path());
    }
    // 10. Disc choice.
    if (u.disc_path.has && !u.disc_path.value.empty()) {
        *h.disc_path = setup_cue_to_bin_path(u.disc_path.value);
        u.disc_path.value = *h.disc_path;
        // A set keeps every disc's file in disc.cfg, so the discs the player
        // gave are there again at the next start.
        const int selected = h.selected_disc ? *h.selected_disc : 0;
        setup_write_disc_set_cfg(h.argv0, h.discs, selected, *h.disc_path);
    }
}

namespace {

// The launcher's choices into effect and into settings.toml.
void save_launcher_choices(const char* out, LauncherHandover& h, UserSettings& snapshot) {
    host_apply_launcher_play(*h.block, out, h, snapshot);
    const fs::path file = setup_exe_dir(h.argv0) / "settings.toml";
    std::string why;
    if (!cfg_write_settings(file, snapshot, &why))
        std::fprintf(stderr, "kelvane: %s not written: %s\n", file.string().c_str(), why.c_str());
    *h.settings = snapshot;
}

}  // namespace

int host_launcher_apply_result(int result, const char* out, const std::string& default_disc, LauncherHandover& h,
                               UserSettings& snapshot) {
    switch (result) {
        case LAUNCHER_CLOSED:
            std::printf("kelvane: launcher closed; exiting.\n");
            std::fflush(stdout);
            SDL_Quit();
            return 0;
        case LAUNCHER_RELAUNCH:
            std::printf("kelvane: relaunch after generate/rebuild\n");
            std::fflush(stdout);
            // The successor starts from what the player set in this
            // session: saved first, as relaunching ends the process.
            save_launcher_choices(out, h, snapshot);
            codegen_relaunch(out && out[0] ? out : default_disc.c_str());
        case LAUNCHER_PLAY:
            save_launcher_choices(out, h, snapshot);
            h.played = true;
            std::printf("kelvane: launcher play: disc %s\n", h.disc_path->string().c_str());
            return -1;
        default:
            return -1;
    }
}

std::string host_launcher_take_cli_disc(LauncherHandover& h, std::string* short_line) {
    if (short_line) short_line->clear();
    if (!h.cli_disc || h.cli_disc->empty()) return {};
    // Absolute (setup_cue_to_bin_path makes it so), as the launcher saves it
    // for starts from any folder.
    const fs::path bin = setup_cue_to_bin_path(*h.cli_disc);
    std::error_code ec;
    const bool there = fs::symlink_status(bin, ec).type() != fs::file_type::not_found;
    // A name settings.toml cannot hold is not taken as the choice at all:
    // PLAY could not keep it, and the saved one stays.
    const std::string name_refused = pick_name_refusal(bin.string());
    if (there && name_refused.empty()) *h.disc_path = bin;
    std::string why = platform_not_regular_reason(bin), brief = why;
    if (why.empty() && !name_refused.empty()) {
        brief = "its name is not valid UTF-8";
        why = "File Name Refused: its name " + name_refused + " Rename the file";
    }
    if (why.empty()) {
        const DiscIdCheck c = setup_probe_disc_id(bin, h.game_id);
        if (!c.readable || !c.header_found) {
            brief = c.readable ? "no ISO 9660 disc header" : unopened_brief(c.message);
            why = c.message.empty() ? brief : c.message;
        }
    }
    if (why.empty()) return {};
    if (short_line) *short_line = "--disc " + bin.filename().string() + " cannot be played: " + brief + ".";
    while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
    std::string text = "The disc given with --disc cannot be played: " + bin.string() + " \xE2\x80\x94 " + why + ".";
    // Only what is so of the player's saved choice: it is left as it was.
    fs::path saved;
    const char* where = nullptr;
    if (h.settings && h.settings->disc_path.has && !h.settings->disc_path.value.empty()) {
        saved = h.settings->disc_path.value;
        where = "settings.toml";
    } else if (fs::path line = setup_read_cfg_line(h.argv0, "disc.cfg"); !line.empty()) {
        saved = line;
        where = "disc.cfg";
    }
    if (where) text += std::string(" Your saved disc (") + where + ") is unchanged: " + saved.string() + ".";
    // Not taken: the saved disc is the choice again (--disc had set aside).
    if (!name_refused.empty() && where) *h.disc_path = saved;
    return text;
}

std::vector<std::string> host_generator_disc_paths(const DiscSetEntry* set, int count, const char* argv0) {
    std::vector<fs::path> discs;
    for (int i = 0; set && i < count; ++i) discs.emplace_back(set[i].path ? set[i].path : "");
    fs::path unused;
    setup_apply_disc_set_cfg(discs, unused, argv0);
    std::vector<std::string> paths;
    for (const fs::path& p : discs) paths.push_back(p.string());
    return paths;
}

void host_launcher_take_bios_cfg(LauncherHandover& h) {
    // A BIOS not given by name (the path is then the default) is bios.cfg's.
    if (player_bios_build() && (h.bios_path->empty() || !*h.bios_given)) {
        const fs::path cfg = setup_read_cfg_line(h.argv0, "bios.cfg");
        std::error_code ec;
        if (!cfg.empty()) {
            *h.bios_path = cfg.string();
        } else if (!fs::exists(setup_exe_path(h.argv0, "bios.cfg"), ec)) {
            // A first run of a retail build: a dump in the usual places is
            // adopted and remembered.
            const fs::path found = setup_find_bios(h.argv0);
            if (!found.empty()) {
                *h.bios_path = found.string();
                setup_write_cfg_line(h.argv0, "bios.cfg", found);
                std::fprintf(stderr, "kelvane: setup adopted retail BIOS %s\n", found.string().c_str());
            }
        }
    }
}

void host_launcher_take_disc_cfg(LauncherHandover& h) {
    // A set's files are in place already (setup_apply_disc_set_cfg).
    if (h.discs.size() >= 2 || !h.disc_path) return;
    // Found as the boot finds it.
    if (!h.disc_path->empty() && disc_is_regular_file(setup_current_disc_image(*h.disc_path, h.argv0))) return;
    const fs::path bin = setup_disc_cfg_image(h.argv0);
    if (!bin.empty() && disc_is_regular_file(bin)) *h.disc_path = bin;
}

int host_run_launcher(LauncherHandover& h) {
    // The launcher needs video; without it start-up goes on without one.
    launcher_boot_mark("host:before_sdl_init");
    const VideoStart video = video_start(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
    if (video.stopped) return host_report_stop_signal();
    if (!video.up) {
        const std::string failure = video_start_failure(video);
        if (h.forced) {
            std::fprintf(stderr, "kelvane: --launcher needs a display: %s; exiting.\n", failure.c_str());
            return 1;
        }
        std::printf("kelvane: %s; the launcher cannot be shown, so the game starts without it\n", failure.c_str());
        std::fflush(stdout);
        return -1;
    }
    launcher_boot_mark("host:after_sdl_init");
    launcher_set_host_sdl(1);
    launcher_set_png_writer(png_write_file);

    UserSettings snapshot = host_launcher_snapshot(h);
    host_launcher_take_bios_cfg(h);
    setup_resolve_ini_paths(h.argv0);
    // The command line's disc is the launcher's current choice: the one it
    // shows, checks and hands back, and so the one that boots. One that
    // cannot be played is named, with why, here and in the launcher.
    static std::string cli_refusal, cli_refusal_short;
    const fs::path before_cli = *h.disc_path;
    cli_refusal = host_launcher_take_cli_disc(h, &cli_refusal_short);
    if (!cli_refusal.empty()) {
        std::fprintf(stderr, "kelvane: %s\n", cli_refusal.c_str());
        std::fflush(stderr);
    }
    std::error_code ec;
    // As the boot does, a current choice that is gone gives way to disc.cfg's.
    if (*h.disc_path == before_cli) host_launcher_take_disc_cfg(h);
    if (*h.disc_path == before_cli && !h.disc_path->empty()) {
        const fs::path bin = setup_cue_to_bin_path(*h.disc_path);
        if (fs::exists(bin, ec)) *h.disc_path = bin;
    }

    auto block = std::make_unique<LauncherHostSettings>();
    host_fill_launcher_settings(block.get(), h);
    h.block = block.get();
    LauncherDescriptor d{};
    // The region shown with the title: game.toml's, else the one the game
    // id's prefix names.
    std::string region;
    if (h.game_path) {
        try {
            region = cfg_load_game_config(*h.game_path).region;
        } catch (const std::exception&) {
        }
    }
    if (region.empty() && !h.game_id.empty()) region = setup_region_label(h.game_id);
    std::vector<const char*> language_labels;
    for (const LanguageEntry& l : h.languages) language_labels.push_back(l.label.c_str());
    setup_fill_launcher_config(&d, h.game_name.empty() ? nullptr : h.game_name.c_str(),
                               region.empty() ? nullptr : region.c_str(), h.players, nullptr,
                               nullptr, 0, 0, h.offers_vulkan, h.lock_mode ? 1 : 0, h.lock_device ? 1 : 0,
                               h.pad1_mode, language_labels.data(), static_cast<int>(language_labels.size()), 0);
    static std::string icon;
    icon = host_asset_icon_path(h.argv0);
    d.icon_path = icon.empty() ? nullptr : icon.c_str();
    d.mods_api = mod_api_table();
    static std::string mods_notice;
    mods_notice = mod_take_last_run_notice();
    d.mods_notice = mods_notice.c_str();
    d.media_notice = cli_refusal.empty() ? nullptr : cli_refusal_short.c_str();
    d.media_notice_detail = cli_refusal.empty() ? nullptr : cli_refusal.c_str();
    std::vector<std::string> disc_paths;
    std::vector<DiscSetEntry> disc_set;
    if (h.discs.size() >= 2) {
        for (const fs::path& p : h.discs) disc_paths.push_back(setup_cue_to_bin_path(p).string());
        for (size_t i = 0; i < disc_paths.size(); ++i) disc_set.push_back({i + 1, nullptr, disc_paths[i].c_str()});
        d.disc_set = disc_set.data();
        d.disc_set_count = static_cast<int>(disc_set.size());
    }
    // The conversion of 2448-byte dumps, where its tool ships with the program.
    if (!setup_find_upward(setup_exe_dir(h.argv0), "tools/prepare_disc.py").empty()) {
        d.extra_action = setup_convert_dump;
        d.action_label = "Convert 2448-byte dump\xE2\x80\xA6";
        d.action_help = "If you have a 2448-byte/sector KyAr ISO dump, convert it to a MODE2/2352 .bin/.cue under "
                        "kyar/ (same as tools/prepare_disc.py).";
    }
    // The checks that decide whether the launcher opens on its set-up pages.
    bool bios_ok = false;
    LauncherBiosCheck check{};
    if (block->bios_path[0] && setup_check_bios(block->bios_path, &check) && check.ok) {
        bios_ok = true;
    } else {
        block->bios_path[0] = '\0';
        check = LauncherBiosCheck{};
        bios_ok = setup_check_bios("", &check) && check.ok;
    }
    bool disc_ok = false;
    if (!h.disc_path->empty() && fs::is_regular_file(*h.disc_path, ec)) {
        const DiscIdCheck c = setup_probe_disc_id(*h.disc_path, h.game_id);
        disc_ok = c.readable && c.header_found;
    }
    const std::string default_disc = disc_ok ? h.disc_path->string() : std::string();
    d.force_wizard = bios_ok && disc_ok ? 0 : 1;
    codegen_install_hooks(&d);
    // The generator puts game.toml's own set in place of the host's: the
    // player's files of its discs, kept in disc.cfg, take their places in
    // it too, before the launcher matches the saved disc against the set.
    std::vector<std::string> generator_paths;
    std::vector<DiscSetEntry> generator_set;
    if (d.disc_set && d.disc_set_count >= 2 && d.disc_set != disc_set.data()) {
        generator_paths = host_generator_disc_paths(d.disc_set, d.disc_set_count, h.argv0);
        for (int i = 0; i < d.disc_set_count; ++i)
            generator_set.push_back({d.disc_set[i].number, d.disc_set[i].label, generator_paths[size_t(i)].c_str()});
        d.disc_set = generator_set.data();
    }
    launcher_boot_mark("host:setup_checks_done");

    const std::string title = (h.game_name.empty() ? std::string("PSX") : h.game_name) + " - Launcher";
    char out[kLauncherPathBytes] = {};
    launcher_boot_mark("host:before_run_window");
    const fs::path exe_dir = setup_exe_dir(h.argv0);
    // A command-line disc that cannot be played is still the one shown (by
    // name, as needing another); only a disc that checks is handed on.
    const std::string shown_disc = !default_disc.empty() ? default_disc
                                   : !cli_refusal.empty() && fs::exists(*h.disc_path, ec) ? h.disc_path->string()
                                                                                         : std::string();
    const int result = launcher_run(title.c_str(), block.get(), &d, exe_dir.string().c_str(),
                                    shown_disc.empty() ? nullptr : shown_disc.c_str(), out, sizeof out);
    launcher_boot_mark("host:after_run_window");
    // A stop signal closed the launcher: the program ends with the signal's
    // line, not as a player's close, and boots nothing.
    if (platform_stop_signal()) {
        SDL_Quit();
        return host_report_stop_signal();
    }
    return host_launcher_apply_result(result, out, default_disc, h, snapshot);
}
