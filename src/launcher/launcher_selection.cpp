// The choice files and the multi-disc set. The files are one value a line
// (the disc set's disc.cfg one path a line) and are written whole through
// the project's one writer, so a reader never sees half a choice.
#include "launcher/launcher_selection.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "config/setup_paths.h"
#include "launcher/launcher_model.h"
#include "platform/file_read.h"

namespace fs = std::filesystem;

namespace {

// Keeps the selected disc, the media path and the per-disc paths in step, then writes the choice
// to files and reports it to the host. Path lookups go through disc_set_path, where the player's
// own path wins over the set's; existence tests, name matching, discovery and output build on it.
// Selecting or assigning ends in media_select, and the sync turns media_path back into a disc
// index or stores it as the current disc's path. A null model or bad index gives a neutral value
// or does nothing.
constexpr size_t kDiscListBytes = 4159;
constexpr size_t kCfgPathLimit = 1100;
constexpr size_t kRelaunchFolderLimit = 1024;

bool valid_disc(const LauncherModel* m, int i) { return m && i >= 0 && i < m->disc_count; }

const char* after_last_separator(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// One folder the choice files go to. The current folder is written as bare
// names and never loses a file to an empty value (a disc.cfg there may be
// anyone's); the program's own folders drop a choice that was cleared.
struct CfgFolder {
    std::string prefix;  // "" for the current folder, else the folder and a separator
    bool may_remove;
};

// An empty folder must stay empty: it stands for the current folder, and adding a separator would
// turn it into the root.
std::string folder_prefix(std::string folder) {
    if (folder.empty()) return folder;
    if (folder.back() != '/' && folder.back() != '\\') folder += '/';
    return folder;
}

// Compares what the file system resolves, not the spelling, so "" and "./" count as one folder. If
// either cannot be examined the two count as different, and the error lands in ec instead of being
// thrown.
bool same_folder(const std::string& a, const std::string& b) {
    std::error_code ec;
    const fs::path pa = a.empty() ? fs::path(".") : fs::path(a);
    const fs::path pb = b.empty() ? fs::path(".") : fs::path(b);
    return fs::equivalent(pa, pb, ec) && !ec;
}

std::vector<CfgFolder> cfg_folders(const LauncherModel* m) {
    std::vector<CfgFolder> own;
    own.push_back({folder_prefix(setup_exe_dir(setup_host_argv0.empty() ? nullptr : setup_host_argv0.c_str()).string()),
                   true});
    const char* relaunch = m->relaunch_path;
    // The search starts at the second character, so "/game" yields no separator and adds no
    // folder.
    if (relaunch[0] && relaunch[1]) {
        const char* sep = nullptr;
        for (const char* p = relaunch + 1; *p; ++p)
            if (*p == '/' || *p == '\\') sep = p;
        if (sep && static_cast<size_t>(sep - relaunch) < kRelaunchFolderLimit) {
            // The separator is kept, so dir serves directly as a prefix: "/opt/game/run" gives
            // "/opt/game/".
            const std::string dir(relaunch, static_cast<size_t>(sep - relaunch) + 1);
            if (!same_folder(dir, own.front().prefix)) own.push_back({dir, true});
        }
    }
    std::vector<CfgFolder> all;
    bool current_is_own = false;
    // When one of the program's own folders is the current one, the bare-name entry is left out.
    // The files are then written there once, and under the rule that allows removal.
    for (const CfgFolder& f : own) current_is_own = current_is_own || same_folder("", f.prefix);
    if (!current_is_own) all.push_back({"", false});
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

void write_choice(const CfgFolder& folder, const char* name, const std::string& value) {
    const std::string path = folder.prefix + name;
    // Skips this one file only; the caller goes on with the other names and folders.
    if (path.size() >= kCfgPathLimit) return;
    // Empty means no choice: the file goes, except in a folder that is not
    // the program's own, where it is only emptied.
    setup_write_cfg_file(path, value, !folder.may_remove);
}

}  // namespace

// Decides by really opening the file, so one that is present but cannot be opened counts as
// missing. The size and the error text are dropped.
bool media_file_opens(const char* path) {
    if (!path || !path[0]) return false;
    uint64_t size = 0;
    std::string error;
    const PlatformFd fd(platform_open_regular(path, UINT64_MAX, &size, &error));
    return fd.get() >= 0;
}

int disc_set_count(const LauncherModel* m) { return m ? m->disc_count : 0; }

int disc_set_number(const LauncherModel* m, int i) {
    if (!valid_disc(m, i)) return 0;
    const uint64_t n = m->disc_set[i].number;
    // The upper bound also keeps the cast within int. An entry at index 2 with number 0 becomes
    // disc 3.
    return n > 0 && n <= 1000000 ? static_cast<int>(n) : i + 1;
}

const char* disc_set_label(LauncherModel* m, int i) {
    if (!valid_disc(m, i)) return "";
    const char* label = m->disc_set[i].label;
    if (label && label[0])
        text_copy(m->disc_labels[i], sizeof m->disc_labels[i], label);
    else
        std::snprintf(m->disc_labels[i], sizeof m->disc_labels[i], "Disc %d", disc_set_number(m, i));
    // The text lives in the model, so the pointer outlasts the call, but the next call for the
    // same disc writes it anew.
    return m->disc_labels[i];
}

// The pointer may aim into disc_paths[i], so a later write to that slot changes the text under it.
// Callers that go on to media_select copy it first.
const char* disc_set_path(const LauncherModel* m, int i) {
    if (!valid_disc(m, i)) return "";
    if (m->disc_paths[i][0]) return m->disc_paths[i];
    return m->disc_set[i].path ? m->disc_set[i].path : "";
}

bool disc_set_exists(const LauncherModel* m, int i) { return media_file_opens(disc_set_path(m, i)); }

const char* disc_set_file_name(const LauncherModel* m, int i) {
    if (!valid_disc(m, i) || !m->disc_set[i].path) return "";
    return after_last_separator(m->disc_set[i].path);
}

int disc_set_current(const LauncherModel* m) {
    if (!m || m->disc_count <= 0) return -1;
    // Clamping makes the result usable as an index even while disc_index is out of range: -1 with
    // three discs gives 0.
    return std::clamp(m->disc_index, 0, m->disc_count - 1);
}

int disc_set_found_count(const LauncherModel* m) {
    int n = 0;
    // Tries to open each disc's file on every call, so the count reflects the disk at that moment
    // and costs more with a larger set.
    for (int i = 0; i < disc_set_count(m); ++i) n += disc_set_exists(m, i) ? 1 : 0;
    return n;
}

void disc_set_select(LauncherModel* m, int i) {
    if (!valid_disc(m, i) || i == m->disc_index) return;
    // The index moves before media_select, because the sync prefers the slot that disc_index names
    // when discs share a file name.
    m->disc_index = i;
    // media_select may rewrite disc_paths[i] (the sync); select from a copy.
    const std::string path = disc_set_path(m, i);
    media_select(m, path.c_str());
}

void disc_set_assign_path(LauncherModel* m, int i, const char* path) {
    if (!valid_disc(m, i)) return;
    text_copy(m->disc_paths[i], sizeof m->disc_paths[i], path);
    // Only the current disc's path is also the active media. If the player's path was emptied,
    // disc_set_path falls back to the set's own, and that gets selected.
    if (i == disc_set_current(m)) {
        const std::string chosen = disc_set_path(m, i);
        media_select(m, chosen.c_str());
    }
}

size_t media_stem_lower(const char* path, char* out, size_t out_size) {
    if (!out || out_size == 0) return 0;
    out[0] = '\0';
    if (!path) return 0;
    const char* name = after_last_separator(path);
    size_t len = std::strlen(name);
    const char* dot = std::strrchr(name, '.');
    if (dot && dot != name) len = static_cast<size_t>(dot - name);
    // Longer names are cut, and the cut length is returned. Two names that agree up to the cut
    // therefore give the same stem.
    len = std::min(len, out_size - 1);
    for (size_t k = 0; k < len; ++k)
        out[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[k])));
    out[len] = '\0';
    return len;
}

void disc_set_sync_index(LauncherModel* m) {
    if (!m) return;
    // Returns before the last line, so without discs the saved selected_disc keeps its value.
    if (m->disc_count <= 0) {
        m->disc_index = -1;
        return;
    }
    if (m->disc_index < 0 || m->disc_index >= m->disc_count) m->disc_index = 0;
    if (m->media_path_set) {
        // The disc's own file first, the selected slot before the others:
        // discs of a set may share a name (demo.cue beside demo.iso), and a
        // file picked for one disc must not move the selection to another.
        // A namesake (the sheet of a picked track) counts only after that,
        // the selected slot's first; another slot's takes the selection
        // only while the selected disc's own file is there, as a file
        // chosen (or saved) for a missing disc is that disc's.
        const int selected = m->disc_index;
        int found = std::strcmp(disc_set_path(m, selected), m->media_path) == 0 ? selected : -1;
        for (int i = 0; i < m->disc_count && found < 0; ++i)
            if (std::strcmp(disc_set_path(m, i), m->media_path) == 0) found = i;
        char want[128], have[128];
        media_stem_lower(m->media_path, want, sizeof want);
        const auto namesake = [&](int i) {
            media_stem_lower(disc_set_path(m, i), have, sizeof have);
            // An empty stem matches nothing; otherwise an empty media path would match a disc that
            // has no path.
            return want[0] && std::strcmp(want, have) == 0;
        };
        if (found < 0 && namesake(selected)) found = selected;
        // With a/demo1.cue selected and a/demo2.cue in slot 1, a media path of b/DEMO2.bin has the
        // stem "demo2" and moves the index to 1, provided a/demo1.cue opens. If it does not, the
        // file is stored as slot 0's path below.
        for (int i = 0; i < m->disc_count && found < 0 && disc_set_exists(m, selected); ++i)
            if (namesake(i)) found = i;
        if (found >= 0)
            m->disc_index = found;
        else
            text_copy(m->disc_paths[m->disc_index], sizeof m->disc_paths[m->disc_index], m->media_path);
    }
    m->settings.selected_disc = disc_set_number(m, disc_set_current(m));
}

int disc_name_renumber(const char* source, const char* token, bool with_space, int from, int to, char* out,
                       size_t out_size) {
    if (!source || !token || !out || out_size == 0) return 0;
    char digits_from[16], digits_to[16];
    std::snprintf(digits_from, sizeof digits_from, "%d", from);
    std::snprintf(digits_to, sizeof digits_to, "%d", to);
    const size_t token_len = std::strlen(token);
    const size_t from_len = std::strlen(digits_from);
    const size_t to_len = std::strlen(digits_to);
    // For "Disc 1" with a space this is 4 + 1 + 1 = 6. The token and space are copied from the
    // source, then the new digits follow.
    const size_t match_len = token_len + (with_space ? 1 : 0) + from_len;
    const size_t src_len = std::strlen(source);
    size_t o = 0;
    int replaced = 0;
    auto put = [&](const char* p, size_t n) {
        // The extra byte is kept for the terminator written after the loop.
        if (o + n + 1 > out_size) return false;
        std::memcpy(out + o, p, n);
        o += n;
        return true;
    };
    for (size_t i = 0; i < src_len;) {
        // An empty token never matches, and the length test keeps the comparisons below inside
        // source.
        bool match = token_len > 0 && i + match_len <= src_len;
        for (size_t k = 0; match && k < token_len; ++k)
            match = std::tolower(static_cast<unsigned char>(source[i + k])) ==
                    std::tolower(static_cast<unsigned char>(token[k]));
        if (match && with_space) match = source[i + token_len] == ' ';
        if (match) match = std::memcmp(source + i + match_len - from_len, digits_from, from_len) == 0;
        // Without this, renumbering 1 to 2 would turn "Disc 12" into "Disc 22".
        if (match && i + match_len < src_len) match = !std::isdigit(static_cast<unsigned char>(source[i + match_len]));
        if (match) {
            // On this return out may hold an unterminated part, so a caller must check the count
            // before reading it.
            if (!put(source + i, token_len + (with_space ? 1 : 0)) || !put(digits_to, to_len)) return 0;
            ++replaced;
            i += match_len;
        } else {
            if (!put(source + i, 1)) return 0;
            ++i;
        }
    }
    out[o] = '\0';
    return replaced;
}

int disc_set_discover(LauncherModel* m) {
    if (!m || m->disc_count < 2) return 0;
    int tpl = -1;
    for (int i = 0; i < m->disc_count && tpl < 0; ++i)
        if (disc_set_exists(m, i)) tpl = i;
    if (tpl < 0) return 0;
    const std::string tpl_path = disc_set_path(m, tpl);
    const int tpl_number = disc_set_number(m, tpl);
    int found = 0;
    for (int j = 0; j < m->disc_count; ++j) {
        // Skips the template, discs whose file already opens, and a disc with the template's
        // number, whose renumbered name would be the template's own file.
        if (j == tpl || disc_set_exists(m, j) || disc_set_number(m, j) == tpl_number) continue;
        bool located = false;
        // Tries "disc 1", "disc1", "cd 1" and "cd1" in that order, and the first file that opens
        // wins. The break leaves just the inner loop, so located also stops the next token.
        for (const char* token : {"disc", "cd"})
            for (bool with_space : {true, false}) {
                if (located) break;
                char candidate[kLauncherPathBytes];
                // With no replacement the candidate equals the template's path, which does open,
                // so without this test disc j would be given the template's file.
                if (disc_name_renumber(tpl_path.c_str(), token, with_space, tpl_number, disc_set_number(m, j),
                                       candidate, sizeof candidate) <= 0 ||
                    !media_file_opens(candidate))
                    continue;
                text_copy(m->disc_paths[j], sizeof m->disc_paths[j], candidate);
                located = true;
                ++found;
                if (j == disc_set_current(m)) media_select(m, candidate);
            }
    }
    return found;
}

bool patch_prepare_for_play(LauncherModel* m) {
    if (!m) return false;
    m->effective_media_path[0] = '\0';
    return true;
}

void selection_files_write(LauncherModel* m) {
    if (!m) return;
    const std::string media = m->media_path;
    // Without a required BIOS the value is empty, so write_choice clears bios.cfg instead of
    // leaving an old choice.
    const std::string bios = m->bios_required ? m->settings.bios_path : "";
    std::string disc = media;
    if (m->disc_count >= 2) {
        std::string list;
        bool fits = true;
        for (int i = 0; i < m->disc_count && fits; ++i) {
            // A disc without a path still adds its line break, so a line's position keeps telling
            // which disc it is.
            const std::string p = disc_set_path(m, i);
            const size_t add = (i ? 1 : 0) + p.size();
            // The list may reach 4157 bytes. One that would grow past that is dropped whole, and
            // disc.cfg gets the media path alone.
            if (list.size() + add + 2 > kDiscListBytes) fits = false;
            else list += (i ? "\n" : "") + p;
        }
        if (fits && disc_set_found_count(m) > 0) disc = list;
    }
    for (const CfgFolder& f : cfg_folders(m)) {
        write_choice(f, "rom.cfg", media);
        write_choice(f, "disc.cfg", disc);
        write_choice(f, "bios.cfg", bios);
    }
    // The host hears of every choice; the set goes whole, disc by disc.
    if (m->disc_count > 1 && m->select_disc_set) {
        // The pointers aim into these local strings, so they are valid only during the callback.
        // The cap on n keeps a larger disc_count from running past both arrays.
        std::string paths[kModelMaxDiscs];
        const char* ptrs[kModelMaxDiscs];
        const int n = std::min(m->disc_count, kModelMaxDiscs);
        for (int i = 0; i < n; ++i) {
            paths[i] = disc_set_path(m, i);
            ptrs[i] = paths[i].c_str();
        }
        m->select_disc_set(m->media_user_data, ptrs, n, bios.c_str());
    } else if (m->on_media_selected) {
        m->on_media_selected(m->media_user_data, media.c_str(), bios.c_str());
    }
}
