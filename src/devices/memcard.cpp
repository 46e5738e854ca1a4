// Memory cards: the protocol state machine on the SIO byte exchange, the
// card images in memory and their files, the blank format and the summary
// of a card file.
#include "devices/memcard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "devices/sio.h"
#include "devices/sio_diag.h"
#include "devices/sio_internal.h"
#include "host/services/diag.h"
#include "platform/file_read.h"
#include "platform/file_write.h"
#include "psx_runtime.h"

using namespace sio_detail;

namespace {

// 1024 sectors of 128 bytes make the 131072 bytes of the image, so a sector number below this
// bound stays inside it.
constexpr uint32_t kCardSectors = 1024;

// One slot's card: the game's reads and writes work on `image`, and the file at `path` is
// rewritten whole from it.
struct MemcardImage {
    uint8_t image[kCardBytes];
    std::string path;
    // The card as the player named it (a link's own name), for the lines;
    // `path` is where it is read and written.
    std::string name;
    // While this is 0 the select byte gets no acknowledge and the sector calls return -1, as if
    // the port were empty.
    int loaded;
    // Set by card_write_sector; cleared once the image is on disk, or at once for a read-only
    // card.
    int dirty;
    // The player protected the file: the game may write, nothing is kept.
    int read_only;
    // A failed write was told; the next one is told again only after a
    // write that worked (every sector the game saves retries it).
    int failure_told;
};

MemcardImage g_cards[2];

// `open_record` fills while `is_open` is set, and card_txn_end copies it to `last`. `count` is the
// number closed and also the sequence number the next record gets.
struct TxnLog {
    CardTxnEntry open_record;
    int is_open;
    CardTxnEntry last;
    uint32_t count;
} g_log;

// These run on through card_reset_protocol and memcard_open; sio_exchange_byte compares `aborts`
// before and after a byte to see whether that byte ended a transaction early.
CardCounters g_counters;

bool good_slot(int slot) { return slot == 0 || slot == 1; }

// Leaves `slot` and `flag` alone, so a slot's flag byte outlives the transaction that is being
// cleared.
void clear_txn_fields(CardTxn& t) {
    t.state = 0;
    t.command = 0;
    t.sector = 0;
    t.high = t.low = 0;
    std::memset(t.buffer, 0, sizeof t.buffer);
    t.index = 0;
    t.checksum = 0;
}

// Covers all 128 data bytes for the transfer checksum, unlike card_frame_checksum, which stops
// before the stored checksum in byte 127.
uint8_t xor128(const uint8_t* p) {
    uint8_t x = 0;
    for (uint32_t i = 0; i < kCardFrameBytes; ++i) x ^= p[i];
    return x;
}

// Answers one byte; `ack` raises the acknowledge for it.
void answer(uint8_t value, bool ack) {
    g_sio.rx = value;
    if (ack) {
        // The status bit is taken back by transfer_complete until the acknowledge delay has run;
        // `acked` is what makes it start that delay.
        g_sio.stat |= 0x80;
        g_sio.acked = 1;
    }
}

// A path given for the slot wins over the directory. With neither, the result is empty and
// memcard_open skips the slot.
std::string slot_path(const char* directory, const MemcardPaths* paths, int n) {
    const char* given = nullptr;
    if (paths) given = n == 1 ? paths->card1 : paths->card2;
    if (given && *given) return given;
    if (!directory || !*directory) return std::string();
    char buf[600];
    std::snprintf(buf, sizeof buf, "%s/card%d.mcd", directory, n);
    return buf;
}

// Expects a slot just cleared by memcard_close: the early returns leave `loaded` as it is, and it
// must be 0 there.
void load_slot(int slot, const std::string& path) {
    MemcardImage& c = g_cards[slot];
    c.path = c.name = path;
    std::vector<uint8_t> data;
    std::string error;
    const CardFileKind kind = card_file_judge(path, &data, &error);
    if (kind == kCardFileMissing) {
        // No card yet: a formatted one is created.
        card_format_blank(c.image);
        std::string why;
        if (platform_replace_file(path, c.image, kCardBytes, &why)) {
            c.loaded = 1;
        } else {
            // The writer's reason leads with the path, named once here.
            if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
            std::fprintf(stderr, "kelvane: memory card %s could not be created: %s\n", path.c_str(), why.c_str());
        }
        return;
    }
    if (kind == kCardFileLeftOut) {
        std::fprintf(stderr, "kelvane: memory card left out: %s\n", error.c_str());
        return;
    }
    // A card that is a link is written at its target, resolved once here:
    // replacing the link itself would leave the target stale. Lines name
    // the card as the player did.
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        const std::filesystem::path target = std::filesystem::canonical(path, ec);
        if (!ec) c.path = target.string();
    }
    // A card that was taken is exactly kCardBytes long, so the copy needs no size check of its
    // own.
    std::memcpy(c.image, data.data(), kCardBytes);
    c.loaded = 1;
    // Write permission as the player set it, even for a user the system
    // would let write anyway.
    struct stat fs {};
    // Mode 0444 has no write bit and is read-only for every user; 0644 has one, so access()
    // decides for the user running this.
    if (::stat(c.path.c_str(), &fs) == 0 && ((fs.st_mode & 0222) == 0 || ::access(c.path.c_str(), W_OK) != 0)) {
        c.read_only = 1;
        std::fprintf(stderr, "kelvane: memory card %s is read-only: the game can save to it, but nothing is kept\n",
                     path.c_str());
    }
}

}  // namespace

// ---- protocol state shared with the SIO port -----------------------------------

namespace sio_detail {

// State 0 means nothing is waiting in a slot. The parked flags stay, because card_txn_restore_slot
// hands them to the next transaction.
void card_clear_parked() {
    for (CardTxn& t : g_sio.parked) clear_txn_fields(t);
}

void card_reset_protocol() {
    clear_txn_fields(g_sio.card);
    g_sio.card.slot = 0;
    // Each card answers its command byte with 0x08 from here until a write exchange has run to its
    // end, which sets the flag to 0.
    g_sio.card.flag = 0x08;
    for (CardTxn& t : g_sio.parked) {
        clear_txn_fields(t);
        t.slot = int32_t(&t - g_sio.parked);
        t.flag = 0x08;
    }
    // An open record is dropped here without being counted or copied to `last`.
    g_log.is_open = 0;
}

int card_txn_is_open() { return g_log.is_open; }

// Called after the byte was exchanged: `state_before` is the state that received it, and
// g_sio.card.state is the one it led to.
void card_note_byte(uint8_t sent, uint8_t answered, int32_t state_before) {
    if (!g_log.is_open) return;
    CardTxnEntry& r = g_log.open_record;
    // The arrays keep the first 256 bytes, while the count goes on and stops at 65535 instead of
    // wrapping.
    if (r.bytes < 256) {
        r.sent[r.bytes] = sent;
        r.answered[r.bytes] = answered;
    }
    if (r.bytes < 0xFFFF) ++r.bytes;
    r.trace_last = g_sio.trace_seq;
    if (state_before == 1 && r.command == 0) r.command = sent;
    if (state_before == 0 && g_sio.card.state == 1 && r.select_acks < 0xFFFF) ++r.select_acks;
    // 0xFFFF marks a sector not known yet. The byte taken in state 5 completes the number, and 'S'
    // never sends one.
    if (r.sector == 0xFFFF && state_before >= 5 && g_sio.card.command != 'S')
        r.sector = g_sio.card.sector;
    // Falling back to state 0 closes the record. States 12, 18 and 22 are the last of read, write
    // and identify, so success means the exchange ran to its end; a write answered with 0x4E
    // counts too.
    if (g_sio.card.state == 0 && state_before != 0) {
        const int kind = state_before == 1 ? kCardTxnAbortBadCmd
                         : (state_before == 12 || state_before == 18 || state_before == 22) ? kCardTxnSuccess
                                                                                             : kCardTxnAbortOther;
        card_txn_end(kind);
    }
}

}  // namespace sio_detail

// ---- protocol --------------------------------------------------------------------

void card_exchange_byte(uint8_t b) {
    SioState& s = g_sio;
    CardTxn& t = s.card;
    // States 0 to 3 take the select, the command and two fixed bytes. A read goes on through 4 to
    // 12, a write through 4, 5 and 13 to 18, identify through 19 to 22. Each state answers in the
    // same exchange that brings `b`, and the last one of a path answers without an acknowledge.
    switch (t.state) {
    case 0:
        ++g_counters.probes;
        // The answer of an empty port, replaced below when a loaded card recognises its select
        // byte.
        answer(0xFF, false);
        if (b == 0x81) {
            t.slot = s.port;
            if (card_slot_loaded(t.slot)) {
                t.state = 1;
                answer(0xFF, true);
                ++g_counters.acks;
            }
        }
        break;
    case 1:
        ++g_counters.commands;
        if (b == 'R' || b == 'W' || b == 'S') {
            if (b == 'R') ++g_counters.reads;
            t.command = b;
            answer(t.flag, true);
            t.state = 2;
        } else {
            answer(0xFF, false);
            t.state = 0;
        }
        break;
    case 2: answer(0x5A, true); t.state = 3; break;
    case 3: answer(0x5D, true); t.state = t.command == 'S' ? 19 : 4; break;
    case 4:
        t.high = b;
        answer(0x00, true);
        t.state = 5;
        break;
    case 5:
        t.low = b;
        t.sector = uint16_t(t.high << 8 | t.low);
        t.index = 0;
        if (t.command == 'R') {
            // A sector out of range still gets a full reply, of 0xFF bytes. Their XOR is 0, so for
            // sector 0x0400 the checksum is 0x04 ^ 0x00 = 0x04, and the end byte in state 12 is
            // 0xFF instead of 0x47.
            if (card_read_sector(t.slot, t.sector, t.buffer) != 0) std::memset(t.buffer, 0xFF, sizeof t.buffer);
            t.checksum = uint8_t(t.high ^ t.low ^ xor128(t.buffer));
            answer(0x00, true);
            t.state = 6;
        } else {
            // The echo of a write runs one byte behind: the high byte goes back here, the low byte
            // with the first data byte in state 13.
            answer(t.high, true);
            t.state = 13;
        }
        break;
    case 6: answer(0x5C, true); t.state = 7; break;
    case 7: answer(0x5D, true); t.state = 8; break;
    case 8: answer(t.high, true); t.state = 9; break;
    case 9: answer(t.low, true); t.state = 10; break;
    case 10:
        answer(t.buffer[t.index & 127], true);
        // After the 128th byte the index stands at 128; the mask on the line above keeps the
        // access inside the buffer whatever it holds.
        if (++t.index >= 128) t.state = 11;
        break;
    case 11: answer(t.checksum, true); t.state = 12; break;
    case 12:
        answer(t.sector < kCardSectors ? 0x47 : 0xFF, false);
        ++g_counters.reads_done;
        diag_card_read_note(uint8_t(t.slot), t.command, t.sector, t.checksum, uint8_t(t.index), t.buffer);
        t.state = 0;
        break;
    case 13:
        t.buffer[0] = b;
        t.index = 1;
        answer(t.low, true);
        t.state = 14;
        break;
    case 14:
        // State 13 stored byte 0, so this state runs 127 times, for bytes 1 to 127.
        t.buffer[t.index & 127] = b;
        answer(0x00, true);
        if (++t.index >= 128) t.state = 15;
        break;
    case 15: {
        // The game's checksum covers both sector bytes and the data: sector 5 with all-zero data
        // needs 0x00 ^ 0x05 ^ 0 = 0x05. Nothing is stored on a mismatch.
        const uint8_t expected = uint8_t(t.high ^ t.low ^ xor128(t.buffer));
        if (expected == b) {
            if (t.sector < kCardSectors) {
                // The end byte reports the copy in memory. If the file cannot be written the slot
                // stays dirty, and a later card_write_image tries again.
                card_write_sector(t.slot, t.sector, t.buffer);
                card_write_image(t.slot);
                t.checksum = 0x47;
            } else {
                t.checksum = 0xFF;
            }
        } else {
            // `checksum` now holds the end byte for state 18: 0x47 stored, 0x4E checksum mismatch,
            // 0xFF sector out of range.
            t.checksum = t.sector < kCardSectors ? 0x4E : 0xFF;
        }
        answer(0x00, true);
        t.state = 16;
        break;
    }
    case 16: answer(0x5C, true); t.state = 17; break;
    case 17: answer(0x5D, true); t.state = 18; break;
    case 18:
        answer(t.checksum, false);
        t.flag = 0;
        t.state = 0;
        break;
    // Identify answers the constants 04 00 00 80; as two big-endian halves they are 1024 and 128,
    // the sector count and sector size used here.
    case 19: answer(0x04, true); t.state = 20; break;
    case 20: answer(0x00, true); t.state = 21; break;
    case 21: answer(0x00, true); t.state = 22; break;
    case 22: answer(0x80, false); t.state = 0; break;
    default: answer(0xFF, false); t.state = 0; break;
    }
    // Taken after the step, so a finished read leaves at least 12 here, a write 18 and an identify
    // 22.
    if (t.state > g_counters.max_state) g_counters.max_state = t.state;
    s.stat |= 7;
}

// Replaces the live transaction with the slot's parked one, flag included. With nothing parked the
// state becomes 0 and the slot starts afresh.
void card_txn_restore_slot(int slot) {
    if (!good_slot(slot)) return;
    g_sio.card = g_sio.parked[slot];
    g_sio.card.slot = slot;
}

void card_txn_begin(int slot) {
    CardTxnEntry& r = g_log.open_record;
    std::memset(&r, 0, sizeof r);
    // The count of closed records, so the first transaction has sequence 0.
    r.sequence = g_log.count;
    r.slot = uint8_t(slot);
    r.trace_open = r.trace_last = g_sio.trace_seq;
    r.func_open = current_func;
    r.sector = 0xFFFF;
    g_log.is_open = 1;
}

// Does nothing without an open record, so one transaction is never counted twice.
void card_txn_end(int kind) {
    if (!g_log.is_open) return;
    CardTxnEntry& r = g_log.open_record;
    r.end_kind = uint8_t(kind);
    r.func_close = current_func;
    // Callers that abort do so before they clear the card state, so this shows where the
    // transaction stopped. A record closed by card_note_byte shows 0.
    r.state_at_close = uint8_t(g_sio.card.state);
    if (kind != kCardTxnSuccess) {
        ++g_counters.aborts;
        g_counters.abort_state = g_sio.card.state;
        g_counters.abort_ctrl = g_sio.ctrl;
    }
    g_log.last = r;
    ++g_log.count;
    sio_diag_note_txn(r);
    // Closed before the unstick calls, so card_txn_is_open already answers 0 while they run and
    // `last` is complete.
    g_log.is_open = 0;
    sio_card_unstick_note_txn(g_log.last);
    sio_card_unstick_step();
}

const char* card_txn_end_name(int kind) {
    // In the order of CardTxnEnd, which indexes this table; a new kind needs a name here and a
    // higher bound below.
    static const char* const names[] = {"open",      "success",     "abort_reselect", "abort_reset",
                                        "abort_slot", "abort_bad_cmd", "abort_other"};
    return kind >= 0 && kind <= 6 ? names[kind] : "?";
}

const CardTxnEntry* card_get_current_txn() { return g_log.is_open ? &g_log.open_record : nullptr; }

const CardTxnEntry* card_get_last_txn(uint32_t* count) {
    if (count) *count = g_log.count;
    return g_log.count ? &g_log.last : nullptr;
}

const CardCounters& card_counters() { return g_counters; }

// ---- images and files ---------------------------------------------------------------

int card_slot_loaded(int slot) { return good_slot(slot) ? g_cards[slot].loaded : 0; }

int card_read_sector(int slot, uint32_t sector, uint8_t* out128) {
    if (!good_slot(slot) || !g_cards[slot].loaded || sector >= kCardSectors || !out128) return -1;
    std::memcpy(out128, g_cards[slot].image + sector * kCardFrameBytes, kCardFrameBytes);
    return 0;
}

// Changes the image in memory and marks it; the file follows when the caller runs
// card_write_image.
int card_write_sector(int slot, uint32_t sector, const uint8_t* in128) {
    if (!good_slot(slot) || !g_cards[slot].loaded || sector >= kCardSectors || !in128) return -1;
    std::memcpy(g_cards[slot].image + sector * kCardFrameBytes, in128, kCardFrameBytes);
    g_cards[slot].dirty = 1;
    return 0;
}

int card_write_image(int slot) {
    if (!good_slot(slot)) return 0;
    MemcardImage& c = g_cards[slot];
    if (!c.dirty || c.path.empty()) return 0;
    // The save stays in memory for this run. Dropping the mark keeps later flushes from trying the
    // file.
    if (c.read_only) {
        c.dirty = 0;
        return 0;
    }
    // The card is replaced only once the new image is complete on disk; a
    // failure keeps the slot dirty so the exit flush tries again.
    std::string why;
    if (!platform_replace_file(c.path, c.image, kCardBytes, &why)) {
        if (!c.failure_told) {
            // The writer's reason leads with the path, named once here.
            if (why.rfind(c.path + ": ", 0) == 0) why.erase(0, c.path.size() + 2);
            std::fprintf(stderr, "kelvane: memory card %s not written: %s; it is kept as it was\n", c.name.c_str(),
                         why.c_str());
            c.failure_told = 1;
        }
        return -1;
    }
    c.dirty = 0;
    c.failure_told = 0;
    return 0;
}

void card_flush_all() {
    card_write_image(0);
    card_write_image(1);
}

// The result belongs in byte 127, which makes the XOR over the whole frame 0.
uint8_t card_frame_checksum(const uint8_t* frame) {
    uint8_t x = 0;
    for (int i = 0; i < 127; ++i) x ^= frame[i];
    return x;
}

void card_format_blank(uint8_t* image) {
    std::memset(image, 0xFF, kCardBytes);
    uint8_t* f0 = image;
    std::memset(f0, 0, kCardFrameBytes);
    f0[0] = 'M';
    f0[1] = 'C';
    // 'M' ^ 'C' is 0x4D ^ 0x43, so the header's checksum is 0x0E.
    f0[127] = card_frame_checksum(f0);
    // One directory frame for each of the 15 blocks, marked free by 0xA0. The two 0xFF bytes
    // cancel out, so the checksum is 0xA0 as well.
    for (int i = 1; i <= 15; ++i) {
        uint8_t* f = image + i * kCardFrameBytes;
        std::memset(f, 0, kCardFrameBytes);
        f[0] = 0xA0;
        f[8] = f[9] = 0xFF;
        f[127] = card_frame_checksum(f);
    }
    for (int i = 16; i <= 35; ++i) {
        uint8_t* f = image + i * kCardFrameBytes;
        std::memset(f, 0, kCardFrameBytes);
        std::memset(f, 0xFF, 4);
        f[8] = f[9] = 0xFF;
        f[127] = card_frame_checksum(f);
    }
    // Frames 36 to 62 are zeroed, and frame 63 repeats the header. From frame 64 on, the 0xFF fill
    // from the top stays.
    std::memset(image + 36 * kCardFrameBytes, 0, 27 * kCardFrameBytes);
    std::memcpy(image + 63 * kCardFrameBytes, f0, kCardFrameBytes);
}

CardFileKind card_file_judge(const std::string& path, std::vector<uint8_t>* image, std::string* why) {
    std::error_code ec;
    // The link itself is looked at, so a link whose target is gone does not count as missing and
    // no blank card is made over it.
    const auto st = std::filesystem::symlink_status(path, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) return kCardFileMissing;
    // Read through a link: its target is the card, the player's name for
    // it is the one a reason gives.
    std::vector<uint8_t> data;
    std::string error;
    if (!platform_read_file(path, kCardBytes, &data, &error) || data.size() != kCardBytes) {
        if (error.empty()) error = path + ": " + std::to_string(data.size()) + " bytes, not a 131072-byte card";
        if (why) *why = error;
        return kCardFileLeftOut;
    }
    if (image) *image = std::move(data);
    return kCardFileTaken;
}

int card_inspect_file(const char* path, MemcardSummary* summary) {
    if (!summary) return -1;
    std::memset(summary, 0, sizeof *summary);
    summary->total_blocks = 15;
    if (!path || !*path) return 0;
    // The judgement a run makes of the file, so the summary shows what the
    // game will find in the slot.
    std::vector<uint8_t> data;
    const CardFileKind kind = card_file_judge(path, &data, nullptr);
    if (kind == kCardFileMissing) return 0;
    summary->exists = 1;
    if (kind == kCardFileLeftOut) {
        summary->left_out = 1;
        return 0;
    }
    summary->bytes_read = data.size();
    if (data[0] == 'M' && data[1] == 'C') {
        summary->valid = 1;
        for (int i = 1; i <= 15; ++i) {
            // Block i is described by frame i. A first byte of 0x51 counts as used and the 0xA0 of
            // a blank card as free, so a new card shows 0 of 15.
            summary->used[i - 1] = (data[i * kCardFrameBytes] & 0xF0) == 0x50;
            summary->used_blocks += summary->used[i - 1];
        }
    }
    struct stat st;
    if (::stat(path, &st) == 0) summary->mtime = int64_t(st.st_mtime);
    return 0;
}

// Makes each parent in turn and then the directory itself: "a/b/c" makes a, a/b and a/b/c. Results
// of mkdir are ignored, since a level that exists already fails too.
void card_make_dirs(const char* path) {
    if (!path || !*path) return;
    std::string p(path, strnlen(path, 511));
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    for (char& ch : p)
        if (ch == '\\') ch = '/';
    // Starts past the first character so that a leading slash does not lead to an empty name; a
    // drive prefix such as "C:" is skipped below.
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        if (i == 2 && p[1] == ':') continue;
        ::mkdir(p.substr(0, i).c_str(), 0777);
    }
    ::mkdir(p.c_str(), 0777);
}

void memcard_open(const char* directory, const MemcardPaths* paths) {
    // Forgets both images without writing them, so changes worth keeping must go through
    // card_flush_all first.
    memcard_close();
    card_make_dirs(directory);
    for (int n = 1; n <= 2; ++n) {
        // Without `paths` both slots are in use.
        if (paths && !(n == 1 ? paths->card1_enabled : paths->card2_enabled)) continue;
        const std::string path = slot_path(directory, paths, n);
        if (path.empty()) continue;
        platform_remove_stale_temporaries(std::filesystem::path(path).parent_path());
        load_slot(n - 1, path);
    }
}

void memcard_close() {
    for (MemcardImage& c : g_cards) {
        std::memset(c.image, 0, sizeof c.image);
        c.path.clear();
        c.name.clear();
        c.loaded = c.dirty = c.read_only = c.failure_told = 0;
    }
}

int card_get_status(int slot, const char** path, uint8_t first_two[2], int* loaded, int* dirty) {
    if (!good_slot(slot)) return -1;
    const MemcardImage& c = g_cards[slot];
    // Points into the slot's own string, so it holds until the slot is next opened or closed.
    // Slots without a card answer too.
    if (path) *path = c.path.c_str();
    if (first_two) {
        first_two[0] = c.image[0];
        first_two[1] = c.image[1];
    }
    if (loaded) *loaded = c.loaded;
    if (dirty) *dirty = c.dirty;
    return 0;
}

uint32_t card_read_image(int slot, uint32_t offset, uint32_t length, uint8_t* dst) {
    if (!good_slot(slot) || !g_cards[slot].loaded || !dst || length == 0 || offset >= kCardBytes) return 0;
    // The offset was checked first, so the subtraction cannot wrap: offset 131000 with length 200
    // gives 72 bytes.
    if (length > kCardBytes - offset) length = kCardBytes - offset;
    std::memcpy(dst, g_cards[slot].image + offset, length);
    return length;
}
