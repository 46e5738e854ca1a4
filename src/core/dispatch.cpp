#include "core/dispatch.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/codepage.h"
#include "core/core_peers.h"
#include "core/entry_hook.h"
#include "core/fallback.h"
#include "core/interp.h"
#include "core/memory.h"
#include "debug/services/dbg.h"
#include "host/services/crash.h"
#include "host/services/diag.h"
#include "overlay/services/overlay_hooks.h"
#include "platform/env.h"

RunLoopState g_run_loop;
DispatchState g_dispatch;

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr PsxGeneratedTables kEmptyTables{};

const PsxGeneratedTables* g_tables = &kEmptyTables;
const CompiledModule* g_module = nullptr;
CompiledModuleInfo g_module_info;
const KernelLabel* g_labels = nullptr;
uint64_t g_label_count = 0;
uint32_t g_dispatch_origin = 0;

// Direct-mapped caches in front of the binary searches of the BIOS and game
// tables: a dispatched address is usually one seen moments ago. They keep
// misses too (a game address is looked up in the BIOS table first). Filled
// under the current epoch; installing tables starts a new one.
constexpr uint32_t kLookupSlots = 1024;
struct BiosLookupSlot {
    uint32_t epoch, key;
    const BiosDispatchEntry* row;
};
struct GameLookupSlot {
    uint32_t epoch, key;
    const GameDispatchEntry* row;
    // mem_verify_stamp when the row's bytes last verified from this address;
    // 0 = not verified since the slot was filled.
    uint64_t verified;
};
BiosLookupSlot g_bios_cache[kLookupSlots];
GameLookupSlot g_game_cache[kLookupSlots];
uint32_t g_lookup_epoch = 1;

inline uint32_t lookup_slot(uint32_t key) { return (key >> 2 ^ key >> 12) & (kLookupSlots - 1); }

inline bool same_phys(uint32_t a, uint32_t b) { return ((a ^ b) & kPhysMask) == 0; }
inline bool in_scratchpad(uint32_t a) { return a >= 0x1F800000u && a <= 0x1F8003FFu; }
inline bool in_shell_window(uint32_t phys) { return phys >= 0x30000u && phys <= 0x43D43u; }
inline bool in_kernel_keys(uint32_t k) { return k >= 0x500u && k <= 0x4B9Fu; }
inline uint32_t sext16(uint32_t v) { return uint32_t(int32_t(int16_t(v & 0xFFFF))); }

uint32_t ram_word(uint32_t phys) {
    uint32_t v;
    std::memcpy(&v, g_mem.ram + (phys & 0x1FFFFCu), 4);
    return v;
}

// Bounded formatting into a fixed buffer; keeps the running length.
void append(char* buf, size_t cap, size_t* len, const char* fmt, ...) {
    if (*len >= cap - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + *len, cap - *len, fmt, ap);
    va_end(ap);
    if (n > 0) *len += (size_t(n) < cap - *len) ? size_t(n) : cap - 1 - *len;
}

// ---- Bail table ----

struct BailSlot {
    uint32_t w1, w3, w2, w4;
    uint64_t count;
    uint32_t frame;
    bool used;
};
constexpr uint32_t kBailSlots = 1024;
BailSlot g_bail[kBailSlots];
uint32_t g_bail_distinct = 0;
struct {
    bool set;
    uint32_t w1, w3, w2, w4, frame;
    int in_exception;
} g_first_bail;

// The loaded state a restart resumes: named for the next cpu_restart_at,
// then taken by it; named from the restart's first dispatch until the
// second begins, told by the function-entry count the dispatcher keeps
// (the count when the restart entered, kResumeOff when not watched), so
// the dispatch loop itself does nothing for it.
constexpr size_t kResumeOriginCap = 256;
constexpr uint64_t kResumeOff = ~uint64_t{0};
char g_resume_next[kResumeOriginCap];
char g_resume_what[kResumeOriginCap];
bool g_resume_pending = false;
uint64_t g_resume_armed_at = kResumeOff;

uint64_t function_entries() {
    uint64_t count = 0;
    (void)dispatch_recent_entries(&count);
    return count;
}

LoadTrialHook g_trial_hook = nullptr;
pthread_t g_run_thread;

}  // namespace

void cpu_set_load_trial_hook(LoadTrialHook hook) { g_trial_hook = hook; }

namespace {
void call_trial_hook(const char* ended_by) {
    // Another thread's fatal halt cannot jump into the guest's stack.
    if (!g_trial_hook || !g_run_loop.running || !pthread_equal(pthread_self(), g_run_thread)) return;
    if (const uint32_t pc = g_trial_hook(ended_by)) cpu_restart_at(pc);
}
}  // namespace

void cpu_load_trial_end(const char* ended_by) { call_trial_hook(ended_by ? ended_by : ""); }
void cpu_load_trial_poll() { call_trial_hook(nullptr); }

void dispatch_set_resume_origin(const char* what) {
    std::snprintf(g_resume_next, sizeof g_resume_next, "%s", what ? what : "");
}

const char* dispatch_resume_origin() {
    return g_resume_armed_at != kResumeOff && function_entries() == g_resume_armed_at + 1 ? g_resume_what : nullptr;
}

// ---- Tables and modules ----

void dispatch_install_tables(const PsxGeneratedTables* tables) {
    g_tables = tables ? tables : &kEmptyTables;
    dispatch_outcomes_invalidate();
    if (++g_lookup_epoch == 0) {  // wrapped: no slot may look current
        std::memset(g_bios_cache, 0, sizeof g_bios_cache);
        std::memset(g_game_cache, 0, sizeof g_game_cache);
        g_lookup_epoch = 1;
    }
}
const PsxGeneratedTables* dispatch_tables() { return g_tables; }

int dispatch_register_module(const CompiledModule* module) {
    if (!module || !module->info) return 0;
    g_module = module;
    g_module_info = *module->info;
    g_labels = module->labels;
    g_label_count = module->labels ? module->label_count : 0;
    dispatch_outcomes_invalidate();
    kernel_set_hle_modes(0, 0);
    return 1;
}

const CompiledModule* dispatch_active_module() { return g_module; }
const CompiledModuleInfo* dispatch_module_info() { return g_module ? &g_module_info : nullptr; }
const KernelLabel* dispatch_kernel_labels(uint64_t* count) {
    if (count) *count = g_label_count;
    return g_labels;
}

uint32_t dispatch_shell_anchor() { return g_module ? g_module_info.shell_anchor : 0; }
uint32_t dispatch_deliver_event_anchor() { return g_module ? g_module_info.deliver_event_anchor : 0; }

int dispatch_depth() { return g_dispatch.depth; }
void dispatch_set_depth(uint32_t depth) { g_dispatch.depth = int(depth); }
int dispatch_take_unwinding() {
    int was = g_dispatch.unwinding;
    g_dispatch.unwinding = 0;
    return was;
}
uint32_t dispatch_origin_get() { return g_dispatch_origin; }
void dispatch_origin_set(uint32_t origin) { g_dispatch_origin = origin; }
void dispatch_set_override_hook(DispatchOverrideFn hook) { g_dispatch.override_hook = hook; }
void dispatch_set_override_vectors_only(int vectors_only) { g_dispatch.override_vectors_only = vectors_only ? 1 : 0; }

const CompiledModule* dispatch_find_open_module() {
    for (uint32_t i = 0; g_tables->modules && i < g_tables->module_count; ++i) {
        const CompiledModule* m = g_tables->modules[i];
        if (m && m->info && m->info->open_flag) return m;
    }
    return nullptr;
}

int dispatch_has_retail_module() {
    for (uint32_t i = 0; g_tables->modules && i < g_tables->module_count; ++i) {
        const CompiledModule* m = g_tables->modules[i];
        if (m && m->info && !m->info->open_flag) return 1;
    }
    return 0;
}

void dispatch_enter(CpuContext* context, uint32_t pc) {
    if (g_module && g_module->run) g_module->run(context, pc);
}

void dispatch_enter_until(CpuContext* context, uint32_t pc, uint32_t until) {
    if (g_module && g_module->run_until) g_module->run_until(context, pc, until);
}

void dispatch_module_run(CpuContext* context, uint32_t pc) { dispatch_run(context, pc, 0); }
void dispatch_module_run_until(CpuContext* context, uint32_t pc, uint32_t until) {
    dispatch_run(context, pc, until);
}

// ---- Run loop ----

// The BIOS ROM runs only as compiled functions (the interpreter leaves
// clean code outside the game text alone): a restart there must be at the
// start of one. A return address in the middle of one, where a snapshot
// taken during the boot could stop, would end the run after its load.
int dispatch_pc_resumable(uint32_t pc) {
    if (pc == 0 || pc == kExceptionSentinel) return 0;
    const uint32_t phys = pc & kPhysMask;
    if (phys >= 0x1FC00000u && phys < 0x1FC80000u && dispatch_active_module())
        return dispatch_bios_lookup(dispatch_canonical_key(pc)) ? 1 : 0;
    return 1;
}

void cpu_run_reenter(int state) {
    g_run_loop.state = state;
    std::longjmp(g_run_loop.reentry, 1);
}

void cpu_run_thread_switch(uint32_t from_tcb, uint32_t to_tcb) {
    g_run_loop.switch_from_tcb = from_tcb;
    g_run_loop.switch_target_tcb = to_tcb;
    g_run_loop.restart_pc = 0;
    cpu_run_reenter(kRunStateThreadSwitch);
}

namespace {
uint32_t current_tcb(CpuContext* context) { return kernel_current_tcb(context); }

void run_pass(CpuContext* context) {
    uint32_t pc;
    bool note = false;
    if (g_run_loop.state == kRunStateRestart && g_run_loop.restart_pc != 0) {
        pc = g_run_loop.restart_pc;
        g_run_loop.restart_pc = 0;
        note = true;
    } else {
        uint32_t tcb = current_tcb(context);
        if (tcb && kernel_tcb_valid(context, tcb)) {
            pc = restore_context_from_tcb(context, tcb);
            if (!dispatch_pc_resumable(pc)) {
                char text[128];
                std::snprintf(text, sizeof text,
                              "scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", tcb, pc);
                cpu_fatal_report(text);
            }
        } else {
            pc = context->pc;
        }
    }
    context->pc = pc;
    g_run_loop.state = kRunStateRun;
    if (note) {
        irq_note_resume_pc(pc);
        if (g_resume_pending) g_resume_armed_at = function_entries();
    }
    g_resume_pending = false;
    dispatch_enter(context, pc);
}
}  // namespace

void cpu_run(CpuContext* context) {
    g_run_thread = pthread_self();
    crash_set_fatal_rescue(cpu_load_trial_end);
    g_run_loop.running = 1;
    g_run_loop.state = kRunStateRun;
    for (;;) {
        if (setjmp(g_run_loop.reentry) != 0) {
            g_resume_armed_at = kResumeOff;
            overlay_shadow_end();
            g_dispatch.depth = 0;
            g_dispatch.unwinding = 0;
            cpu_clock_discard_batch();
            overlay_native_call_depth = 0;
        }
        if (g_run_loop.state == kRunStateReturned || g_run_loop.state == kRunStateQuit) {
            g_run_loop.running = 0;
            return;
        }
        run_pass(context);
        // A loaded game whose restart returns has ended, whatever thread the
        // run loop would switch back to (that one belongs to the machine
        // before the load).
        char ended[64];
        std::snprintf(ended, sizeof ended, "the run returned with next pc=0x%08X", context->pc);
        cpu_load_trial_end(ended);
        uint32_t from = g_run_loop.switch_from_tcb;
        if (from && kernel_tcb_valid(context, from) && from != current_tcb(context)) {
            g_run_loop.switch_from_tcb = 0;
            kernel_set_current_tcb(context, from);
            g_run_loop.state = kRunStateThreadSwitch;
            continue;
        }
        g_run_loop.state = kRunStateReturned;
        g_run_loop.running = 0;
        return;
    }
}

void cpu_request_quit() {
    g_run_loop.quit = 1;
    if (g_run_loop.running) {
        g_run_loop.switch_target_tcb = 0;
        g_run_loop.restart_pc = 0;
        cpu_run_reenter(kRunStateQuit);
    }
}
int cpu_quit_requested() { return g_run_loop.quit; }
void cpu_clear_quit() { g_run_loop.quit = 0; }

void cpu_restart_at(uint32_t pc) {
    if (!dispatch_pc_resumable(pc)) {
        char text[96];
        std::snprintf(text, sizeof text, "savestate restore: non-dispatchable resume PC 0x%08X", pc);
        cpu_fatal_report(text);
    }
    g_run_loop.restart_pc = pc;
    g_run_loop.restart_flag = 1;
    std::memcpy(g_resume_what, g_resume_next, sizeof g_resume_what);
    g_resume_pending = g_resume_next[0] != '\0';
    g_resume_next[0] = '\0';
    irq_note_resume_pc(pc);
    // Outside the run loop there is no re-entry point to jump to; the
    // restart is left recorded for the caller.
    if (!g_run_loop.running) {
        g_run_loop.state = kRunStateRestart;
        return;
    }
    cpu_run_reenter(kRunStateRestart);
}
int cpu_restart_pending() { return g_run_loop.restart_flag; }
void cpu_clear_restart_flag() { g_run_loop.restart_flag = 0; }

// ---- BIOS dispatch ----

uint32_t dispatch_canonical_key(uint32_t pc) {
    uint32_t k = pc & kPhysMask;
    if (k < 0x800000u) k &= 0x1FFFFFu;
    if (k >= 0x1FC1E4D4u && k <= 0x1FC22B73u) k -= 0x1FC1DFD4u;
    if (in_shell_window(k)) k += 0x1FBDA500u;
    return k;
}

namespace {
const BiosDispatchEntry* bios_search(const BiosDispatchEntry* rows, uint32_t key) {
    // Half-open bounds: an empty table finds nothing.
    uint32_t lo = 0, hi = g_tables->bios_dispatch_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (rows[mid].key == key) return &rows[mid];
        if (rows[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}
}  // namespace

const BiosDispatchEntry* dispatch_bios_lookup(uint32_t key) {
    const BiosDispatchEntry* rows = g_tables->bios_dispatch;
    if (!rows) return nullptr;
    BiosLookupSlot& slot = g_bios_cache[lookup_slot(key)];
    if (slot.epoch == g_lookup_epoch && slot.key == key) return slot.row;
    const BiosDispatchEntry* row = bios_search(rows, key);
    slot = {g_lookup_epoch, key, row};
    return row;
}

namespace {

inline bool is_call_vector(uint32_t phys) { return phys == 0xA0u || phys == 0xB0u || phys == 0xC0u; }

// The four instructions of an untouched call vector (lui t0; addiu t0;
// jr t0; nop) without running them: their ticks, then t0 and the jump.
bool vector_shortcut(CpuContext* context, uint32_t pc) {
    uint32_t phys = pc & kPhysMask;
    uint32_t w0 = ram_word(phys), w1 = ram_word(phys + 4);
    if ((w0 >> 16) != 0x3C08u || (w1 >> 16) != 0x2508u) return false;
    if (ram_word(phys + 8) != 0x01000008u || ram_word(phys + 12) != 0) return false;
    psx_icache_access(context, pc);
    // Each tick's stall cycle counted here and batched once: nothing can
    // look at the clock between them.
    // Written out one by one so that each register mask is a constant and
    // its clearing folds into a store.
    LoadScoreboard* sb = &context->load_scoreboard;
    uint32_t stall = psx_scoreboard_consume(sb);
    psx_scoreboard_retire(sb, 0x100u);  // lui t0
    stall += psx_scoreboard_consume(sb);
    psx_scoreboard_retire(sb, 0x100u);  // addiu t0, t0
    stall += psx_scoreboard_consume(sb);
    psx_scoreboard_retire(sb, 0x101u);  // jr t0
    stall += psx_scoreboard_consume(sb);
    psx_scoreboard_retire(sb, 0x1u);  // nop
    if (stall != 0) psx_batch_cycles(stall);
    uint32_t t0 = (w0 << 16) + sext16(w1);
    context->gpr[8] = t0;
    context->pc = t0;
    return true;
}

bool game_text_needs_fallback(uint32_t pc) {
    uint32_t phys = pc & kPhysMask;
    if (dispatch_game_entered() && in_shell_window(phys)) return true;
    return dispatch_in_game_text(pc) && mem_needs_interp(phys);
}

// What dispatch_run decided for recent addresses: whether the interpreter
// goes first, and the BIOS row that serves the address once the kernel bless
// check has had its say. A slot stands while the epoch it was filled under
// does; dispatch_outcomes_invalidate begins a new one. Only settled answers
// are kept: a bless check that compares leaves a verdict behind, and the
// memo records the answer that verdict gives.
constexpr uint32_t kOutcomeSlots = 64;
// OutcomeSlot::route: the BIOS row's body (blessed kernel code, or code no
// bless check concerns), or the game road.
constexpr uint8_t kRouteUndecided = 0, kRouteBlessedBios = 1, kRouteBios = 2, kRouteGame = 3;
struct OutcomeSlot {
    uint32_t pc, epoch;  // epoch 0 = empty
    uint32_t key;
    int8_t interp_first;  // -1 = not decided yet
    bool bios_known, blessed;
    // Both answers at once, once they are settled and the interpreter does
    // not go first: a dispatch then tests this byte alone.
    uint8_t route;
    PsxGuestFn fn;  // the serving row's body, null when no row serves
    // The compiled game row (with a body) that verified from pc under
    // mem_verify_stamp game_stamp; null = none known.
    const GameDispatchEntry* game_row;
    uint64_t game_stamp;
};
OutcomeSlot g_outcomes[kOutcomeSlots];
uint32_t g_outcome_epoch = 1;

[[gnu::noinline]] OutcomeSlot& outcome_refill(OutcomeSlot& s, uint32_t pc) {
    s = {pc, g_outcome_epoch, 0, -1, false, false, kRouteUndecided, nullptr, nullptr, 0};
    return s;
}

inline OutcomeSlot& outcome_entry(uint32_t pc) { return g_outcomes[(pc >> 2 ^ pc >> 9) & (kOutcomeSlots - 1)]; }

inline OutcomeSlot& outcome_slot(uint32_t pc) {
    OutcomeSlot& s = outcome_entry(pc);
    if (__builtin_expect(s.pc != pc || s.epoch != g_outcome_epoch, 0)) return outcome_refill(s, pc);
    return s;
}

#ifndef NDEBUG
// Debug builds recompute every remembered answer: a stale one means a
// mutation site that does not invalidate.
void outcome_check(bool same, uint32_t pc, const char* what) {
    if (same) return;
    std::fprintf(stderr, "dispatch: remembered %s of 0x%08X is stale\n", what, pc);
    std::abort();
}
#endif

// s is pc's slot, current.
bool interp_first(OutcomeSlot& s, uint32_t pc) {
    if (s.interp_first < 0) {
        const bool first = game_text_needs_fallback(pc);
        s.interp_first = first ? 1 : 0;
        return first;
    }
#ifndef NDEBUG
    outcome_check((s.interp_first == 1) == game_text_needs_fallback(pc), pc, "interpreter-first answer");
#endif
    return s.interp_first == 1;
}

// The body of the BIOS row serving pc, null when there is none, it has no
// body or its kernel code is not blessed; *key gets the canonical key. s is
// pc's slot, current.
#ifndef NDEBUG
void bios_check(const OutcomeSlot& s, uint32_t pc) {
    const uint32_t k = dispatch_canonical_key(pc);
    const BiosDispatchEntry* row = dispatch_bios_lookup(k);
    const bool checked = row && in_kernel_keys(k);
    const int verdict = checked ? mem_kernel_bless_settled(k) : 0;
    outcome_check(k == s.key && verdict >= 0 && s.blessed == (verdict == 1) &&
                      s.fn == (!row || (checked && verdict != 1) ? nullptr : row->fn),
                  pc, "BIOS row");
}
#endif

PsxGuestFn bios_fn(const OutcomeSlot& s, uint32_t pc, uint32_t* key) {
    if (s.bios_known) {
#ifndef NDEBUG
        bios_check(s, pc);
#endif
        if (s.blessed) mem_kernel_bless_count_positive();
        *key = s.key;
        return s.fn;
    }
    const uint32_t k = dispatch_canonical_key(pc);
    const BiosDispatchEntry* row = dispatch_bios_lookup(k);
    bool blessed = false;
    if (row && in_kernel_keys(k)) {
        blessed = mem_kernel_blessed(k) != 0;
        if (!blessed) row = nullptr;
    }
    OutcomeSlot& t = outcome_slot(pc);  // the bless check may have begun an epoch
    t.key = k;
    t.fn = row ? row->fn : nullptr;
    t.blessed = blessed;
    t.bios_known = true;
    *key = k;
    return t.fn;
}

// The route s's settled answers give.
inline uint8_t route_of(const OutcomeSlot& s) { return s.fn ? (s.blessed ? kRouteBlessedBios : kRouteBios) : kRouteGame; }

// s is pc's slot, current, with both answers settled and the interpreter
// not first: records them as its route.
inline void settle_route(OutcomeSlot& s) { s.route = route_of(s); }

#ifndef NDEBUG
void route_check(const OutcomeSlot& s, uint32_t pc) {
    outcome_check(s.interp_first == 0 && s.bios_known, pc, "route's answers");
    outcome_check(!game_text_needs_fallback(pc), pc, "interpreter-first answer");
    bios_check(s, pc);
    outcome_check(s.route == route_of(s), pc, "route");
}
#endif

// The game row remembered for pc while the stamp it verified under stands;
// null otherwise. s is pc's slot, current.
inline const GameDispatchEntry* remembered_game_row(const OutcomeSlot& s, uint32_t pc) {
    // A row is never remembered under 0, the stamp of untrusted verdicts
    // (an empty slot's).
    if (s.game_stamp != mem_verify_stamp()) return nullptr;
#ifndef NDEBUG
    if (s.game_row) outcome_check(dispatch_game_verified_row(pc) == s.game_row, pc, "verified game row");
#else
    (void)pc;
#endif
    return s.game_row;
}

const GameDispatchEntry* game_row_verified_under(uint32_t pc, uint64_t stamp);

// After a fallback run that began under the outcome epoch and verify stamp
// given: the row it verified from pc, if any, is remembered in pc's slot.
[[gnu::noinline]] void remember_game_row(uint32_t pc, uint32_t epoch, uint64_t stamp) {
    OutcomeSlot& s = outcome_entry(pc);
    if (stamp == 0 || s.pc != pc || s.epoch != epoch || epoch != g_outcome_epoch) return;
    if (const GameDispatchEntry* row = game_row_verified_under(pc, stamp)) {
        s.game_row = row;
        s.game_stamp = stamp;
    }
}

inline void run_bios(CpuContext* context, PsxGuestFn fn, uint32_t k) {
    g_dispatch.last_bios_key = k;
    fn(context);
    ++g_dispatch.native_bios_calls;
}

// No BIOS row serves pc and no remembered game row does: the fallback
// (a compiled game function, the interpreter) or an unknown target.
[[gnu::noinline]] void run_game_slow(CpuContext* context, uint32_t pc, uint32_t until, uint32_t k) {
    const uint32_t epoch = g_outcome_epoch;
    const uint64_t stamp = mem_verify_stamp();
    if (dispatch_fallback(context, pc, until))
        remember_game_row(pc, epoch, stamp);
    else
        dispatch_unknown_target(context, pc, k);
}

// A dispatch whose route is not settled: each answer asked in turn, the
// interpreter's first. slot is pc's, current.
[[gnu::noinline]] void dispatch_undecided(CpuContext* context, uint32_t pc, uint32_t until, OutcomeSlot* slot) {
    const bool first = interp_first(*slot, pc);
    if (first) {
        if (dispatch_fallback(context, pc, until)) return;
        slot = &outcome_slot(pc);
    }
    uint32_t k = 0;
    const PsxGuestFn fn = bios_fn(*slot, pc, &k);
    // bios_fn left the slot current; its interpreter answer was reset if
    // the bless check began an epoch.
    if (!first && slot->interp_first == 0) settle_route(*slot);
    // Settling happens once a slot fill: the slow road, which does what a
    // remembered game row would, serves it (and keeps dispatch_fallback_game
    // to the one caller it is inlined into).
    if (fn)
        run_bios(context, fn, k);
    else
        run_game_slow(context, pc, until, k);
}

}  // namespace

void dispatch_outcomes_invalidate() {
    if (++g_outcome_epoch == 0) {  // wrapped: no slot may look current
        std::memset(g_outcomes, 0, sizeof g_outcomes);
        g_outcome_epoch = 1;
    }
}

void dispatch_run(CpuContext* context, uint32_t pc, uint32_t until) {
    const bool outermost = g_dispatch.depth == 0;
    ++g_dispatch.depth;
    const uint32_t entry_sp = context->gpr[29];
    for (;;) {
        dispatch_on_function_entry(context, pc);
        context->pc = 0;
        const uint32_t phys = pc & kPhysMask;
        const bool vector = is_call_vector(phys);
        if ((vector || !g_dispatch.override_vectors_only) && g_dispatch.override_hook &&
            g_dispatch.override_hook(context, phys)) {
            context->pc = context->gpr[31];
        } else if (!(vector && vector_shortcut(context, pc))) {
            // One look at the remembered outcome serves both questions
            // unless the fallback ran between them and may have begun an
            // epoch.
            OutcomeSlot& slot = outcome_slot(pc);
            if (const uint8_t route = slot.route; __builtin_expect(route != kRouteUndecided, 1)) {
#ifndef NDEBUG
                route_check(slot, pc);
#endif
                if (route == kRouteGame) {
                    // The remembered game row, else the slow road.
                    if (const GameDispatchEntry* row = remembered_game_row(slot, pc);
                        !(row && dispatch_fallback_game(context, pc, row)))
                        run_game_slow(context, pc, until, slot.key);
                } else {
                    if (route == kRouteBlessedBios) mem_kernel_bless_count_positive();
                    run_bios(context, slot.fn, slot.key);
                }
            } else {
                dispatch_undecided(context, pc, until, &slot);
            }
        }
        if (irq_rfe_seen) irq_return_to_check(context);

        const uint32_t next = context->pc;
        const uint32_t sp = context->gpr[29];
        const uint32_t ra = context->gpr[31];
        if (g_dispatch.unwinding) {
            if (until != 0 && same_phys(next, until) && sp == entry_sp) {
                g_dispatch.unwinding = 0;
                ++g_dispatch.unwind_hits;
                context->pc = 0;
                break;
            }
            if (outermost) {
                g_dispatch.unwinding = 0;
                ++g_dispatch.outermost_continuations;
                pc = next;
                continue;
            }
            break;
        }
        if (next != 0) {
            if (until != 0 && next == until &&
                (sp == entry_sp ||
                 (same_phys(ra, until) && in_scratchpad(entry_sp) != in_scratchpad(sp)))) {
                context->pc = 0;
                break;
            }
            pc = next;
            continue;
        }
        if (until == 0) break;
        if (sp == entry_sp && same_phys(ra, until)) break;
        ++g_dispatch.unwind_starts;
        g_dispatch.unwinding = 1;
        context->pc = ra;
        if (outermost) {
            g_dispatch.unwinding = 0;
            ++g_dispatch.outermost_continuations;
            pc = ra;
            continue;
        }
        break;
    }
    --g_dispatch.depth;
    if (outermost) {
        g_resume_armed_at = kResumeOff;
        if (until == 0) {
            irq_check_deliver(context);
        } else {
            irq_check_at_pc(context, until);
            if (same_phys(context->pc, until)) context->pc = 0;
        }
    }
}

// ---- Game dispatcher ----

int dispatch_in_game_text(uint32_t addr) {
    uint32_t p = addr & kPhysMask;
    return p >= g_tables->game_text_start && p < g_tables->game_text_end;
}

namespace {
const GameDispatchEntry* game_search(const GameDispatchEntry* rows, uint32_t key) {
    uint32_t lo = 0, hi = g_tables->game_dispatch_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint32_t k = rows[mid].addr & kPhysMask;
        if (k == key) return &rows[mid];
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// addr's slot in the game lookup cache, filled when it was not current; null
// without a game table.
[[gnu::always_inline]] inline GameLookupSlot* game_slot(uint32_t addr) {
    const GameDispatchEntry* rows = g_tables->game_dispatch;
    if (!rows) return nullptr;
    const uint32_t key = addr & kPhysMask;
    GameLookupSlot& slot = g_game_cache[lookup_slot(key)];
    if (slot.epoch != g_lookup_epoch || slot.key != key) slot = {g_lookup_epoch, key, game_search(rows, key), 0};
    return &slot;
}
}  // namespace

namespace {
// The row of addr's current lookup slot if it verified under stamp (not 0)
// and has a body; the slot is only looked at, not filled.
const GameDispatchEntry* game_row_verified_under(uint32_t addr, uint64_t stamp) {
    const uint32_t key = addr & kPhysMask;
    const GameLookupSlot& slot = g_game_cache[lookup_slot(key)];
    if (!g_tables->game_dispatch || slot.epoch != g_lookup_epoch || slot.key != key || slot.verified != stamp)
        return nullptr;
    return slot.row && slot.row->fn ? slot.row : nullptr;
}
}  // namespace

const GameDispatchEntry* dispatch_game_lookup(uint32_t addr) {
    const GameLookupSlot* slot = game_slot(addr);
    return slot ? slot->row : nullptr;
}

int dispatch_game_has_entry(uint32_t addr) { return dispatch_game_lookup(addr) != nullptr; }

namespace {
// The row's regions, or null when the row names regions outside the table.
const CodeRegion* row_regions(const GameDispatchEntry* row) {
    if (!row || row->region_count == 0 || !g_tables->code_regions) return nullptr;
    uint64_t end = uint64_t(row->region_index) + row->region_count;
    if (end > g_tables->code_region_count) return nullptr;
    return g_tables->code_regions + row->region_index;
}
}  // namespace

// A game call asks this first: a row verified before under the same stamp
// still verifies, and is taken without asking the code pages again.
const GameDispatchEntry* dispatch_game_verified_row(uint32_t addr) {
    GameLookupSlot* slot = game_slot(addr);
    const GameDispatchEntry* row = slot ? slot->row : nullptr;
    const CodeRegion* regions = row_regions(row);
    if (!regions) return nullptr;
    const uint64_t stamp = mem_verify_stamp();
    if (stamp != 0 && slot->verified == stamp) {
#ifndef NDEBUG
        if (!mem_verify_regions(regions, row->region_count, addr)) {
            std::fprintf(stderr, "dispatch: remembered verified row of 0x%08X is stale\n", addr);
            std::abort();
        }
#endif
        return row;
    }
    if (!mem_verify_regions(regions, row->region_count, addr)) return nullptr;
    slot->verified = stamp;
    return row;
}

int dispatch_game_verify(uint32_t addr) { return dispatch_game_verified_row(addr) ? 1 : 0; }

int dispatch_game_verify_region(uint32_t addr) {
    const GameDispatchEntry* row = dispatch_game_lookup(addr);
    const CodeRegion* regions = row_regions(row);
    return regions ? mem_verify_regions_all(regions, row->region_count) : 0;
}

int dispatch_game_call(CpuContext* context, uint32_t addr) {
    const GameDispatchEntry* row = dispatch_game_lookup(addr);
    const CodeRegion* regions = row_regions(row);
    if (!regions || !row->fn) return 0;
    if (!mem_verify_regions(regions, row->region_count, addr)) return 0;
    return dispatch_game_call_verified(context, addr, row);
}

int dispatch_game_call_verified(CpuContext* context, uint32_t addr, const GameDispatchEntry* row) {
    if (!row->fn) return 0;
    irq_check_once(context, addr);
    context->pc = row->resume;
    if (!cpu_vsync_wait_hook(context, addr)) row->fn(context);
    return 1;
}

// ---- Unknown targets ----

namespace {

[[noreturn]] void misaligned_report(CpuContext* c, uint32_t pc, uint32_t key) {
    // A load on trial that sent the guest here is undone, with the halt
    // named as its cause, before the halt's report says anything.
    char cause[64];
    std::snprintf(cause, sizeof cause, "dispatch to the misaligned target 0x%08X", pc);
    cpu_load_trial_end(cause);
    constexpr size_t kCap = 16 * 1024;
    static char text[kCap];
    size_t len = 0;
    append(text, kCap, &len,
           "DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
           "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n"
           "  $v0:          0x%08X\n  $a0:          0x%08X\n  $a1:          0x%08X\n"
           "  $a2:          0x%08X\n  $a3:          0x%08X\n  COP0_EPC:     0x%08X\n"
           "  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X",
           pc, pc & ~3u, key, c->pc, c->gpr[31], c->gpr[25], c->gpr[2], c->gpr[4], c->gpr[5],
           c->gpr[6], c->gpr[7], c->cop0[PSX_COP0_EPC], c->cop0[PSX_COP0_SR],
           c->cop0[PSX_COP0_CAUSE]);
    uint64_t total = dbg_dispatch_tail_total();
    int shown = total < 32 ? int(total) : 32;
    append(text, kCap, &len, "\n  dispatch_tail (last %d of %llu):\n", shown,
           static_cast<unsigned long long>(total));
    for (int i = 0; i < shown; ++i)
        append(text, kCap, &len, "    [%3d] 0x%08X\n", i,
               dbg_dispatch_tail_at(total - uint64_t(shown) + uint64_t(i)));
    uint32_t values[2] = {pc, pc & ~3u};
    for (int v = 0; v < (values[0] == values[1] ? 1 : 2); ++v) {
        append(text, kCap, &len, "\n  RAM scan for 0x%08X:\n", values[v]);
        int found = 0;
        for (uint32_t off = 0; off < kRamSize && found < 16; off += 4) {
            if (ram_word(off) == values[v]) {
                append(text, kCap, &len, "    RAM[0x%08X] = 0x%08X\n", 0x80000000u | off, values[v]);
                ++found;
            }
        }
        if (!found) append(text, kCap, &len, "    (not found in 2MB PSX RAM)\n");
    }
    std::fputs(text, stderr);
    std::fflush(stderr);
    cpu_fatal_report(text);
}

inline uint32_t op(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t sa_of(uint32_t w) { return (w >> 6) & 31; }
inline uint32_t funct(uint32_t w) { return w & 63; }
inline bool is_jr(uint32_t w, uint32_t r) { return op(w) == 0 && funct(w) == 8 && rs_of(w) == r; }

void set_reg(CpuContext* c, uint32_t r, uint32_t v) {
    if (r != 0) c->gpr[r] = v;
}

// Decodes the small stubs guest code jumps through into uncompiled places;
// true with the next pc in the context.
bool decode_trampoline(CpuContext* c, uint32_t pc) {
    uint32_t w0 = c->read32(pc), w1 = c->read32(pc + 4), w2 = c->read32(pc + 8);
    if (op(w0) == 2) {
        c->pc = ((w0 * 4) & 0x0FFFFFFFu) | (pc & 0xF0000000u);
        return true;
    }
    if (op(w0) == 0 && funct(w0) == 8) {
        c->pc = c->gpr[rs_of(w0)];
        return true;
    }
    if (op(w0) == 9 && rs_of(w0) == 0 && is_jr(w1, rt_of(w0))) {
        if (op(w2) == 9 && rs_of(w2) == 0) set_reg(c, rt_of(w2), sext16(w2));
        c->pc = sext16(w0);
        return true;
    }
    if (op(w0) == 0xF) {
        uint32_t rt = rt_of(w0);
        uint32_t value;
        if (op(w1) == 9 && rs_of(w1) == rt && rt_of(w1) == rt)
            value = (w0 << 16) + sext16(w1);
        else if (op(w1) == 0xD && rs_of(w1) == rt && rt_of(w1) == rt)
            value = (w0 << 16) | (w1 & 0xFFFF);
        else
            return false;
        if (is_jr(w2, rt)) {
            c->pc = value;
            return true;
        }
        // Jump table: sll rI2, rI, 2; addu/add rt, rt, rI2; lw rt, off(rt); jr rt.
        if (op(w2) == 0 && funct(w2) == 0 && sa_of(w2) == 2) {
            uint32_t ri = rt_of(w2), ri2 = rd_of(w2);
            uint32_t w3 = c->read32(pc + 12), w4 = c->read32(pc + 16);
            bool add = op(w3) == 0 && (funct(w3) == 0x21 || funct(w3) == 0x20) && rd_of(w3) == rt &&
                       ((rs_of(w3) == rt && rt_of(w3) == ri2) || (rs_of(w3) == ri2 && rt_of(w3) == rt));
            bool lw = op(w4) == 0x23 && rs_of(w4) == rt && rt_of(w4) == rt;
            if (add && lw) {
                uint32_t w5 = c->read32(pc + 20);
                if (w5 == 0) w5 = c->read32(pc + 24);
                if (is_jr(w5, rt)) {
                    c->pc = c->read32(value + 4 * c->gpr[ri] + sext16(w4));
                    return true;
                }
            }
        }
    }
    return false;
}

bool fail_fast_unknown() {
    static const bool on = EnvFlag{"PSX_FAIL_FAST_UNKNOWN_DISPATCH", EnvBool::OffIfZero}.get();
    return on;
}

}  // namespace

namespace {

// Guest memory as the dispatcher's stub decoding reads it, without the bus:
// RAM and its mirrors, the BIOS ROM and the scratchpad; 0 elsewhere.
uint32_t peek32(uint32_t address) {
    const uint32_t p = address & kPhysMask & ~3u;
    uint32_t v = 0;
    if (p < 0x800000u)
        std::memcpy(&v, g_mem.ram + (p & 0x1FFFFCu), 4);
    else if (p >= 0x1FC00000u && p - 0x1FC00000u < kRomSize)
        std::memcpy(&v, g_mem.rom + (p - 0x1FC00000u), 4);
    else if (in_scratchpad(p))
        std::memcpy(&v, g_mem.scratch + (p & 0x3FCu), 4);
    return v;
}

// How the fallback would end for pc: 1 it runs something, 0 it declines
// (the dispatcher goes on to an unknown target), -1 the interpreter would
// stop at its first instruction (also a decline; *check says which).
int fallback_outcome(uint32_t pc, DispatchResumeCheck* check) {
    if (const GameDispatchEntry* row = dispatch_game_verified_row(pc); row && row->fn) return 1;
    if (overlay_would_dispatch(pc)) return 1;
    if (!mem_needs_interp(pc & kPhysMask) && !dispatch_in_game_text(pc)) return 0;
    return interp_refuses_at(pc, &check->bad_pc, &check->bad_word) ? -1 : 1;
}

// One dispatch of pc by dispatch_run, judged: kResumeRuns when code runs
// there, -1 when a stub the dispatcher takes leads on (the probe's pc and
// registers then hold what it left), else the refusal. The override hook is
// left out: it serves calls it knows and passes the rest on, so nothing it
// declines is admitted by it.
constexpr int kFollows = -1;
int dispatch_outcome(CpuContext* probe, uint32_t pc, DispatchResumeCheck* check) {
    if (pc == 0 || pc == kExceptionSentinel || (pc & 3)) return kResumeNoRestartPoint;
    const uint32_t phys = pc & kPhysMask;
    if (is_call_vector(phys)) {
        const uint32_t w0 = ram_word(phys), w1 = ram_word(phys + 4);
        if ((w0 >> 16) == 0x3C08u && (w1 >> 16) == 0x2508u && ram_word(phys + 8) == 0x01000008u &&
            ram_word(phys + 12) == 0) {
            probe->pc = probe->gpr[8] = (w0 << 16) + sext16(w1);
            return kFollows;
        }
    }
    int fallback = 0;
    const bool first = game_text_needs_fallback(pc);
    if (first && (fallback = fallback_outcome(pc, check)) == 1) return kResumeRuns;
    const uint32_t key = dispatch_canonical_key(pc);
    const BiosDispatchEntry* row = dispatch_bios_lookup(key);
    bool kernel_changed = false;
    if (row && in_kernel_keys(key) && !mem_kernel_blessed(key)) {
        row = nullptr;
        kernel_changed = true;
    }
    if (row && row->fn) return kResumeRuns;
    if (!first && (fallback = fallback_outcome(pc, check)) == 1) return kResumeRuns;
    // dispatch_unknown_target's order.
    if (key == 0xE10u) return kResumeEndsRun;
    if (decode_trampoline(probe, pc)) return kFollows;
    if (fallback < 0) return kResumeInterpRefuses;
    return kernel_changed ? kResumeKernelChanged : kResumeNoCode;
}

constexpr uint32_t kMaxStubs = 8;

}  // namespace

DispatchResumeCheck dispatch_resume_check(const CpuContext* context, uint32_t pc) {
    DispatchResumeCheck check{kResumeNoRestartPoint, pc, 0, 0, 0};
    CpuContext probe{};
    if (context) probe = *context;
    probe.read32 = peek32;
    for (;;) {
        check.pc = pc;
        const int outcome = dispatch_outcome(&probe, pc, &check);
        if (outcome != kFollows) {
            check.verdict = outcome;
            return check;
        }
        if (++check.stubs > kMaxStubs) {
            check.verdict = kResumeStubsLoop;
            return check;
        }
        pc = probe.pc;
    }
}

int dispatch_pc_has_code(const CpuContext* context, uint32_t pc) {
    return dispatch_resume_check(context, pc).verdict == kResumeRuns ? 1 : 0;
}

void dispatch_unknown_target(CpuContext* context, uint32_t pc, uint32_t key) {
    if (pc == 0) {
        context->pc = 0;
        return;
    }
    if (pc == kExceptionSentinel) {
        if (irq_in_exception()) {
            context->pc = 0;
            irq_leave_exception();
        }
        ++g_dispatch.sentinel_outside_handler;
    }
    if (key == 0xE10u) {
        context->pc = 0;
        return;
    }
    if (pc & 3) misaligned_report(context, pc, key);
    if (decode_trampoline(context, pc)) return;

    uint32_t ra = context->gpr[31], a0 = context->gpr[4], a1 = context->gpr[5];
    dbg_note_unknown_dispatch(pc, key, ra, a0, a1);
    if (fail_fast_unknown()) {
        char text[512];
        std::snprintf(text, sizeof text, "no code at 0x%08X (phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X)", pc, key,
                      ra, a0, a1);
        cpu_load_trial_end(text);
        crash_write_report("fail_fast_unknown_dispatch", nullptr);
        if (dispatch_resume_origin())
            // A loaded state sent the guest here: the state is the cause
            // (cpu_fatal_report names it), not the generated code.
            std::snprintf(text, sizeof text,
                          "no code at 0x%08X (phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X) \xE2\x80\x94 see "
                          "psx_last_run_report.json",
                          pc, key, ra, a0, a1);
        else
            std::snprintf(text, sizeof text,
                          "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X "
                          "a1=0x%08X \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery "
                          "gap: if addr is BIOS ROM, seed it \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 "
                          "and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n",
                          pc, key, ra, a0, a1);
        cpu_fatal_report(text);
    }
    context->pc = 0;
}

// ---- Bail table ----

void dispatch_bail_record(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
    uint32_t frame = uint32_t(host_frame_count);
    if (!g_first_bail.set) {
        g_first_bail = {true, w1, w3, w2, w4, frame, irq_in_exception()};
    }
    uint32_t home = (w1 * 433u ^ w3 * uint32_t(-457)) & (kBailSlots - 1);
    for (uint32_t i = 0; i < 16; ++i) {
        BailSlot& s = g_bail[(home + i) & (kBailSlots - 1)];
        if (s.used && s.w1 == w1 && s.w3 == w3) {
            ++s.count;
            return;
        }
        if (!s.used) {
            s = {w1, w3, w2, w4, 1, frame, true};
            ++g_bail_distinct;
            return;
        }
    }
    ++g_bail[home].count;
}

void dispatch_bail_top(uint32_t* w1, uint32_t* w3, uint32_t* w2, uint32_t* w4, uint64_t* count,
                       uint32_t* distinct) {
    const BailSlot* best = nullptr;
    for (const BailSlot& s : g_bail)
        if (s.used && (!best || s.count > best->count)) best = &s;
    if (w1) *w1 = best ? best->w1 : 0;
    if (w3) *w3 = best ? best->w3 : 0;
    if (w2) *w2 = best ? best->w2 : 0;
    if (w4) *w4 = best ? best->w4 : 0;
    if (count) *count = best ? best->count : 0;
    if (distinct) *distinct = g_bail_distinct;
}

int dispatch_bail_first(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* frame, int* in_exception) {
    if (site_ra) *site_ra = g_first_bail.w1;
    if (wild_pc) *wild_pc = g_first_bail.w3;
    if (frame) *frame = g_first_bail.frame;
    if (in_exception) *in_exception = g_first_bail.in_exception ? 1 : 0;
    return g_first_bail.set ? 1 : 0;
}

void dispatch_bail_reset() {
    std::memset(g_bail, 0, sizeof g_bail);
    g_bail_distinct = 0;
    g_first_bail = {};
}
