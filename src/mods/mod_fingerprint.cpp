/*
 * Turns disc images into SHA-256 texts, and compressed ones into a flat raw file with a matching
 * cue sheet. The two hashing functions branch on the ".chd" extension: a CHD is read sector by
 * sector through the drive's reader, other images as plain file bytes. The CHD writer and its cue
 * text walk the same sector numbering from 0, so a track's start in the sheet is its place in the
 * flat file. Cue sheets pass through one line splitter, used both to find the first data file and
 * to rewrite the names. Failures return false or an empty path, with the reason in `error` when
 * the caller gave one.
 */
#include "mods/mod_fingerprint.h"

#include "devices/disc_cue.h"
#include "devices/disc_image.h"
#include "host/services/hash.h"
#include "mods/mod_manifest.h"
#include "platform/file_read.h"
#include "platform/file_write.h"
#include "platform/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kReadChunk = 1u << 20;
constexpr uint32_t kRawSector = 2352;
constexpr uint32_t kUserSector = 2048;

// The 32 digest bytes become 64 lowercase hex digits, the form both hashing functions return.
std::string digest_text(const Sha256Context& ctx) {
    std::vector<uint8_t> digest(32);
    hash_sha256_final(&ctx, digest.data());
    return hex_lower(digest);
}

// Returns false so that callers can set the reason and leave in one statement; a null `error` just
// drops the text.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A whole image can take many seconds to hash: a stop signal ends the hash
// between reads, so the program can end promptly.
bool stopped(std::string* error, const fs::path& file) {
    // The sense is opposite to the other helpers: true means stop, and the reason is then already
    // in `error`, so callers return false at once.
    if (!platform_stop_signal()) return false;
    fail(error, "fingerprint stopped by a signal: " + file.string());
    return true;
}

// A disc image opened through the drive's own reader, closed on every path.
struct OpenImage {
    // Owned through its constructor and destructor so that early returns after a failed open or
    // read release it too. Copying is deleted because two copies would close the same image twice.
    DiscImage image;
    OpenImage() { disc_image_init(&image); }
    ~OpenImage() {
        disc_close(&image);
        disc_image_destroy(&image);
    }
    OpenImage(const OpenImage&) = delete;
    OpenImage& operator=(const OpenImage&) = delete;
};

}  // namespace

bool mod_image_fingerprint(const fs::path& path, std::string* hash, std::string* error) {
    // Cleared first, so a failed call leaves an empty text rather than an earlier hash.
    if (hash) hash->clear();
    if (path.empty()) return true;
    // The resolved choice carries two paths: the mount path decides how to read and is what a CHD
    // is opened by, while the data path is the file hashed for other images.
    const DiscMountChoice choice = disc_resolve_mount(path);
    Sha256Context ctx;
    hash_sha256_init(&ctx);
    if (disc_path_has_ext(choice.mount_path, ".chd")) {
        auto disc = std::make_unique<OpenImage>();
        if (!disc_open(&disc->image, choice.mount_path.string()))
            return fail(error, "cannot decode image fingerprint: " + choice.mount_path.string());
        std::vector<uint8_t> raw(kRawSector);
        const uint32_t total = disc_total_sectors(&disc->image);
        for (uint32_t lba = 0; lba < total; ++lba) {
            // Looking once per 256 sectors keeps the check cheap and still leaves only 602112
            // bytes (256 * 2352) between two looks.
            if (lba % 256 == 0 && stopped(error, choice.mount_path)) return false;
            if (!disc_read_raw_sector(&disc->image, lba, raw.data()))
                return fail(error, "cannot finish decoding image fingerprint: " + choice.mount_path.string());
            hash_sha256_update(&ctx, raw.data(), raw.size());
        }
    } else {
        const fs::path& file = choice.data_path;
        uint64_t size = 0;
        const PlatformFd fd(platform_open_regular(file, UINT64_MAX, &size, nullptr));
        if (!fd) return fail(error, "cannot fingerprint image: " + file.string());
        std::vector<uint8_t> chunk(kReadChunk);
        for (uint64_t at = 0;;) {
            if (stopped(error, file)) return false;
            const int64_t n = platform_pread_all(fd.get(), chunk.data(), chunk.size(), at);
            if (n < 0) return fail(error, "cannot finish fingerprinting image: " + file.string());
            hash_sha256_update(&ctx, chunk.data(), uint64_t(n));
            at += uint64_t(n);
            // A short read marks the end of the file. A file of exactly 2 MiB therefore takes
            // three reads, the last one giving 0 bytes, which adds nothing to the hash.
            if (uint64_t(n) < chunk.size()) break;
        }
    }
    if (hash) *hash = digest_text(ctx);
    return true;
}

namespace {

// The file name of a cue sheet's FILE line: its span in `line` (quotes
// excluded), or false when the line is no FILE line.
bool cue_file_name(const std::string& line, size_t* begin, size_t* end) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.size() - i < 4) return false;
    std::string word = line.substr(i, 4);
    // The keyword matches in any letter case. The cast to unsigned char is needed because toupper
    // is undefined for negative char values.
    for (char& c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (word != "FILE") return false;
    i = line.find_first_not_of(" \t", i + 4);
    if (i == std::string::npos) return false;
    // A quoted name may hold blanks: in `FILE "a b.bin" BINARY` the span is 6 to 13, without the
    // quotes. A missing closing quote makes the line no FILE line.
    if (line[i] == '"') {
        const size_t close = line.find('"', i + 1);
        if (close == std::string::npos) return false;
        *begin = i + 1;
        *end = close;
        return true;
    }
    // An unquoted name ends at the first blank or at the end of the line.
    const size_t stop = line.find_first_of(" \t", i);
    *begin = i;
    *end = stop == std::string::npos ? line.size() : stop;
    return true;
}

// Calls `on_line(line, is_file, begin, end)` for every line of a cue sheet.
template <typename Fn>
void cue_lines(const std::string& text, Fn on_line) {
    size_t start = 0;
    while (start < text.size()) {
        size_t stop = text.find('\n', start);
        // A last line without a newline is still delivered, while a newline at the very end adds
        // no empty line after it.
        if (stop == std::string::npos) stop = text.size();
        std::string line = text.substr(start, stop - start);
        start = stop + 1;
        // Sheets with CRLF line ends would otherwise keep the CR at the end of each line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t begin = 0, end = 0;
        const bool file = cue_file_name(line, &begin, &end);
        // The callback returns false to end the walk early.
        if (!on_line(line, file, begin, end)) return;
    }
}

}  // namespace

fs::path disc_cue_source_file(const fs::path& path, std::string* error) {
    if (!disc_path_has_ext(path, ".cue")) return path;
    std::string text;
    // The sheet is read whole, so its size is capped at kCueMaxBytes.
    if (!platform_read_text_file(path, kCueMaxBytes, &text, nullptr)) {
        if (error) *error = "cannot open disc CUE: " + path.string();
        return {};
    }
    fs::path found;
    cue_lines(text, [&](const std::string& line, bool file, size_t begin, size_t end) {
        // Names are relative to the sheet's folder; an absolute name replaces the folder, as the
        // path operator / does. Returning `!file` then stops the walk, so later FILE lines are not
        // looked at.
        if (file) found = path.parent_path() / line.substr(begin, end - begin);
        return !file;
    });
    if (found.empty() && error) *error = "disc CUE has no source file: " + path.string();
    return found;
}

std::string disc_cue_retarget(const std::string& text, const fs::path& cue_dir, const fs::path& first_file) {
    std::string out;
    bool first = true;
    cue_lines(text, [&](const std::string& line, bool file, size_t begin, size_t end) {
        if (!file) {
            // Lines other than FILE lines are kept as they are, except that each now ends in a
            // plain newline.
            out += line + "\n";
            return true;
        }
        const fs::path name = first ? first_file : cue_dir / line.substr(begin, end - begin);
        first = false;
        // Widens the name's span over its quotes, so that they are replaced along with it. In
        // `FILE "a.bin" BINARY` the span 6 to 11 becomes 5 to 12, and ` BINARY` is kept. Reading
        // `begin - 1` stays in range because the keyword always comes before the name. The new
        // name is quoted even where the old one was not, so blanks in its path do no harm.
        const size_t open = line[begin - 1] == '"' ? begin - 1 : begin;
        const size_t close = end < line.size() && line[end] == '"' ? end + 1 : end;
        out += line.substr(0, open) + "\"" + name.string() + "\"" + line.substr(close) + "\n";
        return true;
    });
    return out;
}

namespace {

std::string cue_msf(uint32_t frames) {
    char text[16];
    // A second has 75 frames and a minute 4500: 10000 frames give 02:13:25, from 9000 + 13 * 75 +
    // 25.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", frames / 4500, (frames / 75) % 60, frames % 75);
    return text;
}

// The sector layout of a track: audio, or the data mode its stored sectors
// were made in.
const char* chd_track_mode(const DiscImage& image, const DiscTrack& track) {
    if (track.audio) return "AUDIO";
    // Data tracks need `image.chd` to be set; mod_chd_cue_text checks that before calling.
    for (const ChdTrackSpan& s : image.chd->spans)
        if (track.start_lba >= s.first_lba && uint64_t(track.start_lba) < uint64_t(s.first_lba) + s.frame_count)
            return s.type == CHD_MODE1 || s.type == CHD_MODE1_RAW ? "MODE1/2352" : "MODE2/2352";
    return "MODE2/2352";
}

}  // namespace

bool mod_write_chd_raw(const fs::path& image, const fs::path& out, uint64_t max_bytes, std::string* error) {
    auto disc = std::make_unique<OpenImage>();
    // An image that opens but is not a CHD is refused as well.
    if (!disc_open(&disc->image, image.string()) || !disc->image.chd)
        return fail(error, "cannot decode stock CHD: " + image.string());
    const uint32_t total = disc_total_sectors(&disc->image);
    // Checked before the file is created. The product needs 64 bits: from 1826092 sectors on it no
    // longer fits in 32.
    if (uint64_t(total) * kRawSector > max_bytes)
        return fail(error, "stock CHD holds " + std::to_string(uint64_t(total) * kRawSector) +
                               " bytes of sectors, above the " + std::to_string(max_bytes) +
                               "-byte limit: " + image.string());
    // O_EXCL makes an existing `out` an error. The scratch guard is set up only after this open
    // succeeds, so a file that was there before is not taken for a partial copy.
    const PlatformFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(error, "cannot create " + out.string() + ": " + std::strerror(errno));
    // Whatever stops the copy takes the partial file with it.
    PlatformScratchFile partial(out);
    constexpr uint32_t kBatch = 256;  // sectors a write
    std::vector<uint8_t> batch(size_t(kBatch) * kRawSector);
    for (uint32_t lba = 0; lba < total;) {
        if (stopped(error, image)) return false;
        // The last batch may be short: 600 sectors are written as 256, 256 and 88.
        const uint32_t n = std::min(kBatch, total - lba);
        for (uint32_t i = 0; i < n; ++i)
            if (!disc_read_raw_sector(&disc->image, lba + i, batch.data() + size_t(i) * kRawSector))
                return fail(error, "cannot finish decoding stock CHD: " + image.string());
        if (!platform_write_all(fd.get(), batch.data(), size_t(n) * kRawSector))
            return fail(error, "cannot write " + out.string() + ": " + std::strerror(errno));
        lba += n;
    }
    // Clearing the path disarms the guard, so this must come after the last write has succeeded.
    partial.path.clear();
    return true;
}

bool mod_chd_cue_text(const fs::path& image, const std::string& file_name, std::string* text, std::string* error) {
    if (text) text->clear();
    auto disc = std::make_unique<OpenImage>();
    if (!disc_open(&disc->image, image.string()) || !disc->image.chd)
        return fail(error, "cannot decode stock CHD: " + image.string());
    // One FILE line serves all tracks, so the times below count from the start of the whole image,
    // not of each track.
    std::string out = "FILE \"" + file_name + "\" BINARY\n";
    for (const DiscTrack& t : disc->image.tracks) {
        char line[64];
        std::snprintf(line, sizeof line, "  TRACK %02u %s\n", t.number, chd_track_mode(disc->image, t));
        out += line;
        // With the pregap at sector 9850 and the track at 10000 this gives INDEX 00 at 02:11:25
        // and INDEX 01 at 02:13:25. A track without a pregap gets INDEX 01 only.
        if (t.pregap_lba < t.start_lba) out += "    INDEX 00 " + cue_msf(t.pregap_lba) + "\n";
        out += "    INDEX 01 " + cue_msf(t.start_lba) + "\n";
    }
    if (text) *text = out;
    return true;
}

bool mod_stock_range_sha256(const fs::path& image, uint32_t target, uint64_t offset, uint64_t length,
                            std::string* hash, std::string* error) {
    if (hash) hash->clear();
    // Any target other than PATCH_TARGET_DISC_RAW is taken as the user-data view.
    const bool raw_view = target == PATCH_TARGET_DISC_RAW;
    Sha256Context ctx;
    hash_sha256_init(&ctx);
    if (disc_path_has_ext(image, ".chd")) {
        auto disc = std::make_unique<OpenImage>();
        if (!disc_open(&disc->image, image.string())) return fail(error, "cannot open stock CHD range: " + image.string());
        const uint32_t size = raw_view ? kRawSector : kUserSector;
        const uint32_t total = disc_total_sectors(&disc->image);
        // Sized for a raw sector, which also holds the smaller user-data sector.
        std::vector<uint8_t> sector(kRawSector);
        while (length > 0) {
            const uint64_t lba = offset / size;
            // Tested while `lba` is still 64 bits wide; the casts below are exact only because it
            // is under `total`.
            if (lba >= total) return fail(error, "overlay expected range exceeds stock CHD");
            const bool ok = raw_view ? disc_read_raw_sector(&disc->image, uint32_t(lba), sector.data())
                                     : disc_read_user_sector(&disc->image, uint32_t(lba), sector.data());
            if (!ok) return fail(error, "cannot decode stock CHD overlay range");
            const uint64_t in = offset % size;
            // Each pass stops at the end of a sector. In the user view, offset 4000 with length
            // 200 takes 96 bytes from sector 1 at 1952, then 104 from the start of sector 2.
            const uint64_t n = std::min<uint64_t>(size - in, length);
            hash_sha256_update(&ctx, sector.data() + in, n);
            offset += n;
            length -= n;
        }
    } else {
        std::string why;
        // A cue sheet is replaced by the first file it names; other paths come back unchanged.
        const fs::path file = disc_cue_source_file(image, &why);
        if (file.empty()) return fail(error, why);
        uint64_t file_size = 0;
        const PlatformFd fd(platform_open_regular(file, UINT64_MAX, &file_size, nullptr));
        if (!fd) return fail(error, "cannot open stock image range: " + file.string());
        // Any positive multiple of the raw sector size is read as a raw
        // image: user-data ranges then skip each sector's framing.
        const bool raw_file = file_size >= 1 && file_size % kRawSector == 0;
        std::vector<uint8_t> chunk(kUserSector);
        while (length > 0) {
            uint64_t n = length, at = offset;
            if (!raw_view && raw_file) {
                // User data is not contiguous in a raw file, so one read must not pass a sector's
                // end. Offset 2148 lies 100 bytes into sector 1: it maps to 2352 + 100 + 24 = 2476
                // and at most 1948 bytes are read.
                n = std::min<uint64_t>(n, kUserSector - offset % kUserSector);
                at = (offset / kUserSector) * kRawSector + offset % kUserSector + 24;
            }
            // Keeps each read within the chunk buffer when the range maps straight onto the file.
            n = std::min<uint64_t>(n, kUserSector);
            // Comparing by subtraction avoids a wrap in `at + n`; the first test keeps the
            // subtraction from going below zero.
            if (at > file_size || file_size - at < n) return fail(error, "overlay expected range exceeds stock image");
            // A short read counts as a failure here, since the range was just found to lie inside
            // the file.
            if (platform_pread_all(fd.get(), chunk.data(), n, at) != int64_t(n))
                return fail(error, "cannot read stock image overlay range");
            hash_sha256_update(&ctx, chunk.data(), n);
            offset += n;
            length -= n;
        }
    }
    if (hash) *hash = digest_text(ctx);
    return true;
}
