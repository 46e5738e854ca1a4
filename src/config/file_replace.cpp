#include "config/file_replace.h"

#include "platform/file_replace.h"

bool cfg_replace_file(const std::filesystem::path& path, const std::string& data) {
    return platform_replace_file(path, data.data(), data.size());
}
