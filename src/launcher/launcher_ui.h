// The launcher's presentation building blocks: fonts and style from the
// theme, the backdrop, images and textures, the shared drawing helpers and
// text and path routines, and the small layer that gives Dear ImGui 1.86
// the few newer calls the pages use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcher_theme.h"

struct ImVec2;

// ---- current theme (read by every drawing helper) ----
void launcher_set_current_theme(const Theme* theme);
const Theme* launcher_current_theme();

// ---- fonts and style ----
// Font files of the four roles; each may be empty. A main font that
// cannot be loaded falls back to ImGui's built-in font. `scale` is the
// display scale the atlas is built for.
void launcher_build_fonts(const Theme& theme, const char* main_font, const char* japanese_font,
                          const char* symbols_font, const char* emoji_font, float scale = 1.0f);
// The installed file for a font role (0 main, 1 Japanese, 2 symbols, 3
// emoji): the launcher's own asset (below the program's folder, or below
// `own_dir` when given) when present, else a Debian font package's file;
// empty when none exists. An own asset that is there but refused (a FIFO, a
// folder, a link to a device or to nothing) is named with its reason once.
std::string launcher_font_file(int role, const char* own_dir = nullptr);
void launcher_apply_style(const Theme& theme, float scale = 1.0f);

// ---- backdrop ----
void launcher_draw_backdrop(const ImVec2& position, const ImVec2& size);

// ---- images and textures ----
// Launcher pictures: at most this many bytes of file and pixels a side.
constexpr uint64_t kLauncherImageFileCap = 64u << 20;
constexpr int kLauncherImageMaxSide = 4096;
// All pictures of one launcher run together decode to at most this many
// bytes of RGBA pixels: a few tiny files can each claim the largest size.
constexpr uint64_t kLauncherImageBudget = 64u << 20;
// Any image stb decodes, as RGBA8 rows from the top, read through the
// checked file road: at most `file_cap` bytes and `max_side` pixels a side
// (checked before decoding); null with the reason in `error`. With a
// `budget`, the pixel bytes are taken from it, and an image larger than
// what is left is refused before decoding. Free the pixels with image_free.
uint8_t* image_load_rgba_capped(const char* path, uint64_t file_cap, int max_side, int* width, int* height,
                                std::string* error, uint64_t* budget = nullptr);
// The same with the launcher's caps and its run's picture budget; a file
// that is there but refused is named in one line on stderr.
uint8_t* image_load_rgba(const char* path, int* width, int* height);
// Gives the picture budget back whole: at the start of each launcher run.
void launcher_image_budget_reset();
void image_free(uint8_t* pixels);
// Whether the file is a 32-bit TGA, which brings its own alpha.
bool image_is_tga32(const char* path);
// Pixels whose R, G and B each lie within `tolerance` of the first
// pixel's become transparent.
void image_color_key(uint8_t* rgba, int width, int height, int tolerance);
struct LauncherTexture {
    uint32_t id;
    int width, height;
};
LauncherTexture texture_load(const char* path);
// The frame loop's textures by name ("boxart", "pad", "pad_analog",
// "pad_digital", "memcard"): an unknown or unloaded name gives id 0, for
// which the pages reserve the picture's space.
void launcher_texture_set(const char* name, LauncherTexture texture);
LauncherTexture launcher_texture_get(const char* name);
LauncherTexture texture_load_keyed(const char* path, int tolerance);
void texture_delete(uint32_t* id);

// ---- shared drawing helpers ----
void draw_verdict_mark(bool ok);
void percent_stepper(const char* id, int value, const char* suffix, int* delta_out);
void center_item_vertically(float item_height, float line_height);
void label_then_control(const char* label, const Theme& theme, float column);

// ---- text and paths ----
bool path_has_hidden_part(const char* path);
std::string path_normalize(const char* path);
std::string path_file_name(const char* path);
bool text_ieq_n(const char* text, size_t length, const char* word);
// `text` fit to be drawn: valid UTF-8 kept as it is, and each byte that
// begins no character one replacement mark (U+FFFD), so a name that is not
// UTF-8 shows every character after its stray byte.
std::string text_for_display(const std::string& text);
int console_family(const char* name);

struct ShaderEntry {
    std::string display_name;
    std::string path;
};
// Rebuilds the list from "assets/shaders" below the current directory.
void shader_list_scan();
const std::vector<ShaderEntry>& shader_list();

// ---- Dear ImGui compatibility (newer calls written for 1.86) ----
// A button the tests can find by its label (see ui_set_item_recorder).
bool ui_button(const char* label, float width = 0.0f, float height = 0.0f);
// A text that acts as a link: link colour, underlined while hovered.
bool ui_text_link(const char* label);
// A tooltip shown once the last item has been hovered a short while; also
// when it is disabled.
void ui_item_tooltip_delayed(const char* text);
// A child window whose height follows its content (measured last frame).
// A modal popup, centred when it appears, open exactly while `open` is set
// (cleared elsewhere, it closes at this frame); width 0 fits its contents.
bool ui_begin_modal(const char* id, bool open, float width);
bool ui_begin_child_auto_height(const char* id, float width);
void ui_end_child_auto_height();
// Text broken into lines of at most `width` px at spaces only (the built-in
// wrapping also breaks after a dot, which splits a file name such as
// settings.toml); a word wider than the line keeps a line of its own.
std::vector<std::string> ui_wrap_at_spaces(const char* text, float width);
void ui_text_wrapped_at_spaces(const char* text, float width);
// The navigation cursor's colour slot under its 1.86 name.
void ui_set_nav_cursor_color(const ThemeColor& c);

// Every recorded item (ui_button, ui_text_link) is reported with its label
// and screen rectangle to the recorder, when one is set (tests).
using UiItemRecorder = void (*)(void* user, const char* label, float x0, float y0, float x1, float y1);
void ui_set_item_recorder(UiItemRecorder recorder, void* user);
void ui_record_last_item(const char* label);
