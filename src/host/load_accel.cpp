/*
 * Decides once per frame whether the host runs accelerated, and gives the debug commands access to
 * that decision. load_accel_frame samples the drive and passes the result to load_accel_step,
 * which updates the one shared gate and logs changes. The setters and the reset act on the same
 * gate, so a debug command's switch takes effect at the next frame. The FMV values are only stored
 * here for reporting.
 */
#include "host/load_accel.h"

#include <string>

#include "core/entry_hook.h"
#include "debug/dbg_cmd_devices.h"
#include "devices/cdrom.h"
#include "host/audio.h"
#include "host/diag_rings.h"
#include "host/host_state.h"
#include "host/present_diag.h"

namespace {

constexpr int kLoadingFramesMax = 1048576;
constexpr int kLoadingAfter = 4;

LoadAccel g_accel_gate;

struct FmvValues {
    int total_table = 0, movie_id = 0, no_xa_hold = 0;
    bool have_path = false;
    std::string path;
} g_fmv;

}  // namespace

bool load_accel_step(LoadAccel& a, bool loading, bool reading, bool in_selfcheck, bool boot_skip) {
    bool accelerated = false;
    if (!a.enabled || in_selfcheck) {
        a.loading_frames = 0;
        a.countdown = 0;
    } else if (loading) {
        if (a.loading_frames < kLoadingFramesMax) ++a.loading_frames;
        // With the default 6 release frames, a 10-frame load accelerates from its frame 4 through
        // the 6 frames after it, 4 to 16. A load that resumes while the countdown runs accelerates
        // at once, without waiting for four frames again.
        if (a.loading_frames >= kLoadingAfter || a.countdown > 0) {
            accelerated = true;
            a.countdown = a.release_frames;
        }
    } else {
        a.loading_frames = 0;
        if (a.countdown > 0) {
            --a.countdown;
            accelerated = true;
        }
    }
    // Comes after the gate's own logic, so it works with the gate disabled and leaves the
    // countdown alone: no release frames follow a boot skip.
    if (boot_skip) accelerated = true;
    if (accelerated) ++a.accelerated_frames;
    const uint8_t now[3] = {uint8_t(reading), uint8_t(loading), uint8_t(accelerated)};
    // loading_frames is not compared, or a long load would push an entry every frame. have_last
    // makes the first frame push even when all three flags are 0.
    if (!a.have_last || now[0] != a.last[0] || now[1] != a.last[1] || now[2] != a.last[2]) {
        frame_transition_push(now[0], now[1], now[2], uint32_t(a.loading_frames));
        a.last[0] = now[0];
        a.last[1] = now[1];
        a.last[2] = now[2];
        a.have_last = true;
    }
    return accelerated;
}

bool load_accel_frame(bool in_selfcheck, bool boot_skip) {
    // Before the game is entered loading stays false, whatever the drive does; reading is still
    // passed on and recorded.
    const bool loading = dispatch_game_entered() && (cdrom_busy() || cdrom_post_load_boost_active());
    return load_accel_step(g_accel_gate, loading, cdrom_reading_data() != 0, in_selfcheck, boot_skip);
}

void load_accel_set_enabled(bool on) { g_accel_gate.enabled = on; }
bool load_accel_enabled() { return g_accel_gate.enabled; }
uint64_t load_accel_frames() { return g_accel_gate.accelerated_frames; }
int load_accel_multiplier() { return g_accel_gate.multiplier; }

void load_accel_reset() {
    // What a plug-in or a debug command chose stays; the gate's run state goes.
    const LoadAccel chosen = g_accel_gate;
    // Also clears the accelerated-frame total and have_last, so the next step records an entry
    // even if nothing changed.
    g_accel_gate = LoadAccel{};
    g_accel_gate.enabled = chosen.enabled;
    g_accel_gate.multiplier = chosen.multiplier;
    g_accel_gate.release_frames = chosen.release_frames;
}

void load_accel_configure(int multiplier, int release_frames) {
    g_accel_gate.multiplier = multiplier;
    g_accel_gate.release_frames = release_frames;
}

void host_set_fmv_values(int total_table, int movie_id, int no_xa_hold, const char* config_path) {
    g_fmv.total_table = total_table;
    g_fmv.movie_id = movie_id;
    g_fmv.no_xa_hold = no_xa_hold;
    // Keeps a null path distinct from an empty one, which the string alone cannot do.
    g_fmv.have_path = config_path != nullptr;
    g_fmv.path = config_path ? config_path : "";
}

void host_install_debug_device_hooks() {
    DbgDeviceHostHooks h{};
    h.fmv_state = [](int* auto_skip, int* total_table, int* movie_id, int* no_xa_hold, const char** path) {
        if (auto_skip) *auto_skip = g_host_settings.auto_skip_fmv ? 1 : 0;
        if (total_table) *total_table = g_fmv.total_table;
        if (movie_id) *movie_id = g_fmv.movie_id;
        if (no_xa_hold) *no_xa_hold = g_fmv.no_xa_hold;
        // The pointer refers to g_fmv's own string and can dangle after the next
        // host_set_fmv_values.
        if (path) *path = g_fmv.have_path ? g_fmv.path.c_str() : nullptr;
    };
    h.turbo_loads = [] { return load_accel_enabled() ? 1 : 0; };
    h.set_turbo_loads = [](int on) { load_accel_set_enabled(on != 0); };
    h.turbo_frames = [] { return load_accel_frames(); };
    h.turbo_audio_sink = [] { return audio_turbo_sink_enabled() ? 1 : 0; };
    h.set_turbo_audio_sink = [](int on) { audio_set_turbo_sink_enabled(on != 0); };
    h.turbo_audio_sink_active = [] { return audio_turbo_sink_active() ? 1 : 0; };
    h.discarded_spu_frames = [] { return audio_discarded_frames(); };
    h.transition_count = [] { return frame_transition_count(); };
    h.transition_read = [](uint64_t seq, DbgLoadTransition* out) {
        TransitionRingEntry e;
        if (!frame_transition_read(seq, &e)) return false;
        *out = DbgLoadTransition{e.frame, e.ticks, e.reading, e.loading, e.accelerating, e.loading_frames};
        return true;
    };
    h.audio_stats = audio_stats;
    h.card_read_ring = diag_card_read_ring;
    h.card_read_reset = diag_card_read_reset;
    h.card_write_ring = diag_card_write_ring;
    h.card_write_reset = diag_card_write_reset;
    dbg_set_device_host_hooks(&h);
}
