// Widescreen and GL knob commands: each sets exactly the switch or value
// its arguments name and answers with the values now in force.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/codepage.h"
#include "core/gte.h"
#include "debug/dbg_cmd_gpu.h"
#include "debug/dbg_core.h"
#include "debug/dbg_dump.h"
#include "debug/dbg_text.h"
#include "gpu/gl_backend.h"
#include "gpu/gl_present.h"
#include "gpu/sw_backend.h"
#include "gpu/widescreen.h"

namespace {

using ull = unsigned long long;

// Arguments whose every value is meaningful are "not given" only when
// absent: this default stands for that.
constexpr int32_t kNotGiven = -123456789;

// The text goes into the JSON string unescaped, so callers must pass literals without quotes or
// backslashes. Being void, it can be returned directly from a handler as an early exit.
void reply_error(int32_t id, const char* text) { dbg_reply("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, text); }

}  // namespace

void dbg_cmd_ws_hud_mode(int32_t id, const char* line) {
    // An absent argument and a negative one both end as below zero and are refused. The raw number
    // is what gets set, while the reply folds it to 0 or 1: 5 is passed on as 5 and answered as 1.
    const int32_t tag_rects = dbg_arg_int(line, "tag_rects", -1);
    if (tag_rects < 0) return reply_error(id, "missing tag_rects (0|1)");
    ws_set_hud_mode(tag_rects);
    dbg_reply("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, tag_rects != 0 ? 1 : 0);
}

void dbg_cmd_kernel_bless(int32_t id, const char*) {
    // The array order is the contract with mem_bless_stats: the reply names the six counters by
    // position, so a change of order there has to be repeated here.
    uint64_t s[6] = {};
    mem_bless_stats(s);
    dbg_reply("{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
              "\"verifies\":%llu,\"invalidations\":%llu}",
              id, ull(s[0]), ull(s[1]), ull(s[2]), ull(s[3]), ull(s[4]), ull(s[5]));
}

void dbg_cmd_ws_margin(int32_t id, const char* line) {
    // -1 is a real value here (clear the override), so the default for an absent argument is -2.
    // The status is read after the override is applied, so the margins in the reply already
    // reflect it; only "override" is an echo of the argument.
    const int32_t value = dbg_arg_int(line, "value", -2);
    if (value < -1) return reply_error(id, "missing value (>=0 to force, -1 to clear)");
    ws_override_margin(value);
    WidescreenStatus w{};
    ws_get_status(&w);
    dbg_reply("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"active\":%d}", id, value,
              w.margin, w.bias_margin, w.squash_active);
}

// The renderer keeps no GL timer-query records in this system, so there
// are never samples to summarise.
void dbg_cmd_frame_perf(int32_t id, const char*) {
    reply_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
}

void dbg_cmd_gl_ws_ablate(int32_t id, const char* line) {
    // Without mode, or with a negative one, nothing is set and the command serves as a query. The
    // reply reads the value back instead of echoing the argument.
    const int32_t mode = dbg_arg_int(line, "mode", -1);
    if (mode >= 0) gl_set_ws_ablate(mode);
    dbg_reply("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gl_ws_ablate());
}

void dbg_cmd_gl_interp(int32_t id, const char*) {
    int enabled = 0, suspended = 0, history = 0;
    double host_hz = 0, target_hz = 0;
    uint64_t swaps = 0;
    // Takes no arguments and only reads the state. The locals start at zero, so a field left
    // unwritten would be answered as 0.
    gl_blend_status(&enabled, &suspended, &history, &host_hz, &target_hz, &swaps);
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,\"target_hz\":%.3f,"
              "\"swaps\":%llu}",
              id, enabled, suspended, history, host_hz, target_hz, ull(swaps));
}

void dbg_cmd_gl_wide_fast(int32_t id, const char* line) {
    const int32_t on = dbg_arg_int(line, "on", -1);
    if (on >= 0) gl_set_wide_fast(on);
    dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_wide_fast());
}

void dbg_cmd_ws_aspect(int32_t id, const char* line) {
    const int32_t num = dbg_arg_int(line, "num", -1);
    const int32_t den = dbg_arg_int(line, "den", -1);
    // The default of -1 fails the same test as a zero or negative number, so one check covers
    // absent and unusable arguments and a zero denominator never reaches the setter.
    if (num <= 0 || den <= 0) return reply_error(id, "need num>0 den>0 (4 3 = squash off)");
    gte_set_ws_aspect(num, den);
    dbg_reply("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, num, den);
}

void dbg_cmd_ws_nw(int32_t id, const char* line) {
    const DbgGpuHostHooks& host = dbg_gpu_host();
    const int32_t on = dbg_arg_int(line, "on", -1);
    // Both host hooks are optional. Without the setter, "on" is ignored; without the getter,
    // native_wide is answered as 0. The status is fetched after the switch, so mode and nw_extra
    // are read with the new setting.
    if (on >= 0 && host.nw_mode_set) host.nw_mode_set(on != 0);
    WidescreenStatus w{};
    ws_get_status(&w);
    dbg_reply("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d}", id,
              host.nw_mode_get ? host.nw_mode_get() : 0, w.mode, w.nw_extra);
}

namespace {

// {"id":N,"ok":true, the formatter's members in the rest of a buffer of
// `size` bytes less four, then the closing brace.
void members_reply(int32_t id, size_t size, int (*members)(char*, int)) {
    DbgText t(size - 4, 4);
    if (!t.ok()) return reply_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,", id);
    // The formatter gets what the prefix leaves, less four bytes for the close. With id 7 the
    // prefix takes 18 characters, so a size of 65536 leaves a body of 65514 bytes.
    std::string body(size - t.length() - 4, '\0');
    const int n = members(body.data(), int(body.size()));
    // The formatter's count is read as snprintf's is: a count equal to the body size or above
    // means the text did not fit. Zero is refused too, because the prefix ends in a comma and an
    // empty body would make the reply invalid JSON.
    if (n <= 0 || size_t(n) >= body.size()) return reply_error(id, "alloc failed");
    body.resize(size_t(n));
    // The body goes through "%s" so that a percent sign in it is not taken as a format directive.
    t.add("%s", body.c_str());
    t.close("}");
    dbg_reply_text(t.text());
}

}  // namespace

void dbg_cmd_ws_backdrop_ring(int32_t id, const char*) { members_reply(id, 65536, ws_backdrop_ring_json); }
void dbg_cmd_ws_ui_groups(int32_t id, const char*) { members_reply(id, 524288, ws_ui_groups_json); }

void dbg_cmd_ws_backdrop_margin(int32_t id, const char* line) {
    // Negative margins carry a meaning, so -1 cannot stand for "not given" here. By the reply's
    // labels, -1 is whole-row, 0 is off and 8 is widen-cols.
    const int32_t m = dbg_arg_int(line, "m", kNotGiven);
    if (m != kNotGiven) ws_set_backdrop_margin(m);
    const int margin = ws_backdrop_margin();
    dbg_reply("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, margin,
              margin < 0 ? "whole-row" : (margin > 0 ? "widen-cols" : "off"));
}

void dbg_cmd_ws_backdrop_stretch(int32_t id, const char* line) {
    const int32_t on = dbg_arg_int(line, "on", -1);
    const int32_t pct = dbg_arg_int(line, "pct", -1);
    const int32_t thresh = dbg_arg_int(line, "thresh", -1);
    const int32_t mode = dbg_arg_int(line, "mode", -1);
    GlStretchReport before{};
    gl_backdrop_stretch_report(&before);
    if (on >= 0) gl_set_backdrop_stretch(on != 0);
    if (pct >= 0) gl_set_backdrop_pct(pct);
    if (thresh >= 0) gl_set_backdrop_thresh(thresh);
    if (mode >= 0) gl_set_backdrop_classifier(mode);
    // The software renderer's side buffers take the same switch and share.
    if (on >= 0 || pct >= 0) {
        int sw_on = 0, sw_pct = 0;
        // The software setter takes both values at once, so the current pair is read first and the
        // argument that was not given keeps its value: on=1 alone passes 1 with the present share.
        // thresh and mode go to the GL side only.
        sw_get_backdrop_stretch(&sw_on, &sw_pct);
        sw_set_backdrop_stretch(on >= 0 ? (on != 0) : sw_on, pct >= 0 ? pct : sw_pct);
    }
    // Read after all the setters, so the reply shows the values in force and not the arguments.
    GlStretchReport r{};
    gl_backdrop_stretch_report(&r);
    uint32_t bd_lo = 0, bd_hi = 0, src_lo = 0, src_hi = 0;
    ws_backdrop_ranges(&bd_lo, &bd_hi, &src_lo, &src_hi);
    dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":%d,\"prims\":%d,"
              "\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,\"bd_lo\":\"%08x\",\"bd_hi\":\"%08x\","
              "\"src_lo\":\"%08x\",\"src_hi\":\"%08x\"}}",
              id, r.stretch_on, r.pct, r.thresh, r.classifier, int(r.stretched), int(r.prims), r.had_target, r.base,
              r.width, r.margin, bd_lo, bd_hi, src_lo, src_hi);
}

void dbg_cmd_ws_dbg_stretch(int32_t id, const char* line) {
    const int32_t mode = dbg_arg_int(line, "mode", -1);
    const int32_t pct = dbg_arg_int(line, "pct", -1);
    int dmode = 0;
    uint32_t lo = 0, hi = 0;
    uint16_t clut = 0;
    // ws_set_dbg_stretch replaces all four values together. Loading the current ones first lets a
    // request change one of them, such as hi, and leave the others as they were.
    ws_dbg_stretch(&dmode, &lo, &hi, &clut);
    int found = 0;
    // The value may be quoted or bare, and the two differ for plain digits: "16" in quotes is read
    // as hex 0x16 (22), while a bare 16 is first rewritten by dbg_arg_str to 0x10 and so means
    // decimal 16.
    const uint32_t new_lo = dbg_arg_hex(line, "lo", 40, &found);
    if (found) lo = new_lo;
    found = 0;
    const uint32_t new_hi = dbg_arg_hex(line, "hi", 40, &found);
    if (found) hi = new_hi;
    found = 0;
    const uint32_t new_clut = dbg_arg_hex(line, "clut", 40, &found);
    // Only the low 16 bits are kept: 0x17FFF becomes 0x7FFF.
    if (found) clut = uint16_t(new_clut);
    // Any mode from 0 up also switches the GL stretch on and selects classifier 1, so mode=0 does
    // not undo them. A request without mode leaves both alone.
    if (mode >= 0) {
        dmode = mode;
        gl_set_backdrop_stretch(1);
        gl_set_backdrop_classifier(1);
    }
    if (pct >= 0) gl_set_backdrop_pct(pct);
    ws_set_dbg_stretch(dmode, lo, hi, clut);
    ws_dbg_stretch(&dmode, &lo, &hi, &clut);
    GlStretchReport r{};
    gl_backdrop_stretch_report(&r);
    uint64_t matched = 0, matched_tagged = 0;
    ws_stretch_counters(&matched, &matched_tagged);
    dbg_reply("{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\",\"clut\":\"%04x\","
              "\"matched\":%d,\"matched_tagged\":%d,\"applied\":%d}",
              id, dmode, r.stretch_on, r.pct, lo, hi, unsigned(clut), int(matched), int(matched_tagged),
              int(r.stretched));
}

void dbg_cmd_ws_far_threshold(int32_t id, const char* line) {
    const int32_t t = dbg_arg_int(line, "t", kNotGiven);
    // A negative t is reinterpreted as unsigned, so -1 sets 0xFFFFFFFF and the reply prints it as
    // -1 again. dbg_arg_int saturates at 2147483647, so thresholds above that can only be given in
    // the negative form.
    if (t != kNotGiven) gte_set_far_threshold(uint32_t(t));
    uint32_t lo = 0, hi = 0;
    uint64_t n = 0, far = 0;
    gte_far_threshold_stats(&lo, &hi, &n, &far);
    dbg_reply("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%u,\"sz_far\":%u}", id,
              int32_t(gte_far_threshold()), int32_t(lo), int32_t(hi), uint32_t(n), uint32_t(far));
}

void dbg_cmd_ws_dome(int32_t id, const char* line) {
    // Unlike most commands here, this one acts without arguments: the defaults switch it on with
    // 16 and 9. Turning it off takes an explicit on=0, and the reply echoes the arguments.
    const int32_t on = dbg_arg_int(line, "on", 1);
    const int32_t num = dbg_arg_int(line, "num", 16);
    const int32_t den = dbg_arg_int(line, "den", 9);
    gte_set_ws_dome(on != 0, num, den);
    dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on != 0 ? 1 : 0, num, den);
}

void dbg_cmd_ws_dome_probe(int32_t id, const char* line) {
    const int32_t on = dbg_arg_int(line, "on", -1);
    const int32_t thr = dbg_arg_int(line, "thr", -1);
    // Without on, the probe is only read. When on is given without thr, the default of -1 is
    // passed as 0xFFFFFFFF.
    if (on >= 0) gte_ws_dome_probe_arm(on, uint32_t(thr));
    constexpr int kEntries = 48;
    uint32_t ra[kEntries] = {}, max_sz[kEntries] = {};
    uint64_t counts[kEntries] = {};
    // The count is clamped to 0..48 because it indexes the three arrays and order below.
    const int n = std::max(0, std::min(kEntries, gte_ws_dome_probe_read(ra, counts, max_sz, kEntries)));
    int order[kEntries];
    for (int i = 0; i < n; ++i) order[i] = i;
    // Sorting indices keeps the three parallel arrays in step. Highest counts come first and ties
    // keep the read order: counts 5, 9, 5 give the order 1, 0, 2.
    std::stable_sort(order, order + n, [&](int a, int b) { return counts[a] > counts[b]; });
    DbgText t(4016, 4096 - 4016);
    if (!t.ok()) return reply_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
    for (int i = 0; i < n; ++i) {
        const int k = order[i];
        // The list ends at the first entry that add refuses, and the closing brackets still
        // follow. "n" was written before the loop, so it can be larger than the number of entries
        // listed.
        if (!t.add("%s{\"ra\":\"0x%08X\",\"n\":%llu,\"max_sz\":%d}", i ? "," : "", ra[k], ull(counts[k]),
                   int32_t(max_sz[k])))
            break;
    }
    t.close("]}");
    dbg_reply_text(t.text());
}

void dbg_cmd_ws_census(int32_t id, const char* line) {
    char action[16];
    if (dbg_arg_str(line, "action", action, sizeof action) &&
        (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0)) {
        // Only "on" and "off" get this far, so the second letter is enough to tell them apart. Any
        // other action falls through to the export below and needs start and end.
        const int on = action[1] == 'n' ? 1 : 0;
        ws_set_census(on);
        dbg_reply("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on, ull(ws_census_total()));
        return;
    }
    const int32_t start = dbg_arg_int(line, "start", -1);
    const int32_t end = dbg_arg_int(line, "end", -1);
    if (start < 0 || end < 0) return reply_error(id, "missing start/end (or action on|off)");
    char name[256];
    const char* given = dbg_arg_str(line, "out", name, sizeof name);
    // dbg_arg_str returns a valid pointer to an empty text for a quoted empty value, so both null
    // and empty select the default name.
    if (!given || !*given) given = "psx_census.csv";
    std::filesystem::path path;
    std::string why;
    if (!dbg_dump_resolve(given, &path, &why)) return reply_error(id, "census dump: cannot open file");
    const long rows = ws_census_write_csv(uint32_t(start), uint32_t(end), path.c_str());
    if (rows < 0) return reply_error(id, "census dump: cannot open file");
    char quoted[1024];
    size_t at = 0;
    quoted[0] = '\0';
    // A path may hold quotes or backslashes, which would break the JSON string. If the escaped
    // form exceeds the buffer it is cut between characters, never inside an escape.
    dbg_json_escape(quoted, sizeof quoted, &at, path.c_str());
    dbg_reply("{\"id\":%d,\"ok\":true,\"rows\":%ld,\"path\":\"%s\",\"seq\":%llu}", id, rows, quoted,
              ull(ws_census_total()));
}

void dbg_cmd_brq4_freshfix(int32_t id, const char* line) {
    const int32_t on = dbg_arg_int(line, "on", -1);
    const int32_t validate = dbg_arg_int(line, "validate", 0);
    if (on >= 0) ws_set_bg2d_check(on);
    // bad stays -1 when no validation was requested, which keeps "not checked" apart from
    // "checked, none stale". The switch above is applied first, so one request can set it and
    // validate.
    int total = 0, bad = -1;
    if (validate > 0) {
        int stale = 0;
        total = ws_bg2d_check_tiles(&stale);
        bad = stale;
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%d,\"validate_total\":%d,\"validate_bad\":%d}",
              id, ws_bg2d_check_enabled(), int(ws_bg2d_check_mismatches()), total, bad);
}
