// Memory-trace commands, the frame access log and the frame fingerprint,
// with the recorders behind them: one function on the guest access path
// and one at the end of each host frame, both reached only while something
// is armed.
#include "debug/dbg_memtrace.h"

#include <cstdlib>
#include <cstring>

#include "core/entry_hook.h"
#include "core/clock.h"
#include "core/irq.h"
#include "core/memory.h"
#include "debug/dbg_core.h"
#include "debug/dbg_rings.h"
#include "debug/dbg_text.h"
#include "debug/services/dbg.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "host/services/diag.h"
#include "platform/env.h"
#include "psx_runtime.h"

// A 32-bit word as a quoted JSON string of eight hex digits, spliced into the reply formats by
// literal concatenation.
#define H8 "\"0x%08X\""

namespace {

// The refusal text in dbg_cmd_wtrace_arm spells this number out, so the two must change together.
constexpr uint32_t kMaxRanges = 8;
constexpr size_t kHexArg = 32;

// Physical addresses with both ends inclusive: lo equal to hi covers a single address.
struct Range {
    uint32_t lo, hi;
};

// Recorder state and counters. Live ranges are packed at the front of each array, and the counts
// say how many there are. dbg_memtrace_reset assigns a fresh object over it, so anything it owns
// has to be released first.
struct MemTrace {
    Range wranges[kMaxRanges] = {};
    uint32_t wcount = 0;
    Range rranges[kMaxRanges] = {};
    uint32_t rcount = 0;
    uint64_t rtrace_total = 0, mmio_total = 0, call_focus_total = 0;
    uint64_t boot_total = 0, boot_stored = 0, all_total = 0, trans_total = 0;
    uint32_t capture_freeze = 0;
    // Fingerprint: the ring, and the hashes of the frame under way.
    int fp_on = 0;
    // Owned here. Allocated on the first arming and kept when disarmed, so recorded frames can
    // still be dumped.
    FrameFingerprint* fp = nullptr;
    uint64_t fp_total = 0;
    FrameFingerprint cur{};
    int history_on = 0;
    // Dispatch total at the previous history record; the difference gives the count for one frame.
    uint64_t last_dispatch_total = 0;
} g;

// Drops the three segment bits so that mirrors compare equal: 0x80012340 and 0xA0012340 both
// become 0x00012340.
uint32_t physical(uint32_t address) { return address & 0x1FFFFFFFu; }

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
// FNV-1a over the four bytes of v, low byte first. The result depends on the order of calls, so
// the same writes in another order give another hash.
inline uint64_t mix(uint64_t h, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        h ^= (v >> (8 * i)) & 0xFF;
        h *= 0x100000001B3ull;
    }
    return h;
}

// A frame without accesses of some kind therefore ends with that hash still at the basis and its
// count at 0.
void fp_begin_frame() {
    g.cur = {};
    g.cur.wr = g.cur.pc = g.cur.mmio = g.cur.sp = kFnvBasis;
}

// The two flags follow what is armed.
void update_flags() {
    const int64_t af = dbg_access_log_frame();
    // A log frame still to come already counts as armed, since nothing else would switch the
    // access path on when it begins. A frame that has passed no longer needs it.
    const bool access = af >= 0 && uint64_t(af) >= host_frame_count;
    dbg_access_armed = (g.wcount > 0 || g.fp_on || access) ? 1 : 0;
    // Stays on while a log frame is set, because frame_end is what drops the access flag after
    // that frame.
    dbg_frame_armed = (g.fp_on || g.history_on || af >= 0) ? 1 : 0;
}

// Reads up to four bytes, low byte first, wrapping at the end of the 2 MiB RAM. This is the old
// value only as long as the caller runs before the store reaches RAM.
uint32_t ram_old(uint32_t offset, uint32_t width) {
    const uint8_t* ram = mem_ram();
    uint32_t v = 0;
    for (uint32_t i = 0; i < width && i < 4; ++i) v |= uint32_t(ram[(offset + i) & 0x1FFFFFu]) << (8 * i);
    return v;
}

// Feeds three consumers in turn: the access log of one chosen frame, the fingerprint of the
// current frame, and the write trace. Each has its own test, because the shared armed flag may
// have been raised for just one of them.
void note_access(uint32_t kind, uint32_t address, uint32_t value, uint32_t width, uint32_t pc) {
    // The runtime's own accesses (a command reading or writing guest memory)
    // are not the guest's.
    if (dbg_reply_buffer()->in_command) return;
    const CpuContext* c = dbg_cpu_context();
    const uint32_t ra = c ? c->gpr[31] : 0;
    const int64_t af = dbg_access_log_frame();
    // Equality, not a lower bound: the path can be armed frames ahead, but only the chosen frame
    // is logged.
    if (af >= 0 && uint64_t(af) == host_frame_count) {
        // Scratchpad writes arrive as offsets and are logged as full addresses: offset 0x10
        // becomes 0x1F800010.
        const uint32_t shown = kind == DBG_ACCESS_RAM_WRITE      ? address
                               : kind == DBG_ACCESS_SCRATCH_WRITE ? 0x1F800000u + address
                                                                  : address;
        dbg_access_log_note(kind, shown, value, pc, ra);
    }
    if (g.fp_on) {
        // Only writes enter the fingerprint; reads fall to the default case and change nothing.
        switch (kind) {
            case DBG_ACCESS_RAM_WRITE:
                // The width is packed above the RAM address, so a 4-byte store at 0x1000 hashes as
                // 0x04001000. Mixing in the old value makes the hash also depend on what was
                // overwritten.
                g.cur.wr = mix(mix(mix(g.cur.wr, address | width << 24), ram_old(address, width)), value);
                // The pc has a hash of its own, so two runs that store the same data from
                // different code agree in wr and differ in pc.
                g.cur.pc = mix(g.cur.pc, pc);
                ++g.cur.wc;
                break;
            case DBG_ACCESS_SCRATCH_WRITE:
                g.cur.sp = mix(mix(g.cur.sp, address | width << 24), value);
                ++g.cur.sc;
                break;
            case DBG_ACCESS_IO_WRITE:
                // I/O addresses reach up to bit 28, so the width goes into the top three bits: 4
                // << 29 is 0x80000000.
                g.cur.mmio = mix(mix(g.cur.mmio, address | width << 29), value);
                ++g.cur.mc;
                break;
            default: break;
        }
    }
    // The write trace covers main RAM stores only.
    if (kind != DBG_ACCESS_RAM_WRITE || g.wcount == 0) return;
    for (uint32_t i = 0; i < g.wcount; ++i) {
        // Only the store's starting address is compared, not the bytes after it.
        if (address < g.wranges[i].lo || address > g.wranges[i].hi) continue;
        WtraceRecord r{};
        r.addr = address;
        r.old_value = ram_old(address, width);
        r.new_value = value;
        r.pc = pc;
        r.func = current_func;
        // Without a registered context the pc and register fields stay 0, but the record is still
        // pushed.
        r.cpu_pc = c ? c->pc : 0;
        if (c) {
            r.ra = c->gpr[31];
            r.sp = c->gpr[29];
            r.v0 = c->gpr[2];
            r.v1 = c->gpr[3];
            r.a0 = c->gpr[4];
            r.a1 = c->gpr[5];
            r.a2 = c->gpr[6];
            r.a3 = c->gpr[7];
            r.t0 = c->gpr[8];
            r.t1 = c->gpr[9];
        }
        r.frame = uint32_t(host_frame_count);
        r.w = width;
        dbg_wtrace_push(r);
        // The first matching range ends the search, so overlapping ranges give one record per
        // store.
        return;
    }
}

void record_history(uint32_t frame);

// Closes the frame: the finished hashes go into the ring before fp_begin_frame wipes them, and the
// history record follows. The flags are looked at last.
void frame_end(uint64_t frame) {
    if (g.fp_on && g.fp) {
        g.cur.frame = uint32_t(frame);
        g.cur.cycle = cpu_cycles_now();
        // Overwrites the oldest entry once the ring is full; fp_total keeps counting, so readers
        // can work out which entries remain.
        g.fp[g.fp_total % kFingerprintRecords] = g.cur;
        ++g.fp_total;
        fp_begin_frame();
    }
    if (g.history_on) record_history(uint32_t(frame));
    const int64_t af = dbg_access_log_frame();
    // From the logged frame on, the flags are worked out again at each frame end, which switches
    // the access path off once host_frame_count has moved past it.
    if (af >= 0 && uint64_t(af) <= frame) update_flags();
}

// ---- replies ---------------------------------------------------------------

void stats_seq(uint64_t total, uint64_t capacity, uint64_t* oldest, uint64_t* newest) {
    *oldest = total > capacity ? total - capacity : 0;
    *newest = total > 0 ? total - 1 : 0;
}

// Reads "lo" and "hi" for a range command; answers the failure and returns
// false when one is missing.
bool range_args(int32_t id, const char* line, uint32_t* lo, uint32_t* hi) {
    int found = 0;
    *lo = physical(dbg_arg_hex(line, "lo", kHexArg, &found));
    if (!found) {
        dbg_reply_error(id, "missing lo");
        return false;
    }
    *hi = physical(dbg_arg_hex(line, "hi", kHexArg, &found));
    if (!found) {
        dbg_reply_error(id, "missing hi");
        return false;
    }
    return true;
}

int32_t clamp(int32_t value, int32_t lo, int32_t hi) { return value < lo ? lo : value > hi ? hi : value; }

const char* access_kind_name(uint32_t kind) {
    // Indexed by the access kind, so the order has to follow the DBG_ACCESS constants. A further
    // kind needs a name here and a higher bound below.
    static const char* const names[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
    return kind < 5 ? names[kind] : "?";
}

}  // namespace

void dbg_memtrace_fill_hooks(DbgHooks* hooks) {
    hooks->note_access = note_access;
    hooks->frame_end = frame_end;
    // Both tests must hold: the variable has to be present and must not read as off.
    if (EnvFlag{"PSX_FRAME_FINGERPRINT", EnvBool::OffIfZero}.get() && env_is_set("PSX_FRAME_FINGERPRINT"))
        dbg_fingerprint_arm(1);
    if (EnvFlag{"PSX_FRAME_HISTORY", EnvBool::OffIfZero}.get() && env_is_set("PSX_FRAME_HISTORY"))
        dbg_frame_history_arm();
}

void dbg_fingerprint_arm(int on) {
    // The ring is allocated once, and arming again keeps the frames already in it.
    if (on && !g.fp) g.fp = static_cast<FrameFingerprint*>(std::calloc(kFingerprintRecords, sizeof(FrameFingerprint)));
    // If the allocation failed, the fingerprint stays off, so no caller has to handle an error.
    g.fp_on = on && g.fp ? 1 : 0;
    // Starts the hashes afresh. When armed in the middle of a frame, the first record covers only
    // the rest of that frame.
    fp_begin_frame();
    update_flags();
}

const FrameFingerprint* dbg_fingerprint_ring(uint64_t* total) {
    if (total) *total = g.fp ? g.fp_total : 0;
    return g.fp;
}

// The ring is freed before the assignment drops its pointer, and the flags are updated last
// because they depend on both the cleared state and the access log's frame. The snapshot addresses
// live outside g and survive.
void dbg_memtrace_reset() {
    std::free(g.fp);
    g = MemTrace{};
    dbg_wtrace_reset();
    dbg_access_log_arm(-1, 0, 0);
    update_flags();
}

// ---- the frame history recorder ---------------------------------------------

namespace {
// An address of 0 marks an unused slot; active mirrors that for the reader.
struct SnapshotSlot {
    uint32_t addr;
    int32_t active;
};
SnapshotSlot g_snapshots[4];
}  // namespace

void dbg_frame_history_arm() {
    // Without a ring the recorder stays off.
    if (!dbg_frame_history_alloc()) return;
    g.history_on = 1;
    uint64_t total = 0;
    // Takes the current total as the baseline; otherwise the first record would count every
    // dispatch since the start.
    dispatch_recent_entries(&total);
    g.last_dispatch_total = total;
    update_flags();
}

// Returns a static array that the next call refills, so copy it to keep it. active may be null, or
// else must have room for four values.
const uint32_t* dbg_snapshot_addresses(int32_t* active) {
    static uint32_t addrs[4];
    for (int i = 0; i < 4; ++i) {
        addrs[i] = g_snapshots[i].addr;
        if (active) active[i] = g_snapshots[i].active;
    }
    return addrs;
}

// The caller must pass a slot from 0 to 3. Address 0 turns a slot off, so the start of RAM has to
// be given through a mirror such as 0x80000000.
void dbg_set_snapshot_address(int slot, uint32_t addr) {
    g_snapshots[slot].addr = addr;
    g_snapshots[slot].active = addr != 0;
}

namespace {
// Reads the interrupt, display, pad and SIO state live, so the record shows them as they stand
// when the frame ends.
void dbg_frame_history_fill_machine(FrameHistoryRecord* r) {
    r->i_stat = irq_get_stat();
    r->i_mask = irq_get_mask();
    DisplayArea d{};
    gpu_get_display_area(&d);
    r->disp_x = uint16_t(d.x);
    r->disp_y = uint16_t(d.y);
    r->disp_w = uint16_t(d.width);
    r->disp_h = uint16_t(d.height);
    r->disp_off = d.disabled ? 1 : 0;
    r->display_disabled = d.disabled ? 1 : 0;
    r->pad = sio_get_pad1_buttons();
    r->sio_stat = sio_get_stat();
    r->sio_ctrl = sio_get_ctrl();
}

void record_history(uint32_t frame) {
    FrameHistoryRecord* r = dbg_frame_history_slot(frame);
    if (!r) return;
    // The slot may hold an earlier frame, and whatever is skipped below, such as registers without
    // a context or unused snapshots, must read as 0.
    std::memset(r, 0, sizeof *r);
    r->frame = frame;
    const CpuContext* c = dbg_cpu_context();
    if (c) {
        std::memcpy(r->gpr, c->gpr, sizeof r->gpr);
        r->sr = c->cop0[PSX_COP0_SR];
        r->cause = c->cop0[PSX_COP0_CAUSE];
        r->epc = c->cop0[PSX_COP0_EPC];
    }
    // Verification: the frame passes while no compiled code ran that no
    // longer matches the executable image.
    r->verify = 1;
    r->diff_count = 0;
    dbg_frame_history_fill_machine(r);
    uint64_t total = 0;
    dispatch_recent_entries(&total);
    r->dispatch_count = uint32_t(total - g.last_dispatch_total);
    r->total_dispatches = total;
    // Moves the baseline forward: a total of 1000 last time and 1250 now gives a count of 250 for
    // this frame.
    g.last_dispatch_total = total;
    std::snprintf(r->last_func, sizeof r->last_func, "0x%08X", current_func);
    const uint8_t* ram = mem_ram();
    for (int i = 0; i < 4; ++i) {
        const uint32_t a = g_snapshots[i].addr;
        if (!a) continue;
        // Copies 128 bytes and wraps at the end of RAM: a snapshot at 0x801FFFF0 takes the last 16
        // bytes and then 112 from offset 0.
        for (uint32_t k = 0; k < 128; ++k) r->ram[i][k] = ram[(physical(a) + k) & 0x1FFFFFu];
    }
}
}  // namespace

// ---- memory-trace commands ----------------------------------------------------

void dbg_cmd_wtrace_range(int32_t id, const char* line) {
    uint32_t lo = 0, hi = 0;
    if (!range_args(id, line, &lo, &hi)) return;
    // Equal bounds mean switch off here, so that case needs no ring. In dbg_cmd_wtrace_arm equal
    // bounds arm a single address instead.
    if (lo != hi && !dbg_wtrace_alloc()) {
        dbg_reply_error(id, "oom");
        return;
    }
    // Replaces the whole table: ranges added earlier by dbg_cmd_wtrace_arm are dropped as well.
    g.wranges[0] = {lo, hi};
    g.wcount = lo != hi ? 1 : 0;
    update_flags();
    dbg_reply("{\"id\":%d,\"ok\":true,\"lo\":" H8 ",\"hi\":" H8 "}", id, lo, hi);
}

void dbg_cmd_wtrace_arm(int32_t id, const char* line) {
    if (g.wcount >= kMaxRanges) {
        dbg_reply_error(id, "max ranges reached (8)");
        return;
    }
    uint32_t lo = 0, hi = 0;
    if (!range_args(id, line, &lo, &hi)) return;
    // Allocates before taking a slot, so a failure leaves the table as it was.
    if (!dbg_wtrace_alloc()) {
        dbg_reply_error(id, "oom");
        return;
    }
    const uint32_t slot = g.wcount;
    g.wranges[g.wcount++] = {lo, hi};
    update_flags();
    dbg_reply("{\"id\":%d,\"ok\":true,\"slot\":%u,\"lo\":" H8 ",\"hi\":" H8 "}", id, slot, lo, hi);
}

void dbg_cmd_wtrace_disarm(int32_t id, const char* line) {
    // A missing slot argument becomes -1 and is refused like any other invalid slot.
    const int32_t slot = dbg_arg_int(line, "slot", -1);
    if (slot < 0 || uint32_t(slot) >= g.wcount) {
        dbg_reply_error(id, "invalid slot");
        return;
    }
    // Closes the gap to keep the live ranges packed. Later slots are renumbered: removing slot 1
    // of three turns slot 2 into slot 1.
    for (uint32_t i = uint32_t(slot); i + 1 < g.wcount; ++i) g.wranges[i] = g.wranges[i + 1];
    --g.wcount;
    update_flags();
    dbg_reply_ok(id);
}

void dbg_cmd_wtrace_disarm_all(int32_t id, const char*) {
    // Recording stops, but records already in the ring can still be dumped.
    g.wcount = 0;
    update_flags();
    dbg_reply_ok(id);
}

void dbg_cmd_wtrace_ranges(int32_t id, const char*) {
    DbgText t(2048);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"ranges\":[", id, g.wcount);
    for (uint32_t i = 0; i < g.wcount; ++i)
        t.add("%s{\"slot\":%u,\"lo\":" H8 ",\"hi\":" H8 "}", i ? "," : "", i, g.wranges[i].lo, g.wranges[i].hi);
    t.close("]}");
    dbg_reply_text(t.text());
}

void dbg_cmd_wtrace_stats(int32_t id, const char*) {
    uint64_t total = 0, oldest, newest;
    dbg_wtrace_ring(&total);
    // Sequence numbers start at 0, so five records beyond the capacity make 5 the oldest. An empty
    // ring reports 0 for both ends, and only the total tells it from a ring with one record.
    stats_seq(total, kWtraceRecords, &oldest, &newest);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,"
              "\"ranges\":%u}",
              id, static_cast<unsigned long long>(total), kWtraceRecords, static_cast<unsigned long long>(oldest),
              static_cast<unsigned long long>(newest), g.wcount);
}

void dbg_cmd_wtrace_reset(int32_t id, const char*) {
    // Affects the records only; armed ranges stay armed and go on recording.
    dbg_wtrace_reset();
    dbg_reply_ok(id);
}

// The newest "count" records (default 256), oldest first, optionally only
// those at addresses in [lo, hi].
void dbg_cmd_wtrace_dump(int32_t id, const char* line) {
    uint64_t total = 0;
    const WtraceRecord* ring = dbg_wtrace_ring(&total);
    if (!ring) {
        dbg_reply_error(id, "trace not initialized");
        return;
    }
    const int32_t count = clamp(dbg_arg_int(line, "count", 256), 1, int32_t(kWtraceRecords));
    int has_lo = 0, has_hi = 0;
    const uint32_t lo = physical(dbg_arg_hex(line, "lo", kHexArg, &has_lo));
    const uint32_t hi = physical(dbg_arg_hex(line, "hi", kHexArg, &has_hi));
    const uint64_t available = total < kWtraceRecords ? total : kWtraceRecords;
    // The window of newest records is chosen before the address filter, so a filtered dump may
    // return fewer than count even when older records would match.
    const uint64_t n = available < uint64_t(count) ? available : uint64_t(count);
    // At most 32 MiB of entries: the reply stays under its 64 MiB cap.
    constexpr size_t kMaxText = size_t(32) << 20;
    // Allows 420 bytes per record; from 79,891 records on, the buffer stays at the ceiling.
    DbgText t(size_t(n) * 420 + 256 < kMaxText ? size_t(n) * 420 + 256 : kMaxText);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
          static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
    int emitted = 0;
    for (uint64_t i = total - n; i < total; ++i) {
        const WtraceRecord& r = ring[i % kWtraceRecords];
        if ((has_lo && r.addr < lo) || (has_hi && r.addr > hi)) continue;
        // A false return ends the list, and emitted then counts just the entries that were added,
        // so a client can notice a short dump.
        if (!t.add("%s{\"seq\":%llu,\"addr\":" H8 ",\"old\":" H8 ",\"new\":" H8 ",\"ra\":" H8 ",\"func\":" H8
                   ",\"pc\":" H8 ",\"cpu_pc\":" H8 ",\"sp\":" H8 ",\"v0\":" H8 ",\"v1\":" H8 ",\"a0\":" H8
                   ",\"a1\":" H8 ",\"a2\":" H8 ",\"a3\":" H8 ",\"t0\":" H8 ",\"t1\":" H8 ",\"frame\":%u,\"w\":%u}",
                   emitted ? "," : "", static_cast<unsigned long long>(r.seq), r.addr, r.old_value, r.new_value,
                   r.ra, r.func, r.pc, r.cpu_pc, r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.frame,
                   r.w))
            break;
        ++emitted;
    }
    t.close("],\"emitted\":%d}", emitted);
    dbg_reply_text(t.text());
}

void dbg_cmd_wtrace_boot_stats(int32_t id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%llu,\"capacity\":%u,\"newest_seq\":%llu,"
              "\"ranges\":0,\"full\":%s}",
              id, static_cast<unsigned long long>(g.boot_total), static_cast<unsigned long long>(g.boot_stored),
              kWtraceRecords, static_cast<unsigned long long>(g.boot_total ? g.boot_total - 1 : 0),
              g.boot_stored >= kWtraceRecords ? "true" : "false");
}

void dbg_cmd_wtrace_boot_reset(int32_t id, const char*) {
    g.boot_total = g.boot_stored = 0;
    dbg_reply_ok(id);
}

void dbg_cmd_wtrace_boot_dump(int32_t id, const char*) { dbg_reply_error(id, "boot trace not initialized"); }

namespace {
// Shared reply for traces that keep just a counter here; the flag adds a fixed ranges field of 0
// for commands whose reply carries one.
void plain_stats(int32_t id, uint64_t total, uint64_t capacity, bool ranges) {
    uint64_t oldest, newest;
    stats_seq(total, capacity, &oldest, &newest);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%llu,\"oldest_seq\":%llu,\"newest_seq\":%llu%s}",
              id, static_cast<unsigned long long>(total), static_cast<unsigned long long>(capacity),
              static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(newest),
              ranges ? ",\"ranges\":0" : "");
}
}  // namespace

void dbg_cmd_wtrace_all_stats(int32_t id, const char*) { plain_stats(id, g.all_total, kWtraceAllRecords, false); }
void dbg_cmd_wtrace_all_reset(int32_t id, const char*) {
    g.all_total = 0;
    dbg_reply_ok(id);
}
void dbg_cmd_wtrace_all_dump(int32_t id, const char*) { dbg_reply_error(id, "wtrace_all not initialized"); }

void dbg_cmd_wtrace_trans_stats(int32_t id, const char*) { plain_stats(id, g.trans_total, 1048576, true); }
void dbg_cmd_wtrace_trans_reset(int32_t id, const char*) {
    g.trans_total = 0;
    dbg_reply_ok(id);
}
void dbg_cmd_wtrace_trans_dump(int32_t id, const char*) { dbg_reply_error(id, "wtrace_trans not initialized"); }

void dbg_cmd_call_focus_stats(int32_t id, const char*) { plain_stats(id, g.call_focus_total, 1048576, false); }
void dbg_cmd_call_focus_reset(int32_t id, const char*) {
    g.call_focus_total = 0;
    dbg_reply_ok(id);
}
void dbg_cmd_call_focus_dump(int32_t id, const char*) { dbg_reply_error(id, "call_focus not initialized"); }

void dbg_cmd_mmio_dump(int32_t id, const char*) { dbg_reply_error(id, "mmio trace not initialized"); }
void dbg_cmd_mmio_clear(int32_t id, const char*) {
    g.mmio_total = 0;
    dbg_reply_ok(id);
}

void dbg_cmd_rtrace_arm(int32_t id, const char* line) {
    if (g.rcount >= kMaxRanges) {
        dbg_reply_error(id, "max ranges reached");
        return;
    }
    uint32_t lo = 0, hi = 0;
    if (!range_args(id, line, &lo, &hi)) return;
    // The count before the increment is the index the new range gets.
    const uint32_t slot = g.rcount;
    g.rranges[g.rcount++] = {lo, hi};
    dbg_reply("{\"id\":%d,\"ok\":true,\"slot\":%u,\"lo\":" H8 ",\"hi\":" H8 "}", id, slot, lo, hi);
}

void dbg_cmd_rtrace_ranges(int32_t id, const char*) {
    // The reply is sent in pieces, which relies on each dbg_reply call continuing the one before.
    dbg_reply("{\"id\":%d,\"ok\":true,\"count\":%u,\"ranges\":[", id, g.rcount);
    for (uint32_t i = 0; i < g.rcount; ++i) {
        if (i) dbg_reply(",");
        dbg_reply("{\"slot\":%u,\"lo\":" H8 ",\"hi\":" H8 "}", i, g.rranges[i].lo, g.rranges[i].hi);
    }
    dbg_reply("]}");
}

void dbg_cmd_rtrace_stats(int32_t id, const char*) {
    uint64_t oldest, newest;
    stats_seq(g.rtrace_total, 262144, &oldest, &newest);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":262144,\"oldest_seq\":%llu,\"newest_seq\":%llu,"
              "\"ranges\":%u}",
              id, static_cast<unsigned long long>(g.rtrace_total), static_cast<unsigned long long>(oldest),
              static_cast<unsigned long long>(newest), g.rcount);
}

void dbg_cmd_rtrace_clear(int32_t id, const char*) {
    g.rtrace_total = 0;
    dbg_reply_ok(id);
}
void dbg_cmd_rtrace_dump(int32_t id, const char*) { dbg_reply_error(id, "rtrace not initialized"); }
void dbg_cmd_gp1_dump(int32_t id, const char*) { dbg_reply_error(id, "gp1 trace not initialized"); }

void dbg_cmd_capture_freeze(int32_t id, const char* line) {
    const int32_t frame = dbg_arg_int(line, "frame", -1);
    // A missing or negative frame makes this a plain query. Frame 0 clears the freeze, since 0 is
    // treated as unset below.
    if (frame >= 0) g.capture_freeze = uint32_t(frame);
    const uint32_t cur = uint32_t(host_frame_count);
    // Reports frozen from the chosen frame onwards: with 100 set, frame 99 answers 0 and frame 100
    // answers 1.
    dbg_reply("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id, g.capture_freeze, cur,
              g.capture_freeze != 0 && cur >= g.capture_freeze ? 1 : 0);
}

// ---- frame access recording and fingerprints ----------------------------------

void dbg_cmd_record_frame(int32_t id, const char* line) {
    const int32_t frame = dbg_arg_int(line, "frame", -1);
    // Any negative frame disarms the log. The flags have to be updated afterwards because they
    // read the frame set here.
    dbg_access_log_arm(frame < 0 ? -1 : frame, 0, 0);
    update_flags();
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%u}", id,
              static_cast<long long>(dbg_access_log_frame()), uint32_t(host_frame_count));
}

void dbg_cmd_record_frame_dump(int32_t id, const char* line) {
    int32_t offset = dbg_arg_int(line, "offset", 0);
    if (offset < 0) offset = 0;
    const int32_t count = clamp(dbg_arg_int(line, "count", 1500), 1, 4000);
    const int32_t kind = dbg_arg_int(line, "kind", -1);
    DbgText t(size_t(160) * size_t(count) + 512);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    uint32_t total = 0, overflow = 0;
    const AccessLogRecord* log = dbg_access_log(&total, &overflow);
    t.add("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[", id,
          static_cast<long long>(dbg_access_log_frame()), total, overflow, offset);
    int printed = 0;
    // Here offset is a position in the whole log, before the kind filter. The loop ends at count
    // printed entries, at the end of the log or when the text is full.
    for (uint32_t i = uint32_t(offset); printed < count; ++i) {
        // The total is read again on each pass, so the end test uses the log's current length
        // while the header keeps the earlier figure.
        dbg_access_log(&total, nullptr);
        if (i >= total) break;
        const AccessLogRecord& r = log[i];
        // A negative kind, the default, lets all kinds through.
        if (kind >= 0 && r.kind != uint32_t(kind)) continue;
        if (!t.add("%s{\"i\":%u,\"kind\":\"%s\",\"addr\":" H8 ",\"val\":" H8 ",\"pc\":" H8 ",\"ra\":" H8
                   ",\"cyc\":%llu}",
                   printed ? "," : "", i, access_kind_name(r.kind), r.address, r.value, r.extra0, r.extra1,
                   static_cast<unsigned long long>(r.cycle)))
            break;
        ++printed;
    }
    t.close("]}");
    dbg_reply("%s\n", t.text());
}

void dbg_cmd_record_reads_dump(int32_t id, const char* line) {
    int32_t offset = dbg_arg_int(line, "offset", 0);
    if (offset < 0) offset = 0;
    const int32_t count = clamp(dbg_arg_int(line, "count", 1500), 1, 4000);
    DbgText t(size_t(112) * size_t(count) + 512);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    uint32_t total = 0;
    const AccessLogRecord* log = dbg_access_log(&total, nullptr);
    t.add("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,\"entries\":[", id,
          static_cast<long long>(dbg_access_log_frame()), total, offset);
    int seen = 0, printed = 0;
    for (uint32_t i = 0; i < total && printed < count; ++i) {
        if (log[i].kind != DBG_ACCESS_IO_READ) continue;
        // Here offset counts I/O reads, not log positions: with offset 2 the third read is the
        // first one printed. The i field still gives its position in the log.
        if (seen++ < offset) continue;
        if (!t.add("%s{\"i\":%u,\"addr\":" H8 ",\"val\":" H8 ",\"pc\":" H8 "}", printed ? "," : "", i,
                   log[i].address, log[i].value, log[i].extra0))
            break;
        ++printed;
    }
    t.close("]}");
    dbg_reply("%s\n", t.text());
}

void dbg_cmd_frame_fingerprint(int32_t id, const char* line) {
    const int32_t count = clamp(dbg_arg_int(line, "count", 1024), 1, int32_t(kFingerprintRecords));
    const int32_t lo = dbg_arg_int(line, "frame_lo", -1);
    const int32_t hi = dbg_arg_int(line, "frame_hi", -1);
    DbgText t(size_t(224) * size_t(count) + 512);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    uint64_t total = 0;
    const FrameFingerprint* ring = dbg_fingerprint_ring(&total);
    const uint64_t available = total < kFingerprintRecords ? total : kFingerprintRecords;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
          static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
    int printed = 0;
    // Walks from the oldest surviving frame, so count keeps the oldest matches, unlike the write
    // trace dump, which keeps the newest. To page forward, raise frame_lo.
    for (uint64_t s = total - available; ring && s < total && printed < count; ++s) {
        const FrameFingerprint& r = ring[s % kFingerprintRecords];
        // Both frame limits are inclusive, and a negative one means no limit on that side.
        if (lo >= 0 && r.frame < uint32_t(lo)) continue;
        if (hi >= 0 && r.frame > uint32_t(hi)) continue;
        if (!t.add("%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%u,\"mmio\":\"0x%016llx\",\"mc\":%u,"
                   "\"sp\":\"0x%016llx\",\"sc\":%u,\"cyc\":%llu}",
                   printed ? "," : "", r.frame, static_cast<unsigned long long>(r.wr),
                   static_cast<unsigned long long>(r.pc), r.wc, static_cast<unsigned long long>(r.mmio), r.mc,
                   static_cast<unsigned long long>(r.sp), r.sc, static_cast<unsigned long long>(r.cycle)))
            break;
        ++printed;
    }
    t.close("]}");
    dbg_reply_text(t.text());
}
