// The process-wide tables behind overlay_runtime.h, shared by the cache
// scan, the registry and the manifest index (internal to src/overlay).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/overlay_runtime.h"

struct OverlayIndexEntry {
    int32_t cache_index;
    OverlayManifestEntry entry;
    uint32_t write_sum;
    uint32_t last_crc;
    uint8_t state;  // 255 not yet checked, 0 valid, 1 mismatch
    int32_t next_bucket;
    int32_t next_library;
};

struct OverlayPairRecord {
    uint64_t pair_id;
    std::vector<OverlayManifestEntry> entries;
    uint32_t rank;
    int provenance;
};

struct OverlayLink {
    int32_t item;
    int32_t next;
};

struct OverlayState {
    bool initialised = false;
    std::string root;
    std::string game_id;
    uint32_t config_hash = 0;
    bool entry_histogram = false;
    int load_freeze = 0;
    std::string canonical_root;  // computed once, under canonical_lock
    std::mutex canonical_lock;

    std::vector<OverlayCacheEntry> cache;

    std::vector<OverlayCandidate> candidates;
    std::vector<uint32_t> slot_address;
    std::vector<int32_t> slot_first;
    std::vector<uint32_t> native_bits;  // one bit per RAM word
    std::array<int32_t, kOverlayPages> page_head{};
    std::vector<OverlayLink> page_links;
    int page_overflow = 0;
    uint32_t range_generation = 1;
    uint32_t registry_generation = 1;
    std::vector<std::string> loaded;
    // The same libraries by their canonical paths (empty where none).
    std::vector<std::string> loaded_canonical;
    std::array<OverlayFlushFn, kOverlayMaxLibraries> flush{};
    // The cache path of each owner's library, set once when it stays
    // loaded; read by the crash report.
    std::array<std::string, kOverlayMaxLibraries> owner_path;
    struct OwnerCode {
        uintptr_t base, lo, hi;
    };
    std::array<OwnerCode, kOverlayMaxLibraries> owner_code{};
    std::vector<OverlayPairRecord> pairs;
    int loaded_count = 0;
    uint64_t dropped = 0;
    uint32_t no_manifest = 0;
    int pair_aliases = 0;
    uint64_t load_us_total = 0, load_us_max = 0, load_us_last = 0;
    int valid_count = 0;
    int lazy_load_happened = 0;
    uint32_t last_crc = 0;

    std::vector<OverlayIndexEntry> index;
    std::vector<int32_t> bucket_head;
    std::vector<int32_t> bucket_tail;
    std::array<int32_t, kOverlayMaxLibraries> library_head{};
    std::array<int32_t, kOverlayPages> index_page_head{};
    std::vector<OverlayLink> index_links;
    int index_overflow = 0;
    std::vector<uint32_t> checked_regions;

    // Shared with the warm-up thread: slot states by compare-and-swap, the
    // handles by exchange.
    std::array<std::atomic<int>, kOverlayMaxLibraries> warm_state{};
    std::array<std::atomic<OverlayModule*>, kOverlayMaxLibraries> warm_module{};
    std::atomic<int> warm_pending{0};
    std::atomic<int> warm_loaded{0};
    bool warm_enabled = true;
    bool warm_stopped = false;
    uint64_t warm_not_before_ms = 0;

    bool native_exec = true;
};

OverlayState& overlay_state();
// Empties the address table, page index and bitmap parts sized on first use.
void overlay_state_allocate();
inline uint32_t overlay_hash_slot(uint32_t address) { return static_cast<uint16_t>(address * 31153u); }
// Pages (0..511) a range touches, for the page indexes.
inline void overlay_range_pages(uint32_t start, uint32_t length, uint32_t* first, uint32_t* last) {
    const uint32_t s = start & 0x1FFFFFFFu;
    *first = s >> 12;
    *last = (s + (length ? length - 1 : 0)) >> 12;
}
void overlay_set_native_entry_bit(uint32_t physical);
// Clears the bitmap, then sets the bits of every registered candidate.
void overlay_native_bits_reset_to_candidates();
// Empties the list of checked regions (with every registry epoch bump).
void overlay_checked_regions_clear();
