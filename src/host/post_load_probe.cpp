/*
 * Prints diagnostics to stderr: a per-step report after a state load, and two separate traces of
 * the Start button. Arming records a baseline of running counters and grants 300 steps; each step
 * takes a new baseline, works on the differences from the last one and then stores the new one in
 * its place. A step in which the GPU's GP0 word count stood still counts as stalled, and the code
 * addresses seen during such steps gather in small histograms that are printed when drawing
 * resumes or the steps run out. The traces share only the clock and print helpers with the probe.
 * All state sits in two file-level objects without locks.
 */
#include "host/post_load_probe.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/idle.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "devices/cdrom.h"
#include "gpu/gl_backend.h"
#include "gpu/gl_present.h"
#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/pacer.h"
#include "overlay/overlay_dispatch.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "psx_runtime.h"

namespace {

// Counts up to eight distinct keys in the order they first appear. Nothing is evicted: once the
// table is full, a ninth key is dropped while the eight known ones go on counting. The members
// have no initialisers, so an instance has to be created or cleared with empty braces.
struct Histogram {
    uint32_t key[8];
    uint32_t count[8];
    int used;
    void add(uint32_t k) {
        // Zero stands for no address, so it must not take up one of the eight slots.
        if (k == 0) return;
        for (int i = 0; i < used; ++i)
            if (key[i] == k) {
                // The count stops at its largest value instead of wrapping to 0.
                if (count[i] != 0xFFFFFFFFu) ++count[i];
                return;
            }
        if (used < 8) {
            key[used] = k;
            count[used++] = 1;
        }
    }
    void print(const char* what, const char* label) const {
        if (!used) return;
        std::fprintf(stderr, "post_load_probe %s (%s):", what, label);
        // The count follows a multiplication sign (0xD7, as the probe's
        // readers expect the byte).
        for (int i = 0; i < used; ++i) std::fprintf(stderr, " 0x%08X\xD7%u", key[i], count[i]);
        std::fputc('\n', stderr);
    }
};

// Counters the per-vblank line reports as differences since the last step.
struct Baseline {
    uint64_t gp0;
    uint64_t vb_raise, vb_deliver, vb_ack;
    uint64_t dirty_blocks, dirty_insns, dirty_pump, stores;
    uint64_t event_runs;
    // Kept in the output order of overlay_irq_check_stats; the step prints them by position as
    // unit, supp, none, sr, deliv and enter.
    uint64_t overlay_checks[6];
    // The order is set in take_baseline and printed by position as e, fsr, fn, mid, eval and irq,
    // so a change in one place needs the other.
    uint64_t checks[6];
    uint64_t cycles;
    uint64_t idle_n, idle_cyc;
    uint64_t hz_n, hz_cyc;
    uint64_t host_ticks;
};

// The remaining field alone decides whether a step does anything. The stall fields describe the
// stall in progress and are cleared when it ends, while the four totals run over the whole armed
// period for the closing line.
struct Probe {
    EnvFlag env{"PSX_POST_LOAD_PROBE", EnvBool::OnIfOne};
    bool armed = false;
    int remaining = 0;
    int steps = 0;
    bool stalled = false;
    int stall_vblanks = 0;
    Histogram stall_keys{}, live_pcs{};
    uint64_t swap_total = 0, skip_total = 0, dirty_total = 0, gp0_total = 0;
    Baseline last{};
} g_probe;

// Gathers the counters in one place, so that arming and each step compare like with like. The host
// ticks are read last.
Baseline take_baseline() {
    Baseline b{};
    b.gp0 = gpu_gp0_word_count();
    IrqCheckCounters c{};
    irq_check_counters(&c);
    b.vb_raise = irq_vblank_count();
    b.vb_deliver = c.deliveries_vblank;
    b.vb_ack = g_mem.vblank_acks;
    b.dirty_blocks = g_interp.dynamic_entries;
    b.dirty_insns = interp_dirty_instructions();
    b.dirty_pump = g_interp.forced_checks;
    b.stores = g_mem.stores;
    b.event_runs = cpu_event_run_count();
    uint64_t* o = b.overlay_checks;
    overlay_irq_check_stats(&o[0], &o[1], &o[2], &o[3], &o[4], &o[5]);
    // The order here gives the printed fields their meaning; the array must keep the same length
    // as the member it is copied into.
    const uint64_t checks[6] = {c.checks, c.pending_masked, c.idle_checks, c.safe_points, c.evaluations, c.deliveries};
    std::memcpy(b.checks, checks, sizeof checks);
    b.cycles = cpu_cycles_now();
    IdleSkipStats idle{};
    cpu_idle_skip_stats(&idle);
    b.idle_n = idle.skips;
    b.idle_cyc = idle.cycles_skipped;
    cpu_horizon_totals(&b.hz_n, &b.hz_cyc);
    b.host_ticks = platform_perf_counter();
    return b;
}

// State of both traces. The said flags limit each notice to one print, the line counters number
// the printed lines, and the two-element arrays are indexed by pad port.
struct StartTraces {
    EnvFlag bisect{"PSX_START_BISECT", EnvBool::ExactlyOne};
    EnvFlag consumer{"PSX_START_CONSUMER", EnvBool::ExactlyOne};
    bool bisect_said = false, consumer_said = false;
    uint32_t bisect_lines = 0, consumer_lines = 0, sim = 0;
    int last_start[2] = {0, 0};
    uint32_t last_sim[2] = {0, 0};
    bool seen[2] = {false, false};
} g_start;

// Multiplies before dividing to keep whole milliseconds: 2,500,000 ticks at 1 MHz give 2500. Only
// the low 32 bits are kept, so the value starts again after about 49.7 days. A zero frequency
// gives 0 instead of a division by zero.
uint32_t wall_ms() {
    const uint64_t f = platform_perf_frequency();
    return f ? static_cast<uint32_t>(platform_perf_counter() * 1000 / f) : 0;
}

// Three states: a negative value prints as na, 0 as 0 and anything else as 1.
const char* reading(int v) { return v < 0 ? "na" : (v ? "1" : "0"); }

}  // namespace

// Arming again in the middle of a run starts it over with empty totals and histograms. With the
// switch off, a run in progress ends here, because the step tests only the remaining count.
void post_load_probe_arm() {
    if (!g_probe.env.get()) {
        g_probe.armed = false;
        g_probe.remaining = 0;
        return;
    }
    // Taken at arming, so the first step reports only what happened since then and not the totals
    // from before the load.
    g_probe.last = take_baseline();
    g_probe.armed = true;
    g_probe.remaining = 300;
    g_probe.steps = 0;
    g_probe.stalled = false;
    g_probe.stall_vblanks = 0;
    g_probe.stall_keys = Histogram{};
    g_probe.live_pcs = Histogram{};
    g_probe.swap_total = g_probe.skip_total = g_probe.dirty_total = g_probe.gp0_total = 0;
    std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

int post_load_probe_remaining() { return g_probe.remaining; }

// Feeds the same eight-slot table as the step does, whether or not the probe is running. Arming
// and the end of a stall empty it.
void post_load_probe_stall_key(uint32_t key) { g_probe.stall_keys.add(key); }
void post_load_probe_print_stalls(const char* label) { g_probe.stall_keys.print("stall_pcs", label); }
void post_load_probe_print_live(const char* label) { g_probe.live_pcs.print("live_pcs", label); }

// Uses up one step: takes the differences, updates the stall state, prints a line if this step
// qualifies, and then moves the baseline on. The turbo flag is only printed; reached also supplies
// the present count when the OpenGL presenter is not in use.
void post_load_probe_step(bool turbo, bool reached) {
    Probe& p = g_probe;
    if (p.remaining <= 0) return;
    const int step = ++p.steps;
    --p.remaining;
    // Read before any printing, so the time spent on this step's output falls into the next step's
    // host_ms.
    const Baseline now = take_baseline();
    // A reference, not a copy: p.last must keep its old value until the line below has been
    // printed.
    const Baseline& was = p.last;
    // The OpenGL presenter counts its presents; the software presenter
    // keeps no per-vblank counters: a step that reached its present stage
    // counts as one present there.
    uint64_t gl_presented = 0, skipped = 0, marked = 0;
    int force = 0;
    // Called on steps that print no line too, because the totals in the closing line add up every
    // step.
    gl_take_present_counters(&skipped, &gl_presented, &marked, &force);
    const uint64_t swap = g_host_timing.gl_present_ready ? gl_presented : (reached ? 1 : 0);
    p.swap_total += swap;
    p.skip_total += skipped;
    p.dirty_total += marked;
    const uint64_t gp0 = now.gp0 - was.gp0;
    p.gp0_total += gp0;

    const CpuContext* c = machine_context();
    const uint32_t sr = c ? c->cop0[PSX_COP0_SR] : 0, cause = c ? c->cop0[PSX_COP0_CAUSE] : 0;
    // By MIPS convention register 31 holds the return address. Without a machine context, the
    // values taken from it print as 0.
    const uint32_t live = c ? c->pc : 0, ra = c ? c->gpr[31] : 0;
    uint32_t tcb = 0, gp9f8 = 0, gpa48 = 0;
    if (c) {
        tcb = kernel_current_tcb(const_cast<CpuContext*>(c));
        // Register 28 is the MIPS global pointer, and both words are read relative to it. They
        // stay 0 when the context has no read function.
        if (c->read32) {
            gp9f8 = c->read32(c->gpr[28] + 0x9F8);
            gpa48 = c->read32(c->gpr[28] + 0xA48);
        }
    }
    DisplayArea area{};
    gpu_get_display_area(&area);
    const CdromState& cd = cdrom_state();
    IrqDeliveryStats st{};
    irq_delivery_stats(&st);
    IdleSkipStats idle{};
    cpu_idle_skip_stats(&idle);
    const uint32_t irq_pc = irq_last_check_pc(), resume = irq_check_pc();

    const bool stall = gp0 == 0;
    if (stall) {
        ++p.stall_vblanks;
        p.stalled = true;
        // Falls back to the resume address when the check address is 0, since the histogram would
        // ignore a zero.
        p.stall_keys.add(irq_pc ? irq_pc : resume);
        // A second key for the same step. If it equals the first, that address counts twice, so 10
        // stalled steps can show a count of 20.
        p.stall_keys.add(current_func);
        p.live_pcs.add(live);
    } else if (p.stalled) {
        // The first step that draws again closes the stall. If steps 40 to 52 were stalled, step
        // 53 reports 13 vblanks, and the histograms are then emptied so that the next stall starts
        // afresh.
        std::fprintf(stderr,
                     "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                     "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                     step, p.stall_vblanks, irq_pc, resume, current_func, live, ra, overlay_unit_defer_depth(),
                     dispatch_depth());
        post_load_probe_print_stalls("end");
        post_load_probe_print_live("end");
        p.stalled = false;
        p.stall_vblanks = 0;
        p.stall_keys = Histogram{};
        p.live_pcs = Histogram{};
    }
    // Stalled steps are all printed, the others only among the first 32, at multiples of 15 and at
    // the end. A run without stalls thus prints 50 lines: steps 1 to 32, then 45, 60 and so on up
    // to 300.
    if (stall || step <= 32 || step % 15 == 0 || p.remaining == 0) {
        const uint64_t f = platform_perf_frequency();
        const double host_ms = f ? static_cast<double>(now.host_ticks - was.host_ticks) * 1000.0 / f : 0.0;
        auto d = [](uint64_t a, uint64_t b) { return static_cast<unsigned long long>(a - b); };
        const uint64_t cyc = cpu_cycles_now();
        // Cycles left until the pending command is due, or 0 when none is pending or its time has
        // passed. Testing the order first keeps the unsigned subtraction from wrapping, and the
        // cap makes the result fit the int that the format expects.
        const int delay = cd.pending_active && cd.pending_deadline > cyc
                              ? static_cast<int>(std::min<uint64_t>(cd.pending_deadline - cyc, INT32_MAX))
                              : 0;
        // Arguments are matched to the format by position alone, so a field must be added or
        // removed in both. The 64-bit values are cast because uint64_t is not unsigned long long
        // on every platform. The iec and im2 fields are bits 0 and 10 of the status register.
        std::fprintf(
            stderr,
            "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
            "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
            "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d "
            "xa=%d wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X "
            "gp9f8=%d gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d "
            "cause=0x%08X cyc=%llu host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) "
            "ci(unit=%llu supp=%llu none=%llu sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u svc=%llu) "
            "idle_skip(n=%llu cyc=%llu) hz(n=%llu cyc=%llu)\n",
            step, live, ra, irq_pc, resume, current_func, last_store_pc, idle.last_pc, overlay_unit_defer_depth(),
            dispatch_depth(), turbo ? 1 : 0, reached ? 1 : 0, static_cast<unsigned long long>(swap),
            static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(marked), force,
            area.width && area.height ? gl_rect_changed(area.x, area.y, area.width, area.height) : 0,
            static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), static_cast<unsigned>(area.x),
            static_cast<unsigned>(area.y), area.disabled ? 1 : 0, area.is_24bit ? 1 : 0,
            static_cast<unsigned long long>(gp0), cd.pending_active, cd.pending_cmd, delay, cd.reading, cd.read_delay,
            cdrom_xa_stream_active(), cdrom_post_load_boost_active(), cdrom_post_load_boost_frames(),
            st.in_exception, static_cast<int>(st.holdoff_remaining), irq_get_stat(), irq_get_mask(),
            d(now.vb_raise, was.vb_raise), d(now.vb_deliver, was.vb_deliver), d(now.vb_ack, was.vb_ack), tcb,
            static_cast<int>(gp9f8), static_cast<int>(gpa48), d(now.dirty_blocks, was.dirty_blocks),
            d(now.dirty_insns, was.dirty_insns), d(now.dirty_pump, was.dirty_pump), d(now.stores, was.stores), sr,
            sr & 1, (sr >> 10) & 1,
            cause, static_cast<unsigned long long>(now.cycles - was.cycles), host_ms,
            static_cast<unsigned long long>(now.checks[0] - was.checks[0]),
            static_cast<unsigned long long>(now.checks[1] - was.checks[1]),
            static_cast<unsigned long long>(now.checks[2] - was.checks[2]),
            static_cast<unsigned long long>(now.checks[3] - was.checks[3]),
            static_cast<unsigned long long>(now.checks[4] - was.checks[4]),
            static_cast<unsigned long long>(now.checks[5] - was.checks[5]),
            d(now.overlay_checks[0], was.overlay_checks[0]), d(now.overlay_checks[1], was.overlay_checks[1]),
            d(now.overlay_checks[2], was.overlay_checks[2]), d(now.overlay_checks[3], was.overlay_checks[3]),
            d(now.overlay_checks[4], was.overlay_checks[4]), d(now.overlay_checks[5], was.overlay_checks[5]),
            // Nothing counts event advances; the device-event runs are the
            // clock's.
            0ull, 0ull, 0u, d(now.event_runs, was.event_runs),
            static_cast<unsigned long long>(now.idle_n - was.idle_n),
            static_cast<unsigned long long>(now.idle_cyc - was.idle_cyc),
            static_cast<unsigned long long>(now.hz_n - was.hz_n),
            static_cast<unsigned long long>(now.hz_cyc - was.hz_cyc));
    }
    // Has to follow the print, which still reads the old baseline through the reference.
    p.last = now;
    if (p.remaining == 0) {
        // A stall still open at the last step gets no STALL_END line, so its histograms are
        // printed here.
        if (p.stalled) {
            post_load_probe_print_stalls("done-still-stalled");
            post_load_probe_print_live("done-still-stalled");
        }
        std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n",
                     p.steps, static_cast<unsigned long long>(p.swap_total),
                     static_cast<unsigned long long>(p.skip_total), static_cast<unsigned long long>(p.dirty_total),
                     static_cast<unsigned long long>(p.gp0_total));
        p.armed = false;
    }
}

// The first call that finds the switch on prints the notice; later calls only return the state.
bool start_bisect_enabled() {
    const bool on = g_start.bisect.get();
    if (on && !g_start.bisect_said) {
        g_start.bisect_said = true;
        std::fprintf(stderr, "kelvane: start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start sample; "
                             "hold Start 1s offline + online; compare streams)\n");
    }
    return on;
}

// Prints one line per call while the trace is on. The line number grows only with a printed line,
// so a gap in n means lost output.
void start_bisect_sample(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio, int latch,
                         int tip_hold, int resim) {
    if (!start_bisect_enabled()) return;
    std::fprintf(stderr,
                 "kelvane: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
                 "tip_hold=%d resim=%d\n",
                 ++g_start.bisect_lines, "offline", path ? path : "?", wall_ms(), sim, reading(sdl), reading(cap),
                 reading(deb), reading(sio), latch ? 1 : 0, tip_hold ? 1 : 0, resim ? 1 : 0);
}

bool start_consumer_enabled() {
    const bool on = g_start.consumer.get();
    if (on && !g_start.consumer_said) {
        g_start.consumer_said = true;
        std::fprintf(stderr, "kelvane: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; "
                             "hold Start offline + online; compare game-visible timelines)\n");
    }
    return on;
}

// Numbers start at 1 and advance only while the trace is on; 0 means it is off.
uint32_t start_consumer_next_sim() { return start_consumer_enabled() ? ++g_start.sim : 0; }

// Prints a port's first sample and after that only a sample with a new sim number or a changed
// Start state. Ports other than 0 and 1 are ignored, which also keeps the array indexes in range.
void start_consumer_sample(int port, uint32_t sim, uint16_t buttons) {
    if (!start_consumer_enabled() || port < 0 || port > 1) return;
    // Pad bits are active low, so a clear bit 3 means pressed: fff7 gives 1 and ffff gives 0.
    const int start = (buttons & 0x0008u) == 0;
    const char* edge = "-";
    if (g_start.seen[port]) {
        const bool changed = start != g_start.last_start[port];
        // A repeat within the same sim is dropped, but a change within it still gets its line.
        if (sim == g_start.last_sim[port] && !changed) return;
        // The bytes are UTF-8 arrows, down for a press and up for a release.
        if (changed) edge = start ? "\xE2\x86\x93" : "\xE2\x86\x91";
    }
    std::fprintf(stderr,
                 "kelvane: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u "
                 "resim=%d\n",
                 ++g_start.consumer_lines, "offline", sim, port, start, edge, buttons, wall_ms(), 0);
    // A sample dropped above equals the stored one in both sim and state, so updating only after a
    // print loses nothing.
    g_start.last_start[port] = start;
    g_start.last_sim[port] = sim;
    g_start.seen[port] = true;
}

// A null name is not handed to getenv; it reaches the parser as null text, just like an unset
// variable.
uint32_t host_env_u32(const char* name, uint32_t fallback) {
    return env_parse_u32(name ? std::getenv(name) : nullptr, fallback, 0, UINT32_MAX, 0);
}
