/*
 * Finds a project's top directory by walking up from a game.toml, and checks configured path
 * texts. The walk asks the file system about marker entries, while the path check works on the
 * text alone and never touches the disk.
 */
#include "config/project_root.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

fs::path cfg_full_path(const fs::path& p) {
    // Normalising is purely lexical: "a/../b" becomes "b" without following links.
    return fs::absolute(p).lexically_normal();
}

namespace {

// True when anything at all (a dangling link included) sits at `p`.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    // A missing entry may set ec as well, so the type tells absence apart from a real error such
    // as denied access.
    if (ec && st.type() != fs::file_type::not_found)
        throw fs::filesystem_error("cannot test project marker", p, ec);
    return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

}  // namespace

fs::path cfg_find_project_root(const fs::path& game_toml_path) {
    static const char* const kMarkers[] = {".gitignore", ".git", "CMakeLists.txt"};
    const fs::path start = cfg_full_path(game_toml_path).parent_path();
    fs::path dir = start;
    for (int level = 0; level < 8; ++level) {
        for (const char* marker : kMarkers)
            if (entry_exists(dir / marker)) return dir;
        fs::path parent = dir.parent_path();
        // The root directory is its own parent, so the walk must stop there.
        if (parent.empty() || parent == dir) break;
        dir = parent;
    }
    return start;
}

void cfg_check_project_relative_path(const std::string& text, const std::string& name) {
    if (text.find('\0') != std::string::npos)
        throw std::runtime_error(fmt::format("{} must not contain a NUL byte", name));
    const bool drive = text.size() >= 2 && text[1] == ':' &&
                       ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    if ((!text.empty() && (text[0] == '/' || text[0] == '\\')) || drive)
        throw std::runtime_error(fmt::format("{} must be project-relative", name));
    size_t start = 0;
    for (;;) {
        size_t sep = text.find_first_of("/\\", start);
        size_t end = sep == std::string::npos ? text.size() : sep;
        // Whole components are compared: "a/..b" passes, but "a/../b" is refused even though it
        // would stay inside.
        if (text.compare(start, end - start, "..") == 0)
            throw std::runtime_error(fmt::format("{} must stay inside the project", name));
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
}
