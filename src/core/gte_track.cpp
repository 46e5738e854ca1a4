// Precision geometry tracking: every tracked word has a shadow holding the
// precise x, y and z it stands for, valid while the word still holds the
// same bits and the shadow belongs to the current generation. Staleness is
// one generation compare, so nothing is cleared entry by entry.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/gte.h"
#include "gpu/services/geometry_hooks.h"

// Carries sub-pixel screen positions alongside guest words, so that the GPU can look up a finer
// position than the integers in a vertex word. Projections enter as shadows of GTE registers; the
// per-instruction hooks then copy, adjust or clear shadows as words move through CPU registers,
// scratchpad and RAM. A lookup tries the shadow of the vertex's memory word first, then a table
// indexed by integer screen position, and otherwise returns the integers. Shadows and table share
// the state in g_t but have separate switches and generation counters, and the feeding hooks stand
// still during a pause.
uint8_t g_gte_track_active = 0;

namespace {

constexpr uint32_t kRamEntries = 524288;  // 2 MiB of words: 10 MiB of shadows
// One entry for each position of a 2048 by 2048 grid; at 16 bytes an entry the table takes 64 MiB.
constexpr uint32_t kTableEntries = 2048u * 2048u;
// HI and LO follow the 32 general registers in the cpu array.
constexpr uint32_t kHi = 32, kLo = 33;
constexpr uint16_t kValidX = 1, kValidY = 2, kValidZ = 4;

struct Tracker {
    TrackedValue* ram = nullptr;  // allocated on first enable
    TrackedValue scratch[256] = {};
    TrackedValue cpu[34] = {};
    TrackedValue gte[32] = {};
    // Starts at 1 because zero-filled entries carry generation 0 and must not look current.
    uint32_t generation = 1;
    bool vertex_cache = false;
    // Gates tracking through arithmetic, packing, 16-bit shifts and HI/LO. Loads, stores and plain
    // register copies are tracked without it.
    bool cpu_mode = false;
    int pause_count = 0;
    // A new generation was asked for during a pause and is still owed.
    bool pending = false;
    bool paused = false;
    int suspend_count = 0;
    // Largest fraction accept() lets through: at 0.5 a fraction of 0.5 passes and 0.75 is refused.
    // A negative value turns the test off.
    float tolerance = 0.5f;

    ScreenTableEntry* table = nullptr;  // allocated on first enable
    uint32_t table_generation = 1;
    bool table_on = false;
    bool table_pending = false;

    uint64_t table_counters[4] = {};  // lookups, hits, stale, ambiguous
    uint64_t vertex[10] = {};
};
Tracker g_t;

enum VertexCounter { kLookups, kShadowHits, kTableHits, kFallbacks, kMismatch, kIntMismatch, kToleranceReject,
                     kDepthHits, kProjections, kGteStores };

// Must run after each change of vertex_cache or pause_count, since most hooks test just the
// combined flag.
void refresh_active() { g_gte_track_active = (g_t.vertex_cache && g_t.pause_count == 0) ? 1 : 0; }

bool current(const TrackedValue& e) { return e.generation == g_t.generation; }

// The entry stays current and remembers its word, but no component is valid. Later halfword stores
// can then fill it in one half at a time.
void clear(TrackedValue& e, uint32_t raw) { e = TrackedValue{0, 0, 0, 0, raw, g_t.generation}; }

// A changed half drops the components that belong to it.
void refresh(TrackedValue& e, uint32_t word) {
    // Depth belongs to the whole vertex, so it goes when either half changes. Going from
    // 0x00640032 to 0x00640033 drops x and z but keeps y.
    if ((e.raw ^ word) & 0xFFFF) e.valid &= uint16_t(~(kValidX | kValidZ));
    if ((e.raw ^ word) >> 16) e.valid &= uint16_t(~(kValidY | kValidZ));
    e.raw = word;
}

// The source shadow refreshed with the moved value and copied, or a clear.
void move(TrackedValue& dst, const TrackedValue& src, uint32_t value) {
    if (current(src)) {
        // Working on a copy leaves the source shadow untouched and allows dst and src to be the
        // same entry.
        TrackedValue t = src;
        refresh(t, value);
        dst = t;
    } else {
        clear(dst, value);
    }
}

// Masking the top three address bits gives the cached and uncached mirrors one shared entry.
// Within the first 8 MiB the 2 MiB of RAM repeats, so 0x80200004 and 0x80000004 both reach entry
// 1. The result is null outside RAM and scratchpad, and for RAM until its shadows are allocated.
TrackedValue* memory_entry(uint32_t address) {
    const uint32_t phys = address & 0x1FFFFFFFu;
    if (phys < 0x800000) return g_t.ram ? &g_t.ram[(phys >> 2) & (kRamEntries - 1)] : nullptr;
    if (phys >= 0x1F800000u && phys < 0x1F800400u) return &g_t.scratch[(phys >> 2) & 0xFF];
    return nullptr;
}

// Compares the low half alone, so a precise x stays usable when the upper half of the word has
// changed.
bool x_matches(const TrackedValue& e, uint32_t value) {
    return current(e) && (e.valid & kValidX) && ((e.raw ^ value) & 0xFFFF) == 0;
}
bool y_matches(const TrackedValue& e, uint32_t value) {
    return current(e) && (e.valid & kValidY) && ((e.raw ^ value) >> 16) == 0;
}

// Integer coordinates in 16.16 form: a low half of 5 becomes 0x00050000, and y already sits in the
// upper half.
int32_t int_x(uint32_t value) { return int32_t(value << 16); }
int32_t int_y(uint32_t value) { return int32_t(value & 0xFFFF0000u); }

void zero_shadows() {
    if (g_t.ram) std::memset(static_cast<void*>(g_t.ram), 0, sizeof(TrackedValue) * kRamEntries);
    std::memset(static_cast<void*>(g_t.scratch), 0, sizeof g_t.scratch);
    std::memset(static_cast<void*>(g_t.cpu), 0, sizeof g_t.cpu);
    std::memset(static_cast<void*>(g_t.gte), 0, sizeof g_t.gte);
}

void table_new_generation() {
    // When the counter wraps, entries from long ago would match again, so the table is wiped and
    // counting restarts at 1, leaving 0 for unused entries.
    if (++g_t.table_generation == 0) {
        if (g_t.table) std::memset(static_cast<void*>(g_t.table), 0, sizeof(ScreenTableEntry) * kTableEntries);
        g_t.table_generation = 1;
    }
    g_t.table_pending = false;
}

// Both coordinates must lie in -1024..1023, and the table must be allocated. Position (-1024,
// -1024) is entry 0 and (0, 0) is entry 2098176.
ScreenTableEntry* table_entry(int sx, int sy) {
    return &g_t.table[uint32_t(sy + 1024) * 2048u + uint32_t(sx + 1024)];
}

// A candidate's integer parts must be the vertex's, and its fractions
// within the tolerance.
bool accept(int32_t px, int32_t py, int32_t x, int32_t y) {
    // The shift rounds toward minus infinity, so -1.25 has integer part -2 and fraction 0.75, and
    // that fraction is what the tolerance sees.
    if ((px >> 16) != x || (py >> 16) != y) {
        ++g_t.vertex[kIntMismatch];
        return false;
    }
    const float t = g_t.tolerance;
    if (t >= 0.0f) {
        const float fx = float(px & 0xFFFF) / 65536.0f, fy = float(py & 0xFFFF) / 65536.0f;
        if (fx > t || fy > t) {
            ++g_t.vertex[kToleranceReject];
            return false;
        }
    }
    return true;
}

// rt, rd or r31 by instruction: the register an ALU-class instruction writes.
uint32_t alu_destination(uint32_t w) {
    const uint32_t op = w >> 26;
    if (op == 0) return (w >> 11) & 31;
    if (op == 1) return 31;  // the linking branches
    if (op == 3) return 31;
    if (op == 16) return (w >> 16) & 31;  // MFC0, CFC0
    return (w >> 16) & 31;
}

// A shift by 16 moves one half of the word into the other, and the precise component moves with
// it. For 0x00640032 a right shift gives 0x00000064, whose x is the old y; a left shift gives
// 0x00320000, whose y is the old x. Depth is dropped.
void track_shift16(TrackedValue& d, uint32_t rt, uint32_t rt_value, uint32_t result, bool right) {
    // A copy, because d may be the same register as rt and refresh would alter the source.
    TrackedValue src = g_t.cpu[rt];
    if (!g_t.cpu_mode || !current(src)) {
        clear(d, result);
        return;
    }
    refresh(src, rt_value);
    TrackedValue out{0, 0, 0, 0, result, g_t.generation};
    if (right) {
        if (src.valid & kValidY) {
            out.x = src.y;
            out.valid |= kValidX;
        }
        // The upper half now holds just zero or sign fill, so its integer value is exact.
        out.y = int_y(result);
        out.valid |= kValidY;
    } else {
        if (src.valid & kValidX) {
            out.y = src.x;
            out.valid |= kValidY;
        }
        // The vacated low half is zero, which makes x exactly 0.
        out.x = 0;
        out.valid |= kValidX;
    }
    d = out;
}

}  // namespace

// ---- switches --------------------------------------------------------------

void gte_set_precision(int flag) {
    g_t.table_on = flag != 0;
    for (uint64_t& c : g_t.table_counters) c = 0;
    // The table is kept when the switch goes off, so a later enable reuses it. If allocation
    // fails, the switch stays off.
    if (g_t.table_on && !g_t.table) {
        g_t.table = static_cast<ScreenTableEntry*>(std::calloc(kTableEntries, sizeof(ScreenTableEntry)));
        if (!g_t.table) g_t.table_on = false;
    }
    // Runs on every call, so positions recorded before the switch changed cannot answer later
    // lookups.
    table_new_generation();
    gpu_refresh_precise_gte_hook();
}

int gte_precision_enabled() { return g_t.table_on ? 1 : 0; }

void gte_set_vertex_cache(int flag) {
    bool on = flag != 0;
    if (on && !g_t.ram) {
        g_t.ram = static_cast<TrackedValue*>(std::calloc(kRamEntries, sizeof(TrackedValue)));
        if (!g_t.ram) on = false;
    }
    const bool changed = on != g_t.vertex_cache;
    g_t.vertex_cache = on;
    // Shadows are not maintained while the switch is off, so old ones must not survive a change.
    // Setting the same state again keeps them.
    if (changed) gte_track_new_generation();
    refresh_active();
}

int gte_vertex_cache_enabled() { return g_t.vertex_cache ? 1 : 0; }
int gte_vertex_cache_active() { return g_gte_track_active; }
int gte_vertex_cache_state() { return g_t.pause_count; }

int gte_set_cpu_mode(int flag) {
    g_t.cpu_mode = flag != 0;
    return g_t.cpu_mode ? 1 : 0;
}
int gte_cpu_mode_enabled() { return g_t.cpu_mode ? 1 : 0; }

void gte_set_tolerance(float tolerance) { g_t.tolerance = tolerance; }
float gte_tolerance() { return g_t.tolerance; }

void gte_precision_counters(uint64_t* lookups, uint64_t* hits, uint64_t* stale, uint64_t* ambiguous) {
    if (lookups) *lookups = g_t.table_counters[0];
    if (hits) *hits = g_t.table_counters[1];
    if (stale) *stale = g_t.table_counters[2];
    if (ambiguous) *ambiguous = g_t.table_counters[3];
}

void gte_vertex_lookup_counters(uint64_t out[10]) {
    for (int i = 0; i < 10; ++i) out[i] = g_t.vertex[i];
}

// ---- generations and pausing ------------------------------------------------

void gte_track_new_generation() {
    // While paused the request is just remembered, and several requests collapse into one that
    // gte_tracking_unpause carries out.
    if (g_t.pause_count) {
        g_t.pending = true;
        return;
    }
    g_t.pending = false;
    // The increment alone makes existing shadows stale. On wrap to 0 they are wiped, since old
    // numbers would come round again.
    if (++g_t.generation == 0) {
        zero_shadows();
        g_t.generation = 1;
    }
}

// During a pause the shadows' new generation is deferred, while the table's takes effect at once.
void gte_tracking_restart() {
    gte_track_new_generation();
    table_new_generation();
}

// Does not nest: the call that takes the pause gets 1, a call made while it is held gets 0. The
// result tells a caller whether the matching unpause is its own to make.
int gte_tracking_pause() {
    if (g_t.paused) return 0;
    g_t.paused = true;
    ++g_t.pause_count;
    refresh_active();
    return 1;
}

void gte_tracking_unpause() {
    if (!g_t.paused) return;
    g_t.paused = false;
    if (g_t.pause_count > 0) --g_t.pause_count;
    refresh_active();
    // Has to follow the decrement, because gte_track_new_generation would defer the request again
    // while the count is nonzero.
    if (g_t.pause_count == 0 && g_t.pending) gte_track_new_generation();
}

void gte_tracking_end_suspend() {
    if (g_t.suspend_count == 0) return;
    if (g_t.pause_count > 0) --g_t.pause_count;
    refresh_active();
    if (--g_t.suspend_count == 0 && g_t.table_pending) table_new_generation();
}

int gte_tracking_paused() { return g_t.paused ? 1 : 0; }

uint32_t gte_track_generation() { return g_t.generation; }
void gte_track_set_generation(uint32_t generation) { g_t.generation = generation; }
uint32_t gte_screen_table_generation() { return g_t.table_generation; }
void gte_screen_table_set_generation(uint32_t generation) { g_t.table_generation = generation; }

// The entry returned may be stale, so compare its generation with gte_track_generation() before
// using its values.
const TrackedValue* gte_track_cpu_shadow(uint32_t index) { return index < 34 ? &g_t.cpu[index] : nullptr; }
const TrackedValue* gte_track_gte_shadow(uint32_t index) { return index < 32 ? &g_t.gte[index] : nullptr; }
const TrackedValue* gte_track_memory_shadow(uint32_t address) { return memory_entry(address); }

// ---- feeding from the GTE ---------------------------------------------------

void gte_note_projection(int32_t x, int32_t y, uint16_t z, uint32_t sxy) {
    if (!g_gte_track_active) return;
    TrackedValue* g = g_t.gte;
    // Registers 12 to 14 are the screen position FIFO. Shifting from the oldest end matters, as
    // the reverse order would spread the newest entry over all three.
    g[12] = g[13];
    g[13] = g[14];
    // A depth of 0 counts as unknown: the valid bits are then 3 (x and y) instead of 7.
    g[14] = TrackedValue{x, y, z, uint16_t(z ? 7 : 3), sxy, g_t.generation};
    // Register 15 reads back the newest FIFO entry, so it needs the same shadow for a later move
    // or store from it.
    g[15] = g[14];
    ++g_t.vertex[kProjections];
}

void gte_note_sxy_write(uint32_t index, uint32_t value) {
    // Tests the pause count and not the active flag, so these shadows are cleared even while the
    // vertex cache is off.
    if (g_t.pause_count || index >= 32) return;
    clear(g_t.gte[index], value);
}

void gte_shadow_store(uint32_t address, uint32_t index) {
    if (!g_gte_track_active || index >= 32) return;
    TrackedValue* e = memory_entry(address);
    // Copied without comparing the stored word. The lookups check raw against the vertex word
    // before they use the entry.
    if (e && current(g_t.gte[index])) *e = g_t.gte[index];
    ++g_t.vertex[kGteStores];
}

void gte_screen_table_note(int sx, int sy, int32_t x, int32_t y) {
    if (!g_t.table_on || !g_t.table) return;
    ScreenTableEntry* e = table_entry(sx, sy);
    if (e->generation == g_t.table_generation) {
        // The first position noted in a generation is kept. If another projection lands on the
        // same pixel with a different fraction, such as x 100.25 and then 100.5, the pixel is
        // ambiguous until the next generation and the table stops answering for it.
        if (e->x != x || e->y != y) e->ambiguous = 1;
        return;
    }
    *e = ScreenTableEntry{x, y, 0, g_t.table_generation};
}

// ---- per-instruction hooks ---------------------------------------------------

void gte_track_cop2_move(CpuContext*, uint32_t instruction, uint32_t value, uint32_t address) {
    if (!g_gte_track_active) return;
    const uint32_t op = instruction >> 26, rt = (instruction >> 16) & 31, rd = (instruction >> 11) & 31;
    if (op == 18) {
        switch ((instruction >> 21) & 31) {
            case 0:  // MFC2
                if (rt) move(g_t.cpu[rt], g_t.gte[rd], value);
                return;
            case 2:  // CFC2
                // Control registers have no shadows, so the value arrives with no precise parts.
                if (rt) clear(g_t.cpu[rt], value);
                return;
            case 4:  // MTC2
                // No hook writes the shadow of r0, so a move from r0 goes straight to the clear.
                if (rt && current(g_t.cpu[rt]))
                    move(g_t.gte[rd], g_t.cpu[rt], value);
                else
                    clear(g_t.gte[rd], value);
                return;
            default: return;
        }
    }
    if (op == 50) {  // LWC2
        const TrackedValue* e = memory_entry(address);
        if (e && current(*e))
            move(g_t.gte[rt], *e, value);
        else
            clear(g_t.gte[rt], value);
    } else if (op == 58) {  // SWC2
        if (TrackedValue* e = memory_entry(address)) move(*e, g_t.gte[rt], value);
    }
}

void gte_track_load(CpuContext*, uint32_t instruction, uint32_t address, uint32_t value) {
    const uint32_t rt = (instruction >> 16) & 31;
    if (!g_gte_track_active || rt == 0) return;
    TrackedValue& r = g_t.cpu[rt];
    switch (instruction >> 26) {
        case 33: case 37: {  // LH, LHU
            const TrackedValue* e = memory_entry(address);
            // A halfword always lands in the low half of the register, so it becomes x whichever
            // half of memory it came from. The upper half is zero or sign fill and therefore an
            // exact y.
            TrackedValue out{0, int_y(value), 0, kValidY, value, g_t.generation};
            if (e && current(*e)) {
                const bool high = (address & 2) != 0;
                const uint16_t half = high ? kValidY : kValidX;
                const uint32_t stored = high ? e->raw >> 16 : e->raw & 0xFFFF;
                // Requires the shadow's own copy of the half to equal the loaded value. With raw
                // 0x00640032, loading 0x64 from an address ending in 2 puts the shadow's y into
                // the register's x.
                if ((e->valid & half) && stored == (value & 0xFFFF)) {
                    out.x = high ? e->y : e->x;
                    out.valid = kValidX | kValidY;
                }
            }
            r = out;
            return;
        }
        case 35: {  // LW
            const TrackedValue* e = memory_entry(address);
            if (e && current(*e))
                move(r, *e, value);
            else
                clear(r, value);
            return;
        }
        // Byte and unaligned loads leave no usable half, so just the word is remembered.
        default: clear(r, value); return;
    }
}

void gte_track_store(CpuContext*, uint32_t instruction, uint32_t address, uint32_t value) {
    if (!g_gte_track_active) return;
    TrackedValue* e = memory_entry(address);
    if (!e) return;
    const uint32_t rt = (instruction >> 16) & 31;
    const bool high = (address & 2) != 0;
    const uint16_t half = high ? kValidY : kValidX;
    switch (instruction >> 26) {
        case 40: {  // SB
            // A stale entry is unusable already and needs no update.
            if (!current(*e)) return;
            const uint32_t shift = (address & 3) * 8;
            e->raw = (e->raw & ~(0xFFu << shift)) | ((value & 0xFF) << shift);
            e->z = 0;
            // The byte spoils the half it falls in, plus the depth; the other half stays usable
            // because raw is kept in step.
            e->valid &= uint16_t(~(half | kValidZ));
            return;
        }
        case 41: {  // SH
            const uint32_t shift = high ? 16 : 0;
            const uint32_t hw = value & 0xFFFF;
            // Starts a stale entry afresh with the other half 0 in raw and not valid. Two halfword
            // stores can so build a complete vertex, in either order.
            if (!current(*e)) clear(*e, hw << shift);
            e->raw = (e->raw & ~(0xFFFFu << shift)) | (hw << shift);
            e->z = 0;
            e->valid &= uint16_t(~(half | kValidZ));
            const TrackedValue& r = g_t.cpu[rt];
            // The register's x goes to x or y depending on the address, provided its low half is
            // still the value being stored.
            if (current(r) && (r.valid & kValidX) && (r.raw & 0xFFFF) == hw) {
                (high ? e->y : e->x) = r.x;
                e->valid |= half;
            }
            return;
        }
        case 43:  // SW
            move(*e, g_t.cpu[rt], value);
            return;
        // Other stores may change part of the word in ways not followed here, so generation 0
        // makes the entry stale.
        default: e->generation = 0; return;
    }
}

void gte_track_muldiv(CpuContext*, uint32_t, uint32_t hi, uint32_t lo) {
    if (!g_gte_track_active) return;
    // Products, quotients and remainders stand for no position. Clearing keeps a later MFHI or
    // MFLO from picking up an older shadow.
    clear(g_t.cpu[kHi], hi);
    clear(g_t.cpu[kLo], lo);
}

// Tells whether one 32-bit add or subtract acted on the two halves separately, with no carry or
// borrow from x into y. 0x00010005 + 0x00020003 qualifies; 0x0001FFFF + 1 does not, because it
// carries. Nor does 5 + 0xFFFFFFFF, so adding a negative number is usually refused.
int gte_track_add_consistent(uint32_t a, uint32_t b, uint32_t result, int subtract) {
    const uint32_t al = a & 0xFFFF, bl = b & 0xFFFF;
    uint32_t low, full;
    if (subtract) {
        if (al < bl) return 0;
        low = al - bl;
        full = a - b;
    } else {
        low = al + bl;
        if (low > 0xFFFF) return 0;
        full = a + b;
    }
    return low == (result & 0xFFFF) && full == result ? 1 : 0;
}

void gte_track_alu(CpuContext*, uint32_t w, uint32_t result, uint32_t a, uint32_t b) {
    if (!g_gte_track_active) return;
    const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    const uint32_t d = alu_destination(w);
    const bool cpu = g_t.cpu_mode;
    if (op == 0) {
        const uint32_t fn = w & 63;
        // Handled ahead of the destination test, because MTHI and MTLO write HI or LO and have no
        // rd; the test would return first.
        switch (fn) {
            case 17: case 19: {  // MTHI, MTLO
                TrackedValue& hl = g_t.cpu[fn == 17 ? kHi : kLo];
                if (cpu && rs && current(g_t.cpu[rs]))
                    move(hl, g_t.cpu[rs], a);
                else
                    clear(hl, a);
                return;
            }
            default: break;
        }
    }
    if (d == 0) return;
    TrackedValue& dst = g_t.cpu[d];
    if (op == 0) {
        const uint32_t fn = w & 63;
        switch (fn) {
            case 0: case 2: case 3: case 4: case 6: case 7: {  // shifts
                // Function codes below 4 take the amount from the instruction, the variable shifts
                // from the low five bits of rs.
                const uint32_t amount = fn < 4 ? (w >> 6) & 31 : a & 31;
                if (amount == 16)
                    track_shift16(dst, rt, b, result, fn != 0 && fn != 4);
                else
                    clear(dst, result);
                return;
            }
            case 16: case 18: {  // MFHI, MFLO
                const TrackedValue& hl = g_t.cpu[fn == 16 ? kHi : kLo];
                if (cpu && current(hl))
                    move(dst, hl, result);
                else
                    clear(dst, result);
                return;
            }
            case 32: case 33: case 37:  // ADD, ADDU, OR with r0
                // With r0 as one operand this is a register copy, so it is followed even when CPU
                // mode is off.
                if (rs == 0 || rt == 0) {
                    if (rs == 0 && rt == 0)
                        clear(dst, result);
                    else
                        move(dst, g_t.cpu[rs == 0 ? rt : rs], result);
                    return;
                }
                break;
            default: break;
        }
        if (!cpu) {
            clear(dst, result);
            return;
        }
        const TrackedValue& sa = g_t.cpu[rs];
        const TrackedValue& sb = g_t.cpu[rt];
        switch (fn) {
            case 37: {  // OR
                // Built separately, since dst may be the same register as an operand that is still
                // to be read.
                TrackedValue out{0, 0, 0, 0, result, g_t.generation};
                // Meant for packing two halves: with a = 0x00640000 and b = 0x00000032, y comes
                // from a and x from b. Operands that share a set bit leave the result with no
                // valid half.
                if ((a & b) == 0) {
                    const bool a_low = (a & 0xFFFF) != 0;
                    const TrackedValue& lo_src = a_low ? sa : sb;
                    const uint32_t lo_val = a_low ? a : b;
                    if (x_matches(lo_src, lo_val)) {
                        out.x = lo_src.x;
                        out.valid |= kValidX;
                    } else if ((result & 0xFFFF) == 0) {
                        // A zero low half counts as an exact x of 0 even when no operand has a
                        // precise one; the upper half is treated likewise.
                        out.valid |= kValidX;
                    }
                    const bool a_high = (a >> 16) != 0;
                    const TrackedValue& hi_src = a_high ? sa : sb;
                    const uint32_t hi_val = a_high ? a : b;
                    if (y_matches(hi_src, hi_val)) {
                        out.y = hi_src.y;
                        out.valid |= kValidY;
                    } else if ((result >> 16) == 0) {
                        out.valid |= kValidY;
                    }
                }
                dst = out;
                return;
            }
            case 32: case 33: case 34: case 35: {  // ADD, ADDU, SUB, SUBU
                const bool sub = fn >= 34;
                const bool ma = x_matches(sa, a) || y_matches(sa, a);
                const bool mb = x_matches(sb, b) || y_matches(sb, b);
                // At least one operand must bring a precise half, otherwise the result would hold
                // nothing beyond its integers.
                if (!gte_track_add_consistent(a, b, result, sub) || !(ma || mb)) {
                    clear(dst, result);
                    return;
                }
                // A half without a precise value joins in as its integer, so a tracked x of 10.25
                // plus an untracked 5 gives 15.25.
                const int32_t xa = x_matches(sa, a) ? sa.x : int_x(a), ya = y_matches(sa, a) ? sa.y : int_y(a);
                const int32_t xb = x_matches(sb, b) ? sb.x : int_x(b), yb = y_matches(sb, b) ? sb.y : int_y(b);
                // The unsigned arithmetic makes overflow wrap, where signed overflow would be
                // undefined. Depth is dropped, as the sum is no longer the projected vertex.
                dst = TrackedValue{sub ? int32_t(uint32_t(xa) - uint32_t(xb)) : int32_t(uint32_t(xa) + uint32_t(xb)),
                                   sub ? int32_t(uint32_t(ya) - uint32_t(yb)) : int32_t(uint32_t(ya) + uint32_t(yb)),
                                   0, kValidX | kValidY, result, g_t.generation};
                return;
            }
            default: clear(dst, result); return;
        }
    }
    const TrackedValue& src = g_t.cpu[rs];
    const uint32_t imm = w & 0xFFFF;
    switch (op) {
        case 8: case 9: {  // ADDI, ADDIU
            if (imm == 0) {
                move(dst, src, result);
                return;
            }
            const uint32_t i = uint32_t(int32_t(int16_t(imm)));
            const bool mx = x_matches(src, a), my = y_matches(src, a);
            if (cpu && gte_track_add_consistent(a, i, result, 0) && (mx || my)) {
                // Scaling the immediate by 0x10000 turns it into whole pixels: 10.25 plus an
                // immediate of 3 becomes 13.25.
                const int32_t x = int32_t(uint32_t(mx ? src.x : int_x(a)) + i * 0x10000u);
                const int32_t y = my ? src.y : int_y(a);
                dst = TrackedValue{x, y, 0, kValidX | kValidY, result, g_t.generation};
            } else {
                clear(dst, result);
            }
            return;
        }
        case 13: {  // ORI
            // Accepts a plain copy, or an immediate that fills an empty low half. LUI 0x64
            // followed by ORI 0x32 thus yields an exact y of 100 and x of 50.
            if (!(imm == 0 || (cpu && (a & 0xFFFF) == 0))) {
                clear(dst, result);
                return;
            }
            TrackedValue out{0, 0, 0, 0, result, g_t.generation};
            if (y_matches(src, a)) {
                out.y = src.y;
                out.valid |= kValidY;
            }
            if (imm != 0) {
                out.x = int32_t(imm << 16);
                out.valid |= kValidX;
            } else if (x_matches(src, a)) {
                out.x = src.x;
                out.valid |= kValidX;
            }
            dst = out;
            return;
        }
        case 15:  // LUI
            // LUI leaves the low half zero, so both halves are known exactly and count as valid.
            dst = TrackedValue{0, int_y(result), 0, kValidX | kValidY, result, g_t.generation};
            return;
        default: clear(dst, result); return;
    }
}

// ---- lookups for the GPU ------------------------------------------------------

int gte_lookup_vertex(int64_t address, uint32_t word, int32_t x, int32_t y, int32_t* px, int32_t* py,
                      uint32_t* z) {
    ++g_t.vertex[kLookups];
    int kind = 0;
    int32_t cx = 0, cy = 0;
    uint32_t cz = 0;
    // Checks the switch and not the active flag, so existing shadows can still be read during a
    // pause.
    if (g_t.vertex_cache && address >= 0) {
        const TrackedValue* e = memory_entry(uint32_t(address));
        if (e && current(*e)) {
            // Comparing raw with the word rejects a shadow whose memory was changed without
            // passing through the store hooks.
            if ((e->valid & (kValidX | kValidY)) == (kValidX | kValidY) && e->raw == word) {
                cx = e->x;
                cy = e->y;
                cz = (e->valid & kValidZ) ? e->z : 0;
                kind = 2;
            } else {
                ++g_t.vertex[kMismatch];
            }
        }
    }
    if (!kind && g_t.table_on && g_t.table) {
        const int sx = int16_t(word & 0xFFFF), sy = int16_t(word >> 16);
        // Keeps the index inside the table; a vertex outside this range goes to the integer
        // fallback.
        if (sx >= -1024 && sx <= 1023 && sy >= -1024 && sy <= 1023) {
            ++g_t.table_counters[0];
            const ScreenTableEntry* e = table_entry(sx, sy);
            // Must come before the ambiguity test, because that mark means nothing in an entry
            // from an earlier generation.
            if (e->generation != g_t.table_generation) {
                ++g_t.table_counters[2];
            } else if (e->ambiguous) {
                ++g_t.table_counters[3];
            } else {
                ++g_t.table_counters[1];
                cx = e->x;
                cy = e->y;
                kind = 1;
            }
        }
    }
    // A shadow that accept() refuses leads to the integer fallback; the table is not tried as a
    // second chance.
    if (kind && accept(cx, cy, x, y)) {
        *px = cx;
        *py = cy;
        if (z) *z = cz;
        ++g_t.vertex[kind == 2 ? kShadowHits : kTableHits];
        // The table stores no depth, so this can count shadow hits alone.
        if (cz) ++g_t.vertex[kDepthHits];
        return kind;
    }
    ++g_t.vertex[kFallbacks];
    *px = int32_t(uint32_t(x) << 16);
    *py = int32_t(uint32_t(y) << 16);
    if (z) *z = 0;
    return 0;
}

// Reads the memory shadow alone, with no table, tolerance test or counters. The result is 1 just
// when a nonzero depth is known, yet px and py are already written when a match without depth
// returns 0.
int gte_lookup_vertex_guarded(uint32_t address, uint32_t word, int32_t* px, int32_t* py, uint32_t* z) {
    if (z) *z = 0;
    const TrackedValue* e = memory_entry(address);
    if (!e || !current(*e) || e->raw != word || (e->valid & (kValidX | kValidY)) != (kValidX | kValidY)) return 0;
    if (px) *px = e->x;
    if (py) *py = e->y;
    const bool has_z = (e->valid & kValidZ) && e->z != 0;
    if (z) *z = (e->valid & kValidZ) ? e->z : 0;
    return has_z ? 1 : 0;
}
