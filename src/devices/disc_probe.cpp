/*
 * Fills one DiscProbeResult from a selected path. The path is resolved to a mount path and a data
 * path, the track table is fingerprinted through the image reader, and then the data itself is
 * examined: a CHD through sector reads, anything else as a plain file at fixed byte offsets. Both
 * routes look for the ISO 9660 volume descriptor first and stop there without it; then come the
 * boot line, the region and, on request, the CRC-32. The steps share nothing but the result, and
 * later ones read or overwrite what earlier ones left in it, so their order matters.
 */
#include "devices/disc_probe.h"

#include "config/services/setup_str.h"
#include "devices/disc_image.h"
#include "host/services/hash.h"
#include "platform/file_read.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace fs = std::filesystem;

namespace {

// Upper bound on what is held in memory for the text searches, 16 MiB from the start of the file;
// a smaller file is read whole.
constexpr uint64_t kScanBytes = 16u << 20;
// 8192 sectors of 2048 bytes are 16 MiB as well, so a CHD is searched as deep in user data as a
// plain file is in bytes.
constexpr uint32_t kScanSectors = 8192;
constexpr uint64_t kCrcPiece = 1u << 20;

// The volume identifier is a 32-byte field at offset 40 of the descriptor, padded at its end. The
// whole field is copied by length, then the padding is cut; a blank field gives "".
std::string trim_volume_id(const uint8_t* pvd) {
    std::string id(reinterpret_cast<const char*>(pvd + 40), 32);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
    return id;
}

// Type 1 is the primary volume descriptor, followed by the standard identifier and version 1.
// Needs seven readable bytes.
bool is_pvd(const uint8_t* s) { return s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0 && s[6] == 1; }

// Looks for the expected id in the scanned bytes under two spellings. "SLUS-01234" is also tried
// as "SLUS_012.34", the way boot files are named: four characters, then three and two of the
// digits.
void game_id_test(DiscProbeResult* r, const std::vector<uint8_t>& scanned,
                  const std::string& expected_id) {
    std::string expected = setup_str_upper(expected_id);
    std::string alternate = expected;
    // Other shapes have no second spelling; alternate then equals expected and the second search
    // just repeats the first.
    if (expected.size() == 10 && expected[4] == '-')
        alternate = expected.substr(0, 4) + "_" + expected.substr(5, 3) + "." + expected.substr(8, 2);
    // The byte searches are case-sensitive while the parsed serial has been upper-cased, so the
    // last test still matches a boot line written in lower case.
    r->id_found = disc_bytes_contain(scanned, expected) || disc_bytes_contain(scanned, alternate) ||
                  (!r->serial.empty() && r->serial == expected);
}

// Probes an image stored as a plain file. Each early return leaves the fields not reached yet at
// their defaults, so a caller can tell how far the probe came from opened, iso and crc_computed.
void probe_file(DiscProbeResult* r, const DiscMountChoice& choice, const std::string& expected_id,
                uint32_t expected_crc, bool compute_crc) {
    // Only a regular file is read: a pipe or device could block the probe.
    // A sheet that resolves to no image leaves the sheet itself as the data
    // path; its text is not a disc.
    uint64_t size = 0;
    PlatformFd fd;
    if (!disc_path_has_ext(choice.data_path, ".cue"))
        fd = PlatformFd(platform_open_regular(choice.data_path, UINT64_MAX, &size, nullptr));
    if (!fd) {
        r->error = !choice.explanation.empty()
                       ? choice.explanation
                       : "Could not open the disc image or its CUE-referenced BIN file.";
        // Something that is there but is no image file is named for what it is.
        const std::string what = platform_not_regular_reason(choice.data_path);
        if (choice.explanation.empty() && !what.empty() && what != "does not exist") {
            r->error += " ";
            r->error += choice.data_path.string();
            r->error += " is ";
            r->error += what;
            r->error += ", not a disc image file.";
        }
        // The track table may have been read although the data file could not, so the answer
        // follows that result.
        r->netplay_ok = r->toc_opened;
        return;
    }
    // Checked before opened is set: a file whose size and layout disagree is reported as a
    // problem, not as an opened disc.
    if (std::string problem = disc_layout_problem(fd.get(), size, choice.data_path.string()); !problem.empty()) {
        r->error = problem;
        r->netplay_ok = false;
        return;
    }
    r->opened = true;

    // A short read counts as failure, so callers never look at a partly filled buffer.
    auto read_exact = [&](uint64_t off, uint8_t* buf, uint64_t n) {
        return platform_pread_all(fd.get(), buf, n, off) == int64_t(n);
    };

    uint8_t pvd[2048];
    // The descriptor is in sector 16. In a raw image that is 16 * 2352 = 37632, plus 24 bytes of
    // sync, header and subheader: 37656. The size test is that offset plus the 2048 bytes read.
    bool found = size >= 39704 && read_exact(37656, pvd, 2048) && is_pvd(pvd);
    // With 2048-byte sectors the same descriptor begins at 16 * 2048 = 32768 and ends at 34816.
    if (!found) found = size >= 34816 && read_exact(32768, pvd, 2048) && is_pvd(pvd);
    if (!found) {
        r->error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
        // Without a file system there is no serial to go by, so the region can come only from the
        // id the caller expected.
        r->region = disc_region_for_serial(expected_id);
        return;
    }
    r->iso = true;
    r->volume_id = trim_volume_id(pvd);

    // Bytes are taken as stored, so for a raw image the sector headers are searched along with the
    // user data.
    std::vector<uint8_t> scan(size_t(std::min(size, kScanBytes)));
    // A failed scan is not final: the serial stays empty, the region falls back to the expected id
    // and the CRC is still attempted.
    if (!read_exact(0, scan.data(), scan.size())) {
        r->error = "The ISO header is present, but the image could not be scanned.";
    } else {
        r->serial = disc_parse_boot_path(scan.data(), scan.size());
        if (r->id_requested) game_id_test(r, scan, expected_id);
    }
    r->region = disc_region_for_serial(!r->serial.empty() ? r->serial : expected_id);

    if (compute_crc) {
        std::vector<char> piece(kCrcPiece);
        // CRC-32 starts from all ones and is inverted at the end; the register in between must
        // pass unchanged from piece to piece.
        uint32_t reg = 0xFFFFFFFFu;
        for (uint64_t at = 0;;) {
            const int64_t got = platform_pread_all(fd.get(), piece.data(), piece.size(), at);
            if (got <= 0) break;
            reg = hash_crc32_update(reg, piece.data(), uint64_t(got));
            at += uint64_t(got);
        }
        r->crc32 = ~reg;
        r->crc_computed = true;
        if (r->crc_requested) r->crc_matches = r->crc32 == expected_crc;
    }
}

// The same probe for a compressed image, through a DiscImage of its own. Every return after
// disc_image_init must destroy that image.
void probe_chd(DiscProbeResult* r, const DiscMountChoice& choice, const std::string& expected_id,
               uint32_t expected_crc, bool compute_crc) {
    DiscImage img;
    disc_image_init(&img);
    if (!disc_open(&img, choice.mount_path.string())) {
        r->error = "Could not open or decode the CHD disc image.";
        disc_image_destroy(&img);
        return;
    }
    r->opened = true;
    uint8_t pvd[2048];
    // The sector reader delivers user data without headers, so sector 16 is asked for by number
    // and needs no second offset.
    if (!disc_read_user_sector(&img, 16, pvd) || !is_pvd(pvd)) {
        r->error = "No ISO9660 CD001 header was found in the CHD data track.";
        r->region = disc_region_for_serial(expected_id);
        disc_image_destroy(&img);
        return;
    }
    r->iso = true;
    r->volume_id = trim_volume_id(pvd);

    uint32_t total = disc_total_sectors(&img);
    uint32_t n = std::min(total, kScanSectors);
    std::vector<uint8_t> scan(size_t(n) * 2048);
    bool scanned = true;
    // One unreadable sector drops the whole scan, so no serial is taken from a partly filled
    // buffer.
    for (uint32_t i = 0; i < n; ++i)
        if (!disc_read_user_sector(&img, i, scan.data() + size_t(i) * 2048)) {
            scanned = false;
            break;
        }
    if (!scanned) {
        r->error = "The CHD header is present, but its data track could not be scanned.";
    } else {
        r->serial = disc_parse_boot_path(scan.data(), scan.size());
        if (r->id_requested) game_id_test(r, scan, expected_id);
    }
    r->region = disc_region_for_serial(!r->serial.empty() ? r->serial : expected_id);

    if (compute_crc) {
        uint8_t raw[2352];
        uint32_t reg = 0xFFFFFFFFu;
        bool ok = true;
        // Runs over the full 2352 bytes of each sector up to the disc's end, audio included. The
        // value is therefore comparable with the CRC of a raw dump, not with that of a 2048-byte
        // image.
        for (uint32_t lba = 0; lba < total; ++lba) {
            if (!disc_read_raw_sector(&img, lba, raw)) {
                ok = false;
                break;
            }
            reg = hash_crc32_update(reg, raw, sizeof raw);
        }
        // A CRC over part of the disc would look like a mismatch, so none is reported when a
        // sector fails.
        if (!ok) {
            r->crc_computed = false;
            r->error = "The CHD opened, but a raw sector could not be decoded.";
        } else {
            r->crc32 = ~reg;
            r->crc_computed = true;
            if (r->crc_requested) r->crc_matches = r->crc32 == expected_crc;
        }
    }
    disc_image_destroy(&img);
}

}  // namespace

bool disc_path_is_chd(const fs::path& path) {
    std::string ext = path.extension().string();
    // tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".chd";
}

// An empty needle counts as not found, although std::search would match it at once; an empty id
// must not pass as present.
bool disc_bytes_contain(const std::vector<uint8_t>& bytes, const std::string& needle) {
    if (needle.empty() || needle.size() > bytes.size()) return false;
    // Both sides are compared as unsigned bytes; a signed char of 0x80 or more would never equal
    // its byte.
    auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end(),
                          [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    return it != bytes.end();
}

// Drops everything but letters and digits, then wants four letters and five digits in front.
// "slus_012.34" becomes "SLUS01234" and then "SLUS-01234"; "PSX.EXE" leaves six characters and
// gives "". Characters after the ninth are ignored.
std::string disc_normalize_serial(const std::string& text) {
    std::string k;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) k += char(std::toupper(u));
    }
    if (k.size() < 9) return {};
    for (int i = 0; i < 4; ++i)
        if (!std::isalpha(static_cast<unsigned char>(k[i]))) return {};
    for (int i = 4; i < 9; ++i)
        if (!std::isdigit(static_cast<unsigned char>(k[i]))) return {};
    return k.substr(0, 4) + "-" + k.substr(4, 5);
}

// Decided by the first four characters alone; a shorter text or an unlisted prefix gives "".
std::string disc_region_for_serial(const std::string& serial) {
    if (serial.size() <= 3) return {};
    static const struct { const char* prefix; const char* region; } kTable[] = {
        {"SCUS", "NTSC-U"}, {"SLUS", "NTSC-U"}, {"LSP9", "NTSC-U"}, {"SCES", "PAL"},
        {"SLES", "PAL"},    {"SCED", "PAL"},    {"SLED", "PAL"},    {"SCPS", "NTSC-J"},
        {"SLPS", "NTSC-J"}, {"SLPM", "NTSC-J"}, {"SCPM", "NTSC-J"}, {"ESPM", "NTSC-J"},
    };
    std::string p = setup_str_upper(serial.substr(0, 4));
    for (const auto& e : kTable)
        if (p == e.prefix) return e.region;
    return {};
}

// Finds a boot path such as "cdrom:\SLUS_012.34;1" and returns its file name as a serial, here
// "SLUS-01234". The search works on raw bytes and needs neither a directory nor a zero at the end.
std::string disc_parse_boot_path(const uint8_t* data, size_t size) {
    if (!data || size <= 6) return {};
    // i stands just behind the six characters being compared, so on a match it is already the
    // first byte of the path.
    for (size_t i = 6; i < size; ++i) {
        bool hit = true;
        for (size_t k = 0; k < 6; ++k)
            if (std::tolower(data[i - 6 + k]) != "cdrom:"[k]) {
                hit = false;
                break;
            }
        if (!hit) continue;
        size_t j = i;
        while (j < size && (data[j] == '\\' || data[j] == '/')) ++j;
        std::string got;
        // Caps the text at 33 characters, so a match in binary data with no terminator cannot run
        // on through the buffer.
        while (j < size && got.size() <= 32) {
            uint8_t c = data[j];
            if (c == ';' || c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ') break;
            got += char(c);
            ++j;
        }
        if (got.empty()) continue;
        size_t slash = got.find_last_of("\\/");
        if (slash != std::string::npos) got = got.substr(slash + 1);
        // A name that is no serial does not end the search; a later "cdrom:" may still give one.
        std::string serial = disc_normalize_serial(got);
        if (!serial.empty()) return serial;
    }
    return {};
}

// Hashes a text form of the track table, so two images compare equal when track count, types,
// starts, pregaps and length agree, whatever their data holds. The three cue flags are copied
// before opening and hold even when that fails.
void disc_toc_fingerprint(DiscProbeResult* out, const DiscMountChoice& choice) {
    out->via_cue = choice.via_cue;
    out->fell_back = choice.fell_back;
    out->cue_found = choice.cue_found;
    DiscImage img;
    disc_image_init(&img);
    if (!disc_open(&img, choice.mount_path.string())) {
        out->toc_opened = false;
        // A message already in the result is kept.
        if (out->error.empty())
            out->error =
                "Could not mount the disc image for TOC inspection (missing track FILE or "
                "unreadable cue).";
        disc_image_destroy(&img);
        return;
    }
    out->toc_opened = true;
    out->tracks = std::max(1, disc_track_count(&img));
    out->lead_out = disc_total_sectors(&img);
    // This exact text is what gets hashed: changing a label, the order or a line break changes
    // every fingerprint. A data track at the start of the disc adds "t=1,a=0,start=0,pregap=0".
    std::string text = "kelvane-toc-v1\n";
    text += "tracks=" + std::to_string(out->tracks) + "\n";
    text += "leadout=" + std::to_string(out->lead_out) + "\n";
    for (int i = 1; i <= out->tracks; ++i)
        text += "t=" + std::to_string(i) + ",a=" + (disc_track_is_audio(&img, i) ? "1" : "0") +
                ",start=" + std::to_string(disc_track_start_lba(&img, i)) +
                ",pregap=" + std::to_string(disc_track_pregap_lba(&img, i)) + "\n";
    uint8_t digest[32];
    hash_sha256(text.data(), text.size(), digest);
    static const char* hexd = "0123456789abcdef";
    out->toc_fingerprint.clear();
    // High half first, so byte 0xA7 is written as "a7" and 32 bytes give 64 digits.
    for (uint8_t b : digest) {
        out->toc_fingerprint += hexd[b >> 4];
        out->toc_fingerprint += hexd[b & 15];
    }
    disc_image_destroy(&img);
}

// Clears the result before anything else, so nothing from an earlier probe survives. crc_matches
// can become true only when both compare_crc and compute_crc are set.
void disc_probe_image(DiscProbeResult* out, const fs::path& selected,
                      const std::string& expected_game_id, uint32_t expected_crc32,
                      bool compare_crc, bool compute_crc, const NetplayDiscPolicy* policy) {
    (void)policy;  // no netplay session can be started in this build
    if (!out) return;
    *out = DiscProbeResult{};
    out->id_requested = !expected_game_id.empty();
    out->crc_requested = compare_crc;
    DiscMountChoice choice = disc_resolve_mount(selected);
    // Must come before the data probe, which reads toc_opened. An error set here stays in the
    // result unless the data probe replaces it.
    disc_toc_fingerprint(out, choice);
    if (disc_path_is_chd(choice.mount_path))
        probe_chd(out, choice, expected_game_id, expected_crc32, compute_crc);
    else
        probe_file(out, choice, expected_game_id, expected_crc32, compute_crc);
}
