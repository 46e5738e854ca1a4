#include "mods/mod_zip.h"

#include "host/services/hash.h"
#include "platform/file_read.h"

#include <cerrno>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kMaxCommentSize = 65535;
constexpr uint64_t kCentralHeaderSize = 46;
constexpr uint64_t kLocalHeaderSize = 30;

uint16_t le16(const std::vector<uint8_t>& b, uint64_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(const std::vector<uint8_t>& b, uint64_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Writes a whole file; the name never follows a link planted at that place.
bool write_file(const fs::path& path, const uint8_t* data, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return ::close(fd) == 0;
}

// Two entries that land on one name, or a file that another entry treats as
// a folder, would leave the extraction's result up to the entry order (or
// make it fail half-way); both are refused before anything is written.
bool check_entry_names(const std::vector<ZipEntry>& entries, size_t first, std::string* error) {
    std::map<std::string, bool> names;  // normalised name -> is a folder
    for (size_t i = first; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        std::string name;
        mod_normalise_relative_path(e.is_directory ? e.name.substr(0, e.name.size() - 1) : e.name, &name);
        if (!names.emplace(name, e.is_directory).second) return fail(error, "duplicate ZIP entry: " + e.name);
    }
    for (const auto& [name, is_folder] : names) {
        // Every folder above a name must not be a file entry.
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            auto parent = names.find(name.substr(0, slash));
            if (parent != names.end() && !parent->second)
                return fail(error, "ZIP entry is both a file and a folder: " + parent->first);
        }
    }
    return true;
}

// Removes a folder tree, ignoring every error: used only to clear away a
// failed extraction.
void remove_tree_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The reason of the checked open's refusal without the path it leads with:
// "not a regular file (a pipe (FIFO))", "No such file or directory", ...
std::string open_reason(const fs::path& path, std::string why) {
    const std::string lead = path.string() + ": ";
    if (why.rfind(lead, 0) == 0) why.erase(0, lead.size());
    const std::string open_failed = "cannot open (";
    if (why.rfind(open_failed, 0) == 0 && why.back() == ')')
        why = why.substr(open_failed.size(), why.size() - open_failed.size() - 1);
    return why;
}

}  // namespace

bool mod_read_file_bytes(const fs::path& path, std::vector<uint8_t>* bytes, std::string* error) {
    uint64_t size = 0;
    // Opened without a cap first so that an over-large file gets its own
    // message; nothing is allocated before the size is known to fit.
    std::string why;
    const int fd = platform_open_regular(path, UINT64_MAX, &size, &why);
    if (fd < 0) return fail(error, "cannot open " + path.string() + ": " + open_reason(path, why));
    if (size > MOD_FILE_MAX_BYTES) {
        ::close(fd);
        return fail(error, "archive is too large");
    }
    bytes->assign(static_cast<size_t>(size), 0);
    const int64_t got = size ? platform_pread_all(fd, bytes->data(), size, 0) : 0;
    ::close(fd);
    if (got < 0 || static_cast<uint64_t>(got) != size) {
        bytes->clear();
        return fail(error, "cannot read " + path.string());
    }
    return true;
}

bool mod_normalise_relative_path(const std::string& path, std::string* normalised) {
    if (path.empty() || path.size() > MOD_PATH_MAX_BYTES) return false;
    if (is_separator(path[0])) return false;
    const unsigned char first = static_cast<unsigned char>(path[0]);
    if (path.size() >= 2 && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z') && path[1] == ':') return false;
    // A NUL or control byte would cut the name short or hide part of it.
    for (const char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    std::vector<std::string> kept;
    std::string last;
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = begin;
        while (end < path.size() && !is_separator(path[end])) ++end;
        last = path.substr(begin, end - begin);
        if (last == "..") {
            if (kept.empty() || kept.back() == "..") return false;  // leaves the package folder
            kept.pop_back();
        } else if (!last.empty() && last != ".") {
            kept.push_back(last);
        }
        begin = end + 1;
    }
    // A trailing separator, "." or ".." leaves an empty, "." or ".." element
    // (or nothing at all) in the normal form.
    if (last.empty() || last == "." || last == ".." || kept.empty()) return false;
    if (normalised) {
        normalised->clear();
        for (size_t i = 0; i < kept.size(); ++i) {
            if (i) normalised->push_back('/');
            *normalised += kept[i];
        }
    }
    return true;
}

bool mod_path_is_safe(const std::string& path) { return mod_normalise_relative_path(path, nullptr); }

bool zip_read_directory(const std::vector<uint8_t>& archive, std::vector<ZipEntry>* entries, std::string* error) {
    const uint64_t size = archive.size();
    if (size < kEndRecordSize) return fail(error, "not a ZIP archive");
    const uint64_t lowest = size > kEndRecordSize + kMaxCommentSize ? size - kEndRecordSize - kMaxCommentSize : 0;
    uint64_t end = UINT64_MAX;
    for (uint64_t at = size - kEndRecordSize + 1; at-- > lowest;) {
        if (le32(archive, at) == kEndSignature) {
            end = at;
            break;
        }
    }
    if (end == UINT64_MAX) return fail(error, "ZIP end record is missing");
    const uint32_t count = le16(archive, end + 10);
    const uint64_t dir_size = le32(archive, end + 12);
    const uint64_t dir_offset = le32(archive, end + 16);
    // The refusal says which limit the directory broke.
    if (count > ZIP_MAX_ENTRIES)
        return fail(error, "ZIP central directory is invalid: " + std::to_string(count) + " entries, more than " +
                               std::to_string(ZIP_MAX_ENTRIES));
    if (dir_offset + dir_size > size) return fail(error, "ZIP central directory is invalid: it runs past the end of the file");
    const size_t first = entries->size();
    entries->reserve(first + count);
    uint64_t cursor = dir_offset;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (cursor + kCentralHeaderSize > size || le32(archive, cursor) != kCentralSignature)
            return fail(error, "ZIP entry record is invalid");
        if (le16(archive, cursor + 8) & 1) return fail(error, "encrypted ZIP entries are not supported");
        ZipEntry e;
        e.method = le16(archive, cursor + 10);
        if (e.method != 0 && e.method != 8) return fail(error, "ZIP compression method is not supported");
        e.crc32 = le32(archive, cursor + 16);
        e.compressed_size = le32(archive, cursor + 20);
        e.uncompressed_size = le32(archive, cursor + 24);
        const uint64_t name_len = le16(archive, cursor + 28);
        const uint64_t extra_len = le16(archive, cursor + 30);
        const uint64_t comment_len = le16(archive, cursor + 32);
        e.made_by_host = static_cast<uint8_t>(le16(archive, cursor + 4) >> 8);
        e.external_attributes = le32(archive, cursor + 38);
        e.local_header_offset = le32(archive, cursor + 42);
        const uint64_t next = cursor + kCentralHeaderSize + name_len + extra_len + comment_len;
        if (next > size) return fail(error, "ZIP entry name is truncated");
        e.name.assign(reinterpret_cast<const char*>(archive.data() + cursor + kCentralHeaderSize), name_len);
        for (char& c : e.name) {
            if (c == '\\') c = '/';
        }
        e.is_directory = !e.name.empty() && e.name.back() == '/';
        const std::string checked = e.is_directory ? e.name.substr(0, e.name.size() - 1) : e.name;
        if (!mod_path_is_safe(checked)) return fail(error, "unsafe ZIP path: " + e.name);
        total += e.uncompressed_size;
        if (total > MOD_FILE_MAX_BYTES) return fail(error, "expanded archive exceeds the size limit");
        entries->push_back(std::move(e));
        cursor = next;
    }
    return check_entry_names(*entries, first, error);
}

namespace {

bool extract_entries(const std::vector<uint8_t>& archive, const std::vector<ZipEntry>& entries,
                     const fs::path& destination, std::string* error) {
    std::error_code ec;
    const uint64_t size = archive.size();
    std::vector<uint8_t> inflated;
    for (const ZipEntry& e : entries) {
        // The output path is built from the normalised name only, so that no
        // spelling of a name can reach outside the destination.
        std::string relative;
        const std::string checked = e.is_directory ? e.name.substr(0, e.name.size() - 1) : e.name;
        if (!mod_normalise_relative_path(checked, &relative)) return fail(error, "unsafe ZIP path: " + e.name);
        const fs::path out = destination / relative;
        if (e.is_directory) {
            fs::create_directories(out, ec);
            if (ec) return fail(error, "cannot create archive directory: " + ec.message());
            continue;
        }
        const uint64_t local = e.local_header_offset;
        if (local + kLocalHeaderSize > size || le32(archive, local) != kLocalSignature)
            return fail(error, "ZIP local entry is invalid");
        const uint64_t data = local + kLocalHeaderSize + le16(archive, local + 26) + le16(archive, local + 28);
        if (data + e.compressed_size > size) return fail(error, "ZIP entry payload is invalid");
        const uint8_t* bytes = nullptr;
        if (e.method == 8) {
            if (!zip_inflate_raw(archive.data() + data, e.compressed_size, e.uncompressed_size, &inflated))
                return fail(error, "cannot inflate ZIP entry: " + e.name);
            bytes = inflated.data();
        } else {
            if (e.compressed_size != e.uncompressed_size) return fail(error, "stored ZIP entry has inconsistent size");
            bytes = archive.data() + data;
        }
        if (hash_crc32(bytes, e.uncompressed_size) != e.crc32)
            return fail(error, "ZIP entry checksum failed: " + e.name);
        fs::create_directories(out.parent_path(), ec);
        if (ec) return fail(error, "cannot create archive parent directory: " + ec.message());
        if (!write_file(out, bytes, e.uncompressed_size)) return fail(error, "cannot extract archive entry: " + e.name);
    }
    return true;
}

}  // namespace

bool zip_extract_all(const std::vector<uint8_t>& archive, const std::vector<ZipEntry>& entries,
                     const fs::path& destination, std::string* error) {
    // The entries go into a private folder beside the destination that takes
    // the destination's name in one rename once every entry is written, so
    // the destination either does not exist or holds the whole archive.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(error, "cannot create staging directory: " + ec.message());
    fs::path partial;
    for (int attempt = 0;; ++attempt) {
        partial = destination;
        partial += ".part." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        if (fs::create_directory(partial, ec)) break;
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        if (ec != std::errc::file_exists || attempt >= 100)
            return fail(error, "cannot create staging directory: " + ec.message());
    }
    if (!extract_entries(archive, entries, partial, error)) {
        remove_tree_quietly(partial);
        return false;
    }
    // Never replaces: a folder already at the destination (even an empty
    // one) makes the extraction fail instead of being swapped away.
    std::string reason;
    if (!mod_rename_no_replace(partial, destination, &reason)) {
        remove_tree_quietly(partial);
        return fail(error, "cannot publish extracted archive: " + reason);
    }
    return true;
}

bool mod_rename_no_replace(const fs::path& from, const fs::path& to, std::string* reason) {
    int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: look first.
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0) errno = EEXIST;
        else moved = ::rename(from.c_str(), to.c_str());
    }
    if (moved != 0 && reason) *reason = std::strerror(errno);
    return moved == 0;
}
