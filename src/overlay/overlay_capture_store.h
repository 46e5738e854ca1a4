// Where the capture store lives: the environment, then KEY=VALUE files of
// the project root and beside the program, then the default beside the
// program.
#pragma once

#include <string>

// A path as it stands when absolute, else joined to `base`.
std::string overlay_resolve_relative(const std::string& base, const std::string& path);
// The store path for this run; never fails (every problem ends in the
// default "<exe dir>/overlay_captures.json"). Creates the store's folder.
std::string overlay_capture_store_path(const std::string& project_root, const std::string& exe_dir,
                                       const std::string& game_id);
