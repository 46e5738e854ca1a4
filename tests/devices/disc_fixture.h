// Small disc images built in a temporary directory: an ISO 9660 volume with
// SYSTEM.CNF, a data file and one subdirectory, as 2048-byte sectors or as
// raw 2352-byte Mode 2 frames, plus helpers to write cue sheets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fixture {

namespace fs = std::filesystem;

// Owns one fresh directory for the life of a test and deletes it with its contents afterwards.
// Copying is disabled because a second owner would delete the directory while the first still used
// it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
        fs::create_directories(root);
        // mkdtemp overwrites the six X characters in place, so the template has to be copied into
        // a writable, NUL-terminated buffer.
        std::string tmpl = (root / "disc-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        EXPECT_NE(made, nullptr);
        path_ = made ? fs::path(made) : root;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// The stream closes on return, so the bytes are flushed before a test opens the file.
inline void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[3 - i] = uint8_t(v >> (8 * i));
}
// ISO 9660 stores these numbers twice, little-endian first, so eight bytes are written: 18 becomes
// 12 00 00 00 00 00 00 12 in hex.
inline void put_both32(uint8_t* p, uint32_t v) {
    put_le32(p, v);
    put_be32(p + 4, v);
}

// Appends one directory record; returns its length.
inline size_t dir_record(std::vector<uint8_t>& out, size_t at, uint32_t extent, uint32_t size,
                         bool dir, const std::string& name) {
    // A record is 33 fixed bytes plus the name, padded to an even length: the ten characters of
    // "DATA.BIN;1" give 43, hence 44. The buffer is not grown, so the caller must leave room at
    // the offset.
    size_t len = 33 + name.size();
    if (len & 1) ++len;
    uint8_t* r = out.data() + at;
    std::memset(r, 0, len);
    r[0] = uint8_t(len);
    put_both32(r + 2, extent);
    put_both32(r + 10, size);
    r[25] = dir ? 0x02 : 0x00;
    r[28] = 1;
    r[32] = uint8_t(name.size());
    std::memcpy(r + 33, name.data(), name.size());
    return len;
}

// Sector numbers of the extents, which must not overlap: the 5000 bytes at kData take sectors 21
// to 23, so kSmall starts at 24.
struct IsoLayout {
    static constexpr uint32_t kRoot = 18;
    static constexpr uint32_t kMovie = 19;
    static constexpr uint32_t kCnf = 20;
    static constexpr uint32_t kData = 21;   // 3 sectors
    static constexpr uint32_t kSmall = 24;  // 68 bytes
    static constexpr uint32_t kIntro = 25;
    static constexpr uint32_t kSectors = 32;
};

inline std::string default_cnf() { return "BOOT = cdrom:\\SLES_999.99;1\r\nTCB = 4\r\n"; }

// The pattern repeats every 256 bytes, so each sector of DATA.BIN starts with 3 and holds 38 at
// offset 5.
inline uint8_t data_byte(size_t i) { return uint8_t(i * 7 + 3); }

// A 2048-byte-sector ISO 9660 image of `sectors` sectors (at least 32).
inline std::vector<uint8_t> make_iso(const std::string& cnf = default_cnf(),
                                     uint32_t sectors = IsoLayout::kSectors) {
    using L = IsoLayout;
    std::vector<uint8_t> img(size_t(sectors) * 2048, 0);
    uint8_t* pvd = img.data() + 16 * 2048;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    std::memset(pvd + 8, ' ', 64);
    std::memcpy(pvd + 40, "MY DISC", 7);
    put_both32(pvd + 80, sectors);
    // A one-byte name gives a record of exactly 34 bytes, the space reserved for the root record
    // at offset 156.
    std::vector<uint8_t> rootrec(34);
    dir_record(rootrec, 0, L::kRoot, 2048, true, std::string(1, '\0'));
    std::memcpy(pvd + 156, rootrec.data(), 34);
    uint8_t* term = img.data() + 17 * 2048;
    term[0] = 255;
    std::memcpy(term + 1, "CD001", 5);

    size_t at = L::kRoot * 2048;
    // The names 0 and 1 stand for the directory itself and its parent. The named entries follow in
    // sorted order, which tests that index into a listing rely on.
    at += dir_record(img, at, L::kRoot, 2048, true, std::string(1, '\0'));
    at += dir_record(img, at, L::kRoot, 2048, true, std::string(1, '\1'));
    at += dir_record(img, at, L::kData, 5000, false, "DATA.BIN;1");
    // The size is recorded as 0 although the extent holds a full sector of records.
    at += dir_record(img, at, L::kMovie, 0, true, "MOVIE");
    at += dir_record(img, at, L::kSmall, 68, false, "SMALL.TXT;1");
    at += dir_record(img, at, L::kCnf, uint32_t(cnf.size()), false, "SYSTEM.CNF;1");

    at = L::kMovie * 2048;
    at += dir_record(img, at, L::kMovie, 2048, true, std::string(1, '\0'));
    at += dir_record(img, at, L::kRoot, 2048, true, std::string(1, '\1'));
    at += dir_record(img, at, L::kIntro, 10, false, "INTRO.STR;1");

    // The text must fit in one sector, because DATA.BIN begins in the next one.
    std::memcpy(img.data() + L::kCnf * 2048, cnf.data(), cnf.size());
    // All three sectors are filled, beyond the recorded 5000 bytes, so a read that runs past the
    // end of the file picks up pattern bytes instead of zeros.
    for (size_t i = 0; i < 3 * 2048; ++i) img[L::kData * 2048 + i] = data_byte(i);
    for (size_t i = 0; i < 68; ++i) img[L::kSmall * 2048 + i] = uint8_t('a' + i % 26);
    std::memcpy(img.data() + L::kIntro * 2048, "INTRO-DATA", 10);
    return img;
}

// Two decimal digits become two hex digits, 16 giving 0x16, so the value must stay below 100.
inline uint8_t bcd(uint32_t v) { return uint8_t((v / 10) * 16 + v % 10); }

// The same sectors as raw Mode 2 Form 1 frames (sync, header, subheader, data).
inline std::vector<uint8_t> to_raw(const std::vector<uint8_t>& iso) {
    size_t n = iso.size() / 2048;
    std::vector<uint8_t> raw(n * 2352, 0);
    for (size_t s = 0; s < n; ++s) {
        uint8_t* f = raw.data() + s * 2352;
        f[0] = 0;
        std::memset(f + 1, 0xFF, 10);
        f[11] = 0;
        // Frame addresses start two seconds, or 150 frames, into the disc. Sector 16 becomes 166,
        // which is 00:02:16 at 75 frames a second and 4500 a minute.
        uint32_t a = uint32_t(s) + 150;
        f[12] = bcd(a / 4500);
        f[13] = bcd((a / 75) % 60);
        f[14] = bcd(a % 75);
        f[15] = 2;
        f[18] = f[22] = 0x08;
        std::memcpy(f + 24, iso.data() + s * 2048, 2048);
    }
    return raw;
}

// Raw frames of "audio": every byte a function of LBA and position.
inline std::vector<uint8_t> audio_frames(uint32_t frames, uint8_t seed) {
    std::vector<uint8_t> v(size_t(frames) * 2352);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i / 2352 + seed + i);
    return v;
}

}  // namespace fixture
