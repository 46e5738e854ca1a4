// Rewind: settings, the capture every few frames at a safe point, the
// thumbnail list, the view's input and fade, and the load of a chosen
// snapshot (which throws away every newer one).
#include "savestate/rewind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/irq.h"
#include "core/kernel.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"
#include "savestate/services/safepoint_hooks.h"

namespace {

// Snapshots the whole machine into a keyed ring every few frames and takes the player back to one
// picked from a strip of thumbnails. rewind_frame_tick counts frames and marks a capture as due;
// rewind_service_run, installed as a safe-point hook, then performs it, or performs the load the
// view has staged. The frame number is the key that ties a ring entry to its thumbnail. A load is
// put on trial first, and newer snapshots go once it is kept. Settings live in g_set, run and view
// in g_rw, whose buffers last from a successful rewind_init to rewind_shutdown.
constexpr int kThumbPixels = kRewindThumbW * kRewindThumbH;
constexpr uint32_t kFadeMs = 180, kRepeatFirstMs = 280, kRepeatMs = 70;

// The given_ fields hold what the setters asked for, the plain ones what is in force after
// resolve(). A later setter call replaces an interval or depth taken from the environment, but not
// the enabled switch.
struct RewindSettings {
    bool resolved = false;
    bool env_switch = false;  // PSX_REWIND set: the enabled switch is its
    int enabled = 0, given_enabled = 0;
    int interval = 15, given_interval = 15;
    int fmv_interval = 4;
    int depth = 50, given_depth = 50;
} g_set;

struct RewindThumb {
    uint32_t key;
    uint32_t pixels[kThumbPixels];
};

struct RewindRun {
    int active = 0;
    RewindRing* ring = nullptr;
    uint32_t bios_word = 0, entry_word = 0;
    uint32_t frame = 0;
    // -1 means no capture yet, which makes the first frame tick ask for one; the 64-bit type keeps
    // -1 apart from any frame number.
    int64_t last_capture = -1;
    int capture_due = 0;
    RewindThumb* thumbs = nullptr;  // oldest first
    // Mirrors thumbs index for index, so a key search need not step over 49152-byte pictures.
    uint32_t* keys = nullptr;
    int thumb_count = 0, thumb_cap = 0;
    // View.
    int open = 0, selection = 0, strip_dirty = 1;
    // +1 fades in, -1 fades out, 0 is settled.
    int fade_dir = 0;
    // 0 means not stamped yet; the next rewind_fade_tick fills it in.
    uint32_t fade_start = 0;
    float alpha = 0.0f;
    bool prev[4] = {};
    int held = 0;
    uint32_t next_repeat = 0;
    // Staged by the view and consumed by rewind_service_run at the next safe point.
    int load_selected = 0;
    uint32_t load_key = 0;
} g_rw;

std::vector<uint32_t> g_strip;

// The timeline a loaded snapshot leaves behind is settled when its trial
// passes: until then the newer snapshots stay, so an undone load leaves
// the ring as it was.
struct LoadOnTrial {
    bool active;
    uint32_t key;
    uint32_t frame;
    int64_t last_capture;
} g_on_trial;

// A variable set to nothing counts as unset.
const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

long env_long(const char* v) { return std::strtol(v, nullptr, 10); }

// The comparison is strict, so a tie goes to the earlier, smaller value: an interval of 10 is 2
// away from both 8 and 12 and becomes 8.
int snap_to(int n, const int* allowed, int count) {
    int best = allowed[0];
    for (int i = 1; i < count; ++i) {
        const long d = std::labs(long(n) - allowed[i]), bd = std::labs(long(n) - best);
        if (d < bd) best = allowed[i];
    }
    return best;
}

// Runs once, on the first read of a setting; environment values win over the given ones. Setters
// called before that only feed this step.
void resolve() {
    if (g_set.resolved) return;
    g_set.resolved = true;
    if (const char* v = env_value("PSX_REWIND")) {
        g_set.env_switch = true;
        g_set.enabled = v[0] != '0';
    } else {
        g_set.enabled = g_set.given_enabled;
    }
    int interval = g_set.given_interval;
    if (const char* v = env_value("PSX_REWIND_INTERVAL")) {
        const long n = env_long(v);
        // Clamped here, then snapped below: 0 becomes 1 and stays 1, while -5 becomes 60 and ends
        // up as 15.
        interval = n == 0 ? 1 : (n < 0 || n > 60) ? 60 : int(n);
    }
    g_set.interval = rewind_snap_interval(interval);
    g_set.fmv_interval = 4;
    if (const char* v = env_value("PSX_REWIND_FMV_INTERVAL")) {
        const long n = env_long(v);
        g_set.fmv_interval = n == 0 ? 1 : (n < 0 || n > 16) ? 16 : int(n);
    }
    int depth = g_set.given_depth;
    if (const char* v = env_value("PSX_REWIND_DEPTH")) {
        const long n = env_long(v);
        depth = (n < 0 || n > 200) ? 200 : n < 4 ? 4 : int(n);
    }
    g_set.depth = rewind_snap_depth(depth);
}

void toast(const char* text, int ms) {
    if (savestate_host_hooks().toast) savestate_host_hooks().toast(text, ms);
}

// No clock is at hand here, so the start time is left for the next tick to stamp.
void start_fade(int dir) {
    g_rw.fade_dir = dir;
    g_rw.fade_start = 0;
}

void close_view() {
    g_rw.open = 0;
    start_fade(-1);
}

void free_run() {
    // Settled before anything is freed, because keeping the load runs load_kept, which walks the
    // ring and the thumbnail arrays.
    if (g_on_trial.active) savestate_trial_keep();
    rewind_ring_free(g_rw.ring);
    std::free(g_rw.thumbs);
    std::free(g_rw.keys);
    g_rw = RewindRun{};
}

// Stops at either end rather than wrapping round, so the selection stays a valid index while there
// are thumbnails.
void select_step(int step) {
    if (g_rw.thumb_count == 0) return;
    int s = g_rw.selection + step;
    if (s < 0) s = 0;
    if (s > g_rw.thumb_count - 1) s = g_rw.thumb_count - 1;
    g_rw.selection = s;
    g_rw.strip_dirty = 1;
}

// The record for `key`, appended (dropping the oldest when full) unless it
// exists; it becomes the selection when new.
RewindThumb* thumb_slot(uint32_t key) {
    for (int i = 0; i < g_rw.thumb_count; ++i)
        if (g_rw.keys[i] == key) return &g_rw.thumbs[i];
    // The ring has the same capacity and evicts its smallest key. Frame keys grow, so index 0 here
    // is that same snapshot and the two lists stay in step.
    if (g_rw.thumb_count == g_rw.thumb_cap) {
        std::memmove(g_rw.thumbs, g_rw.thumbs + 1, sizeof(RewindThumb) * size_t(g_rw.thumb_count - 1));
        std::memmove(g_rw.keys, g_rw.keys + 1, sizeof(uint32_t) * size_t(g_rw.thumb_count - 1));
        --g_rw.thumb_count;
    }
    const int i = g_rw.thumb_count++;
    g_rw.thumbs[i].key = key;
    g_rw.keys[i] = key;
    g_rw.selection = i;
    return &g_rw.thumbs[i];
}

// Every snapshot newer than `key` goes, with its thumbnail.
void drop_after(uint32_t key) {
    rewind_ring_drop_after(g_rw.ring, key);
    int kept = 0;
    // Compacts in place, keeping the order. With keys 15, 30, 45, 60 and a limit of 30, two remain
    // and a selection of 3 moves to 1.
    for (int i = 0; i < g_rw.thumb_count; ++i) {
        if (g_rw.keys[i] > key) continue;
        if (kept != i) {
            g_rw.thumbs[kept] = g_rw.thumbs[i];
            g_rw.keys[kept] = g_rw.keys[i];
        }
        ++kept;
    }
    g_rw.thumb_count = kept;
    if (g_rw.selection > kept - 1) g_rw.selection = kept > 0 ? kept - 1 : 0;
    g_rw.strip_dirty = 1;
}

void load_kept() {
    g_on_trial.active = false;
    drop_after(g_on_trial.key);
}

// The ring and thumbnails were not touched during the trial, so putting back the old frame count
// is enough to make them fit the timeline again.
void load_undone() {
    g_on_trial.active = false;
    g_rw.frame = g_on_trial.frame;
    g_rw.last_capture = g_on_trial.last_capture;
    g_rw.capture_due = 0;
    toast("Rewind load failed", 1800);
}

// Applies the selected snapshot; the resume PC when the guest is to restart
// there, else 0.
uint32_t perform_load(CpuContext* ctx, uint32_t key, uint32_t hint) {
    // An earlier load still on trial is kept before this one is judged.
    savestate_trial_keep();
    uint64_t size = 0;
    // The blob still belongs to the ring, so nothing may put or drop entries before it has been
    // applied.
    const uint8_t* blob = rewind_ring_find(g_rw.ring, key, &size);
    if (!blob) return 0;
    // Picked while ctx still describes the running machine, since the apply overwrites it. Without
    // a usable pc it is 0, and then no trial starts.
    uint32_t before = savestate_choose_resume_pc(ctx, hint);
    if (!irq_resume_pc_safe(before)) before = 0;
    // A snapshot whose resume pc cannot go on is refused before it replaces
    // the running machine.
    if (!savestate_apply_blob(blob, size_t(size), g_rw.bios_word, g_rw.entry_word, ctx)) return 0;
    const uint32_t pc = ctx->pc;
    // Has to save the old counters before the next lines overwrite them, and be in place before
    // the trial can call back.
    g_on_trial = LoadOnTrial{true, key, g_rw.frame, g_rw.last_capture};
    // Counting goes on from the snapshot: after loading frame 600 at an interval of 15, the next
    // capture falls due at 615.
    g_rw.frame = key;
    g_rw.last_capture = key;
    g_rw.capture_due = 0;
    cpu_clock_reset_after_load(ctx);
    irq_reset_after_load();
    cdrom_arm_post_load_boost();
    if (savestate_host_hooks().after_state_load) savestate_host_hooks().after_state_load();
    toast("Rewind loaded", 1200);
    char origin[64];
    std::snprintf(origin, sizeof origin, "the rewind snapshot of frame %u", key);
    dispatch_set_resume_origin(origin);
    char what[96];
    std::snprintf(what, sizeof what, "kelvane: rewind LOAD FAILED for the snapshot of frame %u", key);
    savestate_trial_begin(ctx, before, what, LoadTrialCalls{load_undone, load_kept});
    // Without a way back the load is kept at once.
    if (!savestate_trial_active()) load_kept();
    return pc;
}

void service_hook(CpuContext* ctx, uint32_t hint) { rewind_service_run(ctx, hint); }

}  // namespace

// ---- settings --------------------------------------------------------------

int rewind_snap_interval(int n) {
    static const int kAllowed[] = {1, 4, 8, 12, 15};
    return snap_to(n, kAllowed, 5);
}

int rewind_snap_depth(int n) {
    static const int kAllowed[] = {50, 100, 150, 200};
    return snap_to(n, kAllowed, 4);
}

// Allocates and frees nothing: the buffers come from rewind_init, so switching on has no effect on
// a run that was started with rewind off. The result is the stored wish, which PSX_REWIND may
// overrule.
int rewind_set_enabled(int on) {
    g_set.given_enabled = on ? 1 : 0;
    if (g_set.resolved && !g_set.env_switch) g_set.enabled = g_set.given_enabled;
    return g_set.given_enabled;
}

int rewind_set_interval(int n) {
    g_set.given_interval = rewind_snap_interval(n);
    if (g_set.resolved) g_set.interval = g_set.given_interval;
    return g_set.given_interval;
}

// A ring already allocated keeps its size; the new depth counts from the next rewind_init.
int rewind_set_depth(int n) {
    g_set.given_depth = rewind_snap_depth(n);
    if (g_set.resolved) g_set.depth = g_set.given_depth;
    return g_set.given_depth;
}

int rewind_enabled() {
    resolve();
    return g_set.enabled;
}
// The comma operator makes resolve() finish before the field is read.
uint32_t rewind_interval() { return (resolve(), uint32_t(g_set.interval)); }
uint32_t rewind_fmv_interval() { return (resolve(), uint32_t(g_set.fmv_interval)); }
uint32_t rewind_depth() { return (resolve(), uint32_t(g_set.depth)); }
void rewind_reset_settings() { g_set = RewindSettings{}; }

// ---- run time --------------------------------------------------------------

void rewind_init(uint32_t bios_word, uint32_t entry_word) {
    if (!rewind_enabled()) return;
    // Releases an earlier run, so frame count, thumbnails and view start afresh.
    rewind_shutdown();
    const uint32_t depth = rewind_depth();
    g_rw.bios_word = bios_word;
    g_rw.entry_word = entry_word;
    g_rw.ring = rewind_ring_new(depth);
    g_rw.thumbs = static_cast<RewindThumb*>(std::calloc(depth, sizeof(RewindThumb)));
    g_rw.keys = static_cast<uint32_t*>(std::calloc(depth, sizeof(uint32_t)));
    // One failed allocation gives up the others too; free_run copes with the null ones.
    if (!g_rw.ring || !g_rw.thumbs || !g_rw.keys) {
        free_run();
        std::fprintf(stderr, "kelvane: rewind alloc failed \xe2\x80\x94 disabled\n");
        g_set.enabled = 0;
        return;
    }
    g_rw.thumb_cap = int(depth);
    g_rw.active = 1;
    // The seconds are interval times depth at 60 frames a second: 15 * 50 / 60 gives 12.5.
    std::fprintf(stderr, "kelvane: rewind on (interval=%u fmv=%u depth=%u ~%.1fs) \xe2\x80\x94 F8 / View / L3\n",
                 rewind_interval(), rewind_fmv_interval(), depth, rewind_interval() * depth / 60.0);
}

void rewind_shutdown() {
    free_run();
    g_strip.clear();
    // Clearing alone would keep the 450560 bytes of pixels allocated.
    g_strip.shrink_to_fit();
}

int rewind_active() { return g_rw.active; }
int rewind_capture_due() { return g_rw.capture_due; }

void rewind_frame_tick() {
    // Frames shown while the view is open are not counted, so browsing does not age the snapshots.
    if (!rewind_enabled() || !g_rw.active || g_rw.open) return;
    ++g_rw.frame;
    uint32_t interval = rewind_interval();
    // During video or streamed audio the shorter of the two intervals applies, so an ordinary
    // interval of 1 is not stretched to 4.
    if (gpu_is_24bit() || mdec_used_within(8) || cdrom_xa_stream_active())
        interval = interval < rewind_fmv_interval() ? interval : rewind_fmv_interval();
    // The flag stays up until a safe point can serve it. Due at 615 but captured at 618, the
    // snapshot gets key 618 and the next is due at 633.
    if (g_rw.last_capture < 0 || g_rw.frame - uint32_t(g_rw.last_capture) >= interval) g_rw.capture_due = 1;
}

void rewind_service_run(CpuContext* ctx, uint32_t hint) {
    // Comes before the enabled check because the trial may belong to a slot load, and has to end
    // even with rewind off.
    savestate_trial_tick();
    if (!rewind_enabled() || !g_rw.active) return;
    if (g_rw.load_selected) {
        const uint32_t key = g_rw.load_key;
        // Cleared before the attempt, so a refused load is not tried again at each safe point.
        g_rw.load_selected = 0;
        close_view();
        if (!ctx) return;
        if (!kernel_hle_scheduler_on()) {
            std::fprintf(stderr, "kelvane: rewind load needs HLE scheduler\n");
            return;
        }
        if (const uint32_t pc = perform_load(ctx, key, hint)) cpu_restart_at(pc);
        return;
    }
    // Captures wait for a snapshot's trial: their frames would meet the
    // newer snapshots still kept for an undo.
    if (g_rw.capture_due && !g_rw.open && !g_on_trial.active) rewind_capture(ctx, hint);
}

int rewind_capture(CpuContext* ctx, uint32_t hint) {
    if (!ctx || !g_rw.active) return 0;
    const uint32_t key = g_rw.frame;
    const uint32_t pc = savestate_choose_resume_pc(ctx, hint);
    // Leaves capture_due set, so the next safe point tries again with another pc.
    if (!pc || !irq_resume_pc_safe(pc)) return 0;
    // The stored state must resume at the chosen pc, while the live context goes on unchanged.
    CpuContext copy = *ctx;
    copy.pc = pc;
    uint8_t* blob = nullptr;
    size_t size = 0;
    bool stored = false;
    if (savestate_write_memory(&copy, g_rw.bios_word, g_rw.entry_word, &blob, &size) && blob && size) {
        // The sink grows in steps; keep only what the state holds.
        if (void* tight = std::realloc(blob, size)) blob = static_cast<uint8_t*>(tight);
        // From here the ring owns the blob, even when it cannot store it, so there is no free on
        // this path.
        stored = rewind_ring_put(g_rw.ring, key, blob, size) != 0;
    } else {
        std::free(blob);
    }
    // A dropped capture waits for the next interval rather than retrying at
    // every safe point.
    if (stored) savestate_fill_thumb(thumb_slot(key)->pixels, 0u);  // transparent while off
    g_rw.last_capture = key;
    g_rw.strip_dirty = 1;
    g_rw.capture_due = 0;
    return stored ? 1 : 0;
}

void rewind_install_service() {
    // Starts from the installed hooks so the other services stay in place.
    SafepointHooks hooks = savestate_safepoint_hooks();
    hooks.rewind_service = service_hook;
    savestate_install_safepoint_hooks(&hooks);
}

// ---- view ------------------------------------------------------------------

bool rewind_view_open() { return g_rw.open != 0; }
// The fade direction counts too, as alpha is still 0 just after opening and the strip must outlast
// closing.
bool rewind_view_visible() { return g_rw.open || g_rw.fade_dir != 0 || g_rw.alpha > 0.01f; }

void rewind_toggle_view() {
    if (!rewind_enabled() || !g_rw.active) {
        toast("Rewind is off \xe2\x80\x94 enable it in Settings", 1800);
        return;
    }
    if (g_rw.open) {
        close_view();
        return;
    }
    g_rw.open = 1;
    start_fade(+1);
    // Buttons already down when the view opens count as seen, so they do nothing until released
    // and pressed again.
    for (bool& p : g_rw.prev) p = true;
    g_rw.held = 0;
    g_rw.selection = g_rw.thumb_count > 0 ? g_rw.thumb_count - 1 : 0;
    g_rw.strip_dirty = 1;
    toast(g_rw.thumb_count > 0 ? "Rewind" : "Rewind (no snaps yet)", 1200);
}

namespace {

// One press of each button (left, right, confirm, cancel), cancel first.
void view_pressed(const bool (&pressed)[4], uint32_t now) {
    if (pressed[3]) {
        close_view();
    } else if (pressed[2]) {
        if (g_rw.thumb_count > 0) {
            // Only staged, since input may arrive where the machine cannot be replaced.
            g_rw.load_selected = 1;
            g_rw.load_key = g_rw.keys[g_rw.selection];
            close_view();
        }
    } else if (pressed[0] || pressed[1]) {
        const int step = pressed[0] ? -1 : +1;
        select_step(step);
        g_rw.held = step;
        // A button held from time 1000 steps at once, then at 1280, 1350 and 1420 if the input is
        // polled at those times.
        g_rw.next_repeat = now + kRepeatFirstMs;
    }
}

}  // namespace

void rewind_view_press(RewindButton button, uint32_t now) {
    if (!g_rw.open) return;
    bool pressed[4] = {};
    // The button's value indexes the arrays, so it has to follow the order left, right, confirm,
    // cancel.
    pressed[button] = true;
    view_pressed(pressed, now);
    // The held state read next must not count this press a second time.
    g_rw.prev[button] = true;
}

void rewind_view_input(bool left, bool right, bool confirm, bool cancel, uint32_t now) {
    if (!g_rw.open) return;
    const bool now_held[4] = {left, right, confirm, cancel};
    bool pressed[4];
    for (int i = 0; i < 4; ++i) pressed[i] = now_held[i] && !g_rw.prev[i];
    if (pressed[0] || pressed[1] || pressed[2] || pressed[3]) {
        view_pressed(pressed, now);
    } else if (g_rw.held != 0 && (g_rw.held < 0 ? left : right)) {
        // The signed difference survives the wrap of the 32-bit clock: 0x10 minus 0xFFFFFFF0 is
        // 32, so the repeat is due.
        if (int32_t(now - g_rw.next_repeat) >= 0) {
            select_step(g_rw.held);
            g_rw.next_repeat = now + kRepeatMs;
        }
    } else if (!left && !right) {
        g_rw.held = 0;
    }
    for (int i = 0; i < 4; ++i) g_rw.prev[i] = now_held[i];
}

void rewind_view_step(int step) {
    if (g_rw.open) select_step(step);
}

void rewind_fade_tick(uint32_t now) {
    if (g_rw.fade_dir == 0) return;
    // A clock reading of 0 is stored as 1, since 0 stands for not stamped.
    if (g_rw.fade_start == 0) g_rw.fade_start = now ? now : 1;
    float t = float(now - g_rw.fade_start) / float(kFadeMs);
    if (int32_t(now - g_rw.fade_start) < 0) t = 0.0f;
    if (t > 1.0f) t = 1.0f;
    // Eases out, fast first and slow at the end: halfway, at 90 ms, e is 0.75, so alpha is 0.75
    // when opening and 0.25 when closing.
    const float e = 1.0f - (1.0f - t) * (1.0f - t);
    g_rw.alpha = g_rw.fade_dir > 0 ? e : 1.0f - e;
    if (g_rw.fade_dir > 0 && g_rw.alpha >= 0.999f) {
        g_rw.alpha = 1.0f;
        g_rw.fade_dir = 0;
    } else if (g_rw.fade_dir < 0 && g_rw.alpha <= 0.001f) {
        g_rw.alpha = 0.0f;
        g_rw.fade_dir = 0;
    }
}

float rewind_strip_alpha() { return g_rw.alpha; }

bool rewind_strip_image(const uint32_t** pixels, int* width, int* height) {
    const bool show = g_rw.alpha > 0.01f;
    // Redraws only when something changed. The pointer leads into g_strip and holds until the next
    // redraw or shutdown.
    const uint32_t* px = show ? (g_rw.strip_dirty || g_strip.empty() ? rewind_draw_strip() : g_strip.data()) : nullptr;
    if (pixels) *pixels = px;
    if (width) *width = show ? kRewindStripW : 0;
    if (height) *height = show ? kRewindStripH : 0;
    return show;
}

// ---- queries ---------------------------------------------------------------

int rewind_thumb_count() { return g_rw.thumb_count; }
int rewind_selection() { return g_rw.selection; }
uint32_t rewind_thumb_key(int i) { return i >= 0 && i < g_rw.thumb_count ? g_rw.keys[i] : 0; }
uint32_t* rewind_thumb_pixels(int i) { return i >= 0 && i < g_rw.thumb_count ? g_rw.thumbs[i].pixels : nullptr; }
const RewindRing* rewind_ring() { return g_rw.ring; }
int64_t rewind_pending_load() { return g_rw.load_selected ? int64_t(g_rw.load_key) : -1; }

// Adds no blob to the ring, so loading such a key finds nothing.
void rewind_add_thumb_for_test(uint32_t key, uint32_t colour) {
    if (!g_rw.active) return;
    uint32_t* px = thumb_slot(key)->pixels;
    for (int i = 0; i < kThumbPixels; ++i) px[i] = colour;
    g_rw.strip_dirty = 1;
}

// ---- strip -----------------------------------------------------------------

namespace {

constexpr uint32_t kStripBg = 0xE0101218u;

// The shapes below draw through this clip, so they may hang over the strip's edges.
void put(uint32_t* s, int x, int y, uint32_t c) {
    if (x >= 0 && x < kRewindStripW && y >= 0 && y < kRewindStripH) s[y * kRewindStripW + x] = c;
}

// Both corners are included: 19 to 23 is five pixels wide.
void rect(uint32_t* s, int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) put(s, x, y, c);
}

void text(uint32_t* s, int x, int y, const char* str, uint32_t c) {
    const auto glyph = savestate_host_hooks().glyph;
    if (!glyph) return;
    for (int i = 0; str[i]; ++i) {
        unsigned char ch = static_cast<unsigned char>(str[i]);
        if (ch >= 'a' && ch <= 'z') ch = static_cast<unsigned char>(ch - 'a' + 'A');
        // Only codes 32 to 90 reach the glyph hook, after lower case has been raised; others show
        // as a question mark.
        if (ch < 32 || ch > 90) ch = '?';
        const uint8_t* g = glyph(ch);
        if (!g) continue;
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 8; ++k)
                if (g[j] >> k & 1) put(s, x + 8 * i + k, y + j, c);
    }
}

void disc(uint32_t* s, int cx, int cy, int r, uint32_t c) {
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (dx * dx + dy * dy <= r * r) put(s, cx + dx, cy + dy, c);
}

// A 2-pixel-thick diagonal from (x0, y0) over 10 steps.
void diagonal(uint32_t* s, int x0, int y0, int dx, uint32_t c) {
    for (int i = 0; i <= 10; ++i) {
        put(s, x0 + dx * i, y0 + i, c);
        put(s, x0 + dx * i + 1, y0 + i, c);
    }
}

void thumb(uint32_t* s, const uint32_t* px, int x, int y, int w, int h, int border, uint32_t bc) {
    // The frame is a filled rectangle that the picture then covers, scaled by nearest pixel: at
    // width 96, column 95 reads source column 126.
    rect(s, x - border, y - border, x + w - 1 + border, y + h - 1 + border, bc);
    for (int j = 0; j < h; ++j)
        for (int k = 0; k < w; ++k)
            put(s, x + k, y + j, px[(j * kRewindThumbH / h) * kRewindThumbW + k * kRewindThumbW / w]);
}

}  // namespace

const uint32_t* rewind_draw_strip() {
    g_strip.assign(size_t(kRewindStripW) * kRewindStripH, kStripBg);
    uint32_t* s = g_strip.data();
    char line[64];
    text(s, 12, 8, "REWIND", 0xFFFFD24Du);
    if (g_rw.thumb_count > 0) {
        std::snprintf(line, sizeof line, "%d / %u   F%u", g_rw.selection + 1, unsigned(g_rw.thumb_count),
                      g_rw.keys[g_rw.selection]);
        text(s, 120, 8, line, 0xFFE8E8E8u);
    } else {
        text(s, 120, 8, "NO SNAPSHOTS YET", 0xFF888888u);
    }
    rect(s, 19, 156, 23, 170, 0xFFD7DCE6u);
    rect(s, 14, 161, 28, 165, 0xFFD7DCE6u);
    text(s, 36, 159, "SEEK", 0xFFE2E5EBu);
    // The two strokes meet at x 125 on their sixth row and form a cross.
    diagonal(s, 120, 157, +1, 0xFF5FA8FFu);
    diagonal(s, 130, 157, -1, 0xFF5FA8FFu);
    text(s, 140, 159, "LOAD", 0xFFE2E5EBu);
    disc(s, 225, 163, 8, 0xFFFF6B6Bu);
    // A smaller disc in the background colour turns the first into a ring.
    disc(s, 225, 163, 5, kStripBg);
    text(s, 240, 159, "CLOSE", 0xFFE2E5EBu);
    const auto label_fn = savestate_host_hooks().rewind_hotkey_label;
    const char* label = label_fn ? label_fn() : nullptr;
    std::snprintf(line, sizeof line, "%s MENU", label && *label ? label : "F8");
    text(s, 512, 159, line, 0xFFAAAAAAu);
    for (int m = 0; m < g_rw.thumb_count; ++m) {
        const bool selected = m == g_rw.selection;
        // The selected picture stays at 260, centred in 640. Neighbours are 106 apart, and those
        // to its right move 24 further for its extra width: with selection 3, number 2 starts at
        // 154 and number 4 at 390, both 10 pixels clear of it.
        const int x = 260 - 106 * g_rw.selection + 106 * m + (m > g_rw.selection ? 24 : 0);
        const int w = selected ? 120 : 96;
        // put would clip these anyway; skipping them saves scaling pictures that cannot be seen.
        if (x + w <= 0 || x > kRewindStripW - 1) continue;
        if (selected)
            thumb(s, g_rw.thumbs[m].pixels, x, 20, 120, 90, 3, 0xFFFFD24Du);
        else
            thumb(s, g_rw.thumbs[m].pixels, x, 28, 96, 72, 1, 0xFF3A3A3Au);
    }
    g_rw.strip_dirty = 0;
    return s;
}
