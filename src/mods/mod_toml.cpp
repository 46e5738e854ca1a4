#include "mods/mod_toml.h"

#include "config/toml_file.h"

toml::value mods_parse_toml(const std::string& text, const std::string& name) {
    return cfg_parse_toml_text(text, name);
}
