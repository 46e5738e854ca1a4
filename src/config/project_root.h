// Where a game build's project starts, and the guard that keeps configured
// paths inside it.
#pragma once

#include <filesystem>
#include <string>

// Absolute, normalised form of `p` (relative paths against the current
// directory).
std::filesystem::path cfg_full_path(const std::filesystem::path& p);

// The project's top directory for the game.toml at `game_toml_path`: the
// nearest of its directory and up to seven ancestors holding ".gitignore",
// ".git" or "CMakeLists.txt", else the game.toml's own directory. Throws
// std::filesystem::filesystem_error only for errors other than absence.
std::filesystem::path cfg_find_project_root(const std::filesystem::path& game_toml_path);

// Throws std::runtime_error (message beginning with `name`) when `text` could
// name something outside the project: a NUL byte, an absolute or
// drive-prefixed path, or a ".." component.
void cfg_check_project_relative_path(const std::string& text, const std::string& name);
