// Game-text translation: the process-wide state, start-up and language
// switching, the guest function-entry hook with its rewrite below the stack
// pointer, the capture table, the table loader, the fixed patches in guest
// RAM and VRAM, and the body of the "xlate" debug command.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "xlate/services/xlate_hooks.h"
#include "xlate/sjis.h"

struct CpuContext;

struct XlateEntry {
    std::string text;  // UTF-8, never empty
    int32_t term = XLATE_TERM_NUL;
};

struct XlateCapture {
    uint64_t key = 0;
    uint8_t bytes[96] = {};
    uint8_t stored = 0;
    uint16_t length = 0;
    uint32_t address = 0, pc = 0, ra = 0;
    uint32_t frame = 0;
    uint64_t count = 0;
    int32_t term = XLATE_TERM_NUL;
    bool translated = false;
};

struct XlateGlyphLabel {
    uint32_t address = 0, width = 0;
    std::vector<uint8_t> source;
    std::string label;
    bool patched = false;
};

struct XlateInplaceMessage {
    uint32_t address = 0;
    std::vector<uint8_t> source;
    std::string text;
    int32_t term = XLATE_TERM_NUL;
    bool patched = false;
};

struct XlateSeparator {
    uint32_t address = 0;
    bool done = false;
};

struct XlateVramPatch {
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::vector<uint16_t> expected, replacement;
    uint64_t applied = 0;
};

constexpr size_t kXlateCaptureMax = 60000;
constexpr uint32_t kXlateRecentRewrites = 32;

struct XlateState {
    std::string language = "en";
    std::string directory;
    // The switches live with the dispatcher's inline part of the hook.
    std::atomic<uint8_t>& apply = g_xlate_gate.apply;
    std::atomic<uint8_t>& capture = g_xlate_gate.capture;
    // Guards everything below that is not atomic, and the two texts above.
    std::mutex mutex;
    std::unordered_map<uint64_t, XlateEntry> table;
    std::unordered_map<uint64_t, XlateCapture> captures;
    std::vector<XlateGlyphLabel> glyph_labels;
    std::vector<XlateInplaceMessage> inplace;
    std::vector<XlateSeparator> separators;
    std::vector<XlateVramPatch> vram_patches;
    // Pending counts: plain values the hook reads without the lock as a hint.
    int32_t glyph_pending = 0, inplace_pending = 0, separator_pending = 0, vram_count = 0;
    std::atomic<uint64_t>& calls = g_xlate_gate.calls;
    std::atomic<uint64_t> hits{0};
    uint32_t recent[kXlateRecentRewrites] = {};
    std::atomic<uint32_t> recent_counter{0};
    // Bounds around every copy in the ring, kept by the rewrites; wider than
    // the ring needs at times (clearing slots leaves them so), which only
    // costs a walk of the ring.
    uint32_t recent_low = UINT32_MAX;
    uint64_t recent_high = 0;
    // Fixed: the hook's inline part tests this codec's text bytes.
    const XlateCodec* const codec = &g_sjis_codec;
    int8_t allow_nul = -1;  // -1: PSX_XLATE_ALLOW_NUL not read yet
    // 1 for every byte that begins a source text of the table, and for
    // every byte that follows one (every byte after a one-byte source): the
    // hook's cheap exit, since a text that does not begin so cannot be in
    // the table. Kept by the load with the table, with the dispatcher's
    // inline part of the hook.
    uint8_t (&source_first)[256] = g_xlate_gate.source_first;
    uint8_t (&source_second)[256] = g_xlate_gate.source_second;
};

XlateState& xlate_state();

// Start-up with the project root and the game description's language (both
// may be null); ends in a load of the tables.
void xlate_init(const char* root, const char* language);
// The language in force once settings are applied; reloads when it changed.
void xlate_set_language(const char* language);

// The function-entry hook as the dispatcher's call runs it, on guest RAM
// (xlate_init installs its part into the dispatcher's call).
void xlate_guest_call(CpuContext* context, uint32_t pc);
// The end of a CPU-to-VRAM upload (installed into the GPU by xlate_init).
void xlate_vram_upload(int x, int y, int w, int h);

// Points the register value `*reg` at a copy of the encoded translation
// 2,304 bytes below `sp`; false (nothing written) when it does not fit.
bool xlate_rewrite_string(uint8_t* ram, uint32_t sp, uint32_t* reg, const std::string& text, int32_t entry_term,
                          int32_t scanned_term);
// Records one sighting; the caller holds the mutex.
void xlate_capture_string(uint64_t key, const uint8_t* bytes, uint32_t length, uint32_t address, uint32_t pc,
                          uint32_t ra, int32_t term);

// ---- table files --------------------------------------------------------
// Replaces every table and list from the current language and directory;
// the caller holds the mutex. Throws std::filesystem::filesystem_error for a
// failing directory walk; a file or element that cannot be used is skipped.
void xlate_load_tables();
std::vector<uint8_t> xlate_hex_bytes(const std::string& text);
std::vector<uint16_t> xlate_hex_words(const std::string& text);
uint64_t xlate_key_hash(const uint8_t* bytes, size_t length);

// ---- fixed patches (the caller holds the mutex) -------------------------
void xlate_apply_glyph_labels(uint8_t* ram);
void xlate_apply_inplace_messages(uint8_t* ram);
void xlate_apply_separators(uint8_t* ram);
int xlate_apply_vram_patches(int x, int y, int w, int h, bool force);

// ---- the "xlate" debug command ------------------------------------------
// Writes the answer for `sub` (null: "stats") into `out` and returns its
// length; 0 when out is null or size < 1.
int32_t xlate_command(const char* sub, char* out, int32_t size);
