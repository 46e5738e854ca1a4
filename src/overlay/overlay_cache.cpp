// The overlay cache on disk: library names, range manifests, resident
// markers, the cache index and its scan, the ABI preflight and the checks a
// published library passes.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <dirent.h>
#include <sys/stat.h>

#include "core/codepage.h"
#include "core/dispatch.h"
#include "host/services/hash.h"
#include "overlay/overlay_message.h"
#include "overlay/overlay_state.h"
#include "platform/env.h"
#include "platform/file_read.h"
#include "platform/file_write.h"
#include "psx_runtime.h"

namespace {

// 64 MiB; overlay_manifest_read holds the whole text in memory, so this also bounds that buffer.
constexpr uint64_t kMaxManifestBytes = 64ull << 20;
constexpr size_t kMaxLineChars = 128;
constexpr const char* kProvenancePrefix = "# kelvane overlay provenance ";

// The newline is left out because the parser has already split the text on it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// 1 to max_digits hexadecimal digits at s[*at], then white space or the end.
bool hex_field(const std::string& s, size_t* at, int max_digits, uint64_t* out) {
    while (*at < s.size() && is_space(s[*at])) ++*at;
    uint64_t v = 0;
    int digits = 0;
    while (*at < s.size() && std::isxdigit(static_cast<unsigned char>(s[*at]))) {
        const char c = s[*at];
        // Or-ing 0x20 folds upper case onto lower case: 'B' becomes 'b', which gives 1 + 10 = 11.
        v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        ++digits;
        ++*at;
    }
    // Leading zeros count as digits, so nine digits fail an 8-digit field whatever their value. A
    // value that wrapped in the loop has more than 16 digits and is refused here as well.
    if (digits == 0 || digits > max_digits) return false;
    // The digits must end at white space or the end of the line, so "12G" is refused and not read
    // as 0x12.
    if (*at < s.size() && !is_space(s[*at])) return false;
    *out = v;
    return true;
}

bool rest_blank(const std::string& s, size_t at) {
    for (; at < s.size(); ++at)
        if (!is_space(s[at])) return false;
    return true;
}

// Whether `tail` bytes from `address` lie inside a single range, with the segment bits ignored.
// For a range at 0x10000 of length 0x10 and a tail of 4, the last address accepted is 0x1000C.
// Testing the length against `tail` first keeps the subtraction from wrapping.
bool in_one_range(const OverlayManifestEntry& e, uint32_t address, uint32_t tail) {
    const uint32_t a = address & 0x1FFFFFFFu;
    for (int r = 0; r < e.range_count; ++r) {
        const uint32_t s = e.range_start[r] & 0x1FFFFFFFu;
        if (e.range_length[r] >= tail && a >= s && a <= s + e.range_length[r] - tail) return true;
    }
    return false;
}

// Does no bounds check of its own: the caller must know that s has at least at + n characters.
bool is_hex_name(const std::string& s, size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// All names are collected and the directory is closed before the first call, so `fn` may open
// directories or change this one. The walk includes "." and "..", which the callers drop by their
// name tests. A directory that cannot be opened counts as empty.
void for_each_entry(const std::string& dir, const std::function<void(const std::string&, const struct dirent&)>& fn) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::pair<std::string, struct dirent>> names;
    while (const struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name, *e);
    ::closedir(d);
    // Directory order is the file system's; a sorted walk indexes the same
    // cache the same way every run.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, e] : names) fn(name, e);
}

// Adds the libraries of one directory to the cache index. A path already there keeps its entry, so
// scanning again adds only new files.
void index_directory(const std::string& dir, int rank) {
    OverlayState& s = overlay_state();
    std::string why;
    if (!overlay_dir_chain_ok(s.root, dir, false, &why)) {
        overlay_warn_refused(dir, why);
        return;
    }
    bool full = false;
    for_each_entry(dir, [&](const std::string& name, const struct dirent&) {
        uint32_t base = 0, second = 0;
        // A callback cannot end the walk, so `full` turns the remaining calls into no-ops and the
        // message is set once per directory.
        if (full || !overlay_library_name_parse(name, &base, &second)) return;
        const std::string path = dir + "/" + name;
        if (overlay_cache_find(path) >= 0) return;
        if (static_cast<int>(s.cache.size()) >= kOverlayMaxLibraries) {
            overlay_message_set("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED — their regions "
                                "will run interpreted. Raise CACHE_IDX_CAP.",
                                kOverlayMaxLibraries, dir.c_str());
            full = true;
            return;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        OverlayCacheEntry e;
        e.region_base = base;
        e.second = second;
        // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
        e.write_time = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
        e.rank = static_cast<uint8_t>(rank);
        e.path = path;
        e.resident = overlay_is_resident(path) ? 1 : 0;
        s.cache.push_back(std::move(e));
    });
}

// Opens each library once and compares the number its overlay_abi returns with this build's. If
// none is rejected, a marker file lets later scans skip the work; a single rejection withholds it,
// so the check is repeated next time. Rejected libraries leave the index but stay on disk, which
// is why the directory must be indexed first.
void abi_preflight(const std::string& dir) {
    OverlayState& s = overlay_state();
    char marker[32];
    // The ABI value is part of the marker's name, so a build with another value does not find this
    // marker and runs its own check.
    std::snprintf(marker, sizeof marker, ".abi_%08x.ok", PSX_OVERLAY_ABI);
    const std::string marker_path = dir + "/" + marker;
    struct stat st {};
    if (::lstat(marker_path.c_str(), &st) == 0) return;
    if (!overlay_dir_chain_ok(s.root, dir, true, nullptr)) return;
    int stale = 0, kept = 0;
    for_each_entry(dir, [&](const std::string& name, const struct dirent&) {
        uint32_t base = 0, second = 0;
        if (!overlay_library_name_parse(name, &base, &second)) return;
        const std::string path = dir + "/" + name;
        OverlayModule m;
        bool opened = false, good = false, refused = false;
        // Stays 0 when the library opens but has no overlay_abi symbol; the mismatch message then
        // shows dll=0x0.
        uint32_t abi_value = 0;
        std::string why;
        if (overlay_module_open(s.root, path, &m, &why, &refused)) {
            opened = true;
            if (auto abi = reinterpret_cast<OverlayAbiFn>(overlay_module_symbol(m, "overlay_abi")))
                abi_value = abi();
            good = abi_value == PSX_OVERLAY_ABI;
            overlay_module_close(&m);
        }
        if (good) {
            ++kept;
            return;
        }
        // Each library is named with the reason; the count below would not
        // say which one, nor why.
        if (refused) overlay_warn_refused(path, why);
        else if (!opened) overlay_warn_rejected(path, "LoadLibrary(%s) failed: %s", path.c_str(), why.c_str());
        else
            overlay_warn_rejected(path,
                                  "ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname "
                                  "deletion",
                                  path.c_str(), abi_value, PSX_OVERLAY_ABI);
        ++stale;
        const int at = overlay_cache_find(path);
        if (at >= 0) {
            // The last entry fills the gap, so positions in the index change here. Anything that
            // holds a position must be rebuilt afterwards, as overlay_cache_scan does.
            s.cache[static_cast<size_t>(at)] = std::move(s.cache.back());
            s.cache.pop_back();
        }
    });
    if (stale > 0) {
        overlay_message_set("abi preflight: rejected %d stale DLL(s), kept %d in %s", stale, kept, dir.c_str());
        return;
    }
    (void)platform_replace_file(marker_path, "", 0);
}

// Helps to explain an empty index: it looks beside this build's own directory for other "cg"
// directories that do hold libraries, and sets a message for each one found.
void hash_mismatch_check() {
    OverlayState& s = overlay_state();
    const std::string own = overlay_build_dir_name();
    for (const char* flavour : {"gcc", "tcc"}) {
        const std::string parent = overlay_game_dir() + "/" + flavour + "/" + kOverlayFlavourDir;
        if (!overlay_dir_chain_ok(s.root, parent, true, nullptr)) continue;
        for_each_entry(parent, [&](const std::string& name, const struct dirent&) {
            if (name.rfind("cg", 0) != 0 || name == own) return;
            const std::string sub = parent + "/" + name;
            if (!overlay_dir_problem(sub).empty()) return;
            bool has_library = false;
            for_each_entry(sub, [&](const std::string& f, const struct dirent&) {
                uint32_t b = 0, c = 0;
                has_library = has_library || overlay_library_name_parse(f, &b, &c);
            });
            if (!has_library) return;
            overlay_message_set("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under "
                                "%s/%s. The autocompile is writing to a DIFFERENT codegen/config hash than this "
                                "runtime reads -> ALL overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's "
                                "--recompiler/--runtime-include to match THIS build's framework.",
                                parent.c_str(), own.c_str(), parent.c_str(), name.c_str());
        });
    }
}

}  // namespace

// ---- manifests ----

bool overlay_manifest_parse(const std::string& text, OverlayManifest* out) {
    *out = OverlayManifest{};
    // One malformed F, R or P record spoils the whole manifest, while a line that starts with any
    // other word is skipped as a comment.
    bool bad = false;
    int provenance_lines = 0;
    OverlayManifestEntry* current = nullptr;
    size_t at = 0;
    while (at < text.size() && !bad) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The limit applies once the carriage return is gone but before leading blanks are
        // dropped, so indentation counts.
        if (line.size() > kMaxLineChars) {
            bad = true;
            break;
        }
        for (char c : line)
            if (c == 0 || static_cast<unsigned char>(c) >= 0x80) bad = true;
        if (bad) break;
        size_t p = 0;
        while (p < line.size() && is_space(line[p])) ++p;
        const std::string body = line.substr(p);
        if (body.rfind(kProvenancePrefix, 0) == 0) {
            const std::string tail = body.substr(std::strlen(kProvenancePrefix));
            int kind = -1;
            if (tail == "hosted-v1") kind = 1;
            else if (tail == "orphan-v1") kind = 2;
            // A single line gives 1 or 2, or -1 for an unknown tail. A second provenance line
            // gives -1 even when it repeats the first.
            out->provenance = ++provenance_lines > 1 ? -1 : kind;
            continue;
        }
        if (body.empty() || (body[0] != 'F' && body[0] != 'R' && body[0] != 'P')) continue;
        // The letter must stand alone: "Range" is skipped as a comment, while a bare "R" goes on
        // to the field checks and fails there.
        if (body.size() > 1 && !is_space(body[1])) continue;
        size_t q = 1;
        uint64_t a = 0, b = 0;
        if (body[0] == 'F') {
            if (!hex_field(body, &q, 8, &a) || !hex_field(body, &q, 8, &b) || !rest_blank(body, q)) {
                bad = true;
                break;
            }
            OverlayManifestEntry e{};
            // Each segment alias becomes the 0x80000000 form: 0x00012340 and 0xA0012340 both give
            // 0x80012340.
            e.address = (static_cast<uint32_t>(a) & 0x1FFFFFFFu) | 0x80000000u;
            e.crc = static_cast<uint32_t>(b);
            e.filled = 1;
            out->entries.push_back(e);
            // Taken again after each push_back, because growth of the vector may move the entries
            // and leave the old pointer dangling.
            current = &out->entries.back();
        } else if (body[0] == 'R') {
            if (!hex_field(body, &q, 8, &a) || !hex_field(body, &q, 8, &b) || !rest_blank(body, q)) {
                bad = true;
                break;
            }
            // A range ahead of the first F line belongs to no entry and is dropped, though its
            // fields must still be well formed.
            if (!current) continue;
            if (current->range_count >= kOverlayMaxRanges || b == 0) {
                bad = true;
                break;
            }
            current->range_start[current->range_count] = static_cast<uint32_t>(a);
            current->range_length[current->range_count] = static_cast<uint32_t>(b);
            ++current->range_count;
        } else {
            if (!hex_field(body, &q, 16, &a) || !rest_blank(body, q) || out->has_pair) {
                bad = true;
                break;
            }
            out->pair_id = a;
            out->has_pair = true;
        }
    }
    if (bad || out->entries.empty() || !overlay_entry_ok(out->entries.back())) return false;
    for (size_t i = 0; i < out->entries.size(); ++i) {
        const OverlayManifestEntry& e = out->entries[i];
        if (e.range_count < 1) return false;
        for (int r = 0; r < e.range_count; ++r) {
            const uint32_t s = e.range_start[r] & 0x1FFFFFFFu;
            // The sum is made in 64 bits because the length can be any 32-bit value. A start of
            // 0x1FFFF0 with length 0x10 ends exactly at 0x200000 and passes; length 0x11 does not.
            if (s > 0x1FFFFF || uint64_t{s} + e.range_length[r] > 0x200000) return false;
        }
        if (!in_one_range(e, e.address, 1)) return false;
    }
    // Two entries for one address make the manifest invalid. Sorting a copy brings equal addresses
    // together and leaves the entries in file order.
    std::vector<uint32_t> seen;
    for (const OverlayManifestEntry& e : out->entries) seen.push_back(e.address & 0x1FFFFFFFu);
    std::sort(seen.begin(), seen.end());
    return std::adjacent_find(seen.begin(), seen.end()) == seen.end();
}

bool overlay_manifest_read(const std::string& path, OverlayManifest* out, std::string* why) {
    *out = OverlayManifest{};
    uint64_t size = 0;
    PlatformFd fd(platform_open_private_regular(path, kMaxManifestBytes, &size, why));
    if (!fd) return false;
    std::string text(size, '\0');
    // A short read counts as a failure too. A file of size 0 skips the read and is then refused by
    // the parser, since it has no entry.
    if (size && platform_pread_all(fd.get(), text.data(), size, 0) != static_cast<int64_t>(size)) {
        if (why) *why = path + ": cannot be read";
        return false;
    }
    if (overlay_manifest_parse(text, out)) return true;
    if (why) *why = path + ": not a valid range manifest";
    return false;
}

// Demands more than the parser's own loop: addresses and lengths in whole words, everything in the
// 2 MiB from 0x80000000, and no overlap between ranges.
bool overlay_entry_ok(const OverlayManifestEntry& e) {
    if (!e.filled || e.range_count < 1 || e.range_count > kOverlayMaxRanges) return false;
    if ((e.address & 3) || e.address < 0x80000000u || e.address >= 0x80200000u) return false;
    for (int r = 0; r < e.range_count; ++r) {
        const uint32_t s = e.range_start[r], n = e.range_length[r];
        if (s < 0x80000000u || s >= 0x80200000u || (s & 3) || (n & 3) || n < 4) return false;
        if (uint64_t{s & 0x1FFFFFFFu} + n > 0x200000) return false;
        for (int o = 0; o < r; ++o) {
            const uint32_t t = e.range_start[o], m = e.range_length[o];
            // Both comparisons are strict, so ranges may touch: one at 0x80010000 of length 0x10
            // and one at 0x80010010 pass.
            if (uint64_t{s} < uint64_t{t} + m && uint64_t{t} < uint64_t{s} + n) return false;
        }
    }
    // The tail of 4 asks for the entry's whole first instruction within one range.
    return in_one_range(e, e.address, 4);
}

namespace {
// 0 plain, 1 branch, 2 invalid.
int classify(uint32_t w) {
    const uint32_t op = w >> 26;
    // Under opcode 0, function codes 8 and 9 are jr and jalr, the two register jumps.
    if (op == 0) return ((w & 0x3F) == 8 || (w & 0x3F) == 9) ? 1 : 0;
    // The mask leaves out bits 16 and 20 of the register field, so only bltz, bgez, bltzal and
    // bgezal pass; other values are invalid.
    if (op == 1) return (w & 0x000E0000u) == 0 ? 1 : 2;
    // The jumps j and jal, then beq, bne, blez and bgtz.
    if (op >= 2 && op <= 7) return 1;
    // A value of 8 in this field is a branch on a coprocessor condition, which is refused; other
    // coprocessor instructions count as plain.
    if (op >= 16 && op <= 19) return ((w >> 21) & 0x1F) == 8 ? 2 : 0;
    // These are the branch-likely opcodes of later MIPS levels, which the PlayStation's processor
    // lacks.
    if (op >= 20 && op <= 23) return 2;
    return 0;
}
// Joined byte by byte, so the result is little-endian on any host: 08 00 E0 03 reads as
// 0x03E00008, which classify reports as a branch. The caller keeps `a` at or below 0x1FFFFC.
uint32_t ram_word(const uint8_t* ram, uint32_t a) {
    return uint32_t{ram[a]} | uint32_t{ram[a + 1]} << 8 | uint32_t{ram[a + 2]} << 16 | uint32_t{ram[a + 3]} << 24;
}
}  // namespace

bool overlay_code_ranges_ok(const uint8_t* ram, const uint32_t* start, const uint32_t* length, int count) {
    auto inside = [&](uint32_t a) {
        for (int r = 0; r < count; ++r) {
            const uint32_t s = start[r] & 0x1FFFFFFFu;
            // Written as a difference so that start plus length cannot wrap.
            if (a >= s && a - s < length[r]) return true;
        }
        return false;
    };
    for (int r = 0; r < count; ++r) {
        const uint32_t s = start[r] & 0x1FFFFFFFu;
        if ((s & 3) || s > 0x1FFFFC || uint64_t{s} + length[r] > 0x200000) return false;
        // Only whole words are decoded; with a length of 6 the last two bytes are not looked at.
        for (uint32_t a = s; a + 4 <= s + length[r]; a += 4) {
            const int k = classify(ram_word(ram, a));
            if (k == 2) return false;
            if (k == 1) {
                const uint32_t d = a + 4;
                // A branch's delay slot runs with it, so that word must be covered too and must
                // not be another branch. It may lie in a different range: a branch at 0x10004
                // ending one range needs another that covers 0x10008. The bound comes first
                // because ram_word does not check its address.
                if (d > 0x1FFFFC || !inside(d) || classify(ram_word(ram, d)) != 0) return false;
            }
        }
    }
    return true;
}

// One register runs through all the ranges and is inverted once at the end, so the order of the
// ranges affects the result. With no ranges the result is 0.
uint32_t overlay_ranges_crc(const uint8_t* ram, const uint32_t* start, const uint32_t* length, int count) {
    uint32_t reg = 0xFFFFFFFFu;
    for (int r = 0; r < count; ++r) {
        const uint32_t s = start[r] & 0x1FFFFFFFu;
        if (uint64_t{s} + length[r] > 0x200000) continue;
        reg = hash_crc32_update(reg, ram + s, length[r]);
    }
    return ~reg;
}

// The total wraps at 32 bits, so it can be compared for equality with an earlier sum but not for
// size.
uint32_t overlay_ranges_write_sum(const uint32_t* start, const uint32_t* length, int count) {
    uint32_t sum = 0;
    for (int r = 0; r < count; ++r) sum += mem_watched_write_count(start[r] & 0x1FFFFFFFu, length[r]);
    return sum;
}

// ---- names and layout ----

bool overlay_library_name_parse(const std::string& name, uint32_t* region_base, uint32_t* second) {
    const size_t suffix = std::strlen(kOverlayLibrarySuffix);
    const size_t n = name.size();
    // Two forms are accepted: 8 hex digits, '_' and 8 more, or the same with a further '_' and 8
    // digits. With the suffix added, "80010000_0123abcd" gives base 0x80010000 and second
    // 0x0123ABCD; a third number is checked but not returned. Fixing the length first keeps the
    // indexing below in bounds.
    if (n != 17 + suffix && n != 26 + suffix) return false;
    if (lower(name.substr(n - suffix)) != kOverlayLibrarySuffix) return false;
    if (name[8] != '_' || !is_hex_name(name, 0, 8) || !is_hex_name(name, 9, 8)) return false;
    if (n == 26 + suffix && (name[17] != '_' || !is_hex_name(name, 18, 8))) return false;
    *region_base = static_cast<uint32_t>(std::strtoul(name.substr(0, 8).c_str(), nullptr, 16));
    *second = static_cast<uint32_t>(std::strtoul(name.substr(9, 8).c_str(), nullptr, 16));
    return true;
}

// Compares whole path elements without regard to case, so "/x/TCC/y" gives 1 and "/x/mygcc/y"
// gives 0. A gcc element wins wherever it stands, which is why tcc is only noted until the path
// ends.
int overlay_flavour_rank(const std::string& path) {
    bool tcc = false;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find_first_of("/\\", at);
        if (end == std::string::npos) end = path.size();
        const std::string part = lower(path.substr(at, end - at));
        if (part == "gcc") return 2;
        if (part == "tcc") tcc = true;
        at = end + 1;
    }
    return tcc ? 1 : 0;
}

// A path that lacks the library suffix is kept whole, and the new suffix is added to it.
std::string overlay_sibling(const std::string& library_path, const char* suffix) {
    const size_t n = std::strlen(kOverlayLibrarySuffix);
    std::string base = library_path;
    if (base.size() >= n && lower(base.substr(base.size() - n)) == kOverlayLibrarySuffix) base.resize(base.size() - n);
    return base + suffix;
}

// The tag counts only within the first 255 bytes of the marker. A marker that is missing, empty,
// unreadable or refused by the opener means not resident.
bool overlay_is_resident(const std::string& library_path) {
    PlatformFd fd(platform_open_private_regular(overlay_sibling(library_path, ".resident"), 1u << 20, nullptr,
                                                nullptr));
    if (!fd) return false;
    char head[256] = {};
    const int64_t got = platform_pread_all(fd.get(), head, 255, 0);
    if (got <= 0) return false;
    const std::string text(head, static_cast<size_t>(got));
    return text.find(kOverlayResidentTag) != std::string::npos;
}

// Builds with different hashes get different directories, so they do not read each other's
// libraries. Version 3 with hashes 0x1a and 0x2b gives "cg3_0000001a_gc0000002b_f0"; without
// generated tables the first hash prints as zeros.
std::string overlay_build_dir_name() {
    char name[64];
    const PsxGeneratedTables* t = dispatch_tables();
    std::snprintf(name, sizeof name, "cg%d_%08x_gc%08x_f%u", static_cast<int>(PSX_CODEGEN_VERSION),
                  t ? t->codegen_hash : 0u, overlay_state().config_hash, 0u);
    return name;
}

std::string overlay_game_dir() {
    const OverlayState& s = overlay_state();
    return s.game_id.empty() ? s.root : s.root + "/" + s.game_id;
}

std::string overlay_flavour_dir(const char* flavour) {
    return overlay_game_dir() + "/" + flavour + "/" + kOverlayFlavourDir + "/" + overlay_build_dir_name();
}

// ---- the cache index ----

int overlay_cache_find(const std::string& path) {
    // Compares the paths as text, so two spellings of one file are two entries. The position
    // returned holds only until an entry is removed.
    const OverlayState& s = overlay_state();
    for (size_t i = 0; i < s.cache.size(); ++i)
        if (s.cache[i].path == path) return static_cast<int>(i);
    return -1;
}

// The gcc directory is taken before the tcc one, and each is indexed before its preflight, which
// removes entries. The rebuild waits until both are done, because those removals move entries
// about.
void overlay_cache_scan() {
    OverlayState& s = overlay_state();
    const struct {
        const char* name;
        int rank;
    } flavours[] = {{"gcc", 2}, {"tcc", 1}};
    for (const auto& f : flavours) {
        const std::string dir = overlay_flavour_dir(f.name);
        struct stat st {};
        // A flavour that was never built has no directory; skipping it here avoids a refusal
        // warning from index_directory.
        if (::lstat(dir.c_str(), &st) != 0) continue;
        index_directory(dir, f.rank);
        abi_preflight(dir);
    }
    // Entries from an earlier scan were skipped while indexing, so their resident markers are read
    // again here.
    for (OverlayCacheEntry& e : s.cache) e.resident = overlay_is_resident(e.path) ? 1 : 0;
    overlay_index_rebuild();
    if (s.cache.empty()) hash_mismatch_check();
    if (env_parse_bool(env_raw("PSX_OVERLAY_CACHE_INVENTORY"), EnvBool::Truthy)) {
        std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n",
                     static_cast<int>(s.cache.size()), kOverlayFlavourDir);
        for (size_t i = 0; i < s.cache.size(); ++i) {
            const OverlayCacheEntry& e = s.cache[i];
            const size_t slash = e.path.rfind('/');
            std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", static_cast<int>(i),
                         e.path.c_str() + (slash == std::string::npos ? 0 : slash + 1), e.region_base,
                         e.indexed_count, e.resident ? ", BIOS-resident" : "");
        }
        std::fflush(stderr);
    }
}

// ---- publication ----

bool overlay_publication_path_ok(const std::string& path, std::string* canonical) {
    OverlayState& s = overlay_state();
    if (!s.initialised || path.empty()) return false;
    std::string root;
    {
        // The lock covers only the shared root, which is worked out once and copied so that the
        // rest runs unlocked. A failed attempt leaves it empty, and the next call tries again.
        std::lock_guard<std::mutex> hold(s.canonical_lock);
        if (s.canonical_root.empty()) s.canonical_root = overlay_canonical(s.root);
        root = s.canonical_root;
    }
    if (root.empty()) {
        overlay_message_set("publication rejected: cache root %s does not canonicalize", s.root.c_str());
        return false;
    }
    // The resolved form is what gets checked, and it is also what the caller receives, so the path
    // opened later is the path tested here.
    const std::string c = overlay_canonical(path);
    if (c.empty() || !overlay_path_inside(root, c)) return false;
    uint32_t base = 0, second = 0;
    if (!overlay_library_name_parse(c.substr(c.rfind('/') + 1), &base, &second)) return false;
    if (canonical) *canonical = c;
    return true;
}

// The caller owns the record returned and must hand it to overlay_publication_free; null means the
// path was not accepted or the library did not open.
OverlayPublication* overlay_publication_open(const std::string& published_path) {
    std::string canonical;
    if (!overlay_publication_path_ok(published_path, &canonical)) return nullptr;
    OverlayState& s = overlay_state();
    std::string root;
    {
        std::lock_guard<std::mutex> hold(s.canonical_lock);
        root = s.canonical_root;
    }
    auto* record = new OverlayPublication;
    std::string why;
    bool refused = false;
    if (!overlay_module_open(root, canonical, &record->module, &why, &refused)) {
        // Only a refusal gives a warning; a library that merely fails to load returns null without
        // one.
        if (refused) overlay_warn_refused(canonical, why);
        delete record;
        return nullptr;
    }
    record->path = canonical;
    return record;
}

// The module is closed first, because its handle lives inside the record. Null is accepted and
// does nothing.
void overlay_publication_free(OverlayPublication* record) {
    if (!record) return;
    overlay_module_close(&record->module);
    delete record;
}
