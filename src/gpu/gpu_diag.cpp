// The GPU's read side that is not a guest register: display readback and
// the diagnostic records (command history, transfer logs, counters).

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/screen_filter.h"
#include "gpu/vram.h"
#include "platform/heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// A power of two, so that `& kRingMask` can wrap an index without a division. At 104 bytes a
// record the whole ring takes 104 MiB, which is why it is allocated with the first recorded
// command and not held as a static array.
constexpr uint32_t kRingSize = 1u << 20;
constexpr uint32_t kRingMask = kRingSize - 1;
// Both transfer logs fill once and then stop: the counts never go back down here, so they hold the
// first 128 uploads and the first 32 downloads, not the latest ones.
constexpr uint32_t kUploadLogMax = 128;
constexpr uint32_t kDownloadLogMax = 32;
constexpr uint32_t kCaptureMax = 32;

GpuCmdRecord* g_ring = nullptr;
// Latches a failed allocation, so that the large request is not repeated for every later command.
bool g_ring_failed = false;
// The next slot to write, already wrapped. g_ring_total is never wrapped, so the smaller of it and
// kRingSize tells how many slots hold real records.
uint32_t g_ring_index = 0;
uint64_t g_ring_total = 0;

struct UploadLogEntry {
    uint16_t x, y, w, h;
    // Only the first four data words are kept; received goes on counting past them.
    uint32_t words[4];
    uint32_t received;
    uint32_t function;
    uint32_t sp, ra, s1, s2, a0, a1;
    uint32_t frame;
    uint32_t stack[10];
};
static_assert(sizeof(UploadLogEntry) == 100, "UploadLogEntry layout");

struct DownloadLogEntry {
    uint16_t x, y, w, h;
    uint32_t function;
    uint32_t sp, s1;
    uint32_t reads_first[4];
    uint32_t reads;
};
static_assert(sizeof(DownloadLogEntry) == 40, "DownloadLogEntry layout");

UploadLogEntry g_uploads[kUploadLogMax];
uint32_t g_upload_count = 0;
// Index of the entry that takes the incoming words, or -1 for none. An upload entry stays open
// until the next upload opens, as there is no close step.
int32_t g_upload_open = -1;
DownloadLogEntry g_downloads[kDownloadLogMax];
uint32_t g_download_count = 0;
int32_t g_download_open = -1;

CapturedQuad g_quads[kCaptureMax];
uint32_t g_quad_count = 0;
bool g_capture_armed = false;

// An absent link reads as 0, so a 0 in a record can mean either a real zero or no link.
uint32_t link_u32(uint32_t (*fn)()) { return fn ? fn() : 0; }
uint32_t reg(int index) { return g_gpu_links.guest_reg ? g_gpu_links.guest_reg(index) : 0; }

// When the link is absent, *value is left unwritten, so callers must test the result before using
// it.
bool read_guest(uint32_t address, uint32_t* value) {
    return g_gpu_links.guest_read32 && g_gpu_links.guest_read32(address, value);
}

// Tells whether w could be a return address left by a call. A MIPS call returns past its delay
// slot, so the call sits 8 bytes before w: a JAL at 0x80010100 leaves 0x80010108.
bool is_call_return(uint32_t w) {
    if (w & 3) return false;
    // The unsigned sum wraps, which makes one comparison cover both ends: 0x80010000 becomes 0 and
    // 0x8011FFFF becomes 0x10FFFF, while anything lower wraps to a huge value and fails.
    if (uint32_t(w + 0x7FFF0000u) > 0x10FFFFu) return false;
    uint32_t insn;
    if (!read_guest(w - 8, &insn)) return false;
    const uint32_t op = insn >> 26;
    // Opcode 3 is JAL; opcode 0 with function 9 is JALR.
    return op == 3 || (op == 0 && (insn & 0x3F) == 9);
}

// Return addresses of the callers that led to a VRAM-to-VRAM copy, found by
// walking the guest stack.
void scan_callers(GpuCmdRecord& r) {
    const uint32_t sp = reg(29);
    r.sp = sp;
    // The mask drops the segment bits, so the same RAM seen through 0x80000000 or 0xA0000000
    // passes alike. r.sp is already stored, so the record keeps the pointer even when no walk is
    // made.
    if ((sp & 0x1FFFFFFF) >= 0x800000) return;
    const uint32_t base = sp & ~3u;
    int found = 0;
    // The first pass accepts only words that follow a call instruction. If it finds none, the
    // second takes any aligned word in the code range, so those entries are weaker evidence and
    // may be plain data. Each pass covers 1024 bytes upwards from sp, so callers[0] is the match
    // nearest the stack top.
    for (int pass = 0; pass < 2 && found == 0; ++pass) {
        for (uint32_t off = 0; off < 1024 && found < 6; off += 4) {
            uint32_t w;
            // An unreadable word ends this pass only; with nothing found yet, the second pass
            // still runs.
            if (!read_guest(base + off, &w)) break;
            const bool code = (w & 3) == 0 && uint32_t(w + 0x7FFF0000u) <= 0x10FFFFu;
            if (!code) continue;
            if (pass == 0 && !is_call_return(w)) continue;
            r.callers[found++] = w;
        }
    }
}

}  // namespace

// ---- history ring ----------------------------------------------------------

void gpu_record_command(const uint32_t* words, int count) {
    // Needs at least one word in words, since words[0] is read whatever count says. Without a ring
    // the command is dropped and neither the index nor the total moves.
    if (!g_ring && !g_ring_failed) {
        g_ring = static_cast<GpuCmdRecord*>(platform_ring_alloc(size_t(kRingSize) * sizeof(GpuCmdRecord)));
        if (!g_ring) g_ring_failed = true;
    }
    if (!g_ring) return;
    GpuCmdRecord& r = g_ring[g_ring_index & kRingMask];
    // The slot may hold an old record; clearing it keeps stale parameter words and callers from
    // showing behind a shorter command.
    r = GpuCmdRecord{};
    const GpuLinks& l = g_gpu_links;
    r.frame = gpu_frame();
    // Taken before the increment, so the first record is 0. It is the low 32 bits of the total and
    // wraps with them.
    r.sequence = uint32_t(g_ring_total);
    r.source = g_gpu.cmd_source;
    r.pc = link_u32(l.guest_pc);
    r.function = link_u32(l.current_function);
    r.ra = reg(31);
    r.command = uint8_t(words[0] >> 24);
    // Fits the count into eight bits: 300 is stored as 255 and a negative count as 1. The copy
    // below has its own limit of 12 words, so word_count can exceed what words holds.
    r.word_count = uint8_t(count >= 255 ? 255 : (count < 0 ? 1 : count));
    r.packet_index = g_gpu_keep.packet_index;
    const int n = std::clamp(count, 0, 12);
    for (int i = 0; i < n; ++i) r.words[i] = words[i];
    // The stack walk is kept to the VRAM-to-VRAM copies because it can cost hundreds of guest
    // reads per record.
    if (r.command >= 0x80 && r.command <= 0x9F) scan_callers(r);
    g_ring_index = (g_ring_index + 1) & kRingMask;
    ++g_ring_total;
}

uint32_t gpu_cmd_ring_capacity() { return kRingSize; }
uint32_t gpu_cmd_ring_words() { return 12; }
uint64_t gpu_cmd_ring_total() { return g_ring_total; }

// Gives the frames of the oldest and newest records held. An empty ring gives 0 and 0, which looks
// the same as frame 0; gpu_cmd_ring_total tells them apart.
void gpu_cmd_ring_span(uint32_t* first, uint32_t* last) {
    uint32_t f = 0, l = 0;
    if (g_ring && g_ring_total) {
        const uint32_t held = uint32_t(std::min<uint64_t>(g_ring_total, kRingSize));
        // The subtraction may wrap below zero and the mask brings it back. With 3 records the
        // oldest is slot 0 and the newest slot 2; in a full ring held masks to 0, so the oldest is
        // the slot about to be overwritten.
        f = g_ring[(g_ring_index - held) & kRingMask].frame;
        l = g_ring[(g_ring_index - 1) & kRingMask].frame;
    }
    if (first) *first = f;
    if (last) *last = l;
}

// Scans every held record from oldest to newest, up to about a million. If more than max match,
// the caller gets the earliest ones of that frame and no sign that others were left out.
uint32_t gpu_cmd_ring_query(uint32_t frame, GpuCmdRecord* records, uint32_t max) {
    if (!g_ring || !records) return 0;
    const uint32_t held = uint32_t(std::min<uint64_t>(g_ring_total, kRingSize));
    uint32_t n = 0;
    for (uint32_t i = 0; i < held && n < max; ++i) {
        const GpuCmdRecord& r = g_ring[(g_ring_index - held + i) & kRingMask];
        if (r.frame == frame) records[n++] = r;
    }
    return n;
}

// ---- transfer logs ---------------------------------------------------------

void gpu_upload_log_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    if (g_upload_count >= kUploadLogMax) {
        // With the log full, the words of this transfer must not be added to the last logged
        // entry.
        g_upload_open = -1;
        return;
    }
    UploadLogEntry& e = g_uploads[g_upload_count];
    e = UploadLogEntry{};
    e.x = x;
    e.y = y;
    e.w = w;
    e.h = h;
    e.function = link_u32(g_gpu_links.current_function);
    e.sp = reg(29);
    e.ra = reg(31);
    // Registers go by their MIPS numbers: 17 and 18 are s1 and s2, 4 and 5 are a0 and a1, 29 is sp
    // and 31 is ra.
    e.s1 = reg(17);
    e.s2 = reg(18);
    e.a0 = reg(4);
    e.a1 = reg(5);
    e.frame = gpu_frame();
    // Stack words only while sp lies in the 2 MiB RAM mirror.
    if ((e.sp & 0x1FFFFFFF) < 0x200000)
        for (int i = 0; i < 10; ++i)
            if (!read_guest(e.sp + 4u * uint32_t(i), &e.stack[i])) e.stack[i] = 0;
    g_upload_open = int32_t(g_upload_count++);
}

void gpu_upload_log_word(uint32_t word) {
    if (g_upload_open < 0 || uint32_t(g_upload_open) >= g_upload_count) return;
    UploadLogEntry& e = g_uploads[g_upload_open];
    // received serves as the index before it is raised: after six words, words holds the first
    // four and received is 6.
    if (e.received < 4) e.words[e.received] = word;
    ++e.received;
}

void gpu_download_log_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    if (g_download_count >= kDownloadLogMax) {
        g_download_open = -1;
        return;
    }
    DownloadLogEntry& e = g_downloads[g_download_count];
    e = DownloadLogEntry{};
    e.x = x;
    e.y = y;
    e.w = w;
    e.h = h;
    e.function = link_u32(g_gpu_links.current_function);
    e.sp = reg(29);
    e.s1 = reg(17);
    g_download_open = int32_t(g_download_count++);
}

// Counts the value before closing, so the read that finishes a transfer is still logged. The close
// happens even if the log was full and no entry was open.
void gpu_download_log_read(uint32_t value, int finished) {
    if (g_download_open >= 0 && uint32_t(g_download_open) < g_download_count) {
        DownloadLogEntry& e = g_downloads[g_download_open];
        if (e.reads < 4) e.reads_first[e.reads] = value;
        ++e.reads;
    }
    if (finished) g_download_open = -1;
}

uint32_t gpu_upload_log_count() { return g_upload_count; }
uint32_t gpu_download_log_count() { return g_download_count; }

// Shared pattern of the log getters: 0 when i is past the end, with the outputs untouched,
// otherwise 1. A null output is skipped. For an upload still running, received is the count so
// far.
int gpu_upload_log_rect(uint32_t i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* word0,
                        uint32_t* word1, uint32_t* received) {
    if (i >= g_upload_count) return 0;
    const UploadLogEntry& e = g_uploads[i];
    if (x) *x = e.x;
    if (y) *y = e.y;
    if (w) *w = e.w;
    if (h) *h = e.h;
    if (word0) *word0 = e.words[0];
    if (word1) *word1 = e.words[1];
    if (received) *received = e.received;
    return 1;
}

int gpu_upload_log_source(uint32_t i, uint32_t* function, uint32_t* sp, uint32_t* ra, uint32_t* s1,
                          uint32_t stack_words[10]) {
    if (i >= g_upload_count) return 0;
    const UploadLogEntry& e = g_uploads[i];
    if (function) *function = e.function;
    if (sp) *sp = e.sp;
    if (ra) *ra = e.ra;
    if (s1) *s1 = e.s1;
    // The caller's array must have room for all ten words.
    if (stack_words) std::memcpy(stack_words, e.stack, sizeof e.stack);
    return 1;
}

int gpu_upload_log_ids(uint32_t i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame) {
    if (i >= g_upload_count) return 0;
    const UploadLogEntry& e = g_uploads[i];
    if (s2) *s2 = e.s2;
    if (a0) *a0 = e.a0;
    if (a1) *a1 = e.a1;
    if (frame) *frame = e.frame;
    return 1;
}

int gpu_download_log_entry(uint32_t i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* function,
                           uint32_t* sp, uint32_t* s1, uint32_t* read0, uint32_t* read1, uint32_t* reads) {
    if (i >= g_download_count) return 0;
    const DownloadLogEntry& e = g_downloads[i];
    if (x) *x = e.x;
    if (y) *y = e.y;
    if (w) *w = e.w;
    if (h) *h = e.h;
    if (function) *function = e.function;
    if (sp) *sp = e.sp;
    if (s1) *s1 = e.s1;
    if (read0) *read0 = e.reads_first[0];
    if (read1) *read1 = e.reads_first[1];
    if (reads) *reads = e.reads;
    return 1;
}

// ---- quad capture ------------------------------------------------------------

int gpu_quad_capture_room() { return g_capture_armed && g_quad_count < kCaptureMax; }

void gpu_quad_capture_add(const CapturedQuad& q) {
    if (gpu_quad_capture_room()) g_quads[g_quad_count++] = q;
}

// Arming again discards quads captured before; the array itself is not cleared, so only the count
// tells which entries are valid.
void gpu_set_quad_capture() {
    g_capture_armed = true;
    g_quad_count = 0;
}

// Stops the capture but keeps the count, so a second call returns the same quads. The pointer is
// to the static array, whose contents are overwritten once capture is armed again and new quads
// arrive.
uint32_t gpu_take_captured_quads(const CapturedQuad** quads) {
    if (quads) *quads = g_quads;
    g_capture_armed = false;
    return g_quad_count;
}

// ---- counters and state views -------------------------------------------------

void gpu_get_display_ranges(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, uint32_t* hres1,
                            uint32_t* hres2) {
    const GpuState& s = g_gpu;
    if (x1) *x1 = s.range_x1;
    if (x2) *x2 = s.range_x2;
    if (y1) *y1 = s.range_y1;
    if (y2) *y2 = s.range_y2;
    if (hres1) *hres1 = s.hres1;
    if (hres2) *hres2 = s.hres2;
}

void gpu_get_draw_state(DrawState* out) {
    if (!out) return;
    const GpuState& s = g_gpu;
    *out = DrawState{int32_t(s.area_x1), int32_t(s.area_y1), int32_t(s.area_x2), int32_t(s.area_y2), s.off_x, s.off_y};
}

// Also read by the freeze watchdog's thread.
uint64_t gpu_gp0_word_count() { return __atomic_load_n(&g_gpu_keep.gp0_words, __ATOMIC_RELAXED); }
uint64_t gpu_gp0_work_count() { return g_gpu_keep.gp0_work; }

void gpu_get_prim_counts(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* state, uint64_t* transfer) {
    const GpuPersistent& k = g_gpu_keep;
    if (nop) *nop = k.class_nop;
    if (fill) *fill = k.class_fill;
    if (draw) *draw = k.class_draw;
    if (state) *state = k.class_state;
    if (transfer) *transfer = k.class_transfer;
}

uint32_t gpu_opcode_count(uint32_t opcode) { return g_gpu_keep.opcode_counts[opcode & 0xFF]; }

uint16_t* gpu_get_vram() { return gpu_vram(); }

// Reads through the renderer, whereas the display readback below takes its pixels straight from
// gpu_vram().
uint16_t gpu_peek_vram(uint32_t x, uint32_t y) {
    if (x >= uint32_t(VRAM_WIDTH) || y >= uint32_t(VRAM_HEIGHT)) return 0;
    return render_read_pixel(int(x), int(y));
}

// Both halves must have an age of 8 or less: ages 3 and 8 count as split, 3 and 9 do not.
int gpu_split_screen_active() { return g_gpu.split_left_age <= 8 && g_gpu.split_right_age <= 8; }

void gpu_get_split_screen_state(int* active, int* left, int* right) {
    if (active) *active = gpu_split_screen_active();
    if (left) *left = g_gpu.split_left_age;
    if (right) *right = g_gpu.split_right_age;
}

uint32_t gpu_last_shaded_frame() { return g_gpu_keep.last_shaded_frame; }
int gpu_shaded_this_frame() { return g_gpu_keep.shaded_this_frame; }

void gpu_get_doff_stats(int32_t* min, int32_t* max, uint32_t* count, int32_t* prev_min, int32_t* prev_max,
                        uint32_t* prev_count, uint32_t* pollhack_raise) {
    const GpuPersistent& k = g_gpu_keep;
    if (min) *min = k.doff_min;
    if (max) *max = k.doff_max;
    if (count) *count = k.doff_cnt;
    if (prev_min) *prev_min = k.prev_doff_min;
    if (prev_max) *prev_max = k.prev_doff_max;
    if (prev_count) *prev_count = k.prev_doff_cnt;
    if (pollhack_raise) *pollhack_raise = k.pollhack_raise;
}

// ---- display readback ------------------------------------------------------------

void gpu_read_display_row24(const DisplayArea* area, int row, uint32_t* out, uint32_t count) {
    if (!area || !out) return;
    // Byte offset of the first pixel within the row. A row is 1024 halfwords, or 2048 bytes, and a
    // 24-bit pixel takes 3 of them.
    const uint32_t c = 2u * (uint32_t(area->x) & 0x3FF);
    const uint32_t r = uint32_t(area->y + row) & 0x1FF;
    // 2045 is the last offset where three bytes still fit. Starting at 0 gives 682 pixels, ending
    // at byte 2046. The test must come first, because x = 1023 gives c = 2046 and the unsigned
    // subtraction would wrap.
    const uint32_t n = c > 2045 ? 0 : std::min(count, (2045 - c) / 3 + 1);
    auto byte = [&](uint32_t k) {
        const uint16_t w = gpu_vram()[size_t(r) * VRAM_WIDTH + (k >> 1)];
        return uint32_t((k & 1) ? (w >> 8) : (w & 0xFF));
    };
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t o = c + 3 * i;
        out[i] = 0xFF000000u | byte(o) << 16 | byte(o + 1) << 8 | byte(o + 2);
    }
    // Pixels past the end of the VRAM row come out as opaque black; they do not wrap to its start.
    for (uint32_t i = n; i < count; ++i) out[i] = 0xFF000000u;
}

// Limits a 24-bit picture to the part left of edge24. In 15-bit mode the width passes through
// unchanged.
uint32_t gpu_visible_width24(uint32_t start_x, uint32_t width) {
    const GpuState& s = g_gpu;
    if (!s.is24 || width == 0) return width;
    const uint32_t x = start_x & 0x3FF, edge = s.edge24;
    if (edge != 0 && x < edge) {
        // The edge is in halfwords of 2 bytes and a pixel takes 3 bytes, so an edge 480 halfwords
        // past x gives 320 whole pixels. A gap of one halfword rounds down to 0 and falls through
        // to the 0 below.
        const uint32_t w = (edge - x) * 2 / 3;
        if (w != 0) return std::min(w, width);
    }
    return 0;
}

void gpu_clear_upload_edge24() { g_gpu.edge24 = 0; }

int gpu_is_24bit() { return int(g_gpu.is24 & 1); }

// Stays black for a null area. Rows wrap at 512 in both modes, but columns differ: 15-bit reads
// wrap at 1024, while 24-bit reads past the row's end stay black.
void gpu_display_pixel_rgb(const DisplayArea* area, uint32_t x, uint32_t y, uint8_t* r, uint8_t* g, uint8_t* b) {
    uint8_t rr = 0, gg = 0, bb = 0;
    if (area) {
        const uint16_t* vram = gpu_vram();
        const uint32_t sx = uint32_t(area->x) & 0x3FF;
        const uint32_t row = (uint32_t(area->y) + y) & 0x1FF;
        if (area->is_24bit) {
            // Computed in 64 bits so that a huge x cannot wrap round to a valid offset.
            const uint64_t o = 3ull * x + 2ull * sx;
            if (o + 2 < 2048) {
                auto byte = [&](uint64_t k) {
                    const uint16_t w = vram[size_t(row) * VRAM_WIDTH + size_t(k >> 1)];
                    return uint8_t((k & 1) ? (w >> 8) : (w & 0xFF));
                };
                rr = byte(o);
                gg = byte(o + 1);
                bb = byte(o + 2);
            }
        } else {
            const uint16_t p = vram[size_t(row) * VRAM_WIDTH + ((sx + x) & 0x3FF)];
            if (const ScreenColourTable* t = screen_current_table()) {
                screen_table_lookup(t, p, &rr, &gg, &bb);
            } else {
                // Without a table, each 5-bit channel is only shifted up, so full intensity 31
                // becomes 248, not 255.
                rr = uint8_t((p & 31) << 3);
                gg = uint8_t(((p >> 5) & 31) << 3);
                bb = uint8_t(((p >> 10) & 31) << 3);
            }
        }
    }
    if (r) *r = rr;
    if (g) *g = gg;
    if (b) *b = bb;
}

uint32_t gpu_read_display_pixel(const DisplayArea* area, int x, int y) {
    uint8_t r, g, b;
    // Negative coordinates become large unsigned values: in 15-bit mode x = -1 wraps to the column
    // left of the area, in 24-bit mode it gives black.
    gpu_display_pixel_rgb(area, uint32_t(x), uint32_t(y), &r, &g, &b);
    return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

// Uses up one hold per call: a count of 2 gives 1, 1, then 0. The signed comparison makes a value
// with the top bit set count as no hold.
int gpu_take_present_hold() {
    if (int32_t(g_gpu.present_hold) > 0) {
        --g_gpu.present_hold;
        return 1;
    }
    return 0;
}

void gpu_clear_present_hold() { g_gpu.present_hold = 0; }
