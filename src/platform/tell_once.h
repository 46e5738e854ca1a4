// Refusals that several readers of one run meet (the launcher's and the
// game's reader of one file, a scan repeated after an install) are told
// once.
#pragma once

#include <string>

// Writes "kelvane: <line>" to stderr the first time `line` comes in this
// process, and nothing later. True when it was written.
bool platform_tell_once(const std::string& line);
