#include "config/file_replace.h"

#include "platform/file_write.h"

bool cfg_replace_file(const std::filesystem::path& given, const std::string& data, std::string* error) {
    // Named by the name the player knows, also when a link leads to what
    // must be left alone (a device, a FIFO, ...).
    if (platform_write_refused(given, error)) return false;
    // A link stays a link: the file it points to is the one replaced.
    std::error_code ec;
    std::filesystem::path path = given;
    if (std::filesystem::is_symlink(given, ec)) {
        path = std::filesystem::weakly_canonical(given, ec);
        if (ec) {
            if (error) *error = given.string() + ": cannot follow the link (" + ec.message() + ")";
            return false;
        }
    }
    return platform_replace_file(path, data, error);
}
