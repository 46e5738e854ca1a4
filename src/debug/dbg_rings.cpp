/*
 * Holds the debug rings and logs and turns them into JSON. Recorders take a blank slot from an
 * append call or hand over a whole record; a running total picks the slot modulo the ring's
 * capacity, and the same total lets the writers find the newest records and print them oldest
 * first. The heap rings may be null, which their readers treat as empty. The text goes into a
 * caller's buffer, into the running command's reply or into a report file, and the stack profile
 * is formatted by hand so that a signal handler can ask for it.
 */
#include "debug/dbg_rings.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/entry_hook.h"
#include "debug/dbg_core.h"
#include "debug/services/dbg.h"
#include "devices/memcard.h"
#include "host/services/diag.h"

namespace {

// The big arrays stay zero-initialised (no file space, no pages touched
// until recorded into); the small state beside them has its own defaults.
RestoreTraceRecord g_restore[kRestoreTraceRecords];
ThreadTraceRecord g_thread[kThreadTraceRecords];
SioPcRecord g_sio_pc[kSioPcRecords];
uint32_t g_dispatch_tail[kDispatchTailEntries];
UnknownDispatchRecord g_unknown[kUnknownDispatchRecords];
// One entry of an open-addressed hash table of missed addresses. A slot is taken when phys is not
// 0; its count may still be 0 after dbg_unknown_dispatch_zero_slot.
struct UniqueSlot {
    uint32_t phys;
    uint64_t count;
} g_unique[kUnknownDispatchUnique];
StackProfileEntry g_stack[kStackProfileEntries];
AccessLogRecord g_access[kAccessLogRecords];

// A ring's total is the number of records made since its last clear, not the number held. Record s
// sits in slot s modulo the capacity, so setting a total to 0 is enough to empty a ring for
// readers that go by the total.
struct Rings {
    uint64_t restore_total = 0;
    uint64_t thread_total = 0;
    uint64_t sio_pc_total = 0;
    uint64_t dispatch_tail_total = 0;
    uint64_t unknown_total = 0;
    uint32_t unique_count = 0;
    uint64_t stack_count = 0;
    // Frame 0xFFFFFFFF means that no frame is being profiled; dbg_stack_profile_json tests for it.
    StackProfileEntry stack_current{0xFFFFFFFFu, 0, 0, 0};
    StackTrip trip{};
    DirtyBlockRecord dirty_block{};
    uint64_t dirty_block_count = 0;
    // Heap rings: allocated by their recorder on first use; none runs here.
    FnEntryRecord* fn_entry = nullptr;
    uint64_t fn_entry_total = 0;
    FrameHistoryRecord* frames = nullptr;
    // One past the highest frame number handed out, not the number of frames recorded.
    uint64_t frame_count = 0;
    WtraceRecord* wtrace = nullptr;
    uint64_t wtrace_total = 0;
    WtraceAllRecord* wtrace_all = nullptr;
    uint64_t wtrace_all_total = 0;
    // The access log is not a ring: it fills from the start, and what no longer fits is counted in
    // access_overflow.
    uint32_t access_count = 0, access_overflow = 0;
    // The host frame being logged; a negative value means none.
    int64_t access_frame = -1;
    // Half-open address range for window reads. dbg_access_log_note does not test it.
    uint32_t access_lo = 0, access_hi = 0;
};
Rings g;

uint32_t frame_now() { return uint32_t(host_frame_count); }

// min(asked, total, capacity): how many of the last records a reader takes.
uint64_t take(uint64_t asked, uint64_t total, uint64_t capacity) {
    uint64_t n = asked < total ? asked : total;
    return n < capacity ? n : capacity;
}

// Appends one formatted record at buffer + length only when it fits whole
// (with its NUL) before size.
size_t append_whole(char* buffer, size_t length, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
size_t append_whole(char* buffer, size_t length, size_t size, const char* fmt, ...) {
    if (!buffer || length >= size) return length;
    char piece[2048];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
    va_end(args);
    // The record is formatted apart first, so one that does not fit leaves the text before it
    // untouched instead of ending in half an object. With size 100 and length 90, 9 characters fit
    // and 10 do not, because the NUL needs the last byte. The caller sees a dropped record as an
    // unchanged length.
    if (n < 0 || size_t(n) >= sizeof piece || length + size_t(n) >= size) return length;
    std::memcpy(buffer + length, piece, size_t(n) + 1);
    return length + size_t(n);
}

// A quoted eight-digit hex value inside a printf format, joined to its neighbours as adjacent
// string literals. Each use takes one 32-bit argument.
#define H8 "\"0x%08X\""

}  // namespace

// ---- ring accessors ----------------------------------------------------

uint64_t dbg_restore_trace_total() { return g.restore_total; }
// Takes a sequence number. One that has already been overwritten yields the newer record in the
// same slot, so a caller must stay within the last kRestoreTraceRecords or compare seq.
const RestoreTraceRecord* dbg_restore_trace_slot(uint64_t i) { return &g_restore[i % kRestoreTraceRecords]; }
// Old records stay in memory until overwritten, so readers must go by the total and not by what a
// slot holds.
void dbg_restore_trace_clear() { g.restore_total = 0; }

const char* restore_trace_kind_name(uint32_t kind) {
    switch (kind) {
    case 1: return "restore_escape";
    case 2: return "rfe_escape";
    case 3: return "restore_resume";
    case 4: return "rfe_resume";
    default: return "unknown";
    }
}

uint64_t dbg_thread_trace_total() { return g.thread_total; }
const ThreadTraceRecord* dbg_thread_trace_slot(uint64_t i) { return &g_thread[i % kThreadTraceRecords]; }
void dbg_thread_trace_clear() { g.thread_total = 0; }

const char* thread_trace_kind_name(uint32_t kind) {
    // The numbers have gaps. A kind without a case, such as 14 or 21, prints as "unknown", but the
    // JSON writers also print its number.
    switch (kind) {
    case 1: return "save";
    case 2: return "restore";
    case 3: return "change_enter";
    case 4: return "invalid";
    case 5: return "same";
    case 6: return "inactive_current";
    case 7: return "target_missing";
    case 8: return "switch_to";
    case 9: return "switch_back";
    case 10: return "fiber_entry";
    case 11: return "fiber_done";
    case 12: return "fiber_return_restore";
    case 13: return "fiber_dispatch_exit";
    case 20: return "syscall3_enter";
    case 24: return "syscall3_enter_in_exc";
    case 26: return "fiber_dispatch_exit_in_exc";
    case 30: return "inexc_switch_escape";
    case 31: return "inexc_switch_defer";
    case 32: return "deferred_switch_escape";
    case 33: return "deferred_switch_stale";
    default: return "unknown";
    }
}

uint64_t dbg_sio_pc_trace_total() { return g.sio_pc_total; }
const SioPcRecord* dbg_sio_pc_trace_slot(uint64_t i) { return &g_sio_pc[i % kSioPcRecords]; }
void dbg_sio_pc_trace_clear() { g.sio_pc_total = 0; }

// Hands out the next slot, blank except for its number, for the caller to fill in place. The
// record counts in the total before its fields are set. The pointer leads into the ring, so it
// must not be kept: after kRestoreTraceRecords more appends the slot belongs to another record.
RestoreTraceRecord* dbg_restore_trace_append() {
    RestoreTraceRecord* r = &g_restore[g.restore_total % kRestoreTraceRecords];
    *r = RestoreTraceRecord{};
    r->seq = g.restore_total++;
    return r;
}
// Same contract as dbg_restore_trace_append: the slot is numbered and counted before the caller
// fills it.
ThreadTraceRecord* dbg_thread_trace_append() {
    ThreadTraceRecord* r = &g_thread[g.thread_total % kThreadTraceRecords];
    *r = ThreadTraceRecord{};
    r->seq = g.thread_total++;
    return r;
}
SioPcRecord* dbg_sio_pc_trace_append() {
    SioPcRecord* r = &g_sio_pc[g.sio_pc_total % kSioPcRecords];
    *r = SioPcRecord{};
    r->seq = g.sio_pc_total++;
    return r;
}

uint64_t dbg_dispatch_tail_total_now() { return g.dispatch_tail_total; }
uint32_t dbg_dispatch_tail_entry(uint64_t i) { return g_dispatch_tail[i % kDispatchTailEntries]; }

namespace {
// Counts one miss at phys in the address table: probing on from slot
// phys / 4, the slot holding the address or the first empty one (which
// takes it); a full table of other addresses counts nothing.
void count_unique(uint32_t phys) {
    if (phys == 0) return;  // 0 marks an empty slot of the table
    for (uint32_t i = 0; i < kUnknownDispatchUnique; ++i) {
        // Linear probing. Dividing by 4 puts neighbouring instruction words in neighbouring slots:
        // 0x100 starts at 64 and 0x104 at 65, modulo the table size. When two addresses share a
        // start, the later one moves on to the next free slot.
        auto& slot = g_unique[(phys / 4 + i) % kUnknownDispatchUnique];
        if (slot.phys == phys) {
            ++slot.count;
            return;
        }
        // Addresses are not removed singly, so an empty slot proves that this one is not stored
        // further on.
        if (slot.phys == 0) {
            slot.phys = phys;
            slot.count = 1;
            ++g.unique_count;
            return;
        }
    }
}
}  // namespace

// Records a miss twice: in the ring with its registers and in the table by address. The ring
// forgets old misses while the table goes on counting, so an address's count can exceed the
// records still held for it.
void dbg_note_unknown_dispatch_now(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
    const uint64_t seq = g.unknown_total++;
    g_unknown[seq % kUnknownDispatchRecords] = {seq, addr, phys, ra, a0, a1, frame_now()};
    count_unique(phys);
}

// Reads the table by slot number and not by address. Going through slots 0 to
// kUnknownDispatchUnique - 1 visits the whole table, and a result of 0 marks an empty slot. count
// may be null.
uint32_t dbg_unknown_dispatch_slot(uint32_t slot, uint64_t* count) {
    const auto& s = g_unique[slot % kUnknownDispatchUnique];
    if (count) *count = s.count;
    return s.phys;
}

// Keeps the address in place: emptying the slot would cut the probe chain and hide addresses
// stored behind it. The slot still counts as a distinct address.
void dbg_unknown_dispatch_zero_slot(uint32_t slot) { g_unique[slot % kUnknownDispatchUnique].count = 0; }

// Rebuilds the table from the records still in the ring, so misses that were overwritten drop out
// of the counts. The table has to be wiped first, or the held misses would be counted twice. The
// records and their total stay as they are.
void dbg_unknown_dispatch_recount() {
    std::memset(g_unique, 0, sizeof g_unique);
    g.unique_count = 0;
    // Asked and total are the same number, so this is the smaller of total and capacity.
    const uint64_t held = take(g.unknown_total, g.unknown_total, kUnknownDispatchRecords);
    for (uint64_t i = 0; i < held; ++i)
        count_unique(g_unknown[(g.unknown_total - held + i) % kUnknownDispatchRecords].phys);
}

UnknownDispatchRecord dbg_unknown_dispatch_at(uint64_t i) { return g_unknown[i % kUnknownDispatchRecords]; }
uint64_t dbg_unknown_dispatch_total() { return g.unknown_total; }
uint32_t dbg_unknown_dispatch_unique() { return g.unique_count; }

// Must follow the same probe order as count_unique, so the two have to change together. A result
// of 0 can mean an address not seen, one whose count was set back, or one that found the table
// full.
uint64_t dbg_unknown_dispatch_count_of(uint32_t phys) {
    if (phys == 0) return 0;
    for (uint32_t i = 0; i < kUnknownDispatchUnique; ++i) {
        const auto& slot = g_unique[(phys / 4 + i) % kUnknownDispatchUnique];
        if (slot.phys == phys) return slot.count;
        if (slot.phys == 0) return 0;
    }
    return 0;
}

// Ring and table go together; clearing one alone would leave counts that no longer match the
// total.
void dbg_unknown_dispatch_clear() {
    g.unknown_total = 0;
    g.unique_count = 0;
    std::memset(g_unknown, 0, sizeof g_unknown);
    std::memset(g_unique, 0, sizeof g_unique);
}

uint64_t dbg_dirty_block_count() { return g.dirty_block_count; }

// A null ring reports a total of 0, so a loop up to the total does not touch the pointer. The
// frame history and write trace getters below do the same. total itself may be null.
const FnEntryRecord* dbg_fn_entry_ring(uint64_t* total) {
    if (total) *total = g.fn_entry ? g.fn_entry_total : 0;
    return g.fn_entry;
}
const FrameHistoryRecord* dbg_frame_history(uint64_t* count) {
    if (count) *count = g.frames ? g.frame_count : 0;
    return g.frames;
}
const WtraceRecord* dbg_wtrace_ring(uint64_t* total) {
    if (total) *total = g.wtrace ? g.wtrace_total : 0;
    return g.wtrace;
}
const WtraceAllRecord* dbg_wtrace_all_ring(uint64_t* total) {
    if (total) *total = g.wtrace_all ? g.wtrace_all_total : 0;
    return g.wtrace_all;
}

// Aims the log at one frame and address range and empties it; a negative frame disarms it. The
// window flag also needs lo below hi. With an empty range no window reads are flagged for logging,
// but dbg_access_log_note still records, because it tests the frame alone.
void dbg_access_log_arm(int64_t frame, uint32_t lo, uint32_t hi) {
    g.access_frame = frame;
    g.access_lo = lo;
    g.access_hi = hi;
    g.access_count = 0;
    g.access_overflow = 0;
    dbg_window_armed = frame >= 0 && lo < hi ? 1 : 0;
}

const AccessLogRecord* dbg_access_log(uint32_t* count, uint32_t* overflow) {
    if (count) *count = g.access_count;
    if (overflow) *overflow = g.access_overflow;
    return g_access;
}

void dbg_note_window_read_now(uint32_t address, uint32_t value) {
    // hi is excluded: with lo 0x100 and hi 0x104, a read at 0x103 passes and one at 0x104 does
    // not.
    if (address < g.access_lo || address >= g.access_hi) return;
    // The sign is tested before the cast, which would turn -1 into a huge frame number.
    if (g.access_frame < 0 || uint64_t(g.access_frame) != host_frame_count) return;
    // A full log keeps its first records and counts the later ones, so it shows the start of the
    // frame and how much is lacking.
    if (g.access_count >= kAccessLogRecords) {
        ++g.access_overflow;
        return;
    }
    // Kind 4 marks a window read. This hook is given no pc or ra, so both are stored as 0.
    g_access[g.access_count++] = {4, address, value, 0, 0, interp_cycles_now()};
}

// Logs an access of any kind under the caller's own kind number. The frame and the room left are
// tested here; choosing the addresses is up to the caller.
void dbg_access_log_note(uint32_t kind, uint32_t address, uint32_t value, uint32_t pc, uint32_t ra) {
    if (g.access_frame < 0 || uint64_t(g.access_frame) != host_frame_count) return;
    if (g.access_count >= kAccessLogRecords) {
        ++g.access_overflow;
        return;
    }
    g_access[g.access_count++] = {kind, address, value, pc, ra, interp_cycles_now()};
}

int64_t dbg_access_log_frame() { return g.access_frame; }

// Allocates on the first call and returns the same ring afterwards. The result is null when memory
// runs out, and a later call then tries again.
WtraceRecord* dbg_wtrace_alloc() {
    if (!g.wtrace) g.wtrace = static_cast<WtraceRecord*>(std::calloc(kWtraceRecords, sizeof(WtraceRecord)));
    return g.wtrace;
}

// Without a ring the record is dropped, so dbg_wtrace_alloc must have succeeded first. seq is set
// here, whatever the caller put in it.
void dbg_wtrace_push(WtraceRecord record) {
    if (!g.wtrace) return;
    record.seq = g.wtrace_total;
    g.wtrace[g.wtrace_total++ % kWtraceRecords] = record;
}

// Keeps the allocation, so pointers already taken from dbg_wtrace_ring stay valid and numbering
// starts again at 0.
void dbg_wtrace_reset() {
    g.wtrace_total = 0;
    if (g.wtrace) std::memset(g.wtrace, 0, size_t(kWtraceRecords) * sizeof(WtraceRecord));
}

FrameHistoryRecord* dbg_frame_history_alloc() {
    if (g.frames) return g.frames;
    g.frames = static_cast<FrameHistoryRecord*>(std::calloc(kFrameHistoryRecords, sizeof(FrameHistoryRecord)));
    // calloc leaves frame 0 in the slots, which would pass for a record of frame 0 in the readers'
    // test. 0xFFFFFFFF marks a slot as unused.
    if (g.frames)
        for (uint32_t i = 0; i < kFrameHistoryRecords; ++i) g.frames[i].frame = 0xFFFFFFFFu;
    return g.frames;
}

// Returns the slot for a frame and raises frame_count to cover it; a lower frame number leaves the
// count alone. The caller must store the frame number in the record, because
// dbg_frame_history_json skips slots whose number does not match. Null until
// dbg_frame_history_alloc has succeeded.
FrameHistoryRecord* dbg_frame_history_slot(uint32_t frame) {
    if (!g.frames) return nullptr;
    // Widened before adding, so frame 0xFFFFFFFF gives 0x100000000 and does not wrap to 0.
    if (uint64_t(frame) + 1 > g.frame_count) g.frame_count = uint64_t(frame) + 1;
    return &g.frames[frame % kFrameHistoryRecords];
}

void dbg_rings_fill_hooks(DbgHooks* hooks) {
    hooks->note_unknown_dispatch = dbg_note_unknown_dispatch_now;
    hooks->dispatch_tail_total = dbg_dispatch_tail_total_now;
    hooks->dispatch_tail_at = dbg_dispatch_tail_entry;
    hooks->note_window_read = dbg_note_window_read_now;
}

// ---- writers into a caller's buffer --------------------------------------

size_t restore_trace_record_json(char* buffer, size_t length, size_t size, const RestoreTraceRecord& r, int first) {
    // The arguments follow the format in order, so a new field has to be added in both places.
    // first leaves out the leading comma and must stay set until a record has really gone in,
    // which shows as a longer returned length.
    return append_whole(buffer, length, size,
                        "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":" H8 ",\"cpu_pc\":" H8
                        ",\"func\":" H8 ",\"store_pc\":" H8 ",\"byte_seq\":%u,\"ra\":" H8 ",\"sp\":" H8 ",\"v0\":" H8
                        ",\"v1\":" H8 ",\"a0\":" H8 ",\"a1\":" H8 ",\"a2\":" H8 ",\"a3\":" H8 ",\"s0\":" H8
                        ",\"s1\":" H8 ",\"sr\":" H8 ",\"epc\":" H8 ",\"istat\":" H8 ",\"imask\":" H8
                        ",\"frame\":%u,\"in_exc\":%u}",
                        first ? "" : ",", static_cast<unsigned long long>(r.seq), r.kind,
                        restore_trace_kind_name(r.kind), r.jmp, r.target, r.cpu_pc, r.func, r.store_pc, r.byte_seq,
                        r.ra, r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.s0, r.s1, r.sr, r.epc, r.istat, r.imask,
                        r.frame, unsigned(r.in_exc));
}

size_t thread_trace_record_json(char* buffer, size_t length, size_t size, const ThreadTraceRecord& r, int first) {
    // The finished record has to stay below the 2048 characters of append_whole's working piece; a
    // longer one would be dropped however large the buffer is.
    return append_whole(
        buffer, length, size,
        "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":" H8 ",\"target_tcb\":" H8
        ",\"current_state\":" H8 ",\"target_state\":" H8 ",\"current_ptr\":" H8 ",\"target_pc\":" H8
        ",\"func\":" H8 ",\"store_pc\":" H8 ",\"ra\":" H8 ",\"sp\":" H8 ",\"a0\":" H8 ",\"a1\":" H8 ",\"a2\":" H8
        ",\"a3\":" H8 ",\"s0\":" H8 ",\"s1\":" H8 ",\"s2\":" H8 ",\"s3\":" H8 ",\"sr\":" H8 ",\"epc\":" H8
        ",\"saved_a0\":" H8 ",\"saved_a1\":" H8 ",\"saved_a2\":" H8 ",\"saved_a3\":" H8 ",\"saved_s0\":" H8
        ",\"saved_s1\":" H8 ",\"saved_s2\":" H8 ",\"saved_s3\":" H8 ",\"saved_sp\":" H8 ",\"saved_ra\":" H8
        ",\"saved_pc\":" H8 ",\"saved_sr\":" H8 ",\"task_ptr\":" H8 ",\"task_state\":" H8 ",\"task_mode\":" H8
        ",\"task_submode\":" H8 ",\"istat\":" H8 ",\"imask\":" H8 ",\"frame\":%u,\"in_exc\":%u}",
        first ? "" : ",", static_cast<unsigned long long>(r.seq), r.kind, thread_trace_kind_name(r.kind),
        r.current_tcb, r.target_tcb, r.current_state, r.target_state, r.current_ptr, r.target_pc, r.func, r.store_pc,
        r.ra, r.sp, r.a0, r.a1, r.a2, r.a3, r.s0, r.s1, r.s2, r.s3, r.sr, r.epc, r.saved_a0, r.saved_a1, r.saved_a2,
        r.saved_a3, r.saved_s0, r.saved_s1, r.saved_s2, r.saved_s3, r.saved_sp, r.saved_ra, r.saved_pc, r.saved_sr,
        r.task_ptr, r.task_state, r.task_mode, r.task_submode, r.istat, r.imask, r.frame, unsigned(r.in_exc));
}

// Writes as many words as fit and returns 1 even when some were left out. A result of 0 means that
// nothing was written and the position has not moved. A null words pointer gives an empty list.
int hex_word_list_json(char* buffer, size_t size, size_t* position, const uint32_t* words, size_t count) {
    if (!buffer || !position || *position + 3 > size) return 0;  // "[]" and its NUL
    size_t at = *position;
    buffer[at++] = '[';
    // With size 32 and position 0, two words go in: 31 bytes are left before the first, 19 before
    // the second and 6 after it, which stops the loop.
    for (size_t i = 0; words && i < count && size - at >= 16; ++i) {
        // At most 13 characters: a comma and "0x%08X"; the margin keeps
        // room for the closing bracket.
        at += size_t(std::snprintf(buffer + at, size - at, "%s\"0x%08X\"", i ? "," : "", words[i]));
    }
    buffer[at++] = ']';
    buffer[at] = '\0';
    *position = at;
    return 1;
}

namespace {

// Hand formatting for the stack profile, which the run report embeds from a
// signal handler: no stdio, no locale, no allocation. A piece that does not
// fit stops the text (ok goes false).
struct SafeText {
    char* buffer;
    size_t size, n = 0;
    bool ok = true;
    void str(const char* text) {
        for (; ok && *text; ++text) {
            // Keeps the last byte free for a NUL. A piece can be cut in the middle, so text
            // written up to a false ok is not complete JSON; later pieces are skipped as well.
            if (n + 1 >= size) ok = false;
            else buffer[n++] = *text;
        }
    }
    void dec(uint64_t v) {
        char digits[24];
        int k = 0;
        // Collects the digits last first, so 305 comes out as 5, 0, 3 and is turned round below.
        // Testing after the first digit makes 0 print as "0". A 64-bit value has at most 20
        // digits, which fit in 24 bytes.
        do digits[k++] = char('0' + v % 10); while ((v /= 10) != 0);
        char text[24];
        for (int i = 0; i < k; ++i) text[i] = digits[k - 1 - i];
        text[k] = '\0';
        str(text);
    }
    // "0x" and upper-case hex digits, at least `width` of them.
    void hex(uint64_t v, int width) {
        char digits[20];
        int k = 0;
        // Zeros added after the digits become leading ones in the reversal: 0x1F with width 8
        // gives 0x0000001F. width must not exceed 20, the size of digits.
        do digits[k++] = "0123456789ABCDEF"[v & 15]; while ((v >>= 4) != 0);
        while (k < width) digits[k++] = '0';
        char text[24] = "0x";
        for (int i = 0; i < k; ++i) text[2 + i] = digits[k - 1 - i];
        text[2 + k] = '\0';
        str(text);
    }
};

}  // namespace

// Returns the length written, or 0 with an empty string when the opening part does not fit. Beyond
// that point a short buffer costs frames instead of failing; they are written oldest first, so the
// newest are the ones left out.
size_t dbg_stack_profile_json(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    const bool current = g.stack_current.frame != 0xFFFFFFFFu;
    // Puts the running frame in the next slot without advancing stack_count, so it is listed as
    // the newest entry and a later call can refresh it in the same place.
    if (current) g_stack[g.stack_count % kStackProfileEntries] = g.stack_current;
    SafeText t{buffer, size};
    t.str("{\"cur_frame\":");
    t.dec(g.stack_current.frame);
    t.str(",\"cur_entries\":");
    t.dec(g.stack_current.entries);
    t.str(",\"cur_max_kb\":");
    t.dec(g.stack_current.max_kb);
    t.str(",\"trip\":{\"frame\":");
    t.dec(g.trip.frame);
    t.str(",\"kb\":");
    t.dec(g.trip.kb);
    t.str(",\"base\":\"");
    t.hex(g.trip.base, 1);
    t.str("\",\"dealloc\":\"");
    t.hex(g.trip.dealloc, 1);
    t.str("\",\"sp\":\"");
    t.hex(g.trip.sp, 1);
    t.str("\"},\"frames\":[");
    if (!t.ok || size - t.n < 3) {  // the closing "]}" must fit
        buffer[0] = '\0';
        return 0;
    }
    // The running frame counts as one more entry. If the ring held 100 and stack_count were 120,
    // have would be 121: the list starts at entry 21, and the running frame sits in slot 20 as the
    // last one.
    const uint64_t have = g.stack_count + (current ? 1 : 0);
    const uint64_t shown = have < kStackProfileEntries ? have : kStackProfileEntries;
    for (uint64_t i = 0; i < shown && size - t.n >= 96; ++i) {
        const StackProfileEntry& e = g_stack[(have - shown + i) % kStackProfileEntries];
        // At most 80 characters: the 96 left keep room for "]}".
        if (i) t.str(",");
        t.str("{\"f\":");
        t.dec(e.frame);
        t.str(",\"e\":");
        t.dec(e.entries);
        t.str(",\"mkb\":");
        t.dec(e.max_kb);
        t.str(",\"mf\":\"");
        t.hex(e.mf, 8);
        t.str("\"}");
    }
    // Copies the two closing characters and their NUL; the returned length leaves the NUL out.
    std::memcpy(buffer + t.n, "]}", 3);
    return t.n + 2;
}

// ---- writers into the running command's reply -------------------------

const char* card_txn_end_reason_name(uint32_t reason) {
    switch (reason) {
    case 0: return "open";
    case 1: return "success";
    case 2: return "abort_reselect";
    case 3: return "abort_reset";
    case 4: return "abort_slot";
    case 5: return "abort_bad_cmd";
    case 6: return "abort_other";
    default: return "unknown";
    }
}

void card_txn_record_json(const CardTxnEntry& r, int live) {
    dbg_reply("{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
              "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
              "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
              r.sequence, unsigned(r.slot), unsigned(r.command), unsigned(r.sector), unsigned(r.bytes),
              unsigned(r.select_acks), r.trace_open, r.trace_last, r.func_open, r.func_close,
              card_txn_end_reason_name(r.end_kind),
              unsigned(r.state_at_close), live ? "true" : "false");
    // Both lists are cut at 256 bytes, while the bytes field above gives the full count, so a
    // reader can tell that they were cut.
    const unsigned n = r.bytes < 256 ? r.bytes : 256;
    for (unsigned i = 0; i < n; ++i) {
        if (i) dbg_reply_text(",");
        dbg_reply("\"0x%02X\"", unsigned(r.sent[i]));
    }
    dbg_reply_text("],\"rx\":[");
    for (unsigned i = 0; i < n; ++i) {
        if (i) dbg_reply_text(",");
        dbg_reply("\"0x%02X\"", unsigned(r.answered[i]));
    }
    dbg_reply_text("]}");
}

void evcb_walk_record_json(const EvcbWalkRecord& r) {
    dbg_reply("{\"seq\":%llu,\"fn_entry_seq\":%llu,\"tag\":\"%s\",\"evcb_base\":" H8 ",\"evcb_total_bytes\":%u,"
              "\"entry_count\":%u,\"a0\":" H8 ",\"a1\":" H8 ",\"v0\":" H8 ",\"counter_7514\":%u,\"flag_755A\":" H8
              ",\"flag_75C0\":" H8 ",\"frame\":%u,\"entries\":[",
              static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.fn_entry_seq),
              r.tag == 0 ? "entry" : "exit", r.evcb_base, r.evcb_total_bytes, r.entry_count, r.a0, r.a1, r.v0,
              r.counter_7514, r.flag_755A, r.flag_75C0, r.frame);
    // Lists at most 32 entries; entry_count above still gives the full number.
    const uint32_t n = r.entry_count < 32 ? r.entry_count : 32;
    for (uint32_t i = 0; i < n; ++i) {
        if (i) dbg_reply_text(",");
        const uint32_t* e = r.entries[i];
        dbg_reply("{\"i\":%u,\"class\":" H8 ",\"status\":" H8 ",\"spec\":" H8 ",\"mode\":" H8 ",\"fhandler\":" H8 "}",
                  i, e[0], e[1], e[2], e[3], e[4]);
    }
    dbg_reply_text("]}");
}

// Goes straight into the reply, so there is no length to hand back. The caller sets first for the
// opening record of its list to leave out the comma.
void sio_ctrl_record_json(const SioCtrlRecord& r, int first) {
    dbg_reply("%s{\"seq\":%llu,\"pc\":" H8 ",\"func\":" H8 ",\"value\":" H8 ",\"byte_seq\":%u,\"cpu_pc\":" H8
              ",\"ra\":" H8 ",\"sp\":" H8 ",\"v0\":" H8 ",\"v1\":" H8 ",\"a0\":" H8 ",\"a1\":" H8 ",\"a2\":" H8
              ",\"a3\":" H8 ",\"sr\":" H8 ",\"epc\":" H8 ",\"istat\":" H8 ",\"imask\":" H8
              ",\"width\":%u,\"in_exc\":%u,\"ctr\":%u}",
              first ? "" : ",", static_cast<unsigned long long>(r.seq), r.pc, r.func, r.value, r.byte_seq, r.cpu_pc,
              r.ra, r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.sr, r.epc, r.istat, r.imask, unsigned(r.width),
              unsigned(r.in_exc), unsigned(r.ctr));
}

// ---- writers into a report file ----------------------------------------

void dbg_dirty_block_json(FILE* file, uint64_t asked) {
    if (!file) return;
    const DirtyBlockRecord& r = g.dirty_block;
    // One block is kept, so asked matters here merely as zero or not. The record is printed when
    // its seq is the newest counted: with a count of 5 it must be 4.
    if (asked == 0 || g.dirty_block_count == 0 || r.seq != g.dirty_block_count - 1) {
        std::fputs("[]", file);
        return;
    }
    std::fprintf(file,
                 "[{\"seq\":%llu,\"target\":" H8 ",\"ra\":" H8 ",\"a0\":" H8 ",\"a1\":" H8 ",\"a2\":" H8 ",\"a3\":" H8
                 ",\"t0\":" H8 ",\"t1\":" H8 ",\"sp\":" H8 ",\"frame\":%u}]",
                 static_cast<unsigned long long>(r.seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.sp,
                 r.frame);
}

void dbg_fn_entry_json(FILE* file, uint64_t asked) {
    if (!file) return;
    // The bracket is opened before the ring is tested, so a null ring still gives the valid list
    // "[]".
    std::fputc('[', file);
    if (g.fn_entry) {
        const uint64_t n = take(asked, g.fn_entry_total, kFnEntryRecords);
        bool first = true;
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t seq = g.fn_entry_total - n + i;
            const FnEntryRecord& r = g.fn_entry[seq % kFnEntryRecords];
            // Skips a slot that does not hold the record expected there. Since the opening slots
            // may be skipped, the comma depends on first and not on i.
            if (r.seq != seq) continue;
            std::fprintf(file,
                         "%s{\"seq\":%llu,\"func\":" H8 ",\"ra\":" H8 ",\"a0\":" H8 ",\"a1\":" H8 ",\"a2\":" H8
                         ",\"a3\":" H8 ",\"t1\":" H8 ",\"frame\":%u}",
                         first ? "" : ",", static_cast<unsigned long long>(r.seq), r.func, r.ra, r.a0, r.a1, r.a2,
                         r.a3, r.t1, r.frame);
            first = false;
        }
    }
    std::fputc(']', file);
}

// Walks back from the current host frame and not from frame_count, and looks the frames up by
// number.
void dbg_frame_history_json(FILE* file, uint64_t asked) {
    if (!file) return;
    std::fputc('[', file);
    if (g.frames && g.frame_count > 0) {
        const uint64_t n = take(asked, g.frame_count, kFrameHistoryRecords);
        const uint64_t last = uint64_t(frame_now());
        bool first = true;
        // The second test protects the subtraction below: the list ends instead of working out a
        // frame number below 0.
        for (uint64_t i = 0; i < n && last + 1 >= n - i; ++i) {
            // With last 99 and n 3, frames 97, 98 and 99 are looked up in turn.
            const uint64_t frame = last + 1 - (n - i);
            const FrameHistoryRecord& r = g.frames[frame % kFrameHistoryRecords];
            // Leaves out frames that have no record: the slot then holds another frame's number or
            // the 0xFFFFFFFF of an unused one.
            if (r.frame != frame) continue;
            char func[160];
            size_t at = 0;
            // Escaped into a buffer of its own, because a quote inside the name would end the JSON
            // string early.
            dbg_json_escape(func, sizeof func, &at, r.last_func);
            std::fprintf(file,
                         "%s{\"frame\":%u,\"verify\":%d,\"sr\":" H8 ",\"cause\":" H8 ",\"epc\":" H8 ",\"i_stat\":" H8
                         ",\"i_mask\":" H8 ",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
                         "\"dispatch_count\":%u,\"total_dispatches\":%llu,\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,"
                         "\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
                         first ? "" : ",", r.frame, r.verify, r.sr, r.cause, r.epc, r.i_stat, r.i_mask,
                         unsigned(r.pad), unsigned(r.sio_stat), unsigned(r.sio_ctrl), r.dispatch_count,
                         static_cast<unsigned long long>(r.total_dispatches), unsigned(r.disp_x), unsigned(r.disp_y),
                         unsigned(r.disp_w), unsigned(r.disp_h), unsigned(r.disp_off), func);
            first = false;
        }
    }
    std::fputc(']', file);
}

// Prints a shorter record than restore_trace_record_json: the v, a and s registers are left out.
void dbg_restore_trace_json(FILE* file, uint64_t asked) {
    if (!file) return;
    const uint64_t n = take(asked, g.restore_total, kRestoreTraceRecords);
    std::fputc('[', file);
    for (uint64_t i = 0; i < n; ++i) {
        // No seq test is needed: an append fills the slot and raises the total together. With a
        // total of 10 and n 3, records 7, 8 and 9 are read.
        const RestoreTraceRecord& r = g_restore[(g.restore_total - n + i) % kRestoreTraceRecords];
        std::fprintf(file,
                     "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":" H8 ",\"cpu_pc\":" H8
                     ",\"func\":" H8 ",\"store_pc\":" H8 ",\"byte_seq\":%u,\"ra\":" H8 ",\"sp\":" H8 ",\"sr\":" H8
                     ",\"epc\":" H8 ",\"istat\":" H8 ",\"imask\":" H8 ",\"frame\":%u,\"in_exc\":%u}",
                     i ? "," : "", static_cast<unsigned long long>(r.seq), r.kind, restore_trace_kind_name(r.kind),
                     r.jmp, r.target, r.cpu_pc, r.func, r.store_pc, r.byte_seq, r.ra, r.sp, r.sr, r.epc, r.istat,
                     r.imask, r.frame, unsigned(r.in_exc));
    }
    std::fputc(']', file);
}

void dbg_sio_pc_trace_json(FILE* file, uint64_t asked) {
    if (!file) return;
    const uint64_t n = take(asked, g.sio_pc_total, kSioPcRecords);
    std::fputc('[', file);
    for (uint64_t i = 0; i < n; ++i) {
        // Reads the last n records oldest first, as the restore trace does.
        const SioPcRecord& r = g_sio_pc[(g.sio_pc_total - n + i) % kSioPcRecords];
        std::fprintf(file,
                     "%s{\"seq\":%llu,\"pc\":" H8 ",\"func\":" H8 ",\"addr\":" H8 ",\"value\":" H8
                     ",\"byte_seq\":%u,\"width\":%u}",
                     i ? "," : "", static_cast<unsigned long long>(r.seq), r.pc, r.func, r.addr, r.value, r.byte_seq,
                     unsigned(r.width));
    }
    std::fputc(']', file);
}

// Prints a subset of thread_trace_record_json: the current pointer, a2, a3, the s registers, the
// saved registers and the task fields are left out.
void dbg_thread_trace_json(FILE* file, uint64_t asked) {
    if (!file) return;
    const uint64_t n = take(asked, g.thread_total, kThreadTraceRecords);
    std::fputc('[', file);
    for (uint64_t i = 0; i < n; ++i) {
        const ThreadTraceRecord& r = g_thread[(g.thread_total - n + i) % kThreadTraceRecords];
        std::fprintf(file,
                     "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":" H8 ",\"target_tcb\":" H8
                     ",\"current_state\":" H8 ",\"target_state\":" H8 ",\"target_pc\":" H8 ",\"func\":" H8
                     ",\"store_pc\":" H8 ",\"ra\":" H8 ",\"sp\":" H8 ",\"a0\":" H8 ",\"a1\":" H8 ",\"sr\":" H8
                     ",\"epc\":" H8 ",\"istat\":" H8 ",\"imask\":" H8 ",\"frame\":%u,\"in_exc\":%u}",
                     i ? "," : "", static_cast<unsigned long long>(r.seq), r.kind, thread_trace_kind_name(r.kind),
                     r.current_tcb, r.target_tcb, r.current_state, r.target_state, r.target_pc, r.func, r.store_pc,
                     r.ra, r.sp, r.a0, r.a1, r.sr, r.epc, r.istat, r.imask, r.frame, unsigned(r.in_exc));
    }
    std::fputc(']', file);
}

void dbg_wtrace_all_json(FILE* file, uint64_t asked) {
    if (!file) return;
    std::fputc('[', file);
    // Without a ring the list stays empty, and asked is not looked at.
    if (g.wtrace_all) {
        const uint64_t n = take(asked, g.wtrace_all_total, kWtraceAllRecords);
        for (uint64_t i = 0; i < n; ++i) {
            const WtraceAllRecord& r = g.wtrace_all[(g.wtrace_all_total - n + i) % kWtraceAllRecords];
            std::fprintf(file,
                         "%s{\"seq\":%llu,\"addr\":" H8 ",\"new\":" H8 ",\"pc\":" H8 ",\"ra\":" H8
                         ",\"frame\":%u,\"w\":%u}",
                         i ? "," : "", static_cast<unsigned long long>(r.seq), r.addr, r.new_value, r.pc, r.ra,
                         r.frame, r.w);
        }
    }
    std::fputc(']', file);
}

// Unlike dbg_wtrace_all_json, this also gives the replaced value and the registers at the store,
// so a change can be followed back to its caller and arguments.
void dbg_wtrace_json(FILE* file, uint64_t asked) {
    if (!file) return;
    std::fputc('[', file);
    if (g.wtrace) {
        const uint64_t n = take(asked, g.wtrace_total, kWtraceRecords);
        for (uint64_t i = 0; i < n; ++i) {
            const WtraceRecord& r = g.wtrace[(g.wtrace_total - n + i) % kWtraceRecords];
            std::fprintf(file,
                         "%s{\"seq\":%llu,\"addr\":" H8 ",\"old\":" H8 ",\"new\":" H8 ",\"ra\":" H8 ",\"func\":" H8
                         ",\"pc\":" H8 ",\"cpu_pc\":" H8 ",\"sp\":" H8 ",\"v0\":" H8 ",\"v1\":" H8 ",\"a0\":" H8
                         ",\"a1\":" H8 ",\"a2\":" H8 ",\"a3\":" H8 ",\"t0\":" H8 ",\"t1\":" H8 ",\"frame\":%u,\"w\":%u}",
                         i ? "," : "", static_cast<unsigned long long>(r.seq), r.addr, r.old_value, r.new_value, r.ra,
                         r.func, r.pc, r.cpu_pc, r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.frame, r.w);
        }
    }
    std::fputc(']', file);
}
