// Screenshot, display-ring and VRAM peek commands. Pictures are PNG files
// in the dump folder: a request names a plain file name, never a folder,
// and the reply gives the path written.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "debug/dbg_cmd_gpu.h"
#include "debug/dbg_core.h"
#include "debug/dbg_dump.h"
#include "debug/dbg_png.h"
#include "debug/dbg_text.h"
#include "gpu/gl_backend.h"
#include "gpu/gl_present.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/vram.h"
#include "gpu/widescreen.h"
#include "platform/clock.h"

namespace {

using ull = unsigned long long;

// Holds a copy of the host's hooks. It starts value-initialised, so a hook that was not set is
// null, and the present-shot commands below test each one before calling it.
DbgGpuHostHooks g_host{};

constexpr size_t kPathSize = 512;

// The text goes into the JSON string without escaping, so callers pass literals that hold no quote
// or backslash. It returns void so that a void handler can answer and leave in one statement.
void reply_error(int32_t id, const char* text) { dbg_reply("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, text); }

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The request's file name (or the default) resolved into the dump folder.
bool dump_path(const char* line, const char* fallback, std::filesystem::path* out) {
    char name[kPathSize];
    const char* given = dbg_arg_str(line, "path", name, sizeof name);
    // A missing argument and an empty one both select the default name.
    if (!given || !*given) given = fallback;
    std::string why;
    // The reason placed in `why` is dropped here; callers answer a false result with one fixed
    // error text.
    return dbg_dump_resolve(given, out, &why);
}

// The path as the inside of a JSON string.
std::string quoted(const std::filesystem::path& path) {
    std::vector<char> out(path.native().size() * 6 + 1);
    size_t at = 0;
    out[0] = '\0';
    dbg_json_escape(out.data(), out.size(), &at, path.c_str());
    return out.data();
}

// 0x00RRGGBB pixels into R, G, B bytes.
std::vector<uint8_t> to_rgb(const uint32_t* pixels, size_t count) {
    // The allocation may throw std::bad_alloc. write_shot catches it and turns it into an error
    // reply.
    std::vector<uint8_t> rgb(count * 3);
    for (size_t i = 0; i < count; ++i) {
        // The cast keeps the low byte of each shifted value, so 0x00112233 gives 0x11, 0x22, 0x33
        // and whatever is in the top byte is ignored.
        rgb[3 * i] = uint8_t(pixels[i] >> 16);
        rgb[3 * i + 1] = uint8_t(pixels[i] >> 8);
        rgb[3 * i + 2] = uint8_t(pixels[i]);
    }
    return rgb;
}

// A zero or negative scale counts as 1, so the buffer sizes multiplied by this value cannot drop
// to zero or below through it.
int scale_now() {
    const int s = render_get_internal_scale();
    return s <= 0 ? 1 : s;
}

// 0x00RRGGBB pixels written as a PNG into the dump folder, under the
// request's plain name or `fallback`. False once the error is answered.
bool write_shot(int32_t id, const char* line, const uint32_t* pixels, int w, int h, const char* fallback,
                std::filesystem::path* path) {
    std::vector<uint8_t> rgb;
    try {
        // Pixels must be tightly packed, w to a row with no padding, because the whole picture is
        // converted as one run of w * h values.
        rgb = to_rgb(pixels, size_t(w) * size_t(h));
    } catch (const std::bad_alloc&) {
        reply_error(id, "alloc failed");
        return false;
    }
    // The resolved path is left in *path for the caller, which quotes it in its success reply.
    // Each failure has been answered by the time this returns false, so a caller must just return
    // and not reply again.
    if (!dump_path(line, fallback, path)) {
        reply_error(id, "cannot open file");
        return false;
    }
    if (!dbg_png_write_file(path->c_str(), rgb.data(), uint32_t(w), uint32_t(h))) {
        reply_error(id, "png encode failed");
        return false;
    }
    return true;
}

// Four lower-case hex digits a pixel, w x h pixels row by row from
// `pixel(x, y)`, into a reply that opens with `head` and closes "\"}".
template <typename Pixel>
void hex_reply(int32_t id, const std::string& head, int32_t w, int32_t h, Pixel pixel) {
    // Four digits a pixel plus 512 for the head and the closing characters. The largest peek, 128
    // x 128, asks for 65536 + 512 = 66048.
    DbgText t(size_t(w) * size_t(h) * 4 + 512);
    if (!t.ok()) return reply_error(id, "alloc failed");
    t.add("%s,\"hex\":\"", head.c_str());
    std::string row;
    for (int32_t j = 0; j < h; ++j) {
        row.clear();
        // Four digits and the terminator. Both callers hand over 16-bit pixels, so a value cannot
        // need a fifth digit.
        char four[5];
        for (int32_t i = 0; i < w; ++i) {
            std::snprintf(four, sizeof four, "%04x", unsigned(pixel(i, j)));
            row += four;
        }
        t.add("%s", row.c_str());
    }
    t.close("\"}");
    dbg_reply_text(t.text());
}

// The pixel at (x0 + i, y0 + j) of 1024 x 512 VRAM, 0 outside it.
template <typename Read>
uint16_t vram_at(int32_t x0, int32_t y0, int32_t i, int32_t j, Read read) {
    // The sum is made in 64 bits, since x0 comes unchecked from the request and could overflow 32
    // bits near its limit. Negative results are rejected before the cast to unsigned, which would
    // turn them into large coordinates.
    const int64_t x = int64_t(x0) + i, y = int64_t(y0) + j;
    if (x < 0 || y < 0 || x >= VRAM_WIDTH || y >= VRAM_HEIGHT) return 0;
    return read(uint32_t(x), uint32_t(y));
}

}  // namespace

// The hooks are copied, so the caller's struct need not outlive the call. Passing null puts back
// the empty set.
void dbg_set_gpu_host_hooks(const DbgGpuHostHooks* hooks) { g_host = hooks ? *hooks : DbgGpuHostHooks{}; }
const DbgGpuHostHooks& dbg_gpu_host() { return g_host; }

void dbg_cmd_screenshot_file(int32_t id, const char* line) {
    DisplayArea a{};
    gpu_get_display_area(&a);
    if (a.disabled || a.width <= 0 || a.height <= 0) return reply_error(id, "display disabled");
    // The sync has to come before the pixel loop below, so that drawing still held by the GL
    // renderer is in the picture. It is skipped for 24-bit scanout.
    if (!a.is_24bit) gl_sync_vram();
    std::filesystem::path path;
    if (!dump_path(line, "psx_screenshot.png", &path)) return reply_error(id, "cannot open file");
    // Larger areas are cropped, not scaled: a width of 700 becomes 640 and the columns on the
    // right are left out.
    const uint32_t w = uint32_t(a.width < 640 ? a.width : 640), h = uint32_t(a.height < 512 ? a.height : 512);
    std::vector<uint8_t> rgb;
    try {
        rgb.resize(size_t(w) * h * 3);
    } catch (const std::bad_alloc&) {
        return reply_error(id, "alloc failed");
    }
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Three bytes a pixel, row by row. With w = 320, pixel (2, 1) starts at (320 + 2) * 3
            // = 966.
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            gpu_display_pixel_rgb(&a, x, y, &p[0], &p[1], &p[2]);
        }
    if (!dbg_png_write_file(path.c_str(), rgb.data(), w, h)) return reply_error(id, "png encode failed");
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, quoted(path).c_str(), w, h);
}

void dbg_cmd_screenshot_hires(int32_t id, const char* line) {
    DisplayArea a{};
    gpu_get_display_area(&a);
    if (a.disabled || a.width <= 0 || a.height <= 0) return reply_error(id, "display disabled");
    if (a.is_24bit) return reply_error(id, "24bpp scanout (unsupported)");
    // Not const, because the fallback below sets it to 1, and the picture size and the reply are
    // both worked out from it afterwards.
    int s = scale_now();
    const int w = a.width < 640 ? a.width : 640, h = a.height < 512 ? a.height : 512;
    // The nothrow form gives null on failure, which the next line tests. At scale 4, a 320 x 240
    // area needs 1280 x 960 = 1228800 pixels.
    std::unique_ptr<uint32_t[]> pixels(new (std::nothrow) uint32_t[size_t(s * w) * size_t(s * h)]());
    if (!pixels) return reply_error(id, "alloc failed");
    // The scaled read must deliver the full pixel count; anything less counts as a failure. The
    // native-size read then reuses the same buffer, which is large enough because s was at least
    // 1, and it overwrites the start with rows packed at the narrower pitch of w * 4 bytes.
    if (render_read_rect_rgb_scaled(pixels.get(), s * w * 4, a.x, a.y, w, h) < s * w * s * h) {
        s = 1;
        if (render_read_rect_rgb(pixels.get(), w * 4, a.x, a.y, w, h) < w * h)
            return reply_error(id, "no display surface");
    }
    std::filesystem::path path;
    if (!write_shot(id, line, pixels.get(), s * w, s * h, "psx_screenshot_hires.png", &path)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"scale\":%d}", id, quoted(path).c_str(),
              uint32_t(s * w), uint32_t(s * h), s);
}

void dbg_cmd_wide_shot(int32_t id, const char* line) {
    // The checks run from the backend to the frame to the display, so the error names the first
    // condition that is not met.
    if (!render_has_wide_rows()) return reply_error(id, "active backend has no wide compositor");
    const int extra = ws_extra_width();
    if (extra <= 0) return reply_error(id, "native-wide not engaged (extra=0; need a wide game frame)");
    DisplayArea a{};
    gpu_get_display_area(&a);
    if (a.disabled || a.width <= 0 || a.height <= 0) return reply_error(id, "display disabled");
    const int s = scale_now();
    // The extra columns are counted in native pixels and scaled together with the display width.
    // With extra = 106, a 320 x 240 area and scale 2, the picture is 852 x 480. The 640 and 512
    // caps of the other screenshots are not applied here.
    const int w = s * (extra + a.width), h = s * a.height;
    std::unique_ptr<uint32_t[]> pixels(new (std::nothrow) uint32_t[size_t(w) * size_t(h)]());
    if (!pixels) return reply_error(id, "alloc failed");
    // The pitch is in bytes at the scaled width, while position and height are passed in native
    // units.
    if (render_read_wide_rows_rgb(pixels.get(), w * 4, a.x, a.y, a.height) <= 0)
        return reply_error(id, "no wide surface for displayed buffer");
    std::filesystem::path path;
    if (!write_shot(id, line, pixels.get(), w, h, "psx_wide.png", &path)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, quoted(path).c_str(), w, h);
}

void dbg_cmd_screenshot(int32_t id, const char* line) {
    // The wide picture is taken only when the backend can compose one and extra columns are in
    // use. The choice also decides the default file name, and once made there is no falling back
    // if the wide shot fails.
    if (render_has_wide_rows() && ws_extra_width() > 0) return dbg_cmd_wide_shot(id, line);
    dbg_cmd_screenshot_file(id, line);
}

void dbg_cmd_wide_full(int32_t id, const char* line) {
    const int32_t base_x = dbg_arg_int(line, "base_x", 0);
    // Capacity in pixels, enough for 2048 x 2048; at four bytes each the buffer takes 16 MiB.
    constexpr int kCapacity = 4194304;
    std::unique_ptr<uint32_t[]> pixels(new (std::nothrow) uint32_t[kCapacity]());
    if (!pixels) return reply_error(id, "alloc failed");
    int w = 0, h = 0;
    // The size is known only after the read, so it is checked before write_shot trusts it as the
    // number of pixels to convert. The product is made in 64 bits so that it cannot wrap and slip
    // under the capacity.
    if (render_read_wide_buffer_rgb(pixels.get(), kCapacity, &w, &h, base_x) <= 0 || w <= 0 || h <= 0 ||
        int64_t(w) * h > kCapacity)
        return reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
    std::filesystem::path path;
    if (!write_shot(id, line, pixels.get(), w, h, "psx_wide_full.png", &path)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, quoted(path).c_str(), w, h);
}

void dbg_cmd_dump_buffer(int32_t id, const char* line) {
    const int32_t y = dbg_arg_int(line, "y", 0);
    std::filesystem::path path;
    if (!dump_path(line, "psx_buffer.png", &path)) return reply_error(id, "cannot open file");
    // The picture has a fixed size, whatever the display mode is.
    constexpr uint32_t kW = 512, kH = 240;
    std::vector<uint8_t> rgb;
    try {
        rgb.resize(size_t(kW) * kH * 3);
    } catch (const std::bad_alloc&) {
        return reply_error(id, "alloc failed");
    }
    gl_sync_vram();
    // Rows past the bottom of VRAM wrap to its top, as the display does.
    const DisplayArea area{0, int32_t(uint32_t(y) & 0x1FF), int32_t(kW), int32_t(kH), 0, 0};
    for (uint32_t r = 0; r < kH; ++r)
        for (uint32_t x = 0; x < kW; ++x) {
            uint8_t* p = &rgb[(size_t(r) * kW + x) * 3];
            gpu_display_pixel_rgb(&area, x, r, &p[0], &p[1], &p[2]);
        }
    if (!dbg_png_write_file(path.c_str(), rgb.data(), kW, kH)) return reply_error(id, "png encode failed");
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, quoted(path).c_str(), y);
}

void dbg_cmd_present_shot(int32_t id, const char* line) {
    static const char kUnavailable[] =
        "present_shot unavailable (headless, or the Vulkan backend which has no present readback)";
    std::filesystem::path path;
    if (!dump_path(line, "psx_present_shot.png", &path)) return reply_error(id, "cannot open file");
    // A missing hook and a hook that refuses get the same answer. The path is resolved first
    // because the hook needs it.
    if (!g_host.request_present_shot || !g_host.request_present_shot(path.c_str()))
        return reply_error(id, kUnavailable);
    // This reply says that the request was accepted. The sequence number can be compared with
    // later answers of dbg_cmd_present_shot_seq, which reads the same hook.
    dbg_reply("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%d}", id, quoted(path).c_str(),
              int32_t(g_host.present_shot_seq ? g_host.present_shot_seq() : 0));
}

void dbg_cmd_present_shot_seq(int32_t id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"seq\":%d,\"wrote\":%d}", id,
              int32_t(g_host.present_shot_seq ? g_host.present_shot_seq() : 0),
              g_host.present_shot_ok ? g_host.present_shot_ok() : 0);
}

// Nothing in this system starts or fills the display ring: its commands
// check their arguments and then find it not started.
namespace {
void display_ring_entry(int32_t id, const char* line) {
    // A negative frame is treated like a missing one, because -1 is the default.
    if (dbg_arg_int(line, "frame", -1) < 0) return reply_error(id, "missing frame");
    char name[kPathSize];
    if (!dbg_arg_str(line, "path", name, sizeof name) || !name[0]) return reply_error(id, "missing path");
    reply_error(id, "display ring not started");
}
}  // namespace

void dbg_cmd_display_ring_get(int32_t id, const char* line) { display_ring_entry(id, line); }
void dbg_cmd_display_ring_aux(int32_t id, const char* line) { display_ring_entry(id, line); }

void dbg_cmd_display_ring_stats(int32_t id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"capacity\":64,\"valid\":0,\"oldest_frame\":0,\"newest_frame\":0}", id);
}

void dbg_cmd_vram_peek(int32_t id, const char* line) {
    const int32_t x = dbg_arg_int(line, "x", 0), y = dbg_arg_int(line, "y", 0);
    // The size is limited to 128 each way, so w = 500 becomes 128. The origin is left as given,
    // since vram_at answers 0 for pixels outside VRAM.
    const int32_t w = clamp(dbg_arg_int(line, "w", 8), 1, 128), h = clamp(dbg_arg_int(line, "h", 1), 1, 128);
    // The CPU copy of VRAM is brought up to date from the GL renderer first.
    gl_sync_vram();
    // The head leaves the object open; hex_reply adds the hex field and the closing brace.
    char head[160];
    std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d", id, x, y, w, h);
    hex_reply(id, head, w, h, [&](int32_t i, int32_t j) { return vram_at(x, y, i, j, gpu_peek_vram); });
}

void dbg_cmd_gl_fbo_peek(int32_t id, const char* line) {
    const int32_t x = dbg_arg_int(line, "x", 0), y = dbg_arg_int(line, "y", 0);
    const int32_t w = clamp(dbg_arg_int(line, "w", 8), 1, 128), h = clamp(dbg_arg_int(line, "h", 1), 1, 128);
    std::vector<uint16_t> pixels(size_t(w) * size_t(h));
    // Unlike dbg_cmd_vram_peek, the whole rectangle must lie inside VRAM: x = 1020 with w = 8 ends
    // at 1028 and is refused. The bounds are tested first, so gl_fbo_peek is not called with a bad
    // rectangle.
    if (x < 0 || y < 0 || int64_t(x) + w > VRAM_WIDTH || int64_t(y) + h > VRAM_HEIGHT ||
        !gl_fbo_peek(x, y, w, h, pixels.data()))
        return reply_error(id, "GL pipeline inactive or rect out of range");
    int dirty = 0, pending[5] = {}, pack[5] = {};
    // No sync is requested in this command, so the flags and counts are those found right after
    // the peek.
    gl_get_sync_state(&dirty, pending, pack);
    char head[320];
    std::snprintf(head, sizeof head,
                  "{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,\"pending\":[%d,%d,%d,%d,%d],"
                  "\"pack\":[%d,%d,%d,%d,%d]",
                  id, x, y, w, h, dirty, pending[0], pending[1], pending[2], pending[3], pending[4], pack[0], pack[1],
                  pack[2], pack[3], pack[4]);
    // Rows are packed at w pixels: with w = 8, i = 3 and j = 2 reads index 19.
    hex_reply(id, head, w, h, [&](int32_t i, int32_t j) { return pixels[size_t(j) * size_t(w) + size_t(i)]; });
}

void dbg_cmd_gl_vram_diff(int32_t id, const char*) {
    int count = 0, bbox[4] = {}, samples[8][2] = {};
    uint16_t values[8][2] = {};
    const int r = gl_vram_diff(&count, bbox, samples, values);
    // A positive result is one more than the number of samples, which leaves 1 to mean a working
    // pipeline with no samples.
    if (r <= 0) return reply_error(id, "GL pipeline inactive");
    int dirty = 0;
    gl_get_sync_state(&dirty, nullptr, nullptr);
    DbgText t(1024);
    if (!t.ok()) return reply_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":[", id,
          uint32_t(count), bbox[0], bbox[1], bbox[2], bbox[3], dirty);
    // r = 4 lists three samples. The cap of 8 is the length of both arrays, so it must change
    // together with them.
    const int n = r - 1 < 8 ? r - 1 : 8;
    for (int i = 0; i < n; ++i)
        t.add("%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "", samples[i][0], samples[i][1], values[i][0],
              values[i][1]);
    t.close("]}");
    dbg_reply_text(t.text());
}

namespace {
// Kinds start at 1, so 1 is "flush" and 11 is "diff"; 0 and 12 give "?". The bound must grow with
// the table.
const char* coh_kind(int kind) {
    static const char* const kNames[] = {"flush", "fill", "copy_src", "copy", "draw", "pack",
                                         "ensure", "present", "upload", "peek", "diff"};
    return kind >= 1 && kind <= 11 ? kNames[kind - 1] : "?";
}
// These kinds start at 0, unlike those of coh_kind.
const char* present_kind(int kind) {
    static const char* const kNames[] = {"vram", "wide", "cpu", "blank", "interp"};
    return kind >= 0 && kind <= 4 ? kNames[kind] : "?";
}
}  // namespace

void dbg_cmd_gl_coh_ring(int32_t id, const char* line) {
    const int32_t n = clamp(dbg_arg_int(line, "n", 200), 1, 8192);
    const int32_t frame_min = dbg_arg_int(line, "frame_min", -1);
    const uint64_t total = gl_coh_ring_total();
    // Room for the head and n whole entries (a small n still lists its
    // newest events).
    DbgText t(size_t(n) * 96 + 128, 16);
    if (!t.ok()) return reply_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, ull(total));
    bool first = true;
    // Goes from oldest to newest over the last n events: total = 1000 and n = 200 gives 800 to
    // 999. The comparison keeps the unsigned subtraction from wrapping when fewer than n exist.
    for (uint64_t seq = total > uint64_t(n) ? total - uint64_t(n) : 0; seq < total; ++seq) {
        GlCohEvent e{};
        // An entry that cannot be fetched is skipped, so the comma depends on `first` and not on
        // the sequence number.
        if (!gl_coh_ring_entry(seq, &e)) continue;
        // The filter works inside the window of n events, so a reply may list fewer. A negative
        // frame_min turns it off.
        if (frame_min >= 0 && e.frame < uint32_t(frame_min)) continue;
        // A failed add ends the list, and the close below still finishes the JSON. The rectangle
        // is sent as origin and size: x0 = 64 and x1 = 320 gives a width of 256.
        if (!t.add("%s[%llu,%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",", ull(seq), e.frame, coh_kind(e.kind), e.x0, e.y0,
                   e.x1 - e.x0, e.y1 - e.y0))
            break;
        first = false;
    }
    t.close("]}");
    dbg_reply_text(t.text());
}

void dbg_cmd_gl_present_ring(int32_t id, const char* line) {
    const int32_t n = clamp(dbg_arg_int(line, "n", 300), 1, 4096);
    const uint64_t total = gl_present_ring_total();
    DbgText t(size_t(n) * 160 + 128, 16);
    if (!t.ok()) return reply_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%u,\"events\":[", id, ull(total),
          uint32_t(platform_ticks_ms()));
    bool first = true;
    for (uint64_t seq = total > uint64_t(n) ? total - uint64_t(n) : 0; seq < total; ++seq) {
        GlPresentRecord r{};
        if (!gl_present_ring_entry(seq, &r)) continue;
        // Entries are arrays without field names, so clients depend on this order: sequence,
        // frame, kind, time, source rectangle, viewport, colour, GL error, then the source colour
        // with its probed value.
        if (!t.add("%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]", first ? "" : ",",
                   ull(seq), r.frame, present_kind(r.kind), r.ms, r.src[0], r.src[1], r.src[2], r.src[3],
                   r.viewport[0], r.viewport[1], r.viewport[2], r.viewport[3], r.r, r.g, r.b, r.gl_error, r.src_r,
                   r.src_g, r.src_b, r.src_probed))
            break;
        first = false;
    }
    t.close("]}");
    dbg_reply_text(t.text());
}
