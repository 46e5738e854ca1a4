// The rollback determinism self-check: windows of snapshot, recording,
// reloads and replays, compared frame by frame through digests of the
// machine. Everything it prints starts with "kelvane: selfcheck".
#include "savestate/selfcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/idle.h"
#include "core/irq.h"
#include "core/kernel.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "host/services/hash.h"
#include "overlay/services/overlay_hooks.h"
#include "savestate/savestate.h"
#include "savestate/services/safepoint_hooks.h"
#include "savestate/state_sections.h"

namespace {

// Drives a state machine from the host's frame step: 0 is off, 1 waits for the next window, 2 for
// a place to snapshot, 3 records, 4 waits for a present and 5 replays. selfcheck_frame counts
// boundaries and moves the machine on, selfcheck_bb_edge_run takes the snapshot, and
// selfcheck_on_present reloads it. The reload returns to 5 for each priming pass and for three
// counted passes, after which a verdict is printed and 1 resumes. Shared state sits in g, and
// frames are judged by digests built from the save-state blocks.
constexpr uint32_t kFirstWindow = 900, kDeadlineFrames = 10, kMaxSpan = 120;
constexpr uint32_t kNoBoundary = 0xFFFFFFFFu;
// Indexed by SelfcheckDigest, so a change to the order of that enum has to be made here too.
const char* const kPartNames[kSelfcheckDigests] = {"cpu", "clk", "tim", "ram", "dirty", "core", "av", "aux",
                                                   "cd", "spad", "dma", "sioR", "sioP", "sioM", "sioT", "sio"};

struct Settings {
    uint32_t interval = 600, span = 32, prime = 1, rate = 75, seed = 12648430;
    int fault = 0, mash = 0;
};

// One frame of a counted pass. The digests decide whether two passes agree; the registers, cycles,
// vblank count and pc are kept to explain a mismatch in the log.
struct FrameRef {
    uint32_t digest[kSelfcheckDigests];
    uint32_t gpr[32];
    uint64_t cycles;
    uint32_t vblank;
    uint32_t pc;
};

struct Check {
    // 0 off, 1 idle between windows, 2 armed for a snapshot, 3 recording, 4 reload wanted, 5
    // replaying.
    int state = 0;
    CpuContext* ctx = nullptr;
    uint32_t bios_word = 0, entry_word = 0;
    Settings set;
    // boundary counts calls of selfcheck_frame and is not wound back by a reload, so allowed,
    // deadline and start are all measured on the same rising counter.
    uint32_t boundary = 0, allowed = kFirstWindow, window = 0, deadline = 0, start = 0;
    SelfcheckPadRecord collected[8] = {};
    // Sized for kMaxSpan frames, which is why the span setting is capped at that value before any
    // window opens.
    SelfcheckFrame recording[kMaxSpan] = {};
    FrameRef stored[kMaxSpan] = {};
    uint8_t* snap = nullptr;
    size_t snap_size = 0;
    uint32_t snap_vblank = 0;
    uint64_t snap_frame = 0;
    // index is the frame within the current pass, pass numbers the counted passes 1 to 3, and
    // prime_left counts the uncounted passes still to run.
    uint32_t index = 0, pass = 0, prime_left = 0;
    bool prime_pass = false, reload = false;
    // Mismatched frames by comparison: drift is recording against pass 1, cold is pass 1 against
    // pass 2, warm is pass 2 against pass 3. Each has the index of its first mismatch beside it,
    // and warm alone decides the verdict.
    uint32_t drift = 0, cold = 0, warm = 0, drift_first = 0, cold_first = 0, warm_first = 0;
    char drift_parts[128] = {};
    FrameRef post_load = {};
    uint64_t post_load_frame = 0;
    uint32_t passes = 0, fails = 0;
    uint16_t mash_word = 0xFFFF;
    // mash_last starts at a value no early boundary has, so the first request for input makes a
    // draw.
    uint32_t mash_seed = 1, mash_hold = 0, mash_last = kNoBoundary, mash_changes = 0;
} g;

SelfcheckHostHooks g_host{};
// -1 means the environment has not been read yet; selfcheck_digest then caches 0 or 1 here.
int g_spu_regs_only = -1;

// Decimal only: text that does not start with a number gives 0, not the fallback, and is left to
// the caller's limits. An interval of "abc" becomes 0 and is then raised to 120.
uint32_t env_u32(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return uint32_t(std::strtoul(v, nullptr, 10));
}

// Looks at the first character alone, so "0" and "01" are off while "1" and "yes" are on.
bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

uint64_t host_frame() { return g_host.frame_count ? g_host.frame_count() : 0; }

// The bytes of one save-state block as it would be written now; the buffer
// is kept and only grown.
const uint8_t* block(uint32_t type, const CpuContext* ctx, size_t* size) {
    // One buffer per block type, so a digest can hold pointers to two blocks at once. A pointer
    // lasts until the next call for the same type.
    static std::vector<uint8_t> buffers[kStateSectionCount + 1];
    const StateSectionDef* def = state_section(type);
    *size = 0;
    if (!def) return nullptr;
    const size_t n = def->size();
    // Blocks with a direct pointer are hashed in place, without a copy. The bytes are the live
    // ones and change as the guest runs.
    if (def->direct) {
        *size = n;
        return def->direct();
    }
    std::vector<uint8_t>& buf = buffers[type];
    // The buffer may stay longer than the block, so callers have to use the returned size and not
    // the buffer's.
    if (buf.size() < n) buf.resize(n);
    if (!def->save(buf.data(), n, ctx)) return nullptr;
    *size = n;
    return buf.data();
}

uint32_t crc_block(uint32_t type, const CpuContext* ctx) {
    size_t n = 0;
    const uint8_t* p = block(type, ctx, &n);
    return p ? hash_crc32(p, n) : 0;
}

// Chains a finished CRC, as four bytes, with more data as though both were one run: the register
// starts at all ones and is inverted once at the end. With n of 0 the result still depends on the
// first value.
uint32_t crc_after(uint32_t first, const void* rest, size_t n) {
    const uint32_t reg = hash_crc32_update(0xFFFFFFFFu, &first, 4);
    return ~hash_crc32_update(reg, rest, n);
}

void release_snap() {
    std::free(g.snap);
    g.snap = nullptr;
    g.snap_size = 0;
}

// Verdict and abort both end here, so the overlay freeze set when the window opened is lifted
// either way. The interval counts from the end of a window: one ending at boundary 1100 with
// interval 600 lets the next open at 1700.
void next_window() {
    overlay_set_load_freeze(0);
    g.allowed = g.boundary + g.set.interval;
    g.state = 1;
}

// Gives the window up without touching the pass and fail totals. The window number stays used, so
// numbers in the log can skip a verdict.
void abort_window(const char* reason) {
    std::fprintf(stderr, "kelvane: selfcheck win#%u aborted (%s)\n", g.window, reason);
    release_snap();
    next_window();
    g.reload = false;
    g.prime_pass = false;
}

// Only asks for the reload; selfcheck_on_present carries it out. If no present comes within the
// deadline, selfcheck_frame aborts the window.
void reload_pending() {
    g.state = 4;
    g.deadline = g.boundary + kDeadlineFrames;
    g.reload = true;
}

void gpr_diff(const uint32_t* a, const uint32_t* b, const char* label) {
    char text[512];
    size_t used = 0;
    int n = 0;
    text[0] = '\0';
    // Stops after 12 differing registers. An entry takes at most 22 characters, so 12 of them need
    // under 264 of the 512 bytes.
    for (int r = 0; r < 32 && n < 12; ++r) {
        if (a[r] == b[r]) continue;
        const int w = std::snprintf(text + used, sizeof text - used, "%sr%d=%08x/%08x", n ? " " : "", r, a[r], b[r]);
        // snprintf returns the length it wanted, not what it wrote. Holding used at the last byte
        // keeps the remaining size from wrapping below zero.
        if (w > 0) used += size_t(w) < sizeof text - used ? size_t(w) : sizeof text - used - 1;
        ++n;
    }
    std::fprintf(stderr, "kelvane: selfcheck %s gpr_diff n=%d %s%s\n", label, n, n ? text : "(none)",
                 n == 12 ? " ..." : "");
}

void take_ref(FrameRef* f) {
    selfcheck_digest(g.ctx, f->digest);
    std::memcpy(f->gpr, g.ctx->gpr, sizeof f->gpr);
    f->cycles = cpu_cycle_now();
    f->vblank = irq_vblank_accum();
    f->pc = g.ctx->pc;
}

// Ports without a record keep whatever state they have, since nothing was reported for them in
// that recorded frame.
void replay_pads(const SelfcheckFrame& f) {
    for (int port = 0; port < 8; ++port) {
        const SelfcheckPadRecord& p = f.pads[port];
        if (!p.present) continue;
        sio_set_pad_buttons(port, p.buttons);
        sio_set_pad_axes(port, p.axes[0], p.axes[1], p.axes[2], p.axes[3]);
        sio_request_pad_analog(port, p.analog);
    }
}

void verdict() {
    char drift[192];
    if (g.drift)
        std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", g.drift, g.set.span,
                      g.drift_first, g.drift_parts);
    else
        std::snprintf(drift, sizeof drift, "restore-drift 0/%u", g.set.span);
    // Only warm mismatches fail a window. Restore drift and cold mismatches are printed on the
    // same line for information and leave the totals alone.
    if (g.warm == 0) {
        ++g.passes;
        std::fprintf(stderr,
                     "kelvane: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                     "(pass=%u fail=%u)",
                     g.window, g.set.span, g.set.span, g.cold, g.set.span, drift, g.passes, g.fails);
    } else {
        ++g.fails;
        std::fprintf(stderr,
                     "kelvane: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; cold(#1vs#2) "
                     "mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
                     g.window, g.warm, g.set.span, g.warm_first, g.cold, g.set.span, g.cold_first, drift, g.passes,
                     g.fails);
    }
    if (g.set.mash) std::fprintf(stderr, " mash_edges=%u", g.mash_changes);
    std::fprintf(stderr, "\n");
    release_snap();
    next_window();
    g.reload = false;
}

// One replayed frame of a counted pass.
void compare_counted(const uint32_t* now, uint32_t idx) {
    char parts[128];
    FrameRef& ref = g.stored[idx];
    FrameRef cur;
    take_ref(&cur);
    std::memcpy(cur.digest, now, sizeof cur.digest);
    if (g.pass == 1) {
        ref = cur;
        if (selfcheck_diff_parts(g.recording[idx].digest, now, parts, sizeof parts) && g.drift++ == 0) {
            g.drift_first = idx;
            std::snprintf(g.drift_parts, sizeof g.drift_parts, "%s", parts);
        }
        return;
    }
    if (g.pass == 2) {
        if (selfcheck_diff_parts(ref.digest, now, parts, sizeof parts) && g.cold++ == 0) {
            g.cold_first = idx;
            std::fprintf(stderr, "kelvane: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", g.window, idx,
                         parts, ref.pc, cur.pc);
            char label[64];
            std::snprintf(label, sizeof label, "win#%u cold idx=%u", g.window, idx);
            gpr_diff(ref.gpr, cur.gpr, label);
        }
        // Replaces the pass 1 frame even when it matched, so pass 3 meets a frame that also came
        // from an already repeated replay.
        ref = cur;
        return;
    }
    // Third pass from here on. Every differing frame gets a DIVERGE line, but the register listing
    // is printed for the first one only, as later frames tend to inherit its damage.
    if (!selfcheck_diff_parts(ref.digest, now, parts, sizeof parts)) return;
    // The cycle difference is taken unsigned and then read as signed, so 995 against a reference
    // of 1000 prints as -5.
    const uint32_t* a = ref.digest;
    std::fprintf(stderr,
                 "kelvane: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x "
                 "clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu d_cyc=%lld csv=%u/%u "
                 "host_f=%llu raw_pc=%08x/%08x\n",
                 g.window, idx, parts, a[kDigCore], now[kDigCore], a[kDigRam], now[kDigRam], a[kDigCpu], now[kDigCpu],
                 a[kDigClk], now[kDigClk], a[kDigAv], now[kDigAv], a[kDigCd], now[kDigCd], a[kDigSioT],
                 now[kDigSioT], static_cast<unsigned long long>(ref.cycles),
                 static_cast<unsigned long long>(cur.cycles), static_cast<long long>(cur.cycles - ref.cycles),
                 ref.vblank, cur.vblank, static_cast<unsigned long long>(host_frame()), ref.pc, cur.pc);
    if (g.warm++ == 0) {
        g.warm_first = idx;
        char label[64];
        std::snprintf(label, sizeof label, "win#%u idx=%u", g.window, idx);
        gpr_diff(ref.gpr, cur.gpr, label);
    }
}

void replay_frame() {
    if (g.index >= g.set.span) {
        next_window();
        return;
    }
    // Pads go in before the digest is taken, because the recorded digest was also taken after that
    // frame's pads had been reported.
    replay_pads(g.recording[g.index]);
    uint32_t now[kSelfcheckDigests];
    selfcheck_digest(g.ctx, now);
    // Priming passes run the recorded input but compare nothing. With prime set to 2, the first
    // pass leaves 1 and reloads, and the second leaves 0 and hands over to the counted passes.
    if (g.prime_pass) {
        if (++g.index < g.set.span) return;
        if (--g.prime_left > 0) {
            std::fprintf(stderr, "kelvane: selfcheck win#%u ambient-prime pass done (%u left)\n", g.window,
                         g.prime_left);
        } else {
            std::fprintf(stderr, "kelvane: selfcheck win#%u ambient-prime done \xe2\x80\x94 starting counted resims\n",
                         g.window);
            // The next reload raises this to 1, which makes it the first counted pass.
            g.pass = 0;
            g.prime_pass = false;
        }
        reload_pending();
        return;
    }
    compare_counted(now, g.index);
    if (++g.index < g.set.span) return;
    if (g.pass == 1 && g.set.fault) {
        const uint32_t idx = g.set.span / 2;
        g.stored[idx].digest[kDigRam] ^= 1u;
        std::fprintf(stderr, "kelvane: selfcheck win#%u fault injected idx=%u\n", g.window, idx);
    }
    // Passes 1 and 2 each ask for another reload of the same snapshot; after pass 3 the window is
    // judged.
    if (g.pass < 3)
        reload_pending();
    else
        verdict();
}

bool snapshot_pc_ok(uint32_t pc) {
    if (!dispatch_pc_resumable(pc) || (pc & 3) || pc == 0x80000080u || pc == 0xBFC00180u || pc == 0x80000000u)
        return false;
    // Drops the segment bits so that RAM aliases share one range test: 0x80012340 becomes
    // 0x00012340 and is accepted, while 0x80000F00 becomes 0xF00 and is refused for lying below
    // 0x1000. The 0xBFC range is tested on the full address, so other aliases of it are refused.
    const uint32_t phys = pc & 0x1FFFFFFFu;
    return (pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu) || (phys >= 0x1000u && phys <= 0x1FFFFFu);
}

// Reloads the window's snapshot and restarts the guest there.
void reload(const char* via) {
    if (!g.ctx) return abort_window("load with null cpu");
    if (!g.snap) return abort_window("no snap blob");
    g.reload = false;
    // The words passed here are the same ones the snapshot was written with, both kept from
    // selfcheck_init.
    if (!savestate_apply_blob(g.snap, g.snap_size, g.bios_word, g.entry_word, g.ctx))
        return abort_window("snap load failed");
    cpu_clock_reset_after_load(g.ctx);
    irq_reset_after_load();
    // The vblank count and the host's frame count were saved beside the blob and are put back
    // after the resets, so each replay starts from the values the recording started from.
    irq_set_vblank_accum(g.snap_vblank);
    if (g_host.set_frame_count) g_host.set_frame_count(g.snap_frame);
    overlay_bump_registry_epoch();
    spu_cd_audio_reset();
    if (g_host.after_replay_load) g_host.after_replay_load();
    gpu_clear_vblank_busy();
    gpu_reset_vblank_defer();
    g.index = 0;
    const uint32_t pc = g.ctx->pc;
    if (g.prime_pass) {
        g.state = 5;
        std::fprintf(stderr, "kelvane: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", g.window, pc,
                     g.set.span, via);
    } else {
        // The counters are cleared at the start of the first counted pass, not at the end of a
        // window, so all three passes add up into one verdict.
        if (++g.pass == 1) {
            g.drift = g.cold = g.warm = 0;
            g.drift_first = g.cold_first = g.warm_first = 0;
            g.drift_parts[0] = '\0';
        }
        g.state = 5;
        FrameRef now;
        take_ref(&now);
        const uint64_t f = host_frame();
        if (g.pass == 1) {
            // Pass 1 keeps the machine as it stood right after its load. Passes 2 and 3 compare
            // their own load with it, which tells a reload that differs from a replay that goes
            // apart later. The result is printed and does not enter the verdict.
            g.post_load = now;
            g.post_load_frame = f;
            std::fprintf(stderr,
                         "kelvane: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x "
                         "cpu=%08x clk=%08x cyc=%llu host_f=%llu\n",
                         g.window, pc, g.set.span, now.digest[kDigCore], now.digest[kDigRam], now.digest[kDigCpu],
                         now.digest[kDigClk], static_cast<unsigned long long>(now.cycles),
                         static_cast<unsigned long long>(f));
        } else {
            char parts[128];
            const FrameRef& ref = g.post_load;
            const int n = selfcheck_diff_parts(ref.digest, now.digest, parts, sizeof parts);
            std::fprintf(stderr,
                         "kelvane: selfcheck win#%u replay#%u begin pc=0x%08x span=%u post_load %s parts=%s "
                         "core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu\n",
                         g.window, g.pass, pc, g.set.span, n ? "MISMATCH" : "MATCH", n ? parts : "-",
                         ref.digest[kDigCore], now.digest[kDigCore], ref.digest[kDigRam], now.digest[kDigRam],
                         ref.digest[kDigCpu], now.digest[kDigCpu], ref.digest[kDigClk], now.digest[kDigClk],
                         static_cast<unsigned long long>(ref.cycles), static_cast<unsigned long long>(now.cycles),
                         static_cast<unsigned long long>(g.post_load_frame), static_cast<unsigned long long>(f));
            // Registers are compared directly as well, so a difference is listed even where the
            // digests agree.
            const bool gprs = std::memcmp(ref.gpr, now.gpr, sizeof ref.gpr) != 0;
            char label[48];
            if (n || gprs) {
                std::snprintf(label, sizeof label, n ? "win#%u post_load" : "win#%u post_load_gpr", g.window);
                gpr_diff(ref.gpr, now.gpr, label);
            }
            if (ref.pc != now.pc)
                std::fprintf(stderr, "kelvane: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", g.window, ref.pc,
                             now.pc);
        }
    }
    // Comes after the bookkeeping, so state, index and pass already belong to the new replay when
    // the guest starts again at the snapshot's pc.
    cpu_restart_at(pc);
}

void bb_edge_hook(CpuContext* ctx, uint32_t hint) { selfcheck_bb_edge_run(ctx, hint); }
// Nonzero in the idle state too; selfcheck_bb_edge_run itself ignores edges outside state 2.
int active_hook() { return g.state != 0; }

// A 32-bit xorshift step. Zero would map to itself for ever, so it is replaced by a fixed nonzero
// value.
uint32_t xs(uint32_t v) {
    v ^= v << 13;
    v ^= v >> 17;
    v ^= v << 5;
    return v ? v : 0xA5A5A5A5u;
}

}  // namespace

// The struct is copied, so the caller need not keep it. Null clears the hooks, and each one is
// tested before use.
void selfcheck_set_host_hooks(const SelfcheckHostHooks* hooks) { g_host = hooks ? *hooks : SelfcheckHostHooks{}; }

// Rebuilds the object in place, which avoids a temporary of its size on the stack. The snapshot
// must be freed first, because Check holds it as a plain pointer. Host hooks live outside it and
// survive.
void selfcheck_reset() {
    release_snap();
    g.~Check();
    new (&g) Check();
    g_spu_regs_only = -1;
}

// Does nothing unless the environment switches the check on. The reset has to come before the
// settings and context are stored, as it wipes them; state 1 then lets selfcheck_frame start
// counting towards the first window.
void selfcheck_init(CpuContext* ctx, uint32_t bios_word, uint32_t entry_word) {
    if (!env_on("PSX_RB_SELFCHECK")) return;
    if (!kernel_hle_scheduler_on()) {
        std::fprintf(stderr,
                     "kelvane: selfcheck disabled \xe2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
        return;
    }
    selfcheck_reset();
    g.ctx = ctx;
    g.bios_word = bios_word;
    g.entry_word = entry_word;
    Settings& s = g.set;
    s.interval = env_u32("PSX_RB_SELFCHECK_INTERVAL", 600);
    s.interval = s.interval < 120 ? 120 : s.interval > 1000000 ? 1000000 : s.interval;
    s.span = env_u32("PSX_RB_SELFCHECK_SPAN", 32);
    // The span is held to 4..120; the upper end is the length of the frame arrays.
    s.span = s.span <= 3 ? 4 : s.span > kMaxSpan ? kMaxSpan : s.span;
    s.fault = env_u32("PSX_RB_SELFCHECK_FAULT", 0) != 0;
    s.prime = env_u32("PSX_RB_SELFCHECK_PRIME", 1);
    if (s.prime > 4) s.prime = 4;
    s.mash = env_u32("PSX_RB_SELFCHECK_MASH", 0) != 0;
    s.rate = env_u32("PSX_RB_SELFCHECK_MASH_RATE", 75);
    // The rate is a percentage held to 1..100; at 100 every draw of the masher presses something.
    s.rate = s.rate == 0 ? 1 : s.rate > 100 ? 100 : s.rate;
    s.seed = env_u32("PSX_RB_SELFCHECK_MASH_SEED", 12648430);
    if (s.seed == 0) s.seed = 1;
    g.mash_seed = s.seed;
    g.state = 1;
    g.allowed = kFirstWindow;
    // Starts from the existing hooks and changes two of them, so the others stay installed.
    SafepointHooks hooks = savestate_safepoint_hooks();
    hooks.selfcheck_bb_edge = bb_edge_hook;
    hooks.selfcheck_active = active_hook;
    savestate_install_safepoint_hooks(&hooks);
    if (cpu_idle_skip_enabled()) {
        cpu_idle_skip_set_enabled(0);
        std::fprintf(stderr, "kelvane: selfcheck \xe2\x80\x94 idle_skip forced off\n");
    }
    std::fprintf(stderr, "kelvane: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
                 s.interval, s.span, s.fault, s.prime, s.mash, s.rate, s.seed);
}

int selfcheck_state() { return g.state; }
void selfcheck_totals(uint32_t* passes, uint32_t* fails) {
    if (passes) *passes = g.passes;
    if (fails) *fails = g.fails;
}
// The armed state 2 does not count, since no snapshot exists yet.
int selfcheck_in_window() { return g.state >= 3 && g.state <= 5; }
// Includes state 4, the wait for the present at which the snapshot is loaded.
int selfcheck_replaying() { return g.state == 4 || g.state == 5; }

void selfcheck_frame() {
    if (g.state == 0) return;
    if (g.state == 5) cpu_clear_restart_flag();
    ++g.boundary;
    switch (g.state) {
    case 1:
        // A window opens only once the game has been entered, outside 24-bit display and with no
        // user save or load waiting. If one of these fails, the test is simply made again at the
        // next boundary.
        if (g.boundary >= g.allowed && dispatch_game_entered() && !gpu_is_24bit() && !savestate_request_pending()) {
            ++g.window;
            std::memset(g.collected, 0, sizeof g.collected);
            // No overlay library may change the code under the window.
            overlay_set_load_freeze(1);
            g.deadline = g.boundary + kDeadlineFrames;
            g.state = 2;
        }
        break;
    case 2:
        // Cleared at each boundary, so the first recorded frame holds only pads reported since the
        // boundary before the snapshot.
        std::memset(g.collected, 0, sizeof g.collected);
        // A window armed at boundary 900 has deadline 910 and is given up at 911.
        if (g.boundary > g.deadline) abort_window("no BB-edge save opportunity");
        break;
    case 3: {
        if (savestate_request_pending()) {
            abort_window("user savestate during record");
            break;
        }
        // The first boundary after the snapshot is frame 0: with start at 905, boundary 906 gives
        // 0, and a span of 32 is complete at 937.
        const uint32_t idx = g.boundary - g.start - 1;
        if (idx < g.set.span) {
            SelfcheckFrame& f = g.recording[idx];
            std::memcpy(f.pads, g.collected, sizeof f.pads);
            selfcheck_digest(g.ctx, f.digest);
        }
        std::memset(g.collected, 0, sizeof g.collected);
        if (idx + 1 >= g.set.span) {
            g.pass = 0;
            g.prime_left = g.set.prime;
            // With prime at 0 the first reload is already counted pass 1.
            g.prime_pass = g.set.prime > 0;
            reload_pending();
        }
        break;
    }
    case 4:
        if (g.boundary > g.deadline) abort_window("no BB-edge load opportunity");
        break;
    case 5:
        if (savestate_request_pending()) {
            abort_window("user savestate during replay");
            break;
        }
        replay_frame();
        break;
    default:
        break;
    }
}

void selfcheck_on_present() {
    if (g.state == 4 && g.reload) reload("present");
}

void selfcheck_bb_edge_run(CpuContext* ctx, uint32_t hint) {
    if (g.state != 2 || !ctx) return;
    const uint32_t candidates[] = {hint, irq_last_check_pc(), irq_check_pc(), ctx->gpr[31], ctx->pc};
    // The registers stand at the safe point's own pc: a snapshot resumed at
    // another one (the return address of a call just made, an earlier
    // check's pc) runs that code with them. A hint that cannot be resumed
    // at waits for the next safe point; the others stand in only without one.
    const size_t tried = hint ? 1 : sizeof candidates / sizeof candidates[0];
    uint32_t pc = 0;
    for (size_t i = 0; i < tried; ++i)
        if (snapshot_pc_ok(candidates[i])) {
            pc = candidates[i];
            break;
        }
    // No usable pc: the state stays 2, and later safe points are tried until the deadline.
    if (!pc) return;
    release_snap();
    // The chosen pc goes into a copy, so the running guest's own context is left as it is.
    CpuContext copy = *ctx;
    copy.pc = pc;
    if (!savestate_write_memory(&copy, g.bios_word, g.entry_word, &g.snap, &g.snap_size)) {
        return abort_window("snap save failed");
    }
    // Recorded frames are counted from this boundary.
    g.start = g.boundary;
    g.snap_vblank = irq_vblank_accum();
    g.snap_frame = host_frame();
    g.state = 3;
    // "(picked)" appears when no hint was given and one of the other candidates was taken.
    std::fprintf(stderr,
                 "kelvane: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
                 g.window, g.boundary, pc, g.snap_size, g.set.span, g.snap_vblank,
                 static_cast<unsigned long long>(g.snap_frame), pc != hint ? " (picked)" : "");
}

void selfcheck_record_pad(int port, uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3,
                          uint8_t analog) {
    // State 2 is accepted because pads may be reported in the snapshot's frame before the snapshot
    // is taken. A second report for a port within a frame replaces the first.
    if ((g.state != 2 && g.state != 3) || port < 0 || port > 7) return;
    g.collected[port] = SelfcheckPadRecord{buttons, {a0, a1, a2, a3}, analog, 1};
}

// The outcome depends on the seed and rate alone, so a run can be repeated. A press combines one
// to three picks, which may repeat, and pressed bits are zero in the word: 0x0010 with 0x0040
// gives 0xFFAF. A draw without a press returns 0xFFFF.
uint16_t selfcheck_mash_draw(uint32_t* seed, uint32_t rate, uint32_t* hold) {
    static const uint16_t kButtons[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                                          0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};
    const uint32_t b = xs(*seed);
    const uint32_t c = xs(b);
    if (b % 100 < rate) {
        uint32_t x = c;
        uint16_t buttons = 0;
        for (uint32_t i = 0; i < c % 3 + 1; ++i) {
            x = xs(x);
            buttons |= kButtons[x % 12];
        }
        const uint32_t y = xs(x);
        if (y % 100 < 8) buttons |= 0x0008;
        *seed = xs(y);
        *hold = *seed % 3 + 1;
        return uint16_t(~buttons);
    }
    *seed = c;
    *hold = c % 3;
    return 0xFFFF;
}

// Returns 0 while a reload is pending or a replay runs, so the input comes from the recording and
// the seed does not advance. Calls at the same boundary get the same word. A hold of 3 keeps a
// word for four boundaries, the one it was drawn at and three more.
int selfcheck_mash_input(uint16_t* word) {
    if (!g.set.mash || g.state < 1 || g.state > 3) return 0;
    if (g.boundary != g.mash_last) {
        g.mash_last = g.boundary;
        if (g.mash_hold > 0) {
            --g.mash_hold;
        } else {
            const uint16_t w = selfcheck_mash_draw(&g.mash_seed, g.set.rate, &g.mash_hold);
            if (w != g.mash_word) ++g.mash_changes;
            g.mash_word = w;
        }
    }
    if (word) *word = g.mash_word;
    return 1;
}

void selfcheck_digest(const CpuContext* ctx, uint32_t out[kSelfcheckDigests]) {
    // Digests that cannot be formed stay 0, which the serial part below relies on.
    std::memset(out, 0, sizeof(uint32_t) * kSelfcheckDigests);
    out[kDigCpu] = crc_block(1, ctx);
    {
        // Eight bytes of cycles, up to eight of the interrupt block and four of vblank count make
        // the 20 bytes hashed; the bytes of block 16 follow in the same CRC.
        uint8_t clk[8 + 12 + 4];
        const uint64_t cycles = cpu_cycle_now();
        size_t n = 0;
        const uint8_t* irq = block(4, ctx, &n);
        std::memset(clk, 0, sizeof clk);
        std::memcpy(clk, &cycles, 8);
        if (irq) std::memcpy(clk + 8, irq, n < 8 ? n : 8);  // I_STAT, I_MASK
        const uint32_t vb = irq_vblank_accum();
        std::memcpy(clk + 16, &vb, 4);
        size_t tn = 0;
        const uint8_t* tags = block(16, ctx, &tn);
        out[kDigClk] = ~hash_crc32_update(hash_crc32_update(0xFFFFFFFFu, clk, 20), tags, tags ? tn : 0);
    }
    out[kDigTim] = crc_block(5, ctx);
    out[kDigRam] = crc_block(2, ctx);
    out[kDigDirty] = crc_block(14, ctx);
    // Covers the first five digests, 5 x 4 = 20 bytes, so it has to come after they are filled and
    // depends on their place at the front of the enum.
    out[kDigCore] = hash_crc32(out, 20);
    {
        size_t gn = 0, vn = 0;
        const uint8_t* gpu = block(7, ctx, &gn);
        const uint32_t reg = hash_crc32_update(0xFFFFFFFFu, gpu, gpu ? gn : 0);
        const uint8_t* vram = block(8, ctx, &vn);
        out[kDigAv] = ~hash_crc32_update(reg, vram, vram ? vn : 0);
    }
    {
        // Read once, then cached until selfcheck_reset, so all digests of a run are built the same
        // way.
        if (g_spu_regs_only < 0) {
            const char* v = std::getenv("PSX_RB_SPU_DIG_REGS_ONLY");
            g_spu_regs_only = v && std::strcmp(v, "1") == 0;
            if (g_spu_regs_only)
                std::fprintf(stderr, "kelvane: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 \xe2\x80\x94 skip "
                                     "SPU RAM in spu/aux)\n");
        }
        const uint32_t s = crc_block(9, ctx);
        size_t rn = 0;
        const uint8_t* ram = g_spu_regs_only ? nullptr : block(10, ctx, &rn);
        const uint32_t t = crc_after(s, ram, ram ? rn : 0);
        const uint32_t m = crc_block(15, ctx);
        out[kDigAux] = crc_after(t, &m, 4);
    }
    out[kDigCd] = crc_block(11, ctx);
    out[kDigSpad] = crc_block(3, ctx);
    out[kDigDma] = crc_block(12, ctx);
    size_t sn = 0;
    const uint8_t* sio = block(13, ctx, &sn);
    SioStateLayout lay{};
    sio_state_part_sizes(&lay);
    uint32_t prev = 0;
    bool ordered = sio != nullptr;
    for (int i = 0; i < 4 && ordered; ++i) {
        // The part ends must rise and stay within the block, or the slices below would run outside
        // it. If they do not, all five serial digests stay 0.
        ordered = lay.part_end[i] >= prev && lay.part_end[i] <= sn;
        prev = lay.part_end[i];
    }
    if (ordered) {
        prev = 0;
        for (int i = 0; i < 4; ++i) {
            // With ends 16, 48, 64 and 100 in a block of 120 bytes, the slices are 0..16, 16..48,
            // 48..64 and 64..100, and the rest is 100..120. The four digests must stay consecutive
            // in the enum.
            out[kDigSioR + i] = hash_crc32(sio + prev, lay.part_end[i] - prev);
            prev = lay.part_end[i];
        }
        out[kDigSioRest] = hash_crc32(sio + prev, sn - prev);
    }
}

int selfcheck_diff_parts(const uint32_t* a, const uint32_t* b, char* text, size_t capacity) {
    // The core digest is left out because it is made from the first five and would report them
    // twice. The serial remainder is computed but not compared.
    static const int kCompared[] = {kDigCpu, kDigClk, kDigTim, kDigRam, kDigDirty, kDigAv, kDigAux,
                                    kDigCd, kDigSpad, kDigDma, kDigSioR, kDigSioP, kDigSioM, kDigSioT};
    int n = 0;
    size_t used = 0;
    if (text && capacity) text[0] = '\0';
    for (int d : kCompared) {
        if (a[d] == b[d]) continue;
        if (text && capacity > used) {
            const int w = std::snprintf(text + used, capacity - used, "%s%s", n ? "," : "", kPartNames[d]);
            // Text that does not fit is cut and still terminated, while the count goes on. All 14
            // names with their commas take 60 characters, so the 128-byte buffers used here hold
            // them.
            if (w > 0) used = used + size_t(w) < capacity ? used + size_t(w) : capacity - 1;
        }
        ++n;
    }
    return n;
}
