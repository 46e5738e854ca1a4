/*
 * Picks the JSON file that overlay captures are kept in. overlay_capture_store_path takes a store
 * path or a root folder from the environment, and reads candidate env files only when both are
 * empty there, stopping at the first file that yields either. A Found carries the two settings
 * together with the base folder that relative values are joined to. A store path wins over a root,
 * and the parent folder of the chosen path is created before the path is returned.
 */
#include "overlay/overlay_capture_store.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/file_read.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kEnvFileMaxBytes = 256 * 1024;
constexpr const char* kStoreKey = "PSX_OVERLAY_CAPTURES";
constexpr const char* kRootKey = "PSX_OVERLAY_CAPTURE_ROOT";

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// store is a path to the file itself, root a folder that gets one subfolder per game id; base
// starts as the project root and moves with the source.
struct Found {
    std::string store, root, base;
};

// One KEY=VALUE file; a later line overrides an earlier one.
void read_env_file(const fs::path& file, Found& f) {
    std::string text;
    if (!platform_read_text_file(file, kEnvFileMaxBytes, &text, nullptr)) return;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // Only a matching pair of quotes is stripped: "a b" loses both, while a lone quote fails
        // the size test and stays.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        if (key == kStoreKey) {
            f.store = value;
            // Relative values count from the folder of the file that holds them, not from the
            // working directory.
            f.base = file.parent_path().string();
        } else if (key == kRootKey) {
            f.root = value;
            f.base = file.parent_path().string();
        }
    }
}

std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The game id names one folder below the root and nothing else.
std::string folder_name(const std::string& id) {
    std::string s = id.empty() ? std::string("UNKNOWN") : id;
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    // Dots pass the filter above, so these two names, which would not name a folder of their own,
    // are replaced here; a/b has already become a_b.
    if (s == "." || s == "..") s = "_";
    return s;
}

}  // namespace

std::string overlay_resolve_relative(const std::string& base, const std::string& path) {
    const fs::path p(path);
    if (p.is_absolute()) return path;
    return (fs::path(base) / p).string();
}

std::string overlay_capture_store_path(const std::string& project_root, const std::string& exe_dir,
                                       const std::string& game_id) {
    const std::string fallback = (fs::path(exe_dir) / "overlay_captures.json").string();
    Found f{env_value(kStoreKey), env_value(kRootKey), project_root};
    if (f.store.empty() && f.root.empty()) {
        // Only the project root and the program's own folder are searched:
        // a file in some parent folder belongs to someone else.
        const fs::path candidates[] = {fs::path(project_root) / ".kelvane.env", fs::path(project_root) / ".env",
                                       fs::path(exe_dir) / ".kelvane.env"};
        for (const fs::path& c : candidates) {
            // An empty project_root or exe_dir leaves a bare file name, which would be looked up
            // in the working directory.
            if (c.parent_path().empty()) continue;
            read_env_file(c, f);
            if (!f.store.empty() || !f.root.empty()) break;
        }
    }
    std::string chosen = fallback;
    if (!f.store.empty())
        chosen = overlay_resolve_relative(f.base, f.store);
    else if (!f.root.empty())
        chosen = (fs::path(overlay_resolve_relative(f.base, f.root)) / folder_name(game_id) / "overlay_captures.json")
                     .string();
    const fs::path parent = fs::path(chosen).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            std::fprintf(stderr, "kelvane: cannot create overlay capture store %s: %s\n", parent.string().c_str(),
                         ec.message().c_str());
            return fallback;
        }
    }
    return chosen;
}
