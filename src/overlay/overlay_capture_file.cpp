/*
 * Turns selected pages of guest RAM and their execution bitmaps into capture JSON, publishes that
 * text, and reads it back under strict rules. A page bitmap picks the pages, the encoder writes a
 * record per run of them, and publication hashes the text, files it in the history under that
 * hash, replaces the store and then extends the addendum. Set-up takes the addendum mutex first
 * and the store mutex inside it, so code holding the store mutex must not ask for the other. The
 * store path has to be installed before history set-up, which derives the addendum path from it.
 */
#include "overlay/overlay_capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/codepage.h"
#include "platform/file_read.h"
#include "platform/file_write.h"

namespace fs = std::filesystem;

namespace {

// 2 MiB, which is 512 pages of 4096 bytes; a page bitmap of 16 words covers it exactly.
constexpr uint32_t kRamBytes = 0x200000;

// State of the addendum log, guarded by g_addendum_lock and replaced as a whole by
// overlay_capture_history_init.
struct History {
    bool enabled = false;
    // Raised before the write is tried, so a failed append leaves a gap in the numbers.
    uint32_t sequence = 0;
    // Means something only while `appended` is true; the flag keeps the initial 0 from being taken
    // for the hash of an earlier capture.
    uint64_t last_fnv = 0;
    bool appended = false;
    std::string game, session, snapshot_dir, addendum;
    bool addendum_full_said = false;
};

// Publication: the store path, the highest sequence that replaced it and
// the history naming, all under the store mutex; the addendum under its own.
std::mutex g_store_lock;
std::string g_store;
// Raised only after the store was really replaced, so a failed write does not block a retry with
// the same sequence.
uint64_t g_highest = 0;
std::mutex g_addendum_lock;
History g_history;
// Each kind of failure is said once until the step works again.
bool g_said_history = false, g_said_latest = false;

// `format` must hold exactly one %s. The caller clears `said` when the step succeeds, which arms
// the message again.
void say_once(bool& said, const char* format, const std::string& what) {
    if (said) return;
    said = true;
    std::fprintf(stderr, format, what.c_str());
}

std::string hex16(uint64_t v) {
    char b[20];
    std::snprintf(b, sizeof b, "%016" PRIX64, v);
    return b;
}

// Maps a RAM offset to its KSEG0 address, quotes included: 0x10000 becomes "0x80010000". Twelve
// characters and the terminator fit the buffer.
std::string pc_text(uint32_t offset) {
    char b[16];
    std::snprintf(b, sizeof b, "\"0x%08X\"", (offset & 0x1FFFFFu) | 0x80000000u);
    return b;
}

// One bit per index, lowest bit first: index 40 is bit 8 of element 1.
bool bit_of(const uint32_t* bitmap, uint32_t index) { return (bitmap[index >> 5] >> (index & 31)) & 1u; }

// The words of [offset, offset + size) whose bit is set, as a JSON list.
std::string pc_list(const uint32_t* bitmap, uint32_t offset, uint32_t size) {
    // Walking upward yields strictly increasing addresses, which Reader::pc_list insists on when
    // the file is read back.
    std::string s = "[";
    bool first = true;
    for (uint32_t a = offset; a + 4 <= offset + size; a += 4) {
        if (!bit_of(bitmap, a >> 2)) continue;
        if (!first) s += ", ";
        first = false;
        s += pc_text(a);
    }
    return s + "]";
}

// `offset` and `size` are in bytes, while the bitmaps hold one bit per 4-byte word, hence the
// shifts.
bool any_bits(const uint32_t* a, const uint32_t* b, uint32_t offset, uint32_t size) {
    for (uint32_t w = offset >> 2; w < (offset + size) >> 2; ++w)
        if (bit_of(a, w) || bit_of(b, w)) return true;
    return false;
}

// A file that cannot be read counts as different, so publication leaves it alone and tries the
// next suffix.
bool same_bytes(const std::string& path, const std::string& bytes) {
    std::vector<uint8_t> have;
    if (!platform_read_file(path, kOverlayCaptureMaxFileBytes, &have, nullptr)) return false;
    return have.size() == bytes.size() && std::equal(have.begin(), have.end(), bytes.begin(),
                                                     [](uint8_t a, char b) { return a == uint8_t(b); });
}

// Accepts 16 hex digits followed by ".json" or by "-" and a suffix; 21 is the length of the
// shortest such name. make_room deletes by this test, so loosening it would put unrelated files in
// the directory at risk.
bool is_history_name(const std::string& name) {
    if (name.size() < 21 || name.compare(name.size() - 5, 5, ".json") != 0) return false;
    for (size_t i = 0; i < 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return name[16] == '.' || name[16] == '-';
}

// Keeps the history at its bound: the oldest files give way to a new one.
void make_room(const std::string& dir) {
    // Directory errors are not reported: the scan ends early and the pruning works on the names
    // gathered so far.
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code e2;
        if (!is_history_name(name) || !it->is_regular_file(e2)) continue;
        files.emplace_back(it->last_write_time(e2), it->path());
    }
    if (files.size() < kOverlayHistoryMaxFiles) return;
    // Pairs sort by write time first and by path on a tie, so the oldest come to the front.
    std::sort(files.begin(), files.end());
    // Leaves one slot below the bound for the file about to be written: with 1024 files it removes
    // one, with 1030 it removes seven, and 1023 remain.
    for (size_t i = 0; i + kOverlayHistoryMaxFiles <= files.size(); ++i) fs::remove(files[i].second, ec);
}

// For "/x.json" the result is empty, and the caller's "/" then gives the root directory. A bare
// file name gives ".", the working directory.
std::string directory_of(const std::string& s) {
    const size_t at = s.find_last_of("/\\");
    if (at == std::string::npos) return ".";
    return s.substr(0, std::min<size_t>(at, 511));
}

bool append_line(const std::string& path, const std::string& line) {
    // Reading is needed as well as appending, because the last byte is inspected below. O_NOFOLLOW
    // makes the open fail when the final path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    PlatformFd hold(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Checked before anything is written, so a line that does not fit is left out whole instead of
    // being cut at the limit.
    if (uint64_t(st.st_size) + line.size() > kOverlayAddendumMaxBytes) {
        if (!g_history.addendum_full_said) {
            g_history.addendum_full_said = true;
            std::fprintf(stderr, "kelvane: overlay capture history %s is full (%" PRIu64 " MiB); no more lines\n",
                         path.c_str(), kOverlayAddendumMaxBytes >> 20);
        }
        return false;
    }
    std::string out;
    // If an earlier append stopped part way, the file does not end in a newline. Starting with one
    // confines the damage to that old line and keeps the new record parseable by itself.
    if (st.st_size > 0) {
        char last = 0;
        if (::pread(fd, &last, 1, st.st_size - 1) != 1) return false;
        if (last != '\n') out = "\n";
    }
    out += line;
    size_t done = 0;
    while (done < out.size()) {
        // write may take only part of the data, so the loop goes on from `done`; an interrupted
        // call is repeated.
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    // Success is reported only after the data was flushed, since the caller then remembers the
    // hash and skips an identical capture.
    return ::fsync(fd) == 0;
}

// Logs one capture as a single JSON line. With a snapshot directory the line names the snapshot
// file (v2); without one, or when that file cannot be written, it carries the capture itself (v1).
void append_addendum(const std::string& bytes, const char* reason, uint64_t h) {
    std::lock_guard<std::mutex> hold(g_addendum_lock);
    History& g = g_history;
    // Compares with the last recorded hash only: captures A, A, B, A leave three lines.
    if (!g.enabled || (g.appended && g.last_fnv == h)) return;
    ++g.sequence;
    char head[512];
    // Leaves the object open after a comma; the caller adds the last member and the closing brace.
    auto make_head = [&](int version) {
        std::snprintf(head, sizeof head,
                      "{\"schema\":\"kelvane overlay capture addendum v%d\",\"game\":\"%s\",\"session\":\"%s\","
                      "\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%s\",",
                      version, g.game.c_str(), g.session.c_str(), g.sequence, reason ? reason : "snapshot",
                      hex16(h).c_str());
        return std::string(head);
    };
    bool snapshot_failed = false;
    std::string line;
    if (!g.snapshot_dir.empty()) {
        // Room for the longest name: game 63, session 28, sequence 10, hash 16, three underscores
        // and ".json" make 125 characters.
        char name[128];
        std::snprintf(name, sizeof name, "%s_%s_%04u_%s.json", g.game.c_str(), g.session.c_str(), g.sequence,
                      hex16(h).c_str());
        const std::string snap = g.snapshot_dir + "/" + name;
        if (platform_replace_file(snap, bytes)) {
            line = make_head(2) + "\"snapshot\":" + overlay_json_path(snap) + "}\n";
        } else {
            std::fprintf(stderr, "kelvane: failed to persist overlay capture snapshot %s\n", snap.c_str());
            snapshot_failed = true;
        }
    }
    bool ok = true;
    if (line.empty()) {
        std::string compact;
        // The encoded text spans many lines, but a .jsonl record must stay on one, so the white
        // space between tokens goes.
        ok = overlay_capture_compact(bytes, &compact);
        line = make_head(1) + "\"captures\":" + compact + (ok ? "}\n" : "");
    }
    if (!append_line(g.addendum, line) || !ok) {
        std::fprintf(stderr, "kelvane: failed to append overlay capture history %s\n", g.addendum.c_str());
        return;
    }
    // After a failed snapshot the hash is not remembered, so publishing the same capture again
    // retries the snapshot.
    if (!snapshot_failed) {
        g.last_fnv = h;
        g.appended = true;
    }
}

}  // namespace

void overlay_capture_file_set_store(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_store_lock);
    g_store = path;
    // Sequences already seen belong to the old path; starting again at 0 lets the first capture
    // replace the new store.
    g_highest = 0;
    g_said_history = g_said_latest = false;
}

// Takes the store mutex, which is not recursive. overlay_capture_publish already holds it and
// therefore works out the default name itself.
std::string overlay_capture_store() {
    std::lock_guard<std::mutex> hold(g_store_lock);
    return g_store.empty() ? std::string("overlay_captures.json") : g_store;
}

std::string overlay_capture_history_dir() { return overlay_capture_store() + ".d"; }

std::string overlay_capture_addendum_path() {
    return directory_of(overlay_capture_store()) + "/overlay_captures.addendum.jsonl";
}

void overlay_capture_history_init(bool enabled, const char* snapshot_dir, const std::string& game_id) {
    std::lock_guard<std::mutex> hold(g_addendum_lock);
    History& g = g_history;
    g = History{};
    g.enabled = enabled;
    // The game name goes unescaped into JSON and into snapshot file names, so characters other
    // than letters, digits, '-' and '_' become '_'. The cut at 63 also keeps the buffers in
    // append_addendum large enough.
    g.game = game_id.empty() ? "UNKNOWN" : game_id.substr(0, 63);
    for (char& c : g.game)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    if (snapshot_dir) g.snapshot_dir = std::string(snapshot_dir).substr(0, 599);
    // Fixed here: installing another store later does not move the addendum.
    g.addendum = overlay_capture_addendum_path().substr(0, 599);
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (gmtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    char session[64];
    // UTC start time plus process id, so two processes started in the same second still get
    // different sessions.
    std::snprintf(session, sizeof session, "%s-p%d", stamp, int(::getpid()));
    g.session = session;
    if (enabled)
        std::printf("kelvane: durable overlay capture history enabled (%s%s%s)\n", g.addendum.c_str(),
                    g.snapshot_dir.empty() ? "" : "; immutable dir=", g.snapshot_dir.c_str());
}

void overlay_capture_page_bitmap(uint32_t* out, uint32_t words, const uint32_t* exec, uint32_t start,
                                 uint32_t end, bool widen) {
    // Cleared before the range check, so an empty range gives an empty selection and not stale
    // bits.
    std::memset(out, 0, size_t(words) * 4);
    end = std::min(end, kRamBytes);
    if (start >= end) return;
    // `last` is inclusive: 0x10000 to 0x12000 covers pages 16 and 17. The empty range has been
    // ruled out, so end - 1 cannot wrap.
    uint32_t first = start / 4096, last = (end - 1) / 4096;
    // Pages 16 to 17 become 15 to 18, held within 0 to 511. The added pages still need an executed
    // word of their own to be marked.
    if (widen) {
        if (first > 0) --first;
        if (last + 1 < 512) ++last;
    }
    for (uint32_t page = first; page <= last; ++page) {
        if (page / 32 >= words) continue;
        // A page has 1024 words, so its execution bits fill 32 elements of `exec`; one nonzero
        // element is enough.
        for (uint32_t i = 0; i < 32; ++i) {
            if (exec[page * 32 + i]) {
                out[page / 32] |= 1u << (page % 32);
                break;
            }
        }
    }
}

std::string overlay_capture_encode(uint32_t words, const uint32_t* selection, const uint32_t* entry,
                                   const uint32_t* exec, const uint8_t* ram) {
    // Limits the pages to what RAM holds, whatever size of bitmap is passed.
    const uint32_t pages = std::min<uint32_t>(words * 32, kRamBytes / 4096);
    const uint32_t floor_page = std::min(mem_overlay_floor() / 4096, pages);
    std::string s = "[\n";
    bool first = true;
    // Runs are cut at page 16 (64 KiB) and at the overlay floor, so no run of pages spans either
    // border. With a floor below page 16 the middle segment is empty and the last starts at 16.
    const uint32_t segments[3][2] = {{0, std::min<uint32_t>(16, pages)},
                                     {std::min<uint32_t>(16, pages), std::max<uint32_t>(16, floor_page)},
                                     {std::max<uint32_t>(16, floor_page), pages}};
    for (const auto& seg : segments) {
        uint32_t page = seg[0];
        while (page < seg[1]) {
            if (!bit_of(selection, page)) {
                ++page;
                continue;
            }
            uint32_t run_end = page;
            while (run_end < seg[1] && bit_of(selection, run_end)) ++run_end;
            const uint32_t offset = page * 4096;
            uint32_t size = (run_end - page) * 4096;
            // Takes in the word just after the run, if RAM has one: page 16 alone gives offset
            // 0x10000 and size 0x1004. A run that ends at the top of RAM keeps its size. The extra
            // word may also appear in the next segment's record.
            if (offset + size <= 0x1FFFFC) size += 4;
            // Must come before the `continue` below, or a run without evidence would be visited
            // forever.
            page = run_end;
            if (!any_bits(exec, entry, offset, size)) continue;
            if (!first) s += ",\n";
            first = false;
            char addr[16];
            std::snprintf(addr, sizeof addr, "0x%08X", (offset & 0x1FFFFFu) | 0x80000000u);
            // Built once and written twice, as the dispatch entries and as the seeds. The order of
            // the keys that follow is part of the format: overlay_capture_parse refuses another
            // order.
            const std::string entries = pc_list(entry, offset, size);
            s += "  {\n";
            s += std::string("    \"schema\": \"") + kOverlayCaptureSchema + "\",\n";
            s += std::string("    \"load_addr\": \"") + addr + "\",\n";
            s += "    \"size\": " + std::to_string(size) + ",\n";
            s += "    \"bytes_b64\": \"" + overlay_base64(ram + offset, size) + "\",\n";
            s += "    \"executed_pcs\": " + pc_list(exec, offset, size) + ",\n";
            s += "    \"dispatch_entry_pcs\": " + entries + ",\n";
            s += "    \"function_entry_pcs\": [],\n";
            s += "    \"seeds\": " + entries + "\n";
            s += "  }";
        }
    }
    // With no records the text is still a valid empty array, which the parser accepts.
    return s + "\n]\n";
}

uint64_t overlay_capture_write_file(uint32_t words, const uint32_t* selection, const uint32_t* entry,
                                    const uint32_t* exec, const uint8_t* ram, const char* reason, uint64_t sequence) {
    return overlay_capture_publish(overlay_capture_encode(words, selection, entry, exec, ram), reason, sequence);
}

// Files the text under its hash, then updates the store, and logs to the addendum last. A result
// of 0 means the history does not hold the capture, though the store may have been replaced all
// the same.
uint64_t overlay_capture_publish(const std::string& bytes, const char* reason, uint64_t sequence) {
    const uint64_t h = overlay_fnv64(bytes.data(), bytes.size());
    bool history_ok = false;
    std::string history_file;
    {
        std::lock_guard<std::mutex> hold(g_store_lock);
        const std::string store = g_store.empty() ? std::string("overlay_captures.json") : g_store;
        const std::string dir = store + ".d";
        ::mkdir(dir.c_str(), 0755);
        std::string error;
        // Looks for a free name or for a file that already holds these bytes. Different bytes
        // under the same hash move the search on to "-1", "-2" and so on, so an existing history
        // file is not overwritten here.
        for (uint32_t n = 0; n <= kOverlayHistoryMaxSuffix; ++n) {
            history_file = dir + "/" + hex16(h) + (n ? "-" + std::to_string(n) : std::string()) + ".json";
            struct stat st {};
            // lstat looks at the entry itself, so even a dangling link counts as a taken name.
            if (::lstat(history_file.c_str(), &st) != 0) {
                // Pruning happens only when a new file is really needed; publishing a capture the
                // history already has deletes nothing.
                make_room(dir);
                history_ok = platform_replace_file(history_file, bytes, &error);
                break;
            }
            if (S_ISREG(st.st_mode) && same_bytes(history_file, bytes)) {
                history_ok = true;
                break;
            }
        }
        if (history_ok) {
            g_said_history = false;
        } else {
            // `error` stays empty when all suffixes were taken, and the message then gives no
            // cause.
            say_once(g_said_history, "kelvane: ERROR: additive capture history write failed: %s\n",
                     history_file + (error.empty() ? "" : " (" + error + ")"));
        }
        // A newer capture already in place is never replaced by an older one.
        if (sequence >= g_highest) {
            // Tried even if the history write failed, so the compile step can still get the latest
            // capture.
            if (platform_replace_file(store, bytes, &error)) {
                g_highest = sequence;
                g_said_latest = false;
            } else {
                say_once(g_said_latest, "kelvane: ERROR: latest capture write failed: %s\n", store + " (" + error + ")");
            }
        }
    }
    if (!history_ok) return 0;
    // Called after the block above has released the store mutex. overlay_capture_history_init
    // locks in the opposite order, so calling it inside could deadlock.
    append_addendum(bytes, reason, h);
    return h;
}

uint64_t overlay_fnv64(const void* data, size_t size) {
    uint64_t h = 0x14650FB0739D0383ull;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Xor first, then multiply, modulo 2^64. This hash names the history files, so changing it
    // would stop new captures from matching those already stored.
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

uint64_t overlay_file_fnv64(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!platform_read_file(path, kOverlayCaptureMaxFileBytes, &bytes, nullptr)) return 0;
    return overlay_fnv64(bytes.data(), bytes.size());
}

std::string overlay_base64(const uint8_t* data, size_t size) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        // Packs up to three bytes into 24 bits, with zeros for the absent ones. A lone 0x4D gives
        // 0x4D0000, which is written as "TQ==".
        const uint32_t n = uint32_t(data[i]) << 16 | (i + 1 < size ? uint32_t(data[i + 1]) << 8 : 0) |
                           (i + 2 < size ? data[i + 2] : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// Also tells whether the text ended between strings; after false, `out` still holds what was
// copied up to the end.
bool overlay_capture_compact(const std::string& text, std::string* out) {
    out->clear();
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            *out += c;
            // A backslash protects just the next character, so in \\" the second backslash uses up
            // the escape and the quote closes the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            *out += c;
            if (c == '"') in_string = true;
        }
    }
    return !in_string;
}

std::string overlay_json_path(const std::string& path) {
    std::string s = "\"";
    for (char c : path) {
        // The unsigned value keeps bytes from 0x80 up out of the control range, so UTF-8 paths
        // pass through unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += c;
        } else if (u < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04X", u);
            s += b;
        } else {
            s += c;
        }
    }
    return s + "\"";
}

// ---- Reading ----

namespace {

// A cursor over the text with no backtracking. It keeps a reference, so the text must outlive it.
// The parsing methods return false on failure, and the reason is in `error`.
struct Reader {
    explicit Reader(const std::string& text) : t(text) {}
    const std::string& t;
    size_t at = 0;
    std::string error;

    bool fail(const std::string& why) {
        // The first failure wins, so a caller that fails in turn cannot hide the original cause or
        // its position.
        if (error.empty()) error = why + " at byte " + std::to_string(at);
        return false;
    }
    void space() {
        while (at < t.size() && std::isspace(static_cast<unsigned char>(t[at]))) ++at;
    }
    // Skips white space even when the character does not match; callers use this to probe for ']'
    // or ','.
    bool eat(char c) {
        space();
        if (at < t.size() && t[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool expect(char c) { return eat(c) || fail(std::string("expected '") + c + "'"); }
    // Capture files hold only plain ASCII strings; an escape is refused.
    bool string(std::string* out) {
        if (!expect('"')) return false;
        const size_t end = t.find('"', at);
        if (end == std::string::npos) return fail("unterminated string");
        out->assign(t, at, end - at);
        if (out->find('\\') != std::string::npos) return fail("escape in a string");
        at = end + 1;
        return true;
    }
    bool number(uint64_t* out) {
        space();
        const size_t start = at;
        uint64_t v = 0;
        while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) {
            // Tested before multiplying: v is at most 2^40 here, so v * 10 + 9 stays far below the
            // 64-bit limit.
            if (v > (uint64_t(1) << 40)) return fail("number too large");
            v = v * 10 + uint64_t(t[at++] - '0');
        }
        if (at == start) return fail("expected a number");
        *out = v;
        return true;
    }
    bool address(const std::string& s, uint32_t* out) {
        if (s.size() != 10 || s[0] != '0' || s[1] != 'x') return fail("address not written as 0xXXXXXXXX");
        uint32_t v = 0;
        for (size_t i = 2; i < 10; ++i) {
            const char c = s[i];
            if (!std::isxdigit(static_cast<unsigned char>(c))) return fail("address not written as 0xXXXXXXXX");
            // Setting bit 0x20 turns 'B' into 'b', so both cases of hex digits are accepted; 'b' -
            // 'a' + 10 is 11.
            v = v << 4 | uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        *out = v;
        return true;
    }
    bool pc_list(std::vector<uint32_t>* out) {
        if (!expect('[')) return false;
        if (eat(']')) return true;
        do {
            std::string s;
            uint32_t v = 0;
            if (!string(&s) || !address(s, &v)) return false;
            // Strictly increasing, so duplicates are refused too. `out` must be empty on entry, as
            // its last element serves as the previous address.
            if (!out->empty() && v <= out->back()) return fail("addresses not in increasing order");
            out->push_back(v);
        } while (eat(','));
        // After a comma the loop demands another string, so a trailing comma fails.
        return expect(']');
    }
};

bool base64_decode(const std::string& s, std::vector<uint8_t>* out) {
    // An empty string passes and decodes to no bytes; the caller rejects a zero size by itself.
    if (s.size() % 4) return false;
    out->clear();
    out->reserve(s.size() / 4 * 3);
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 4) {
        const bool last = i + 4 == s.size();
        const int pad = (s[i + 3] == '=') + (s[i + 2] == '=');
        // Padding may stand only in the final group, and a '=' in third place needs another in
        // fourth. One in the first two places fails in value().
        if (pad && !last) return false;
        if (s[i + 2] == '=' && s[i + 3] != '=') return false;
        uint32_t n = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int v = value(s[i + size_t(k)]);
            if (v < 0) return false;
            // Shifts of 18, 12, 6 and 0 rebuild the 24 bits. "TQ==" gives 0x4D0000, and two pad
            // characters mean that only the top byte is kept.
            n |= uint32_t(v) << (18 - 6 * k);
        }
        out->push_back(uint8_t(n >> 16));
        if (pad < 2) out->push_back(uint8_t(n >> 8));
        if (pad < 1) out->push_back(uint8_t(n));
    }
    return true;
}

}  // namespace

bool overlay_capture_parse(const std::string& text, std::vector<OverlayCaptureRecord>* out, std::string* error) {
    out->clear();
    Reader r(text);
    // Every exit goes through here, so a failure hands over the reader's reason and drops the
    // records parsed so far.
    auto done = [&](bool ok) {
        if (!ok && error) *error = r.error;
        if (!ok) out->clear();
        return ok;
    };
    if (text.size() > kOverlayCaptureMaxFileBytes) return done(r.fail("file larger than the capture cap"));
    if (!r.expect('[')) return done(false);
    if (!r.eat(']')) {
        do {
            if (!r.expect('{')) return done(false);
            static const char* const kKeys[] = {"schema",       "load_addr",          "size",
                                                "bytes_b64",    "executed_pcs",       "dispatch_entry_pcs",
                                                "function_entry_pcs", "seeds"};
            OverlayCaptureRecord rec;
            uint64_t size = 0;
            std::string b64;
            for (size_t k = 0; k < 8; ++k) {
                std::string key;
                // The comma is required before every key but the first.
                if ((k && !r.expect(',')) || !r.string(&key) || !r.expect(':')) return done(false);
                if (key != kKeys[k]) return done(r.fail(std::string("expected key \"") + kKeys[k] + "\""));
                std::string value;
                bool ok = true;
                switch (k) {
                    case 0:
                        ok = r.string(&value) && (value == kOverlayCaptureSchema || r.fail("unknown schema \"" + value + "\""));
                        break;
                    case 1: ok = r.string(&value) && r.address(value, &rec.load_addr); break;
                    case 2: ok = r.number(&size); break;
                    case 3: ok = r.string(&b64); break;
                    case 4: ok = r.pc_list(&rec.executed); break;
                    case 5: ok = r.pc_list(&rec.entries); break;
                    case 6: ok = r.pc_list(&rec.functions); break;
                    default: ok = r.pc_list(&rec.seeds); break;
                }
                if (!ok) return done(false);
            }
            if (!r.expect('}')) return done(false);
            const uint32_t phys = rec.load_addr - 0x80000000u;
            // The subtraction above wraps for addresses below 0x80000000, so that case is tested
            // first.
            if (rec.load_addr < 0x80000000u || phys >= kRamBytes || (phys & 3))
                return done(r.fail("load address outside RAM or not word aligned"));
            // `phys` is below the RAM size here, so the subtraction cannot wrap. The bound also
            // comes before the size is used for the base64 length.
            if (size == 0 || size > kRamBytes - phys) return done(r.fail("size outside RAM"));
            // Checking the length first avoids decoding text of the wrong size: 4100 bytes need
            // 5468 characters. The last test catches padding that does not fit the size.
            if (b64.size() != (size + 2) / 3 * 4 || !base64_decode(b64, &rec.bytes) || rec.bytes.size() != size)
                return done(r.fail("bytes do not decode to the given size"));
            for (const auto* list : {&rec.executed, &rec.entries, &rec.functions, &rec.seeds})
                for (uint32_t pc : *list)
                    if (pc < rec.load_addr || pc - rec.load_addr >= size || (pc & 3))
                        return done(r.fail("address outside its record"));
            out->push_back(std::move(rec));
        } while (r.eat(','));
        if (!r.expect(']')) return done(false);
    }
    r.space();
    // Only white space may follow the closing bracket; a second array or stray bytes make the
    // whole file invalid.
    if (r.at != text.size()) return done(r.fail("text after the capture"));
    return done(true);
}
