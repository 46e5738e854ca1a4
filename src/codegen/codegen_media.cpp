// The BIOS and disc chosen for generation, written as bios.cfg and disc.cfg
// into every folder whose executable may start next; the disc set of
// game.toml; a retail BIOS image found near the project.
#include "codegen/codegen.h"

#include "codegen/codegen_internal.h"
#include "config/setup_bios.h"
#include "config/setup_paths.h"
#include "host/services/hash.h"
#include "platform/file_read.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// kFolderChars limits the whole path of a cfg file, name included; a longer one is skipped without
// a message.
constexpr size_t kFolderChars = 1199;
constexpr uint64_t kCfgMaxBytes = 64 * 1024;
constexpr uint64_t kTomlMaxBytes = 4 * 1024 * 1024;

// For kCurrent an empty folder name is the right answer, while for the others it means unknown.
// Code that calls folder() therefore has to treat kCurrent apart.
enum Folder { kRoot, kCurrent, kExe, kBuild };

// The folder named `which`, or empty when it is not known.
std::string folder(Folder which) {
    const CodegenState& s = codegen_state();
    switch (which) {
    case kRoot: return s.project_root;
    case kCurrent: return "";
    case kExe: return s.exe_path.empty() ? std::string() : path_parent(s.exe_path);
    case kBuild:
        // Joining first and then taking the parent keeps a folder contained in exe_basename:
        // "build" with "bin/game" gives "build/bin".
        return s.build_dir.empty() ? std::string() : path_parent(path_join(s.build_dir, s.exe_basename));
    }
    return "";
}

// known is separate from dir because an empty dir is valid and means the current folder. Without
// the flag, an unknown folder would be written as the current one.
void write_cfg_in(const std::string& dir, bool known, const char* name, const std::string& text) {
    if (!known) return;

    const std::string path = dir.empty() ? std::string(name) : path_join(dir, name);
    if (path.size() > kFolderChars) return;
    // The current folder may hold anyone's file of that name: a cleared
    // choice empties it there (no choice) but never removes it.
    setup_write_cfg_file(path, text, dir.empty());
}

void write_cfg(std::initializer_list<Folder> where, const char* name, const std::string& text) {
    for (Folder f : where) {
        const std::string dir = folder(f);
        write_cfg_in(dir, f == kCurrent || !dir.empty(), name, text);
    }
}

// First line of a cfg file, trailing line ends, tabs and blanks removed.
std::string read_cfg_first_line(const std::string& path, bool* exists = nullptr) {
    // Reported apart from the text, so that bios_adopt_for_generate can tell an empty cfg file
    // from an absent one.
    if (exists) *exists = path_is_file(path);
    std::string text;
    if (!platform_read_text_file(path, kCfgMaxBytes, &text, nullptr)) return "";
    // Without a line break find returns npos, and substr then takes the whole text.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\t' || line.back() == ' ')) line.pop_back();
    return line.substr(0, 1099);
}

std::string cfg_path_in(Folder f) {
    const std::string dir = folder(f);
    if (f == kCurrent) return "bios.cfg";
    return dir.empty() ? std::string() : path_join(dir, "bios.cfg");
}

bool resolve(const std::string& name, std::string* out) {
    char buf[1100];
    if (!resolve_media_path(buf, sizeof buf, name.c_str())) return false;
    *out = buf;
    return true;
}

}  // namespace

// Tries the name as given, which for a relative one means the current folder, then below the
// project root, then beside the executable. The first existing file wins; out is not written when
// none exists.
bool resolve_media_path(char* out, size_t size, const char* name) {
    if (!name || !*name) return false;
    const CodegenState& s = codegen_state();
    std::vector<std::string> candidates = {name};
    if (!path_is_absolute(name)) {
        if (!s.project_root.empty()) candidates.push_back(path_join(s.project_root, name));
        if (!s.exe_path.empty()) candidates.push_back(path_join(path_parent(s.exe_path), name));
    }
    for (const std::string& c : candidates) {
        if (!path_is_file(c)) continue;
        std::error_code ec;
        fs::path full = fs::absolute(c, ec);
        // Keeps the candidate as it stands when it cannot be made absolute or the result would not
        // fit with its terminator: a 1100-byte buffer takes 1099 bytes.
        const std::string abs = (ec || full.string().size() >= size) ? c : full.lexically_normal().string();
        codegen_copy_out(out, size, abs);
        return true;
    }
    return false;
}

// A null bios leaves the earlier choice alone, while an empty one is a choice in itself: no BIOS.
// A null or empty disc leaves disc.cfg untouched.
int codegen_on_media_selected(void* user, const char* disc, const char* bios) {
    (void)user;
    CodegenState& s = codegen_state();
    if (bios) {
        s.bios_chosen = 1;
        std::string abs;
        // A path that does not resolve is treated like the empty choice, so bios.cfg is cleared as
        // well.
        s.staged_bios = (*bios && resolve(bios, &abs)) ? abs : std::string();
        write_cfg({kRoot, kCurrent, kExe, kBuild}, "bios.cfg", s.staged_bios);
    }
    if (disc && *disc) write_cfg({kRoot, kCurrent, kExe, kBuild}, "disc.cfg", disc);
    return 0;
}

// Stores up to kCodegenMaxDiscs paths for disc_set_record and writes them to disc.cfg, one per
// line. The BIOS goes through codegen_on_media_selected with a null disc, so that call does not
// write disc.cfg.
int codegen_select_disc_set(void* user, const char* const* paths, int count, const char* bios) {
    codegen_on_media_selected(user, nullptr, bios);
    if (!paths || count <= 0) return 0;
    CodegenState& s = codegen_state();
    const int n = count < kCodegenMaxDiscs ? count : kCodegenMaxDiscs;
    s.selected_disc_count = 0;
    for (int i = 0; i < n; ++i) {
        s.selected_discs[i] = std::string(paths[i] ? paths[i] : "").substr(0, 1023);
        // The count runs to the last filled slot, gaps included: "a", "", "c" gives 3, and
        // trailing empty slots do not count.
        if (!s.selected_discs[i].empty()) s.selected_disc_count = i + 1;
    }
    for (int i = n; i < kCodegenMaxDiscs; ++i) s.selected_discs[i].clear();
    if (s.selected_disc_count == 0) return 0;
    std::string joined;
    for (int i = 0; i < n; ++i) {
        const std::string& p = s.selected_discs[i];
        // Eight paths of 1023 bytes reach 7167 + 1023 + 2 = 8192 at the last step, so the limit
        // matters only if the disc count or path length is raised.
        if (joined.size() + p.size() + 2 > 8239) return 0;
        if (i > 0) joined += '\n';
        joined += p;
    }
    write_cfg({kRoot, kCurrent, kExe, kBuild}, "disc.cfg", joined);
    return 0;
}

// Reads the discs array of the [game] table with a small line scanner instead of a TOML parser.
// Both counts are zeroed first, so an unreadable file or a list of fewer than two discs leaves no
// set.
void disc_set_load() {
    CodegenState& s = codegen_state();
    s.config_disc_count = 0;
    s.disc_set_count = 0;
    std::string text;
    if (!platform_read_text_file(s.config, kTomlMaxBytes, &text, nullptr)) return;
    std::vector<std::string> found;
    bool in_game = false, in_array = false, done = false;
    size_t pos = 0;
    while (pos < text.size() && !done) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos).substr(0, 1599);
        pos = eol + 1;
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos) i = line.size();
        if (!in_array) {
            if (i == line.size() || line[i] == '#') continue;
            if (line[i] == '[') {
                // Another table header ends [game], so a discs key in a different table is not
                // taken.
                in_game = line.compare(i, 6, "[game]") == 0;
                continue;
            }
            if (!in_game || line.compare(i, 5, "discs") != 0) continue;
            size_t j = line.find_first_not_of(" \t", i + 5);
            // Requiring '=' next refuses longer keys that merely start with the same letters, such
            // as "discs_extra".
            if (j == std::string::npos || line[j] != '=') continue;
            in_array = true;
            i = j + 1;
        }
        // Starts behind the '=' on the key's own line and at the first non-blank on later ones, so
        // the array may span several lines.
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (c == ']') {
                done = true;
                break;
            }
            if (c == '#') break;
            if (c != '"') continue;
            const size_t close = line.find('"', i + 1);
            if (close == std::string::npos) break;
            const std::string value = line.substr(i + 1, close - i - 1);
            // Overlong paths and those past the eighth are dropped, while the scan goes on to the
            // closing bracket.
            if (value.size() < 1024 && found.size() < kCodegenMaxDiscs) found.push_back(value);
            // Jumping to the closing quote keeps a ']' or '#' inside a file name from ending the
            // array or the line.
            i = close;
        }
    }
    if (found.size() < 2) return;
    for (size_t k = 0; k < found.size(); ++k) {
        std::string p = found[k];
        if (!path_is_absolute(p) && !s.project_root.empty()) {
            const std::string joined = path_join(s.project_root, p);
            if (joined.size() <= 1023) p = joined;
        }
        s.config_discs[k] = p;
    }
    s.config_disc_count = static_cast<int>(found.size());
    // The entries point into config_discs, so they are built once all its strings are in place.
    // Changing one of those strings later can leave its entry dangling; numbering starts at 1.
    for (int k = 0; k < s.config_disc_count; ++k)
        s.disc_set[k] = DiscSetEntry{static_cast<uint64_t>(k + 1), nullptr, s.config_discs[k].c_str()};
    s.disc_set_count = s.config_disc_count;
}

// Goes by size and checksum alone; the file name plays no part.
bool retail_bios_check(const std::string& path) {
    std::vector<uint8_t> data;
    if (!platform_read_file(path, kBiosImageSize, &data, nullptr) || data.size() != kBiosImageSize) return false;
    return hash_crc32(data.data(), data.size()) == kSetupValidatedBiosCrc;
}

// Searches from the project root first, then from the executable's folder. The spellings are
// listed one by one because file names may be case-sensitive.
bool retail_bios_search(std::string* out) {
    const CodegenState& s = codegen_state();
    static const char* const kSub[] = {"bios", "", "system", "firmware", "kelvane/bios", "kelvane-v4/bios"};
    static const char* const kNames[] = {"SCPH1001.BIN", "scph1001.bin", "SCPH-1001.BIN",
                                         "scph-1001.bin", "SCPH1001.bin", "scph1001.BIN"};
    std::vector<std::string> bases;
    if (!s.project_root.empty()) bases.push_back(s.project_root);
    if (!s.exe_path.empty()) bases.push_back(path_parent(s.exe_path));
    for (const std::string& base : bases) {
        std::string level = base;
        // Covers the base folder and up to five parents, with 6 subfolders times 6 names, or 36
        // candidates, at each level. It ends early at the top, where a folder is its own parent.
        for (int up = 0; up < 6; ++up) {
            for (const char* sub : kSub) {
                const std::string dir = *sub ? path_join(level, sub) : level;
                for (const char* name : kNames) {
                    const std::string cand = path_join(dir, name);
                    if (!retail_bios_check(cand)) continue;
                    if (!resolve(cand, out)) *out = cand;
                    return true;
                }
            }
            const std::string parent = path_parent(level);
            if (parent == level) break;
            level = parent;
        }
    }
    return false;
}

// Looks at the staged BIOS first, then at the bios.cfg files, and searches the disk only as a last
// resort. On failure out is an empty string.
bool bios_adopt_for_generate(char* out, size_t size) {
    CodegenState& s = codegen_state();
    std::string abs;
    if (!s.staged_bios.empty() && resolve(s.staged_bios, &abs)) {
        s.staged_bios = abs;
        codegen_copy_out(out, size, abs);
        return true;
    }
    // A bios.cfg that exists but is empty or names a lost file still counts: it records an earlier
    // decision, and the search must not override it.
    bool any_cfg = false;
    for (Folder f : {kRoot, kExe, kCurrent}) {
        const std::string path = cfg_path_in(f);
        if (path.empty()) continue;
        bool exists = false;
        const std::string line = read_cfg_first_line(path, &exists);
        any_cfg = any_cfg || exists;
        if (!line.empty() && resolve(line, &abs)) {
            codegen_copy_out(out, size, abs);
            return true;
        }
    }
    std::string found;
    if (s.bios_chosen || any_cfg || !retail_bios_search(&found)) {
        codegen_copy_out(out, size, "");
        return false;
    }
    s.staged_bios = found;
    codegen_copy_out(out, size, found);
    write_cfg({kRoot, kCurrent, kExe}, "bios.cfg", found);
    codegen_log("setup adopted retail BIOS " + found);
    return true;
}

// Writes the choices where the next process may look: the successor's folder, the current one and
// the project root.
void relaunch_persist_media(const char* successor_path, const char* disc) {
    CodegenState& s = codegen_state();
    const std::string successor = (successor_path && *successor_path) ? path_parent(successor_path) : "";
    const bool have_successor = successor_path && *successor_path;
    auto write_three = [&](const char* name, const std::string& text) {
        write_cfg_in(successor, have_successor, name, text);
        write_cfg({kCurrent, kRoot}, name, text);
    };
    if (disc && *disc) write_three("disc.cfg", disc);

    std::string bios;
    if (!s.staged_bios.empty() && resolve(s.staged_bios, &bios)) {
        // the staged choice
    } else if (s.bios_chosen) {
        // Reached when the player chose no BIOS or the staged file has vanished. The old entries
        // are cleared, in the build folder too, so that the successor does not pick up a stale
        // path.
        write_three("bios.cfg", "");
        write_cfg({kBuild}, "bios.cfg", "");
        return;
    } else {
        // With nothing staged or chosen in this process, an earlier bios.cfg is carried over, the
        // current folder before the project root. If it names no existing file, the cfg files stay
        // as they are.
        std::string line = read_cfg_first_line("bios.cfg");
        if (line.empty() && !s.project_root.empty()) line = read_cfg_first_line(path_join(s.project_root, "bios.cfg"));
        if (line.empty() || !resolve(line, &bios)) return;
    }
    s.staged_bios = bios;
    write_three("bios.cfg", bios);
}
