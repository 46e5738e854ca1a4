// The emulated GPU's register side: the GP0 command/data port, the GP1
// control port, GPUSTAT and GPUREAD, CPU<->VRAM transfers, reset, the
// vertical-blank step, the displayed area and the GPU save-state block.
// Complete GP0 commands take effect at once through the current renderer
// backend; there is no display list and no GPU timing. Main thread only.
#pragma once

#include <cstdint>

struct StateCursor;
struct StateReadCursor;

// The displayed part of VRAM, filled on demand from the display registers.
struct DisplayArea {
    int32_t x;
    int32_t y;
    int32_t width;   // at most 640
    int32_t height;  // at most 512
    int32_t is_24bit;
    int32_t disabled;
};

// Drawing area and drawing offset.
struct DrawState {
    int32_t x1, y1, x2, y2;
    int32_t offset_x, offset_y;
};

// What the GPU needs of the machine around it. Start-up fills one table and
// hands it to gpu_set_links; a null member is absent (queries give 0, the
// precision lookups find nothing, actions do nothing).
struct GpuLinks {
    void (*irq_raise)(uint32_t line, uint32_t tag);
    // The dispatcher's origin word, set to 4 while the GP0 port runs.
    uint32_t (*dispatch_origin)();
    void (*set_dispatch_origin)(uint32_t origin);
    // The host frame step's frame counter.
    uint32_t (*frame_number)();
    // Guest pc of the access that delivered the word and the entry of the
    // guest function being run.
    uint32_t (*guest_pc)();
    uint32_t (*current_function)();
    // A general register of the registered guest context (0 when none).
    uint32_t (*guest_reg)(int index);
    // Reads a guest RAM word; 0 when the address is not readable.
    int (*guest_read32)(uint32_t address, uint32_t* value);
    // 1 while a guest exception handler runs nested on the host stack.
    int (*handler_nested)();
    // The SIO port's per-vblank work.
    void (*sio_vblank)();
    // Precision geometry tracking.
    int (*gte_precision_enabled)();
    int (*gte_lookup_vertex)(uint32_t address, uint32_t word, int raw_x, int raw_y, int32_t* fx, int32_t* fy);
    int (*gte_lookup_vertex_guarded)(uint32_t address, uint32_t word, uint32_t* z);
    void (*gte_set_vertex_cache)(int on);
    int (*precise_nclip)();
};
// Copies the table (null: everything absent).
void gpu_set_links(const GpuLinks* links);

// ---- ports (word accesses at 0x1F801810 / 0x1F801814, GPU DMA) ----------
void gpu_write_gp0_port(uint32_t word);
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);
uint32_t gpu_read_data();
uint32_t gpu_read_status();

// ---- lifecycle -----------------------------------------------------------
void gpu_reset(int clear_vram);
void gpu_reset_clear_vram();
// The whole vertical-blank step: the GPU's own bookkeeping, then the
// plug-ins' frame hooks, the SIO port's vblank work, interrupt 0 and the
// host callback.
void gpu_vblank();
// Only the GPU's own part (field bits, offset statistics, split-screen
// counters, status read count), for a frame boundary that runs the rest
// itself.
void gpu_vblank_bookkeeping();
void gpu_set_vblank_callback(void (*fn)());
void gpu_reset_vblank_defer();
void gpu_clear_vblank_busy();
// Runs deferred vblank callbacks (nothing while a guest exception handler
// is nested).
void gpu_drain_vblank_defer();

// ---- attribution (bus and GPU DMA) ---------------------------------------
void gpu_set_gp0_source(uint32_t address);
void gpu_reset_dma_packet_index();
void gpu_note_dma_packet(uint32_t node, uint32_t word_count);

// ---- display -------------------------------------------------------------
void gpu_get_display_area(DisplayArea* out);

// ---- save state ----------------------------------------------------------
uint32_t gpu_state_size();
int gpu_save_state(StateCursor* c);
int gpu_load_state(StateReadCursor* c);
int gpu_save_state_blob(uint32_t* buffer);
int gpu_load_state_blob(const uint32_t* buffer, uint32_t size);

// ---- command table -------------------------------------------------------
// Words of a GP0 command including the command word: 0 unknown, -1 polyline.
int gpu_gp0_command_length(uint32_t command_byte);

// ---- primitive decoding (GP0 20h-7Fh) ------------------------------------
// Each decoder reads the collected parameter words of the current command.
void gpu_gp0_flat_triangle();
void gpu_gp0_textured_triangle();
void gpu_gp0_flat_quad();
void gpu_gp0_textured_quad();
void gpu_gp0_shaded_triangle();
void gpu_gp0_shaded_textured_triangle();
void gpu_gp0_shaded_quad();
void gpu_gp0_shaded_textured_quad();
void gpu_gp0_flat_rect();
void gpu_gp0_textured_rect();
void gpu_gp0_textured_sprite8();
void gpu_gp0_textured_sprite16();
void gpu_area_x_range(int* x1, int* x2);
int gpu_prim_outside_area(const int* xs, const int* ys, int n);
int gpu_rect_outside_area(int x, int y, int w, int h);
void gpu_geom_precise_vertices(int i0, int i1, int i2, const int* xs, const int* ys);
void gpu_geom_vertex_w(int i0, int i1, int i2);
void gpu_set_perspective_texturing(int on);
int gpu_perspective_texturing_on();
void gpu_refresh_precise_gte();
void gpu_geom_counters(uint64_t* asked, uint64_t* supplied, uint64_t* off, uint64_t* no_source, uint64_t* failed);
// Triangles the software backend drew with per-vertex weights.
uint64_t gpu_geom_w_count();

// ---- display readback ----------------------------------------------------
void gpu_read_display_row24(const DisplayArea* area, int row, uint32_t* out, uint32_t count);
uint32_t gpu_visible_width24(uint32_t start_x, uint32_t width);
void gpu_clear_upload_edge24();
int gpu_is_24bit();
uint32_t gpu_read_display_pixel(const DisplayArea* area, int x, int y);
void gpu_display_pixel_rgb(const DisplayArea* area, uint32_t x, uint32_t y, uint8_t* r, uint8_t* g, uint8_t* b);
int gpu_take_present_hold();
void gpu_clear_present_hold();

// ---- diagnostics ---------------------------------------------------------
struct GpuCmdRecord {
    uint32_t frame;
    uint32_t sequence;
    uint32_t source;
    uint32_t pc;
    uint32_t function;
    uint32_t ra;
    uint8_t command;
    uint8_t word_count;
    int16_t packet_index;
    uint32_t words[12];
    uint32_t callers[6];
    uint32_t sp;
};
static_assert(sizeof(GpuCmdRecord) == 104, "GpuCmdRecord layout");

struct CapturedQuad {
    int32_t x[4];
    int32_t y[4];
    uint32_t colour[4];
};
static_assert(sizeof(CapturedQuad) == 48, "CapturedQuad layout");

void gpu_get_display_ranges(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, uint32_t* hres1,
                            uint32_t* hres2);
void gpu_get_draw_state(DrawState* out);
uint64_t gpu_gp0_word_count();
// The GP0 words that do something: a draw, a fill, a copy or transfer (and
// its data), an environment word that changes the environment; NOPs and
// repeats of the environment in force are not counted.
uint64_t gpu_gp0_work_count();
void gpu_get_prim_counts(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* state, uint64_t* transfer);
uint32_t gpu_opcode_count(uint32_t opcode);
void gpu_set_quad_capture();
uint32_t gpu_take_captured_quads(const CapturedQuad** quads);
uint16_t* gpu_get_vram();
uint16_t gpu_peek_vram(uint32_t x, uint32_t y);
uint32_t gpu_cmd_ring_capacity();
uint32_t gpu_cmd_ring_words();
uint64_t gpu_cmd_ring_total();
void gpu_cmd_ring_span(uint32_t* first, uint32_t* last);
uint32_t gpu_cmd_ring_query(uint32_t frame, GpuCmdRecord* records, uint32_t max);
uint32_t gpu_upload_log_count();
// A CPU-to-VRAM transfer still taking its words: its rectangle's origin and
// width, and how far it got (whole rows, then pixels of the next row).
// False when none is in progress.
bool gpu_upload_progress(int* x, int* y, int* w, int* rows, int* cols);
uint32_t gpu_download_log_count();
int gpu_upload_log_rect(uint32_t i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* word0,
                        uint32_t* word1, uint32_t* received);
int gpu_upload_log_source(uint32_t i, uint32_t* function, uint32_t* sp, uint32_t* ra, uint32_t* s1,
                          uint32_t stack_words[10]);
int gpu_upload_log_ids(uint32_t i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);
int gpu_download_log_entry(uint32_t i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* function,
                           uint32_t* sp, uint32_t* s1, uint32_t* read0, uint32_t* read1, uint32_t* reads);
int gpu_split_screen_active();
void gpu_get_split_screen_state(int* active, int* left, int* right);
// Frames since a shaded polygon was last drawn is judged from this.
uint32_t gpu_last_shaded_frame();
int gpu_shaded_this_frame();
// Drawing-offset y statistics (this frame and the previous one) and the
// poll-hack count.
void gpu_get_doff_stats(int32_t* min, int32_t* max, uint32_t* count, int32_t* prev_min, int32_t* prev_max,
                        uint32_t* prev_count, uint32_t* pollhack_raise);
