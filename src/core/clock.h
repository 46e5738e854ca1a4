// Guest time: the 64-bit cycle counter, the per-instruction charge with its
// batch, the load-latency scoreboard, the instruction-cache model, the
// multiply/divide and GTE interlocks, and the stepping of every timed device
// in a fixed order in chunks that end exactly on the nearest device deadline.
#pragma once

#include <stdint.h>

#include "psx_runtime.h"

// The entries generated code calls (cpu_tick, cpu_batch_cycles,
// cpu_charge_cycles, cpu_icache_access, the multiply/divide and GTE
// interlocks, mem_init_load_delay) are declared in psx_runtime.h and
// defined with the clock; cpu_flush_batch is a charge of zero cycles.

// The guest CPU's clock: cycles a second of the game's time.
#define PSX_CPU_CLOCK_HZ 33868800ull

// Process-wide clock state. Exposed for the few runtime pieces that inline
// the batch (the interpreter's timed loads) and for tests; everything else
// goes through the functions below.
typedef struct CycleClock {
    uint64_t now;          // current guest cycle
    uint64_t deadline;     // step the devices when now reaches this; 0 = at the next charge
    uint64_t stepped;      // cycle the devices have been advanced to
    int in_events;         // set while cpu_run_events steps devices
    int conservative;      // every charge steps devices cycle by cycle
    uint64_t shadow_saved; // the real counter while a shadow counter is swapped in
    int shadow_active;
} CycleClock;

CycleClock* cpu_clock_state(void);

// Whether n cycles can go straight onto the counter: plain stepping (not
// conservative, not inside the device steps), no batch open and the next
// device deadline still ahead. Fast paths that charge without a call ask
// this first. An open batch's room was measured from the counter when it
// opened, so the counter must not move under it: the clock commits it.
inline bool cpu_cycles_fit(const CycleClock* clock, uint32_t n) {
    return cpu_batch_pending == 0 && !clock->conservative && !clock->in_events && clock->now + n < clock->deadline;
}

// n cycles straight onto the counter once cpu_cycles_fit said yes; the
// limit measured ahead for the next batch is measured again from there.
void cpu_cycles_onto_counter(uint32_t n);

// psx_batch_cycles for the runtime's own charges: the same, except that a
// batch is opened in place only on a limit measured at the counter and
// deadline that still hold.
void cpu_batch_cycles_here(uint32_t n);

// The limit the batch stands on: the open batch's, or the one measured ahead
// for the next while the counter and deadline it was measured at still
// hold; else 0.
uint32_t cpu_batch_room_limit();

// Conservative stepping on or off (the limit measured ahead for the next
// batch is dropped).
void cpu_clock_set_conservative(int on);
// A replay run started or ended: the same for the limit measured ahead.
void cpu_clock_batching_changed();

// The pending batch (cpu_batch_pending, cpu_batch_limit in psx_runtime.h):
// cycles charged by instructions and not yet added to now, and the batch
// size at which it commits (fixed when a batch starts). Plain words so that
// inlined fast paths can add to them.

// ---- devices stepped by the clock --------------------------------------
// Devices above the core (SIO, CD-ROM, DMA) register here at set-up. A slot
// left empty has no events and ignores advances. Distances are in cycles,
// 0xFFFFFFFF = no event.
typedef struct ClockDevice {
    // Cycles to the device's next event among the interrupt lines in
    // irq_mask (0xFFFFFFFF asks for every event, interrupting or not).
    uint32_t (*cycles_to_next)(uint32_t irq_mask);
    // Cycles to the next event that raises an interrupt in irq_mask; when
    // null, cycles_to_next(irq_mask) answers.
    uint32_t (*cycles_to_irq)(uint32_t irq_mask);
    void (*advance)(uint32_t cycles);
} ClockDevice;

enum { CLOCK_DEV_SIO = 0, CLOCK_DEV_CDROM = 1, CLOCK_DEV_DMA = 2, CLOCK_DEV_COUNT = 3 };

// Copies *dev into the slot (null clears it). Out-of-range slots are ignored.
void cpu_register_device(int slot, const ClockDevice* dev);

// The clock keeps the nearest device distance it found when a step ended and
// uses it again at the next step while this flag stays set, instead of asking
// every device once more. Whatever may change a device's distance outside
// the stepping (register accesses other than plain reads, vertical-blank
// work, set-up, save-state loads) clears it through cpu_devices_touched.
extern uint8_t cpu_device_distance_kept;
inline void cpu_devices_touched() { cpu_device_distance_kept = 0; }

// The interpreter's replay run: while it is active, charges go only to a
// swapped-in shadow counter.
int cpu_replay_active(void);
// Extra cycles the bus's load timing (cpu_load_timing) charges per RAM load
// (PSX_POLL_PROOF, read once; 0 = none). Byte loads take that road; word and
// halfword RAM loads take it only while memory operations are traced.
int cpu_poll_proof_cycles(void);

// ---- charging ----------------------------------------------------------
void cpu_add_cycles(uint32_t n);
void cpu_commit_cycles(uint32_t n);
void cpu_load_timing(CpuContext* ctx, uint32_t address, uint32_t width, uint32_t target, uint32_t reg_mask);
// Charges a load's wait states (the bus's table, mem_wait_states) and makes
// it the pending load; scratchpad loads cost nothing and have no latency.
void cpu_mmio_wait(CpuContext* ctx, uint32_t phys, uint32_t width, uint32_t base, uint32_t target);

// ---- devices and deadlines ---------------------------------------------
void cpu_run_events(void);
// Device-event runs since start (a progress value other threads read).
uint64_t cpu_event_run_count(void);
void cpu_sync_devices(void);
uint32_t cpu_next_deadline(void);
uint32_t cpu_next_irq_deadline(void);
uint64_t cpu_cycles_now(void);
// now alone, without the pending batch.
uint64_t cpu_cycle_now();
// Drops the uncommitted batch and leaves event stepping; for the run loop
// when it is re-entered by a jump from inside a charge.
void cpu_clock_discard_batch();
// Nearest interrupt among the registered devices (SIO, CD-ROM, DMA) for the
// lines in irq_mask; 0xFFFFFFFF when none.
uint32_t cpu_devices_cycles_to_irq(uint32_t irq_mask);

// ---- multiply/divide and GTE -------------------------------------------
// Cycles a GTE command keeps the unit busy, by command & 0x3F.
uint32_t cpu_gte_latency(uint32_t cmd);
// The timing tail of every GTE command: wait for the unit, then mark it busy.
void cpu_gte_command_timing(CpuContext* ctx, uint32_t cmd);

// ---- instruction cache -------------------------------------------------
void cpu_icache_init(void);
int cpu_icache_snapshot(void);
int cpu_icache_enter_shadow(void);
void cpu_icache_leave_shadow(void);
void cpu_icache_shadow_reset(void);
// The 1,024 live tags (save states copy them in and out).
uint32_t* cpu_icache_tags(void);

// ---- lifecycle ---------------------------------------------------------
void cpu_clock_reset(void);
void cpu_clock_reset_after_load(CpuContext* ctx);
void cpu_init_event_step_mode(void);
int cpu_clock_swap_in(uint64_t value);
uint64_t cpu_clock_swap_out(void);
// Save-state load of the cycle counter (the batch is dropped).
void cpu_clock_set_now(uint64_t now);
