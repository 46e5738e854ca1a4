// Readers of game.toml sections that work on the parsed document; kept apart
// from the record headers so that only the readers see the TOML library.
#pragma once

#include "config/game_config.h"
#include "config/toml_read.h"

#include <filesystem>
#include <string>
#include <vector>

// Resets `out` to its defaults, then reads [localization], [runtime],
// [quillow_timing], [video], [audio] and [controller] of `root`. Throws on the
// first bad value.
void cfg_read_runtime_sections(GameRuntimeConfig& out, const toml::value& root,
                               const std::filesystem::path& project_root);

// Checks one CD route table and appends it; `label` starts every message.
void cfg_parse_warm_cd_route(std::vector<WarmCdRouteConfig>& routes, const toml::value& value,
                             const std::string& label);

// Reads [widescreen] and its sub-tables into `cfg`; `path_text` (the
// absolute game.toml path) starts most messages.
void cfg_read_widescreen(GameConfig& cfg, const toml::value& root, const std::string& path_text);
