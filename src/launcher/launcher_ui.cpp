/*
 * Holds the launcher's shared helpers over ImGui, OpenGL and stb_image: fonts and style, pictures,
 * small widgets, path and text functions and the shader list. A picture passes a checked read, a
 * size test on its header, a memory budget and the decoder before it is uploaded as a texture, and
 * the upload frees its pixels. The drawing helpers take their colours from the current theme, or
 * from a default one when none is set. Theme, budget, texture names, shader list and item recorder
 * are file-level state without locks, so use them from one thread. Widgets need a current ImGui
 * frame and texture calls a current GL context.
 */
#include "launcher/launcher_ui.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include <GL/gl.h>
#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_image.h>

#include "host/services/utf8.h"
#include "launcher/launcher_font_check.h"
#include "platform/file_read.h"

namespace fs = std::filesystem;

namespace {

// Borrowed, not copied: the theme passed in has to outlive its use here.
const Theme* g_theme = nullptr;
Theme g_fallback_theme{};
UiItemRecorder g_recorder = nullptr;
void* g_recorder_user = nullptr;
std::vector<ShaderEntry> g_shaders;

ImVec4 v4(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
// The scale multiplies the colour's own alpha, so 0.1 on an opaque colour gives 10% and 0 gives
// the same colour fully transparent.
ImU32 u32(const ThemeColor& c, float alpha_scale = 1.0f) {
    return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a * alpha_scale));
}

// A regular file, opened without blocking (a FIFO would hang the launcher);
// false with the checked open's reason.
bool readable(const std::string& path, std::string* why = nullptr) {
    // An empty path is refused without a reason, so the caller's text stays as it was.
    if (path.empty()) return false;
    PlatformFd fd(platform_open_regular(path, UINT64_MAX, nullptr, why));
    return bool(fd);
}

// One line per refused asset file and process (fonts are rebuilt on every
// change of display scale, one file may serve two font roles); a file that
// is simply not there is optional.
void report_refused(const char* path, const std::string& reason, const char* outcome) {
    // Keyed by the reason text, not the path: the same file is reported again if it is refused for
    // a different reason.
    static std::vector<std::string> told;
    // Nothing under the name; a link that leads nowhere is named.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and gets its
    // line. The error code overload keeps a failing lookup from throwing.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
    if (std::find(told.begin(), told.end(), reason) != told.end()) return;
    told.push_back(reason);
    std::fprintf(stderr, "[launcher] %s; %s\n", reason.c_str(), outcome);
}

// The font file checked and handed to the atlas, which takes the bytes;
// null (with one line naming the file) when it is refused.
ImFont* add_checked_font(ImFontAtlas* atlas, const char* path, float size, ImFontConfig* cfg, const ImWchar* ranges,
                         const char* outcome) {
    // An empty name means that no font was chosen, which is not worth a message.
    if (!path || !path[0]) return nullptr;
    std::vector<uint8_t> bytes;
    std::string why;
    if (!font_file_load(path, &bytes, &why)) {
        report_refused(path, why, outcome);
        return nullptr;
    }
    // The atlas frees this block itself with ImGui's allocator, so the bytes must come from
    // IM_ALLOC. The vector's own buffer would be gone once this function returns.
    void* data = IM_ALLOC(bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
    // The name ImGui shows for the font: DejaVuSans.ttf at size 18 becomes "DejaVuSans.ttf, 18px".
    std::snprintf(cfg->Name, sizeof cfg->Name, "%s, %.0fpx", path_file_name(path).c_str(), size);
    return atlas->AddFontFromMemoryTTF(data, static_cast<int>(bytes.size()), size, cfg, ranges);
}

// The casts matter because tolower is undefined for negative values, which a plain char above 0x7F
// can be.
bool ieq_char(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Tries the needle at each position of the text. The inner loop stops at the terminator, so a
// match cut short by the end of the text is not read past it.
bool contains_icase(const char* hay, const char* needle) {
    const size_t n = std::strlen(needle);
    for (const char* p = hay; *p; ++p) {
        size_t i = 0;
        while (i < n && p[i] && ieq_char(p[i], needle[i])) ++i;
        if (i == n) return true;
    }
    return false;
}

}  // namespace

void launcher_set_current_theme(const Theme* theme) { g_theme = theme; }

// The fallback is filled again on each call without a set theme, so changes made to it do not
// last.
const Theme* launcher_current_theme() {
    if (g_theme) return g_theme;
    launcher_theme_default(&g_fallback_theme);
    return &g_fallback_theme;
}

// ---- fonts and style ---------------------------------------------------------

std::string launcher_font_file(int role, const char* own_dir) {
    // The launcher's own assets first, then the Debian font packages.
    static const char* const kAssets[4] = {"assets/fonts/LatoLatin-Regular.ttf", "assets/fonts/NotoSansJP-Subset.ttf",
                                           "assets/fonts/NotoSansSymbols2-Regular.ttf",
                                           "assets/fonts/OpenMoji-black-glyf.ttf"};
    // Candidates are tried from left to right. Role 3 has none and relies on the launcher's own
    // file.
    static const std::vector<const char*> kSystem[4] = {
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"},
        {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "/usr/share/fonts/truetype/noto/NotoSansJP-Regular.ttf"},
        {"/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf",
         "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
        {},
    };
    // Must come before the tables are indexed, as both hold exactly four roles.
    if (role < 0 || role > 3) return {};
    // Without a directory from the caller, the asset is looked up beside the program through
    // path_normalize, not in the working directory.
    const std::string own = own_dir ? (fs::path(own_dir) / kAssets[role]).string() : path_normalize(kAssets[role]);
    std::string why;
    if (readable(own, &why)) return own;
    std::string found;
    for (const char* p : kSystem[role]) {
        // Called without a reason string, so the reason kept for the launcher's own file is not
        // overwritten.
        if (!readable(p)) continue;
        found = p;
        break;
    }
    // The launcher's own font that is there but refused is named.
    const std::string outcome = !found.empty() ? "using " + found + " instead"
                                : role == 0    ? std::string("using the built-in font")
                                               : std::string("skipped");
    // Reported after the search because the message names the outcome, such as the system font
    // used instead. A file that simply does not exist stays silent in report_refused.
    report_refused(own.c_str(), why, outcome.c_str());
    // Empty when nothing was found; add_checked_font takes that as no font.
    return found;
}

void launcher_build_fonts(const Theme& theme, const char* main_font, const char* japanese_font,
                          const char* symbols_font, const char* emoji_font, float scale) {
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas* atlas = io.Fonts;
    // Drops all earlier fonts, so ImFont pointers taken before this call are no longer valid.
    atlas->Clear();
    // A scale of zero or less counts as 1. A font size of 18 at scale 1.5 gives 27 pixels.
    const float size = theme.font_size * (scale > 0 ? scale : 1.0f);
    // U+FFFD: the mark that stands for each byte of a name that is not UTF-8.
    static const ImWchar kMain[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0xFFFD, 0xFFFD, 0};
    // ImGui here uses 16-bit character codes: only ranges below U+FFFF.
    static const ImWchar kSymbols[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0, 0x25FF,
                                       0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};
    // The atlas keeps pointers to the glyph ranges until it is built, which is why the tables
    // above are static.
    ImFontConfig cfg;
    cfg.OversampleH = cfg.OversampleV = 2;
    ImFont* main = add_checked_font(atlas, main_font, size, &cfg, kMain, "using the built-in font");
    // The merged fonts below need a font already in the atlas to merge into, so a refused main
    // font is replaced by ImGui's built-in one.
    if (!main) {
        ImFontConfig def;
        def.SizePixels = size;
        atlas->AddFontDefault(&def);
    }
    {
        ImFontConfig jp;
        // Merging adds these glyphs to the main font instead of making a second one. Where both
        // have a character, the font added first keeps it.
        jp.MergeMode = true;
        jp.OversampleH = jp.OversampleV = 2;
        add_checked_font(atlas, japanese_font, size, &jp, atlas->GetGlyphRangesJapanese(), "skipped");
    }
    {
        ImFontConfig sym;
        sym.MergeMode = true;
        sym.PixelSnapH = true;
        sym.OversampleH = sym.OversampleV = 2;
        add_checked_font(atlas, symbols_font, size, &sym, kSymbols, "skipped");
    }
    // The emoji ranges lie above U+FFFF, which this ImGui cannot hold.
    (void)emoji_font;
    // Rasterises the glyphs into the atlas in memory; it does not upload the atlas texture to the
    // GPU.
    atlas->Build();
    launcher_apply_style(theme, scale);
}

void launcher_apply_style(const Theme& t, float scale) {
    // Starts from a fresh style on each call because ScaleAllSizes multiplies in place. Scaling
    // the live style twice by 1.5 would turn a padding of 16 into 36 instead of 24.
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = ImVec2(t.space_l, t.space_l);
    style.WindowRounding = style.ChildRounding = t.radius_l;
    style.ChildBorderSize = style.FrameBorderSize = 1.0f;
    style.FramePadding = ImVec2(t.space_m, t.space_s);
    style.FrameRounding = style.GrabRounding = t.radius_s;
    style.ItemSpacing = ImVec2(t.space_m, t.space_s);
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = v4(t.text);
    c[ImGuiCol_TextDisabled] = v4(t.text_muted);
    c[ImGuiCol_WindowBg] = v4(t.bg);
    c[ImGuiCol_ChildBg] = c[ImGuiCol_PopupBg] = c[ImGuiCol_ScrollbarBg] = v4(t.panel);
    c[ImGuiCol_Border] = c[ImGuiCol_ScrollbarGrab] = c[ImGuiCol_Separator] = v4(t.border);
    c[ImGuiCol_FrameBg] = c[ImGuiCol_Button] = v4(t.frame);
    c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_FrameBgActive] = c[ImGuiCol_ScrollbarGrabHovered] =
        c[ImGuiCol_ButtonHovered] = c[ImGuiCol_Header] = c[ImGuiCol_HeaderHovered] = v4(t.frame_hover);
    c[ImGuiCol_CheckMark] = c[ImGuiCol_ButtonActive] = c[ImGuiCol_HeaderActive] = v4(t.accent);
    // 1.86 has no TextLink slot (ui_text_link draws with the theme's link
    // colour); its navigation cursor slot is NavHighlight.
    c[ImGuiCol_NavHighlight] = v4(t.focus);
    if (scale > 0 && scale != 1.0f) style.ScaleAllSizes(scale);
    // Replaces the whole live style, including a colour set earlier through
    // ui_set_nav_cursor_color.
    ImGui::GetStyle() = style;
}

// ---- backdrop ------------------------------------------------------------------

void launcher_draw_backdrop(const ImVec2& p, const ImVec2& size) {
    const Theme& t = *launcher_current_theme();
    ImDrawList* bg = ImGui::GetBackgroundDrawList();
    // The two gradients meet at 42% of the height, y 420 for a 1000 pixel area at the top. Both
    // have the bg_alt colour there, so no seam shows.
    const float split = p.y + size.y * 0.42f;
    bg->AddRectFilledMultiColor(p, ImVec2(p.x + size.x, split), u32(t.bg), u32(t.bg), u32(t.bg_alt), u32(t.bg_alt));
    bg->AddRectFilledMultiColor(ImVec2(p.x, split), ImVec2(p.x + size.x, p.y + size.y), u32(t.bg_alt), u32(t.bg_alt),
                                u32(t.bg), u32(t.bg));
    // Both ends use the accent colour and differ only in alpha, so the glow fades out over 90
    // pixels without changing its hue.
    const ImU32 glow = u32(t.accent, 0.1f), clear = u32(t.accent, 0.0f);
    bg->AddRectFilledMultiColor(p, ImVec2(p.x + size.x, p.y + 90.0f), glow, glow, clear, clear);
    // Drawn on the foreground list, so the lines lie over the windows too, one every 3 pixels.
    if (t.scanlines) {
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        for (float y = p.y; y < p.y + size.y; y += 3.0f)
            fg->AddLine(ImVec2(p.x, y), ImVec2(p.x + size.x, y), u32(t.scanline), 1.0f);
    }
}

// ---- images and textures -----------------------------------------------------

namespace {
// Bytes of decoded pixels that image_load_rgba may still hand out. Freeing an image gives nothing
// back; only the reset refills it.
uint64_t g_image_budget = kLauncherImageBudget;
}  // namespace

void launcher_image_budget_reset() { g_image_budget = kLauncherImageBudget; }

// Returns 4 bytes per pixel that the caller must release with image_free, or null. Width, height
// and budget change only on success. A null or empty path fails without a reason, and a null
// budget means no limit on the total.
uint8_t* image_load_rgba_capped(const char* path, uint64_t file_cap, int max_side, int* width, int* height,
                                std::string* error, uint64_t* budget) {
    std::string why;
    // Binds to the caller's string or to a local one, so the failure paths can write a reason
    // without testing for null.
    std::string& e = error ? *error : why;
    std::vector<uint8_t> bytes;
    // Images come through the one checked reader (regular file, size cap).
    if (!path || !path[0] || !platform_read_file(path, file_cap, &bytes, &e)) return nullptr;
    if (bytes.empty()) {
        e = std::string(path) + ": empty file";
        return nullptr;
    }
    int w = 0, h = 0, n = 0;
    // The header's size decides the allocation: a small file can claim
    // gigabytes of pixels.
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n) || w <= 0 || h <= 0 ||
        w > max_side || h > max_side) {
        e = std::string(path) + ": not an image of at most " + std::to_string(max_side) + " pixels a side";
        return nullptr;
    }
    // Widened before multiplying: a 30000x30000 picture needs 3,600,000,000 bytes, more than a
    // 32-bit int holds.
    const uint64_t pixel_bytes = uint64_t(w) * uint64_t(h) * 4;
    // Tested before decoding, so a picture that does not fit is refused before its pixels are
    // allocated.
    if (budget && pixel_bytes > *budget) {
        e = std::string(path) + ": " + std::to_string(w) + "x" + std::to_string(h) + " pixels are more than the " +
            std::to_string(*budget >> 10) + " KiB left of the launcher's picture budget";
        return nullptr;
    }
    // The final 4 asks for RGBA whatever channels the file has, which matches the size computed
    // above and the format used by upload.
    stbi_uc* px = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
    if (!px || w <= 0 || h <= 0) {
        if (px) stbi_image_free(px);
        e = std::string(path) + ": cannot decode the image";
        return nullptr;
    }
    // Charged only once decoding has worked. A 512x512 picture costs 1,048,576 bytes.
    if (budget) *budget -= pixel_bytes;
    if (width) *width = w;
    if (height) *height = h;
    return px;
}

// The usual way in: it applies the launcher's fixed limits and the shared budget, and reports a
// refused file once per reason. An empty path returns null silently.
uint8_t* image_load_rgba(const char* path, int* width, int* height) {
    std::string why;
    uint8_t* px = image_load_rgba_capped(path, kLauncherImageFileCap, kLauncherImageMaxSide, width, height, &why,
                                         &g_image_budget);
    if (!px && path && path[0]) report_refused(path, why, "not shown");
    return px;
}

// Looks only at byte 16 of the 18-byte TGA header, the bits per pixel. The file's type is not
// checked, so the caller has to know that it is a TGA. A shorter file gives false.
bool image_is_tga32(const char* path) {
    if (!path || !path[0]) return false;
    PlatformFd fd(platform_open_regular(path, kLauncherImageFileCap, nullptr, nullptr));
    unsigned char header[18] = {};
    return fd && platform_pread_all(fd.get(), header, sizeof header, 0) == sizeof header && header[16] == 32;
}

// The pixels come from stb_image's allocator and have to go back through it.
void image_free(uint8_t* pixels) { stbi_image_free(pixels); }

// Makes each pixel near the colour of the top left one transparent, leaving its colour as it is.
// With a key of 255,0,255 and a tolerance of 8, the pixel 250,5,249 differs by at most 6 and is
// cleared, while 240,0,255 differs by 15 and stays. The buffer must hold 4 bytes per pixel.
void image_color_key(uint8_t* px, int w, int h, int tol) {
    if (!px || w <= 0 || h <= 0) return;
    if (tol < 0) tol = 0;
    // Held as int so that the differences below can be negative before abs.
    const int kr = px[0], kg = px[1], kb = px[2];
    const size_t n = static_cast<size_t>(w) * h;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = px + i * 4;
        if (std::abs(p[0] - kr) <= tol && std::abs(p[1] - kg) <= tol && std::abs(p[2] - kb) <= tol) p[3] = 0;
    }
}

namespace {
// Takes over the pixels and frees them, so the caller must not use them afterwards.
LauncherTexture upload(uint8_t* px, int w, int h) {
    LauncherTexture t{0, 0, 0};
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // Says that rows follow each other without padding. The setting stays in force after this
    // function returns.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // GL's default minifying filter expects mipmaps. None are made here, so without this line the
    // texture would be incomplete and not sample properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Clamping keeps linear filtering from blending in pixels of the opposite edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    // Leaves no texture bound; a binding the caller had before is not restored.
    glBindTexture(GL_TEXTURE_2D, 0);
    // glTexImage2D has copied the pixels by the time it returns, so they can go now.
    image_free(px);
    t.id = id;
    t.width = w;
    t.height = h;
    return t;
}
}  // namespace

// An id of 0 in the result means that the load failed.
LauncherTexture texture_load(const char* path) {
    int w = 0, h = 0;
    uint8_t* px = image_load_rgba(path, &w, &h);
    if (!px) return {0, 0, 0};
    return upload(px, w, h);
}

LauncherTexture texture_load_keyed(const char* path, int tolerance) {
    int w = 0, h = 0;
    uint8_t* px = image_load_rgba(path, &w, &h);
    if (!px) return {0, 0, 0};
    // Keying works on the pixels in memory, so it has to come before the upload.
    image_color_key(px, w, h, tolerance);
    return upload(px, w, h);
}

namespace {
struct NamedTexture {
    std::string name;
    LauncherTexture texture;
};
// Searched from front to back. The setter replaces an entry of the same name, so names stay
// unique.
std::vector<NamedTexture> g_textures;
}  // namespace

void launcher_texture_set(const char* name, LauncherTexture texture) {
    if (!name) return;
    for (NamedTexture& n : g_textures)
        if (n.name == name) {
            // Only the record is replaced. The former GL texture is not deleted, so a caller that
            // owns it must do that itself.
            n.texture = texture;
            return;
        }
    g_textures.push_back({name, texture});
}

// A null or unknown name gives the same zero record as a failed load, so one test on the id covers
// both.
LauncherTexture launcher_texture_get(const char* name) {
    for (const NamedTexture& n : g_textures)
        if (name && n.name == name) return n.texture;
    return {0, 0, 0};
}

// Clears the caller's id, so a second call on the same variable does nothing. A copy stored under
// a name keeps the old number and has to be replaced separately.
void texture_delete(uint32_t* id) {
    if (!id || *id == 0) return;
    GLuint name = *id;
    glDeleteTextures(1, &name);
    *id = 0;
}

// ---- drawing helpers -----------------------------------------------------------

void draw_verdict_mark(bool ok) {
    const Theme& t = *launcher_current_theme();
    const float s = ImGui::GetFontSize();
    const ImVec2 o = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Maps fractions of the font size to screen positions, so the mark grows with the text: at
    // size 18, 0.5 lies 9 pixels from the origin.
    auto at = [&](float x, float y) { return ImVec2(o.x + x * s, o.y + y * s); };
    if (ok) {
        const ImU32 c = u32(t.ok);
        dl->AddLine(at(0.16f, 0.50f), at(0.40f, 0.76f), c, 2.0f);
        dl->AddLine(at(0.40f, 0.76f), at(0.84f, 0.24f), c, 2.0f);
    } else {
        const ImU32 c = u32(t.bad);
        dl->AddLine(at(0.22f, 0.26f), at(0.78f, 0.74f), c, 2.0f);
        dl->AddLine(at(0.22f, 0.74f), at(0.78f, 0.26f), c, 2.0f);
    }
    // Lines on the draw list take no room in the layout, so this reserves the square that they
    // cover.
    ImGui::Dummy(ImVec2(s, s));
}

void percent_stepper(const char* id, int value, const char* suffix, int* delta_out) {
    // The buttons are called "-" and "+" in each stepper; the pushed id keeps several steppers in
    // one window apart.
    ImGui::PushID(id);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, ImGui::GetStyle().ItemSpacing.y));
    // Written only on a press, so the caller sets the value to 0 beforehand and applies its own
    // limits to the result.
    if (ui_button("-", 32.0f, 30.0f) && delta_out) *delta_out = -5;
    ImGui::SameLine();
    char text[32];
    std::snprintf(text, sizeof text, "%d%s", value, suffix ? suffix : "");
    // The number is centred in a cell 58 wide and 30 high: a text 34 wide starts 12 pixels in.
    const ImVec2 cell = ImGui::GetCursorPos();
    const float tw = ImGui::CalcTextSize(text).x;
    ImGui::SetCursorPos(ImVec2(cell.x + (58.0f - tw) * 0.5f, cell.y + (30.0f - ImGui::GetFontSize()) * 0.5f));
    ImGui::TextUnformatted(text);
    ImGui::SameLine();
    // Placed from the cell and not from the text, so "+" stays where it is when 95% grows to 100%.
    ImGui::SetCursorPos(ImVec2(cell.x + 58.0f + 6.0f, cell.y));
    if (ui_button("+", 32.0f, 30.0f) && delta_out) *delta_out = 5;
    ImGui::PopStyleVar();
    ImGui::PopID();
}

// Moves the cursor down by half the spare height: a line of 18 in an item of 44 starts 13 lower.
void center_item_vertically(float item_height, float line_height) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (item_height - line_height) * 0.5f);
}

void label_then_control(const char* label, const Theme& theme, float column) {
    ImGui::AlignTextToFramePadding();
    // SameLine takes an offset within the window, so the column is counted from where this row
    // starts. With a column of 0, the control follows the text after a medium gap.
    const float x = ImGui::GetCursorPosX();
    ImGui::TextColored(v4(theme.text_muted), "%s", label ? label : "");
    if (column > 0) ImGui::SameLine(x + column);
    else ImGui::SameLine(0.0f, theme.space_m);
}

// ---- text and paths --------------------------------------------------------------

bool path_has_hidden_part(const char* path) {
    if (!path || !path[0]) return false;
    // True at the beginning of a part, which is the only place where a dot or underscore counts.
    bool start = true;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            start = true;
            continue;
        }
        if (start && (*p == '.' || *p == '_')) {
            // "." and ".." are steps, not hidden names.
            const char next = p[1];
            if (*p == '.' && (next == '\0' || next == '/' || next == '\\')) {
                start = false;
                continue;
            }
            // p[2] is read only after p[1] proved to be a dot, so the test cannot pass the
            // terminator.
            if (*p == '.' && next == '.' && (p[2] == '\0' || p[2] == '/' || p[2] == '\\')) {
                ++p;
                start = false;
                continue;
            }
            return true;
        }
        start = false;
    }
    return false;
}

// Turns backslashes into slashes and puts the program's directory before a relative path: with a
// base of /opt/app/, "assets\a.png" becomes "/opt/app/assets/a.png". Paths starting with a slash
// or a drive such as "C:/" get no prefix. Steps like ".." are not resolved, and an empty path
// gives the base itself.
std::string path_normalize(const char* path) {
    std::string p = path ? path : "";
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.empty() && p[0] == '/') return p;
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/') return p;
    std::string base;
    // SDL hands over an allocated string that must go back through SDL_free. If it returns null,
    // the path stays relative.
    if (char* b = SDL_GetBasePath()) {
        base = b;
        SDL_free(b);
    }
    std::replace(base.begin(), base.end(), '\\', '/');
    if (!base.empty() && base.back() != '/') base += '/';
    return base + p;
}

// Text after the last slash of either kind; a path that ends in a slash gives an empty name.
std::string path_file_name(const char* path) {
    if (!path) return {};
    const char* last = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') last = p + 1;
    return last;
}

bool text_ieq_n(const char* text, size_t length, const char* word) {
    // The text need not be terminated, as its length is given. Requiring equal lengths first also
    // rules out mere prefixes.
    if (!text || !word || std::strlen(word) != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (!ieq_char(text[i], word[i])) return false;
    return true;
}

std::string text_for_display(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        // A result of 0 means that no valid sequence starts here. One mark is written and a single
        // byte skipped, so the valid text after a bad byte is still shown.
        const size_t n = utf8_decode(bytes + i, text.size() - i, nullptr);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Tests run in order and the first hit wins; a name that fits none gives 0. Matching looks
// anywhere in the name, so "Sony PlayStation" gives 1.
int console_family(const char* name) {
    if (!name) return 0;
    if (contains_icase(name, "PLAYSTATION") || contains_icase(name, "PSX") || contains_icase(name, "PS1")) return 1;
    if (contains_icase(name, "GAME BOY ADVANCE") || contains_icase(name, "GBA")) return 2;
    if (contains_icase(name, "SUPER NINTENDO") || contains_icase(name, "SNES")) return 3;
    return 0;
}

void shader_list_scan() {
    // Cleared first, so a missing or unreadable folder leaves an empty list and not the old one.
    g_shaders.clear();
    // Relative to the working directory; unlike the font assets, it does not go through
    // path_normalize.
    const fs::path root = fs::path("assets") / "shaders";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    const fs::path root_canon = fs::weakly_canonical(root, ec);
    if (ec) return;
    // The error code overloads keep the walk from throwing. An error ends the walk, and the
    // entries found until then are kept and sorted.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        std::string ext = it->path().extension().string();
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext != ".glsl" && ext != ".glslp") continue;
        const fs::path canon = fs::weakly_canonical(it->path(), fe);
        if (fe) continue;
        const fs::path rel = canon.lexically_relative(root_canon);
        // Tested on the part below the shader folder, so a hidden folder above it does not exclude
        // everything.
        if (rel.empty() || path_has_hidden_part(rel.string().c_str())) continue;
        std::string name = rel.string();
        name.resize(name.size() - ext.size());
        bool word = true;
        // Separators become spaces and the first letter of each word is raised:
        // "crt/crt-geom_flat" becomes "Crt Crt Geom Flat". Letters further inside a word keep
        // their case.
        for (char& c : name) {
            if (c == '-' || c == '/' || c == '_') c = ' ';
            if (c == ' ') {
                word = true;
            } else if (word) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                word = false;
            }
        }
        g_shaders.push_back({name, it->path().string()});
    }
    // Directory iteration has no fixed order, so sorting is what keeps the list the same from scan
    // to scan.
    std::sort(g_shaders.begin(), g_shaders.end(),
              [](const ShaderEntry& a, const ShaderEntry& b) { return a.display_name < b.display_name; });
}

// Refers to the live list: a new scan invalidates references to its entries.
const std::vector<ShaderEntry>& shader_list() { return g_shaders; }

// ---- ImGui compatibility -----------------------------------------------------------

void ui_set_item_recorder(UiItemRecorder recorder, void* user) {
    // Passing null as recorder turns recording off.
    g_recorder = recorder;
    g_recorder_user = user;
}

// Reports the screen rectangle of the item drawn last, so call it before drawing anything else.
void ui_record_last_item(const char* label) {
    if (!g_recorder) return;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_recorder(g_recorder_user, label, a.x, a.y, b.x, b.y);
}

bool ui_button(const char* label, float width, float height) {
    const bool pressed = ImGui::Button(label, ImVec2(width, height));
    ui_record_last_item(label);
    return pressed;
}

// Lays an invisible button under hand-drawn text, which makes it clickable like a button. Text
// after "##" is left out of both the measured size and the drawing.
bool ui_text_link(const char* label) {
    const Theme& t = *launcher_current_theme();
    // The button inside has the same name in each link, so the label has to supply the difference
    // between their ids.
    ImGui::PushID(label);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::CalcTextSize(label, nullptr, true);
    const bool pressed = ImGui::InvisibleButton("##link", size);
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddText(pos, u32(t.link), label, ImGui::FindRenderedTextEnd(label));
    if (hovered) {
        dl->AddLine(ImVec2(pos.x, pos.y + size.y), ImVec2(pos.x + size.x, pos.y + size.y), u32(t.link), 1.0f);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    ImGui::PopID();
    ui_record_last_item(label);
    return pressed;
}

// Call this straight after the item it explains. It also works on disabled items, and a null text
// does nothing.
void ui_item_tooltip_delayed(const char* text) {
    // 1.86 has no delayed hover flag: the item's own hover time decides.
    if (!text || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGuiStorage* st = ImGui::GetStateStorage();
    // Plain text items have no id of their own, so a hash of the tooltip text stands in for it.
    const ImGuiID key = ImGui::GetCurrentContext()->LastItemData.ID ? ImGui::GetCurrentContext()->LastItemData.ID : ImGui::GetID(text);
    const float now = static_cast<float>(ImGui::GetTime());
    float* since = st->GetFloatRef(key ^ 0x7007u, -1.0f);
    const int frame = ImGui::GetFrameCount();
    int* last_frame = st->GetIntRef(key ^ 0x7008u, -10);
    if (*last_frame < frame - 1 || *since < 0) *since = now;
    *last_frame = frame;
    if (now - *since >= 0.5f) ImGui::SetTooltip("%s", text);
}

namespace {
// Ids of the auto-height children now open, innermost last, so that nested ones close in the right
// order.
std::vector<ImGuiID> g_auto_children;
}  // namespace

// Call this each frame with the wanted state. When it returns true the caller draws the content
// and calls EndPopup; when it returns false it must not.
bool ui_begin_modal(const char* id, bool open, float width) {
    if (!open) {
        // ImGui closes a popup only from inside it, so the popup is begun once more just to be
        // closed.
        if (ImGui::IsPopupOpen(id) && ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        return false;
    }
    // Opened only while it is not open yet, so the popup is not reopened each frame.
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Centred by the half pivot when it appears; later frames do not force the position.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    // The height of 0 lets ImGui fit that axis to the content while the width stays fixed.
    if (width > 0) ImGui::SetNextWindowSize(ImVec2(width, 0));
    return ImGui::BeginPopupModal(id, nullptr,
                                  (width > 0 ? 0 : ImGuiWindowFlags_AlwaysAutoResize) | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoResize);
}

// Fills each line with as many words as fit: if only five characters fit, "aa bb cc" gives "aa bb"
// and "cc". Needs a current font for measuring.
std::vector<std::string> ui_wrap_at_spaces(const char* text, float width) {
    std::vector<std::string> lines;
    if (!text) return lines;
    std::string line;
    const char* p = text;
    while (*p) {
        const char* end = p;
        while (*end && *end != ' ' && *end != '\n') ++end;
        const std::string word(p, end);
        const std::string joined = line.empty() ? word : line + " " + word;
        // A break needs something on the line already, so a word wider than the limit gets a line
        // to itself and is not split.
        if (!line.empty() && ImGui::CalcTextSize(joined.c_str()).x > width) {
            lines.push_back(line);
            line = word;
        } else {
            line = joined;
        }
        // The line is stored even when empty, so blank lines in the text are kept.
        if (*end == '\n') {
            lines.push_back(line);
            line.clear();
        }
        // Steps over the separator but stays on the terminator, which ends the loop.
        p = *end ? end + 1 : end;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

void ui_text_wrapped_at_spaces(const char* text, float width) {
    for (const std::string& line : ui_wrap_at_spaces(text, width)) ImGui::TextUnformatted(line.c_str());
}

bool ui_begin_child_auto_height(const char* id, float width) {
    const ImGuiID key = ImGui::GetID(id);
    // Pushed whatever BeginChild returns, so the end function has to be called in both cases.
    g_auto_children.push_back(key);
    // Read before BeginChild, while the storage is still the parent window's. In the first frame
    // there is no stored height and the child is 1 pixel high.
    const float h = ImGui::GetStateStorage()->GetFloat(key, 1.0f);
    return ImGui::BeginChild(id, ImVec2(width, h), true, ImGuiWindowFlags_NoScrollbar);
}

// The cursor already includes the spacing after the last item, so that is taken off and the bottom
// padding added: a cursor at 200 with a spacing of 8 and a padding of 24 gives 216. This has to be
// measured before EndChild, while the child is still the current window.
void ui_end_child_auto_height() {
    // 1.86 has no auto-resizing child: the content height of this frame
    // sizes the child on the next.
    const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + ImGui::GetStyle().WindowPadding.y;
    ImGui::EndChild();
    if (g_auto_children.empty()) return;
    // After EndChild the parent is current again, so the height goes into the storage that the
    // begin function reads.
    ImGui::GetStateStorage()->SetFloat(g_auto_children.back(), content);
    g_auto_children.pop_back();
}

// Changes the live style only, so it has to be called again after launcher_apply_style.
void ui_set_nav_cursor_color(const ThemeColor& c) { ImGui::GetStyle().Colors[ImGuiCol_NavHighlight] = v4(c); }
