#include "core/entry_hook.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/codepage.h"
#include "core/kernel.h"
#include "core/core_peers.h"
#include "core/dispatch.h"
#include "core/memory.h"
#include "debug/services/dbg.h"
#include "devices/services/cdrom_hooks.h"
#include "host/services/diag.h"
#include "mods/services/mod_hooks.h"
#include "savestate/services/savestate_hooks.h"
#include "xlate/services/xlate_hooks.h"
#include "platform/env.h"

namespace {

constexpr uint32_t kMaxArmed = 32;

struct EntryHookState {
    uint32_t entry_pc;  // physical, 0 = not armed
    int reached;
    uint32_t last_sp;
    RecentEntry recent[kRecentEntries];
    uint64_t recent_count;
    SpRingEntry sp_ring[kSpRingEntries];
    uint64_t sp_seq;
    uint64_t last_continuations;
    // Function-entry trace: the ring is large, so it exists only once
    // something is traced.
    std::unique_ptr<FnTraceEntry[]> trace;
    uint64_t trace_seq;
    int trace_all;
    int frozen;
    uint32_t armed[kMaxArmed];
    uint32_t armed_count;
};

EntryHookState g_hook;

// The switches of the hook's last steps that are nearly always off, kept as
// one word so that an entry tests them at once (beside the continuation
// count and the low-pc freeze test): nonzero sends the hook to those steps.
constexpr uint32_t kRareGameEntry = 1;  // the trigger is armed and not yet reached
constexpr uint32_t kRareTrace = 2;      // something may be traced, or the switch is unread
uint32_t g_rare = kRareTrace;

// PSX_FNTRACE_ALL, read at the first function entry: -1 until then.
int g_trace_all_env = -1;

bool trace_all_env() {
    if (g_trace_all_env < 0) {
        // Any value not beginning with '0', the empty one too.
        EnvFlag all{"PSX_FNTRACE_ALL", EnvBool::OffIfZero};
        g_trace_all_env = env_is_set(all.name) && all.get() ? 1 : 0;
    }
    return g_trace_all_env != 0;
}

// The switches set in place come first.
bool trace_selected(uint32_t pc) {
    if (g_hook.trace_all) return true;
    for (uint32_t i = 0; i < g_hook.armed_count; ++i)
        if (g_hook.armed[i] == pc) return true;
    return trace_all_env();
}

void set_rare(uint32_t bit, bool on) { g_rare = on ? g_rare | bit : g_rare & ~bit; }

// Whenever a trace switch changes; the environment's counts once it is read.
void note_trace_scope() {
    set_rare(kRareTrace, g_hook.trace_all || g_hook.armed_count != 0 || g_trace_all_env != 0);
}

void note_game_entry_scope() { set_rare(kRareGameEntry, !g_hook.reached && g_hook.entry_pc != 0); }

void fire_game_entry(CpuContext* context, uint32_t pc) {
    g_hook.reached = 1;
    note_game_entry_scope();
    dispatch_outcomes_invalidate();
    mem_clear_text_dirty();
    mem_clear_ram_head();
    cdrom_apply_speed_divisor();
    savestate_save_armed(context);
    // The one line that says the game's own code runs, the BIOS having
    // handed over to it (frames alone do not say so), once its work is done.
    std::printf("kelvane runtime: game entry reached at PC=0x%08X\n", pc);
    std::fflush(stdout);
}

}  // namespace

void dispatch_set_game_entry(uint32_t pc) {
    g_hook.entry_pc = pc & 0x1FFFFFFFu;
    g_hook.reached = 0;
    note_game_entry_scope();
    dispatch_outcomes_invalidate();
}

int dispatch_game_entered() { return g_hook.reached; }
int dispatch_game_entry_pending() { return (g_rare & kRareGameEntry) != 0; }

void dispatch_check_game_entry(CpuContext* context, uint32_t pc) {
    if (g_hook.reached || g_hook.entry_pc == 0) return;
    uint32_t phys = pc & 0x1FFFFFFFu;
    if (phys == g_hook.entry_pc ||
        (mem_text_image_armed() && dispatch_in_game_text(pc) && dispatch_game_verify(pc)))
        fire_game_entry(context, pc);
}

uint32_t interp_parity_read_word(CpuContext* context, uint32_t address) {
    return context->read32(address);
}

uint64_t interp_cycles_now() { return cpu_cycles_now(); }
uint32_t interp_frame_number() { return uint32_t(host_frame_count); }

namespace {

// The hook's last steps, in order: the continuation's bail record, the
// game-entry trigger and the function-entry trace. The hook comes here only
// when one of them may have work.
[[gnu::noinline]] void entry_rare_steps(CpuContext* context, uint32_t pc) {
    const uint32_t ra = context->gpr[31];
    const uint32_t sp = context->gpr[29];
    if (g_dispatch.outermost_continuations != g_hook.last_continuations) {
        g_hook.last_continuations = g_dispatch.outermost_continuations;
        dispatch_bail_record(g_dispatch.last_bios_key, sp, pc, ra);
    }

    if (g_rare & kRareGameEntry) dispatch_check_game_entry(context, pc);

    const int was_frozen = g_hook.frozen;
    if ((pc & 0x1FFFFFFFu) < 64) g_hook.frozen = 1;
    if (g_rare & kRareTrace) {
        const bool selected = !was_frozen && trace_selected(pc);
        trace_all_env();
        note_trace_scope();  // the environment's switch has been read now
        if (selected) {
            if (!g_hook.trace) g_hook.trace = std::make_unique<FnTraceEntry[]>(kFnTraceEntries);
            const uint32_t* g = context->gpr;
            g_hook.trace[g_hook.trace_seq & (kFnTraceEntries - 1)] = {
                interp_frame_number(), pc, ra, g[4], g[5], g[6], g[7], g[19], sp};
            ++g_hook.trace_seq;
        }
    }
}

}  // namespace

void dispatch_on_function_entry(CpuContext* context, uint32_t pc) {
    if (__builtin_expect(mod_exe_patch_due(pc), 0)) mod_apply_exe_patches(pc);

    const uint32_t ra = context->gpr[31];
    const uint32_t sp = context->gpr[29];
    RecentEntry& r = g_hook.recent[g_hook.recent_count & (kRecentEntries - 1)];
    r = {cpu_cycles_now(), pc, ra, sp};
    ++g_hook.recent_count;

    if ((sp >> 16) != (g_hook.last_sp >> 16)) {
        if (g_hook.last_sp != 0) {
            const uint32_t tcb = kernel_read_current_tcb(context);
            SpRingEntry& e = g_hook.sp_ring[g_hook.sp_seq & (kSpRingEntries - 1)];
            e = {g_hook.sp_seq, cpu_cycles_now(), g_hook.last_sp, sp, pc, ra, tcb,
                 interp_frame_number()};
            ++g_hook.sp_seq;
        }
        g_hook.last_sp = sp;
    }

    xlate_on_guest_call(context, pc);

    if (dbg_parity_enabled())
        dbg_parity_record(0, pc, ra, sp, pc, interp_parity_read_word, context);

    const uint64_t continuation = g_dispatch.outermost_continuations ^ g_hook.last_continuations;
    if (__builtin_expect((g_rare | continuation) != 0 || (pc & 0x1FFFFFC0u) == 0, 0))
        entry_rare_steps(context, pc);
}

const RecentEntry* dispatch_recent_entries(uint64_t* count) {
    if (count) *count = g_hook.recent_count;
    return g_hook.recent;
}

const SpRingEntry* dispatch_sp_ring(uint64_t* sequence) {
    if (sequence) *sequence = g_hook.sp_seq;
    return g_hook.sp_ring;
}

const FnTraceEntry* dispatch_fn_trace(uint64_t* sequence) {
    if (sequence) *sequence = g_hook.trace_seq;
    return g_hook.trace.get();
}

int dispatch_fn_trace_frozen() { return g_hook.frozen; }
void dispatch_fn_trace_set_all(int on) {
    g_hook.trace_all = on;
    note_trace_scope();
}
void dispatch_fn_trace_arm(uint32_t pc) {
    for (uint32_t i = 0; i < g_hook.armed_count; ++i)
        if (g_hook.armed[i] == pc) return;
    if (g_hook.armed_count < kMaxArmed) g_hook.armed[g_hook.armed_count++] = pc;
    note_trace_scope();
}
void dispatch_fn_trace_clear() {
    g_hook.trace_all = 0;
    g_hook.armed_count = 0;
    note_trace_scope();
}

void dispatch_fn_trace_freeze() { g_hook.frozen = 1; }
void dispatch_fn_trace_thaw() { g_hook.frozen = 0; }

void interp_fntrace_arm(uint32_t pc) {
    if (pc == 0)
        g_hook.armed_count = 0;
    else if (pc == 0xFFFFFFFFu)
        g_hook.trace_all = 1;
    else
        dispatch_fn_trace_arm(pc);
    note_trace_scope();
}
void interp_fntrace_clear() { dispatch_fn_trace_clear(); }
uint32_t interp_fntrace_armed(uint32_t* out, uint32_t max) {
    uint32_t n = 0;
    if (g_hook.trace_all && n < max) out[n++] = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < g_hook.armed_count && n < max; ++i) out[n++] = g_hook.armed[i];
    return n;
}
uint64_t interp_fntrace_count() { return g_hook.trace_seq; }
const FnTraceEntry* interp_fntrace_get(uint64_t sequence) {
    if (!g_hook.trace || sequence >= g_hook.trace_seq || g_hook.trace_seq - sequence > kFnTraceEntries) return nullptr;
    return &g_hook.trace[sequence & (kFnTraceEntries - 1)];
}
void interp_fntrace_reset() {
    g_hook.trace_seq = 0;
    g_hook.frozen = 0;
}

void dispatch_entry_hook_reset() {
    g_hook.entry_pc = 0;
    g_hook.reached = 0;
    dispatch_outcomes_invalidate();
    g_hook.last_sp = 0;
    g_hook.recent_count = 0;
    g_hook.sp_seq = 0;
    g_hook.last_continuations = 0;
    g_hook.trace.reset();
    g_hook.trace_seq = 0;
    g_hook.trace_all = 0;
    g_hook.frozen = 0;
    g_hook.armed_count = 0;
    note_trace_scope();
    note_game_entry_scope();
}
