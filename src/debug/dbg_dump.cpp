/*
 * Turns a requested file name into a path inside one dump folder, and writes files or prepares
 * subfolders there. Both go through dbg_dump_resolve, which checks the name before touching the
 * disk and then makes or checks the folder. The folder setting is shared under a mutex and handed
 * out as a copy, so no lock is held during file work.
 */
#include "debug/dbg_dump.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/file_write.h"

namespace {

std::mutex g_folder_mutex;
std::filesystem::path g_folder = kDebugDumpFolder;

// Makes the folder (0700) when missing; refuses a link or a non-folder.
bool ensure_folder(const std::filesystem::path& folder, std::string* error) {
    struct stat st {};
    // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test below; stat would
    // follow it and let it pass.
    if (lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            if (error) *error = "dump folder " + folder.string() + ": " + std::strerror(errno);
            return false;
        }
        // EEXIST is accepted because another process may create the name after the first lstat.
        // The second lstat then judges whatever is there now. An existing folder keeps its mode,
        // and a missing parent is an error because mkdir makes one level.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error) *error = "cannot create dump folder " + folder.string() + ": " + std::strerror(errno);
            return false;
        }
        if (lstat(folder.c_str(), &st) != 0) {
            if (error) *error = "dump folder " + folder.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = "dump folder " + folder.string() + " is not a folder";
        return false;
    }
    return true;
}

}  // namespace

void dbg_dump_set_folder(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    g_folder = folder.empty() ? std::filesystem::path(kDebugDumpFolder) : folder;
}

std::filesystem::path dbg_dump_folder() {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    return g_folder;
}

bool dbg_dump_name_ok(const char* name, std::string* error) {
    auto refuse = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (!name || !*name) return refuse("empty file name");
    size_t n = std::strlen(name);
    // The length counts bytes, not characters; exactly 128 still passes. Bytes from 0x80 up are
    // accepted, so UTF-8 names work.
    if (n > kDebugDumpNameMax) return refuse("file name too long");
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return refuse("not a file name");
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '\\') return refuse("file name must not name a folder");
        if (c < 0x20 || c == 0x7F) return refuse("control character in file name");
    }
    return true;
}

bool dbg_dump_resolve(const char* name, std::filesystem::path* out, std::string* error) {
    if (!dbg_dump_name_ok(name, error)) return false;
    std::filesystem::path folder = dbg_dump_folder();
    if (!ensure_folder(folder, error)) return false;
    // The name check matters for this join: with an absolute right side, the path operator would
    // discard the folder altogether.
    if (out) *out = folder / name;
    return true;
}

bool dbg_dump_write(const char* name, const void* data, size_t size, std::filesystem::path* out,
                    std::string* error) {
    std::filesystem::path path;
    if (!dbg_dump_resolve(name, &path, error)) return false;
    if (!platform_replace_file(path, data, size, error)) return false;
    // Set after the write succeeded, so a failed call leaves the caller's path untouched.
    if (out) *out = path;
    return true;
}

bool dbg_dump_resolve_folder(const char* name, std::filesystem::path* out, std::string* error) {
    std::filesystem::path folder;
    // The first call makes the dump folder, the second the named folder inside it; the order
    // matters because the parent must exist.
    if (!dbg_dump_resolve(name, &folder, error) || !ensure_folder(folder, error)) return false;
    if (out) *out = folder;
    return true;
}
