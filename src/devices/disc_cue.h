// Cue sheets and the choice of which file to mount for a selected disc path.
// A bare image that a sheet beside it describes is mounted through the sheet
// so its audio tracks exist; a broken sheet falls back to its image file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct CueFileEntry {
    std::string name;                    // as written in the sheet
    std::filesystem::path resolved_path;
    bool binary = false;                 // type token is BINARY
    bool exists = false;                 // resolved path is a regular file
    std::string problem;                 // else what it is: "does not exist", "a directory", ...
};

struct CueTrackEntry {
    uint32_t track_number = 0;
    bool audio = false;
    uint64_t file_index = 0;             // FILE in force at the INDEX 01 line
    uint32_t index1_frames = 0;          // counted from the start of that FILE
    uint32_t index0_frames = 0;
    bool has_index0 = false;
};

// Largest cue sheet read: sheets are a few lines per track.
constexpr uint64_t kCueMaxBytes = 1u << 20;

struct CueSheet {
    bool read = false;
    std::string read_error;  // why the sheet could not be read
    std::vector<CueFileEntry> files;
    std::vector<CueTrackEntry> tracks;
};

struct DiscMountChoice {
    std::filesystem::path selected;
    std::filesystem::path mount_path;
    std::filesystem::path data_path;
    bool via_cue = false;
    bool cue_found = false;
    bool fell_back = false;
    std::string explanation;
};

CueSheet disc_parse_cue(const std::filesystem::path& cue_path);
DiscMountChoice disc_resolve_mount(const std::filesystem::path& selected);
std::filesystem::path disc_find_cue_for_image(const std::filesystem::path& image);
std::filesystem::path disc_find_image_for_cue(const std::filesystem::path& cue);

bool disc_cue_usable(const CueSheet& sheet);
bool disc_cue_has_non_binary(const CueSheet& sheet);
size_t disc_cue_first_data_file(const CueSheet& sheet);
bool disc_cue_parse_file_line(const std::string& line, size_t pos, std::string* name,
                              std::string* type);
std::filesystem::path disc_cue_resolve_file(const std::string& name,
                                            const std::filesystem::path& cue_folder);

bool disc_path_has_ext(const std::filesystem::path& path, const char* ext);
bool disc_path_is_image(const std::filesystem::path& path);
std::string disc_path_filename(const std::filesystem::path& path);
std::filesystem::path disc_path_absolute(const std::filesystem::path& path);
bool disc_paths_same_file(const std::filesystem::path& a, const std::filesystem::path& b);
bool disc_str_iequal(const std::string& a, const std::string& b);
// True only for an existing regular file (not a folder, device or pipe).
bool disc_is_regular_file(const std::filesystem::path& path);
