// GPU and display commands, GTE and geometry-precision commands.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/gte.h"
#include "debug/dbg_cmd_gpu.h"
#include "debug/dbg_core.h"
#include "debug/dbg_text.h"
#include "debug/services/dbg.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "psx_runtime.h"

namespace {

using ull = unsigned long long;

// The text goes into the JSON string unescaped, so it must not hold quotes or backslashes. It
// returns void, which lets a handler leave with "return reply_error(...)" and send just one reply.
void reply_error(int32_t id, const char* text) { dbg_reply("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, text); }

// Both bounds are inclusive. With bounds 1 and 65536, 0 becomes 1 and 100000 becomes 65536.
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// ---- GPU and display -------------------------------------------------------

void dbg_cmd_gpu_state(int32_t id, const char*) {
    DisplayArea a{};
    gpu_get_display_area(&a);
    uint32_t h1 = 0, h2 = 0, v1 = 0, v2 = 0, hres1 = 0, hres2 = 0;
    gpu_get_display_ranges(&h1, &h2, &v1, &v2, &hres1, &hres2);
    const uint32_t stat = gpu_read_status();
    uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
    gpu_get_prim_counts(&nop, &fill, &draw, &env, &copy);
    DrawState ds{};
    gpu_get_draw_state(&ds);
    int split = 0, left = 0, right = 0;
    gpu_get_split_screen_state(&split, &left, &right);
    WidescreenStatus w{};
    ws_get_status(&w);
    DbgText t(4096);
    if (!t.ok()) return reply_error(id, "alloc failed");
    // The is_24bit flag feeds two keys: depth, as 24 or 15, and depth24, as the raw flag.
    t.add("{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"depth\":%d,"
          "\"depth24\":%d,\"disabled\":%d",
          id, a.x, a.y, a.width, a.height, a.is_24bit ? 24 : 15, a.is_24bit, a.disabled);
    t.add(",\"h_display\":[%u,%u],\"v_display\":[%u,%u],\"hres1\":%u,\"hres2\":%u,\"gpustat\":\"0x%08X\"", h1, h2, v1,
          v2, hres1, hres2, stat);
    // The ull casts matter because variadic arguments are not converted to match the format:
    // uint64_t may be unsigned long on some platforms, while %llu needs unsigned long long.
    t.add(",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,\"gp0_env\":%llu,\"gp0_copy\":%llu",
          ull(gpu_gp0_word_count()), ull(nop), ull(fill), ull(draw), ull(env), ull(copy));
    // The area corners are widened to uint32_t for %u, while the offsets print with %d so that
    // negative ones keep their sign.
    t.add(",\"draw_area\":[%u,%u,%u,%u],\"draw_offset\":[%d,%d]", uint32_t(ds.x1), uint32_t(ds.y1), uint32_t(ds.x2),
          uint32_t(ds.y2), ds.offset_x, ds.offset_y);
    t.add(",\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d}", split, left, right);
    // Opens the ws object and leaves it open: auto_ui, aspect_cone and terrain_angle are nested in
    // it. Several keys differ from their fields (game_mode is gameplay, present_native_43 is
    // suppressed, gte_verts is prev_gte_units), so the arguments must stay in key order.
    t.add(",\"ws\":{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
          "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"cur_frame\":%u,"
          "\"last_tag_frame\":%u,\"last_3d_frame\":%u,\"gte_verts\":%u,\"last_world3d_frame\":%u,\"ovh_prims\":%u,"
          "\"last_ovh_frame\":%u",
          w.squash_configured, w.squash_active, w.gameplay, w.suppressed, w.margin, w.bias_margin, w.squash_num,
          w.squash_den, w.mode, w.nw_extra, uint32_t(w.frame), uint32_t(w.last_sprite_tag_frame),
          uint32_t(w.last_gouraud_frame), uint32_t(w.prev_gte_units), uint32_t(w.heavy_gte_frame),
          uint32_t(w.prev_offscreen), uint32_t(w.last_3d_frame));
    t.add(",\"auto_ui\":{\"configured\":%d,\"dense\":%d,\"ot_rank\":%u,\"candidates\":%llu,\"transforms\":%llu}",
          w.auto_ui_squash, w.dense, uint32_t(w.rank), ull(w.ui_squash_matches), ull(w.ui_squash_applied));
    // The eight totals follow the same index order as the per-site counters in
    // dbg_cmd_ws_aspect_cone_site, so a change to that order must be made in both replies.
    t.add(",\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,\"visible_keep\":%llu,"
          "\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,\"queue_reject\":%llu,"
          "\"queue_highwater\":[%u,%u,%u]}",
          ull(w.cone_totals[0]), ull(w.cone_totals[1]), ull(w.cone_totals[2]), ull(w.cone_totals[3]),
          ull(w.cone_totals[4]), ull(w.cone_totals[5]), ull(w.cone_totals[6]), ull(w.cone_totals[7]),
          uint32_t(w.queue_max[0]), uint32_t(w.queue_max[1]), uint32_t(w.queue_max[2]));
    // The first closing brace ends terrain_angle and the second ends ws; the outermost object is
    // ended by the close call below.
    t.add(",\"terrain_angle\":{\"calls\":%llu,\"identity_43\":%llu,\"max_vanilla\":%u,\"max_widened\":%u}}",
          ull(w.angle_hits), ull(w.angle_hits_no_margin), uint32_t(w.angle_max_unwidened),
          uint32_t(w.angle_max_widened));
    t.close("}");
    dbg_reply_text(t.text());
}

void dbg_cmd_gpu_opcodes(int32_t id, const char*) {
    DbgText t(4096 - 4, 4);
    if (!t.ok()) return reply_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"opcodes\":{", id);
    bool first = true;
    // Opcodes with a zero count are left out, so the reply holds an empty object when nothing has
    // been counted. Counts of 5 for 0x20 and 2 for 0x80 give "0x20":5,"0x80":2.
    for (uint32_t op = 0; op < 256; ++op) {
        const uint32_t n = gpu_opcode_count(op);
        if (!n) continue;
        // The flag drops only once an entry has been accepted, so the separating comma depends on
        // what was added and not on the opcode number.
        if (t.add("%s\"0x%02X\":%u", first ? "" : ",", op, n)) first = false;
    }
    t.close("}}");
    dbg_reply_text(t.text());
}

void dbg_cmd_gpu_ring_stats(int32_t id, const char*) {
    uint32_t oldest = 0, newest = 0;
    gpu_cmd_ring_span(&oldest, &newest);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"max_words\":%u,\"oldest_frame\":%u,"
              "\"newest_frame\":%u}",
              id, ull(gpu_cmd_ring_total()), gpu_cmd_ring_capacity(), gpu_cmd_ring_words(), oldest, newest);
}

void dbg_cmd_gpu_frame_dump(int32_t id, const char* line) {
    // The default of -1 makes an absent frame and a negative one fail the same test; frame 0 is
    // valid.
    const int32_t frame = dbg_arg_int(line, "frame", -1);
    if (frame < 0) return reply_error(id, "missing frame");
    // The lower bound of 1 keeps the later conversions to size_t and uint32_t from turning a
    // negative count into a huge one. The upper bound holds the text budget to 400 * 65536 =
    // 26214400 characters.
    const int32_t limit = clamp(dbg_arg_int(line, "count", 8192), 1, 65536);
    // The nothrow form yields null instead of throwing, so this failure and that of the text
    // buffer are both caught by the one test below. The unique_ptr frees the records on every
    // return path.
    std::unique_ptr<GpuCmdRecord[]> records(new (std::nothrow) GpuCmdRecord[size_t(limit)]);
    // 400 characters per record covers the longest entry built below, which is 399. The
    // multiplication is done in size_t.
    const size_t entries_room = size_t(400) * size_t(limit);
    DbgText t(entries_room, 256);
    if (!records || !t.ok()) return reply_error(id, "alloc failed");
    const uint32_t found = gpu_cmd_ring_query(uint32_t(frame), records.get(), uint32_t(limit));
    const uint32_t words = gpu_cmd_ring_words();
    // The count is written before the entries, so it states how many records the query found even
    // if the loop stops early and lists fewer.
    t.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%d,\"max_words\":%u,\"entries\":[", id, uint32_t(frame),
          int32_t(found), words);
    for (uint32_t i = 0; i < found; ++i) {
        const GpuCmdRecord& r = records[i];
        char entry[640];
        // The variable n tracks the length so far, and each later piece is written at entry + n.
        // The longest entry, with 12 words and 6 callers, is 399 characters, so n stays below the
        // 640 bytes and the remaining-size subtraction cannot wrap. The packet index is cut to 16
        // bits, so -1 prints as 65535.
        int n = std::snprintf(entry, sizeof entry,
                              "%s{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%u,\"pc\":\"0x%08X\","
                              "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"w\":[",
                              i ? "," : "", r.sequence, r.command, r.word_count, r.source, uint32_t(uint16_t(r.packet_index)),
                              r.pc, r.function, r.ra);
        // At most 12 words are listed, while n in the reply keeps the full word count: a record of
        // 15 words shows n as 15 followed by 12 values.
        const uint32_t shown = r.word_count < 12 ? r.word_count : 12;
        for (uint32_t k = 0; k < shown; ++k)
            n += std::snprintf(entry + n, sizeof entry - size_t(n), "%s\"0x%08X\"", k ? "," : "", r.words[k]);
        n += std::snprintf(entry + n, sizeof entry - size_t(n), "]");
        // Records with command 0x80 alone get the csp and bld fields, so a client must treat both
        // as optional.
        if (r.command == 0x80) {
            n += std::snprintf(entry + n, sizeof entry - size_t(n), ",\"csp\":\"0x%08X\",\"bld\":[", r.sp);
            // The first zero caller ends the list, so it can hold from zero to six addresses.
            for (int k = 0; k < 6 && r.callers[k]; ++k)
                n += std::snprintf(entry + n, sizeof entry - size_t(n), "%s\"0x%08X\"", k ? "," : "", r.callers[k]);
            n += std::snprintf(entry + n, sizeof entry - size_t(n), "]");
        }
        std::snprintf(entry + n, sizeof entry - size_t(n), "}");
        // The finished entry is passed as an argument to %s and not as the format itself. A
        // refused entry ends the loop, and the close call below still ends the array and the
        // object.
        if (!t.add("%s", entry)) break;
    }
    t.close("]}");
    dbg_reply_text(t.text());
}

void dbg_cmd_a0_history(int32_t id, const char*) {
    // The two sizes add up to 65536.
    DbgText t(65036, 65536 - 65036);
    if (!t.ok()) return reply_error(id, "OOM");
    const uint32_t count = gpu_upload_log_count();
    t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, int32_t(count));
    bool first = true;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t x = 0, y = 0, w = 0, h = 0;
        uint32_t w0 = 0, w1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0, frame = 0;
        uint32_t stk[10] = {};
        // A slot that yields no rectangle is skipped, so the printed i values can have gaps and
        // the list can be shorter than count.
        if (!gpu_upload_log_rect(i, &x, &y, &w, &h, &w0, &w1, &words)) continue;
        gpu_upload_log_source(i, &func, &sp, &ra, &s1, stk);
        gpu_upload_log_ids(i, &s2, &a0, &a1, &frame);
        // Each of the ten values takes 12 characters with its quotes, plus a comma on all but the
        // first: 12 + 9 * 13 = 129 and the terminator, which fits the 131 bytes.
        char stack[10 * 13 + 1];
        int n = 0;
        for (int k = 0; k < 10; ++k)
            n += std::snprintf(stack + n, sizeof stack - size_t(n), "%s\"0x%08X\"", k ? "," : "", stk[k]);
        // The uint16_t coordinates are promoted to int when passed, which is why %d suits them.
        if (!t.add("%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%d,"
                   "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
                   "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[%s]}",
                   first ? "" : ",", int32_t(i), x, y, w, h, w0, w1, int32_t(words), func, sp, ra, s1, s2, a0, a1,
                   frame, stack))
            break;
        // The comma cannot be chosen from i as in the frame dump, because slot 0 may have been
        // skipped.
        first = false;
    }
    t.close("]}");
    dbg_reply_text(t.text());
}

void dbg_cmd_c0_history(int32_t id, const char*) {
    DbgText t(7892, 8192 - 7892);
    if (!t.ok()) return reply_error(id, "alloc failed");
    const uint32_t count = gpu_download_log_count();
    t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"reads\":[", id, int32_t(count));
    bool first = true;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t x = 0, y = 0, w = 0, h = 0;
        uint32_t func = 0, sp = 0, s1 = 0, r0 = 0, r1 = 0, reads = 0;
        // As in the upload history, a refused slot is skipped and its index is missing from the
        // list.
        if (!gpu_download_log_entry(i, &x, &y, &w, &h, &func, &sp, &s1, &r0, &r1, &reads)) continue;
        // The fw0 and fw1 keys carry r0 and r1. The name reads occurs twice: outside as the list,
        // and inside each entry as a number.
        if (!t.add("%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"s1\":\"0x%08X\","
                   "\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
                   first ? "" : ",", int32_t(i), x, y, w, h, func, sp, s1, r0, r1, int32_t(reads)))
            break;
        first = false;
    }
    t.close("]}");
    dbg_reply_text(t.text());
}

void dbg_cmd_capture_quads(int32_t id, const char*) {
    // The reply only acknowledges the request; the quads themselves are fetched with a separate
    // call to dbg_cmd_get_quads.
    gpu_set_quad_capture();
    dbg_reply_ok(id);
}

void dbg_cmd_get_quads(int32_t id, const char*) {
    const CapturedQuad* quads = nullptr;
    // The array is borrowed: the pointer is filled in by the call and is not freed here.
    const uint32_t count = gpu_take_captured_quads(&quads);
    DbgText t(7936, 8192 - 7936);
    if (!t.ok()) return reply_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, int32_t(count));
    // A null array gives an empty list, though count still shows the number returned.
    for (uint32_t i = 0; quads && i < count; ++i) {
        const CapturedQuad& q = quads[i];
        // Corners are written as x, y pairs in index order. The mask keeps the low 24 bits of each
        // colour, so 0x2C808080 prints as 0x808080 and the width stays at six digits.
        if (!t.add("%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}",
                   i ? "," : "", q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3],
                   q.colour[0] & 0xFFFFFFu, q.colour[1] & 0xFFFFFFu, q.colour[2] & 0xFFFFFFu,
                   q.colour[3] & 0xFFFFFFu))
            break;
    }
    t.close("]}");
    dbg_reply_text(t.text());
}

void dbg_cmd_ws_aspect_cone_site(int32_t id, const char* line) {
    int found = 0;
    const uint32_t address = dbg_arg_hex(line, "address", 32, &found);
    // The separate found flag tells an absent address from an address of zero.
    if (!found) return reply_error(id, "missing address");
    WsAspectConeSiteInfo s{};
    if (!ws_find_aspect_cone_site(address, &s)) return reply_error(id, "aspect-cone site not configured");
    // The address printed is the one in the site record, not the argument as it was sent.
    dbg_reply("{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
              "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,"
              "\"queue_reject\":%llu}",
              id, s.address, ull(s.counters[0]), ull(s.counters[1]), ull(s.counters[2]), ull(s.counters[3]),
              ull(s.counters[4]), ull(s.counters[5]), ull(s.counters[6]), ull(s.counters[7]));
}

// No Vulkan renderer exists: its performance readout is always empty.
void dbg_cmd_vk_perf(int32_t id, const char*) { dbg_reply("{\"id\":%d,\"ok\":true,\"vk_perf\":[]}", id); }

// ---- GTE and geometry precision --------------------------------------------

void dbg_cmd_gte_state(int32_t id, const char*) {
    CpuContext* c = dbg_cpu_context();
    if (!c) return reply_error(id, "no cpu");
    // Each list of 32 registers takes 12 + 31 * 13 = 415 characters, so both lists and the header
    // fit well within 2040, and the results of add are not tested.
    DbgText t(2048 - 8, 8);
    if (!t.ok()) return reply_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":[", id, ull(gte_exec_count()));
    for (uint32_t i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", gte_read_control(c, i));
    t.add("],\"gte_data\":[");
    for (uint32_t i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", gte_read_data(c, i));
    t.close("]}");
    dbg_reply_text(t.text());
}

// The operation, INTPL and latch rings and the per-frame statistics have
// no recorder in this system: their writers list nothing, and the replies
// carry the totals the core keeps (zero) with empty lists.
void dbg_cmd_gte_ring_dump(int32_t id, const char* line) {
    // The count sets only the size of the buffer: the default 64 gives 720 * 64 = 46080 and the
    // limit 512 gives 368640. The emitted field is a constant 0.
    const int32_t count = clamp(dbg_arg_int(line, "count", 64), 1, 512);
    DbgText entries(size_t(720) * size_t(count), 256);
    if (!entries.ok()) return reply_error(id, "oom");
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id, ull(gte_op_ring_count()),
              0, entries.text());
}

void dbg_cmd_gte_intpl_dump(int32_t id, const char* line) {
    const int32_t count = clamp(dbg_arg_int(line, "count", 64), 1, 512);
    int32_t offset = dbg_arg_int(line, "offset", 0);
    // A negative offset is raised to 0, and the corrected value is the one echoed in the reply.
    if (offset < 0) offset = 0;
    DbgText entries(size_t(420) * size_t(count), 256);
    if (!entries.ok()) return reply_error(id, "oom");
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"offset\":%d,\"entries\":[%s]}", id,
              ull(gte_intpl_ring_count()), 0, offset, entries.text());
}

void dbg_cmd_gte_frame_stats(int32_t id, const char* line) {
    const int32_t frames = clamp(dbg_arg_int(line, "frames", 120), 1, 512);
    DbgText entries(size_t(96) * size_t(frames), 256);
    if (!entries.ok()) return reply_error(id, "oom");
    dbg_reply("{\"id\":%d,\"ok\":true,\"emitted\":%d,\"frames\":[%s]}", id, 0, entries.text());
}

void dbg_cmd_gte_latch_dump(int32_t id, const char* line) {
    // The ceiling here is 256 entries, half that of the other two ring dumps.
    const int32_t count = clamp(dbg_arg_int(line, "count", 64), 1, 256);
    DbgText entries(size_t(720) * size_t(count), 256);
    if (!entries.ok()) return reply_error(id, "oom");
    dbg_reply("{\"id\":%d,\"ok\":true,\"latch_total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
              ull(gte_latch_ring_count()), 0, entries.text());
}

void dbg_cmd_geom_correction(int32_t id, const char*) {
    uint64_t attempts = 0, armed = 0, none = 0, no_source = 0, no_depth = 0;
    gpu_geom_counters(&attempts, &armed, &none, &no_source, &no_depth);
    uint64_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
    gte_precision_counters(&lookups, &hits, &unrecorded, &ambiguous);
    // The ten slots match, in order, the pgxp keys from lookups (v[0]) to swc2_stores (v[9]); a
    // new counter needs a change to the array, the format and the arguments together.
    uint64_t v[10] = {};
    gte_vertex_lookup_counters(v);
    // Two keys are named lookups: the outer one comes from gte_precision_counters and the one
    // inside pgxp from v[0]. The hits that belong to the outer one appear as geometry_vertex_hits.
    dbg_reply("{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"geometry_vertex_hits\":%llu,"
              "\"perspective_triangles\":%llu,\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,"
              "\"no_source\":%llu,\"no_depth\":%llu},\"lookups\":%llu,\"miss_unrecorded\":%llu,\"miss_ambiguous\":%llu,"
              "\"pgxp\":{\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"lookups\":%llu,\"dataflow_hit\":%llu,"
              "\"fallback_hit\":%llu,\"native\":%llu,\"value_mismatch\":%llu,\"trunc_reject\":%llu,"
              "\"tolerance_reject\":%llu,\"w_valid\":%llu,\"produced\":%llu,\"swc2_stores\":%llu}}",
              id, gte_precision_enabled() ? 1 : 0, ull(hits), ull(gpu_geom_w_count()), ull(attempts), ull(armed),
              ull(none), ull(no_source), ull(no_depth), ull(lookups), ull(unrecorded), ull(ambiguous),
              gte_vertex_cache_enabled() ? 1 : 0, gte_cpu_mode_enabled() ? 1 : 0, double(gte_tolerance()), ull(v[0]),
              ull(v[1]), ull(v[2]), ull(v[3]), ull(v[4]), ull(v[5]), ull(v[6]), ull(v[7]), ull(v[8]), ull(v[9]));
}

namespace {

// The tolerance argument: after the quoted key, blanks, quotes and colons
// are skipped; a number starting with '-', '.' or a digit is taken. A
// value that is not finite is refused like a word.
bool arg_tolerance(const char* line, float* out) {
    // The quotes are part of the search, so a longer key that merely contains the word does not
    // match. On every failing path the output is left untouched.
    const char* at = std::strstr(line, "\"tolerance\"");
    if (!at) return false;
    at += std::strlen("\"tolerance\"");
    while (*at == ' ' || *at == '\t' || *at == '"' || *at == ':') ++at;
    // This turns away words such as nan and inf, and also a leading plus sign. A quoted "2.5"
    // passes, since the opening quote was skipped.
    if (!(*at == '-' || *at == '.' || (*at >= '0' && *at <= '9'))) return false;
    char* end = nullptr;
    const double v = std::strtod(at, &end);
    // A lone minus or dot leaves end at the start. Signed words such as -inf and -nan get past the
    // first-character test and are stopped here: NaN is not equal to itself, and infinity exceeds
    // the limits. The 1e30 bound also keeps the value within the range of float before it is
    // narrowed.
    if (end == at || !(v == v) || v > 1e30 || v < -1e30) return false;
    *out = float(v);
    return true;
}

}  // namespace

void dbg_cmd_pgxp(int32_t id, const char* line) {
    // For all three switches -1 means absent: a negative value leaves the setting alone, 0 turns
    // it off and a positive value turns it on.
    const int32_t geometry = dbg_arg_int(line, "geometry", -1);
    const int32_t texture = dbg_arg_int(line, "texture", -1);
    const int32_t cpu_mode = dbg_arg_int(line, "cpu_mode", -1);
    // The precision switch must be set before either texturing call below, because it is the
    // texturing call that refreshes the precise mode.
    if (geometry >= 0) gte_set_precision(geometry != 0);
    if (texture >= 0) gpu_set_perspective_texturing(texture != 0);
    // A geometry change alone re-applies the texturing switch, which
    // refreshes the GTE's precise mode.
    if (geometry >= 0 && texture < 0) gpu_set_perspective_texturing(gpu_perspective_texturing_on());
    if (cpu_mode >= 0) gte_set_cpu_mode(cpu_mode != 0);
    float tolerance = 0;
    // A missing or refused tolerance is no error: the current one stays in force and the command
    // still replies ok.
    if (arg_tolerance(line, &tolerance)) gte_set_tolerance(tolerance);
    // The values are read back after the changes, so the reply shows the resulting state, and a
    // call without arguments works as a plain query.
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"suppress\":%u,\"active\":%d}",
              id, gte_vertex_cache_enabled() ? 1 : 0, gte_cpu_mode_enabled() ? 1 : 0, double(gte_tolerance()),
              uint32_t(gte_vertex_cache_state()), gte_vertex_cache_active() ? 1 : 0);
}
