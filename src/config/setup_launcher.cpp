/*
 * Fills the descriptor the launcher starts from and supplies the callbacks it is given for discs,
 * cards and the BIOS. setup_fill_launcher_config lays down the psx profile first and then writes
 * the host's values over it, so where both set a field the host's value stands. The descriptor
 * gets raw pointers into the two path strings kept here: setup_resolve_ini_paths has to run before
 * the fill, and the strings must not be reassigned while the descriptor is in use.
 */
#include "config/setup_launcher.h"

#include <cstring>

#include "config/setup_bios.h"
#include "config/setup_disc.h"
#include "config/setup_paths.h"
#include "core/dispatch.h"
#include "devices/memcard.h"

std::string setup_keybinds_path;
std::string setup_config_ini_path;

namespace {

// Folds A to Z by hand, so the locale plays no part. The loop stops where the shorter text ends,
// and the last test then asks whether both ended there: "ps" against "psx" compares NUL with 'x'
// and is false.
bool ascii_ieq(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return *a == *b;
}

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

const char* const kRendererNames[] = {"Software", "OpenGL (Recommended)", "Vulkan"};
const char* const kHostActionNames[] = {"Rewind", "Save states"};

}  // namespace

void setup_resolve_ini_paths(const char* argv0) {
    const std::filesystem::path d = setup_exe_dir(argv0 ? argv0 : "");
    setup_keybinds_path = (d / "keybinds.ini").string();
    setup_config_ini_path = (d / "config.ini").string();
}

bool setup_is_system_psx(const char* name) {
    return name && (ascii_ieq(name, "psx") || ascii_ieq(name, "ps1") || ascii_ieq(name, "playstation"));
}

// Nothing is cleared first: fields outside the profile keep what the caller left in them, and an
// unknown name leaves the whole descriptor untouched.
int setup_fill_system_profile(const char* name, LauncherDescriptor* d) {
    if (!d || !setup_is_system_psx(name)) return 0;
    // Only the psx profile is ever selected here; the others stay with
    // the hosts that use them.
    d->console_name = "PLAYSTATION";
    d->system_id = "psx";
    d->media_noun = "Disc";
    d->bios_required = 1;
    d->controller_caps[0] = d->controller_caps[1] = 1;
    d->offers_window_size = d->offers_renderer = d->offers_supersampling = d->offers_antialiasing = 1;
    d->offers_texture_filter = d->offers_screen_model = d->offers_audio_quality = 1;
    d->capability13 = d->capability14 = 1;
    d->offers_rewind = d->offers_vsync = d->offers_fmv_filter = 1;
    d->offers_skip_fmv = 0;
    return 1;
}

void setup_fill_launcher_config(LauncherDescriptor* d, const char* title, const char* region_label, int player_ports,
                                const char* ignored1, const char* ignored2, int c4, int c5, int offer_vulkan, int c1,
                                int c2, int c3, const char* const* language_names, int language_count,
                                int netplay_requested) {
    (void)ignored1;
    (void)ignored2;
    if (!d) return;
    // Has to come before the assignments below, which replace its bios_required,
    // controller_caps[1], offers_skip_fmv and capability13.
    setup_fill_system_profile("psx", d);
    d->title = title;
    d->region_label = region_label;
    d->hotkey_config_path = or_null(setup_config_ini_path);
    d->keybinds_path = or_null(setup_keybinds_path);
    d->player_ports = player_ports;
    d->bios_required = dispatch_has_retail_module() ? 1 : 0;
    d->controller_caps[1] = c1 == 0 ? 1 : 0;
    d->controller_value = c3;
    d->hide_controller_page = static_cast<uint32_t>(c2);
    d->renderer_names = kRendererNames;
    // Works because Vulkan is last in kRendererNames: a count of 2 hides it, 3 shows it.
    d->renderer_count = 2u + (offer_vulkan ? 1u : 0u);
    d->host_actions_enabled = 1;
    d->host_action_names = kHostActionNames;
    d->host_action_count = 2;
    d->offers_skip_fmv = static_cast<uint32_t>(c4);
    d->capability13 = static_cast<uint32_t>(c5);
    d->offers_perspective_textures = d->offers_rewind = 1;
    if (language_names && language_count > 0) {
        d->language_names = language_names;
        d->language_count = static_cast<uint32_t>(language_count);
    } else {
        d->language_names = nullptr;
        d->language_count = 0;
    }
    d->probe_disc = setup_probe_disc;
    d->card_summary = setup_card_summary;
    d->check_bios = setup_check_bios;
    d->netplay_enabled = 0;
    d->netplay_ops = nullptr;
    d->netplay_requested = netplay_requested ? 1 : 0;
    setup_probe_netplay = false;
}

// The record is written only after the inspection succeeds, so on a 0 return it still holds the
// caller's old contents.
int setup_card_summary(const char* path, LauncherCardInfo* info) {
    if (!path || !path[0] || !info) return 0;
    MemcardSummary s{};
    if (card_inspect_file(path, &s) != 0) return 0;
    std::memset(info, 0, sizeof *info);
    info->valid = s.valid;
    info->left_out = s.left_out;
    info->used_blocks = s.used_blocks;
    std::memcpy(info->used, s.used, sizeof info->used);
    return 1;
}
