/*
 * Reads cue sheets and decides what to mount for a path the user picked. disc_parse_cue turns the
 * text into files and tracks, resolving each name on disk as it goes, and the later checks rely on
 * the flags it stored. The two finders link a sheet and an image in either direction.
 * disc_resolve_mount combines them: a usable sheet is mounted itself, a broken one gives way to an
 * image, and an image gives way to a sheet that names it. File system errors in the path checks
 * here count as "no" and are not thrown.
 */
#include "devices/disc_cue.h"

#include "platform/file_read.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

namespace {

// Works byte for byte, so a position found in the result is also valid in the original line. The
// cast matters because toupper is undefined for negative char values.
std::string upper_bytes(const std::string& s) {
    std::string u = s;
    for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// First whitespace-delimited token at or after pos; npos start when none.
std::string token_after(const std::string& line, size_t pos, size_t* start = nullptr) {
    size_t i = pos;
    while (i < line.size() && is_space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    if (start) *start = (i < line.size()) ? i : std::string::npos;
    return line.substr(i < line.size() ? i : line.size(), j - i);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Entries of a folder in the order the file system gives them; empty on error.
std::vector<fs::path> folder_entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    // A failure partway through ends the walk but keeps the entries gathered so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

// One missing or non-BINARY file disqualifies the whole sheet, even if another entry names the
// image.
bool sheet_names_image(const CueSheet& sheet, const fs::path& image) {
    if (!disc_cue_usable(sheet)) return false;
    for (const auto& f : sheet.files)
        if (disc_paths_same_file(f.resolved_path, image)) return true;
    return false;
}

}  // namespace

bool disc_str_iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool disc_is_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The extension is given with its dot, and case is ignored. A null one matches only paths that
// have no extension.
bool disc_path_has_ext(const fs::path& path, const char* ext) {
    return disc_str_iequal(path.extension().string(), ext ? ext : "");
}

bool disc_path_is_image(const fs::path& path) {
    return disc_path_has_ext(path, ".bin") || disc_path_has_ext(path, ".img") ||
           disc_path_has_ext(path, ".iso") || disc_path_has_ext(path, ".car");
}

// Splits at both kinds of slash on every platform, so a Windows-style path still gives a short
// name for messages. The root is never part of the result: where "C:" is a root name, "C:game.bin"
// gives "game.bin".
std::string disc_path_filename(const fs::path& path) {
    std::string s = path.string();
    size_t root = path.root_path().string().size();
    size_t pos = s.find_last_of("/\\");
    if (pos == std::string::npos || pos + 1 < root) return s.substr(std::min(root, s.size()));
    return s.substr(pos + 1);
}

fs::path disc_path_absolute(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs;
}

// When both paths exist the file system decides, so links and different spellings of one file
// match. Otherwise only the normalized text is compared, case included: "a/./b.bin" equals
// "a/b.bin".
bool disc_paths_same_file(const fs::path& a, const fs::path& b) {
    if (path_exists(a) && path_exists(b)) {
        std::error_code ec;
        bool same = fs::equivalent(a, b, ec);
        if (!ec) return same;
    }
    return a.lexically_normal() == b.lexically_normal();
}

// Expects pos just after the FILE keyword. A quoted name may hold spaces: "Game (Track 1).bin"
// BINARY gives that whole name and the type BINARY. An unquoted name ends at the first whitespace.
// An empty or unclosed quoted name fails and leaves the outputs untouched, while a missing type
// succeeds with an empty string.
bool disc_cue_parse_file_line(const std::string& line, size_t pos, std::string* name,
                              std::string* type) {
    if (pos > line.size()) return false;
    std::string n, t;
    size_t q = line.find('"', pos);
    if (q != std::string::npos) {
        size_t e = line.find('"', q + 1);
        if (e == std::string::npos || e == q + 1) return false;
        n = line.substr(q + 1, e - q - 1);
        t = token_after(line, e + 1);
    } else {
        n = token_after(line, pos);
        if (n.empty()) return false;
        // Only whitespace lies between pos and the token, so the first match is the token itself.
        size_t again = line.find(n, pos);
        t = token_after(line, again + n.size());
    }
    if (name) *name = n;
    if (type) *type = t;
    return true;
}

// An exact match wins; otherwise the folder is searched ignoring case, for sheets written where
// case did not matter. Only the last path component gets this leniency. If nothing matches, the
// joined path is returned anyway so that the caller can say what is wrong with it. An empty
// cue_folder with a bare name skips the search, as there is no parent to list.
fs::path disc_cue_resolve_file(const std::string& name, const fs::path& cue_folder) {
    std::string fixed = name;
    for (char& c : fixed)
        if (c == '\\') c = '/';
    fs::path p(fixed);
    fs::path joined = p.is_absolute() ? p : cue_folder / p;
    if (path_exists(joined)) return joined;
    fs::path parent = joined.parent_path();
    if (is_folder(parent)) {
        std::string want = joined.filename().string();
        for (const auto& e : folder_entries(parent))
            if (disc_str_iequal(e.filename().string(), want)) return e;
    }
    return joined;
}

CueSheet disc_parse_cue(const fs::path& cue_path) {
    CueSheet sheet;
    // Only a regular file of a sheet's size is read: a pipe would block, a
    // device never end.
    std::string text;
    if (!platform_read_text_file(cue_path, kCueMaxBytes, &text, &sheet.read_error)) return sheet;
    sheet.read = true;
    fs::path folder = cue_path.parent_path();

    // State carried from line to line: the track still waiting for its INDEX 01, or -1, and the
    // INDEX 00 seen for it.
    int current_track = -1;
    bool current_audio = false;
    uint32_t index0 = 0;
    bool has_index0 = false;

    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string up = upper_bytes(line);

        size_t file_at = up.find("FILE");
        if (up.size() >= 4 && file_at != std::string::npos) {
            std::string name, type;
            // The keyword was located in the upper-case copy, but the name is taken from the
            // original line to keep its spelling.
            if (disc_cue_parse_file_line(line, file_at + 4, &name, &type)) {
                CueFileEntry f;
                f.name = name;
                f.binary = disc_str_iequal(type, "BINARY");
                f.resolved_path = disc_cue_resolve_file(name, folder);
                f.problem = platform_not_regular_reason(f.resolved_path);
                // More than presence: a path for which any problem is reported, such as a folder,
                // counts as not existing.
                f.exists = f.problem.empty();
                sheet.files.push_back(std::move(f));
            }
            // INDEX lines are now ignored until the next TRACK, so a start time from the previous
            // file cannot carry over.
            current_track = -1;
            has_index0 = false;
            index0 = 0;
            continue;
        }

        int num = 0;
        char ttype[32] = {};
        // The leading space skips any indentation, and the width of 31 leaves room for the
        // terminator in ttype.
        if (std::sscanf(up.c_str(), " TRACK %d %31s", &num, ttype) == 2) {
            current_track = num;
            current_audio = std::strlen(ttype) >= 5 && std::strstr(ttype, "AUDIO") != nullptr;
            index0 = 0;
            has_index0 = false;
            continue;
        }

        int idx = 0, mm = 0, ss = 0, ff = 0;
        if (std::sscanf(up.c_str(), " INDEX %d %d:%d:%d", &idx, &mm, &ss, &ff) == 4 &&
            current_track >= 1 && !sheet.files.empty()) {
            // A negative or oversized time is malformed; skipping it keeps a
            // wrapped value from placing the track anywhere on the disc.
            int64_t frames = (int64_t(mm) * 60 + ss) * 75 + ff;
            if (mm < 0 || ss < 0 || ff < 0 || frames > int64_t(UINT32_MAX)) continue;
            if (idx == 0) {
                index0 = uint32_t(frames);
                has_index0 = true;
            } else if (idx == 1) {
                // INDEX 01 completes the track. The guard above ensures that there is a file, so
                // size() - 1 cannot wrap. When has_index0 is false, index0_frames is 0 and says
                // nothing.
                CueTrackEntry t;
                t.track_number = uint32_t(current_track);
                t.audio = current_audio;
                t.file_index = sheet.files.size() - 1;
                t.index1_frames = uint32_t(frames);
                t.index0_frames = index0;
                t.has_index0 = has_index0;
                sheet.tracks.push_back(t);
                // A repeated INDEX 01 is ignored until another TRACK line. Indexes of 2 and up are
                // never stored.
                current_track = -1;
            }
        }
    }
    return sheet;
}

// Tracks are not looked at: a sheet with good files and no TRACK lines still passes.
bool disc_cue_usable(const CueSheet& sheet) {
    if (!sheet.read || sheet.files.empty()) return false;
    for (const auto& f : sheet.files)
        if (!f.binary || !f.exists) return false;
    return true;
}

bool disc_cue_has_non_binary(const CueSheet& sheet) {
    for (const auto& f : sheet.files)
        if (!f.binary) return true;
    return false;
}

// 0 also stands for "no data track" and is returned even when there are no files, so callers
// compare it with files.size() before indexing.
size_t disc_cue_first_data_file(const CueSheet& sheet) {
    for (const auto& t : sheet.tracks)
        if (!t.audio && t.file_index < sheet.files.size()) return size_t(t.file_index);
    return 0;
}

// The sheet with the image's own name is tried first, then the others in the folder, and the first
// one that is usable and names the image wins. Sharing a name is not enough. An empty path means
// none was found.
fs::path disc_find_cue_for_image(const fs::path& image) {
    fs::path candidate = image;
    candidate.replace_extension(".cue");
    if (path_exists(candidate) && sheet_names_image(disc_parse_cue(candidate), image))
        return candidate;
    fs::path folder = image.parent_path();
    if (folder.empty()) folder = ".";
    if (!is_folder(folder)) return {};
    for (const auto& e : folder_entries(folder)) {
        if (!disc_path_has_ext(e, ".cue")) continue;
        // This one was already parsed and turned down above.
        if (disc_paths_same_file(e, candidate)) continue;
        if (sheet_names_image(disc_parse_cue(e), image)) return e;
    }
    return {};
}

// Goes by name alone and never reads the sheet. The first loop sets the preference, .bin before
// .img and so on. The folder scan then catches extensions in another case, such as GAME.BIN for
// GAME.cue, though the stem must match exactly.
fs::path disc_find_image_for_cue(const fs::path& cue) {
    static const char* const kExts[] = {".bin", ".img", ".iso", ".car"};
    for (const char* ext : kExts) {
        fs::path p = cue;
        p.replace_extension(ext);
        if (disc_is_regular_file(p)) return p;
    }
    fs::path folder = cue.parent_path();
    if (folder.empty()) folder = ".";
    std::string stem = cue.stem().string();
    for (const auto& e : folder_entries(folder)) {
        if (e.stem().string() != stem || !disc_path_is_image(e)) continue;
        // Only a regular file can be opened as an image.
        if (disc_is_regular_file(e)) return e;
    }
    return {};
}

// mount_path is what gets opened and data_path the file with the data track; both start as the
// selection. Paths that are neither a sheet nor a known image type come back unchanged, as does a
// .chd.
DiscMountChoice disc_resolve_mount(const fs::path& input) {
    DiscMountChoice c;
    c.selected = disc_path_absolute(input);
    c.mount_path = c.data_path = c.selected;
    if (input.empty() || disc_path_has_ext(c.selected, ".chd")) return c;

    if (disc_path_has_ext(c.selected, ".cue")) {
        CueSheet sheet = disc_parse_cue(c.selected);
        size_t data = disc_cue_first_data_file(sheet);
        if (disc_cue_usable(sheet)) {
            c.via_cue = true;
            if (data < sheet.files.size()) c.data_path = sheet.files[data].resolved_path;
            return c;
        }
        fs::path fallback;
        // Fallbacks go from best to weakest: the first data track's file, then any BINARY file
        // that exists, then an image sharing the sheet's name.
        if (data < sheet.files.size() && sheet.files[data].binary && sheet.files[data].exists) {
            fallback = sheet.files[data].resolved_path;
        } else {
            for (const auto& f : sheet.files)
                if (f.binary && f.exists) {
                    fallback = f.resolved_path;
                    break;
                }
            if (fallback.empty()) fallback = disc_find_image_for_cue(c.selected);
        }
        std::string cue_name = quoted(disc_path_filename(c.selected));
        if (!fallback.empty()) {
            // The image is now mounted directly, so via_cue stays false.
            c.mount_path = disc_path_absolute(fallback);
            c.data_path = c.mount_path;
            c.fell_back = true;
            c.explanation = "The cue sheet " + cue_name +
                            " does not resolve to a usable BINARY payload; falling back to " +
                            quoted(disc_path_filename(c.mount_path)) +
                            ". CD audio tracks described by the cue will not be available.";
            return c;
        }
        // Nothing can stand in for the sheet, so mount_path still points to it and only the
        // explanation tells why. An unread sheet has no files either, so this test has to come
        // before the one for an empty list.
        if (!sheet.read) {
            c.explanation = "The cue sheet " + cue_name + " could not be read (" + sheet.read_error + ").";
        } else if (disc_cue_has_non_binary(sheet)) {
            c.explanation = "The cue sheet " + cue_name +
                            " references a non-BINARY track payload (WAVE/MP3), which has no "
                            "fixed sector geometry and cannot be mounted.";
        } else if (sheet.files.empty()) {
            c.explanation = "The cue sheet " + cue_name + " names no FILE.";
        } else {
            // Files that are there but are no image (a folder, a pipe, a
            // device) are named for what they are, apart from missing ones.
            std::string missing, wrong;
            // Every file here is BINARY and none exists, or a fallback would have been found, so
            // at least one list gets filled.
            for (const auto& f : sheet.files) {
                if (f.exists) continue;
                // Depends on the exact wording platform_not_regular_reason uses for a missing
                // file. If that text changes, missing files are reported as the wrong kind.
                std::string& list = f.problem == "does not exist" ? missing : wrong;
                if (!list.empty()) list += ", ";
                list += quoted(f.name);
                if (&list == &wrong) list += " is " + f.problem;
            }
            c.explanation = "The cue sheet " + cue_name;
            if (!missing.empty()) c.explanation += " references files that are not next to it: " + missing;
            if (!missing.empty() && !wrong.empty()) c.explanation += "; and it";
            if (!wrong.empty())
                c.explanation += " names files that are not regular disc image files: " + wrong;
            c.explanation += ".";
        }
        return c;
    }

    if (disc_path_is_image(c.selected)) {
        fs::path cue = disc_find_cue_for_image(c.selected);
        if (cue.empty()) return c;
        // The finder returns only the path, so the sheet is parsed again for its tracks and files.
        CueSheet sheet = disc_parse_cue(cue);
        c.mount_path = disc_path_absolute(cue);
        size_t data = disc_cue_first_data_file(sheet);
        // This can differ from the selection: picking the file of an audio track leads to the file
        // of the first data track.
        c.data_path = data < sheet.files.size() ? sheet.files[data].resolved_path : c.selected;
        c.via_cue = true;
        c.cue_found = true;
        // With fewer than two tracks the sheet is still mounted, but without a message.
        if (sheet.tracks.size() >= 2)
            c.explanation = "Mounting " + quoted(disc_path_filename(cue)) + " instead of " +
                            quoted(disc_path_filename(c.selected)) + " so the disc's " +
                            std::to_string(sheet.tracks.size()) +
                            " tracks (including CD audio) are available.";
    }
    return c;
}
