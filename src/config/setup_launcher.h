// The bridge to the launcher: the system profile that fills the
// descriptor's console fields, the host's share of the descriptor, the
// binding-file paths and the memory-card summary callback.
#pragma once

#include <string>

#include "launcher/launcher_descriptor.h"

// keybinds.ini and config.ini beside the executable (setup_resolve_ini_paths).
extern std::string setup_keybinds_path;
extern std::string setup_config_ini_path;
void setup_resolve_ini_paths(const char* argv0);

// "psx", "ps1" and "playstation", ASCII case-insensitively.
bool setup_is_system_psx(const char* name);
// Fills the profile matching `name`; 1 when one matched, 0 otherwise (also
// for a null descriptor).
int setup_fill_system_profile(const char* name, LauncherDescriptor* d);
// The host's part of the descriptor. The two texts are ignored.
void setup_fill_launcher_config(LauncherDescriptor* d, const char* title, const char* region_label, int player_ports,
                                const char* ignored1, const char* ignored2, int c4, int c5, int offer_vulkan, int c1,
                                int c2, int c3, const char* const* language_names, int language_count,
                                int netplay_requested);
// 0 for a null or empty path or a null info; 1 with info filled otherwise
// (a missing file gives valid 0).
int setup_card_summary(const char* path, LauncherCardInfo* info);
