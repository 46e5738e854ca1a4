// Overlay commands: the loader's status and counters, the candidate table,
// native runs and their block list, shadow comparison, interrupt gates of
// native runs, the candidate-selection probe, the fingerprint dump and the
// dump of modified code pages. They read and steer the overlay runtime at
// the poll point; replies end with a line feed of their own, so each is
// followed by an empty line.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/codepage.h"
#include "core/irq.h"
#include "core/memory.h"
#include "debug/dbg_cmd_run.h"
#include "debug/dbg_cmd_text.h"
#include "debug/dbg_core.h"
#include "debug/dbg_dump.h"
#include "host/services/hash.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_message.h"
#include "overlay/overlay_runtime.h"
#include "platform/file_write.h"

namespace {

constexpr size_t kCandidatesBuffer = 65536;
constexpr size_t kNativeRingBuffer = 2u << 20;
constexpr size_t kShadowBuffer = 256u << 10;
constexpr size_t kShadowDetailBuffer = 8192;
constexpr int kNativeBlockMax = 64;
constexpr uint32_t kRamPages = 512;  // 2 MiB of 4 KiB pages
constexpr uint32_t kPageBytes = 4096;

// `text` as the inside of a JSON string, at most `limit` characters.
std::string escaped(const char* text, size_t limit) {
    // One byte more than the limit leaves room for the terminator. The string is then cut to the
    // reported length, so the zero padding doesn't end up in the result.
    std::string out(limit + 1, '\0');
    size_t n = 0;
    dbg_json_escape(out.data(), out.size(), &n, text);
    out.resize(n);
    return out;
}

void reply_oom(int32_t id) { dbg_reply("{\"id\":%d,\"ok\":false,\"error\":\"oom\"}\n", id); }

// A view the overlay runtime writes into a buffer of `size`, embedded under
// `key`.
void reply_view(int32_t id, const char* key, size_t size, size_t (*view)(char*, size_t)) {
    // The buffer's data pointer is null when the allocation failed, and each command here tests it
    // before writing a reply.
    DbgRawText t(size);
    if (!t.data) return reply_oom(id);
    const size_t n = view(t.data, t.size);
    // The view may report a length at or beyond the buffer, so the terminator is held inside it:
    // with 8192 bytes, a length of 100 ends the text at index 100 and 9000 ends it at index 8191.
    // Text left empty is sent as null, which keeps the reply valid JSON.
    t.data[n < t.size ? n : t.size - 1] = '\0';
    dbg_reply("{\"id\":%d,\"ok\":true,\"%s\":%s}\n", id, key, t.data[0] ? t.data : "null");
}

}  // namespace

void dbg_cmd_overlay_loader_status(int32_t id, const char*) {
    // checked_count goes in as the capacity of the checked array and is read afterwards as the
    // number of entries to print, so its starting value must match the array size.
    int active = 0, registered = 0, regions_checked = 0, file_found = 0, checked_count = 8;
    char cache_dir[512] = "", game_id[64] = "";
    uint32_t checked[8] = {}, last_crc = 0;
    overlay_loader_summary(&active, &registered, &regions_checked, cache_dir, sizeof cache_dir, game_id,
                           sizeof game_id, checked, &checked_count, &last_crc, &file_found);
    uint32_t loads = 0, invalidations = 0, no_manifest = 0, smc_pc = 0, smc_addr = 0, smc_size = 0, regions = 0,
             revalidations = 0;
    uint64_t native = 0, interp = 0, stale = 0;
    overlay_loader_counts(&regions, &invalidations, &no_manifest, &native, &interp, &stale, &smc_pc, &smc_addr,
                          &smc_size, &loads, &revalidations);
    int r0_valid = 0, r0_lo = 0, r0_hi = 0;
    uint32_t r0_writes = 0, r0_crc = 0, reval_crc = 0;
    uint64_t reval_attempts = 0, reval_miss = 0;
    overlay_revalidation_stats(&r0_valid, &r0_writes, &r0_lo, &r0_hi, &r0_crc, &reval_attempts, &reval_miss,
                               &reval_crc);
    // The reply prints these slots out of order: gates[0], then gates[4] as irq_need_delivery,
    // then 1, 2 and 3, and gates[5] last. A change to the numbering of the outcomes has to be
    // followed there.
    uint64_t gates[6] = {};
    irq_gate_counters(gates);
    int warm_loaded = 0, warm_pending = 0;
    overlay_warm_counts(&warm_loaded, &warm_pending);

    // The object is put together piece by piece and sent once at the end, so a client gets one
    // whole reply. Every piece after the first starts with its own comma.
    DbgRawText t(4096);
    if (!t.data) return reply_oom(id);
    t.add("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
          "\"file_found\":%d,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\"",
          id, active, registered, regions_checked, last_crc, file_found, escaped(cache_dir, 766).c_str(),
          escaped(game_id, 63).c_str(), escaped(overlay_last_message(), 510).c_str());
    if (checked_count > 0) {
        t.add(",\"checked\":[");
        // The bound of 8 protects the array should the reported count ever be larger.
        for (int i = 0; i < checked_count && i < 8; ++i) t.add("%s\"0x%08X\"", i ? "," : "", checked[i]);
        t.add("]");
    }
    // Several keys differ from the variables behind them: no_manifest is sent as
    // unregistered_funcs, interp as dispatch_interp_fallback, and the three smc values as the last
    // write's pc, address and size.
    t.add(",\"regions\":%u,\"loads\":%u,\"invalidations\":%u,\"revalidations\":%u,\"unregistered_funcs\":%u,"
          "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,"
          "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
          regions, loads, invalidations, revalidations, no_manifest, static_cast<unsigned long long>(native),
          static_cast<unsigned long long>(interp), static_cast<unsigned long long>(stale), smc_pc, smc_addr,
          smc_size);
    t.add(",\"r0_valid\":%d,\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":%d,\"r0_fn_hi\":%d,\"r0_crc_live\":\"0x%08X\","
          "\"reval_attempts\":%llu,\"reval_crc_miss\":%llu,\"last_reval_crc\":\"0x%08X\"",
          r0_valid, r0_writes, r0_lo, r0_hi, r0_crc, static_cast<unsigned long long>(reval_attempts),
          static_cast<unsigned long long>(reval_miss), reval_crc);
    t.add(",\"gen_fastpath\":%llu,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
          "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%llu,\"pair_aliases\":%d",
          static_cast<unsigned long long>(overlay_gen_fastpath_count()), overlay_range_link_count(),
          overlay_range_index_overflow(), overlay_lazy_manifest_count(), overlay_lazy_manifest_overflow(),
          static_cast<unsigned long long>(overlay_candidate_overflow()), overlay_pair_alias_count());
    // The gate's outcomes: deferred, nothing pending, SR, hold-off, allowed,
    // nested refused.
    t.add(",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
          "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu,\"image_warm_loaded\":%d,\"image_warm_pending\":%d}",
          static_cast<unsigned long long>(gates[0]), static_cast<unsigned long long>(gates[4]),
          static_cast<unsigned long long>(gates[1]), static_cast<unsigned long long>(gates[2]),
          static_cast<unsigned long long>(gates[3]), static_cast<unsigned long long>(gates[5]), warm_loaded,
          warm_pending);
    // The text goes through %s and not as the format itself, because a percent sign in the cache
    // path or the last message would otherwise be taken as a conversion.
    dbg_reply("%s\n", t.data);
}

void dbg_cmd_overlay_candidates(int32_t id, const char* line) {
    int have_pc = 0;
    const uint32_t pc = dbg_arg_hex(line, "pc", 32, &have_pc);
    const int32_t lazy = dbg_arg_int(line, "lazy", 0);
    DbgRawText t(kCandidatesBuffer);
    if (!t.data) return reply_oom(id);
    size_t n;
    // Without pc the whole range listing is given and lazy has no effect. With pc, a nonzero lazy
    // asks for the recovered region at that address, and otherwise the candidates for it are
    // listed.
    if (!have_pc) n = overlay_candidates_in_range_json(t.data, t.size);
    else if (lazy != 0) n = overlay_recovered_region_json(pc, t.data, t.size);
    else n = overlay_candidates_json(pc, t.data, t.size);
    t.data[n < t.size ? n : t.size - 1] = '\0';
    // The fallback is an empty list and not null, so a client can walk the candidates without a
    // special case.
    dbg_reply("{\"id\":%d,\"ok\":true,\"candidates\":%s}\n", id, t.data[0] ? t.data : "[]");
}

void dbg_cmd_overlay_native_ring(int32_t id, const char*) {
    reply_view(id, "ring", kNativeRingBuffer, overlay_native_ring_json);
}

void dbg_cmd_overlay_diff_on(int32_t id, const char*) {
    overlay_set_diff_mode(1);
    dbg_reply("{\"id\":%d,\"ok\":true,\"diff_mode\":1}\n", id);
}

void dbg_cmd_overlay_diff_off(int32_t id, const char*) {
    overlay_set_diff_mode(0);
    dbg_reply("{\"id\":%d,\"ok\":true,\"diff_mode\":0}\n", id);
}

void dbg_cmd_overlay_shadow_dump(int32_t id, const char*) {
    reply_view(id, "shadow", kShadowBuffer, overlay_shadow_json);
}

void dbg_cmd_overlay_shadow_detail(int32_t id, const char*) {
    reply_view(id, "detail", kShadowDetailBuffer, overlay_shadow_detail_json);
}

void dbg_cmd_overlay_irq_suppress_on(int32_t id, const char*) {
    // The second argument is 0 here, while the ratelimit command passes its n of at least 1 with
    // the same first argument. Whichever of the two commands came last decides the setting.
    overlay_set_irq_suppress(1, 0);
    dbg_reply("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}\n", id);
}

void dbg_cmd_overlay_irq_suppress_off(int32_t id, const char*) {
    uint64_t suppressed = 0;
    // The count is read before the switch goes off, so the reply tells how much was held back
    // during the period that ends here.
    overlay_irq_suppress_status(nullptr, nullptr, &suppressed);
    overlay_set_irq_suppress(0, 0);
    dbg_reply("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}\n", id,
              static_cast<unsigned long long>(suppressed));
}

void dbg_cmd_overlay_irq_ratelimit(int32_t id, const char* line) {
    int32_t n = dbg_arg_int(line, "n", 1);
    // Zero and negative values are raised to 1, so this command can't pass the 0 that plain
    // suppression uses. The reply shows the value after this correction.
    if (n <= 0) n = 1;
    overlay_set_irq_suppress(1, uint32_t(n));
    dbg_reply("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}\n", id, n);
}

void dbg_cmd_overlay_native_event_granularity(int32_t id, const char* line) {
    char mode[32];
    if (!dbg_arg_str(line, "mode", mode, sizeof mode)) {
        dbg_reply("{\"id\":%d,\"ok\":false,\"error\":\"missing mode (conservative|normal)\"}\n", id);
        return;
    }
    // Only the exact word selects conservative. Any other text, even one that differs just in
    // case, selects normal, and the reply names the mode really set.
    const int conservative = std::strcmp(mode, "conservative") == 0;
    overlay_set_native_event_granularity(conservative);
    dbg_reply("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}\n", id, conservative ? "conservative" : "normal");
}

void dbg_cmd_overlay_fp_dump(int32_t id, const char* line) {
    char name[512];
    if (!dbg_arg_str(line, "path", name, sizeof name)) std::snprintf(name, sizeof name, "overlay_fp.json");
    std::filesystem::path path;
    std::string error;
    // On success path holds the resolved location and on failure error holds the reason, so path
    // must not be used before this test has passed.
    if (!dbg_dump_resolve(name, &path, &error)) return dbg_reply_error(id, error.c_str());
    const uint32_t entries = overlay_fp_dump(path.c_str());
    // The writer answers all ones when the file could not be written.
    if (entries == 0xFFFFFFFFu) return dbg_reply_error(id, ("cannot write " + path.string()).c_str());
    dbg_reply("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%u}\n", id, escaped(path.c_str(), 1023).c_str(),
              entries);
}

void dbg_cmd_overlay_native_on(int32_t id, const char*) {
    overlay_set_native_exec(1);
    dbg_reply("{\"id\":%d,\"ok\":true,\"native_exec\":1}\n", id);
}

void dbg_cmd_overlay_native_off(int32_t id, const char*) {
    overlay_set_native_exec(0);
    dbg_reply("{\"id\":%d,\"ok\":true,\"native_exec\":0}\n", id);
}

void dbg_cmd_overlay_native_block(int32_t id, const char* line) {
    // Clearing comes before adding, so a request with both clear and addr leaves a list of just
    // that address. With neither argument the command only reports.
    if (dbg_arg_int(line, "clear", 0) != 0) overlay_native_block_clear();
    int have_addr = 0;
    const uint32_t addr = dbg_arg_hex(line, "addr", 32, &have_addr);
    if (have_addr) overlay_native_block_add(addr);  // a full list keeps its 64
    uint32_t blocked[kNativeBlockMax];
    // Read after both changes, so the reply shows the list as it now stands, including the case
    // where a full list did not take the address.
    const int count = overlay_native_block_list(blocked, kNativeBlockMax);
    // A full list fits: 64 entries of 12 characters with 63 commas take 831 bytes, and the opening
    // members with the longest numbers stay below 100.
    DbgRawText t(1200);
    if (!t.data) return reply_oom(id);
    t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, count,
          static_cast<unsigned long long>(overlay_native_block_hits()));
    for (int i = 0; i < count && i < kNativeBlockMax; ++i) t.add("%s\"0x%08X\"", i ? "," : "", blocked[i]);
    t.add("]}");
    dbg_reply("%s\n", t.data);
}

void dbg_cmd_overlay_cps_probe(int32_t id, const char* line) {
    int have_addr = 0;
    const uint32_t addr = dbg_arg_hex(line, "addr", 32, &have_addr);
    // The probe is armed only when an address is given. A call without one reads what the probe
    // has gathered so far, so the usual use is to arm it, let the game run and ask again.
    if (have_addr) overlay_cps_probe_arm(addr);
    uint32_t probe_pc = 0, chosen = 0;
    uint64_t count = 0;
    int ci = 0, ranges = 0, crc = 0, outcome = 0, in_range = 0;
    overlay_cps_probe_get(&probe_pc, &count, &chosen, &ci, &ranges, &crc, &outcome, &in_range);
    dbg_reply("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\",\"ci\":%d,"
              "\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}\n",
              id, probe_pc, static_cast<unsigned long long>(count), chosen, ci, ranges, in_range, crc, outcome);
}

// Every run of modified code pages from `lo` up is written to a file of
// its own in the folder "dir" inside the dump folder, named by the CRC-32
// of its bytes.
void dbg_cmd_overlay_dump(int32_t id, const char* line) {
    char lo_text[32], dir[512];
    // The default start, 0x98000, is page 152, so modified pages below it are left out unless the
    // request names a lower address.
    const uint32_t lo = dbg_arg_str(line, "lo", lo_text, sizeof lo_text) ? dbg_parse_any_base(lo_text) : 0x98000u;
    if (!dbg_arg_str(line, "dir", dir, sizeof dir)) std::snprintf(dir, sizeof dir, "overlays");
    std::filesystem::path folder;
    std::string error;
    // Resolved before the dump buffer is allocated or any page is looked at, so a refused folder
    // name leaves no files behind.
    if (!dbg_dump_resolve_folder(dir, &folder, &error)) return dbg_reply_error(id, error.c_str());
    DbgRawText t(65536);
    if (!t.data) return reply_oom(id);
    t.add("{\"id\":%d,\"ok\":true,\"regions\":[", id);
    const uint8_t* ram = mem_ram();
    // The bitmap holds 32 pages to a word, lowest page in the lowest bit: page 200 is bit 8 of
    // word 6.
    const auto dirty = [](uint32_t page) { return (mem_dirty_bitmap_word(page / 32) >> (page % 32)) & 1u; };
    // Counts list entries and not runs. It rises only once the file is written and its entry
    // added, so a skipped run leaves no stray comma.
    int written = 0;
    // The division rounds down, so a start inside a page takes in the whole page: 0x98800 also
    // begins at page 152. A start of 0x200000 or above is past the last page and gives an empty
    // list. The loop has no step of its own; both paths in the body move page on.
    for (uint32_t page = lo / kPageBytes; page < kRamPages;) {
        if (!dirty(page)) {
            ++page;
            continue;
        }
        // end is the first page after the run. If pages 152 to 154 are modified, it stops at 155,
        // and the file covers address 0x98000 with 0x3000 bytes.
        uint32_t end = page;
        while (end < kRamPages && dirty(end)) ++end;
        const uint32_t addr = page * kPageBytes, size = (end - page) * kPageBytes;
        const uint32_t crc = hash_crc32(ram + addr, size);
        char name[16];
        // Eight digits, the ending and the terminator take 13 of the 16 bytes. Runs with equal
        // contents get the same name, so they share one file while each keeps its own entry with
        // its address.
        std::snprintf(name, sizeof name, "%08X.bin", crc);
        std::string why;
        // A file that cannot be written is left out of the list.
        if (platform_replace_file(folder / name, ram + addr, size, &why) &&
            t.add("%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", written ? "," : "", addr,
                  size, crc, name))
            ++written;
        // Going on from the end of the run keeps its pages from being dumped again as shorter
        // runs.
        page = end;
    }
    t.add("]}");
    dbg_reply("%s\n", t.data);
}
