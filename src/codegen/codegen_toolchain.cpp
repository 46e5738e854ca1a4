// Where the cmake/compiler pack of the "cmake-clang-v1" family is looked for,
// the project's current-pack record, and the probes that decide whether a
// pack is usable. A pack here holds "bin/cmake" and the compiler driver
// "bin/cc", which links by itself.
#include "codegen/codegen.h"

#include "codegen/codegen_internal.h"
#include "platform/file_read.h"
#include "platform/file_write.h"
#include "platform/process.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Joined to each base folder except TOVRIN_TOOLCHAIN_CACHE, which is taken as the cache folder
// itself. HOME=/home/u, for example, gives /home/u/.local/share/tovrin/toolchains/cmake-clang-v1.
constexpr const char* kFamily = "toolchains/cmake-clang-v1";
constexpr size_t kPathChars = 1099;

// An empty variable counts as unset. The pointer belongs to the environment, so copy the text
// before anything calls setenv on the same name, as toolchain_activate does.
const char* env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// may be.
bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool probe_ok(const std::vector<std::string>& argv) {
    ProcessOptions opts;
    opts.argv = argv;
    opts.output = ProcessOptions::Output::Null;
    return platform_process_run(opts, nullptr, 30000).ok();
}

}  // namespace

// ---- cache folders ---------------------------------------------------------

int toolchain_cache_candidates(std::vector<std::string>* out, int capacity) {
    // The order of the add calls is the order of preference. At most 8 entries can arise (1 + 1 +
    // 2 + 2 + 2), so the 12 that callers pass cuts nothing. The capacity applies before duplicates
    // are dropped.
    std::vector<std::string> list;
    auto add = [&](const std::string& p) {
        if (static_cast<int>(list.size()) < capacity) list.push_back(p);
    };
    if (const char* v = env_nonempty("TOVRIN_TOOLCHAIN_CACHE")) add(v);
    if (const char* v = env_nonempty("TOVRIN_DATA_HOME")) add(path_join(v, kFamily));
    if (const char* v = env_nonempty("LOCALAPPDATA")) {
        add(path_join(v, std::string("tovrin/") + kFamily));
        add(path_join(v, std::string("kelvane/") + kFamily));
    }
    if (const char* v = env_nonempty("XDG_DATA_HOME")) {
        add(path_join(v, std::string("tovrin/") + kFamily));
        add(path_join(v, std::string("kelvane/") + kFamily));
    }
    if (const char* v = env_nonempty("HOME")) {
        add(path_join(v, std::string(".local/share/tovrin/") + kFamily));
        add(path_join(v, std::string(".local/share/kelvane/") + kFamily));
    }
    out->clear();
    // The first of two equal folders wins. With HOME=/home/u and
    // XDG_DATA_HOME=/home/u/.local/share both pairs are the same, so the HOME pair is dropped.
    for (const std::string& p : list) {
        bool seen = false;
        for (const std::string& q : *out) seen = seen || iequal(p, q);
        if (!seen) out->push_back(p);
    }
    return static_cast<int>(out->size());
}

// Picks the one folder that installs and pruning work on, while lookups go through all candidates.
// The text "tovrin" may stand anywhere in the path. The fallback to the first candidate is reached
// only when no path contains it, which needs LOCALAPPDATA, XDG_DATA_HOME and HOME all unset or
// empty.
bool toolchain_cache_root(std::string* out) {
    std::vector<std::string> c;
    if (toolchain_cache_candidates(&c, 12) == 0) return false;
    for (const std::string& p : c)
        if (p.find("tovrin") != std::string::npos) {
            *out = p;
            return true;
        }
    *out = c[0];
    return true;
}

// Builds the path only; whether the entry exists is not checked.
bool toolchain_cache_latest(std::string* out) {
    std::string root;
    if (!toolchain_cache_root(&root)) return false;
    *out = path_join(root, "latest");
    return true;
}

// ---- packs -----------------------------------------------------------------

bool toolchain_is_pack(const std::string& dir) { return !dir.empty() && path_is_file(path_join(dir, "bin/cmake")); }

// Looks for bin/cmake in the folder itself, then one level down: /t with /t/p/bin/cmake gives
// "/t/p/bin". The result is written only on success, which lets toolchain_find_bin pass the same
// output through several attempts.
bool toolchain_bin_under(const std::string& dir, std::string* bin_out) {
    if (!path_is_dir(dir)) return false;
    const std::string bin = path_join(dir, "bin");
    if (path_is_file(path_join(bin, "cmake"))) {
        *bin_out = bin;
        return true;
    }
    std::error_code ec;
    std::vector<std::string> subs;
    // The error_code forms keep an unreadable folder from throwing; the loop just ends. An error
    // left by is_directory does not stop it, since increment sets the code anew.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Dot names are passed over, so the installer's ".staging-host" folder is not taken for a
        // pack. A link to a folder counts as a folder here.
        if (name.empty() || name[0] == '.' || !it->is_directory(ec)) continue;
        subs.push_back(name);
    }
    // The first match in directory order wins. That order comes from the filesystem and says
    // nothing about which version is newer.
    for (const std::string& name : subs) {
        const std::string sub_bin = path_join(path_join(dir, name), "bin");
        if (sub_bin.size() > kPathChars) continue;
        if (path_is_file(path_join(sub_bin, "cmake"))) {
            *bin_out = sub_bin;
            return true;
        }
    }
    return false;
}

// Gives the folder above bin rather than bin itself, for callers that link, copy or read the
// version record. If /t holds only /t/p/bin/cmake, the result is /t/p.
bool toolchain_pack_root(const std::string& dir, std::string* out) {
    if (toolchain_is_pack(dir)) {
        *out = dir;
        return true;
    }
    std::string bin;
    if (!toolchain_bin_under(dir, &bin)) return false;
    const std::string root = path_parent(bin);
    if (!toolchain_is_pack(root)) return false;
    *out = root;
    return true;
}

// Needs a project root; the marker functions test for an empty one before they use this path.
std::string toolchain_marker_path() { return path_join(codegen_state().project_root, "toolchain/.kelvane-bin"); }

// Reads the bin folder stored by toolchain_marker_write. Only the first line counts, and trailing
// blanks and a carriage return are cut off.
bool toolchain_marker_read(std::string* bin_out) {
    if (codegen_state().project_root.empty()) return false;
    std::string text;
    if (!platform_read_text_file(toolchain_marker_path(), 4096, &text, nullptr)) return false;
    // Without a newline, find gives npos and substr then takes the whole text.
    const size_t nl = text.find('\n');
    std::string line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // A marker that names a deleted or moved pack is treated as absent, so the search goes on to
    // the next place.
    if (line.empty() || !path_is_dir(line) || !path_is_file(path_join(line, "cmake"))) return false;
    *bin_out = line;
    return true;
}

bool toolchain_system_bin(std::string* out) {
    // The machine's own tools count as a toolchain: the first folder on PATH
    // that holds both cmake and cc.
    const char* path = std::getenv("PATH");
    if (!path) return false;
    const std::string list = path;
    size_t start = 0;
    // The bound is "<=" so that an empty last entry is also visited. For "/a:/b" (5 characters)
    // start runs 0, 3, 6 and the loop ends.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string dir = list.substr(start, end - start);
        start = end + 1;
        // Empty and relative entries depend on the current folder and are skipped, as are those
        // that codegen_path_entry_added reports.
        if (dir.empty() || dir[0] != '/' || codegen_path_entry_added(dir)) continue;
        const std::string cmake = path_join(dir, "cmake");
        if (path_is_file(cmake) && ::access(cmake.c_str(), X_OK) == 0) {
            const std::string cc = path_join(dir, "cc");
            // The first executable cmake decides. If its folder has no executable cc, the search
            // ends here and later folders are not tried.
            if (!path_is_file(cc) || ::access(cc.c_str(), X_OK) != 0) return false;
            *out = dir;
            return true;
        }
    }
    return false;
}

// Compares the text of the paths, so the same folder reached through another spelling does not
// match. Callers use this to waive the minimum version.
bool toolchain_is_system_bin(const std::string& bin) {
    std::string sys;
    return !bin.empty() && toolchain_system_bin(&sys) && sys == bin;
}

// The order here is the order of precedence: the pack activated in this process, the folder
// variables, the project's marker, its toolchain folder, the caches, and last the machine's own
// tools. The activated pack is checked on disk again because it may have been removed since.
bool toolchain_find_bin(std::string* out) {
    CodegenState& s = codegen_state();
    if (!s.activated_bin.empty() && path_is_dir(s.activated_bin) &&
        path_is_file(path_join(s.activated_bin, "cmake"))) {
        *out = s.activated_bin;
        return true;
    }
    for (const char* var : {"TOVRIN_TOOLCHAIN_DIR", "KELVANE_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "QDX_TOOLCHAIN_DIR"})
        if (const char* v = env_nonempty(var))
            if (toolchain_bin_under(v, out)) return true;
    if (toolchain_marker_read(out)) return true;
    if (!s.project_root.empty() && toolchain_bin_under(path_join(s.project_root, "toolchain"), out)) return true;
    std::vector<std::string> cands;
    toolchain_cache_candidates(&cands, 12);
    // In each cache "latest" comes first, then "offline", the tag version_tag gives a pack without
    // a version, then whatever folder lies directly in the cache.
    for (const std::string& c : cands)
        for (const std::string& d : {path_join(c, "latest"), path_join(c, "offline"), c})
            if (toolchain_bin_under(d, out)) return true;
    return toolchain_system_bin(out);
}

bool cmake_find(std::string* out) {
    // CMAKE overrides the pack's own cmake, but a value that names no file is ignored rather than
    // reported.
    if (const char* v = env_nonempty("CMAKE"))
        if (path_is_file(v)) {
            *out = v;
            return true;
        }
    std::string bin;
    if (toolchain_find_bin(&bin) && path_is_file(path_join(bin, "cmake"))) {
        *out = path_join(bin, "cmake");
        return true;
    }
    char name[64];
    if (where_find("cmake", name, sizeof name)) {
        *out = name;
        return true;
    }
    return false;
}

// ---- probes ----------------------------------------------------------------

bool toolchain_clang_probe(const std::string& bin) {
    // Asking for the version does not touch headers, libraries or the linker, so a tiny program is
    // compiled and linked as well. The program is not run; only the compiler's result counts.
    const std::string cc = path_join(bin, "cc");
    if (!path_is_file(cc)) return false;
    if (!probe_ok({cc, "--version"})) return false;
    std::error_code ec;
    std::string tmp = fs::temp_directory_path(ec).string();
    if (ec || tmp.empty() || tmp.size() > 511) return false;
    // A folder of its own: names in the shared temporary folder can be
    // taken (or planted as links) by anyone.
    std::string dir = path_join(tmp, "kelvane-tc-probe-XXXXXX");
    // mkdtemp writes the chosen name over the X characters in place, so from here on dir holds the
    // real folder, open to this user only.
    if (!::mkdtemp(dir.data())) return false;
    const std::string src = path_join(dir, "probe.c");
    const std::string exe = path_join(dir, "probe");
    if (!platform_replace_file(src, std::string("int main(void){return 0;}\n"))) {
        fs::remove_all(dir, ec);
        return false;
    }
    ProcessOptions opts;
    opts.argv = {cc, src, "-o", exe};
    opts.output = ProcessOptions::Output::Null;
    const char* old_path = std::getenv("PATH");
    // The pack's bin goes first so that helpers looked up by name come from the same pack. With no
    // PATH the value is bin alone, because a trailing colon would add the current folder.
    opts.env.push_back({"PATH", bin + (old_path ? std::string(":") + old_path : std::string())});
    const bool ok = platform_process_run(opts, nullptr, 60000).ok();
    fs::remove_all(dir, ec);
    return ok;
}

// The cheap version call comes first, so the compile step is reached only when cmake starts.
bool toolchain_smoke_test(const std::string& bin) {
    const std::string cmake = path_join(bin, "cmake");
    if (!path_is_file(cmake) || !probe_ok({cmake, "--version"})) return false;
    return toolchain_clang_probe(bin);
}

// Does not return null. An empty result means no minimum: "0", "off" and "none" give it, in any
// case.
const char* toolchain_min_version() {
    const char* v = env_nonempty("TOVRIN_TOOLCHAIN_MIN_VERSION");
    if (!v) return "1.0.14";
    const std::string s = v;
    if (s == "0" || iequal(s, "off") || iequal(s, "none")) return "";
    return v;
}

bool toolchain_read_version(const std::string& pack_root, std::string* out, size_t max_chars) {
    return toolchain_read_version_head(path_join(pack_root, "tovrin-toolchain.json"), 4095, out, max_chars);
}

bool toolchain_read_version_head(const std::string& path, size_t head, std::string* out, size_t max_chars) {
    // Only the head of the record matters; a larger file is read in part.
    const int fd = platform_open_regular(path, uint64_t(1) << 30, nullptr, nullptr);
    if (fd < 0) return false;
    std::string text(head, '\0');
    const int64_t n = platform_pread_all(fd, text.data(), head, 0);
    ::close(fd);
    if (n < 0) return false;
    // The file may be shorter than head; without this the zero bytes of the buffer would be
    // searched too.
    text.resize(static_cast<size_t>(n));
    return toolchain_version_from_json(text, out, max_chars);
}

// A text search, not a JSON parser: it takes the first "version" key at any depth and expects a
// string value without escapes. Adding 9 steps over the key and its quotes. In {"version":
// "1.0.20"} the key is at 1, the value's quotes are at 12 and 19, and the 6 characters between are
// returned, cut to max_chars.
bool toolchain_version_from_json(const std::string& text, std::string* out, size_t max_chars) {
    const size_t key = text.find("\"version\"");
    if (key == std::string::npos) return false;
    const size_t open = text.find('"', key + 9);
    if (open == std::string::npos) return false;
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos || close == open + 1) return false;
    *out = text.substr(open + 1, std::min(close - open - 1, max_chars));
    return true;
}

// Compares number by number and gives -1, 0 or 1, with null read as empty text. "1.0.9" is below
// "1.0.14" because 9 < 14, "1.0" is below "1.0.0" because it has fewer parts, and "1.0.14-rc1"
// equals "1.0.14" because the dash ends the text.
int version_compare(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    // The letter is dropped only before a digit, so "v1.2" equals "1.2".
    auto skip_v = [](const char*& p) {
        if ((*p == 'v' || *p == 'V') && std::isdigit(static_cast<unsigned char>(p[1]))) ++p;
    };
    skip_v(a);
    skip_v(b);
    bool a_stopped = false, b_stopped = false;
    for (;;) {
        auto run = [](const char*& p, bool& stopped, bool* had) {
            unsigned long long n = 0;
            *had = false;
            if (stopped) return n;
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                n = n * 10 + static_cast<unsigned>(*p - '0');
                ++p;
                *had = true;
            }
            return n;
        };
        bool ha, hb;
        const unsigned long long na = run(a, a_stopped, &ha);
        const unsigned long long nb = run(b, b_stopped, &hb);
        // Both texts ran out together with all earlier numbers equal.
        if (!ha && !hb) return 0;
        if (na != nb) return na < nb ? -1 : 1;
        if (!ha && hb) return -1;
        auto dot = [](const char*& p, bool& stopped) {
            if (stopped) return;
            if (*p == '.') ++p;
            else stopped = true;  // any other character ends this text
        };
        dot(a, a_stopped);
        dot(b, b_stopped);
        // The numbers were equal but b has no part here, so a is the longer one. The loop goes on
        // only while both have digits, which makes it end.
        if (!hb) return 1;
    }
}

// Judges the text of the path alone, without touching the disk. "/c/latest" and "/c/latest/bin/"
// match, "/c/latest/p/bin" does not.
bool toolchain_is_latest_entry(const std::string& path) {
    std::string p = path;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    auto last = [](const std::string& s) {
        const size_t cut = s.find_last_of("/\\");
        return cut == std::string::npos ? s : s.substr(cut + 1);
    };
    if (last(p) == "latest") return true;
    if (last(p) != "bin") return false;
    const size_t cut = p.find_last_of("/\\");
    return cut != std::string::npos && last(p.substr(0, cut)) == "latest";
}

bool toolchain_ready() {
    CodegenState& s = codegen_state();
    std::string cmake;
    if (!cmake_find(&cmake)) return false;
    s.cmake = cmake.substr(0, 511);
    // A bare name counts only when the file is in the current folder.
    if (!path_is_file(cmake) || !probe_ok({cmake.find('/') == std::string::npos ? "./" + cmake : cmake, "--version"}))
        return false;
    // The bin folder is searched for only when none is recorded. After a pack changes,
    // forget_current must clear it or the old one is judged again.
    if (s.toolchain_bin.empty()) {
        std::string bin;
        if (!toolchain_find_bin(&bin)) return false;
        s.toolchain_bin = bin.substr(0, 1399);
    }
    const std::string pack = path_parent(s.toolchain_bin);
    // The machine's own tools carry no pack version.
    const std::string min = toolchain_is_system_bin(s.toolchain_bin) ? "" : toolchain_min_version();
    if (!min.empty()) {
        std::string version;
        // With a minimum in force, a pack without a readable version record is not ready.
        if (!toolchain_read_version(pack, &version, 63) || version.empty()) return false;
        if (version_compare(version.c_str(), min.c_str()) < 0) return false;
    }
    // This tests the cmake inside the bin folder, which can differ from the one probed above when
    // CMAKE is set.
    return toolchain_smoke_test(s.toolchain_bin);
}
