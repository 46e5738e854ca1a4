// The manifest index of every function the cached libraries describe, the
// lazy load of the best library for an address, the preload of
// BIOS-resident libraries and the warm-up thread.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/codepage.h"
#include "core/memory.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_files.h"
#include "overlay/overlay_message.h"
#include "overlay/overlay_state.h"
#include "platform/clock.h"

namespace {

uint64_t system_now_ms() { return platform_ticks_ms(); }
void system_sleep_ms(uint32_t ms) { platform_sleep_ms(ms); }
// The default clock. g_clock starts on it and goes back to it when overlay_warm_set_clock gets
// null, so callers can use g_clock without a test.
const OverlayWarmClock kSystemClock{system_now_ms, system_sleep_ms};
const OverlayWarmClock* g_clock = &kSystemClock;

// The thread runs detached (an exit never waits for it); these say whether
// one is running and ask it to stop early.
std::mutex g_warm_lock;
// Signalled with g_warm_lock held, after the worker has cleared g_warm_running. Waiting on it
// takes the place of joining, which a detached thread does not allow.
std::condition_variable g_warm_done;
bool g_warm_running = false;
std::atomic<bool> g_warm_stop{false};

// The worker's own copy of its orders, so that warm_thread_main does not read the cache table.
// slots[i] and paths[i] belong to the same library, and a slot is that library's index in the
// cache table.
struct WarmJob {
    std::vector<int> slots;
    std::vector<std::string> paths;
    std::string root;
    uint64_t not_before_ms;
};

// Compares by distance from the range start, so a range that ends at the top of the address space
// cannot wrap. The mask drops the segment bits: a start of 0x80012340 is compared as 0x00012340.
bool entry_contains(const OverlayManifestEntry& e, uint32_t physical) {
    for (int r = 0; r < e.range_count; ++r) {
        const uint32_t s = e.range_start[r] & 0x1FFFFFFFu;
        if (physical >= s && physical - s < e.range_length[r]) return true;
    }
    return false;
}

bool link_page(OverlayState& s, uint32_t page, int item) {
    // The entry's own links sit at the head of each list.
    const int32_t head = s.index_page_head[page];
    // Two ranges of one entry can share a page. The rebuild links an entry's pages before it goes
    // on to the next entry, so looking at the head alone is enough to avoid a second link.
    if (head >= 0 && s.index_links[static_cast<size_t>(head)].item == item) return true;
    if (static_cast<int>(s.index_links.size()) >= kOverlayMaxIndexLinks) return false;
    s.index_links.push_back(OverlayLink{item, s.index_page_head[page]});
    s.index_page_head[page] = static_cast<int32_t>(s.index_links.size() - 1);
    return true;
}

// Tells whether RAM now holds the code this entry was made from. The state is 255 before the first
// check, 0 for a match and 1 for a mismatch or an entry that overlay_entry_ok rejects.
bool validate(OverlayIndexEntry& x) {
    const OverlayManifestEntry& e = x.entry;
    if (!overlay_entry_ok(e)) {
        x.state = 1;
        return false;
    }
    uint32_t start[kOverlayMaxRanges];
    for (int r = 0; r < e.range_count; ++r) start[r] = e.range_start[r] & 0x1FFFFFFFu;
    const uint32_t sum = overlay_ranges_write_sum(start, e.range_length, e.range_count);
    // While the write sum is unchanged the last verdict stands and no CRC is computed. A state of
    // 255 has no verdict to reuse, so it goes on to the CRC whatever the sum is.
    if (x.state != 255 && sum == x.write_sum) return x.state == 0;
    const uint8_t* ram = mem_ram();
    x.last_crc = overlay_ranges_crc(ram, start, e.range_length, e.range_count);
    overlay_state().last_crc = x.last_crc;
    x.write_sum = sum;
    x.state = x.last_crc == e.crc && overlay_code_ranges_ok(ram, start, e.range_length, e.range_count) ? 0 : 1;
    return x.state == 0;
}

bool library_all_valid(OverlayState& s, int ci) {
    if (ci < 0 || ci >= kOverlayMaxLibraries || ci >= static_cast<int>(s.cache.size())) return false;
    const OverlayCacheEntry& c = s.cache[static_cast<size_t>(ci)];
    // The counts differ when the manifest had entries the rebuild skipped or could not fit. The
    // chain walked below would then miss functions, so the library cannot be called fully valid.
    if (c.function_count <= 0 || c.function_count != c.indexed_count) return false;
    for (int32_t i = s.library_head[static_cast<size_t>(ci)]; i >= 0; i = s.index[static_cast<size_t>(i)].next_library)
        if (!validate(s.index[static_cast<size_t>(i)])) return false;
    return true;
}

// Whether a beats b (b may be none: -1).
bool preferred(OverlayState& s, int a, int b) {
    if (b < 0) return true;
    const OverlayCacheEntry& x = s.cache[static_cast<size_t>(s.index[static_cast<size_t>(a)].cache_index)];
    const OverlayCacheEntry& y = s.cache[static_cast<size_t>(s.index[static_cast<size_t>(b)].cache_index)];
    // The higher rank wins, then the later write time, then the greater path. The path settles
    // exact ties, so the choice between two libraries does not depend on the order of the chains.
    if (x.rank != y.rank) return x.rank > y.rank;
    if (x.write_time != y.write_time) return x.write_time > y.write_time;
    return x.path > y.path;
}

bool library_available(const OverlayState& s, int ci) {
    if (ci < 0 || ci >= static_cast<int>(s.cache.size())) return false;
    const OverlayCacheEntry& c = s.cache[static_cast<size_t>(ci)];
    return !c.load_failed && !c.suppressed && !overlay_library_loaded(c.path);
}

// Opens each queued library and parks the module in its slot. A slot's state is 1 while queued, 2
// once a module is ready, -1 after a failed open, and 3 when the main thread has claimed it.
void warm_thread_main(WarmJob job) {
    // Below normal: this thread only keeps images mapped ahead of need.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    for (;;) {
        const uint64_t now = g_clock->now_ms();
        if (now >= job.not_before_ms || g_warm_stop.load()) break;
        // Sleeps at most 100 ms at a time so that a stop request is noticed soon. With 250 ms left
        // it sleeps 100, 100 and 50.
        g_clock->sleep_ms(static_cast<uint32_t>(std::min<uint64_t>(job.not_before_ms - now, 100)));
    }
    OverlayState& s = overlay_state();
    for (size_t i = 0; i < job.slots.size(); ++i) {
        const size_t slot = static_cast<size_t>(job.slots[i]);
        if (s.warm_state[slot].load() == 1 && !g_warm_stop.load()) {
            auto* m = new OverlayModule;
            const bool ok = overlay_module_open(job.root, job.paths[i], m, nullptr, nullptr);
            // The module is stored before the state becomes 2, so whoever sees 2 also finds the
            // pointer.
            if (ok) s.warm_module[slot].store(m);
            int queued = 1;
            // Succeeds only if the slot is still queued. The main thread may have changed 1 to 3
            // during the open, and then this thread must clean up its own module.
            if (s.warm_state[slot].compare_exchange_strong(queued, ok ? 2 : -1)) {
                if (ok) s.warm_loaded.fetch_add(1);
                else delete m;
            } else {
                // The main thread took this library over meanwhile.
                if (OverlayModule* mine = s.warm_module[slot].exchange(nullptr)) {
                    overlay_module_close(mine);
                    delete mine;
                } else if (!ok) {
                    // The open failed and the module was never put in the slot, so this thread
                    // still owns it.
                    delete m;
                }
                s.warm_state[slot].store(0);
            }
        }
        // Skipped slots count down too, because overlay_warm_start added the whole job to the
        // counter.
        s.warm_pending.fetch_sub(1);
    }
    std::lock_guard<std::mutex> hold(g_warm_lock);
    g_warm_running = false;
    g_warm_done.notify_all();
}

}  // namespace

void overlay_checked_regions_clear() { overlay_state().checked_regions.clear(); }

// Builds the index again from the manifests in cache order. Entries go into an address bucket, a
// chain per library and a list per page; all of these link by position in the index and so are
// reset together.
void overlay_index_rebuild() {
    OverlayState& s = overlay_state();
    std::fill(s.native_bits.begin(), s.native_bits.end(), 0u);
    s.index.clear();
    s.index_links.clear();
    s.index_overflow = 0;
    std::fill(s.bucket_head.begin(), s.bucket_head.end(), -1);
    std::fill(s.bucket_tail.begin(), s.bucket_tail.end(), -1);
    s.library_head.fill(-1);
    s.index_page_head.fill(-1);
    bool overflow = false;
    // The first overflow ends the rebuild, so libraries later in the cache get no entries.
    for (size_t ci = 0; ci < s.cache.size() && !overflow; ++ci) {
        OverlayCacheEntry& c = s.cache[ci];
        c.function_count = 0;
        c.indexed_count = 0;
        c.manifest_read = 0;
        OverlayManifest m;
        std::string why;
        if (!overlay_manifest_read(overlay_sibling(c.path, ".ranges"), &m, &why)) {
            // The library will never load: say which manifest and why.
            overlay_warn_refused(overlay_sibling(c.path, ".ranges"), why);
            continue;
        }
        c.manifest_read = 1;
        c.function_count = static_cast<int32_t>(m.entries.size());
        for (const OverlayManifestEntry& e : m.entries) {
            // A skipped entry still counts in function_count but not in indexed_count, which keeps
            // library_all_valid from accepting the library.
            if (!e.filled || e.range_count < 1) continue;
            if (static_cast<int>(s.index.size()) >= kOverlayMaxIndexEntries) {
                overflow = true;
                break;
            }
            const uint32_t address = e.address & 0x1FFFFFFFu;
            overlay_set_native_entry_bit(address);
            const int item = static_cast<int>(s.index.size());
            const uint32_t bucket = overlay_hash_slot(address);
            // New entries go in front of their bucket and library chains, so both run from newest
            // to oldest. State 255 leaves the comparison with RAM to the first validate.
            s.index.push_back(OverlayIndexEntry{static_cast<int32_t>(ci), e, 0, 0, 255, s.bucket_head[bucket],
                                                ci < static_cast<size_t>(kOverlayMaxLibraries)
                                                    ? s.library_head[ci]
                                                    : -1});
            // Insertion is at the head, so the first entry of a bucket stays its tail.
            if (s.bucket_tail[bucket] < 0) s.bucket_tail[bucket] = item;
            s.bucket_head[bucket] = item;
            if (ci < static_cast<size_t>(kOverlayMaxLibraries)) s.library_head[ci] = item;
            ++c.indexed_count;
            for (int r = 0; r < e.range_count && !overflow; ++r) {
                mem_watch_range(e.range_start[r] & 0x1FFFFFFFu, e.range_length[r]);
                uint32_t first = 0, last = 0;
                overlay_range_pages(e.range_start[r], e.range_length[r], &first, &last);
                for (uint32_t p = first; p <= last && p < static_cast<uint32_t>(kOverlayPages); ++p)
                    if (!link_page(s, p, item)) {
                        // Once the links run out, the remaining entries of this library are still
                        // indexed by address but get no page links.
                        overflow = true;
                        break;
                    }
            }
        }
    }
    s.index_overflow = overflow ? 1 : 0;
    // The native bits were cleared above, and candidates already registered need theirs back even
    // if no manifest lists them.
    for (const OverlayCandidate& c : s.candidates) overlay_set_native_entry_bit(c.address);
}

// Finds the start of the run of dirty pages that leads up to the address. With pages 0x13 and 0x14
// dirty, 0x12 not, and the floor above page 0x15, 0x15678 gives 0x13000. The page of the address
// itself is not tested.
uint32_t overlay_recovered_region(uint32_t physical) {
    const uint32_t floor_page = (mem_overlay_floor() & 0x1FFFFFFFu) >> 12;
    uint32_t page = (physical & 0x1FFFFFFFu) >> 12;
    uint32_t lowest = 0;
    // The walk must not cross from the overlay area into what lies below its floor, nor from page
    // 16 upward into the first 64 KB.
    if (page >= floor_page) lowest = floor_page;
    else if (page >= 16) lowest = 16;
    // Each word holds 32 pages: page 37 is bit 5 of word 1.
    auto dirty = [](uint32_t p) { return (mem_dirty_bitmap_word(p >> 5) >> (p & 31)) & 1u; };
    while (page > lowest && page - 1 < static_cast<uint32_t>(kOverlayPages) && dirty(page - 1)) --page;
    return page << 12;
}

// Loads the best library for the address and returns 1, or 0 when nothing could be loaded. A
// library that fails is marked, so the next attempt picks another; the cache size bounds the
// attempts.
int overlay_lazy_load(uint32_t physical) {
    OverlayState& s = overlay_state();
    if (s.load_freeze || overlay_netplay_active()) return 0;
    physical &= 0x1FFFFFFFu;
    const uint32_t region = overlay_recovered_region(physical);
    // Remembers each region once, up to the limit. A full list does not stop the load.
    if (std::find(s.checked_regions.begin(), s.checked_regions.end(), region) == s.checked_regions.end() &&
        static_cast<int>(s.checked_regions.size()) < kOverlayMaxCheckedRegions)
        s.checked_regions.push_back(region);
    const size_t attempts = s.cache.size();
    for (size_t attempt = 0; attempt < attempts; ++attempt) {
        int region_choice = -1, valid_choice = -1;
        // Keeps two winners. region_choice needs this one function to match RAM and its library to
        // be based at the recovered region; valid_choice needs every function of the library to
        // match, wherever it is based.
        auto consider = [&](int item, bool region_only) {
            OverlayIndexEntry& x = s.index[static_cast<size_t>(item)];
            if (!library_available(s, x.cache_index) || !entry_contains(x.entry, physical) || !validate(x)) return;
            const bool in_region = s.cache[static_cast<size_t>(x.cache_index)].region_base == region;
            if (in_region && preferred(s, item, region_choice)) region_choice = item;
            // The cheap comparison runs first, since library_all_valid may have to check every
            // function of the library.
            if (!region_only && preferred(s, item, valid_choice) && library_all_valid(s, x.cache_index))
                valid_choice = item;
        };
        for (int32_t i = s.bucket_head[overlay_hash_slot(physical)]; i >= 0; i = s.index[static_cast<size_t>(i)].next_bucket)
            if ((s.index[static_cast<size_t>(i)].entry.address & 0x1FFFFFFFu) == physical) consider(i, false);
        // No region match starts at this address, so it may lie inside a function. The page list
        // finds entries that cover it; they can only become region_choice.
        if (region_choice < 0 && physical < 0x200000) {
            for (int32_t l = s.index_page_head[physical >> 12]; l >= 0; l = s.index_links[static_cast<size_t>(l)].next) {
                const int item = s.index_links[static_cast<size_t>(l)].item;
                if ((s.index[static_cast<size_t>(item)].entry.address & 0x1FFFFFFFu) != physical) consider(item, true);
            }
        }
        // The fully valid library wins unless the region's has a strictly higher rank. Ranks 2 and
        // 2 keep valid_choice, while 3 for the region against 2 takes region_choice.
        int choice = valid_choice;
        if (choice < 0) choice = region_choice;
        else if (region_choice >= 0 &&
                 s.cache[static_cast<size_t>(s.index[static_cast<size_t>(region_choice)].cache_index)].rank >
                     s.cache[static_cast<size_t>(s.index[static_cast<size_t>(valid_choice)].cache_index)].rank)
            choice = region_choice;
        if (choice < 0) return 0;
        const int ci = s.index[static_cast<size_t>(choice)].cache_index;
        OverlayCacheEntry& c = s.cache[static_cast<size_t>(ci)];
        if (!library_available(s, ci) || c.function_count <= 0) continue;
        if (ci < kOverlayMaxLibraries) {
            int queued = 1;
            // Claims a library that is still queued, so the worker skips it or discards the module
            // it is opening.
            s.warm_state[static_cast<size_t>(ci)].compare_exchange_strong(queued, 3);
        }
        s.lazy_load_happened = 1;
        const std::string path = c.path;  // the load may grow the index
        const int result = overlay_load_library(path, nullptr);
        if (result < 1) s.cache[static_cast<size_t>(ci)].load_failed = 1;
        // Closes a warm module still parked in the slot after the load, whether the load succeeded
        // or not.
        overlay_warm_release(ci);
        if (result > 0) return 1;
    }
    return 0;
}

void overlay_resident_preload() {
    OverlayState& s = overlay_state();
    int libraries = 0, candidates = 0;
    for (size_t ci = 0; ci < s.cache.size(); ++ci) {
        const OverlayCacheEntry& c = s.cache[ci];
        // Takes only resident libraries whose manifest was indexed in full.
        if (!c.resident || c.function_count <= 0 || c.function_count != c.indexed_count || c.suppressed ||
            overlay_library_loaded(c.path))
            continue;
        const std::string path = c.path;
        const int r = overlay_load_library(path, nullptr);
        if (r > 0) {
            ++libraries;
            candidates += r;
        } else if (r == 0) {
            s.cache[ci].load_failed = 1;
        }
    }
    if (libraries > 0)
        overlay_message_set("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", libraries, candidates);
}

void overlay_warm_set_clock(const OverlayWarmClock* clock) { g_clock = clock ? clock : &kSystemClock; }
uint64_t overlay_warm_now_ms() { return g_clock->now_ms(); }

void overlay_warm_start(uint64_t not_before_ms) {
    OverlayState& s = overlay_state();
    s.warm_not_before_ms = not_before_ms;
    WarmJob job;
    job.root = s.root;
    job.not_before_ms = not_before_ms;
    for (size_t ci = 0; ci < s.cache.size() && ci < static_cast<size_t>(kOverlayMaxLibraries); ++ci) {
        const OverlayCacheEntry& c = s.cache[ci];
        // Only small libraries at this base are warmed, with one to eight functions.
        if (c.region_base == 0x00010000u && !c.suppressed && c.function_count >= 1 && c.function_count <= 8) {
            job.slots.push_back(static_cast<int>(ci));
            job.paths.push_back(c.path);
        }
    }
    if (!s.warm_enabled || static_cast<int>(s.candidates.size()) >= kOverlayMaxCandidates || s.warm_stopped ||
        job.slots.empty())
        return;
    {
        std::lock_guard<std::mutex> hold(g_warm_lock);
        // One worker at a time; a call made while it runs queues nothing.
        if (g_warm_running) return;
    }
    std::vector<int> queued_slots;
    std::vector<std::string> queued_paths;
    for (size_t i = 0; i < job.slots.size(); ++i) {
        int free_state = 0;
        // Only a free slot is queued. One that is ready, failed or claimed keeps its state.
        if (s.warm_state[static_cast<size_t>(job.slots[i])].compare_exchange_strong(free_state, 1)) {
            queued_slots.push_back(job.slots[i]);
            queued_paths.push_back(job.paths[i]);
        }
    }
    if (queued_slots.empty()) return;
    job.slots = std::move(queued_slots);
    job.paths = std::move(queued_paths);
    // Raised before the thread starts, so its countdown cannot take the counter below zero.
    s.warm_pending.fetch_add(static_cast<int>(job.slots.size()));
    try {
        g_warm_stop.store(false);
        // The lock is held until the flag is set. Otherwise a very short run could clear the flag
        // first, and overlay_warm_join would then wait for a worker that had already ended.
        std::lock_guard<std::mutex> hold(g_warm_lock);
        std::thread(warm_thread_main, job).detach();
        g_warm_running = true;
    } catch (const std::exception&) {
        // No thread was started, so the slots are freed and the counter is put back.
        for (int slot : job.slots) s.warm_state[static_cast<size_t>(slot)].store(0);
        s.warm_pending.fetch_sub(static_cast<int>(job.slots.size()));
    }
}

// Closes a ready module that nobody took. Any state but 2 is left alone, so the call does nothing
// to a slot the worker is still filling.
void overlay_warm_release(int cache_index) {
    if (cache_index < 0 || cache_index >= kOverlayMaxLibraries) return;
    OverlayState& s = overlay_state();
    const size_t slot = static_cast<size_t>(cache_index);
    int warm = 2;
    if (!s.warm_state[slot].compare_exchange_strong(warm, 0)) return;
    if (OverlayModule* m = s.warm_module[slot].exchange(nullptr)) {
        overlay_module_close(m);
        delete m;
    }
}

void overlay_warm_cancel_all() {
    OverlayState& s = overlay_state();
    for (size_t slot = 0; slot < static_cast<size_t>(kOverlayMaxLibraries); ++slot) {
        int queued = 1;
        // Claiming comes before releasing. If the worker finishes first, this exchange fails on
        // state 2 and the release below closes the module.
        s.warm_state[slot].compare_exchange_strong(queued, 3);
        overlay_warm_release(static_cast<int>(slot));
    }
}

int overlay_warm_state(int cache_index) {
    if (cache_index < 0 || cache_index >= kOverlayMaxLibraries) return 0;
    return overlay_state().warm_state[static_cast<size_t>(cache_index)].load();
}

// Waits for the whole job, including its start delay, unless a stop was requested. Returns at once
// when no worker runs.
void overlay_warm_join() {
    std::unique_lock<std::mutex> hold(g_warm_lock);
    g_warm_done.wait(hold, [] { return !g_warm_running; });
}

void overlay_warm_stop() {
    g_warm_stop.store(true);
    overlay_warm_join();
    g_warm_stop.store(false);
    // Released only after the join, when the worker can no longer make another slot ready. An open
    // already in progress is finished first.
    for (int slot = 0; slot < kOverlayMaxLibraries; ++slot) overlay_warm_release(slot);
}
