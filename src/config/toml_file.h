// Reading a whole TOML file, telling apart "cannot read" from "not TOML".
#pragma once

#include "config/toml_read.h"

#include <filesystem>
#include <optional>
#include <string>

// The whole file as bytes; nullopt when it cannot be opened or read.
std::optional<std::string> cfg_read_text_file(const std::filesystem::path& path);

// Parses `text` as a TOML document named `name` in the library's messages.
// Throws toml::syntax_error on malformed input.
toml::value cfg_parse_toml_text(const std::string& text, const std::string& name);
