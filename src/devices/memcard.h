// Two 128 KiB memory cards, one per controller port, answering on the SIO
// byte exchange after the select byte 0x81: read 'R', write 'W' and
// identify 'S'. Images load once at start-up and are written back to their
// files after every successful sector write (through a temporary file that
// replaces the card only once it is complete on disk).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kCardBytes = 131072;
constexpr uint32_t kCardFrames = 1024;
constexpr uint32_t kCardFrameBytes = 128;

struct MemcardPaths {
    const char* card1;  // may be empty or null: "<dir>/card1.mcd"
    int card1_enabled;
    const char* card2;
    int card2_enabled;
};

struct MemcardSummary {
    int32_t exists;
    int32_t left_out;  // something stands at the path that a run takes for no card
    int32_t valid;
    int32_t used_blocks;
    uint32_t total_blocks;  // 15
    uint8_t used[15];
    int64_t mtime;
    uint64_t bytes_read;
};

// Loads or creates both cards. A short or unreadable file leaves its slot
// without a card and is not touched; a missing one is created blank.
void memcard_open(const char* directory, const MemcardPaths* paths);
// Forgets both cards (no slot loaded).
void memcard_close();

// One protocol byte from the SIO exchange.
void card_exchange_byte(uint8_t b);
void card_txn_restore_slot(int slot);
void card_txn_begin(int slot);
// kind: one of the CardTxnEnd values.
void card_txn_end(int kind);

enum CardTxnEnd {
    kCardTxnOpen = 0,
    kCardTxnSuccess = 1,
    kCardTxnAbortReselect = 2,
    kCardTxnAbortReset = 3,
    kCardTxnAbortSlot = 4,
    kCardTxnAbortBadCmd = 5,
    kCardTxnAbortOther = 6,
};
const char* card_txn_end_name(int kind);

int card_slot_loaded(int slot);
// 0, or -1 unless slot <= 1, loaded and sector < 1024. A write marks the
// slot dirty.
int card_read_sector(int slot, uint32_t sector, uint8_t* out128);
int card_write_sector(int slot, uint32_t sector, const uint8_t* in128);
// Writes a dirty slot with a path to its file; 0 on success or nothing to
// do, -1 when the write failed (the slot stays dirty, the old file intact).
int card_write_image(int slot);
void card_flush_all();
void card_format_blank(uint8_t* image);
uint8_t card_frame_checksum(const uint8_t* frame);
// How a run takes what stands at `path` for its slot: nothing there (a
// blank card is made), a card (a regular file of exactly kCardBytes, links
// followed; its bytes go to `image` when given), or something left out,
// with the reason, naming `path`, in `why` ("<path>: 18 bytes, not a
// 131072-byte card", "<path>: not a regular file (a socket)").
enum CardFileKind { kCardFileMissing, kCardFileTaken, kCardFileLeftOut };
CardFileKind card_file_judge(const std::string& path, std::vector<uint8_t>* image, std::string* why);
// -1 without a summary; otherwise 0. exists 0 when nothing stands at the
// path; left_out 1 when what stands there is no card by card_file_judge.
int card_inspect_file(const char* path, MemcardSummary* summary);
void card_make_dirs(const char* path);

// Debug accessors.
int card_get_status(int slot, const char** path, uint8_t first_two[2], int* loaded, int* dirty);
uint32_t card_read_image(int slot, uint32_t offset, uint32_t length, uint8_t* dst);

struct CardTxnEntry {
    uint32_t sequence;
    uint32_t trace_open;
    uint32_t trace_last;
    uint32_t func_open, func_close;  // the guest function at the open and at the close
    uint8_t slot;
    uint8_t command;
    uint16_t sector;
    uint16_t select_acks;
    uint8_t state_at_close;
    uint8_t end_kind;
    uint16_t bytes;
    uint8_t sent[256];
    uint8_t answered[256];
};
// The open record, or null.
const CardTxnEntry* card_get_current_txn();
// The last closed record (null before any) and the number closed.
const CardTxnEntry* card_get_last_txn(uint32_t* count);

struct CardCounters {
    uint64_t probes, acks, commands, reads, reads_done, aborts;
    int32_t max_state, abort_state;
    uint32_t abort_ctrl;
};
const CardCounters& card_counters();
