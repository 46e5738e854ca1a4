// Small typed accessors over a parsed TOML document, shared by the
// configuration readers. Wrong types surface as the TOML library's own
// type errors, missing required keys as its key-not-found errors. Documents
// come only from cfg_parse_toml_text (config/toml_file.h), never from the
// library's own parse: outside text must pass the front door first.
#pragma once

#include <toml.hpp>

#include <cstdint>
#include <string>

// The entry `key` of `table`, or nullptr when absent. A `table` that is not a
// table throws the library's type error.
inline const toml::value* cfg_toml_get(const toml::value& table, const std::string& key) {
    const auto& t = table.as_table();
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

// The entry `key` of `table`; throws the library's key-not-found error.
inline const toml::value& cfg_toml_need(const toml::value& table, const std::string& key) {
    return toml::find(table, key);
}

inline bool cfg_toml_bool(const toml::value& v) { return v.as_boolean(); }
inline int64_t cfg_toml_int(const toml::value& v) { return v.as_integer(); }
inline double cfg_toml_float(const toml::value& v) { return v.as_floating(); }
inline const std::string& cfg_toml_str(const toml::value& v) { return v.as_string().str; }
inline const toml::array& cfg_toml_array(const toml::value& v) { return v.as_array(); }

// Section lookup: nullptr when absent; a present section must be a table.
inline const toml::value* cfg_toml_section(const toml::value& root, const std::string& name) {
    const toml::value* s = cfg_toml_get(root, name);
    if (s) (void)s->as_table();
    return s;
}
