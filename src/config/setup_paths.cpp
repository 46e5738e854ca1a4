/*
 * Locates the program's folder, resolves file names against it and its parents, and reads and
 * writes the small choice files kept beside the program. Lookups try the name as given first, then
 * the program's folder, then each parent up to the root; BIOS lookups also accept a file whose
 * name merely ends in the same key. Reading turns a bad file or line into an empty choice with a
 * warning, while writing refuses special files, replaces the file through cfg_replace_file and
 * reports a failure on stderr.
 */
#include "config/setup_paths.h"

#include "config/file_replace.h"
#include "config/services/setup_str.h"
#include "platform/file_read.h"
#include "platform/file_write.h"
#include "platform/paths.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <set>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

std::string setup_host_argv0;

namespace {

std::string system_module_file() { return platform_exe_path(); }

// Never null, since the setter puts the system query back for a null argument; setup_exe_dir calls
// it unchecked.
SetupModuleFileFn g_module_file = system_module_file;

// Absence as the system reports it; anything else is a real failure.
bool is_not_found(const std::error_code& ec) {
    // A name too long or malformed cannot belong to an existing file, so it counts as absent too.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

// Absolute, without "." and ".." parts and without a trailing separator, so
// that walking up through parents never revisits a folder.
fs::path absolute_normal(const fs::path& p, std::error_code& ec) {
    fs::path a = fs::absolute(p, ec);
    if (ec) return {};
    a = a.lexically_normal();
    // "/a/b/" has an empty filename and its parent is "/a/b", the same folder again, so the
    // separator is dropped here. The root has no relative part and is left alone.
    if (a.has_relative_path() && !a.has_filename()) a = a.parent_path();
    return a;
}

}  // namespace

void setup_set_module_file_query(SetupModuleFileFn fn) { g_module_file = fn ? fn : system_module_file; }

// Treats errors as absence, so a file behind a folder that denies access looks missing. Use
// setup_path_exists_checked where that difference matters.
bool setup_path_exists(const fs::path& p) {
    if (p.empty()) return false;
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

bool setup_path_exists_checked(const fs::path& p) {
    if (p.empty()) return false;
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    // Plain absence may set ec as well, so it is sorted out first. What remains, such as denied
    // access, throws, and setup_select_disc lets that pass to its own caller.
    if (ec && !is_not_found(ec) && st.type() != fs::file_type::not_found)
        throw fs::filesystem_error("exists", p, ec);
    return !ec && fs::exists(st);
}

bool setup_path_is_absolute(const fs::path& p) { return p.is_absolute(); }

// Neither checks that the file exists nor removes ".." parts. An empty result means failure, and
// callers such as setup_resolve_user_path then fall back to the path they had.
fs::path setup_absolute(const fs::path& p) {
    if (p.empty()) return {};
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? fs::path() : a;
}

fs::path setup_exe_dir(const char* argv0) {
    const std::string module = g_module_file();
    if (!module.empty()) return fs::path(module).parent_path();
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage && *appimage) return setup_absolute(appimage).parent_path();
    // A bare argv0 such as "kelvane" is completed from the current folder, so this step can give
    // the folder the program was started in, not the one it lives in.
    if (argv0 && *argv0) return setup_absolute(argv0).parent_path();
    return ".";
}

fs::path setup_exe_dir_fwd(const char* argv0) { return setup_exe_dir(argv0); }

fs::path setup_exe_path(const char* argv0, const char* name) {
    return setup_exe_dir(argv0) / fs::path(name ? name : "");
}

// Returns the folder that holds `relative`, not the file, so callers join the two again. From
// /opt/app with "bios/x.bin" it tries /opt/app/bios/x.bin, /opt/bios/x.bin and /bios/x.bin. A
// start that is a file begins at its parent, and one that cannot be made absolute gives way to the
// current folder.
fs::path setup_find_upward(const fs::path& start, const fs::path& relative) {
    std::error_code ec;
    fs::path dir = absolute_normal(start, ec);
    if (ec || dir.empty()) {
        dir = fs::current_path(ec);
        if (ec) return {};
    }
    if (!fs::is_directory(dir, ec)) dir = dir.parent_path();
    for (;;) {
        if (setup_path_exists(dir / relative)) return dir;
        fs::path parent = dir.parent_path();
        // The root is its own parent; without this test the walk would not end.
        if (parent.empty() || parent == dir) return {};
        dir = parent;
    }
}

fs::path setup_resolve_near_exe(const char* name, const char* argv0) {
    if (!name || !*name) return {};
    const fs::path given(name);
    if (setup_path_exists(given)) return setup_absolute(given);
    // Joining an absolute name to a folder gives the same name back, so searching further is
    // pointless.
    if (setup_path_is_absolute(given)) return {};
    const fs::path exe_dir = setup_exe_dir(argv0);
    if (setup_path_exists(exe_dir / given)) return setup_absolute(exe_dir / given);
    fs::path d = setup_find_upward(exe_dir, given);
    if (!d.empty()) return setup_absolute(d / given);
    return {};
}

// The key is what follows the last dash, upper-cased: "ps-22a.bin" gives "22A", while
// "scph1001.bin" has no dash and gives "SCPH1001". A stem ending in a dash gives an empty key,
// which setup_is_bios_candidate turns down so that it matches nothing.
std::string setup_bios_name_key(const fs::path& path) {
    std::string stem = path.stem().string();
    size_t dash = stem.rfind('-');
    if (dash != std::string::npos) stem = stem.substr(dash + 1);
    return setup_str_upper(stem);
}

bool setup_is_bios_candidate(const fs::path& path, const std::string& key) {
    if (key.empty()) return false;
    std::string ext = path.extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".bin" && ext != ".rom") return false;
    return setup_bios_name_key(path) == key;
}

fs::path setup_scan_bios_dir(const std::string& key, const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return {};
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Kept apart from the loop's own error: an entry that cannot be examined is skipped, while
        // a failure to advance ends the scan. Directory order is unspecified, so with several
        // matches the one returned may vary.
        std::error_code fec;
        if (it->is_regular_file(fec) && setup_is_bios_candidate(it->path(), key)) return it->path();
    }
    return {};
}

// Gives the path back unchanged when nothing matches; callers detect a miss by comparing the
// result with what they passed in. For a bare name the parent is empty, which the scan rejects, so
// just "bios" under the current folder is searched.
fs::path setup_match_bios_name(const fs::path& path) {
    if (path.empty()) return path;
    std::error_code ec;
    if (setup_path_exists(path) && !fs::is_directory(path, ec)) return path;
    const std::string key = setup_bios_name_key(path);
    const fs::path parent = path.parent_path();
    fs::path found = setup_scan_bios_dir(key, parent);
    if (found.empty()) found = setup_scan_bios_dir(key, parent / "bios");
    return found.empty() ? path : found;
}

fs::path setup_resolve_user_path(const fs::path& path, const char* argv0) {
    if (path.empty()) return {};
    if (setup_path_exists(path)) {
        fs::path a = setup_absolute(path);
        return a.empty() ? path : a;
    }
    fs::path m = setup_match_bios_name(path);
    if (m != path) {
        fs::path a = setup_absolute(m);
        return a.empty() ? m : a;
    }
    if (setup_path_is_absolute(path)) return path;

    const fs::path exe_dir = setup_exe_dir(argv0);
    // The exact name is tried through all the parents before the looser key match below, so an
    // exact file further up wins over a similar one nearby.
    fs::path d = setup_find_upward(exe_dir, path);
    if (!d.empty()) return d / path;

    std::error_code ec;
    fs::path a = absolute_normal(exe_dir, ec);
    while (!ec && !a.empty()) {
        const fs::path candidate = a / path;
        fs::path hit = setup_match_bios_name(candidate);
        if (hit != candidate && setup_path_exists(hit)) return hit;
        fs::path parent = a.parent_path();
        if (parent.empty() || parent == a) break;
        a = parent;
    }

    const fs::path nested = fs::path("kelvane-v4") / path;
    d = setup_find_upward(exe_dir, nested);
    if (!d.empty()) return d / nested;
    // A miss returns the name as given, so a non-empty result does not prove that the file exists.
    return path;
}

std::vector<std::string> setup_read_cfg_lines(const char* argv0, const char* name, size_t max_lines) {
    static std::mutex lock;
    static std::set<std::string> said;
    // Each refusal is said once a run, however often the file is read.
    const auto refuse = [](const std::string& why) {
        std::lock_guard<std::mutex> hold(lock);
        if (said.insert(why).second) std::fprintf(stderr, "kelvane: WARNING: %s; ignored\n", why.c_str());
    };
    // A choice file holds paths: anything larger, or not a regular file, is
    // no choice at all.
    const fs::path path = setup_exe_path(argv0, name);
    std::string text, why;
    if (!platform_read_text_file(path, kSetupCfgMaxBytes, &text, &why)) {
        std::error_code ec;
        // symlink_status does not follow links: a missing file is passed over in silence, but a
        // link to nowhere is reported.
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) refuse(why);
        return {};
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // An empty line in the middle counts, but the final newline adds none: "a\n\nb\n" gives "a",
    // "" and "b".
    while (start < text.size() && lines.size() < max_lines) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        const std::string where = path.string() + ": line " + std::to_string(lines.size() + 1);
        // A cut name or one a NUL would cut names another file: no choice.
        if (line.size() > kSetupCfgMaxLine) {
            refuse(where + " has " + std::to_string(line.size()) + " bytes, more than the " +
                   std::to_string(kSetupCfgMaxLine) + " of a path");
            line.clear();
        } else if (line.find('\0') != std::string::npos) {
            refuse(where + " holds a NUL byte");
            line.clear();
        }
        // A refused line is stored empty instead of being dropped, because
        // setup_apply_disc_set_cfg pairs line i with disc i and a gap would shift the later discs.
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

fs::path setup_read_cfg_line(const char* argv0, const char* name) {
    const std::vector<std::string> lines = setup_read_cfg_lines(argv0, name, 1);
    return lines.empty() ? fs::path() : fs::path(lines[0]);
}

namespace {

// A choice that could not be written is said once, with the writer's step
// and reason, so a start that asks again has its cause on record.
bool told_write(const fs::path& path, bool ok, std::string why) {
    if (ok) return true;
    const std::string p = path.string();
    // The writer's reason may already begin with the path, which the message below prints itself.
    if (why.rfind(p + ": ", 0) == 0) why.erase(0, p.size() + 2);
    std::fprintf(stderr, "kelvane: %s not written: %s; the choice it held is kept as it was\n", p.c_str(),
                 why.c_str());
    std::fflush(stderr);
    return false;
}

// A device, a FIFO, a socket or a folder at a choice file's name (or at the
// end of a link there) is the player's, never replaced nor removed: said,
// with what it is, and nothing is written.
bool refused_choice(const fs::path& path) {
    const char* refusal = platform_write_refusal(path.c_str());
    if (!refusal) return false;
    std::fprintf(stderr, "kelvane: %s not written: %s and the choice is not kept\n", path.c_str(), refusal);
    std::fflush(stderr);
    return true;
}

}  // namespace

bool setup_write_cfg_line(const char* argv0, const char* name, const fs::path& path) {
    // Written whole through a temporary file so a failed write never leaves
    // a half-written choice behind.
    const fs::path file = setup_exe_path(argv0, name);
    if (refused_choice(file)) return false;
    std::string why;
    // An empty path leaves a lone newline, which setup_read_cfg_line reads back as no choice.
    const bool ok = cfg_replace_file(file, path.string() + "\n", &why);
    return told_write(file, ok, why);
}

// Empty text means no choice: the file is removed, or with keep_file an existing regular file is
// emptied and a missing one is not created. A file that is already gone counts as success.
bool setup_write_cfg_file(const fs::path& path, const std::string& text, bool keep_file) {
    // Comes before the removal as well, since fs::remove would delete a pipe or an empty folder of
    // that name.
    if (refused_choice(path)) return false;
    std::string why;
    if (text.empty()) {
        std::error_code ec;
        if (!keep_file) {
            if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
                return told_write(path, false, "cannot remove it (" + ec.message() + ")");
            return true;
        }
        if (!fs::is_regular_file(path, ec)) return true;
    }
    // The added newline preserves an empty last line: a set of "a" and "" arrives as "a\n" and is
    // stored as "a\n\n", which reads back as two lines. Stored without it, the file would read as
    // one line and no longer count as a set.
    const bool ok = cfg_replace_file(path, text.empty() ? text : text + "\n", &why);
    return told_write(path, ok, why);
}
