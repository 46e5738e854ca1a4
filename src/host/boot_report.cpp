#include "host/boot_report.h"

#include "devices/disc_cue.h"
#include "devices/disc_image.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The BIOS's load window for program text and memory to clear.
constexpr uint32_t kUserLow = 0x10000, kUserEnd = 0x1FC000;

struct Disc {
    DiscImage image;
    Disc() { disc_image_init(&image); }
    ~Disc() { disc_image_destroy(&image); }
    Disc(const Disc&) = delete;
    Disc& operator=(const Disc&) = delete;
};

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The file SYSTEM.CNF's BOOT line names, read the way the BIOS reads it:
// the value after '=', without a "cdrom:" prefix, up to the first blank.
// Empty when there is no BOOT line.
std::string boot_name(const std::string& cnf) {
    size_t pos = 0;
    while (pos < cnf.size()) {
        size_t end = cnf.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = cnf.size();
        const std::string line = cnf.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
        size_t k = 0;
        while (k < key.size() && std::isspace(static_cast<unsigned char>(key[k]))) ++k;
        if (upper(key.substr(k)) != "BOOT") continue;
        size_t v = eq + 1;
        while (v < line.size() && std::isspace(static_cast<unsigned char>(line[v]))) ++v;
        if (upper(line.substr(v, 6)) == "CDROM:") v += 6;
        size_t e = v;
        while (e < line.size() && !std::isspace(static_cast<unsigned char>(line[e]))) ++e;
        if (e > v) return line.substr(v, e - v);
    }
    return {};
}

// The name as the ISO reader looks it up: no leading separators, no version.
std::string lookup_name(std::string name) {
    while (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.erase(0, 1);
    const size_t semi = name.find(';');
    if (semi != std::string::npos) name.resize(semi);
    return name;
}

uint32_t le32(const uint8_t* p) { return host_boot_word(p, 0); }

// What is wrong with the boot executable `name` on the disc, by the BIOS's
// own loading rules; empty when nothing is found wrong.
std::string check_executable(DiscImage* image, const std::string& name, const char* named_by) {
    IsoDirEntry entry;
    if (!disc_iso_find(image, lookup_name(name), &entry) || entry.directory)
        return fmt::format("boot executable \"{}\" {} is not on the disc", name, named_by);
    uint8_t header[kDiscUserSectorBytes];
    if (entry.size < kDiscUserSectorBytes || !disc_read_user_sector(image, entry.extent, header) ||
        std::memcmp(header, "PS-X EXE", 8) != 0)
        return fmt::format("boot executable \"{}\" is not a PS-X EXE", name);
    const uint32_t t_addr = le32(header + 0x18), t_size = le32(header + 0x1C);
    const uint32_t b_addr = le32(header + 0x28) & 0x1FFFFFFFu, b_size = le32(header + 0x2C);
    const uint32_t start = t_addr & 0x1FFFFFFFu;
    const uint64_t span = (uint64_t(t_size) + 2047) / 2048 * 2048;
    if ((t_addr & 3) || start < kUserLow || start >= kUserEnd || span > kUserEnd - start)
        return fmt::format("boot executable \"{}\" puts its text at 0x{:08X} ({} bytes), outside user RAM "
                           "(0x{:08X} to 0x{:08X})",
                           name, t_addr, t_size, 0x80000000u | kUserLow, 0x80000000u | kUserEnd);
    if (span > uint64_t(entry.size - kDiscUserSectorBytes + 2047) / 2048 * 2048)
        return fmt::format("boot executable \"{}\" is cut short: its header gives {} bytes of text, the file holds {}",
                           name, t_size, entry.size - kDiscUserSectorBytes);
    if (b_size && (b_addr < kUserLow || b_addr >= kUserEnd || b_size > kUserEnd - b_addr))
        return fmt::format("boot executable \"{}\" clears memory at 0x{:08X} ({} bytes), outside user RAM", name,
                           le32(header + 0x28), b_size);
    return {};
}

std::string explain_no_executable(const fs::path& disc) {
    if (disc.empty()) return "there is no disc in the drive";
    Disc d;
    const DiscMountChoice choice = disc_resolve_mount(disc);
    if (!disc_open(&d.image, choice.mount_path.string())) return "the disc image could not be opened";
    // A damaged image reads short; what it left out is the real reason.
    auto damaged = [&d](std::string why) {
        const std::string damage = disc_image_damage(&d.image);
        return damage.empty() ? why : "the disc image is damaged: " + damage;
    };
    if (d.image.root_extent == 0) return damaged("the disc has no ISO 9660 file system");
    IsoDirEntry cnf_entry;
    const bool has_cnf = disc_iso_find(&d.image, "SYSTEM.CNF", &cnf_entry) && !cnf_entry.directory;
    std::string cnf;
    if (has_cnf) {
        std::vector<uint8_t> buf(kDiscUserSectorBytes);
        const uint64_t got = disc_iso_read_file(&d.image, "SYSTEM.CNF", buf.data(), buf.size());
        cnf.assign(reinterpret_cast<const char*>(buf.data()), size_t(got));
    }
    const std::string named = has_cnf ? boot_name(cnf) : std::string();
    if (named.empty()) {
        // Without a usable BOOT line the BIOS starts PSX.EXE instead.
        IsoDirEntry fallback;
        if (!disc_iso_find(&d.image, "PSX.EXE", &fallback))
            return damaged(has_cnf
                               ? "SYSTEM.CNF on the disc has no BOOT line (and there is no PSX.EXE to start instead)"
                               : "disc has no SYSTEM.CNF (and no PSX.EXE to start instead)");
        std::string why = check_executable(&d.image, "PSX.EXE", "started in place of a SYSTEM.CNF BOOT line");
        return damaged(why.empty() ? "the BIOS could not load PSX.EXE" : why);
    }
    std::string why = check_executable(&d.image, named, "named by SYSTEM.CNF");
    return damaged(why.empty() ? fmt::format("the BIOS could not load boot executable \"{}\"", named) : why);
}

}  // namespace

uint32_t host_boot_word(const uint8_t* ram, uint32_t offset) {
    const uint8_t* p = ram + offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string host_boot_failure(uint32_t stage, uint32_t error, const fs::path& disc) {
    // Once the game was entered the words are history, whatever it left in
    // them; a boot that set no error did not fail.
    if (stage >= kBootStageEnter || error == 0) return {};
    if (error == kBootErrorDrive)
        return disc.empty() ? "there is no disc in the drive" : "the CD-ROM drive did not answer";
    if (error == kBootErrorNoExe) return explain_no_executable(disc);
    return fmt::format("the BIOS reported boot error {} at stage {}", error, stage);
}
