/*
 * Emulates the command side of the PlayStation GPU: it takes GP0 and GP1 words, keeps the
 * registers they set, moves pixels in and out of VRAM and hands drawing to the render_ functions.
 * A GP0 word enters at gpu_write_gp0, whose gp0_state decides whether it starts a command,
 * completes one, carries upload pixels or extends a polyline; complete commands go through
 * execute_gp0. Readback runs separately through gpu_read_data, which falls back to a latch when no
 * download is open. Registers and transfer progress live in g_gpu, which a reset replaces and a
 * save state records, while g_gpu_keep holds counters and history that outlast a reset. gpu_vblank
 * closes a frame by rolling the per-frame values over before it runs hooks and raises the
 * interrupt.
 */
#include "gpu/gpu.h"

#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/sw_backend.h"
#include "gpu/vram.h"
#include "gpu/widescreen.h"
#include "host/services/crash.h"
#include "host/services/diag_events.h"
#include "mods/services/plugin_hooks.h"
#include "savestate/services/state_cursor.h"
#include "xlate/services/xlate_vram_hooks.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

GpuState g_gpu;
// The offset range starts inverted, with the minimum at the top of int32_t and the maximum near
// the bottom, so the first E5 word of a frame replaces both. gpu_vblank_bookkeeping puts the same
// values back for each frame.
GpuPersistent g_gpu_keep = [] {
    GpuPersistent k{};
    k.doff_min = 0x7FFFFFFF;
    k.doff_max = int32_t(0x80000001u);
    k.packet_index = -1;
    return k;
}();
GpuLinks g_gpu_links{};
EnvFlag g_pollhack_flag{"PSX_POLLHACK_VBLANK", EnvBool::OnIfOne};

namespace {

// Byte size of the block gpu_save_state writes. Both blob functions insist on exactly this number,
// so adding, dropping or widening a saved field means changing it too.
constexpr uint32_t kStateSize = 288;

// Finished uploads are copied out of VRAM here before the backend sees them.
uint16_t g_staging[VRAM_PIXELS];

void (*g_vblank_callback)() = nullptr;
uint32_t g_vblank_pending = 0;
int g_vblank_running = 0;

[[noreturn]] void fatal(const char* format, uint32_t cmd, uint32_t word) {
    char text[96];
    std::snprintf(text, sizeof text, format, unsigned(cmd), unsigned(word));
    crash_fatal_halt(text);
}

void execute_gp0();

// Turns the collected parameters into a running transfer; the pixels arrive later through
// upload_word. A size field of zero stands for the full extent, 1024 across or 512 down. Two
// pixels travel in a word and an odd total is rounded up: 3 by 3 is 9 pixels, so up_remaining
// becomes (9 + 1) >> 1 = 5.
void begin_vram_upload() {
    GpuState& s = g_gpu;
    const uint32_t w1 = s.params[1], w2 = s.params[2];
    s.up_x = uint16_t(w1 & 0x3FF);
    s.up_y = uint16_t((w1 >> 16) & 0x1FF);
    s.up_w = uint16_t((w2 & 0x3FF) ? (w2 & 0x3FF) : 1024);
    s.up_h = uint16_t(((w2 >> 16) & 0x1FF) ? ((w2 >> 16) & 0x1FF) : 512);
    gpu_upload_log_open(s.up_x, s.up_y, s.up_w, s.up_h);
    s.up_col = s.up_row = 0;
    s.up_remaining = (uint32_t(s.up_w) * s.up_h + 1) >> 1;
    s.gp0_state = GP0_UPLOAD;
}

// Reads the finished rectangle back from VRAM instead of gathering the incoming words, so pixels
// that the mask check left alone reach the renderer with their stored values. Coordinates wrap at
// the VRAM edges, and the staging copy is packed with a row stride of w.
void finish_vram_upload() {
    GpuState& s = g_gpu;
    const int x = s.up_x & 0x3FF, y = s.up_y & 0x1FF;
    const int w = s.up_w > VRAM_WIDTH ? VRAM_WIDTH : s.up_w;
    const int h = s.up_h > VRAM_HEIGHT ? VRAM_HEIGHT : s.up_h;
    const uint16_t* vram = gpu_vram();
    for (int r = 0; r < h; ++r) {
        const uint16_t* row = vram + size_t((y + r) & 0x1FF) * VRAM_WIDTH;
        for (int c = 0; c < w; ++c) g_staging[size_t(r) * w + c] = row[(x + c) & 0x3FF];
    }
    if (w > 0 && h > 0) render_upload_rect(x, y, w, h, g_staging);
    // Tracks the furthest right edge reached by wide uploads in 24-bit mode, clipped to VRAM: x =
    // 0 and w = 480 gives 480, while anything narrower than 256 is ignored. present_hold is
    // compared as signed, so a count that has gone below zero also counts as expired.
    if (s.is24 && w >= 256 && int32_t(s.present_hold) <= 0) {
        const uint32_t edge = uint32_t(x + w > VRAM_WIDTH ? VRAM_WIDTH : x + w);
        if (edge > s.edge24) s.edge24 = edge;
    }
    s.gp0_state = GP0_IDLE;
    s.up_remaining = 0;
    xlate_on_vram_upload(x, y, w, h);
}

// Stores the two pixels of one word, low half first. If the rectangle fills up on the low half,
// the function returns and the high half is dropped: in a 3 by 3 upload the fifth word supplies
// only the ninth pixel.
void upload_word(uint32_t word) {
    GpuState& s = g_gpu;
    gpu_upload_log_word(word);
    uint16_t* vram = gpu_vram();
    // A transfer restored from elsewhere may carry a zero size; it ends at once.
    if (s.up_w == 0 || s.up_h == 0) {
        finish_vram_upload();
        return;
    }
    for (int half = 0; half < 2; ++half) {
        const uint16_t pixel = uint16_t(half ? word >> 16 : word);
        const int dx = (s.up_x + s.up_col) & 0x3FF, dy = (s.up_y + s.up_row) & 0x1FF;
        // With the mask check on, a stored pixel that has bit 15 set is kept. The column still
        // advances below, so the pixels after it land in their proper places.
        if (!(s.check_mask && (render_read_pixel(dx, dy) & 0x8000)))
            vram[size_t(dy) * VRAM_WIDTH + dx] = uint16_t(pixel | (s.set_mask ? 0x8000 : 0));
        if (++s.up_col >= s.up_w) {
            s.up_col = 0;
            ++s.up_row;
        }
        if (s.up_row >= s.up_h) {
            finish_vram_upload();
            return;
        }
    }
    // For a transfer begun by begin_vram_upload the row test above ends it first, on the same word
    // this count would. A restored transfer may carry a smaller count than its rectangle needs,
    // and then this ends it.
    if (s.up_remaining <= 1) {
        finish_vram_upload();
        return;
    }
    --s.up_remaining;
}

// Handles one word after a polyline command. Phase 0 waits for the first vertex. After that a flat
// line stays in phase 1 and takes a vertex per word, while a shaded line alternates between phase
// 1 for a colour and phase 2 for a vertex.
void polyline_word(uint32_t word) {
    GpuState& s = g_gpu;
    // The end marker is tested before the phase, so it closes the line whether a colour or a
    // vertex was due. Only the top four bits of each half count, so 0x55555555 and 0x50005000 both
    // match.
    if ((word & 0xF000F000u) == 0x50005000u) {
        s.gp0_state = GP0_IDLE;
        return;
    }
    const bool shaded = s.gp0_state == GP0_POLY_SHADED;
    if (shaded && s.poly_phase == 1) {
        s.poly_colour = gpu_colour15(word);
        s.poly_phase = 2;
        return;
    }
    const int32_t x = s.off_x + gpu_sext11(word);
    const int32_t y = s.off_y + gpu_sext11(word >> 16);
    // A segment longer than 1023 across or 511 down is not drawn, yet its end still becomes the
    // next starting point. The differences are taken in 64 bits because a loaded state may hold
    // any 32-bit previous position.
    auto close = [&] {
        const int64_t dx = int64_t(x) - s.poly_prev_x, dy = int64_t(y) - s.poly_prev_y;
        return (dx < 0 ? -dx : dx) <= 1023 && (dy < 0 ? -dy : dy) <= 511;
    };
    if (!shaded) {
        if (s.poly_phase != 0 && close())
            render_draw_flat_line(s.poly_prev_x, s.poly_prev_y, x, y, s.poly_colour);
        s.poly_phase = 1;
    } else if (s.poly_phase == 0) {
        s.poly_prev_colour = s.poly_colour;
        s.poly_phase = 1;
    } else {
        if (close())
            render_draw_shaded_line(s.poly_prev_x, s.poly_prev_y, s.poly_prev_colour, x, y, s.poly_colour);
        s.poly_prev_colour = s.poly_colour;
        s.poly_phase = 1;
    }
    s.poly_prev_x = x;
    s.poly_prev_y = y;
}

// Takes the first word of a command and picks its route from the length: 0 halts, a negative value
// opens a polyline, 1 executes at once, and more waits for parameters in GP0_PARAMS.
void start_command(uint32_t word) {
    GpuState& s = g_gpu;
    const uint32_t cmd = word >> 24;
    const int len = gpu_gp0_command_length(cmd);
    if (len == 0) fatal("GPU GP0 unknown command 0x%02X (word 0x%08X)", cmd, word);
    // Polylines have no fixed length and never reach execute_gp0, so the counting, recording and
    // blend setup for them happen here. Bit 28 selects shading: 0x48 gives a flat line and 0x58 a
    // shaded one.
    if (len < 0) {
        s.poly_colour = s.poly_prev_colour = gpu_colour15(word);
        s.poly_phase = 0;
        s.poly_semi = (word >> 25) & 1;
        render_set_blend(int(s.poly_semi), int(s.semi_mode));
        ++g_gpu_keep.class_draw;
        ++g_gpu_keep.gp0_work;
        ++g_gpu_keep.opcode_counts[cmd & 0xFF];
        s.cmd_source = s.gp0_source;
        gpu_record_command(&word, 1);
        s.gp0_state = (word & (1u << 28)) ? GP0_POLY_SHADED : GP0_POLY_FLAT;
        return;
    }
    // The source is latched with the first word, since gp0_source may move on before the last
    // parameter arrives.
    s.cmd_source = s.gp0_source;
    s.params[0] = word;
    s.collected = 1;
    s.expected = uint32_t(len);
    if (len == 1) {
        execute_gp0();
    } else {
        // Only a fill, a draw or a copy takes parameters.
        ++g_gpu_keep.gp0_work;
        s.gp0_state = GP0_PARAMS;
    }
}

// The first command executed in a new frame clears the flag, and an opcode from 0x30 to 0x3F then
// sets it. A frame without such an opcode therefore leaves shaded_this_frame at 0 and
// last_shaded_frame at the older frame.
void note_shaded_marker(uint32_t cmd) {
    GpuPersistent& k = g_gpu_keep;
    const uint32_t frame = gpu_frame();
    if (frame != k.shaded_seen_frame) {
        k.shaded_seen_frame = frame;
        k.shaded_this_frame = 0;
    }
    if (cmd >= 0x30 && cmd <= 0x3F) {
        k.shaded_this_frame = 1;
        k.last_shaded_frame = frame;
    }
}

// The drawing environment an E1-E6 word sets, as that word would hold it.
uint32_t environment_word(uint32_t cmd) {
    const GpuState& s = g_gpu;
    switch (cmd) {
    case 0xE1:
        return s.tex_x | s.tex_y << 4 | s.semi_mode << 5 | s.tex_depth << 7 | s.dither << 9 | s.draw_to_display << 10 |
               s.tex_disable << 11;
    case 0xE2: return s.tex_window;
    case 0xE3: return s.area_x1 | s.area_y1 << 10;
    case 0xE4: return s.area_x2 | s.area_y2 << 10;
    case 0xE5: return (uint32_t(s.off_x) & 0x7FF) | (uint32_t(s.off_y) & 0x7FF) << 11;
    case 0xE6: return s.set_mask | s.check_mask << 1;
    default: return 0;
    }
}

void set_environment(uint32_t cmd, uint32_t w) {
    GpuState& s = g_gpu;
    GpuPersistent& k = g_gpu_keep;
    switch (cmd) {
    case 0xE1:
        s.tex_x = w & 0xF;
        s.tex_y = (w >> 4) & 1;
        s.semi_mode = (w >> 5) & 3;
        s.tex_depth = (w >> 7) & 3;
        s.dither = (w >> 9) & 1;
        s.draw_to_display = (w >> 10) & 1;
        s.tex_disable = (w >> 11) & 1;
        break;
    case 0xE2:
        s.tex_window = w & 0xFFFFF;
        render_set_texture_window(s.tex_window);
        break;
    case 0xE3:
    case 0xE4:
        // Each word changes one corner, but the renderer is given the whole rectangle, so between
        // an E3 and its E4 it works with one new corner and one old one.
        if (cmd == 0xE3) {
            s.area_x1 = w & 0x3FF;
            s.area_y1 = (w >> 10) & 0x3FF;
        } else {
            s.area_x2 = w & 0x3FF;
            s.area_y2 = (w >> 10) & 0x3FF;
        }
        ws_split_probe(int(s.area_x1), int(s.area_y1), int(s.area_x2), int(s.area_y2));
        render_set_draw_area(int(s.area_x1), int(s.area_y1), int(s.area_x2), int(s.area_y2));
        ws_push_renderer_geometry();
        break;
    case 0xE5:
        s.off_x = gpu_sext11(w);
        s.off_y = gpu_sext11(w >> 11);
        // Collects the range of vertical offsets used in this frame; gpu_vblank_bookkeeping moves
        // it to the prev_ fields.
        if (s.off_y < k.doff_min) k.doff_min = s.off_y;
        if (s.off_y > k.doff_max) k.doff_max = s.off_y;
        ++k.doff_cnt;
        render_set_draw_offset(s.off_x, s.off_y);
        break;
    case 0xE6:
        s.set_mask = w & 1;
        s.check_mask = (w >> 1) & 1;
        render_set_mask_bits(int(s.set_mask), int(s.check_mask));
        break;
    default:
        break;
    }
}

// Runs the command held in params. It first counts and records it, then dispatches on the opcode
// range. Opcodes that match no range, such as 0x00 or 0xE7, are counted and otherwise ignored.
void execute_gp0() {
    GpuState& s = g_gpu;
    GpuPersistent& k = g_gpu_keep;
    const uint32_t* p = s.params;
    const uint32_t cmd = p[0] >> 24;
    ++k.opcode_counts[cmd];
    gpu_record_command(p, int(s.expected > GP0_PARAM_WORDS ? GP0_PARAM_WORDS : s.expected));
    note_shaded_marker(cmd);
    if (cmd <= 0x01) ++k.class_nop;
    else if (cmd == 0x02) ++k.class_fill;
    else if (cmd >= 0x20 && cmd <= 0x7F) ++k.class_draw;
    else if (cmd >= 0xE1 && cmd <= 0xE6) ++k.class_state;
    else if (cmd >= 0x80 && cmd <= 0xDF) ++k.class_transfer;

    if (cmd >= 0x20 && cmd <= 0x7F) {
        ws_note_draw_command(p, s.cmd_source, int(s.area_x1));
        gpu_decode_primitive(cmd);
        return;
    }
    if (cmd == 0x1F) fatal("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", cmd, p[0]);
    if (cmd == 0x02) {
        // A fill works in 16-pixel columns: x is rounded down and the width up, so x = 0x13 with
        // width 17 fills 32 pixels from 0x10. Unlike a copy or a transfer, a zero width or height
        // here stays zero.
        const int x = int(p[1] & 0x3F0), y = int((p[1] >> 16) & 0x1FF);
        const int w = int(((p[2] & 0x3FF) + 15) & ~15u), h = int((p[2] >> 16) & 0x1FF);
        const uint16_t colour = gpu_colour15(p[0]);
        render_fill_rect(x, y, w, h, colour);
        // In widescreen mode 2 the extra rows are filled only if x is one of the remembered
        // display starts or matches the local half, so fills of other VRAM regions do not spill
        // into the wide area.
        if (ws_mode() == 2 && !ws_suppressed()) {
            int half_x = 0;
            const bool local = ws_draws_to_local_half(&half_x) && half_x == x;
            if (gpu_fb_list_contains(uint32_t(x)) || local) render_fill_wide_rows(x, y, h, colour);
        }
        return;
    }
    if (cmd >= 0x80 && cmd <= 0x9F) {
        const int w = (p[3] & 0x3FF) ? int(p[3] & 0x3FF) : 1024;
        const int h = ((p[3] >> 16) & 0x1FF) ? int((p[3] >> 16) & 0x1FF) : 512;
        render_copy_rect(int(p[1] & 0x3FF), int((p[1] >> 16) & 0x1FF), int(p[2] & 0x3FF), int((p[2] >> 16) & 0x1FF),
                         w, h);
        return;
    }
    if (cmd >= 0xA0 && cmd <= 0xBF) {
        begin_vram_upload();
        return;
    }
    // Only opens the download; the pixels are fetched as gpu_read_data is called. gp0_state stays
    // idle, so further commands can be accepted while the download is still being read.
    if (cmd >= 0xC0 && cmd <= 0xDF) {
        s.down_x = uint16_t(p[1] & 0x3FF);
        s.down_y = uint16_t((p[1] >> 16) & 0x1FF);
        s.down_w = uint16_t((p[2] & 0x3FF) ? (p[2] & 0x3FF) : 1024);
        s.down_h = uint16_t(((p[2] >> 16) & 0x1FF) ? ((p[2] >> 16) & 0x1FF) : 512);
        gpu_download_log_open(s.down_x, s.down_y, s.down_w, s.down_h);
        s.down_col = s.down_row = 0;
        s.down_active = 1;
        return;
    }
    if (cmd < 0xE1 || cmd > 0xE6) return;
    // An environment write counts as work only if it changes a stored value. Comparing the packed
    // fields rather than the raw words also ignores bits that set_environment discards.
    const uint32_t before = environment_word(cmd);
    set_environment(cmd, p[0]);
    if (environment_word(cmd) != before) ++k.gp0_work;
}

// Puts g_gpu back to its defaults, then sets the fields that must start at something else. The
// display starts disabled, and the ranges give 256 by 240 in gpu_get_display_area. An age of 255
// is where the split counters stop, so neither side counts as recently seen.
void reset_state() {
    GpuState& s = g_gpu;
    s = GpuState{};
    s.disp_disabled = 1;
    s.range_x1 = 0x200;
    s.range_x2 = 0xC00;
    s.range_y1 = 0x10;
    s.range_y2 = 0x100;
    s.gp0_source = s.cmd_source = 0xFFFFFFFFu;
    s.split_left_age = s.split_right_age = 255;
}

}  // namespace

uint16_t gpu_colour15(uint32_t c) { return vram_colour_from_rgb24(c & 0xFFFFFF); }

// Sign-extends the low 11 bits: 0x3FF gives 1023, 0x400 gives -1024 and 0x7FF gives -1. Higher
// bits are ignored, so callers can pass a word that is merely shifted.
int32_t gpu_sext11(uint32_t v) { return int32_t((v & 0x7FF) ^ 0x400) - 0x400; }

uint32_t gpu_frame() { return g_gpu_links.frame_number ? g_gpu_links.frame_number() : 0; }

int gpu_fb_list_contains(uint32_t x) {
    for (uint32_t i = 0; i < g_gpu_keep.fb_count && i < 4; ++i)
        if (g_gpu_keep.fb_list[i] == x) return 1;
    return 0;
}

// Copies the table, so the caller's struct need not stay alive. Null empties the links, which is
// why each one is tested before it is called.
void gpu_set_links(const GpuLinks* links) { g_gpu_links = links ? *links : GpuLinks{}; }

// Returns the number of words including the command word, -1 for a polyline that runs until its
// end marker, or 0 for an unknown opcode. The first matching bound wins, so the tests must stay in
// rising order: 0x28 passes the 0x28 bound and stops at 0x2C with 5. For uploads the 3 covers only
// the header, not the pixel words.
int gpu_gp0_command_length(uint32_t c) {
    c &= 0xFF;
    if (c == 0x02) return 3;
    if (c < 0x20) return 1;
    if (c < 0x24) return 4;
    if (c < 0x28) return 7;
    if (c < 0x2C) return 5;
    if (c < 0x30) return 9;
    if (c < 0x34) return 6;
    if (c < 0x38) return 9;
    if (c < 0x3C) return 8;
    if (c < 0x40) return 12;
    if (c < 0x48) return 3;
    if (c < 0x50) return -1;
    if (c < 0x58) return 4;
    if (c < 0x60) return -1;
    if (c < 0x64) return 3;
    if (c < 0x68) return 4;
    if (c < 0x6C) return 2;
    if (c < 0x70) return 3;
    if (c < 0x74) return 2;
    if (c < 0x78) return 3;
    if (c < 0x7C) return 2;
    if (c < 0x80) return 3;
    if (c < 0xA0) return 4;
    if (c < 0xE0) return 3;
    if (c < 0xF0) return 1;
    if (c == 0xFF) return 1;
    return 0;
}

// Runs the write with the dispatch origin set to 4 and then restores the previous value, so work
// the caller does afterwards is not attributed to this port.
void gpu_write_gp0_port(uint32_t word) {
    const GpuLinks& l = g_gpu_links;
    const uint32_t saved = l.dispatch_origin ? l.dispatch_origin() : 0;
    if (l.set_dispatch_origin) l.set_dispatch_origin(4);
    gpu_write_gp0(word);
    if (l.set_dispatch_origin) l.set_dispatch_origin(saved);
}

void gpu_write_gp0(uint32_t word) {
    GpuState& s = g_gpu;
    ++g_gpu_keep.gp0_words;
    switch (s.gp0_state) {
    case GP0_UPLOAD:
        ++g_gpu_keep.gp0_work;
        upload_word(word);
        return;
    case GP0_POLY_FLAT:
    case GP0_POLY_SHADED:
        ++g_gpu_keep.gp0_work;
        polyline_word(word);
        return;
    case GP0_PARAMS:
        ++g_gpu_keep.gp0_work;
        if (s.collected < GP0_PARAM_WORDS) s.params[s.collected] = word;
        ++s.collected;
        if (s.collected >= s.expected || s.collected >= GP0_PARAM_WORDS) {
            // The state goes idle before the command runs, because an upload command sets
            // GP0_UPLOAD inside execute_gp0; clearing it afterwards would make the pixel words be
            // read as commands.
            s.gp0_state = GP0_IDLE;
            execute_gp0();
        }
        return;
    default:
        s.gp0_state = GP0_IDLE;
        start_command(word);
        return;
    }
}

// Control commands act at once, whatever gp0_state is. Only six opcode bits are used, so 0x45
// behaves like 0x05.
void gpu_write_gp1(uint32_t word) {
    GpuState& s = g_gpu;
    const uint32_t cmd = (word >> 24) & 0x3F;
    switch (cmd) {
    case 0x00:
        gpu_reset(0);
        break;
    // Abandons a half-collected command, polyline or upload; the next GP0 word starts a new
    // command. An open download is left running.
    case 0x01:
        s.gp0_state = GP0_IDLE;
        s.collected = s.expected = 0;
        s.up_remaining = 0;
        break;
    case 0x02:
        s.irq = 0;
        break;
    case 0x03: {
        const uint32_t was = s.disp_disabled;
        s.disp_disabled = word & 1;
        // The side margins are cleared only on the change from enabled to disabled, not when a
        // disabled display is disabled again.
        if (ws_clear_reveal() && ws_mode() == 2 && !was && s.disp_disabled) ws_clear_side_margins();
        break;
    }
    case 0x04:
        s.dma_dir = word & 3;
        break;
    case 0x05: {
        s.disp_x = word & 0x3FF;
        s.disp_y = (word >> 10) & 0x1FF;
        GpuPersistent& k = g_gpu_keep;
        // fb_list holds up to four distinct display starts for the fill test in execute_gp0. A
        // fifth pushes out the one added first, and showing a known start again does not move it.
        // The count is limited first so that the index below stays within the array.
        if (k.fb_count > 4) k.fb_count = 4;
        if (!gpu_fb_list_contains(s.disp_x)) {
            if (k.fb_count == 4) {
                std::memmove(k.fb_list, k.fb_list + 1, sizeof(uint32_t) * 3);
                k.fb_count = 3;
            }
            k.fb_list[k.fb_count++] = s.disp_x;
        }
        break;
    }
    case 0x06:
        s.range_x1 = word & 0xFFF;
        s.range_x2 = (word >> 12) & 0xFFF;
        break;
    case 0x07: {
        s.range_y1 = word & 0x3FF;
        s.range_y2 = (word >> 10) & 0x3FF;
        const uint32_t height = s.range_y2 > s.range_y1 ? s.range_y2 - s.range_y1 : 0;
        // A new height in 24-bit mode makes the recorded upload edge stale. It is cleared, and the
        // hold stops finish_vram_upload from recording a new edge until it has run out. A zero
        // height is not remembered, so an empty range in between does not hide or fake a change.
        if (s.is24 && s.last_height != 0 && s.last_height != height) {
            s.edge24 = 0;
            s.present_hold = 3;
        }
        if (height != 0) s.last_height = height;
        break;
    }
    case 0x08: {
        s.hres1 = word & 3;
        s.vres = (word >> 2) & 1;
        s.pal = (word >> 3) & 1;
        const uint32_t is24 = (word >> 4) & 1;
        if (is24 != s.is24) s.edge24 = 0;
        s.is24 = is24;
        s.interlace = (word >> 5) & 1;
        if (!s.interlace) s.field_bit13 = 0;
        s.hres2 = (word >> 6) & 1;
        s.reverse = (word >> 7) & 1;
        break;
    }
    default:
        // Copies a register into the latch, which gpu_read_data returns when no download is open.
        // An area corner is packed as y << 10 | x, so x = 16 and y = 8 reads as 8208. Unlisted
        // indexes leave the latch as it was.
        if (cmd >= 0x10 && cmd <= 0x1F) {
            switch (word & 0xF) {
            case 2: s.latch = s.tex_window; break;
            case 3: s.latch = s.area_y1 << 10 | s.area_x1; break;
            case 4: s.latch = s.area_y2 << 10 | s.area_x2; break;
            case 5: s.latch = (uint32_t(s.off_y) & 0x7FF) << 11 | (uint32_t(s.off_x) & 0x7FF); break;
            case 7: s.latch = 2; break;
            case 8: s.latch = 0; break;
            default: break;
            }
            break;
        }
        fatal("GPU GP1 unknown command 0x%02X (word 0x%08X)", cmd, word);
    }
}

// Returns the next two download pixels, low half first, wrapping at the VRAM edges. If the
// rectangle ends on the low half, the high half stays zero. The result also goes into the latch,
// so reads past the end repeat the last word.
uint32_t gpu_read_data() {
    GpuState& s = g_gpu;
    if (!s.down_active) return s.latch;
    uint32_t result = 0;
    bool finished = false;
    if (s.down_w == 0 || s.down_h == 0) {
        finished = true;
    } else {
        for (int half = 0; half < 2; ++half) {
            const uint32_t px = render_read_pixel((s.down_x + s.down_col) & 0x3FF, (s.down_y + s.down_row) & 0x1FF);
            result |= px << (16 * half);
            if (++s.down_col >= s.down_w) {
                s.down_col = 0;
                ++s.down_row;
            }
            if (s.down_row >= s.down_h) {
                finished = true;
                break;
            }
        }
    }
    if (finished) s.down_active = 0;
    gpu_download_log_read(result, finished);
    s.latch = result;
    return result;
}

uint32_t gpu_read_status() {
    GpuState& s = g_gpu;
    // The count restarts at each vblank, so it reaches 1000 only when status is polled that often
    // within one frame. With the flag on, the field bit is flipped and a vblank interrupt raised,
    // so a loop waiting for either can move on.
    if (++s.stat_reads >= 1000) {
        s.stat_reads = 0;
        if (g_pollhack_flag.get()) {
            ++g_gpu_keep.pollhack_raise;
            s.field_odd ^= 1;
            if (g_gpu_links.irq_raise) g_gpu_links.irq_raise(0, 0);
            diag_event_push_aux(10, 16, 0xFFFFFFFFu);
        }
    }
    uint32_t v = 0;
    v |= (s.tex_x & 0xF);
    v |= (s.tex_y & 1) << 4;
    v |= (s.semi_mode & 3) << 5;
    v |= (s.tex_depth & 3) << 7;
    v |= (s.dither & 1) << 9;
    v |= (s.draw_to_display & 1) << 10;
    v |= (s.set_mask & 1) << 11;
    v |= (s.check_mask & 1) << 12;
    v |= (s.field_bit13 & 1) << 13;
    v |= (s.reverse & 1) << 14;
    v |= (s.tex_disable & 1) << 15;
    v |= (s.hres2 & 1) << 16;
    v |= (s.hres1 & 3) << 17;
    v |= (s.vres & 1) << 19;
    v |= (s.pal & 1) << 20;
    v |= (s.is24 & 1) << 21;
    v |= (s.interlace & 1) << 22;
    v |= (s.disp_disabled & 1) << 23;
    v |= (s.irq & 1) << 24;
    // The transfer direction shows up twice: bit 25 says that one is set and bits 29 and 30 hold
    // its value. Bits 26 and 28 are constantly set, so software waiting for the port to be ready
    // does not stall.
    v |= (s.dma_dir != 0 ? 1u : 0u) << 25;
    v |= 1u << 26;
    v |= (s.down_active ? 1u : 0u) << 27;
    v |= 1u << 28;
    v |= (s.dma_dir & 3) << 29;
    v |= (s.field_odd & 1) << 31;
    return v;
}

// Resets the registers and leaves g_gpu_keep alone. VRAM survives unless clear_vram is set; the
// reset through GP1 passes 0 and so keeps the picture data. Because memset writes VRAM directly,
// the whole of it has to be marked dirty as well.
void gpu_reset(int clear_vram) {
    if (clear_vram) {
        std::memset(gpu_vram(), 0, sizeof(uint16_t) * VRAM_PIXELS);
        sw_dirty_mark_all();
    }
    render_attach_vram(gpu_vram());
    reset_state();
    ws_clear_suppressed_cache();
}

void gpu_reset_clear_vram() { gpu_reset(1); }

// Closes the frame: it flips the field, publishes the offset range and ages the split views, then
// clears the per-frame marks for the next one.
void gpu_vblank_bookkeeping() {
    GpuState& s = g_gpu;
    GpuPersistent& k = g_gpu_keep;
    ws_vblank_check();
    s.field_odd ^= 1;
    if (s.interlace) s.field_bit13 = s.field_odd ^ 1;
    // A frame without any offset word keeps the previous figures instead of publishing the
    // inverted starting range.
    if (k.doff_cnt) {
        k.prev_doff_min = k.doff_min;
        k.prev_doff_max = k.doff_max;
        k.prev_doff_cnt = k.doff_cnt;
    }
    k.doff_min = 0x7FFFFFFF;
    k.doff_max = int32_t(0x80000001u);
    k.doff_cnt = 0;
    // A new split size makes both ages stale, so they go to 255 first. The steps below then set a
    // side back to 0 if it was seen in this same frame; the other way round, that sighting would
    // be lost.
    if (s.split_w_seen && (s.split_w_seen != s.split_w || s.split_h_seen != s.split_h)) {
        s.split_w = s.split_w_seen;
        s.split_h = s.split_h_seen;
        s.split_left_age = s.split_right_age = 255;
    }
    if (s.split_left_seen) s.split_left_age = 0;
    else if (s.split_left_age < 255) ++s.split_left_age;
    if (s.split_right_seen) s.split_right_age = 0;
    else if (s.split_right_age < 255) ++s.split_right_age;
    s.stat_reads = 0;
    s.split_left_seen = s.split_right_seen = 0;
    s.split_w_seen = s.split_h_seen = 0;
}

// The bookkeeping comes first, so hooks, the interrupt handler and the callback already see the
// new field and the cleared per-frame marks.
void gpu_vblank() {
    gpu_vblank_bookkeeping();
    plugin_run_frame_hooks();
    if (g_gpu_links.sio_vblank) g_gpu_links.sio_vblank();
    if (g_gpu_links.irq_raise) g_gpu_links.irq_raise(0, 0);
    if (g_vblank_callback) g_vblank_callback();
}

void gpu_set_vblank_callback(void (*fn)()) { g_vblank_callback = fn; }

void gpu_reset_vblank_defer() {
    g_vblank_pending = 0;
    g_vblank_running = 0;
}

void gpu_clear_vblank_busy() { g_vblank_running = 0; }

void gpu_drain_vblank_defer() {
    const bool nested = g_gpu_links.handler_nested && g_gpu_links.handler_nested();
    if (g_vblank_running || !g_vblank_pending || nested) return;
    g_vblank_running = 1;
    while (g_vblank_pending) {
        --g_vblank_pending;
        if (g_vblank_callback) g_vblank_callback();
    }
    g_vblank_running = 0;
}

void gpu_set_gp0_source(uint32_t address) { g_gpu.gp0_source = address; }

void gpu_reset_dma_packet_index() { g_gpu_keep.packet_index = -1; }

// Only packets with no words advance the index. It is -1 after a reset, and the first empty packet
// makes it 0.
void gpu_note_dma_packet(uint32_t, uint32_t word_count) {
    if (word_count != 0) return;
    int16_t& i = g_gpu_keep.packet_index;
    i = (i < 0) ? 0 : int16_t(uint16_t(i) + 1);
}

void gpu_get_display_area(DisplayArea* out) {
    if (!out) return;
    const GpuState& s = g_gpu;
    int divider, width;
    if (s.hres2) {
        divider = 7;
        width = 368;
    } else {
        static const int dividers[4] = {10, 8, 5, 4};
        static const int widths[4] = {256, 320, 512, 640};
        divider = dividers[s.hres1 & 3];
        width = widths[s.hres1 & 3];
    }
    if (s.range_x2 > s.range_x1) {
        // Converts the range from video clocks to pixels and rounds to a multiple of 4: 0x200 to
        // 0xC00 is 2560 clocks, which at divider 8 gives 320, then 322, then 320. A range too
        // short for two pixels would give 0 and is raised to 4. An empty or reversed range keeps
        // the width from the table.
        width = int(((s.range_x2 - s.range_x1) / uint32_t(divider) + 2) & ~3u);
        if (width == 0) width = 4;
    }
    // Both ends are limited to the visible lines of the video standard, which allows at most 240
    // lines, or 288 for PAL. An empty result falls back to 240. Doubling comes before the final
    // limit, so a doubled PAL height of 576 is reported as 512.
    const uint32_t lo = s.pal ? 20 : 16, hi = s.pal ? 308 : 256;
    auto clamp = [&](uint32_t v) { return v < lo ? lo : (v > hi ? hi : v); };
    const uint32_t y1 = clamp(s.range_y1), y2 = clamp(s.range_y2);
    int height = y2 > y1 ? int(y2 - y1) : 240;
    if (s.vres) height *= 2;
    out->x = int32_t(s.disp_x);
    out->y = int32_t(s.disp_y);
    out->width = width > 640 ? 640 : width;
    out->height = height > 512 ? 512 : height;
    out->is_24bit = int32_t(s.is24 & 1);
    out->disabled = int32_t(s.disp_disabled & 1);
}

// ---- save state ----------------------------------------------------------

uint32_t gpu_state_size() { return kStateSize; }

// The order and width of these writes are the format, and gpu_load_state must read the same
// sequence. ok is combined with each result, so one failed write fails the whole save.
int gpu_save_state(StateCursor* c) {
    const GpuState& s = g_gpu;
    int ok = 1;
    auto u32 = [&](uint32_t v) { ok &= state_put_u32(c, v); };
    auto u16 = [&](uint16_t v) { ok &= state_put_u16(c, v); };
    const uint32_t head[36] = {s.tex_x,    s.tex_y,     s.semi_mode,       s.tex_depth,        s.dither,
                               s.draw_to_display,       s.tex_disable,     s.tex_window,       s.set_mask,
                               s.check_mask, s.field_bit13, s.reverse,     s.area_x1,          s.area_y1,
                               s.area_x2,  s.area_y2,   uint32_t(s.off_x), uint32_t(s.off_y),  s.hres1,
                               s.hres2,    s.vres,      s.pal,             s.is24,             s.interlace,
                               s.disp_disabled,         s.irq,             s.dma_dir,          s.field_odd,
                               s.disp_x,   s.disp_y,    s.range_x1,        s.range_x2,         s.range_y1,
                               s.range_y2, s.latch,     s.gp0_state};
    for (uint32_t v : head) u32(v);
    for (uint32_t v : s.params) u32(v);
    u32(s.collected);
    u32(s.expected);
    u32(s.gp0_source);
    u32(s.cmd_source);
    u16(s.poly_colour);
    u32(uint32_t(s.poly_prev_x));
    u32(uint32_t(s.poly_prev_y));
    u16(s.poly_prev_colour);
    u32(s.poly_semi);
    u32(s.poly_phase);
    for (uint16_t v : {s.up_x, s.up_y, s.up_w, s.up_h, s.up_col, s.up_row}) u16(v);
    u32(s.up_remaining);
    u32(s.down_active);
    for (uint16_t v : {s.down_x, s.down_y, s.down_w, s.down_h, s.down_col, s.down_row}) u16(v);
    u32(s.edge24);
    u32(s.present_hold);
    u32(s.last_height);
    return ok;
}

namespace {

// A transfer rectangle that a running transfer can hold.
bool transfer_sane(uint16_t w, uint16_t h, uint16_t col, uint16_t row) {
    return w >= 1 && w <= VRAM_WIDTH && h >= 1 && h <= VRAM_HEIGHT && col < w && row < h;
}

}  // namespace

int gpu_load_state(StateReadCursor* c) {
    // Everything is read into a copy and checked before it replaces the
    // live state, so a short or inconsistent block changes nothing.
    GpuState s = g_gpu;
    int ok = 1;
    auto u32 = [&](uint32_t& v) { ok &= state_get_u32(c, &v); };
    auto u16 = [&](uint16_t& v) { ok &= state_get_u16(c, &v); };
    uint32_t off_x = 0, off_y = 0, prev_x = 0, prev_y = 0;
    uint32_t* head[36] = {&s.tex_x,    &s.tex_y,     &s.semi_mode,  &s.tex_depth,  &s.dither,      &s.draw_to_display,
                          &s.tex_disable, &s.tex_window, &s.set_mask, &s.check_mask, &s.field_bit13, &s.reverse,
                          &s.area_x1,  &s.area_y1,   &s.area_x2,    &s.area_y2,    &off_x,         &off_y,
                          &s.hres1,    &s.hres2,     &s.vres,       &s.pal,        &s.is24,        &s.interlace,
                          &s.disp_disabled, &s.irq,  &s.dma_dir,    &s.field_odd,  &s.disp_x,      &s.disp_y,
                          &s.range_x1, &s.range_x2,  &s.range_y1,   &s.range_y2,   &s.latch,       &s.gp0_state};
    for (uint32_t* v : head) u32(*v);
    for (uint32_t& v : s.params) u32(v);
    u32(s.collected);
    u32(s.expected);
    u32(s.gp0_source);
    u32(s.cmd_source);
    u16(s.poly_colour);
    u32(prev_x);
    u32(prev_y);
    u16(s.poly_prev_colour);
    u32(s.poly_semi);
    u32(s.poly_phase);
    for (uint16_t* v : {&s.up_x, &s.up_y, &s.up_w, &s.up_h, &s.up_col, &s.up_row}) u16(*v);
    u32(s.up_remaining);
    u32(s.down_active);
    for (uint16_t* v : {&s.down_x, &s.down_y, &s.down_w, &s.down_h, &s.down_col, &s.down_row}) u16(*v);
    u32(s.edge24);
    u32(s.present_hold);
    u32(s.last_height);
    if (!ok) return 0;

    // Values that index the parameter buffer or VRAM must be ones the port
    // itself could have left.
    if (s.gp0_state > GP0_POLY_SHADED) return 0;
    if (s.expected > GP0_PARAM_WORDS || s.collected > s.expected) return 0;
    // A command still waiting for parameters has its first word and lacks at least one more.
    // Otherwise the next GP0 word would be stored as an extra parameter of a command that is
    // already complete or was never begun.
    if (s.gp0_state == GP0_PARAMS && (s.collected == 0 || s.collected >= s.expected)) return 0;
    if (s.poly_phase > 2) return 0;
    if (s.gp0_state == GP0_UPLOAD &&
        (!transfer_sane(s.up_w, s.up_h, s.up_col, s.up_row) || s.up_remaining == 0 ||
         s.up_remaining > (uint32_t(VRAM_PIXELS) + 1) / 2))
        return 0;
    if (s.down_active > 1 || (s.down_active && !transfer_sane(s.down_w, s.down_h, s.down_col, s.down_row)))
        return 0;
    if (s.edge24 > VRAM_WIDTH) return 0;

    // Register fields keep their hardware widths.
    s.tex_x &= 0xF;
    s.tex_y &= 1;
    s.semi_mode &= 3;
    s.tex_depth &= 3;
    s.dither &= 1;
    s.draw_to_display &= 1;
    s.tex_disable &= 1;
    s.tex_window &= 0xFFFFF;
    s.set_mask &= 1;
    s.check_mask &= 1;
    s.field_bit13 &= 1;
    s.reverse &= 1;
    s.area_x1 &= 0x3FF;
    s.area_y1 &= 0x3FF;
    s.area_x2 &= 0x3FF;
    s.area_y2 &= 0x3FF;
    // The offsets were saved as full 32-bit values. Taking the low 11 bits again restores the
    // sign, so 0xFFFFFFFF becomes -1, and forces any other value into -1024 to 1023.
    s.off_x = gpu_sext11(off_x);
    s.off_y = gpu_sext11(off_y);
    s.hres1 &= 3;
    s.hres2 &= 1;
    s.vres &= 1;
    s.pal &= 1;
    s.is24 &= 1;
    s.interlace &= 1;
    s.disp_disabled &= 1;
    s.irq &= 1;
    s.dma_dir &= 3;
    s.field_odd &= 1;
    s.disp_x &= 0x3FF;
    s.disp_y &= 0x1FF;
    s.range_x1 &= 0xFFF;
    s.range_x2 &= 0xFFF;
    s.range_y1 &= 0x3FF;
    s.range_y2 &= 0x3FF;
    s.poly_prev_x = int32_t(prev_x);
    s.poly_prev_y = int32_t(prev_y);
    s.poly_colour &= 0x7FFF;
    s.poly_prev_colour &= 0x7FFF;
    s.poly_semi &= 1;
    s.up_x &= 0x3FF;
    s.up_y &= 0x1FF;
    s.down_x &= 0x3FF;
    s.down_y &= 0x1FF;
    g_gpu = s;
    return 1;
}

// Succeeds only if each write worked and the total is exactly kStateSize, which catches a field
// list that no longer matches the constant.
int gpu_save_state_blob(uint32_t* buffer) {
    StateCursor c{reinterpret_cast<uint8_t*>(buffer), nullptr, 0};
    if (buffer) c.end = c.cur + kStateSize;
    return gpu_save_state(&c) && c.bytes == kStateSize;
}

int gpu_load_state_blob(const uint32_t* buffer, uint32_t size) {
    if (!buffer || size != kStateSize) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    StateReadCursor c{bytes, bytes + size};
    if (!gpu_load_state(&c)) return 0;
    const GpuState& s = g_gpu;
    // Loading only replaces g_gpu, so the renderer still holds the old drawing area until it is
    // sent again here.
    render_set_draw_area(int(s.area_x1), int(s.area_y1), int(s.area_x2), int(s.area_y2));
    ws_push_renderer_geometry();
    return 1;
}

// Reports how far the current upload has got, with rows and cols as the position of the next
// pixel. The outputs are written only when it returns true, so callers must check the result
// before using them.
bool gpu_upload_progress(int* x, int* y, int* w, int* rows, int* cols) {
    const GpuState& s = g_gpu;
    if (s.gp0_state != GP0_UPLOAD || s.up_w == 0 || s.up_h == 0) return false;
    *x = s.up_x & 0x3FF;
    *y = s.up_y & 0x1FF;
    *w = s.up_w > VRAM_WIDTH ? VRAM_WIDTH : s.up_w;
    *rows = s.up_row;
    *cols = s.up_col;
    return true;
}
