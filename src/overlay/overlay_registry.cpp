// The candidate registry: overlay initialisation, the library loader and
// the registration of compiled functions as candidates for native runs.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/codepage.h"
#include "core/memory.h"
#include "overlay/overlay_host_api.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_message.h"
#include "overlay/overlay_state.h"
#include "overlay/services/overlay_hooks.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace {

// Made by the first overlay_state() call and deleted by overlay_runtime_reset. The plain getters
// further down test it instead of calling overlay_state(), so asking for a count does not create
// the state.
OverlayState* g_state = nullptr;

// Order matters: the same entries listed in another order do not compare equal. Range starts are
// compared without their top three bits, so 0x80012340 and 0x00012340 are the same start; entry
// addresses are compared whole.
bool same_entries(const std::vector<OverlayManifestEntry>& a, const std::vector<OverlayManifestEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const OverlayManifestEntry &x = a[i], &y = b[i];
        if (x.address != y.address || x.crc != y.crc || x.filled != y.filled || x.range_count != y.range_count)
            return false;
        for (int r = 0; r < x.range_count; ++r)
            if ((x.range_start[r] & 0x1FFFFFFFu) != (y.range_start[r] & 0x1FFFFFFFu) ||
                x.range_length[r] != y.range_length[r])
                return false;
    }
    return true;
}

// The cache root `path` lies in (as given, or canonical for a published
// path); empty with the reason when it lies in neither.
std::string root_of(const std::string& path, std::string* why) {
    OverlayState& s = overlay_state();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    // The root as given is tried first, and only this check fills in the reason; the second one,
    // against the canonical root, passes none.
    if (overlay_dir_chain_ok(s.root, dir, true, why)) return s.root;
    std::string canonical;
    {
        // Resolved on first use and kept until overlay_runtime_init sets a new root. The copy lets
        // the folder check below run without the lock.
        std::lock_guard<std::mutex> hold(s.canonical_lock);
        if (s.canonical_root.empty()) s.canonical_root = overlay_canonical(s.root);
        canonical = s.canonical_root;
    }
    if (!canonical.empty() && canonical != s.root && overlay_dir_chain_ok(canonical, dir, true, nullptr))
        return canonical;
    return {};
}

const OverlayPairRecord* find_pair(const OverlayManifest& m, int rank) {
    // Without a pair id, or with provenance -1, a manifest has no identity to compare and is not
    // treated as a duplicate. The returned pointer leads into the pairs vector and may dangle
    // after the next push_back, so the callers here only test it for null.
    if (!m.has_pair || m.provenance == -1) return nullptr;
    for (const OverlayPairRecord& p : overlay_state().pairs)
        if (p.pair_id == m.pair_id && p.rank == static_cast<uint32_t>(rank) && p.provenance == m.provenance &&
            same_entries(p.entries, m.entries))
            return &p;
    return nullptr;
}

// The shortfall step of a cache entry whose candidates do not fit.
void shortfall(int ci, int entries, int free_slots, bool table_full) {
    OverlayState& s = overlay_state();
    OverlayCacheEntry& e = s.cache[static_cast<size_t>(ci)];
    int queued = 1;
    s.warm_state[static_cast<size_t>(ci)].compare_exchange_strong(queued, 3);
    overlay_warm_release(ci);
    s.dropped += static_cast<uint64_t>(entries);
    // Makes later loads of this entry stop at the capacity check in overlay_load_library, without
    // counting or reporting the shortfall again.
    e.suppressed = 1;
    overlay_message_set("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots "
                        "remain); native coverage is falling back to the interpreter",
                        kOverlayMaxCandidates, e.path.c_str(), entries, free_slots);
    if (table_full) {
        overlay_warm_cancel_all();
        s.warm_stopped = true;
    }
}

// Steps 6 to 9 of loading; the module is consumed. Returns the registered
// count, -1 for a duplicate, 0 for nothing.
int load_checked(const std::string& root, const std::string& path, OverlayModule* module, const OverlayManifest& m,
                 int rank) {
    // Takes over a module the caller has already opened and empties the caller's copy, or opens
    // the library here. The ABI, the pair id, the exports, the duplicate test and the room left
    // are all checked before overlay_init is called. From the guard on, each return but the last
    // closes the module.
    OverlayState& s = overlay_state();
    OverlayModule mod;
    if (module && module->handle) {
        mod = *module;
        *module = OverlayModule{};
    } else {
        std::string why;
        bool refused = false;
        if (!overlay_module_open(root, path, &mod, &why, &refused)) {
            if (refused) overlay_warn_refused(path, why);
            else overlay_warn_rejected(path, "LoadLibrary(%s) failed: %s", path.c_str(), why.c_str());
            return 0;
        }
    }
    struct Release {
        OverlayModule* m;
        bool keep = false;
        ~Release() {
            if (!keep) overlay_module_close(m);
        }
    } release{&mod};

    auto abi = reinterpret_cast<OverlayAbiFn>(overlay_module_symbol(mod, "overlay_abi"));
    const uint32_t abi_value = abi ? abi() : 0;
    if (!abi || abi_value != PSX_OVERLAY_ABI) {
        overlay_warn_rejected(path,
                              "ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname "
                              "deletion",
                              path.c_str(), abi_value, PSX_OVERLAY_ABI);
        return 0;
    }
    auto pair = reinterpret_cast<OverlayPairIdFn>(overlay_module_symbol(mod, "overlay_pair_id"));
    // Both sides must agree on whether there is an id as well as on its value, so a library with
    // an id beside a manifest without one is turned away too.
    if ((pair != nullptr) != m.has_pair || (pair && pair() != m.pair_id)) {
        overlay_warn_rejected(path,
                              "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in "
                              "progress)",
                              path.c_str());
        return 0;
    }
    auto init = reinterpret_cast<OverlayInitFn>(overlay_module_symbol(mod, "overlay_init"));
    if (!init) {
        overlay_warn_rejected(path, "no overlay_init in %s", path.c_str());
        return 0;
    }
    // Entry 0x80012340 needs the export "func_80012340", 13 characters, which fits the 16-byte
    // name. One missing export rejects the whole library.
    for (const OverlayManifestEntry& e : m.entries) {
        char name[16];
        std::snprintf(name, sizeof name, "func_%08X", e.address);
        if (!overlay_module_symbol(mod, name)) {
            overlay_warn_rejected(path, "manifest/export mismatch in %s: missing %s -- rejecting whole DLL",
                                  path.c_str(), name);
            return 0;
        }
    }
    auto flush = reinterpret_cast<OverlayFlushFn>(overlay_module_symbol(mod, "overlay_flush_cycles"));
    if (!flush) {
        overlay_warn_rejected(path, "no ABI-v11 cycle flush export in %s", path.c_str());
        return 0;
    }
    // The copy just opened is closed again, since the candidates of the first pair already stand
    // for its functions.
    if (find_pair(m, rank)) {
        ++s.pair_aliases;
        overlay_message_set("validated duplicate overlay pair in %s -- reusing canonical candidate bundle",
                            path.c_str());
        return -1;
    }
    // The owner slot is claimed only when overlay_load_library raises loaded_count after a
    // positive result, so a load that fails from here on leaves the slot for the next library.
    const int owner = s.loaded_count;
    if (owner >= kOverlayMaxLibraries) {
        overlay_message_set("overlay DLL owner table full for %s", path.c_str());
        return 0;
    }
    // All or nothing: with 5 slots free, a manifest of 8 entries registers none, rather than leave
    // 3 of its functions out.
    const int free_slots = kOverlayMaxCandidates - static_cast<int>(s.candidates.size());
    if (free_slots < static_cast<int>(m.entries.size())) {
        s.dropped += m.entries.size();
        overlay_message_set("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); "
                            "native coverage is falling back to the interpreter",
                            kOverlayMaxCandidates, path.c_str(), static_cast<int>(m.entries.size()));
        return 0;
    }
    if (!mod.exports.has_table) {
        overlay_warn_rejected(path, "no export dir in %s", path.c_str());
        return 0;
    }

    init(overlay_host_api_fill());
    // Stored ahead of the candidates, which carry this owner number; taken back below if none was
    // registered.
    s.flush[static_cast<size_t>(owner)] = flush;
    const uint64_t dropped_before = s.dropped;
    int registered = 0;
    int registered_entries = 0;
    for (const std::string& name : mod.exports.function_names) {
        char* end = nullptr;
        // Skips the five characters of "func_" and reads the rest as hex: "func_80012340" gives
        // 0x80012340. A name with anything after the digits, or with address 0, is passed over.
        const uint32_t address = static_cast<uint32_t>(std::strtoul(name.c_str() + 5, &end, 16));
        if (!end || *end || address == 0) continue;
        const OverlayManifestEntry* entry = nullptr;
        for (const OverlayManifestEntry& e : m.entries)
            if (e.address == address) entry = &e;
        // An export without a manifest entry has no ranges or CRC to compare with memory, so it is
        // counted and not registered.
        if (!entry || entry->range_count < 1) {
            ++s.no_manifest;
            continue;
        }
        auto fn = reinterpret_cast<PsxGuestFn>(overlay_module_symbol(mod, name.c_str()));
        const int added = fn ? overlay_candidate_register(address & 0x1FFFFFFFu, fn, *entry, owner, rank) : 0;
        registered += added;
        registered_entries += added;
    }
    // The pair is remembered only when as many candidates were added as the manifest has entries;
    // otherwise a later copy would be dismissed as a duplicate of an incomplete bundle.
    if (registered_entries == static_cast<int>(m.entries.size()) && m.has_pair && m.provenance != -1 &&
        s.pairs.size() < static_cast<size_t>(kOverlayMaxLibraries) && !find_pair(m, rank))
        s.pairs.push_back(OverlayPairRecord{m.pair_id, m.entries, static_cast<uint32_t>(rank), m.provenance});
    const uint64_t dropped_now = s.dropped - dropped_before;
    if (dropped_now == 0)
        overlay_message_set("loaded %s -> %d candidates (%u no-manifest)", path.c_str(), registered, s.no_manifest);
    else
        overlay_message_set("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage "
                            "is falling back to the interpreter. Raise CAND_CAP.",
                            kOverlayMaxCandidates, path.c_str(), registered,
                            static_cast<unsigned long long>(dropped_now));
    if (registered == 0) {
        s.flush[static_cast<size_t>(owner)] = nullptr;
        return 0;
    }
    release.keep = true;  // stays loaded until the process ends
    s.owner_path[static_cast<size_t>(owner)] = path;
    OverlayState::OwnerCode& code = s.owner_code[static_cast<size_t>(owner)];
    // Without a known code range the record is cleared, so overlay_library_at does not match on
    // half-written bounds.
    if (!overlay_module_code(mod, &code.base, &code.lo, &code.hi)) code = {};
    return registered;
}

}  // namespace

OverlayState& overlay_state() {
    // No lock guards this creation, so the first call must not run on two threads at once. The
    // pointer is set before overlay_state_allocate, which works through it.
    if (!g_state) {
        g_state = new OverlayState;
        overlay_state_allocate();
    }
    return *g_state;
}

void overlay_state_allocate() {
    OverlayState& s = *g_state;
    // Address 0 marks a free slot and -1 an empty list; registration and lookup rely on both.
    s.slot_address.assign(kOverlayAddressSlots, 0);
    s.slot_first.assign(kOverlayAddressSlots, -1);
    // One bit for each 4-byte word of the 2 MB range: 0x200000 / 4 / 32 gives 16384 words of 32
    // bits.
    s.native_bits.assign(0x200000 / 4 / 32, 0);
    s.page_head.fill(-1);
    s.library_head.fill(-1);
    s.index_page_head.fill(-1);
    s.bucket_head.assign(kOverlayAddressSlots, -1);
    s.bucket_tail.assign(kOverlayAddressSlots, -1);
    // Reserved up front, and registration refuses to go past this size, so adding a candidate does
    // not move the others and pointers from overlay_candidate_at stay valid.
    s.candidates.reserve(kOverlayMaxCandidates);
}

void overlay_runtime_reset() {
    // Warming works on the state, so it is stopped before the state is deleted.
    if (g_state) overlay_warm_stop();
    delete g_state;  // libraries stay mapped: their code may still be referenced
    g_state = nullptr;
    overlay_dispatch_reset();
    overlay_install_hooks(nullptr);
}

void overlay_set_native_entry_bit(uint32_t physical) {
    // Expects an address already stripped of its top three bits; anything past 2 MB or unaligned
    // is ignored. For 0x12344 the word is 0x12344 >> 7 = 582 and the bit is (0x12344 >> 2) & 31 =
    // 17.
    if (physical >= 0x200000 || (physical & 3)) return;
    overlay_state().native_bits[physical >> 7] |= 1u << ((physical >> 2) & 31);
}

int overlay_native_entry_bit(uint32_t physical) {
    // Unlike the setter, this strips the top bits itself and ignores the low two, so 0x80012346
    // reads the bit of 0x12344.
    physical &= 0x1FFFFFFFu;
    if (physical >= 0x200000) return 0;
    return (overlay_state().native_bits[physical >> 7] >> ((physical >> 2) & 31)) & 1;
}

void overlay_native_bits_reset_to_candidates() {
    OverlayState& s = overlay_state();
    std::fill(s.native_bits.begin(), s.native_bits.end(), 0u);
    for (const OverlayCandidate& c : s.candidates) overlay_set_native_entry_bit(c.address);
}

void overlay_runtime_init(const std::string& cache_root, const std::string& game_id, uint32_t config_hash) {
    OverlayState& s = overlay_state();
    // 1.
    s.entry_histogram = env_parse_bool(env_raw("PSX_RUNTIME_PERF_DIAG"), EnvBool::Truthy);
    overlay_entry_histogram_set(s.entry_histogram);
    // 2.
    std::fill(s.page_head.begin(), s.page_head.end(), -1);
    s.page_links.clear();
    s.page_overflow = 0;
    overlay_range_cache_clear();
    s.root = cache_root.substr(0, 511);
    s.game_id = game_id.substr(0, 63);
    s.config_hash = config_hash;
    {
        std::lock_guard<std::mutex> hold(s.canonical_lock);
        s.canonical_root.clear();
    }
    // 3. The cache folders are the user's alone; the data-shard folder is
    // the first one made (a game without an id has none, only the root).
    std::string why;
    if (!overlay_make_private_dir(s.root, s.game_id.empty() ? s.root : s.root + "/" + s.game_id + "/datashards",
                                  &why))
        overlay_warn_refused(s.root, why);
    overlay_shard_set_dir(s.root.c_str(), s.game_id.c_str());
    // 4.
    overlay_host_api_fill();
    // 5.
    overlay_cache_scan();
    overlay_resident_preload();
    // 6.
    const char* warm = env_raw("PSX_OVERLAY_IMAGE_WARM");
    // Warming is on unless the value begins with 0, N or n: "0" and "no" turn it off, "1" and an
    // unset variable leave it on.
    s.warm_enabled = !(warm && (warm[0] == '0' || warm[0] == 'N' || warm[0] == 'n'));
    overlay_warm_start(overlay_warm_now_ms() + 5000);
    // 7.
    if (const char* list = env_raw("PSX_NATIVE_BLOCK")) {
        int seeded = 0;
        const char* p = list;
        while (*p) {
            while (*p == '\t' || *p == ' ' || *p == ',') ++p;
            if (!*p) break;
            char* end = nullptr;
            // Base 0 takes decimal, hex after 0x and octal after a leading 0, so "010" is 8. A
            // token that starts with no number is skipped whole; of "12zz" the 12 is taken and
            // "zz" then skipped.
            const unsigned long v = std::strtoul(p, &end, 0);
            if (end == p) {
                while (*p && *p != '\t' && *p != ' ' && *p != ',') ++p;
                continue;
            }
            p = end;
            const int before = overlay_native_block_count();
            if (v != 0 && overlay_native_block_add(static_cast<uint32_t>(v)) > before) ++seeded;
        }
        overlay_message_set("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", seeded,
                            seeded == 1 ? "y" : "ies", list);
    }
    // 8.
    const char* off = env_raw("PSX_OVERLAY_NATIVE_OFF");
    // Any value but exactly "0" turns native execution off.
    if (off && std::strcmp(off, "0") != 0) {
        s.native_exec = false;
        overlay_message_set("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    }
    // 9.
    overlay_read_irq_settings();
    overlay_read_shadow_settings();
    // 10. From here on the core's fall-through asks the dispatcher.
    overlay_dispatch_install();
    // Set last: overlay_rescan does nothing before this, so it cannot scan on a half-prepared
    // state.
    s.initialised = true;
}

int overlay_runtime_initialised() { return g_state && g_state->initialised ? 1 : 0; }

// Returns the number of candidates registered, -1 for a duplicate pair and 0 when nothing was
// loaded. A module passed in is used up on every path: the early exits close it through release,
// and load_checked takes it over.
int overlay_load_library(const std::string& path, OverlayModule* module) {
    OverlayState& s = overlay_state();
    auto release = [&] {
        if (module && module->handle) overlay_module_close(module);
    };
    // 1.
    if (static_cast<int>(s.loaded.size()) >= kOverlayMaxLibraries) {
        overlay_message_set("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
                            "MAX_LOADED_DLLS.",
                            kOverlayMaxLibraries, path.c_str());
        release();
        return 0;
    }
    // 2.
    int rank = overlay_flavour_rank(path);
    const int ci = overlay_cache_find(path);
    if (ci >= 0) rank = s.cache[static_cast<size_t>(ci)].rank;
    // 3. Nothing outside the cache is read, not even its manifest.
    std::string why;
    const std::string root = root_of(path, &why);
    if (root.empty()) {
        overlay_warn_refused(path, why);
        release();
        return 0;
    }
    const uint64_t t0 = platform_perf_counter();
    OverlayManifest m;
    const std::string manifest_path = overlay_sibling(path, ".ranges");
    if (!overlay_manifest_read(manifest_path, &m) || m.entries.empty()) {
        overlay_warn_rejected(path, "no/empty manifest %s — DLL left to interpreter", manifest_path.c_str());
        release();
        return 0;
    }
    // 4. and 5.
    const bool duplicate = find_pair(m, rank) != nullptr;
    // Settles the question of room from the manifest, before a library that is not yet open gets
    // opened. A duplicate is let through, since it takes no slots; a path that is not in the cache
    // list is left to the check in load_checked.
    if (ci >= 0 && !duplicate) {
        const int used = static_cast<int>(s.candidates.size());
        const int free_slots = kOverlayMaxCandidates - used;
        OverlayCacheEntry& e = s.cache[static_cast<size_t>(ci)];
        bool refuse = false;
        if (used < kOverlayMaxCandidates) {
            if (e.suppressed) refuse = true;
            else if (free_slots < static_cast<int>(m.entries.size())) {
                shortfall(ci, static_cast<int>(m.entries.size()), free_slots, false);
                refuse = true;
            }
        } else {
            if (!e.suppressed) {
                // The number reported comes from the cache entry: the indexed count if positive,
                // else the function count, else 1. Counts of 0 and 12 give 12.
                const int count = e.indexed_count > 0 ? e.indexed_count
                                  : e.function_count > 0 ? e.function_count
                                                         : 1;
                shortfall(ci, count, 0, true);
            }
            refuse = true;
        }
        if (refuse) {
            release();
            return 0;
        }
    }
    // 6. to 9.
    const int result = load_checked(root, path, module, m, rank);
    // 10.
    const uint64_t us = (platform_perf_counter() - t0) * 1000000ull / platform_perf_frequency();
    s.load_us_total += us;
    s.load_us_last = us;
    s.load_us_max = std::max(s.load_us_max, us);
    // A failed load still adds to the times above, but its path is not recorded, so
    // overlay_library_loaded does not report it and it can be tried again.
    if (result == 0) return 0;
    overlay_bump_registry_epoch_run();
    s.loaded.push_back(path);
    s.loaded_canonical.push_back(overlay_canonical(path));
    // A duplicate is recorded as loaded but takes no owner slot.
    if (result > 0) ++s.loaded_count;
    return result;
}

// Returns 1 when the candidate was added and 0 when the table is full or the entry fails its
// check.
int overlay_candidate_register(uint32_t physical, PsxGuestFn fn, const OverlayManifestEntry& entry, int owner,
                               int rank) {
    OverlayState& s = overlay_state();
    // 1.
    if (static_cast<int>(s.candidates.size()) >= kOverlayMaxCandidates) {
        ++s.dropped;
        return 0;
    }
    if (!overlay_entry_ok(entry)) return 0;
    // 2.
    OverlayCandidate c{};
    c.address = physical & 0x1FFFFFFFu;
    c.fn = fn;
    c.rank = static_cast<uint8_t>(rank);
    c.owner = owner;
    c.range_count = std::min(entry.range_count, kOverlayMaxRanges);
    for (int r = 0; r < c.range_count; ++r) {
        c.range_start[r] = entry.range_start[r] & 0x1FFFFFFFu;
        c.range_length[r] = entry.range_length[r];
        // Watching starts before the write sum and the CRC are taken, so both describe memory that
        // is already watched.
        mem_watch_range(c.range_start[r], c.range_length[r]);
    }
    c.crc = entry.crc;
    c.write_sum = overlay_ranges_write_sum(c.range_start, c.range_length, c.range_count);
    const uint8_t* ram = mem_ram();
    const uint32_t live = overlay_ranges_crc(ram, c.range_start, c.range_length, c.range_count);
    s.last_crc = live;
    // 0 when memory matches the manifest's CRC now and the ranges pass as code, else 1; either way
    // the candidate is added, and only a 0 raises valid_count.
    c.state = live == c.crc && overlay_code_ranges_ok(ram, c.range_start, c.range_length, c.range_count) ? 0 : 1;
    c.next = -1;
    const int index = static_cast<int>(s.candidates.size());
    // Pushed before the chains are touched, because link below may point into this vector.
    s.candidates.push_back(c);
    // 3.
    uint32_t slot = overlay_hash_slot(c.address);
    // Linear probing: the mask wraps the slot number, which needs a table size that is a power of
    // two. The search ends at the address's own chain or at the first free slot.
    for (int probes = 0; probes < kOverlayAddressSlots; ++probes, slot = (slot + 1) & (kOverlayAddressSlots - 1)) {
        if (s.slot_address[slot] == c.address && s.slot_first[slot] >= 0) {
            int32_t* link = &s.slot_first[slot];
            // Keeps each chain in falling rank, newest first among equals: adding a 1 to a chain
            // of ranks 2, 1 gives 2, new 1, old 1. Since link points at the slot or at a next
            // field, inserting at the head and in the middle is the same step.
            while (*link >= 0 && s.candidates[static_cast<size_t>(*link)].rank > c.rank)
                link = &s.candidates[static_cast<size_t>(*link)].next;
            s.candidates[static_cast<size_t>(index)].next = *link;
            *link = index;
            break;
        }
        if (s.slot_address[slot] == 0) {
            s.slot_address[slot] = c.address;
            s.slot_first[slot] = index;
            break;
        }
    }
    // 4.
    overlay_set_native_entry_bit(c.address);
    // 5.
    for (int r = 0; r < c.range_count && !s.page_overflow; ++r) {
        uint32_t first = 0, last = 0;
        overlay_range_pages(c.range_start[r], c.range_length[r], &first, &last);
        for (uint32_t p = first; p <= last && p < static_cast<uint32_t>(kOverlayPages); ++p) {
            // This candidate's own links sit at the head of each list.
            const int32_t head = s.page_head[p];
            // Two ranges of one candidate may touch the same page; looking at the head alone is
            // enough to avoid a second link.
            if (head >= 0 && s.page_links[static_cast<size_t>(head)].item == index) continue;
            if (static_cast<int>(s.page_links.size()) >= kOverlayMaxCandidateLinks) {
                // Once set, this ends both loops, and later candidates get no page links at all,
                // so the page lists are complete only while page_overflow is 0.
                s.page_overflow = 1;
                break;
            }
            s.page_links.push_back(OverlayLink{index, s.page_head[p]});
            s.page_head[p] = static_cast<int32_t>(s.page_links.size() - 1);
        }
    }
    // 6.
    if (++s.range_generation == 0) s.range_generation = 1;
    if (c.state == 0) ++s.valid_count;
    return 1;
}

// Uses up the record whatever the outcome. A result of 0 also covers a load that was not tried:
// under load freeze or netplay, for a refused path or for a library already loaded.
int overlay_register_published(OverlayPublication* record) {
    if (!record) return 0;
    OverlayState& s = overlay_state();
    int result = 0;
    std::string canonical;
    if (!s.load_freeze && !overlay_netplay_active() && overlay_publication_path_ok(record->path, &canonical) &&
        !overlay_library_loaded(canonical))
        result = overlay_load_library(canonical, &record->module);
    // By now load_checked has emptied record->module if it took the library over, so freeing the
    // record does not close a library in use.
    overlay_publication_free(record);
    return result;
}

void overlay_rescan() {
    OverlayState& s = overlay_state();
    if (!s.initialised || s.load_freeze) return;
    overlay_cache_scan();
    overlay_resident_preload();
    overlay_bump_registry_epoch_run();
}

void overlay_after_machine_reset() {
    OverlayState& s = overlay_state();
    for (const OverlayCandidate& c : s.candidates)
        for (int r = 0; r < c.range_count; ++r) mem_watch_range(c.range_start[r], c.range_length[r]);
    for (OverlayIndexEntry& x : s.index) {
        // Candidate ranges were stripped of their top bits when registered; index entries are
        // stripped here, at the call.
        for (int r = 0; r < x.entry.range_count; ++r)
            mem_watch_range(x.entry.range_start[r] & 0x1FFFFFFFu, x.entry.range_length[r]);
        x.state = 255;
    }
}

void overlay_set_load_freeze_run(int frozen) { overlay_state().load_freeze = frozen ? 1 : 0; }
int overlay_load_freeze_get() { return g_state ? g_state->load_freeze : 0; }

int overlay_candidate_count() { return g_state ? static_cast<int>(g_state->candidates.size()) : 0; }
const OverlayCandidate* overlay_candidate_at(int index) {
    return index >= 0 && index < overlay_candidate_count() ? &g_state->candidates[static_cast<size_t>(index)] : nullptr;
}
int overlay_candidate_head(uint32_t physical) {
    if (!g_state) return -1;
    physical &= 0x1FFFFFFFu;
    // Probes in the same order as registration, so a free slot proves the address absent. The
    // result is the highest-ranked candidate; the others follow through next until -1.
    uint32_t slot = overlay_hash_slot(physical);
    for (int probes = 0; probes < kOverlayAddressSlots; ++probes, slot = (slot + 1) & (kOverlayAddressSlots - 1)) {
        if (g_state->slot_address[slot] == physical) return g_state->slot_first[slot];
        if (g_state->slot_address[slot] == 0) return -1;
    }
    return -1;
}
int overlay_cache_entry_count() { return g_state ? static_cast<int>(g_state->cache.size()) : 0; }
const OverlayCacheEntry* overlay_cache_entry_at(int index) {
    return index >= 0 && index < overlay_cache_entry_count() ? &g_state->cache[static_cast<size_t>(index)] : nullptr;
}
bool overlay_library_loaded(const std::string& path) {
    if (!g_state) return false;
    const std::vector<std::string>& loaded = g_state->loaded;
    if (std::find(loaded.begin(), loaded.end(), path) != loaded.end()) return true;
    // The same file named another way: a link, a doubled separator.
    const std::string canonical = overlay_canonical(path);
    const std::vector<std::string>& known = g_state->loaded_canonical;
    // A loaded path that could not be resolved may be stored empty as well, so an empty result is
    // not looked up, or two unrelated paths could match.
    return !canonical.empty() && std::find(known.begin(), known.end(), canonical) != known.end();
}
const char* overlay_owner_library(int owner) {
    if (!g_state || owner < 0 || owner >= g_state->loaded_count) return nullptr;
    const std::string& path = g_state->owner_path[static_cast<size_t>(owner)];
    return path.empty() ? nullptr : path.c_str();
}
const char* overlay_library_at(uintptr_t address, uintptr_t* base) {
    if (!g_state) return nullptr;
    for (int owner = 0; owner < g_state->loaded_count && owner < kOverlayMaxLibraries; ++owner) {
        const OverlayState::OwnerCode& code = g_state->owner_code[static_cast<size_t>(owner)];
        // The end is exclusive: with lo 0x1000 and hi 0x2000, 0x1FFF matches and 0x2000 does not.
        // The base is written only on a match.
        if (address < code.lo || address >= code.hi) continue;
        if (base) *base = code.base;
        return overlay_owner_library(owner);
    }
    return nullptr;
}
uint32_t overlay_registry_generation() { return g_state ? g_state->registry_generation : 0; }
uint32_t overlay_range_lookup_generation() { return g_state ? g_state->range_generation : 0; }
int overlay_valid_region_count() { return g_state ? std::max(0, g_state->valid_count) : 0; }
uint64_t overlay_candidate_overflow() { return g_state ? g_state->dropped : 0; }
int overlay_pair_alias_count() { return g_state ? g_state->pair_aliases : 0; }
int overlay_range_link_count() { return g_state ? static_cast<int>(g_state->page_links.size()) : 0; }
int overlay_range_index_overflow() { return g_state ? g_state->page_overflow : 0; }
int overlay_lazy_manifest_count() { return g_state ? static_cast<int>(g_state->index.size()) : 0; }
int overlay_lazy_manifest_overflow() { return g_state ? g_state->index_overflow : 0; }

void overlay_dll_load_time_stats(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us) {
    if (total_us) *total_us = g_state ? g_state->load_us_total : 0;
    if (max_us) *max_us = g_state ? g_state->load_us_max : 0;
    if (last_us) *last_us = g_state ? g_state->load_us_last : 0;
}

void overlay_loader_counts(uint32_t* loads, uint32_t* invalidations, uint32_t* no_manifest, uint64_t* native_runs,
                           uint64_t* interp_fallbacks, uint64_t* stale, uint32_t* smc_pc, uint32_t* smc_addr,
                           uint32_t* smc_size, uint32_t* loads_again, uint32_t* revalidations) {
    // Both loads and loads_again report this number: libraries that hold an owner slot, without
    // duplicates.
    const uint32_t loaded = g_state ? static_cast<uint32_t>(g_state->loaded_count) : 0;
    OverlayDispatchCounts d{};
    overlay_dispatch_counts(&d);
    if (loads) *loads = loaded;
    if (invalidations) *invalidations = d.invalidations;
    if (no_manifest) *no_manifest = g_state ? g_state->no_manifest : 0;
    if (native_runs) *native_runs = d.native_runs;
    if (interp_fallbacks) *interp_fallbacks = d.interp_fallbacks;
    if (stale) *stale = d.stale;
    if (smc_pc) *smc_pc = d.smc_pc;
    if (smc_addr) *smc_addr = d.smc_addr;
    if (smc_size) *smc_size = d.smc_size;
    if (loads_again) *loads_again = loaded;
    if (revalidations) *revalidations = d.revalidations;
}

void overlay_loader_summary(int* active, int* valid, int* regions_checked, char* cache_dir, size_t cache_dir_size,
                            char* game_id, size_t game_id_size, uint32_t* checked, int* checked_count,
                            uint32_t* last_crc, int* lazy_load_happened) {
    const OverlayState* s = g_state;
    auto copy = [](char* out, size_t size, const std::string& text) {
        if (!out || size == 0) return;
        // Cuts the text to fit and leaves room for the terminator: with size 4, "cache" becomes
        // "cac".
        const size_t n = std::min(size - 1, text.size());
        std::memcpy(out, text.data(), n);
        out[n] = 0;
    };
    if (active) *active = s && s->initialised ? 1 : 0;
    if (valid) *valid = overlay_valid_region_count();
    if (regions_checked) *regions_checked = s ? static_cast<int>(s->checked_regions.size()) : 0;
    static const std::string none;
    copy(cache_dir, cache_dir_size, s ? s->root : none);
    copy(game_id, game_id_size, s ? s->game_id : none);
    if (checked_count) {
        // checked_count is the room on entry and the number of regions on return: room 8 with 3
        // regions gives 3, room 2 gives 2. The count is given even when checked is null.
        const int n = s ? std::min(*checked_count, static_cast<int>(s->checked_regions.size())) : 0;
        for (int i = 0; i < n && checked; ++i) checked[i] = s->checked_regions[static_cast<size_t>(i)];
        *checked_count = n;
    }
    if (last_crc) *last_crc = s ? s->last_crc : 0;
    if (lazy_load_happened) *lazy_load_happened = s ? s->lazy_load_happened : 0;
}

void overlay_warm_counts(int* loaded, int* pending) {
    // The two counters are read one after the other, so a change between the reads may show in
    // only one of them.
    if (loaded) *loaded = g_state ? g_state->warm_loaded.load() : 0;
    if (pending) *pending = g_state ? g_state->warm_pending.load() : 0;
}
