// Where the running program lives; configuration files sit beside it.
#pragma once

#include <string>

// Absolute path of the running executable (empty when it cannot be read).
const std::string& platform_exe_path();
// Directory holding the executable, without a trailing slash.
const std::string& platform_exe_dir();
