// The trial of a load: the machine as it stood before a load is kept until
// the loaded game has run a few frames. Nothing checked before a load can
// say where its RAM leads, so a run that ends within that while (returned,
// halted, tripped) is taken back: the old machine goes on where it stood.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/irq.h"
#include "devices/cdrom.h"
#include "host/services/diag.h"
#include "savestate/savestate.h"

namespace {

struct Trial {
    bool active = false;
    uint8_t* before = nullptr;
    size_t size = 0;
    uint32_t pc = 0;
    uint64_t frame = 0;
    std::string what;
    CpuContext* ctx = nullptr;
    LoadTrialCalls calls{};
} g_trial;

// Ends the trial without a put-back; the load is kept.
void keep() {
    const auto kept = g_trial.calls.kept;
    std::free(g_trial.before);
    g_trial = Trial{};
    cpu_set_load_trial_hook(nullptr);
    if (kept) kept();
}

bool within() { return host_frame_count - g_trial.frame < kLoadTrialFrames; }

uint32_t on_end(const char* ended_by) {
    if (!g_trial.active) return 0;
    if (!within()) {
        keep();
        return 0;
    }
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
    std::string why = ended_by;
    why = why.substr(0, why.find('\n'));
    std::fprintf(stderr,
                 "%s \xE2\x80\x94 the loaded game ended within its first %" PRIu64
                 " frames (%s); the game goes on as it was before the load\n",
                 t.what.c_str(), kLoadTrialFrames, why.c_str());
    std::fflush(stderr);
    return t.pc;
}

}  // namespace

void savestate_trial_begin(CpuContext* ctx, uint32_t resume_before, const char* what, LoadTrialCalls calls) {
    savestate_trial_keep();
    size_t size = 0;
    uint8_t* before = savestate_take_machine_before_load(&size);
    if (!before || !ctx || !resume_before) {
        std::free(before);
        return;
    }
    g_trial.active = true;
    g_trial.before = before;
    g_trial.size = size;
    g_trial.pc = resume_before;
    g_trial.frame = host_frame_count;
    g_trial.what = what ? what : "";
    g_trial.ctx = ctx;
    g_trial.calls = calls;
    cpu_set_load_trial_hook(on_end);
}

void savestate_trial_tick() {
    if (g_trial.active && !within()) keep();
}

bool savestate_trial_active() { return g_trial.active; }

void savestate_trial_keep() {
    if (g_trial.active) keep();
}
