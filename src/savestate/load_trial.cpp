// The trial of a load: the machine as it stood before a load is kept until
// the loaded game has shown that it goes on. Nothing checked before a load
// can say where its RAM and registers lead, so a run that ends within the
// trial (returned, halted, tripped), or a game that stops there (frozen,
// spinning, stuck in a handler), is taken back: the old machine goes on
// where it stood.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/irq.h"
#include "core/memory.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "host/services/diag.h"
#include "psx_runtime.h"
#include "savestate/savestate.h"

namespace {

using Rule = LoadGoesOnRule;

// What the game does on its own account, counted where it reaches a device
// and changes something: a change in any is work. GP0 NOPs, a repeat of
// the environment in force, and pad or card bytes that no selected device
// answers are the writes of a stuck loop as well as of a game.
struct Work {
    uint64_t gp0_work, sectors, sio_answered;
    bool operator!=(const Work& o) const {
        return gp0_work != o.gp0_work || sectors != o.sectors || sio_answered != o.sio_answered;
    }
};

Work work_now() { return {gpu_gp0_work_count(), cdrom_state().counters.data_ready, sio_answered_byte_count()}; }

struct Trial {
    bool active = false;
    uint8_t* before = nullptr;
    size_t size = 0;
    uint32_t pc = 0;
    std::string what;
    CpuContext* ctx = nullptr;
    LoadTrialCalls calls{};
    // What the trial has looked at, from the load on.
    uint64_t begin_frame = 0, begin_cycles = 0;
    uint64_t frame = 0, frame_cycles = 0, frame_play_ms = 0;  // the last vertical blank seen
    Work work{};
    uint64_t work_cycles = 0, work_play_ms = 0;  // the last work seen
    uint64_t work_acks = 0;                      // vertical blanks served by then
    uint64_t play_ms = 0, look_ms = 0;
} g_trial;

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// One look at the loaded game: its clock, its frames, its work, and the
// play since the last look.
void look() {
    Trial& t = g_trial;
    const uint64_t now = savestate_now_ms(), cycles = cpu_cycles_now();
    const uint64_t gap = since(now, t.look_ms);
    if (gap <= Rule::kPauseMs) t.play_ms += gap;
    t.look_ms = now;
    if (host_frame_count != t.frame) {
        t.frame = host_frame_count;
        t.frame_cycles = cycles;
        t.frame_play_ms = t.play_ms;
    }
    const Work w = work_now();
    if (w != t.work) {
        t.work = w;
        t.work_cycles = cycles;
        t.work_play_ms = t.play_ms;
        t.work_acks = g_mem.vblank_acks;
    }
}

LoadTrialSeen seen_now() {
    const Trial& t = g_trial;
    const uint64_t cycles = cpu_cycles_now();
    return {since(cycles, t.begin_cycles), since(cycles, t.frame_cycles), since(cycles, t.work_cycles),
            since(t.play_ms, t.work_play_ms)};
}

double seconds(uint64_t cycles) { return double(cycles) / double(Rule::kClockHz); }

// Which sign of a stopped game was seen.
std::string stop_sign(const LoadTrialSeen& s) {
    char text[320];
    // A handler that runs on holds the vertical blank back: that is what
    // stopped, whichever measure ran out first.
    if (s.cycles_no_frame >= Rule::kStillCycles || irq_in_exception()) {
        std::snprintf(text, sizeof text, "no vertical blank came for %.1f s of its clock (%.1f s of play)%s",
                      seconds(s.cycles_no_frame), double(since(g_trial.play_ms, g_trial.frame_play_ms)) / 1000.0,
                      irq_in_exception() ? ": an exception handler never returned" : "");
    } else {
        const CpuContext* c = g_trial.ctx;
        std::snprintf(text, sizeof text,
                      "it drew nothing and took no disc sector and no pad or card byte for %.1f s of its clock "
                      "(%.1f s of play); its vertical blank was served %" PRIu64
                      " times in that while (SR=0x%08X, I_MASK=0x%08X)",
                      seconds(s.cycles_no_work), double(s.play_ms_no_work) / 1000.0,
                      since(g_mem.vblank_acks, g_trial.work_acks), c ? c->cop0[PSX_COP0_SR] : 0u, irq_get_mask());
    }
    return text;
}

// Ends the trial without a put-back; the load is kept.
void keep() {
    const auto kept = g_trial.calls.kept;
    std::free(g_trial.before);
    g_trial = Trial{};
    cpu_set_load_trial_hook(nullptr);
    if (kept) kept();
}

// Puts the machine from before the load back and says why in one line
// ("<what> — the loaded game <how>; the game goes on as it was before the
// load"); the pc to restart the guest at.
uint32_t undo(const std::string& how) {
    Trial t = std::move(g_trial);
    g_trial = Trial{};
    cpu_set_load_trial_hook(nullptr);
    if (t.calls.undone) t.calls.undone();
    savestate_restore_machine(t.before, t.size, t.ctx);
    std::free(t.before);
    // The copy holds the context as the safe point had it; the guest goes on
    // at the resume pc a save taken there would have.
    t.ctx->pc = t.pc;
    cpu_clock_reset_after_load(t.ctx);
    irq_reset_after_load();
    cdrom_arm_post_load_boost();
    if (savestate_host_hooks().after_state_load) savestate_host_hooks().after_state_load();
    dispatch_set_resume_origin(nullptr);
    std::fprintf(stderr, "%s \xE2\x80\x94 the loaded game %s; the game goes on as it was before the load\n",
                 t.what.c_str(), how.c_str());
    std::fflush(stderr);
    return t.pc;
}

// "1 frame", "12 frames".
std::string frames_since_load() {
    const uint64_t n = since(host_frame_count, g_trial.begin_frame);
    return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

// The core's call: a road by which the run ends (`ended_by`), or, with
// null, a look from where the guest may be stuck (a handler that holds the
// vertical blank back).
uint32_t on_trial_call(const char* ended_by) {
    if (!g_trial.active) return 0;
    look();
    const LoadTrialVerdict v = savestate_trial_verdict(seen_now());
    if (v == kLoadKept) {
        keep();
        return 0;
    }
    char how[64];
    if (ended_by) {
        std::string why = ended_by;
        why = why.substr(0, why.find('\n'));
        std::snprintf(how, sizeof how, "ended %s after the load (", frames_since_load().c_str());
        return undo(how + why + ")");
    }
    if (v != kLoadStopped) return 0;
    const std::string sign = stop_sign(seen_now());
    std::snprintf(how, sizeof how, "stopped %s after the load: ", frames_since_load().c_str());
    return undo(how + sign);
}

}  // namespace

LoadTrialVerdict savestate_trial_verdict(const LoadTrialSeen& s) {
    if (s.cycles_no_frame >= Rule::kStillCycles || s.cycles_no_work >= Rule::kStillCycles ||
        s.play_ms_no_work >= Rule::kStillPlayMs)
        return kLoadStopped;
    return s.cycles_run >= Rule::kTrialCycles ? kLoadKept : kLoadOnTrial;
}

void savestate_trial_begin(CpuContext* ctx, uint32_t resume_before, const char* what, LoadTrialCalls calls) {
    savestate_trial_keep();
    size_t size = 0;
    uint8_t* before = savestate_take_machine_before_load(&size);
    if (!before || !ctx || !resume_before) {
        std::free(before);
        return;
    }
    Trial& t = g_trial;
    t.active = true;
    t.before = before;
    t.size = size;
    t.pc = resume_before;
    t.what = what ? what : "";
    t.ctx = ctx;
    t.calls = calls;
    t.begin_frame = t.frame = host_frame_count;
    t.begin_cycles = t.frame_cycles = t.work_cycles = cpu_cycles_now();
    t.work = work_now();
    t.work_acks = g_mem.vblank_acks;
    t.look_ms = savestate_now_ms();
    cpu_set_load_trial_hook(on_trial_call);
}

void savestate_trial_tick() {
    if (!g_trial.active) return;
    look();
    switch (savestate_trial_verdict(seen_now())) {
    case kLoadKept: keep(); break;
    // Undone from the core's side, where the guest can be restarted.
    case kLoadStopped: cpu_load_trial_poll(); break;
    case kLoadOnTrial: break;
    }
}

bool savestate_trial_active() { return g_trial.active; }

void savestate_trial_keep() {
    if (g_trial.active) keep();
}
