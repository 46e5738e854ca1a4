// The launcher's pages are put together from named panels: one static
// table of every panel with its page, column, visibility test and draw
// operation, and the profile's per-page lists of panel ids. This header
// also declares the panels' bodies: the dashboard with its game, player
// and memory-card panels, the footer with PLAY, the settings page with its
// DISPLAY, AUDIO, INPUT, SYSTEM and HOTKEYS panels, and the assist tools
// page with the host shortcut tables.
#pragma once

#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"

struct LauncherPanel {
    const char* id;
    int page;    // 0 dashboard, 1 settings, 2 controller configuration
    int column;  // 0, 1 or 2 (wide)
    bool (*visible)(const LauncherModel* m);  // null: always visible
    void (*draw)(LauncherModel* m, const Theme& theme);
};

// The table, ended by a row whose id is null.
extern const LauncherPanel launcher_panels[];

// The profile's null-terminated list of panel ids for page 0, 1 or 2; null
// for a profile without lists.
const char* const* launcher_page_panels(const SystemProfile* profile, int page);
// The table row of `id` when the id is in `ids` and the row's visibility
// test is absent or passes; otherwise null.
const LauncherPanel* launcher_find_panel(const char* const* ids, const char* id, const LauncherModel* m);

// Visibility tests.
bool panel_saves_visible(const LauncherModel* m);
bool panel_input_visible(const LauncherModel* m);
bool panel_system_visible(const LauncherModel* m);
bool panel_tpak_visible(const LauncherModel* m);
bool panel_identity_visible(const LauncherModel* m);
bool panel_solar_visible(const LauncherModel* m);

// ---- dashboard (page 0) and footer ----
void launcher_draw_dashboard(LauncherModel* m, const Theme& theme, float window_width);
void launcher_draw_game_panel(LauncherModel* m, const Theme& theme, bool compact);
void launcher_draw_player_panel(LauncherModel* m, const Theme& theme, int player, float width);
void launcher_draw_input_sources(LauncherModel* m, int player);
void launcher_draw_memcard_slot(LauncherModel* m, const Theme& theme, int slot);
// The slot's used-block mask: the summary's, 0 for a card just created,
// else a fixed placeholder (slot 0: blocks 1, 3, 6; slot 1: blocks 1, 4).
uint16_t memcard_slot_mask(const LauncherModel* m, int slot);
// The slot's shown name: the path's file name, or "Memory Card N".
void memcard_slot_name(const LauncherModel* m, int slot, char* out, size_t size);
void launcher_draw_footer(LauncherModel* m, const Theme& theme, float footer_height);
// The first reason PLAY is disabled, or null.
const char* launcher_play_blocker(const LauncherModel* m);

// ---- settings (page 1) ----
void launcher_draw_settings_page(LauncherModel* m, const Theme& theme);
bool launcher_video_features_offered(const LauncherModel* m);
void launcher_draw_video_settings(LauncherModel* m, const Theme& theme);
void launcher_draw_audio_settings(LauncherModel* m, const Theme& theme);
void panel_input(LauncherModel* m, const Theme& theme);
void launcher_draw_system_panel(LauncherModel* m, const Theme& theme);
void launcher_draw_hotkeys(LauncherModel* m, const Theme& theme);
// The host hotkey actions a profile shows (bit i = action i).
uint32_t launcher_hotkey_mask(const LauncherModel* m);

// ---- assist tools (page 5) and the shortcut tables ----
void launcher_draw_assist_tools(LauncherModel* m, const Theme& theme);
void launcher_draw_assist_binds(LauncherModel* m, const Theme& theme, const char* table_id, int row_limit,
                                bool show_reset);
void launcher_draw_assist_binds_compact(LauncherModel* m, const Theme& theme);

// ---- shared drawing helpers of the pages ----
struct LauncherTexture;
void launcher_image_fit(const LauncherTexture& texture, float max_width, float max_height, float available_width);
void launcher_draw_boxart(const LauncherTexture& texture, float height, float width);
