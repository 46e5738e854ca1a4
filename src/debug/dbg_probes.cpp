/*
 * Keeps two fixed rings, one of guest thread state and one of device interrupts, which overwrite
 * their oldest records once full. Arming sets the filter and watch list, enabling publishes the
 * flags the machine's hooks test, and a record call then reads guest memory through the caller's
 * reader into the next slot. Store notes arrive separately and update a memory of the last write
 * to a watched word, which later records copy. A running count numbers the records and gives the
 * write position, so the newest can be found after any number of wraps.
 */
#include "debug/dbg_probes.h"

#include <cstdio>
#include <cstring>

#include "core/entry_hook.h"
#include "debug/dbg_exec_probes.h"
#include "debug/services/dbg_devtrace.h"
#include "platform/env.h"

namespace {

// Preallocated, so recording never allocates; zero-initialised, so no page
// is touched until a probe records.
ParityRecord g_parity_ring[kParityRecords];
DevtraceRecord g_devtrace_ring[kDevtraceRecords];

// Filter, watch list and last-store memory. The arrays run in parallel: index i belongs to
// watch[i]. count is the number of records made since the last clear, not the number held.
struct Parity {
    int enabled = 0, frozen = 0;
    uint32_t tcb = 0, trigger = 0, offset1 = 0, offset2 = 0;
    uint32_t watch_count = 0;
    uint32_t watch[kParityWatch] = {};
    uint32_t store_value[kParityWatch] = {};
    uint64_t store_cycle[kParityWatch] = {};
    uint32_t store_frame[kParityWatch] = {};
    uint32_t marker[kParityWatch] = {};
    uint32_t latest_marker = 0;
    uint64_t count = 0;
} g_parity;

struct Devtrace {
    int enabled = 0;
    uint64_t count = 0;
} g_devtrace;

constexpr uint32_t kThreadTablePointer = 0x108;  // the kernel's pointer to the thread table

// The machine's hooks test one flag each: on and, for stores, not frozen.
// The function-entry hook also serves the cycle watch and the PC probe.
void publish_parity_flags() {
    dbg_parity_on = g_parity.enabled || dbg_exec_probes_armed();
    // A freeze stops the store notes too, so the last-store data stays as it was at the trigger.
    dbg_parity_storing = g_parity.enabled && !g_parity.frozen;
}

// Drops the top three address bits so that mirrors of one word compare equal: 0x8006D9AC and
// 0xA006D9AC both give 0x0006D9AC.
uint32_t physical(uint32_t address) { return address & 0x1FFFFFFFu; }

template <typename Record>
uint32_t copy_last(Record* out, uint32_t n, const Record* ring, uint64_t count, uint32_t capacity) {
    if (!out || n == 0) return 0;
    uint64_t k = n < count ? n : count;
    if (k > capacity) k = capacity;
    // Starts at the oldest record wanted: with capacity 8, count 10 and n 3, slots 7, 0 and 1 are
    // read.
    for (uint64_t i = 0; i < k; ++i) out[i] = ring[(count - k + i) % capacity];
    return uint32_t(k);
}

}  // namespace

// ---- parity probe --------------------------------------------------------

void dbg_probes_publish_flags() { publish_parity_flags(); }

void dbg_parity_enable(int on) {
    // Leaves the records and a freeze in place; a frozen probe stays silent until
    // dbg_parity_clear.
    g_parity.enabled = on ? 1 : 0;
    publish_parity_flags();
}

int dbg_parity_frozen() { return g_parity.frozen; }
uint64_t dbg_parity_count() { return g_parity.count; }

// Replaces the filter and watch list and forgets the old list's stores, but keeps the records, the
// freeze and the enabled state. A tcb of 0 accepts any thread, and a trigger of 0 turns the
// trigger off. A null list counts as empty.
void dbg_parity_arm(uint32_t tcb, uint32_t trigger, uint32_t offset1, uint32_t offset2, const uint32_t* watch,
                    int count) {
    if (count < 0) count = 0;
    if (count > int(kParityWatch)) count = int(kParityWatch);
    if (!watch) count = 0;
    g_parity.tcb = tcb;
    g_parity.trigger = trigger;
    g_parity.offset1 = offset1;
    g_parity.offset2 = offset2;
    g_parity.watch_count = uint32_t(count);
    for (uint32_t i = 0; i < kParityWatch; ++i) {
        g_parity.watch[i] = int(i) < count ? watch[i] : 0;
        g_parity.store_value[i] = 0;
        g_parity.store_cycle[i] = 0;
        g_parity.store_frame[i] = 0;
        g_parity.marker[i] = 0;
    }
}

void dbg_parity_clear() {
    g_parity.count = 0;
    g_parity.frozen = 0;
    std::memset(g_parity_ring, 0, sizeof g_parity_ring);
    std::memset(g_parity.store_value, 0, sizeof g_parity.store_value);
    std::memset(g_parity.store_cycle, 0, sizeof g_parity.store_cycle);
    std::memset(g_parity.store_frame, 0, sizeof g_parity.store_frame);
    std::memset(g_parity.marker, 0, sizeof g_parity.marker);
    g_parity.latest_marker = 0;
    // The trigger turned the store flag off; without this, stores would stay unnoted after the
    // freeze is lifted.
    publish_parity_flags();
}

void dbg_parity_record_now(uint32_t kind, uint32_t value, uint32_t ra, uint32_t sp, uint32_t site,
                           DbgWordReader read32, CpuContext* context) {
    // Comes before this probe's own tests, so the execution probes see function entries even while
    // it is off or frozen.
    if (kind == 0 && dbg_exec_probes_armed()) dbg_exec_probes_on_entry(value, context);
    Parity& p = g_parity;
    if (!p.enabled || p.frozen || !read32) return;
    // The word at 0x108 gives the table, whose first word is the current block. A null table gives
    // block 0, which an armed filter rejects.
    const uint32_t table = read32(context, kThreadTablePointer);
    const uint32_t current = table ? read32(context, table) : 0;
    // Set before the filter, so a store made under another thread is marked with that thread's
    // block.
    p.latest_marker = current;
    if (p.tcb != 0 && p.tcb != current) return;
    ParityRecord& r = g_parity_ring[p.count % kParityRecords];
    r.seq = p.count;
    r.frame = interp_frame_number();
    r.kind = kind;
    r.cycle = interp_cycles_now();
    r.tcb = current;
    r.value = value;
    r.ra = ra;
    r.sp = sp;
    r.site = site;
    r.tcb_word1 = p.tcb ? read32(context, p.tcb + p.offset1) : 0;
    r.tcb_word2 = p.tcb ? read32(context, p.tcb + p.offset2) : 0;
    for (uint32_t i = 0; i < kParityWatch; ++i) {
        const bool live = i < p.watch_count && p.watch[i] != 0;
        r.watched[i] = live ? read32(context, p.watch[i]) : 0;
        r.store_value[i] = p.store_value[i];
        r.store_cycle[i] = p.store_cycle[i];
        r.store_frame[i] = p.store_frame[i];
        r.marker[i] = p.marker[i];
    }
    ++p.count;
    // The record is already counted, so the trigger is the last one in the ring and those before
    // it show the way there. A trigger site reached under a thread the filter rejects has returned
    // earlier and does not freeze.
    if (p.trigger != 0 && site == p.trigger) {
        r.kind = PARITY_TRIGGER;
        p.frozen = 1;
        publish_parity_flags();
    }
}

void dbg_parity_note_store_now(uint32_t address, uint32_t size, uint32_t value) {
    Parity& p = g_parity;
    if (!p.enabled || p.frozen) return;
    const uint32_t lo = physical(address);
    const uint32_t hi = lo + (size ? size : 1);
    for (uint32_t i = 0; i < p.watch_count; ++i) {
        if (p.watch[i] == 0) continue;
        const uint32_t w = physical(p.watch[i]);
        // Overlap test on half-open ranges: a byte store at w + 3 hits, one at w + 4 does not. The
        // value is kept as given, even when the store covers part of the word. The loop goes on,
        // as one store may touch several watched words.
        if (lo < w + 4 && w < hi) {
            p.store_value[i] = value;
            p.store_cycle[i] = interp_cycles_now();
            p.store_frame[i] = interp_frame_number();
            p.marker[i] = p.latest_marker;
        }
    }
}

uint32_t dbg_parity_copy(ParityRecord* out, uint32_t n) {
    return copy_last(out, n, g_parity_ring, g_parity.count, kParityRecords);
}

const char* parity_kind_name(uint32_t kind) {
    // The order must match ParityKind.
    static const char* const names[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

// ---- device-event probe --------------------------------------------------

void dbg_devtrace_enable(int on) {
    g_devtrace.enabled = on ? 1 : 0;
    dbg_devtrace_on = g_devtrace.enabled;
}

int dbg_devtrace_enabled() { return g_devtrace.enabled; }
uint64_t dbg_devtrace_count() { return g_devtrace.count; }

void dbg_devtrace_clear() {
    g_devtrace.count = 0;
    std::memset(g_devtrace_ring, 0, sizeof g_devtrace_ring);
}

void dbg_devtrace_record_now(uint32_t source, uint32_t value) {
    if (!g_devtrace.enabled) return;
    DevtraceRecord& r = g_devtrace_ring[g_devtrace.count % kDevtraceRecords];
    r = {g_devtrace.count, interp_cycles_now(), interp_frame_number(), source, value};
    ++g_devtrace.count;
}

uint32_t dbg_devtrace_copy(DevtraceRecord* out, uint32_t n) {
    return copy_last(out, n, g_devtrace_ring, g_devtrace.count, kDevtraceRecords);
}

const char* irq_source_name(uint32_t source) {
    // Follows the bit order of the PlayStation's interrupt status register, 0 to 10.
    static const char* const names[] = {"vblank", "gpu",    "cdrom", "dma",  "timer0", "timer1",
                                        "timer2", "sio0",   "sio1",  "spu",  "pio"};
    return source < sizeof names / sizeof names[0] ? names[source] : "?";
}

// ---- start-up --------------------------------------------------------------

void dbg_probes_arm_from_env() {
    const bool parity = env_parse_bool(env_raw("PSX_PARITY_TRACE"), EnvBool::Truthy);
    if (parity) {
        const uint32_t tcb = env_parse_u32(env_raw("PSX_PARITY_TCB"), 0xA000E35Cu, 0, 0xFFFFFFFFu);
        const uint32_t trigger = env_parse_u32(env_raw("PSX_PARITY_TRIGGER"), 0x800CD3F8u, 0, 0xFFFFFFFFu);
        uint32_t watch[kParityWatch] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u, 0x800CD3FCu, 0x800CD404u, 0x800200F4u};
        int count = int(kParityWatch);
        const char* list = env_raw("PSX_PARITY_WATCH");
        if (list && *list) {
            // A given list replaces the defaults; defaults left past the new count are zeroed by
            // dbg_parity_arm. Empty items are skipped and items beyond six ignored.
            count = 0;
            for (const char* p = list; *p && count < int(kParityWatch);) {
                const char* end = std::strchr(p, ',');
                const size_t n = end ? size_t(end - p) : std::strlen(p);
                if (n > 0) {
                    char item[64];
                    const size_t k = n < sizeof item - 1 ? n : sizeof item - 1;
                    std::memcpy(item, p, k);
                    item[k] = '\0';
                    watch[count++] = env_parse_u32(item, 0, 0, 0xFFFFFFFFu);
                }
                if (!end) break;
                p = end + 1;
            }
        }
        // Armed before enabling, so the hooks go live with the filter in place.
        dbg_parity_arm(tcb, trigger, 136, 0, watch, count);
        dbg_parity_enable(1);
        std::printf("kelvane: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger, count);
        std::fflush(stdout);
    }
    // The parity trace switches this one on as well, even without PSX_DEVTRACE.
    if (parity || env_parse_bool(env_raw("PSX_DEVTRACE"), EnvBool::Truthy)) {
        dbg_devtrace_enable(1);
        std::printf("kelvane: device-event trace ARMED\n");
        std::fflush(stdout);
    }
}

void dbg_probes_fill_hooks(DbgHooks* hooks) {
    hooks->parity_record = dbg_parity_record_now;
    hooks->parity_note_store = dbg_parity_note_store_now;
}

void dbg_probes_install() { dbg_set_devtrace(dbg_devtrace_record_now); }
