// The program's assets beside it, and the window icon made from one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct SDL_Window;

// Directory of the running program: the executable's own path, else the
// folder of $APPIMAGE, else argv0's folder, else SDL's base path, else ".".
std::filesystem::path host_exe_dir(const char* argv0);
// The first regular file among <dir>/assets/kelvane.png, <dir>/kelvane.png
// and <dir>/../assets/kelvane.png; empty when none exists. A name there that
// is not a regular file (a FIFO, a folder, a link to a device or to nothing)
// is named with its reason on stderr and passed over.
std::string host_find_icon(const std::filesystem::path& dir);
// host_find_icon of the program's folder, looked up once per process.
const std::string& host_asset_icon_path(const char* argv0);
// Any image stb decodes, as RGBA8 rows from the top: at most `file_cap`
// bytes of file and `max_side` pixels a side; false with the reason.
bool host_load_image_rgba(const std::filesystem::path& path, uint64_t file_cap, int max_side,
                          std::vector<uint8_t>* rgba, int* width, int* height, std::string* error);
// Decodes an icon file to 8-bit RGBA. False (and nothing filled) when the
// file cannot be read or decoded.
bool host_load_icon_rgba(const std::filesystem::path& path, std::vector<uint8_t>* rgba, int* width, int* height);
// Sets the window icon from the asset; any failure keeps the default icon.
void host_set_window_icon(SDL_Window* window, const char* argv0);
