/*
 * Keeps the launcher's whole state in one LauncherModel and answers what may be done with it.
 * model_init must run first: it clears the block, copies the descriptor and the host's settings
 * in, bounds the values, then selects the media and checks the BIOS, because its later steps read
 * those results. From then on the setters change m->settings and the view, and the const
 * predicates work out play, setup, toolchain, multitap and netplay readiness afresh from the same
 * fields on each call. model_copy_settings_out hands the edited settings back to the host.
 */
#include "launcher/launcher_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "config/setup_bios.h"
#include "launcher/launcher_card_file.h"
#include "launcher/launcher_selection.h"
#include "platform/file_write.h"

// Copies at most size - 1 bytes and always terminates, so a longer text is cut: "abcdef" into a
// 4-byte field becomes "abc". A null source empties the field; a null target or zero size does
// nothing. The copy is a memcpy, so the source must not overlap the target.
void text_copy(char* dst, size_t size, const char* src) {
    if (!dst || size == 0) return;
    if (!src) src = "";
    const size_t n = std::min(std::strlen(src), size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

namespace {

// The number beside each name equals the row's position. Keep it that way when editing, since
// model_init walks the slots by index when it fills the binding labels.
constexpr BindingSlot kPsxSlots[kModelSlots] = {
    {"Up", 0},          {"Down", 1},          {"Left", 2},          {"Right", 3},          {"Triangle", 4},
    {"Circle", 5},      {"Cross", 6},         {"Square", 7},        {"L1", 8},             {"L2", 9},
    {"R1", 10},         {"R2", 11},           {"L3", 12},           {"R3", 13},            {"Start", 14},
    {"Select", 15},     {"L-Stick Up", 16},   {"L-Stick Down", 17}, {"L-Stick Left", 18},  {"L-Stick Right", 19},
    {"R-Stick Up", 20}, {"R-Stick Down", 21}, {"R-Stick Left", 22}, {"R-Stick Right", 23},
};

// The psx record is the only one this system selects; the others exist so
// that a descriptor naming another console is answered as other hosts are.
const SystemProfile kProfiles[] = {
    {"psx", "PLAYSTATION", "psx", "Disc", kPsxSlots, kModelSlots, "pad.tga", "pad_analog.tga", "pad_digital.tga", 8,
     2, true, "PlayStation disc (.cue/.bin/.img/.iso/.car/.chd)", "brand_psx.tga", nullptr},
    {"snes", "SUPER NINTENDO", "snes", "ROM", nullptr, 12, "pad.tga", nullptr, nullptr, 8, 2, false, nullptr,
     "brand_mark.tga", nullptr},
    {"n64", "NINTENDO 64", "n64", "ROM", nullptr, 12, "pad.tga", nullptr, nullptr, 4, 0, false, nullptr, nullptr,
     nullptr},
    {"genesis", "SEGA GENESIS", "genesis", "ROM", nullptr, 12, "pad.tga", nullptr, nullptr, 2, 0, false, nullptr,
     nullptr, nullptr},
    {"gba", "GAME BOY ADVANCE", "gba", "ROM", nullptr, 12, "pad.tga", nullptr, nullptr, 1, 0, false, nullptr, nullptr,
     nullptr},
    {"nes", "NINTENDO ENTERTAINMENT SYSTEM", "nes", "ROM", nullptr, 12, "pad.tga", nullptr, nullptr, 2, 0, false,
     nullptr, nullptr, nullptr},
    {"gbc", "GAME BOY COLOR", "gbc", "ROM", nullptr, 12, "pad.tga", nullptr, nullptr, 1, 0, false, nullptr, nullptr,
     nullptr},
    {"gb", "GAME BOY", "gb", "ROM", nullptr, 12, "pad.tga", nullptr, nullptr, 1, 0, false, nullptr, nullptr, nullptr},
    {"nds", "NINTENDO DS", "nds", "ROM", nullptr, 12, "pad.tga", nullptr, nullptr, 1, 0, false, nullptr, nullptr,
     nullptr},
    {"sms", "MASTER SYSTEM", "sms", "ROM", nullptr, 12, "pad.tga", nullptr, nullptr, 2, 0, false, nullptr, nullptr,
     nullptr},
    {"vb", "VIRTUAL BOY", "vb", "ROM", nullptr, 12, "pad.tga", nullptr, nullptr, 1, 0, false, nullptr, nullptr,
     nullptr},
};

// Returns a pointer into the static table, so it stays valid for the whole run and profiles can be
// compared by address. The id must not be null; an unknown one gives null.
const SystemProfile* profile_by_id(const char* id) {
    for (const SystemProfile& p : kProfiles)
        if (std::strcmp(p.id, id) == 0) return &p;
    return nullptr;
}

// Names in the order they are tried: "GENESIS" and "NINTENDO" match records
// whose full names come earlier.
struct NameToProfile {
    const char* name;
    const char* id;
};
constexpr NameToProfile kNames[] = {
    {"PLAYSTATION", "psx"},     {"SUPER NINTENDO", "snes"},
    {"NINTENDO 64", "n64"},     {"SEGA GENESIS", "genesis"},
    {"GENESIS", "genesis"},     {"GAME BOY ADVANCE", "gba"},
    {"NINTENDO ENTERTAINMENT SYSTEM", "nes"}, {"NINTENDO", "nes"},
    {"GAME BOY COLOR", "gbc"},  {"GAME BOY", "gb"},
    {"NINTENDO DS", "nds"},     {"MASTER SYSTEM", "sms"},
    {"VIRTUAL BOY", "vb"},
};

bool one_of(int v, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

bool job_running(const LauncherModel* m) { return m->job_running; }

// Statuses 0 and 3 rule a disc out and every other value passes. model_netplay_ready is stricter
// and takes status 1 alone.
bool disc_status_usable(const LauncherModel* m) { return m->disc_info.status != 0 && m->disc_info.status != 3; }

// Judged by stat alone, without opening the file: links are followed, and a folder, a device or a
// zero-length file counts as absent, as does a null or empty path.
bool file_readable(const char* path) {
    struct stat st {};
    return path && path[0] && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

// Depends on the psx record staying first in kProfiles. The multitap and player-limit checks
// compare m->profile with this address.
const SystemProfile* system_profile_psx() { return &kProfiles[0]; }

// No descriptor at all means the snes record. A name that matches nothing gives null, so callers
// must cope with a missing profile: model_init then assumes 12 slots, and the disc checks are
// skipped.
const SystemProfile* system_profile_find(const LauncherDescriptor* d) {
    if (!d) return profile_by_id("snes");
    if (!d->console_name || !d->console_name[0])
        // No name: a descriptor with any disc-profile flag describes a disc console.
        return d->offers_fmv_filter || d->offers_skip_fmv || d->offers_screen_model ? system_profile_psx()
                                                                                      : profile_by_id("snes");
    // The whole name is compared, ignoring case, so "game boy" finds gb and not gba, while "Game
    // Boy Advance SP" finds nothing.
    for (const NameToProfile& n : kNames)
        if (strcasecmp(d->console_name, n.name) == 0) return profile_by_id(n.id);
    return nullptr;
}

namespace {

// A card "New" could not make: the window says so and why, the slot keeps
// the card it had.
void card_not_made(LauncherModel* m, const char* path, const std::string& why) {
    std::snprintf(m->card_failure_text, sizeof m->card_failure_text,
                  "No new memory card was made at %s: %s. The slot keeps the card it had.", path, why.c_str());
    m->card_failure_open = true;
    std::fprintf(stderr, "kelvane: memory card %s not made: %s\n", path, why.c_str());
}

}  // namespace

// The file is made before the settings are touched, so a failure leaves the slot's old path, flag
// and summary alone. It does not ask before replacing a file; model_request_create_card is the
// entry that does.
void model_create_card(LauncherModel* m, int slot, const char* path) {
    if (!m || slot < 0 || slot > 1 || !path || !path[0]) return;
    std::string why;
    if (card_file_create_blank(path, &why) != 0) {
        card_not_made(m, path, why);
        return;
    }
    text_copy(m->settings.card_path[slot], sizeof m->settings.card_path[slot], path);
    // Lowered for the refresh and raised after it, so a card made here ends with the flag set,
    // while model_set_card_path leaves it clear for a card that was merely picked.
    m->card_created[slot] = false;
    card_summary_refresh(m, slot);
    m->card_created[slot] = true;
}

// Ends in one of three ways: the path is refused and the failure window opens, something is
// already there and the question is put, or the card is made at once. In the second case nothing
// is written until model_confirm_create_card.
void model_request_create_card(LauncherModel* m, int slot, const char* path) {
    if (!m || slot < 0 || slot > 1 || !path || !path[0]) return;
    // What is no card file (a FIFO, a socket, a folder, a device, or a link
    // to one) is never replaced: there is nothing to ask about.
    if (const char* refusal = platform_write_refusal(path)) {
        card_not_made(m, path, refusal);
        return;
    }
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone still counts as present and
    // raises the question. stat would report it as absent and skip the prompt.
    if (::lstat(path, &st) == 0) {
        m->card_overwrite_prompt = true;
        m->card_overwrite_slot = slot;
        text_copy(m->card_overwrite_path, sizeof m->card_overwrite_path, path);
        return;
    }
    model_create_card(m, slot, path);
}

void model_confirm_create_card(LauncherModel* m) {
    if (!m || !m->card_overwrite_prompt) return;
    // Cleared before the work, so a second confirm returns at the check above instead of making
    // the card again.
    m->card_overwrite_prompt = false;
    model_create_card(m, m->card_overwrite_slot, m->card_overwrite_path);
    // Emptied only now because model_create_card was given a pointer to this very buffer; clearing
    // it sooner would hand over an empty path.
    m->card_overwrite_path[0] = '\0';
}

void model_cancel_create_card(LauncherModel* m) {
    if (!m) return;
    m->card_overwrite_prompt = false;
    m->card_overwrite_path[0] = '\0';
}

void model_set_card_path(LauncherModel* m, int slot, const char* path) {
    if (!m || slot < 0 || slot > 1) return;
    text_copy(m->settings.card_path[slot], sizeof m->settings.card_path[slot], path);
    m->card_created[slot] = false;
    card_summary_refresh(m, slot);
}

// The numbered steps depend on their order: bounds from the descriptor come before the settings
// they limit, and the media and BIOS come before the wizard decision. Neither host_settings nor d
// may point into *m, since the block is zeroed before they are read.
void model_init(LauncherModel* m, const LauncherHostSettings* host_settings, const LauncherDescriptor* d,
                const char* default_media_path) {
    if (!m) return;
    std::memset(m, 0, sizeof *m);
    // 1. Identity, capabilities, callbacks and texts.
    if (d) {
        // Descriptor texts such as this one are kept as pointers, not copied, so the host's
        // strings must outlive the model. The notices further down are copied into the model's own
        // buffers.
        m->title = d->title ? d->title : "Unknown Game";
        m->game_region = d->region_label ? d->region_label : "";
        m->console_name = d->console_name;
        m->media_noun = d->media_noun ? d->media_noun : "ROM";
        m->boxart_path = d->boxart_path;
        // Zero ports means unspecified and gives 2; other values are held to 1 to 8, so 12 becomes
        // 8.
        m->player_count = d->player_ports == 0 ? 2 : std::clamp(d->player_ports, 1, 8);
        m->ff_speed_min = d->ff_speed_min < 1 ? 2 : d->ff_speed_min;
        // Never below the minimum, which the clamp in step 7 requires. A descriptor with min 0 and
        // max 1 ends up with 2 and 2.
        m->ff_speed_max = std::max(d->ff_speed_max, m->ff_speed_min);
        m->bios_required = d->bios_required != 0;
        m->codegen_present = d->codegen_present != 0;
        m->setup_forced = d->setup_forced != 0;
        m->force_wizard = d->force_wizard != 0;
        m->hotkeys_offered = d->host_actions_enabled != 0;
        m->hotkey_pad_count = std::clamp(d->host_action_count, 0, 8);
        m->host_action_names = d->host_action_names;
        m->renderer_names = d->renderer_names;
        m->renderer_count = static_cast<int>(d->renderer_count);
        m->language_names = d->language_names;
        // Without a name table the count is forced to 0, so step 14 sets the language index to 0
        // and no index can reach a null table.
        m->language_count = d->language_names ? static_cast<int>(d->language_count) : 0;
        m->pad_types_offered = d->controller_caps[0] != 0;
        m->pad_types_per_player = d->controller_caps[1] != 0;
        m->fixed_pad_type = std::clamp(d->controller_value, 0, 2);
        m->device_lock = d->hide_controller_page != 0;
        m->offers_window_size = d->offers_window_size;
        m->offers_renderer = d->offers_renderer;
        m->offers_supersampling = d->offers_supersampling;
        m->offers_antialiasing = d->offers_antialiasing;
        m->offers_texture_filter = d->offers_texture_filter;
        m->offers_screen_model = d->offers_screen_model;
        m->offers_frame_interpolation = d->offers_frame_interpolation;
        m->offers_audio_quality = d->offers_audio_quality;
        m->offers_skip_fmv = d->offers_skip_fmv;
        m->offers_perspective_textures = d->offers_perspective_textures;
        m->offers_rewind = d->offers_rewind;
        m->offers_vsync = d->offers_vsync;
        m->offers_fmv_filter = d->offers_fmv_filter;
        m->offers_deadzone_rounding = d->capability14;
        // Needs both the flag and the operations table, so wherever this is true netplay_ops is
        // not null.
        m->netplay_available = d->netplay_enabled && d->netplay_ops;
        m->netplay_ops = d->netplay_ops;
        m->mods_api = d->mods_api;
        m->keybinds_path = d->keybinds_path;
        m->hotkey_config_path = d->hotkey_config_path;
        m->icon_path = d->icon_path;
        m->probe_disc = d->probe_disc;
        m->card_summary = d->card_summary;
        m->check_bios = d->check_bios;
        m->on_media_selected = d->on_media_selected;
        m->select_disc_set = d->select_disc_set;
        m->media_user_data = d->media_user_data;
        m->fmv_optimize = d->fmv_optimize;
        m->extra_action = d->extra_action;
        m->action_label = d->action_label;
        m->action_help = d->action_help;
        // Without codegen these stay zero from the memset, which also leaves toolchain_managed
        // false and sends step 20 down its unmanaged branch.
        if (m->codegen_present) {
            m->generate = d->generate;
            m->schedule_rebuild = d->schedule_rebuild;
            m->generate_offered = d->generate_offered != 0;
            m->build_after_generate = d->build_after_generate != 0;
            m->restart_after_build = d->restart_after_build != 0;
            m->toolchain_managed = d->toolchain_managed != 0;
            m->toolchain_status = d->toolchain_status;
            m->toolchain_ensure = d->toolchain_ensure;
            m->update_check = d->update_check;
            m->toolchain_notice = d->toolchain_notice;
        }
        m->generate_label = d->generate_label;
        m->generate_progress_text = d->generate_progress_text;
        m->generate_done_text = d->generate_done_text;
        m->rebuild_progress_text = d->rebuild_progress_text;
        m->rebuild_done_text = d->rebuild_done_text;
        m->pgo_progress_text = d->pgo_progress_text;
        m->pgo_done_text = d->pgo_done_text;
        text_copy(m->media_notice, sizeof m->media_notice, d->media_notice ? d->media_notice : "");
        text_copy(m->media_notice_detail, sizeof m->media_notice_detail,
                  d->media_notice_detail ? d->media_notice_detail : "");
        // What the last run's mod guards stopped is told again here, on the Mods
        // page and beside PLAY, since the game's toast may have gone unseen.
        if (d->mods_notice && d->mods_notice[0]) {
            text_copy(m->mods_status, sizeof m->mods_status, d->mods_notice);
            std::snprintf(m->play_status, sizeof m->play_status, "Last run: %s See the Mods page.", d->mods_notice);
        }
    } else {
        m->title = "Unknown Game";
        m->game_region = "";
        m->media_noun = "ROM";
        m->player_count = 2;
        m->ff_speed_min = m->ff_speed_max = 2;
    }
    // 2. The disc set: leading entries with a path, at most 8.
    if (d && d->disc_set)
        for (int i = 0; i < d->disc_set_count && i < kModelMaxDiscs; ++i) {
            // Stops at the first gap instead of skipping it, so model and descriptor indices
            // agree: paths A, empty, C give a set of one disc.
            if (!d->disc_set[i].path || !d->disc_set[i].path[0]) break;
            m->disc_set[m->disc_count++] = d->disc_set[i];
        }
    // 3. The settings.
    if (host_settings) m->settings = *host_settings;
    // An alias for the model's own copy. The corrections below do not reach the host's block until
    // model_copy_settings_out is called.
    LauncherHostSettings& s = m->settings;
    // 4.
    m->disc_index = m->disc_count == 0 ? -1 : std::clamp(s.selected_disc - 1, 0, m->disc_count - 1);
    // 5. Rewind depth and interval the pages can show.
    if (!one_of(s.rewind_depth, {50, 100, 150, 200})) s.rewind_depth = 50;
    // A value off the list goes to the default and not to its nearest neighbour: 10 becomes 15,
    // not 8 or 12. model_restore_defaults repeats both rewind lists, so change them together.
    if (!one_of(s.rewind_interval, {1, 4, 8, 12, 15})) s.rewind_interval = 15;
    // 7. Fast-forward speed within the assist tools' bounds.
    s.ff_speed = s.ff_speed < 1 ? m->ff_speed_min : std::clamp(s.ff_speed, m->ff_speed_min, m->ff_speed_max);
    // The shortcut table's first two pad codes are the ones the host keeps.
    s.hotkey_pad[0] = s.rewind_pad;
    // Has to precede the snapshot below, or the default pad codes would miss these two entries.
    // model_copy_settings_out makes the reverse move.
    s.hotkey_pad[1] = s.save_state_menu_pad;
    // 8. Hotkey defaults snapshot.
    std::memcpy(m->keymap_default_keys, s.hotkey_key, sizeof m->keymap_default_keys);
    std::memcpy(m->keymap_default_pads, s.hotkey_pad, sizeof m->keymap_default_pads);
    // 9. Netplay request area and the (inert) lobby texts.
    s.netplay_chosen = s.netplay_slot = s.netplay_input_player = 0;
    // Netplay request values that arrived in the host's block are wiped, so an earlier session's
    // request is not taken up again at this start.
    s.netplay_bind[0] = s.netplay_peer[0] = '\0';
    s.netplay_session_id = s.netplay_delay = s.netplay_prediction = 0;
    s.netplay_slot_request = s.netplay_host_slots = s.netplay_mask = 0;
    std::memset(s.netplay_switches, 0, sizeof s.netplay_switches);
    text_copy(m->lobby_name, sizeof m->lobby_name, s.player_name);
    std::snprintf(m->lobby_title, sizeof m->lobby_title, "%s's Lobby", m->lobby_name);
    text_copy(m->lobby_port, sizeof m->lobby_port, "7777");
    text_copy(m->lobby_status, sizeof m->lobby_status, "Detecting...");
    text_copy(m->lobby_host, sizeof m->lobby_host, "127.0.0.1");
    m->lobby_max_players = 2;
    // Taken from the descriptor's count, before step 12 applies the profile's limit. A one-player
    // game still gets 2 here.
    m->lobby_player_count = std::clamp(m->player_count, 2, 8);
    lobby_model_init(m);
    // 11. Memory cards: a host's block says whether each slot is on (a
    // card switched off stays off across starts); without one both are.
    if (!host_settings) s.card_enabled[0] = s.card_enabled[1] = 1;
    // 12. Profile and the player count it allows.
    m->profile = system_profile_find(d);
    // The profile can only lower the count; a null profile, or one with no limit, leaves it as it
    // is.
    if (m->profile && m->profile->max_players > 0) m->player_count = std::min(m->profile->max_players, m->player_count);
    // 13. Pad modes.
    if (m->pad_types_offered)
        for (int p = 0; p < kLauncherPlayers; ++p) {
            if (m->pad_types_per_player) {
                if (s.pad_mode[p] == 0) s.pad_mode[p] = 1;
            } else {
                s.pad_mode[p] = m->fixed_pad_type;
            }
            // Comes last so that it overrides both branches: with a fixed type of 1, a player
            // whose device kind is 1 still ends up in mode 2.
            if (s.pad_device_kind[p] == 1) s.pad_mode[p] = 2;
        }
    // 14. Clamps gated by what the host offers.
    if (m->offers_window_size && !one_of(s.window_width, {960, 1280, 1600, 1920})) s.window_width = 960;
    // 0 is read as 1, and 7 comes down to 4. When the host does not offer the setting, the stored
    // number passes through unchanged.
    if (m->offers_supersampling) s.supersampling = std::clamp(s.supersampling == 0 ? 1 : s.supersampling, 1, 4);
    if (m->offers_screen_model) s.crt_filter = std::clamp(s.crt_filter, 0, 3);
    if (m->offers_texture_filter) s.texture_filtering = s.texture_filtering != 0;
    // Anything outside 1 to 4 becomes 4, so an unset 0 lands on the top value and not on the
    // nearest one.
    if (m->offers_fmv_filter && (s.fmv_filter < 1 || s.fmv_filter > 4)) s.fmv_filter = 4;
    if (m->offers_renderer) {
        if (m->renderer_names && m->renderer_count > 0) {
            // A valid index is kept. Otherwise the first name containing "OpenGL" wins, or entry 0
            // if there is none: with "Software" and "OpenGL" listed, a stored 5 becomes 1.
            if (s.renderer < 0 || s.renderer >= m->renderer_count) {
                s.renderer = 0;
                for (int i = 0; i < m->renderer_count; ++i)
                    if (m->renderer_names[i] && std::strstr(m->renderer_names[i], "OpenGL")) {
                        s.renderer = i;
                        break;
                    }
            }
        } else {
            // With no names to index, the setting is a plain two-way choice, and any nonzero value
            // becomes 1.
            s.renderer = s.renderer != 0;
        }
    }
    if (m->offers_frame_interpolation && !one_of(s.frame_interpolation_fps, {0, 90, 120, 144, 165, 240}))
        s.frame_interpolation_fps = 0;
    if (m->offers_vsync && (s.vsync_mode < 1 || s.vsync_mode > 3)) s.vsync_mode = 1;
    s.language_index = m->language_count > 0 ? std::clamp(s.language_index, 0, m->language_count - 1) : 0;
    if (m->offers_deadzone_rounding)
        for (int p = 0; p < 2; ++p) {
            // Integer division rounds down to a multiple of 5 before the clamp: 13 gives 10, and
            // 57 gives 55 and then 50.
            const int v = s.pad_deadzone_percent[p] / 5 * 5;
            s.pad_deadzone_percent[p] = std::clamp(v, 0, 50);
        }
    // 15. The default media and the card summaries. Without one, a set's
    // current disc is the choice (as picking it in the list makes it), so
    // a disc whose file is missing is named, not passed over as none.
    // A path too long for the media field is not cut into another one.
    const std::string current = m->disc_count > 0 ? disc_set_path(m, disc_set_current(m)) : "";
    // A default path from the caller wins over the disc set; the set's current disc is used only
    // when that path is null or empty.
    if ((!default_media_path || !default_media_path[0]) && !current.empty()) {
        if (current.size() < sizeof m->media_path) media_select(m, current.c_str());
        else media_select(m, nullptr);
    } else {
        media_select(m, default_media_path);
    }
    card_summary_refresh(m, 0);
    card_summary_refresh(m, 1);
    // 16. Job and toolchain state.
    m->view = 0;
    m->toolchain_auto_download = false;  // this build downloads nothing
    m->job_progress = -1.0f;
    // Step 1 copies these callbacks whenever codegen is present. Dropping them here means a
    // non-null pointer implies a managed toolchain.
    if (!m->toolchain_managed) {
        m->toolchain_status = nullptr;
        m->toolchain_ensure = nullptr;
        m->update_check = nullptr;
        m->toolchain_notice = nullptr;
    }
    // 17.
    bios_verify(m);
    // 19. The wizard.
    if (m->codegen_present)
        m->setup_visible = m->force_wizard || !file_readable(m->media_path) ||
                           (m->bios_required && !m->bios_ok && !m->bios_needs_rebuild);
    // 20. Toolchain.
    if (m->toolchain_managed) {
        char buf[64] = {};
        // Only the returned yes or no counts here; the text written to buf is discarded. A missing
        // callback counts as unusable.
        m->toolchain_usable = m->toolchain_status && m->toolchain_status(buf, sizeof buf);
        if (!m->toolchain_usable && m->toolchain_notice) {
            char notice[256] = {};
            if (m->toolchain_notice(notice, sizeof notice) && notice[0]) text_copy(m->job_text, sizeof m->job_text, notice);
        }
        // A build that needs no generating plays without build tools: the
        // wizard opens on its BIOS and disc, and the toolchain page waits
        // for what needs it (generating, a rebuild for another BIOS).
        m->toolchain_step_done = !m->setup_visible || (m->toolchain_usable && !m->toolchain_update_available) ||
                                 (!m->setup_forced && !m->toolchain_usable);
    } else {
        // With nothing to manage there is nothing to wait for, so both flags are set and checks on
        // them pass.
        m->toolchain_step_done = true;
        m->toolchain_usable = true;
    }
    // 21. Binding labels until the binding files are read.
    static const char* const kP1Keys[12] = {"Up", "Down", "Left", "Right", "X", "Z", "S", "A", "D", "C", "Enter",
                                            "RShift"};
    // Twelve slots are assumed when the profile is unknown. The upper bound keeps the loop inside
    // the label table.
    const int slots = m->profile ? std::min(m->profile->slot_count, kModelSlots) : 12;
    for (int p = 0; p < kLauncherPlayers; ++p)
        for (int slot = 0; slot < slots; ++slot) {
            // Only player 1's first twelve slots have a key name, so slot 4 shows "X" and slot 12
            // shows "(unbound)". Player 2 shows "(unbound)" throughout, and later players get
            // empty labels.
            const char* key = p == 0 && slot < 12 ? kP1Keys[slot] : "(unbound)";
            // The 32 is the room in one label and must not exceed the array's real size, because
            // text_copy trusts the size it is given.
            text_copy(m->binding_labels[p][slot][0], 32, p < 2 ? key : "");
            text_copy(m->binding_labels[p][slot][1], 32, p < 2 ? "(unbound)" : "");
        }
    for (auto& label : m->hotkey_key_labels) label[0] = '\0';
}

void model_copy_settings_out(const LauncherModel* m, LauncherHostSettings* host_settings) {
    if (!m || !host_settings) return;
    *host_settings = m->settings;
    // Must follow the struct copy, which would otherwise overwrite it. Since model_init, the pad
    // codes for these two actions live in hotkey_pad[0] and [1].
    host_settings->rewind_pad = m->settings.hotkey_pad[0];
    host_settings->save_state_menu_pad = m->settings.hotkey_pad[1];
}

// Replaces the entire settings block, card paths included, and does nothing when no defaults were
// stored. Of model_init's checks only the two rewind lists are applied again.
void model_restore_defaults(LauncherModel* m) {
    if (!m || !m->has_settings_defaults) return;
    m->settings = m->settings_defaults;
    if (!one_of(m->settings.rewind_depth, {50, 100, 150, 200})) m->settings.rewind_depth = 50;
    if (!one_of(m->settings.rewind_interval, {1, 4, 8, 12, 15})) m->settings.rewind_interval = 15;
    m->restore_defaults_prompt = false;
}

// The effective path takes precedence when it is set. The result points into the model, so it
// lasts no longer than the model and changes with it.
const char* model_result_media_path(const LauncherModel* m) {
    if (!m) return "";
    return m->effective_media_path[0] ? m->effective_media_path : m->media_path;
}

const char* model_media_path(const LauncherModel* m) { return m ? m->media_path : ""; }

void launcher_set_page(LauncherModel* m, int page) {
    if (!m || page < 0 || page >= kPageCount) return;
    // Tests the old view, so it has to run before the assignment below. Leaving page 3 ends the
    // lobby state; choosing page 3 again keeps it.
    if (m->view == 3 && page != 3) m->in_lobby = false;
    m->view = page;
}

void model_select_player(LauncherModel* m, int player) {
    if (!m) return;
    m->view = 2;
    m->current_player = std::clamp(player, 0, kLauncherPlayers - 1);
}

// Needs chosen media whose size text is not "--", a usable disc on disc-based systems, a good BIOS
// where one is required, and no job running.
bool model_can_play(const LauncherModel* m) {
    if (!m || !m->media_path_set || std::strcmp(m->media_size_text, "--") == 0) return false;
    if (m->profile && m->profile->disc_based && !disc_status_usable(m)) return false;
    if (m->bios_required && !m->bios_ok) return false;
    return !job_running(m);
}

// Asks for more than model_can_play: the files of a multi-disc set must all be present, a forced
// setup must have finished its job, and a netplay game's disc must be fit for netplay.
bool model_setup_ready(const LauncherModel* m) {
    if (!m || job_running(m) || !m->media_path_set) return false;
    if (m->bios_required && !m->bios_ok) return false;
    if (m->disc_count >= 2)
        for (int i = 0; i < m->disc_count; ++i) {
            // A path stored for this disc in disc_paths overrides the one from the descriptor's
            // set.
            const char* p = m->disc_paths[i][0] ? m->disc_paths[i] : m->disc_set[i].path;
            if (!file_readable(p)) return false;
        }
    if (m->setup_forced && !m->setup_job_done) return false;
    if (m->profile && m->profile->disc_based) {
        if (!disc_status_usable(m)) return false;
        if (m->netplay_available && !m->disc_info.netplay_ok) return false;
    }
    return true;
}

// Does nothing until model_setup_ready agrees, so callers need not check first. The job texts are
// emptied so that setup messages do not linger.
void model_leave_setup(LauncherModel* m) {
    if (!model_setup_ready(m)) return;
    m->setup_visible = false;
    m->job_text[0] = '\0';
    m->job_error[0] = '\0';
}

// True also for a BIOS that passed its check but is marked as needing a rebuild. The media file
// must exist first, and its disc must be usable on disc-based systems.
bool model_bios_needs_generate(const LauncherModel* m) {
    if (!m || !m->bios_required || job_running(m) || !file_readable(m->media_path)) return false;
    if (m->profile && m->profile->disc_based && !disc_status_usable(m)) return false;
    return !m->bios_ok || m->bios_needs_rebuild;
}

// Under a managed toolchain, any one of three things is enough: a usable toolchain that is current
// or deliberately kept, automatic download, or a chosen zip. A running job blocks all three.
bool model_toolchain_step_ok(const LauncherModel* m) {
    if (!m) return false;
    if (!m->toolchain_managed) return true;
    if (job_running(m)) return false;
    return (m->toolchain_usable && (!m->toolchain_update_available || m->toolchain_keep_current)) ||
           m->toolchain_auto_download || m->toolchain_zip_path[0];
}

bool model_can_regenerate(const LauncherModel* m) {
    return m && m->codegen_present && !m->setup_forced && (m->generate || m->extra_action);
}

bool model_has_defaults(const LauncherModel* m) { return m && m->has_settings_defaults; }

// On psx, a game for 4 players gives 2 with multitap off and 4 with it on; a one-player game stays
// at 1. A null model gives 1.
int model_player_limit(const LauncherModel* m) {
    if (!m) return 1;
    int n = std::clamp(m->player_count, 1, 8);
    if (m->profile == system_profile_psx() && !m->settings.multitap) n = std::min(n, 2);
    return n;
}

bool model_multitap_visible(const LauncherModel* m) {
    return m && m->profile == system_profile_psx() && m->player_count > 2;
}
// Tied to visibility, so a stored multitap setting has no effect where the switch is not shown.
bool model_multitap(const LauncherModel* m) { return model_multitap_visible(m) && m->settings.multitap; }

bool model_multitap_analog_visible(const LauncherModel* m) {
    // Hidden when every player is fixed to pad type 2, as there is then no analog choice left to
    // make.
    return model_multitap_visible(m) && !(m->fixed_pad_type == 2 && !m->pad_types_per_player);
}
bool model_multitap_analog(const LauncherModel* m) {
    return model_multitap_analog_visible(m) && m->settings.multitap_analog;
}

// Systems without discs, or with no known profile, are ready as soon as netplay is available. A
// disc must have status 1, be fit for netplay and carry a non-empty fingerprint.
bool model_netplay_ready(const LauncherModel* m) {
    if (!m || !m->netplay_available) return false;
    if (!m->profile || !m->profile->disc_based) return true;
    return m->disc_info.status == 1 && m->disc_info.netplay_ok && m->disc_info.toc_fingerprint[0];
}
