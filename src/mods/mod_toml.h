// The one door through which mod files' TOML text reaches the TOML library.
#pragma once

#include <toml.hpp>

#include <string>

// Parses `text` as a TOML document called `name` in the library's messages;
// throws the library's syntax error on malformed input, and for text refused
// before parsing (not UTF-8, too large) the reason without the name.
toml::value mods_parse_toml(const std::string& text, const std::string& name);
