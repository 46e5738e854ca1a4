#include "config/toml_file.h"

#include <fstream>
#include <iterator>
#include <sstream>

std::optional<std::string> cfg_read_text_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

toml::value cfg_parse_toml_text(const std::string& text, const std::string& name) {
    std::istringstream in(text, std::ios::binary);
    return toml::parse(in, name);
}
