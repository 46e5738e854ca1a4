#include "mods/mod_toml.h"

#include "config/toml_file.h"

#include <stdexcept>

toml::value mods_parse_toml(const std::string& text, const std::string& name) {
    try {
        return cfg_parse_toml_text(text, name);
    } catch (const CfgTomlRefused& e) {
        // The callers put the file's name before every message once.
        const std::string message = e.what();
        const std::string lead = name + ": ";
        throw std::runtime_error(message.rfind(lead, 0) == 0 ? message.substr(lead.size()) : message);
    }
}
