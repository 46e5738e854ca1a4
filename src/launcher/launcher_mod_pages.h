// The "Mods" page: installed packages and their features, options and
// owner files, read and changed only through the mods table the host hands
// over (nothing is cached between frames), plus the few mod calls the
// netplay lobby makes.
#pragma once

#include <cstddef>
#include <cstdint>

struct LauncherModel;
struct Theme;
struct ModPackageInfo;
struct ModFeatureInfo;
struct ModOptionInfo;

// The page body: the sub-view radio buttons (when the table offers
// feature operations), then the features or the installed-packages view.
void launcher_draw_mods_page(LauncherModel* m, const Theme& theme);
void launcher_draw_mod_packages(LauncherModel* m, const Theme& theme);
void launcher_draw_mod_features(LauncherModel* m, const Theme& theme);
// The selected feature's validation block, and one option row (integer
// values are snapped, locked options drawn disabled and never committed).
void launcher_draw_mod_validation(LauncherModel* m, const Theme& theme, const ModFeatureInfo& feature);
void launcher_draw_mod_option(LauncherModel* m, const Theme& theme, const ModFeatureInfo& feature,
                              const ModOptionInfo& option);
// The table has every slot the features view needs.
bool mods_feature_mode(const LauncherModel* m);

bool mods_match_package(const char* search, const ModPackageInfo& package);
bool mods_match_feature(const char* search, const ModFeatureInfo& feature);
// The table's last error, else "The mod operation failed.", on the status line.
void mods_report_failure(LauncherModel* m);
// Switches every feature on or off in index order; a failure switches the
// ones already changed back, in reverse order.
void mods_set_all_features(LauncherModel* m, bool enabled);
// An integer option's committed value: clamped to [min, max], then lowered
// to min plus a whole number of steps.
int64_t mods_snap_integer(int64_t value, int64_t min, int64_t max, int64_t step);

// PLAY: builds the mod plan for the disc about to boot when the table
// offers it; false (the launcher stays) with the reason on the status line.
bool mods_rebuild_plan_for_play(LauncherModel* m);

// ---- for the lobby ----
// Empties the mod plans for a netplay session; false puts the table's
// reason (possibly empty) on the mods status line. True without a table.
bool mods_clear_for_netplay(LauncherModel* m);
// "Mods: vanilla match.", "Mods: %s" or "Mods: %s +%d more" over the
// enabled features.
void mods_lobby_summary(const LauncherModel* m, char* out, size_t size);
// The host's pick list in "Lobby Mods": every feature that is visible or
// enabled, with its switch and options. True when a feature was switched.
bool mods_draw_lobby_choice(LauncherModel* m, const Theme& theme);
