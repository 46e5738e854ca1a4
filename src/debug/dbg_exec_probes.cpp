/*
 * Records what the emulated program does at chosen code addresses, through two independent probes.
 * One logs the cycle count at entries to an address or range; the other counts entries per address
 * and keeps register values. The arm commands fill the shared g_cyc and g_pc state,
 * dbg_exec_probes_on_entry records into it, and the dump commands read it without disarming. Both
 * logs stop at their limit instead of wrapping, so they hold the earliest entries after arming.
 * Each command that changes the armed state then calls dbg_probes_publish_flags.
 */
#include "debug/dbg_exec_probes.h"

#include <cstring>

#include "core/entry_hook.h"
#include "debug/dbg_core.h"
#include "debug/dbg_probes.h"
#include "psx_runtime.h"

namespace {

// Drops the top three address bits so the mirrors of one location compare equal: 0x80044580 and
// 0xA0044580 both become 0x00044580.
uint32_t physical(uint32_t address) { return address & 0x1FFFFFFFu; }

// One logged entry; pc is kept as it was passed in, with its segment bits, although matching uses
// the physical address.
struct CycHit {
    uint32_t hit_index;
    uint32_t pc;
    uint64_t cycles;
};

struct CycWatch {
    int armed = 0;
    uint32_t anchor = 0, anchor_phys = 0;
    uint32_t end = 0, end_phys = 0;  // end_phys 0: the anchor alone
    // Kept within 1..kCycWatchHits by the arm command; the recorder relies on this to stay inside
    // list.
    uint32_t max_hits = 16;
    uint32_t hits = 0;
    // Last pc and frame the recorder saw; 0xFFFFFFFF when nothing yet.
    uint32_t last_pc = 0, last_frame = 0;
    CycHit list[kCycWatchHits] = {};
} g_cyc;

// Totals for one watched address. The last_ fields come from its newest entry, and each entry
// raises count and exactly one of t0_zero and t0_nonzero.
struct PcSlot {
    uint32_t pc;
    uint64_t count;
    uint32_t last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index, last_frame;
    uint32_t t0_zero, t0_nonzero;
};

// Registers at one matching entry. Samples of all slots share one list in order of arrival, so a
// busy address can use up the room of the others.
struct PcSample {
    uint32_t pc, frame, t0, fp, v0, mode, depth, ot_base, ot_index;
};

struct PcProbe {
    int armed = 0;
    int n_pcs = 0;
    uint32_t sample_max = 32;
    uint32_t samples_n = 0;
    PcSlot slots[kPcProbeSlots] = {};
    PcSample samples[kPcProbeSamples] = {};
} g_pc;

// The address lists the "vosk_intro" presets add, physical.
const uint32_t kPreset1[] = {0x44580, 0x44C80, 0x44CB0, 0x44CDC, 0x44D10, 0x44D18, 0x44DA4, 0x44E58, 0x44EC8, 0};
const uint32_t kPreset2[] = {0x44580, 0x440A0, 0x44120, 0x44154, 0x441A8, 0x441C0, 0x44268, 0x44DA4, 0};
const uint32_t kPreset3[] = {0x6A52C, 0x6A564, 0x6A57C, 0x6A590, 0x6A5B4, 0x6A610, 0x6A69C, 0x6A6B8, 0};
const uint32_t kPreset4[] = {0x6A608, 0x23094, 0x53E10, 0x440A0, 0x44580, 0x441A8, 0x52F98, 0x444EC, 0x44DA4, 0};
const uint32_t kPreset5[] = {0x6AAF0, 0x6AB58, 0x6ACE0, 0x6A52C, 0x6A608, 0x6AE90, 0x6AD20, 0x44580, 0};

// The lists end with 0. Numbers outside 2..5 fall back to the first list; the arm command does not
// call this for 0.
const uint32_t* preset(int vosk_intro) {
    switch (vosk_intro) {
        case 2: return kPreset2;
        case 3: return kPreset3;
        case 4: return kPreset4;
        case 5: return kPreset5;
        default: return kPreset1;
    }
}

int32_t clamp(int32_t value, int32_t limit) {
    if (value < 1) return 1;
    return value > limit ? limit : value;
}

// Leaves max_hits alone and does not publish the flags; callers do both as needed.
void cyc_reset() {
    g_cyc.armed = 0;
    g_cyc.anchor = g_cyc.anchor_phys = g_cyc.end = g_cyc.end_phys = 0;
    g_cyc.hits = 0;
    g_cyc.last_pc = g_cyc.last_frame = 0;
    std::memset(g_cyc.list, 0, sizeof g_cyc.list);
}

void pc_reset() {
    g_pc.armed = 0;
    g_pc.n_pcs = 0;
    g_pc.samples_n = 0;
    std::memset(g_pc.slots, 0, sizeof g_pc.slots);
    std::memset(g_pc.samples, 0, sizeof g_pc.samples);
}

// Adds a physical pc unless present, zero or the list is full.
void pc_add(uint32_t pc) {
    // Addresses beyond the last slot are dropped without an error; the n_pcs in the arm reply
    // shows how many were kept.
    if (pc == 0 || g_pc.n_pcs >= int(kPcProbeSlots)) return;
    for (int i = 0; i < g_pc.n_pcs; ++i)
        if (g_pc.slots[i].pc == pc) return;
    g_pc.slots[g_pc.n_pcs++].pc = pc;
}

}  // namespace

int dbg_exec_probes_armed() { return g_cyc.armed || g_pc.armed; }

void dbg_exec_probes_on_entry(uint32_t pc, const CpuContext* context) {
    const uint32_t phys = physical(pc);
    // A full log stops recording but stays armed, so the dump still reports armed as 1 with hits
    // equal to max_hits.
    if (g_cyc.armed && g_cyc.hits < g_cyc.max_hits) {
        // Both ends of the range count: with anchor 0x80044580 and end 0x80044600, an entry at
        // 0x80044600 is a hit and one at 0x80044604 is not.
        const bool hit = g_cyc.end_phys ? (phys >= g_cyc.anchor_phys && phys <= g_cyc.end_phys)
                                        : phys == g_cyc.anchor_phys;
        if (hit) {
            g_cyc.list[g_cyc.hits] = {g_cyc.hits, pc, interp_cycles_now()};
            ++g_cyc.hits;
            g_cyc.last_pc = pc;
            g_cyc.last_frame = interp_frame_number();
        }
    }
    // The cycle watch above needs no registers, so a null context skips only the pc probe.
    if (!g_pc.armed || !context) return;
    for (int i = 0; i < g_pc.n_pcs; ++i) {
        PcSlot& s = g_pc.slots[i];
        if (s.pc != phys) continue;
        // t0, fp and v0 as named; the four argument registers a0..a3 fill
        // the mode, depth and ordering-table columns.
        const uint32_t* r = context->gpr;
        const uint32_t frame = interp_frame_number();
        ++s.count;
        if (r[8]) ++s.t0_nonzero;
        else ++s.t0_zero;
        s.last_t0 = r[8];
        s.last_fp = r[30];
        s.last_v0 = r[2];
        s.last_mode = r[4];
        s.last_depth = r[5];
        s.last_ot_base = r[6];
        s.last_ot_index = r[7];
        s.last_frame = frame;
        // Only the samples stop at the limit; count and the last_ values above go on changing.
        if (g_pc.samples_n < g_pc.sample_max)
            g_pc.samples[g_pc.samples_n++] = {phys, frame, r[8], r[30], r[2], r[4], r[5], r[6], r[7]};
        // pc_add keeps the slots distinct, so no later slot can match.
        break;
    }
}

// ---- commands ------------------------------------------------------------

void dbg_cmd_cyc_watch(int32_t id, const char* line) {
    int found = 0;
    const uint32_t pc = dbg_arg_hex(line, "pc", 64, &found);
    // Checked before the reset, so a request without pc leaves a running watch and its hits as
    // they were.
    if (!found) {
        dbg_reply_error(id, "cyc_watch requires pc");
        return;
    }
    int has_end = 0;
    const uint32_t end = dbg_arg_hex(line, "end", 64, &has_end);
    cyc_reset();
    g_cyc.anchor = pc;
    g_cyc.anchor_phys = physical(pc);
    // Without an end, end_phys becomes 0 and the recorder compares with the anchor alone.
    g_cyc.end = has_end ? end : 0;
    g_cyc.end_phys = physical(g_cyc.end);
    // Set after cyc_reset, which leaves 0 here, so an armed watch with no hit yet differs from a
    // cleared one.
    g_cyc.last_pc = g_cyc.last_frame = 0xFFFFFFFFu;
    g_cyc.max_hits = uint32_t(clamp(dbg_arg_int(line, "n", 16), int32_t(kCycWatchHits)));
    // Armed once the addresses and the limit are in place, and before publishing, so the flags are
    // not published with the watch still off.
    g_cyc.armed = 1;
    dbg_probes_publish_flags();
    dbg_reply("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
              "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
              id, g_cyc.anchor, g_cyc.anchor_phys, g_cyc.end, g_cyc.end_phys, g_cyc.end_phys ? 1 : 0, g_cyc.max_hits);
}

void dbg_cmd_cyc_watch_dump(int32_t id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
              "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
              id, g_cyc.anchor, g_cyc.anchor_phys, g_cyc.end, g_cyc.end_phys, g_cyc.end_phys ? 1 : 0, g_cyc.armed,
              g_cyc.max_hits, g_cyc.hits);
    for (uint32_t i = 0; i < g_cyc.hits && i < kCycWatchHits; ++i) {
        const CycHit& h = g_cyc.list[i];
        dbg_reply("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "", h.hit_index, h.pc,
                  static_cast<unsigned long long>(h.cycles));
    }
    dbg_reply_text("]}");
}

void dbg_cmd_cyc_watch_clear(int32_t id, const char*) {
    cyc_reset();
    dbg_probes_publish_flags();
    dbg_reply_ok(id);
}

void dbg_cmd_pc_probe_arm(int32_t id, const char* line) {
    // The old probe is dropped before the arguments are read, so even a refused request loses its
    // counts and samples.
    pc_reset();
    g_pc.sample_max = uint32_t(clamp(dbg_arg_int(line, "n", 32), int32_t(kPcProbeSamples)));
    const int vosk_intro = dbg_arg_int(line, "vosk_intro", 0);
    // Preset addresses go in first and take slots ahead of those in pcs; an address in both is
    // kept once.
    if (vosk_intro != 0)
        for (const uint32_t* p = preset(vosk_intro); *p; ++p) pc_add(*p);
    char pcs[512];
    if (dbg_arg_str(line, "pcs", pcs, sizeof pcs)) {
        // Splits pcs in place. For "0x80044580, 0x6A52C" the first token ends at the comma and
        // adds 0x44580, the blank then gives an empty token that is skipped, and 0x6A52C ends at
        // the NUL. The separator is saved before it is overwritten, because stepping past a real
        // NUL would leave the text.
        for (char* token = pcs; *token;) {
            const size_t n = std::strcspn(token, ", \t\n");
            const char keep = token[n];
            token[n] = '\0';
            if (n) pc_add(physical(dbg_parse_any_base(token)));
            if (!keep) break;
            token += n + 1;
        }
    }
    // Reached when both arguments are missing or yield no usable address, such as pcs holding only
    // 0. Publishing is still needed, since the reset may have disarmed a running probe.
    if (g_pc.n_pcs == 0) {
        pc_reset();
        dbg_probes_publish_flags();
        dbg_reply_error(id, "pc_probe_arm needs pcs=... and/or vosk_intro=1..5");
        return;
    }
    g_pc.armed = 1;
    dbg_probes_publish_flags();
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"vosk_intro\":%d}", id, g_pc.n_pcs,
              g_pc.sample_max, vosk_intro);
}

// Slot and sample addresses print in physical form, so a probe armed with 0x80044580 shows
// 0x00044580.
void dbg_cmd_pc_probe_dump(int32_t id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":%u,\"slots\":[", id,
              g_pc.armed, g_pc.n_pcs, g_pc.sample_max, g_pc.samples_n);
    for (int i = 0; i < g_pc.n_pcs; ++i) {
        const PcSlot& s = g_pc.slots[i];
        dbg_reply("%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\","
                  "\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\","
                  "\"last_ot_base\":\"0x%08X\",\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
                  i ? "," : "", s.pc, static_cast<unsigned long long>(s.count), s.t0_zero, s.t0_nonzero, s.last_t0,
                  s.last_fp, s.last_v0, s.last_mode, s.last_depth, s.last_ot_base, s.last_ot_index, s.last_frame);
    }
    dbg_reply_text("],\"samples\":[");
    for (uint32_t i = 0; i < g_pc.samples_n && i < kPcProbeSamples; ++i) {
        const PcSample& s = g_pc.samples[i];
        dbg_reply("%s{\"pc\":\"0x%08X\",\"frame\":%u,\"t0\":\"0x%08X\",\"fp\":\"0x%08X\",\"v0\":\"0x%08X\","
                  "\"mode\":\"0x%08X\",\"depth\":\"0x%08X\",\"ot_base\":\"0x%08X\",\"ot_index\":\"0x%08X\"}",
                  i ? "," : "", s.pc, s.frame, s.t0, s.fp, s.v0, s.mode, s.depth, s.ot_base, s.ot_index);
    }
    dbg_reply_text("]}");
}

void dbg_cmd_pc_probe_clear(int32_t id, const char*) {
    // Also forgets the address list, so the probe must be armed again with addresses; sample_max
    // keeps its value.
    pc_reset();
    dbg_probes_publish_flags();
    dbg_reply_ok(id);
}
