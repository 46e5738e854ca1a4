// Writing whole files so that readers see either the old or the new content
// and a name planted in the way (a link to another file) is never written
// through: the data goes to a fresh temporary file, then a rename puts it in
// place of the name itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Why a write must leave what stands at `path` alone, or null when nothing
// stands in its way: the name is free, a regular file, a link to one or a
// link to nothing. Otherwise "it is a FIFO, not a regular file, so it is
// left as it is" (or a socket, a character device, a block device, a
// directory; "it is a link to a FIFO, ..." when a link leads there). The
// text is static and only lstat(2) and stat(2) look, so a signal handler
// may ask.
const char* platform_write_refusal(const char* path);
// True when platform_write_refusal names something at `path`: the reason
// ("<path>: it is ...") goes to `error`, or, when none is asked for, to
// stderr once a run ("kelvane: <path> not written: it is ...").
bool platform_write_refused(const std::filesystem::path& path, std::string* error);

// Writes `data` to a new temporary file beside `path` (created exclusively,
// links not followed), flushes it to disk and renames it over `path`. An
// existing regular file keeps its permissions; a link at `path` is replaced
// by the file, its target is left alone. What platform_write_refusal names
// is refused, looked at before the temporary is made and again before the
// rename. False (with `path` untouched and no temporary left behind) when
// any step fails; the reason goes to `error` (a refusal with no `error` is
// said on stderr, as platform_write_refused says it).
bool platform_replace_file(const std::filesystem::path& path, const std::string& data,
                           std::string* error = nullptr);
bool platform_replace_file(const std::filesystem::path& path, const void* data, size_t size,
                           std::string* error = nullptr);
// As above; `before_rename` runs once the new content is on disk, just
// before it takes the name (a file whose meaning depends on the old content
// goes there). When it returns false nothing is replaced.
bool platform_replace_file(const std::filesystem::path& path, const void* data, size_t size,
                           const std::function<bool()>& before_rename, std::string* error = nullptr);

// Removes, from `dir` (not below it), the temporaries a killed run of this
// program left behind: regular files named "<name>.tmp.<pid>.<n>" (this
// writer's) or "<name>.pst.tmp<pid>" / "<name>.thumb.tmp<pid>" (older save
// files) whose pid is no running process. Says so on stderr when any went;
// returns how many were removed.
int platform_remove_stale_temporaries(const std::filesystem::path& dir);
// As above, for a folder the program shares with others (the working
// folder): only temporaries "<name>.tmp.<pid>.<n>" whose <name> `ours`
// accepts, and the files named in `fixed` (temporaries of a fixed name
// that only this program writes), go.
int platform_remove_stale_temporaries(const std::filesystem::path& dir,
                                      const std::function<bool(const std::string& name)>& ours,
                                      const std::vector<std::string>& fixed = {});

// Moves `path` to the first free name of `path` + `suffix`, then `path` +
// `suffix` + ".1", ".2", ... (never replacing an existing file). Returns the
// new name, or an empty path when the move failed.
std::filesystem::path platform_move_aside(const std::filesystem::path& path, const std::string& suffix);

// Writes all `size` bytes of `data` to `fd`, going on after an interrupted
// or short write; false on an error (errno says which).
bool platform_write_all(int fd, const void* data, size_t size);

// A scratch file that goes when its scope ends: `path` is removed then
// unless it was cleared first (the file is kept).
struct PlatformScratchFile {
    std::filesystem::path path;
    PlatformScratchFile() = default;
    explicit PlatformScratchFile(std::filesystem::path p) : path(std::move(p)) {}
    PlatformScratchFile(const PlatformScratchFile&) = delete;
    PlatformScratchFile& operator=(const PlatformScratchFile&) = delete;
    ~PlatformScratchFile() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove(path, ec);
    }
};
