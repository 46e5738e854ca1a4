// The launcher's disc conversion action: a dump with 2,448-byte sectors is
// handed to the project's tools/prepare_disc.py, which writes a MODE2/2352
// .bin and .cue into the "kyar" folder beside the tools folder.
#pragma once

#include <cstddef>
#include <filesystem>

// The folder whose tools/prepare_disc.py the action runs: the executable's
// folder or an ancestor, never above the project's top folder (the first one
// holding ".git", ".gitignore" or "CMakeLists.txt"). Empty when none.
std::filesystem::path setup_find_convert_root(const char* argv0);

// Converts `source`; on success writes the converted image's path into
// out_path (cut to out_size) and returns 1. On failure out_path is empty,
// out_error (when given) explains, and the result is 0.
int setup_convert_dump(const char* source, char* out_path, size_t out_size, char* out_error, size_t error_size);
