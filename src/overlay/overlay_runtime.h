// The native half of the run-time overlays: the overlay cache and its
// index, the library loader, the candidate registry, the manifest index with
// lazy loading, and the warm-up thread. Everything here runs on the main
// thread except initialisation (the set-up worker, before the game runs),
// the warm-up thread (warm slots only) and the publication open (the
// compile provider's loader thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/overlay_files.h"
#include "psx_overlay_abi.h"

// ---- limits ----
constexpr int kOverlayMaxRanges = 16;
constexpr int kOverlayMaxCandidates = 0x8000;
constexpr int kOverlayAddressSlots = 65536;
constexpr int kOverlayPages = 512;
constexpr int kOverlayMaxCandidateLinks = 262144;
constexpr int kOverlayMaxLibraries = 4096;  // loaded list, owners, pair records, cache index
constexpr int kOverlayMaxIndexEntries = 65536;
constexpr int kOverlayMaxIndexLinks = 524288;
constexpr int kOverlayMaxCheckedRegions = 256;
constexpr const char* kOverlayFlavourDir = "linux-x64";
constexpr const char* kOverlayLibrarySuffix = ".so";
constexpr const char* kOverlayResidentTag = "kelvane bios resident shard v1";

// ---- manifests ----
struct OverlayManifestEntry {
    uint32_t address;  // bit 31 set, low 29 bits physical
    uint32_t crc;
    int32_t filled;
    uint32_t range_start[kOverlayMaxRanges];  // as written (KSEG0 form)
    uint32_t range_length[kOverlayMaxRanges];
    int32_t range_count;
};

struct OverlayManifest {
    std::vector<OverlayManifestEntry> entries;
    uint64_t pair_id = 0;
    bool has_pair = false;
    int provenance = 0;  // 0 none, 1 hosted-v1, 2 orphan-v1, -1 unknown or repeated
};

// Reads a range manifest; false when it is missing, unreadable or bad, with
// the path and the reason in `why` when given.
bool overlay_manifest_read(const std::string& path, OverlayManifest* out, std::string* why = nullptr);
// Parses manifest text (what overlay_manifest_read does after reading).
bool overlay_manifest_parse(const std::string& text, OverlayManifest* out);
// The structural entry check applied before registration.
bool overlay_entry_ok(const OverlayManifestEntry& e);
// The code-range check over guest RAM.
bool overlay_code_ranges_ok(const uint8_t* ram, const uint32_t* start, const uint32_t* length, int count);
// CRC-32 of guest RAM over the ranges, in order, as one running CRC.
uint32_t overlay_ranges_crc(const uint8_t* ram, const uint32_t* start, const uint32_t* length, int count);
// Sum of the watched-page write counters over the ranges.
uint32_t overlay_ranges_write_sum(const uint32_t* start, const uint32_t* length, int count);

// ---- cache layout ----
// "00010000_00000003.so" or "00010000_00000003_DEADBEEF.so", either case.
bool overlay_library_name_parse(const std::string& name, uint32_t* region_base, uint32_t* second);
// 2 gcc, 1 tcc, 0 other, from a path's components.
int overlay_flavour_rank(const std::string& path);
bool overlay_is_resident(const std::string& library_path);
// library path with its final suffix replaced.
std::string overlay_sibling(const std::string& library_path, const char* suffix);
// The game's folder in the cache: the root itself when the game has no id,
// so every path to a library is spelled one way.
std::string overlay_game_dir();
// "<game folder>/<flavour>/linux-x64/cg%d_%08x_gc%08x_f0"
std::string overlay_flavour_dir(const char* flavour);
std::string overlay_build_dir_name();

struct OverlayCacheEntry {
    uint32_t region_base = 0;
    uint32_t second = 0;
    uint64_t write_time = 0;
    int32_t function_count = 0;
    int32_t indexed_count = 0;
    uint8_t rank = 0;
    uint8_t manifest_read = 0;
    uint8_t load_failed = 0;
    int32_t resident = 0;
    int32_t suppressed = 0;
    std::string path;
};

void overlay_cache_scan();
int overlay_cache_find(const std::string& path);  // index or -1

// Publication of a library by the compile step.
bool overlay_publication_path_ok(const std::string& path, std::string* canonical);
struct OverlayPublication {
    OverlayModule module;
    std::string path;  // canonical
};
OverlayPublication* overlay_publication_open(const std::string& published_path);
void overlay_publication_free(OverlayPublication* record);

// ---- candidate registry ----
struct OverlayCandidate {
    uint32_t address;  // physical
    PsxGuestFn fn;
    uint32_t range_start[kOverlayMaxRanges];
    uint32_t range_length[kOverlayMaxRanges];
    int32_t range_count;
    uint32_t crc;
    uint32_t write_sum;
    int32_t state;  // 0 valid, 1 mismatch, 2 blacklisted
    int32_t owner;
    uint8_t rank;
    int32_t next;
    uint32_t shadow_passes;
    uint32_t refused;
};

void overlay_runtime_init(const std::string& cache_root, const std::string& game_id, uint32_t config_hash);
int overlay_runtime_initialised();
// A library found outside a scan (no handle: it is opened here). Returns the
// candidates registered, -1 for a validated duplicate, 0 for nothing.
int overlay_load_library(const std::string& path, OverlayModule* module);
int overlay_register_published(OverlayPublication* record);
int overlay_candidate_register(uint32_t physical, PsxGuestFn fn, const OverlayManifestEntry& entry, int owner,
                               int rank);
void overlay_rescan();
// After the machine's reset has cleared the watched pages: watches the code
// ranges of every candidate and manifest-index entry again and marks the
// index entries as not yet checked.
void overlay_after_machine_reset();
void overlay_set_load_freeze_run(int frozen);  // overlay_set_load_freeze (services) once initialised
int overlay_load_freeze_get();

// Read-only views (main thread).
int overlay_candidate_count();
const OverlayCandidate* overlay_candidate_at(int index);
int overlay_candidate_head(uint32_t physical);  // first of the address's chain, -1 none
int overlay_native_entry_bit(uint32_t physical);
int overlay_cache_entry_count();
const OverlayCacheEntry* overlay_cache_entry_at(int index);
bool overlay_library_loaded(const std::string& path);
// The cache path of a registered library by its owner number, null when
// there is none.
const char* overlay_owner_library(int owner);
// The cache path of the registered library whose code holds `address` (and
// its image's base), null when none does. Allocates and locks nothing.
const char* overlay_library_at(uintptr_t address, uintptr_t* base);
uint32_t overlay_registry_generation();
uint32_t overlay_range_lookup_generation();
int overlay_valid_region_count();

// Getters read by reports and debug commands.
uint64_t overlay_candidate_overflow();
int overlay_pair_alias_count();
int overlay_range_link_count();
int overlay_range_index_overflow();
int overlay_lazy_manifest_count();
int overlay_lazy_manifest_overflow();
void overlay_dll_load_time_stats(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us);
void overlay_loader_counts(uint32_t* loads, uint32_t* invalidations, uint32_t* no_manifest, uint64_t* native_runs,
                           uint64_t* interp_fallbacks, uint64_t* stale, uint32_t* smc_pc, uint32_t* smc_addr,
                           uint32_t* smc_size, uint32_t* loads_again, uint32_t* revalidations);
void overlay_loader_summary(int* active, int* valid, int* regions_checked, char* cache_dir, size_t cache_dir_size,
                            char* game_id, size_t game_id_size, uint32_t* checked, int* checked_count,
                            uint32_t* last_crc, int* lazy_load_happened);
void overlay_warm_counts(int* loaded, int* pending);

// ---- manifest index, lazy loading, warm-up ----
void overlay_index_rebuild();
int overlay_lazy_load(uint32_t physical);
void overlay_resident_preload();
// Picks and queues the warm-up and starts its thread; the clock and sleep
// may be replaced (tests) before initialisation.
void overlay_warm_start(uint64_t not_before_ms);
void overlay_warm_release(int cache_index);
void overlay_warm_cancel_all();
int overlay_warm_state(int cache_index);
// Waits for the warm-up thread to finish.
void overlay_warm_join();
// Asks the warm-up thread to stop early, waits for it and releases every
// warm-loaded library.
void overlay_warm_stop();
struct OverlayWarmClock {
    uint64_t (*now_ms)();
    void (*sleep_ms)(uint32_t ms);
};
void overlay_warm_set_clock(const OverlayWarmClock* clock);  // null: the system clock
uint64_t overlay_warm_now_ms();
uint32_t overlay_recovered_region(uint32_t physical);

// Drops every table and flag (the state of a fresh process; loaded
// libraries stay mapped). For a process that initialises the runtime again.
void overlay_runtime_reset();
