// Native overlay dispatch: the core's fall-through asks here before it
// interprets. A registered overlay function runs natively while the guest
// bytes of its code ranges still have the CRC-32 it was compiled from;
// every doubt ends in the interpreter. Also the gated interrupt checks that
// native code makes, the shadow comparison, the fingerprint log, the
// data-shard recorder and the diagnostic views. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "overlay/services/overlay_hooks.h"

struct CpuContext;

// ---- dispatch ----
int overlay_dispatch_run(CpuContext* ctx, uint32_t pc);
int overlay_try_native_run(CpuContext* ctx, uint32_t pc);
int overlay_is_native_entry_run(uint32_t pc);
// overlay_would_dispatch (services) once installed.
int overlay_would_dispatch_run(uint32_t pc);
// Installs the core's hooks (dispatch, stores, restores, shadow events).
void overlay_dispatch_install();
// Empties the verdict and range caches, the ring, the counters and the
// settings (a fresh process; tests).
void overlay_dispatch_reset();

void overlay_bump_write_epoch_run();
void overlay_blacklist_self_modified_run(uint32_t address, uint32_t size);
void overlay_invalidate_validations_run();
void overlay_bump_registry_epoch_run();  // overlay_bump_registry_epoch (services)
uint32_t overlay_write_epoch();
uint32_t overlay_registry_epoch();

uint32_t overlay_native_in_progress();
// The candidate on top of the active stack of native calls, -1 none.
int overlay_active_top();
// The cache path of the library whose function runs natively now (the
// innermost call), null when none does. Allocates and locks nothing: a
// crash report reads it.
const char* overlay_native_library();
void overlay_set_native_exec(int on);
int overlay_native_exec_get();
// Interior entries go through the generated code's resume labels; this
// build's generated code has them (set at start-up, switchable for tests).
void overlay_set_interior_entry(int supported);
int overlay_interior_entry_get();
int overlay_native_block_add(uint32_t address);
void overlay_native_block_clear();
int overlay_native_block_list(uint32_t* out, int n);
uint64_t overlay_native_block_hits();
int overlay_native_block_count();
// 1: native runs step the devices at every charged cycle (conservative
// event granularity); 0: at the clock's usual deadlines.
void overlay_set_native_event_granularity(int conservative);
int overlay_native_event_granularity();
// Nonzero while a netplay session runs (no loads then).
int overlay_netplay_active();

// The flush callback of the library whose code runs (cycle-flush protocol).
void overlay_flush_run_and_clear();

struct OverlayDispatchCounts {
    uint32_t invalidations;
    uint64_t native_runs;
    uint64_t interp_fallbacks;
    uint64_t stale;
    uint32_t smc_pc, smc_addr, smc_size;
    uint32_t revalidations;
    uint64_t calls_started;
    uint64_t would_run;
    uint64_t fast_validations;
    uint64_t crc_checks;
    uint64_t crc_misses;
    uint64_t shadow_gated;
    uint32_t smc_blacklistings;
    uint32_t last_crc;
};
void overlay_dispatch_counts(OverlayDispatchCounts* out);

// ---- probe, histogram, ring ----
void overlay_entry_histogram_set(bool on);
void overlay_range_cache_clear();
void overlay_cps_probe_arm(uint32_t address);
void overlay_cps_probe_get(uint32_t* address, uint64_t* hits, uint32_t* chosen_address, int* chosen_index,
                           int* chosen_ranges, int* crc_matched, int* outcome, int* in_range);
void overlay_hot_entry_take(uint32_t* address, uint64_t* count);
int overlay_unit_defer_depth();
uint64_t overlay_gen_fastpath_count();
void overlay_revalidation_stats(int* valid, uint32_t* smc_blacklistings, int* candidates, int* loaded,
                                uint32_t* last_crc, uint64_t* crc_checks, uint64_t* crc_misses, uint32_t* last_crc2);

// JSON views: each returns the length written (always closed).
// Every registered candidate; the candidates registered at the address
// (low 29 bits), with their index and refused flag.
size_t overlay_candidates_in_range_json(char* buffer, size_t size);
size_t overlay_candidates_json(uint32_t address, char* buffer, size_t size);
size_t overlay_recovered_region_json(uint32_t address, char* buffer, size_t size);
size_t overlay_native_ring_json(char* buffer, size_t size);

// ---- interrupt checks from native code (host slots 1 and 2) ----
void overlay_gated_irq_check(CpuContext* context, uint32_t pc, bool at_pc);
void overlay_post_call_pump(CpuContext* context);
void overlay_read_irq_settings();
void overlay_set_irq_suppress(int on, uint32_t rate_limit);
void overlay_irq_check_stats(uint64_t* deferred, uint64_t* suppressed, uint64_t* nothing_pending,
                             uint64_t* disabled_sr, uint64_t* not_deliverable, uint64_t* delivered);
void overlay_irq_suppress_status(int* on, uint32_t* rate_limit, uint64_t* suppressed);
void overlay_irq_reset();
// Saved and restored around a shadow run.
struct OverlayIrqSaved {
    int suppress;
    uint64_t rate_counter;
    uint64_t suppressed;
};
OverlayIrqSaved overlay_irq_save();
void overlay_irq_restore(const OverlayIrqSaved& saved);
void overlay_irq_set_suppress_flag(int on);

// ---- shadow comparison and fingerprint log ----
void overlay_read_shadow_settings();
void overlay_set_diff_mode(int on);
int overlay_diff_mode();
uint32_t overlay_diff_address();
int overlay_in_shadow();
// The candidate whose native phase runs, -1 none.
int overlay_shadow_native_candidate();
bool overlay_shadow_eligible(int candidate);
void overlay_shadow_run(CpuContext* ctx, int candidate, uint32_t pc);
void overlay_shadow_on_event_run(uint64_t exception_entries);
void overlay_shadow_end_run();
int overlay_shadow_abort_flag_run();
void overlay_shadow_stats(uint64_t* calls, uint64_t* divergences, uint32_t* captured_address);
size_t overlay_shadow_json(char* buffer, size_t size);
size_t overlay_shadow_detail_json(char* buffer, size_t size);
void overlay_shadow_reset();

// overlay_fp_log_enabled, overlay_copy_regs and overlay_fp_log_record are
// the core's (services/overlay_hooks.h); these implement them.
int overlay_fp_log_enabled_run();
void overlay_fp_log_set(int on);  // tests
void overlay_copy_regs_run(OverlayRegSnapshot* out, const CpuContext* ctx);
void overlay_fp_log_record_run(uint32_t address, const OverlayRegSnapshot* in, const CpuContext* after, int native);
uint32_t overlay_fp_dump(const char* path);
uint64_t overlay_fp_count();

// ---- data-shard recorder ----
void overlay_shard_note_read_run(uint32_t address, uint32_t width);
void overlay_shard_note_write_run(uint32_t address, uint32_t width);
void overlay_shard_poison_dma_run();
void overlay_shard_poison_thread_run();
void overlay_shard_set_enabled(uint32_t flag);
size_t overlay_shard_stats_json(char* buffer, size_t size);
void overlay_shard_set_dir(const char* root, const char* game_id);
const char* overlay_shard_dir();
void overlay_shard_reset();
// The recorder's own switch (nothing in this system turns it on; tests do).
void overlay_shard_recording_set(int on, uint32_t key);
// A recorded byte: bit 0 read first (its value in *saved), bit 1 written.
int overlay_shard_byte(uint32_t offset, uint8_t* saved);
size_t overlay_shard_pages_touched();
