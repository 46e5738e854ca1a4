// The calls that the cache, loader and set-up worker make into the parts of
// the overlay runtime still to come: native dispatch and its interrupt
// gates, shadow comparison, the capture engine and the compile provider.
// Each does the least that keeps the program correct until the code that
// owns it lands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CpuContext;

// ---- native dispatch (entry histogram, range-lookup cache, block list) ----
void overlay_entry_histogram_set(bool on);
void overlay_range_cache_clear();
// Adds a guest address to the native-block list (low 29 bits, no
// duplicates, at most 64). 1 added, 0 already listed, -1 full.
int overlay_native_block_add(uint32_t address);
int overlay_native_block_count();
struct OverlayDispatchCounts {
    uint32_t invalidations;
    uint64_t native_runs;
    uint64_t interp_fallbacks;
    uint64_t stale;
    uint32_t smc_pc, smc_addr, smc_size;
    uint32_t revalidations;
};
void overlay_dispatch_counts(OverlayDispatchCounts* out);
// Nonzero while a netplay session runs (no loads then).
int overlay_netplay_active();

// ---- interrupt gates and shadow comparison settings ----
// The interrupt check from native code: without the gates, the plain check
// statically compiled code makes.
void overlay_gated_irq_check(CpuContext* context, uint32_t pc, bool at_pc);
void overlay_read_irq_settings();
void overlay_read_shadow_settings();

// ---- the set-up worker's capture and compile steps ----
struct OverlaySetupParams;
// Capture store, its history and the capture switches; returns the store
// path the compile child would be told.
std::string overlay_setup_capture(const OverlaySetupParams& params, const std::string& exe_dir);
// Compiler backend, compile command and the compile provider.
void overlay_setup_compile(const OverlaySetupParams& params, const std::string& exe_dir,
                           const std::string& cache_root, const std::string& store);
