// Frame history, snapshot and dirty-break commands: they read the per-frame
// history ring (one record per finished frame, with up to four 128-byte RAM
// snapshots) and keep the dirty-break range.
#include <cstdlib>
#include <cstring>

#include "debug/dbg_core.h"
#include "debug/dbg_memtrace.h"
#include "debug/dbg_rings.h"
#include "debug/dbg_text.h"
#include "psx_runtime.h"

// Expands to a quoted printf conversion that joins the string literals around it. Each use
// consumes one 32-bit argument, so 255 prints as the JSON string "0x000000FF"; the count and order
// of arguments must follow the uses.
#define H8 "\"0x%08X\""

namespace {

// The %llu conversion needs exactly unsigned long long, which uint64_t is not on every platform.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The range command replaces everything here except hits, and the clear command drops only active,
// so the other values stay readable after a clear.
struct DirtyBreak {
    int32_t active = 0;
    uint32_t lo = 0, hi = 0;
    uint64_t hits = 0;
    uint32_t target = 0, ra = 0, a0 = 0, a1 = 0, a2 = 0, a3 = 0, sp = 0, frame = 0;
} g_break;

// Frames are numbered from 0, so count is also the number the next frame will get. If the ring
// held 100 records and count were 250, the result would be 150 and frames 150 to 249 would be the
// ones held.
uint64_t oldest_of(uint64_t count) { return count > kFrameHistoryRecords ? count - kFrameHistoryRecords : 0; }

// The held record of frame f, or null (with the failure text).
const FrameHistoryRecord* held(int64_t f, const char** why) {
    uint64_t count = 0;
    const FrameHistoryRecord* ring = dbg_frame_history(&count);
    // A ring that is not there gives the same answer as a frame outside the window, so callers
    // need no test of their own for it.
    if (!ring || f < 0 || uint64_t(f) < oldest_of(count) || uint64_t(f) >= count) {
        *why = "frame not in buffer";
        return nullptr;
    }
    const FrameHistoryRecord& r = ring[uint64_t(f) % kFrameHistoryRecords];
    // The window test only shows that the slot could hold f; the number stored in the record
    // confirms it. The record keeps 32 bits, so f is cut to the same width before the comparison.
    if (r.frame != uint32_t(f)) {
        *why = "frame record mismatch";
        return nullptr;
    }
    // This points into the ring itself, not to a copy, so callers must use it at once and not keep
    // it past the slot being written again.
    return &r;
}

}  // namespace

void dbg_cmd_history(int32_t id, const char*) {
    // With nothing recorded, oldest and newest both come out as 0, the same as after a single
    // frame. A client has to look at count to tell the two apart.
    uint64_t count = 0;
    dbg_frame_history(&count);
    dbg_reply("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id, ull(count),
              ull(oldest_of(count)), ull(count ? count - 1 : 0));
}

void dbg_cmd_get_frame(int32_t id, const char* line) {
    // The default of -1 doubles as the mark for a missing argument, so an explicit negative frame
    // gets the same error.
    const int32_t f = dbg_arg_int(line, "frame", -1);
    if (f < 0) {
        dbg_reply_error(id, "missing frame");
        return;
    }
    const char* why = nullptr;
    const FrameHistoryRecord* r = held(f, &why);
    if (!r) {
        dbg_reply_error(id, why);
        return;
    }
    DbgText t(8192);
    if (!t.ok()) {
        dbg_reply_error(id, "alloc failed");
        return;
    }
    char func[160];
    size_t at = 0;
    // The function name is escaped because a quote or backslash in it would break the JSON string;
    // ending the buffer first keeps it a valid empty string if nothing is appended.
    func[0] = '\0';
    dbg_json_escape(func, sizeof func, &at, r->last_func);
    t.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":" H8
          ",\"cop0_cause\":" H8 ",\"cop0_epc\":" H8 ",\"i_stat\":" H8 ",\"i_mask\":" H8
          ",\"display\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"disabled\":%d},\"pad_buttons\":\"0x%04X\","
          "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
          "\"last_func\":\"%s\",\"gpr\":[",
          id, r->frame, r->verify, int32_t(r->diff_count), r->sr, r->cause, r->epc, r->i_stat, r->i_mask,
          unsigned(r->disp_x), unsigned(r->disp_y), unsigned(r->disp_w), unsigned(r->disp_h),
          int(r->display_disabled), unsigned(r->pad), unsigned(r->sio_stat), unsigned(r->sio_ctrl),
          r->dispatch_count, ull(r->total_dispatches), func);
    // The header above leaves the gpr array open; this fills in the 32 registers, with a comma
    // ahead of every one but the first.
    for (int i = 0; i < 32; ++i) t.add("%s" H8, i ? "," : "", r->gpr[i]);
    t.close("]}");
    dbg_reply_text(t.text());
}

namespace {
// frame_range and frame_timeseries: both walk start..end inclusive.
void frame_walk(int32_t id, const char* line, bool series) {
    const int32_t start = dbg_arg_int(line, "start", -1);
    const int32_t end = dbg_arg_int(line, "end", -1);
    if (start < 0 || end < 0) {
        dbg_reply_error(id, "missing start/end");
        return;
    }
    // The sum is done in 64 bits because start 0 with end 2147483647 would overflow 32. Frames 100
    // to 299 make exactly 200 and pass, 100 to 300 are refused. An end below start also passes and
    // gives an empty array.
    if (int64_t(end) - int64_t(start) + 1 > 200) {
        dbg_reply_error(id, "max 200 frames per request");
        return;
    }
    // The sizes work out as 200 rows of 320 or 256 bytes plus 256 for the frame around them, so
    // raising the limit of 200 or widening a row means raising these too.
    DbgText t(series ? 64256 : 51456);
    if (!t.ok()) {
        dbg_reply_error(id, "alloc failed");
        return;
    }
    t.add("{\"id\":%d,\"ok\":true,\"%s\":[", id, series ? "ts" : "frames");
    // A 64-bit counter lets the loop finish when end is the largest int32_t, where a 32-bit one
    // would overflow on the last step.
    for (int64_t f = start; f <= end; ++f) {
        const char* why = nullptr;
        // A frame that is not held does not end the walk. It gets a placeholder row, so element k
        // of the array always stands for frame start + k.
        const FrameHistoryRecord* r = held(f, &why);
        const char* comma = f > start ? "," : "";
        if (series) {
            if (r)
                t.add("%s{\"f\":%u,\"v\":%d,\"sr\":" H8 ",\"ist\":" H8 ",\"imk\":" H8 ",\"pad\":\"0x%04X\",\"dc\":%u}",
                      comma, r->frame, r->verify, r->sr, r->i_stat, r->i_mask, unsigned(r->pad), r->dispatch_count);
            else
                t.add("%snull", comma);
        } else {
            // These rows name the frame even when it is not available, while the series form
            // prints a bare null that is identified by its position.
            if (r)
                t.add("%s{\"frame\":%u,\"verify\":%d,\"sr\":" H8 ",\"i_stat\":" H8 ",\"pad\":\"0x%04X\"}", comma,
                      r->frame, r->verify, r->sr, r->i_stat, unsigned(r->pad));
            else
                t.add("%s{\"frame\":%d,\"available\":false}", comma, int32_t(f));
        }
    }
    t.close("]}");
    dbg_reply_text(t.text());
}
}  // namespace

void dbg_cmd_frame_range(int32_t id, const char* line) { frame_walk(id, line, false); }
void dbg_cmd_frame_timeseries(int32_t id, const char* line) { frame_walk(id, line, true); }

void dbg_cmd_first_failure(int32_t id, const char*) {
    uint64_t count = 0;
    const FrameHistoryRecord* ring = dbg_frame_history(&count);
    // The scan runs from the oldest held frame upwards, so the first match is the earliest failure
    // still in the ring. With no ring or no frames the loop does not run and the reply is the one
    // for no failures.
    for (uint64_t f = oldest_of(count); ring && f < count; ++f) {
        const FrameHistoryRecord& r = ring[f % kFrameHistoryRecords];
        // A verify value of 0 is what counts as a failure; slots whose stored number does not
        // match are passed over, as in held.
        if (r.frame != uint32_t(f) || r.verify != 0) continue;
        dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r.frame, int32_t(r.diff_count));
        return;
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void dbg_cmd_read_frame_ram(int32_t id, const char* line) {
    const int32_t f = dbg_arg_int(line, "frame", -1);
    if (f < 0) {
        dbg_reply_error(id, "missing frame");
        return;
    }
    uint64_t count = 0;
    const FrameHistoryRecord* ring = dbg_frame_history(&count);
    if (!ring) {
        dbg_reply_error(id, "ring buffer not allocated");
        return;
    }
    int found = 0;
    const uint32_t addr = dbg_arg_hex(line, "addr", 32, &found);
    if (!found) {
        dbg_reply_error(id, "missing addr");
        return;
    }
    int32_t len = dbg_arg_int(line, "len", 1);
    // The length is forced into 1 to 128, the size of one region, so a request for 500 bytes is
    // answered with at most 128 and the reply's len tells how many came back.
    len = len < 1 ? 1 : len > 128 ? 128 : len;
    if (uint64_t(f) < oldest_of(count) || uint64_t(f) >= count) {
        dbg_reply_error(id, "frame not in buffer");
        return;
    }
    // The snapshot addresses are those in force now; a record copied them
    // when its frame ended.
    const FrameHistoryRecord& r = ring[uint64_t(f) % kFrameHistoryRecords];
    const uint32_t* regions = dbg_snapshot_addresses(nullptr);
    for (int i = 0; i < 4; ++i) {
        const uint64_t base = regions[i];
        // A base of 0 marks an unused slot. The whole read must lie in one region: with base
        // 0x1000, address 0x1070 and 16 bytes end exactly at 0x1080 and pass, 17 bytes do not. The
        // 64-bit sums keep addresses near the top of the range from wrapping. Where regions
        // overlap, the lowest slot answers.
        if (!base || base > addr || uint64_t(addr) + uint64_t(len) > base + 128) continue;
        // 128 bytes need 256 hex digits and a terminator; each snprintf below writes two digits
        // and a terminator that the next one overwrites.
        char hex[260];
        for (int32_t k = 0; k < len; ++k)
            std::snprintf(hex + 2 * k, 3, "%02x", r.ram[i][addr - base + uint32_t(k)]);
        hex[2 * len] = '\0';
        dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":" H8 ",\"len\":%d,\"hex\":\"%s\"}", id, f, addr, len,
                  hex);
        return;
    }
    dbg_reply_error(id, "address not in any snapshot region for this frame");
}

void dbg_cmd_set_snapshot(int32_t id, const char* line) {
    const int32_t slot = dbg_arg_int(line, "slot", -1);
    if (slot < 0 || slot > 3) {
        dbg_reply_error(id, "invalid slot (0-3)");
        return;
    }
    // The found flag separates a missing address from an explicit 0, which is accepted here and
    // which read_frame_ram then treats as an unused slot.
    int found = 0;
    const uint32_t addr = dbg_arg_hex(line, "addr", 32, &found);
    if (!found) {
        dbg_reply_error(id, "missing addr");
        return;
    }
    // The address is stored before the recorder is started below, so recording does not begin
    // without it.
    dbg_set_snapshot_address(slot, addr);
    // A snapshot address is what the history records for: it starts the
    // recorder.
    if (addr) dbg_frame_history_arm();
    dbg_reply("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":" H8 "}", id, slot, addr);
}

void dbg_cmd_get_snapshots(int32_t id, const char*) {
    int32_t active[4];
    const uint32_t* addrs = dbg_snapshot_addresses(active);
    dbg_reply("{\"id\":%d,\"ok\":true,\"snapshots\":[{\"slot\":0,\"addr\":" H8 ",\"active\":%d},{\"slot\":1,\"addr\":" H8
              ",\"active\":%d},{\"slot\":2,\"addr\":" H8 ",\"active\":%d},{\"slot\":3,\"addr\":" H8 ",\"active\":%d}]}",
              id, addrs[0], active[0], addrs[1], active[1], addrs[2], active[2], addrs[3], active[3]);
}

void dbg_cmd_dirty_break_range(int32_t id, const char* line) {
    int found = 0;
    const uint32_t lo = dbg_arg_hex(line, "lo", 32, &found);
    if (!found) {
        dbg_reply_error(id, "missing lo");
        return;
    }
    const uint32_t hi = dbg_arg_hex(line, "hi", 32, &found);
    if (!found) {
        dbg_reply_error(id, "missing hi");
        return;
    }
    // Equal bounds are refused along with reversed ones, so hi is at least lo + 1. The old range
    // stays untouched until every check has passed.
    if (lo >= hi) {
        dbg_reply_error(id, "invalid range");
        return;
    }
    // The hit count is carried over the reset and so adds up across ranges, while the captured
    // registers go back to zero and cannot be mistaken for a hit in the new range.
    const uint64_t hits = g_break.hits;
    g_break = DirtyBreak{};
    g_break.hits = hits;
    g_break.active = 1;
    g_break.lo = lo;
    g_break.hi = hi;
    dbg_reply("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":" H8 ",\"hi\":" H8 "}", id, lo, hi);
}

void dbg_cmd_dirty_break_clear(int32_t id, const char*) {
    g_break.active = 0;
    dbg_reply_ok(id);
}

void dbg_cmd_dirty_break_state(int32_t id, const char*) {
    const DirtyBreak& b = g_break;
    // Here paused is a fixed part of the text and is not read from any state.
    dbg_reply("{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":" H8 ",\"hi\":" H8 ",\"hits\":%llu,\"target\":" H8
              ",\"ra\":" H8 ",\"a0\":" H8 ",\"a1\":" H8 ",\"a2\":" H8 ",\"a3\":" H8 ",\"sp\":" H8
              ",\"frame\":%u,\"paused\":false}",
              id, b.active ? "true" : "false", b.lo, b.hi, ull(b.hits), b.target, b.ra, b.a0, b.a1, b.a2, b.a3, b.sp,
              b.frame);
}
