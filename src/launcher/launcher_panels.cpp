// The panel table, the dashboard (game, player and memory-card panels),
// the footer with PLAY, the settings page's layout with its SYSTEM panel,
// and the assist tools page with the host shortcut tables. Every control
// changes the model through one operation and shows its value through one
// label, so what a page shows is what Play hands back to the host.
#include "launcher/launcher_panels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/launcher_bindings.h"
#include "launcher/launcher_controller_page.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_pads.h"
#include "launcher/launcher_picker.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_selection.h"
#include "launcher/launcher_settings_ops.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_window.h"

namespace {

ImVec4 col(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
// GetColorU32 multiplies in the style's global alpha too, so shapes drawn with this colour fade
// along with the widgets around them.
ImU32 u32(const ThemeColor& c, float alpha_scale = 1.0f) {
    return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a * alpha_scale));
}

bool is_psx(const LauncherModel* m) { return m && m->profile == system_profile_psx(); }

// Layout requests from the dashboard to its panels; false outside its calls.
bool g_game_compact = false;
// Tells panel_saves and the card slots to fill the height they are given. It must be true only
// around the save panel's draw call, or the next page to draw cards would stretch them.
bool g_save_compact = false;
// The page body's free height where the dashboard starts (the game panel
// sizes its box art by it); negative outside the dashboard.
float g_dash_avail_h = -1.0f;

// A child window whose height follows its content (measured in the frame
// before), with or without a border; `fixed_height` > 0 gives it a fixed
// height instead.
std::vector<ImGuiID> g_children;
bool begin_child(const char* id, float width, bool border, float fixed_height = 0.0f,
                 ImGuiWindowFlags flags = ImGuiWindowFlags_NoScrollbar) {
    // The key is made before BeginChild, in the parent's ID scope, and its height lives in the
    // parent's storage. Fixed-height children push 0, so the stack stays paired with end_child
    // while no height is stored for them.
    const ImGuiID key = ImGui::GetID(id);
    g_children.push_back(fixed_height > 0 ? 0 : key);
    // A child seen for the first time is 1 px high; end_child measures its content, and the next
    // frame uses that height. BeginChild's result may be ignored, but the matching end_child may
    // not be left out.
    const float h = fixed_height > 0 ? fixed_height : ImGui::GetStateStorage()->GetFloat(key, 1.0f);
    return ImGui::BeginChild(id, ImVec2(width, h), border, flags);
}
void end_child() {
    const ImGuiStyle& s = ImGui::GetStyle();
    const ImGuiWindow* w = ImGui::GetCurrentContext()->CurrentWindow;
    const bool border = w && (w->Flags & ImGuiWindowFlags_ChildWindow) && w->WindowBorderSize > 0;
    // Measured before EndChild, while the cursor is still the child's. The spacing after the last
    // item is taken off and a bordered child gets its bottom padding: cursor 120, spacing 4 and
    // padding 8 give 124 with a border and 116 without.
    const float content = ImGui::GetCursorPosY() - s.ItemSpacing.y + (border ? s.WindowPadding.y : 0.0f);
    ImGui::EndChild();
    if (g_children.empty()) return;
    // EndChild has made the parent current again, so this writes to the same storage begin_child
    // reads. A key of 0 marks a fixed height and is only popped.
    if (g_children.back()) ImGui::GetStateStorage()->SetFloat(g_children.back(), std::max(1.0f, content));
    g_children.pop_back();
}

// A checkbox the tests can find by its label.
bool checkbox(const char* label, bool value) {
    // The widget works on a copy. The result says only that it was clicked; the caller changes the
    // model through its own operation.
    bool v = value;
    const bool changed = ImGui::Checkbox(label, &v);
    ui_record_last_item(label);
    return changed;
}

// ---- profile lists ----

const char* const kPsxDashboard[] = {"game", "controller", "save", nullptr};
// The order counts: the settings page stacks the entries after video and audio in this sequence.
// The closing null ends the walks over the list.
const char* const kPsxSettings[] = {"video", "audio", "input", "system", "hotkeys", nullptr};
const char* const kPsxController[] = {"controller_config", nullptr};

// The profile's save kind (2 memory cards, 1 battery saves) and card count.
int save_kind(const LauncherModel* m) { return is_psx(m) ? 2 : 0; }
int card_count(const LauncherModel*) { return 2; }

// ---- table rows ----

void panel_game(LauncherModel* m, const Theme& t) { launcher_draw_game_panel(m, t, g_game_compact); }

void panel_controllers(LauncherModel* m, const Theme& t) {
    // A locked device hides the whole panel, so no player can be given another input from the
    // dashboard.
    if (m->device_lock) return;
    const int n = model_player_limit(m);
    const float b = t.space_m;
    const float avail = ImGui::GetContentRegionAvail().x;
    // Columns of at least 300 px with a gap of b between them. For 620 px and a gap of 16,
    // floor(636 / 316) gives 2, and each column is (620 - 16) / 2 = 302 px wide. The clamp needs a
    // player limit of at least 1.
    const int d = std::clamp(static_cast<int>(std::floor((avail + b) / (b + 300.0f))), 1, n);
    float w = (avail - static_cast<float>(d - 1) * b) / static_cast<float>(d);
    if (w < 1.0f) w = avail;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    for (int i = 0; i < n; ++i) {
        // The first panel of a row starts below the last row with a gap; the others continue on
        // the same line.
        if (i % d == 0) {
            if (i > 0) ImGui::Dummy(ImVec2(0, b));
        } else {
            ImGui::SameLine(0, b);
        }
        char id[16];
        // Each player has an id of its own, because the measured height is kept per id.
        std::snprintf(id, sizeof id, "pc%d", i);
        begin_child(id, w, false);
        launcher_draw_player_panel(m, t, i, w);
        end_child();
    }
    ImGui::PopStyleColor();
}

// The three empty drawers give their table rows a function to point to. Their visibility tests
// return false, so launcher_find_panel does not hand these rows out.
void panel_identity(LauncherModel*, const Theme&) {}
void panel_tpak(LauncherModel*, const Theme&) {}
void panel_solar(LauncherModel*, const Theme&) {}

void panel_saves(LauncherModel* m, const Theme& t) {
    if (save_kind(m) != 2) {
        // Battery saves belong to other consoles' profiles.
        begin_child("save", 0.0f, true);
        launcher_section_header("SAVES");
        end_child();
        return;
    }
    const int c = card_count(m);
    const float a = t.space_s;
    const float W = ImGui::GetContentRegionAvail().x;
    float s = 300.0f;
    // When just one card fits and even 300 px is too wide, the card shrinks to the space there is:
    // 250 px gives one card of 250. Otherwise cards stay at 300 px, and 620 px with a gap of 8
    // holds floor(628 / 308) = 2 in a row.
    if (std::min(c, std::max(1, static_cast<int>(std::floor((W + a) / (a + 300.0f))))) == 1 && W < 300.0f) s = W;
    const int g = std::clamp(static_cast<int>(std::floor((W + a) / (s + a))), 1, c);
    // Filling the height is worth it only with more than 180 px left; below that the cards fall
    // back to the height of their content.
    const bool compact = g_save_compact && ImGui::GetContentRegionAvail().y > 180.0f;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    for (int i = 0; i < c; ++i) {
        if (i % g == 0) {
            if (i > 0) ImGui::Dummy(ImVec2(0, a));
        } else {
            ImGui::SameLine(0, a);
        }
        char outer[16], inner[16];
        std::snprintf(outer, sizeof outer, "mcc%d", i);
        std::snprintf(inner, sizeof inner, "mcp%d", i);
        // Read before the child opens, while it still means the space left in the enclosing
        // column.
        const float avail_h = ImGui::GetContentRegionAvail().y;
        begin_child(outer, s, false, compact ? avail_h : 0.0f);
        // Only the inner child gets the panel colour and the border; the outer one keeps the
        // transparent background pushed before the loop.
        ImGui::PushStyleColor(ImGuiCol_ChildBg, col(t.panel));
        begin_child(inner, s, true, compact ? ImGui::GetContentRegionAvail().y : 0.0f,
                    ImGuiWindowFlags_NoScrollbar | (compact ? ImGuiWindowFlags_NoScrollWithMouse : 0));
        launcher_draw_memcard_slot(m, t, i);
        end_child();
        ImGui::PopStyleColor();
        end_child();
    }
    ImGui::PopStyleColor();
    // Cleared here as well as by the dashboard, so the request does not outlive this panel.
    g_save_compact = false;
}

// The wrappers of the settings bodies: each a bordered child whose height
// follows its content.
void bordered(const char* id, LauncherModel* m, const Theme& t, void (*draw)(LauncherModel*, const Theme&)) {
    begin_child(id, 0.0f, true);
    draw(m, t);
    end_child();
}
void panel_video(LauncherModel* m, const Theme& t) { bordered("disp", m, t, launcher_draw_video_settings); }
void panel_audio(LauncherModel* m, const Theme& t) { bordered("audio", m, t, launcher_draw_audio_settings); }
void panel_system(LauncherModel* m, const Theme& t) { bordered("system", m, t, launcher_draw_system_panel); }
void panel_hotkeys(LauncherModel* m, const Theme& t) { bordered("hotkeys", m, t, launcher_draw_hotkeys); }
void panel_controller_config(LauncherModel* m, const Theme& t) { launcher_draw_controller_config(m, &t); }

}  // namespace

// A row is drawn only if its id is also on the page's list, so a new panel needs an entry in both
// places. A null visibility test means shown whenever listed, and the row with the null id ends
// the search.
const LauncherPanel launcher_panels[] = {
    {"game", 0, 0, nullptr, panel_game},
    {"controller", 0, 1, nullptr, panel_controllers},
    {"identity", 0, 1, panel_identity_visible, panel_identity},
    {"save", 0, 2, panel_saves_visible, panel_saves},
    {"tpak", 0, 2, panel_tpak_visible, panel_tpak},
    {"video", 1, 0, nullptr, panel_video},
    {"audio", 1, 1, nullptr, panel_audio},
    {"input", 1, 1, panel_input_visible, panel_input},
    {"system", 1, 1, panel_system_visible, panel_system},
    {"solar", 1, 1, panel_solar_visible, panel_solar},
    {"hotkeys", 1, 2, nullptr, panel_hotkeys},
    {"controller_config", 2, 2, nullptr, panel_controller_config},
    {nullptr, 0, 0, nullptr, nullptr},
};

bool panel_saves_visible(const LauncherModel* m) { return m && m->profile && save_kind(m) == 2; }
// The panel appears as soon as one of the two multitap controls has something to offer.
bool panel_input_visible(const LauncherModel* m) {
    return model_multitap_visible(m) || model_multitap_analog_visible(m);
}
bool panel_system_visible(const LauncherModel* m) { return m && m->bios_required; }
// Transfer paks, identities and solar sensors belong to other consoles'
// descriptors, which this system never builds.
bool panel_tpak_visible(const LauncherModel*) { return false; }
bool panel_identity_visible(const LauncherModel*) { return false; }
bool panel_solar_visible(const LauncherModel*) { return false; }

// Profiles are compared by address, so only the one shared PSX profile object matches. Another
// profile or page yields null, which launcher_find_panel turns into "no panel", and the pages then
// skip their drawing.
const char* const* launcher_page_panels(const SystemProfile* profile, int page) {
    if (profile != system_profile_psx()) return nullptr;
    switch (page) {
        case 0: return kPsxDashboard;
        case 1: return kPsxSettings;
        case 2: return kPsxController;
        default: return nullptr;
    }
}

// An id must pass three tests: it is on the page's list, it has a table row, and the row's
// visibility test, if any, accepts the model. Null means do not draw, and callers check for it.
const LauncherPanel* launcher_find_panel(const char* const* ids, const char* id, const LauncherModel* m) {
    if (!ids || !id) return nullptr;
    bool listed = false;
    for (const char* const* p = ids; *p; ++p)
        if (std::strcmp(*p, id) == 0) listed = true;
    if (!listed) return nullptr;
    for (const LauncherPanel* row = launcher_panels; row->id; ++row)
        if (std::strcmp(row->id, id) == 0) return !row->visible || row->visible(m) ? row : nullptr;
    return nullptr;
}

// ---- dashboard ----

void launcher_draw_dashboard(LauncherModel* m, const Theme& t, float window_width) {
    if (!m) return;
    const char* const* ids = launcher_page_panels(m->profile, 0);
    const LauncherPanel* game = launcher_find_panel(ids, "game", m);
    const LauncherPanel* ctrl = launcher_find_panel(ids, "controller", m);
    const LauncherPanel* save = launcher_find_panel(ids, "save", m);
    const LauncherPanel* tpak = launcher_find_panel(ids, "tpak", m);
    const LauncherPanel* ident = launcher_find_panel(ids, "identity", m);
    const float gap = t.space_m;
    // Taken before any child opens. Inside a child sized by its content, the free height would be
    // last frame's own height and not the page's. Both exits set it back to -1.
    g_dash_avail_h = ImGui::GetContentRegionAvail().y;
    // Below 820 px everything goes into one column in the order game, players, then identity,
    // saves and transfer pak as far as they exist.
    if (window_width < 820.0f) {
        if (game) {
            g_game_compact = false;
            game->draw(m, t);
        }
        if (ctrl) {
            if (game) ImGui::Spacing();
            ctrl->draw(m, t);
        }
        for (const LauncherPanel* p : {ident, save, tpak})
            if (p) {
                ImGui::Spacing();
                p->draw(m, t);
            }
        g_dash_avail_h = -1.0f;
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    if (game) {
        // The game panel may fill the height only when no save or transfer pak panel shares the
        // dashboard.
        g_game_compact = !save && !tpak;
        if (save) g_game_compact = false;
        begin_child("dash_l", 400.0f, false);
        game->draw(m, t);
        end_child();
        g_game_compact = false;
        // The cursor stands below the left child after end_child; SameLine brings the right column
        // up beside it.
        if (ctrl) ImGui::SameLine(0, gap);
    }
    if (ctrl) {
        // With one or two players the right column grows with its content and the page scrolls.
        // With more, the column is held to the free height, the player panels scroll in a child of
        // their own and the cards stay in view below.
        if (model_player_limit(m) <= 2) {
            begin_child("dash_r", 0.0f, false);
            ctrl->draw(m, t);
            if (ident) {
                ImGui::Dummy(ImVec2(0, gap));
                ident->draw(m, t);
            }
            if (save) {
                ImGui::Dummy(ImVec2(0, gap));
                save->draw(m, t);
            }
            end_child();
        } else {
            const float h = std::max(ImGui::GetContentRegionAvail().y, 80.0f);
            begin_child("dash_r", 0.0f, false, h, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
            // Leaves 300 px and a gap for the cards: of 700 px with a gap of 16, the player area
            // gets 384. It does not fall below 100 px.
            const float ch = std::max(100.0f, ImGui::GetContentRegionAvail().y - 300.0f - gap);
            ImGui::BeginChild("dash_ctrl", ImVec2(0, ch), false);
            ctrl->draw(m, t);
            ImGui::EndChild();
            if (ident) {
                ImGui::Dummy(ImVec2(0, gap));
                ident->draw(m, t);
            }
            if (save) {
                ImGui::Dummy(ImVec2(0, gap));
                // Set just around this call: the cards fill what the player area left over.
                g_save_compact = true;
                save->draw(m, t);
                g_save_compact = false;
            }
            end_child();
        }
    }
    if (tpak) {
        ImGui::Dummy(ImVec2(0, gap));
        tpak->draw(m, t);
    }
    ImGui::PopStyleColor();
    g_dash_avail_h = -1.0f;
}

// ---- shared drawing helpers ----

void launcher_image_fit(const LauncherTexture& tex, float max_w, float max_h, float avail_w) {
    // A texture that is missing still reserves the full box, so the layout below stays where it
    // would be with the picture.
    if (!tex.id || tex.width <= 0 || tex.height <= 0) {
        ImGui::Dummy(ImVec2(max_w, max_h));
        return;
    }
    // The smaller of the two ratios keeps the proportions inside the box. A 200 x 100 picture in
    // 120 x 78 gets min(0.6, 0.78) = 0.6 and is drawn at 120 x 60; a small picture is enlarged by
    // the same rule.
    const float k = std::min(max_w / static_cast<float>(tex.width), max_h / static_cast<float>(tex.height));
    const ImVec2 size(static_cast<float>(tex.width) * k, static_cast<float>(tex.height) * k);
    // Centred only when there is room to spare; a picture wider than the space stays at the left
    // edge.
    if (avail_w - size.x > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail_w - size.x) / 2);
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex.id)), size);
}

void launcher_draw_boxart(const LauncherTexture& tex, float height, float width) {
    const Theme& t = *launcher_current_theme();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float x0 = ImGui::GetCursorPosX();
    if (tex.id && tex.width > 0 && tex.height > 0) {
        // The height leads and the width follows from the proportions, unless that is too wide: a
        // square picture at height 368 in a width of 300 is cut back to 300 x 300.
        float w = height * static_cast<float>(tex.width) / static_cast<float>(tex.height), h = height;
        if (w > width) {
            h *= width / w;
            w = width;
        }
        ImGui::SetCursorPosX(x0 + (width - w) / 2);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        dl->AddImageRounded(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex.id)), p, ImVec2(p.x + w, p.y + h),
                            ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 4.0f);
        dl->AddRect(p, ImVec2(p.x + w, p.y + h), u32(t.border), 4.0f, 0, 1.0f);
        // Draw-list calls do not move the cursor, so the Dummy reserves the picture's area;
        // without it the next item would be drawn over the art.
        ImGui::Dummy(ImVec2(w, h));
        return;
    }
    // A placeholder game case.
    const float w = std::min(width, 0.72f * height);
    ImGui::SetCursorPosX(x0 + (width - w) / 2);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    dl->AddRectFilled(p, ImVec2(p.x + w, p.y + height), u32(t.panel_raised), 6.0f);
    dl->AddRect(p, ImVec2(p.x + w, p.y + height), u32(t.border), 6.0f, 0, 1.0f);
    // The label on the case is sized and centred from the case's width, so it scales with it.
    // Everything inside keeps a margin of 6 px.
    const float lw = 0.52f * w, lh = 0.52f * 1.04f * w;
    const ImVec2 l(p.x + (w - lw) / 2, p.y + (height - lh) / 2);
    dl->AddRectFilled(l, ImVec2(l.x + lw, l.y + lh), u32(t.accent_dark), 3.0f);
    // Three bars share the label's inner width: with lw at 138, each takes a step of 42 px, of
    // which 38 are drawn and 4 are the gap.
    for (int i = 0; i < 3; ++i) {
        const float bx = l.x + 6 + i * (lw - 12) / 3;
        dl->AddRectFilled(ImVec2(bx, l.y + 6), ImVec2(bx + (lw - 12) / 3 - 4, l.y + 10), u32(t.accent), 1.0f);
    }
    dl->AddRectFilled(ImVec2(l.x + 6, l.y + lh * 0.55f), ImVec2(l.x + lw - 6, l.y + lh - 6), u32(t.panel), 2.0f);
    ImGui::Dummy(ImVec2(w, height));
}

// ---- game panel ----

void launcher_draw_game_panel(LauncherModel* m, const Theme& t, bool compact) {
    if (!m) return;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, col(t.panel));
    // The compact panel fills the remaining height with a plain child, the other is measured
    // through begin_child. The end of the function must take the same branch, because end_child
    // pops an entry that only begin_child pushed.
    if (compact) ImGui::BeginChild("game", ImVec2(0, 0), true);
    else begin_child("game", 0.0f, true);
    const float W = ImGui::GetContentRegionAvail().x;
    const bool disc = m->profile && m->profile->disc_based;
    // The allowance for all that is not box art: 318 px with a disc verdict, 198 without, and 62
    // more for a set of several discs, so a disc set starts from 380.
    float base = disc ? 318.0f : 198.0f;
    if (disc_set_count(m) > 1) base += 62.0f;
    // What the panel holds besides the box art, as measured last frame: where
    // the font, a disc set's list or the verdict icons take more than the
    // allowance, the box art gives way so the panel still fits.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID rest_key = ImGui::GetID("##game_rest");
    // The measured rest can raise the allowance but not lower it, so the art does not grow into
    // space that the panel usually needs.
    base = std::max(base, storage->GetFloat(rest_key, 0.0f));
    const float avail_h = g_dash_avail_h >= 0 ? g_dash_avail_h : ImGui::GetContentRegionAvail().y;
    // Between 248 and 368 px. With an allowance of 318, 700 px of free height gives 368, 600 gives
    // 282, and 500 would give 182 but is raised to 248.
    const float h = std::max(248.0f, std::min(368.0f, avail_h - base));
    const float top = ImGui::GetCursorPosY();
    launcher_draw_boxart(launcher_texture_get("boxart"), h, W);
    ImGui::Dummy(ImVec2(0, 10));
    if (disc) launcher_draw_disc_verdict(m, t, W);
    ImGui::Dummy(ImVec2(0, 10));
    if (ImGui::BeginTable("meta", 2, ImGuiTableFlags_SizingStretchProp, ImVec2(W, 0))) {
        ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, 76.0f);
        ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::TextColored(col(t.text_muted), "File");
        ImGui::TableSetColumnIndex(1);
        char shown[192];
        // Called with the second column active, so the available width is that of the cell and not
        // of the whole panel.
        launcher_ellipsize_left(text_for_display(m->media_display_name).c_str(), ImGui::GetContentRegionAvail().x,
                                shown, sizeof shown);
        ImGui::TextUnformatted(shown);
        ImGui::EndTable();
    }
    ImGui::Dummy(ImVec2(0, 12));
    const char* noun = m->media_noun ? m->media_noun : "ROM";
    const int cur = disc_set_current(m);
    // Numbers appear only for a set of two or more, and only when the current disc yields a number
    // of 1 or more; with none current, the plain "Browse For" label is used.
    const int number = disc_set_count(m) >= 2 ? disc_set_number(m, cur) : 0;
    char label[96], title[96];
    if (number >= 1) {
        std::snprintf(label, sizeof label, "Browse For %s %d", noun, number);
        std::snprintf(title, sizeof title, "Select %s %d", noun, number);
    } else {
        std::snprintf(label, sizeof label, "Browse For %s", noun);
        std::snprintf(title, sizeof title, "Select %s", noun);
    }
    if (ui_button(label, W, 34.0f)) {
        pick_file_for(m, PICK_GAME, title, kPickDiscPatterns, kPickDiscPatternCount,
                      m->profile && m->profile->file_type_label ? m->profile->file_type_label
                                                                : kPickDiscDescription,
                      0);
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    // Stored for the next frame: the content height without the art, plus padding, spacing and
    // borders. Cursor 690, top 8, art 368, padding 8, spacing 4 and border 1 give 314 + 16 + 4 + 2
    // = 336, so a base of 318 becomes 336. It must run before the child ends, while the cursor is
    // still the panel's.
    storage->SetFloat(rest_key, ImGui::GetCursorPosY() - top - h + style.WindowPadding.y * 2 +
                                    style.ItemSpacing.y + style.ChildBorderSize * 2);
    if (compact) ImGui::EndChild();
    else end_child();
    ImGui::PopStyleColor();
}

// ---- player panels ----

void launcher_draw_player_panel(LauncherModel* m, const Theme& t, int player, float width) {
    // `player` counts from 0 here; only the title adds 1.
    if (!m || player < 0 || player >= kLauncherPlayers) return;
    char id[16];
    std::snprintf(id, sizeof id, "player%d", player);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, col(t.panel));
    begin_child(id, width, true);
    // Pushed after the child has opened, so the player's ids inside it are scoped by number while
    // the child's stored height is not. It is popped before end_child, inside the same window.
    ImGui::PushID(player);
    char title[32];
    std::snprintf(title, sizeof title, "PLAYER %d", player + 1);
    launcher_section_header(title);
    const SystemProfile* prof = m->profile;
    const int kind = m->settings.pad_device_kind[player];
    // Profiles without an analog picture use "pad". Otherwise the digital picture stands for pad
    // mode 2 and for a keyboard player whatever the mode, and the analog one for the rest.
    const char* key = "pad";
    if (prof && prof->pad_analog_image)
        key = m->settings.pad_mode[player] == 2 || kind == DEVICE_KEYBOARD ? "pad_digital" : "pad_analog";
    const float inner = ImGui::GetContentRegionAvail().x;
    const LauncherTexture pad = launcher_texture_get(key);
    if (pad.id) {
        launcher_image_fit(pad, 120.0f, 78.0f, inner);
    } else {
        // Without the picture, a drawn pad in its place.
        const ImVec2 o(ImGui::GetCursorScreenPos().x + std::max(0.0f, (inner - 120.0f) / 2),
                       ImGui::GetCursorScreenPos().y);
        // The shapes are placed by hand in a box of 120 x 78, the limits the picture is fitted
        // into, so the panel keeps its layout either way.
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImU32 body = u32(t.panel_raised), edge = u32(t.border), mark = u32(t.text_muted);
        dl->AddCircleFilled(ImVec2(o.x + 30, o.y + 50), 26, body);
        dl->AddCircleFilled(ImVec2(o.x + 90, o.y + 50), 26, body);
        dl->AddRectFilled(ImVec2(o.x + 20, o.y + 14), ImVec2(o.x + 100, o.y + 56), body, 14.0f);
        dl->AddRect(ImVec2(o.x + 20, o.y + 14), ImVec2(o.x + 100, o.y + 56), edge, 14.0f, 0, 1.0f);
        dl->AddRectFilled(ImVec2(o.x + 27, o.y + 29), ImVec2(o.x + 43, o.y + 35), mark, 1.0f);
        dl->AddRectFilled(ImVec2(o.x + 32, o.y + 24), ImVec2(o.x + 38, o.y + 40), mark, 1.0f);
        // The four face buttons, as offsets from the drawing's corner around the centre (90, 32).
        for (const ImVec2 c : {ImVec2(90, 24), ImVec2(90, 40), ImVec2(82, 32), ImVec2(98, 32)})
            dl->AddCircle(ImVec2(o.x + c.x, o.y + c.y), 3.5f, u32(t.accent), 0, 1.5f);
        // The same rule as the choice of picture above; the two must change together, or the drawn
        // pad would show sticks where the picture has none.
        const bool analog = !(m->settings.pad_mode[player] == 2 || kind == DEVICE_KEYBOARD);
        if (analog)
            for (const float x : {48.0f, 72.0f}) dl->AddCircleFilled(ImVec2(o.x + x, o.y + 50), 7, mark);
        ImGui::Dummy(ImVec2(inner, 78.0f));
    }
    ImGui::Dummy(ImVec2(0, 6));
    if (m->pad_types_offered && m->pad_types_per_player) {
        launcher_draw_pad_mode_selector(m, &t, player, inner);
        ImGui::Dummy(ImVec2(0, 6));
    }
    ImGui::SetNextItemWidth(inner);
    if (ImGui::BeginCombo("##src", label_device(m, player))) {
        launcher_draw_input_sources(m, player);
        ImGui::EndCombo();
    }
    char src_label[16];
    // The combo itself is "##src" for each player and told apart by the pushed id; the recorded
    // label carries the number so that a lookup by text finds the right one.
    std::snprintf(src_label, sizeof src_label, "##src%d", player);
    ui_record_last_item(src_label);
    ImGui::Dummy(ImVec2(0, 4));
    const float half = (inner - t.space_s) / 2;
    char configure[24];
    std::snprintf(configure, sizeof configure, "Configure##%d", player);
    if (ui_button(configure, half, 32.0f)) model_select_player(m, player);
    ImGui::SameLine(0, t.space_s);
    // The status dot and word, centred in the other half.
    const bool assigned = kind != DEVICE_NONE;
    const char* word = assigned ? "connected" : "not assigned";
    // The 10 px dot, 8 px of space and the word are centred as one piece; the text therefore
    // starts 18 px after the dot's left edge.
    const float content = 10.0f + 8.0f + ImGui::CalcTextSize(word).x;
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float x = row.x + std::max(0.0f, (half - content) / 2);
    // Half of the 32 px button beside it, so dot and word sit on the button's middle line.
    const float cy = row.y + 16.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (assigned) dl->AddCircleFilled(ImVec2(x + 5, cy), 5.0f, u32(t.ok));
    else dl->AddCircle(ImVec2(x + 5, cy), 5.0f, u32(t.text_muted), 0, 1.5f);
    dl->AddText(ImVec2(x + 18, cy - ImGui::GetFontSize() / 2), u32(assigned ? t.ok : t.text_muted), word);
    ImGui::Dummy(ImVec2(half, 32.0f));
    ImGui::PopID();
    end_child();
    ImGui::PopStyleColor();
}

void launcher_draw_input_sources(LauncherModel* m, int p) {
    if (!m || p < 0 || p >= kLauncherPlayers) return;
    LauncherHostSettings& s = m->settings;
    const bool none = ImGui::Selectable("None", s.pad_device_kind[p] == DEVICE_NONE);
    ui_record_last_item("None");
    if (none) {
        // Labels are refreshed for all players and not just this one after a change of source; the
        // Keyboard and gamepad rows do the same.
        model_set_player_device(m, p, DEVICE_NONE, 0, nullptr, nullptr);
        binding_labels_refresh_all(m);
    }
    const bool keyboard = ImGui::Selectable("Keyboard", s.pad_device_kind[p] == DEVICE_KEYBOARD);
    ui_record_last_item("Keyboard");
    if (keyboard) {
        model_set_player_device(m, p, DEVICE_KEYBOARD, 0, nullptr, nullptr);
        binding_labels_refresh_all(m);
    }
    struct Entry {
        char guid[40];
        char name[64];
        uint32_t instance;
        bool connected;
    };
    // The list holds at most 32 pads; add drops whatever comes after that.
    Entry list[32];
    int n = 0;
    int polled_count = 0;
    // This uses the list of the last poll and starts no new one, so opening the combo does not
    // touch the devices.
    const PadListEntry* polled = pad_last_list(&polled_count);
    auto listed = [&](const char* guid) {
        for (int i = 0; i < n; ++i)
            if (std::strcmp(list[i].guid, guid) == 0) return true;
        return false;
    };
    auto poll_of = [&](const char* guid) -> const PadListEntry* {
        for (int i = 0; i < polled_count; ++i)
            if (std::strcmp(polled[i].guid, guid) == 0) return &polled[i];
        return nullptr;
    };
    // Adds one row per GUID, and the first caller wins. The order of the calls below therefore
    // decides whose name is shown: remembered profiles, then the player's own pad, then pads seen
    // only in the poll. Empty GUIDs are skipped, and instance 0 marks a pad that is not connected.
    auto add = [&](const char* guid, const char* name) {
        if (n >= 32 || !guid[0] || listed(guid)) return;
        Entry& e = list[n++];
        text_copy(e.guid, sizeof e.guid, guid);
        text_copy(e.name, sizeof e.name, name);
        const PadListEntry* live = poll_of(guid);
        e.connected = live != nullptr;
        e.instance = live ? live->instance : 0;
    };
    for (int k = 0; k < known_pad_count(); ++k) {
        char guid[40] = "", name[64] = "";
        if (!known_pad_at(k, guid, name)) continue;
        const PadListEntry* live = poll_of(guid);
        // A connected pad's SDL name replaces a remembered one, unless the user chose that name or
        // SDL has only the generic "Gamepad".
        if (live && !known_pad_custom_named(guid) && std::strcmp(live->name, "Gamepad") != 0)
            text_copy(name, sizeof name, live->name);
        add(guid, name);
    }
    // Keeps the player's present pad in the list even if it is neither remembered nor connected;
    // otherwise the combo would show no selected row.
    if (s.pad_device_kind[p] == DEVICE_GAMEPAD && s.pad_device_name[p][0])
        add(s.pad_device_name[p], m->pad_label[p]);
    for (int i = 0; i < polled_count; ++i) add(polled[i].guid, polled[i].name);
    if (n == 0) {
        ImGui::Selectable("(no gamepad connected)", false, ImGuiSelectableFlags_Disabled);
        ui_record_last_item("(no gamepad connected)");
        return;
    }
    for (int i = 0; i < n; ++i) {
        Entry& e = list[i];
        const char* name = !e.name[0] || std::strcmp(e.name, "Gamepad") == 0 ? "Controller" : e.name;
        // The index after "##pad" separates two pads that bear the same name, which ImGui would
        // otherwise treat as one item.
        char label[128];
        if (e.connected) std::snprintf(label, sizeof label, "%s##pad%d", name, i);
        else std::snprintf(label, sizeof label, "%s (disconnected)##pad%d", name, i);
        bool taken = false;
        // A pad held by another gamepad player within the limit is shown but disabled, so a pick
        // here cannot give one GUID to two of them.
        for (int q = 0; q < model_player_limit(m); ++q)
            if (q != p && s.pad_device_kind[q] == DEVICE_GAMEPAD && std::strcmp(s.pad_device_name[q], e.guid) == 0)
                taken = true;
        const bool selected = s.pad_device_kind[p] == DEVICE_GAMEPAD && std::strcmp(s.pad_device_name[p], e.guid) == 0;
        const bool chosen = ImGui::Selectable(label, selected, taken ? ImGuiSelectableFlags_Disabled : 0);
        ui_record_last_item(label);
        if (chosen && !taken) {
            model_set_player_device(m, p, DEVICE_GAMEPAD, static_cast<int32_t>(e.instance), name, e.guid);
            // Players past the host's two keep their pad's GUID here too.
            text_copy(s.pad_device_name[p], sizeof s.pad_device_name[p], e.guid);
            // Runs once the GUID is in place, since it uses it to fetch the stored name and
            // deadzone. The refresh of all players comes last, so their labels reflect the new
            // assignment.
            player_pad_refresh(m, p);
            binding_labels_refresh_all(m);
        }
    }
}

// ---- memory-card slots ----

uint16_t memcard_slot_mask(const LauncherModel* m, int slot) {
    // One bit per block, 15 in all, so the mask drops bit 15. A loaded summary wins and a newly
    // created card counts as empty. Before either, a fixed pattern is returned: 0x25 has bits 0, 2
    // and 5 set, and 0x9 has bits 0 and 3.
    if (!m || slot < 0 || slot > 1) return 0;
    if (m->card_summary_loaded[slot]) return m->card_used_mask[slot] & 0x7FFF;
    if (m->card_created[slot]) return 0;
    return slot == 0 ? 0x25 : 0x9;
}

void memcard_slot_name(const LauncherModel* m, int slot, char* out, size_t size) {
    const char* path = m && slot >= 0 && slot <= 1 ? m->settings.card_path[slot] : "";
    // The name begins after the last slash of either kind: "cards/one.mcd" gives "one.mcd". An
    // empty path, or one ending in a slash, leaves nothing, and "Memory Card 1" or "2" is used.
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    // At most 39 characters.
    char text[40];
    if (!name[0]) std::snprintf(text, sizeof text, "Memory Card %d", slot + 1);
    else text_copy(text, sizeof text, name);
    text_copy(out, size, text);
}

namespace {

const char* const kCardPatterns[] = {"*.mcd", "*.mcr", "*.mc"};

// The `user` pointer is no address: it carries the slot number, put there by the same pair of
// casts where the picker is opened.
void card_browse_chosen(void* user, LauncherModel* m, const char* path) {
    char p[kLauncherPathBytes];
    text_copy(p, sizeof p, path);
    model_set_card_path(m, static_cast<int>(reinterpret_cast<intptr_t>(user)), p);
}
// Unlike the Browse callback, this one asks the model to create a card at the path instead of
// simply choosing it.
void card_new_chosen(void* user, LauncherModel* m, const char* path) {
    char p[kLauncherPathBytes];
    text_copy(p, sizeof p, path);
    model_request_create_card(m, static_cast<int>(reinterpret_cast<intptr_t>(user)), p);
}

}  // namespace

void launcher_draw_memcard_slot(LauncherModel* m, const Theme& t, int slot) {
    if (!m || slot < 0 || slot > 1) return;
    ImGui::PushID(slot);
    // Read from the dashboard's request, so a slot drawn elsewhere gets the fixed height of 108
    // px.
    const bool tall = g_save_compact;
    const bool enabled = m->settings.card_enabled[slot] != 0;
    const float avail_w = ImGui::GetContentRegionAvail().x;
    float h = 108.0f;
    if (tall)
        h = std::clamp(std::min(0.5f * 1.1081082f * avail_w, ImGui::GetContentRegionAvail().y - 110.0f), 92.0f, 200.0f);
    const LauncherTexture tex = launcher_texture_get("memcard");
    const ImVec2 top = ImGui::GetCursorPos();
    if (tex.id && tex.height > 0) {
        const float w = h * static_cast<float>(tex.width) / static_cast<float>(tex.height);
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex.id)), ImVec2(w, h));
    } else {
        // Without the picture, a card outline in its place.
        const ImVec2 p = ImGui::GetCursorScreenPos();
        // The reciprocal of the 1.1081082 above: the outline has the proportions by which the tall
        // height was worked out, so it takes half the width at most where that limit decides.
        const float w = 0.902439f * h;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(p, ImVec2(p.x + w, p.y + h), u32(t.panel_raised), 6.0f);
        dl->AddRect(p, ImVec2(p.x + w, p.y + h), u32(t.border), 6.0f, 0, 1.0f);
        dl->AddRectFilled(ImVec2(p.x + w * 0.15f, p.y + h * 0.12f), ImVec2(p.x + w * 0.85f, p.y + h * 0.5f),
                          u32(t.accent_dark), 3.0f);
        ImGui::Dummy(ImVec2(w, h));
    }
    const ImVec2 below = ImGui::GetCursorPos();
    // The picture's right edge is in screen coordinates; taking off the window's position turns it
    // into the local x that SetCursorPos expects, with 14 px of space.
    const float right = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + 14.0f;
    ImGui::SetCursorPos(ImVec2(right, top.y));
    bool on = enabled;
    // The toggle goes through the model; `enabled` keeps its old value, so the slot's colours
    // change on the next frame.
    if (ImGui::Checkbox("Enabled", &on)) model_toggle_card_enabled(m, slot);
    char record[24];
    std::snprintf(record, sizeof record, "Enabled##card%d", slot);
    ui_record_last_item(record);
    char name[40];
    memcard_slot_name(m, slot, name, sizeof name);
    ImGui::SetCursorPos(ImVec2(right, top.y + ImGui::GetFrameHeight() + 10.0f));
    ImGui::TextColored(col(enabled ? t.accent : t.text_muted), "%s", name);
    const uint16_t mask = memcard_slot_mask(m, slot);
    int used = 0;
    // Counts the set bits of the mask: 0x25 gives 3, shown as "3 / 15".
    for (int i = 0; i < 15; ++i) used += (mask >> i) & 1;
    ImGui::SetCursorPos(ImVec2(right, top.y + ImGui::GetFrameHeight() + 10.0f + ImGui::GetFontSize() + 6.0f));
    if (m->card_summary_loaded[slot] && m->card_left_out[slot]) {
        // The run leaves what stands there out: the game finds no card.
        ImGui::TextColored(col(t.text_muted), "No card");
        char no_card[24];
        std::snprintf(no_card, sizeof no_card, "No card##card%d", slot);
        ui_record_last_item(no_card);
        ui_item_tooltip_delayed("This file is not a memory card: the game finds this slot empty.");
    } else {
        ImGui::TextColored(col(t.text_muted), "%d / 15", used);
    }
    // Back to the left edge under the picture. `below` already includes one item spacing, so that
    // is taken off to leave exactly 14 px.
    ImGui::SetCursorPos(ImVec2(top.x, below.y + 14.0f - ImGui::GetStyle().ItemSpacing.y));

    // A disabled slot draws its blocks and buttons at 40 percent, but the buttons still work, so a
    // card can be chosen before the slot is switched on.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * (enabled ? 1.0f : 0.4f));
    // Fifteen squares have 14 gaps of 4 px, which makes the 56. A width of 284 gives squares of
    // 15.2 px, and from 326 on they stay at 18.
    const float side = std::min(18.0f, (ImGui::GetContentRegionAvail().x - 56.0f) / 15.0f);
    const ImVec2 s0 = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = 0; i < 15; ++i) {
        const ImVec2 a(s0.x + i * (side + 4.0f), s0.y);
        const ImVec2 b(a.x + side, a.y + side);
        dl->AddRectFilled(a, b, u32((mask >> i) & 1 ? t.accent : t.frame, ImGui::GetStyle().Alpha), 3.0f);
        dl->AddRect(a, b, u32(t.border, ImGui::GetStyle().Alpha), 3.0f, 0, 1.0f);
    }
    ImGui::Dummy(ImVec2(15 * side + 56.0f, side));
    // 16 px, or in a tall slot whatever keeps the buttons at its bottom.
    const float gap = tall ? std::max(16.0f, ImGui::GetContentRegionAvail().y - 32.0f) : 16.0f;
    // ImGui adds its item spacing before and after the Dummy, so two of them are taken off: a gap
    // of 16 with a spacing of 4 needs a Dummy of 8.
    ImGui::Dummy(ImVec2(0, std::max(0.0f, gap - ImGui::GetStyle().ItemSpacing.y * 2)));
    const float bw = (ImGui::GetContentRegionAvail().x - t.space_s) / 2;
    char browse[24], create[24];
    std::snprintf(browse, sizeof browse, "Browse##card%d", slot);
    std::snprintf(create, sizeof create, "New##card%d", slot);
    // Both pickers start at the slot's present card: Browse with it chosen,
    // New in its folder.
    const char* card = m->settings.card_path[slot];
    if (ui_button(browse, bw, 32.0f))
        pick_with(m, PICK_MODE_OPEN, "Select memory card image", kCardPatterns, 3, "PS1 memory card (.mcd .mcr .mc)",
                  card_browse_chosen, reinterpret_cast<void*>(static_cast<intptr_t>(slot)), 0, card);
    ImGui::SameLine(0, t.space_s);
    if (ui_button(create, bw, 32.0f)) {
        // Only the folder is passed on, so no existing card is preselected as the file to create.
        // An empty card path gives an empty folder.
        const std::string folder = std::filesystem::path(card).parent_path().string();
        pick_with(m, PICK_MODE_SAVE, "Create new memory card", kCardPatterns, 3, "PS1 memory card (.mcd)",
                  card_new_chosen, reinterpret_cast<void*>(static_cast<intptr_t>(slot)), 0, folder.c_str());
    }
    ImGui::PopStyleVar();
    ImGui::PopID();
}

// ---- footer ----

const char* launcher_play_blocker(const LauncherModel* m) {
    if (!m) return "Select a valid ROM first";
    // The formatted answers share one static buffer, which the next such call overwrites; a caller
    // that keeps the text must copy it, as the footer does. The reasons are tested in order, the
    // BIOS first, so only the first obstacle is named.
    static char text[96];
    const char* noun = m->media_noun ? m->media_noun : "ROM";
    if (m->bios_required && !m->bios_ok)
        return "Select a valid BIOS first (or Use OpenBIOS when this build allows it).";
    // A medium counts as present only when its path is set and its size text is something other
    // than "--". A disc whose status is 0 or 3 is reported before a running job.
    if (m->media_path_set && std::strcmp(m->media_size_text, "--") != 0) {
        if (m->profile && m->profile->disc_based && (m->disc_info.status == 0 || m->disc_info.status == 3))
            std::snprintf(text, sizeof text, "Select a verified %s first", noun);
        else if (m->job_running)
            return "Wait for the current setup job to finish";
        else
            std::snprintf(text, sizeof text, "Select a valid %s first", noun);
        return text;
    }
    std::snprintf(text, sizeof text, "Select a valid %s first", noun);
    return text;
}

namespace {

// Start or the right face button of any listed pad went down this frame.
bool pad_focus_pressed() {
    // The mask of the last call, kept to find fresh presses: a button held down gives true once.
    // The pads are merged, so pressing Start on a second pad while the first holds it is no new
    // press. This needs exactly one call per frame.
    static uint32_t previous = 0;
    int count = 0;
    const PadListEntry* pads = pad_last_list(&count);
    uint32_t now = 0;
    for (int i = 0; i < count; ++i) now |= pad_button_mask(pads[i].instance);
    const uint32_t want = (1u << SDL_CONTROLLER_BUTTON_START) | (1u << SDL_CONTROLLER_BUTTON_B);
    const bool pressed = (now & ~previous & want) != 0;
    previous = now;
    return pressed;
}

}  // namespace

void launcher_draw_footer(LauncherModel* m, const Theme& t, float footer_h) {
    if (!m) return;
    const float W = ImGui::GetContentRegionAvail().x;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 l = u32(t.border, 0.2f), r = u32(t.link, 0.7f);
    // The colours run clockwise from the upper left, so this 1.5 px line is faint at the left and
    // strong at the right.
    dl->AddRectFilledMultiColor(p, ImVec2(p.x + W, p.y + 1.5f), l, r, r, l);
    const float left = ImGui::GetCursorPosX();
    // Centres the 46 px buttons in the space under the line: a footer of 72 px gives an offset of
    // 1.5 + (70.5 - 46) / 2 = 13.75.
    const float y = ImGui::GetCursorPosY() + 1.5f + (footer_h - 1.5f - 46.0f) / 2;
    if (m->view == 0) {
        ImGui::SetCursorPos(ImVec2(left, y + (46.0f - ImGui::GetFrameHeight()) / 2));
        if (checkbox("Skip launcher on boot", m->settings.skip_launcher != 0)) model_request_skip_launcher(m);
    } else if (m->view == 1 && model_has_defaults(m)) {
        ImGui::SetCursorPos(ImVec2(left, y + 6));
        if (ui_button("Restore Defaults", 150.0f, 34.0f)) model_request_restore(m);
    }
    // Where the controls at the left end, so that the status text can start clear of them. On the
    // dashboard it is read from the checkbox just drawn, hence before any other item.
    const float left_used = m->view == 0 ? ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x
                            : m->view == 1 && model_has_defaults(m) ? left + 150.0f
                                                                     : left;
    // Called before the lobby's early return, so the remembered buttons stay current there;
    // otherwise a button still held on leaving the lobby could pass for a new press.
    const bool focus_request = pad_focus_pressed();
    if (m->view == 3) {
        // The lobby's own actions take the footer.
        ImGui::SetCursorPos(ImVec2(left, y));
        lobby_footer_actions(m, t, W);
        return;
    }
    // Start, the right face button or Backspace (on the dashboard, where it
    // does not go back) put the focus on PLAY.
    const bool focus_play = focus_request || (m->view == 0 && !ImGui::GetIO().WantTextInput &&
                                              ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false));
    if (m->netplay_available && m->view <= 2) {
        // Measured from the right edge: 210 px for PLAY, a gap of 12 and 170 for this button.
        ImGui::SetCursorPos(ImVec2(left + W - 210.0f - 12.0f - 170.0f, y));
        if (ui_button("NETPLAY", 170.0f, 46.0f)) lobby_enter(m);
    }
    // The Mods page says why itself; elsewhere the reason a PLAY press
    // started nothing stands beside PLAY until the player goes to fix it.
    if (m->view == 4) m->play_status[0] = '\0';
    if (m->play_status[0]) {
        // The text ends before PLAY, and before NETPLAY too when it is drawn: the 182 is its 170
        // px and a gap of 12. The condition must match the one that draws the button.
        const float right = left + W - 210.0f - 12.0f - (m->netplay_available && m->view <= 2 ? 182.0f : 0.0f);
        const float x0 = left_used + 16.0f;
        const float wrap = std::max(80.0f, right - x0);
        const ImVec2 size = ImGui::CalcTextSize(m->play_status, nullptr, false, wrap);
        // Set against the buttons at the right, but not further left than the end of the left-hand
        // controls.
        ImGui::SetCursorPos(ImVec2(std::max(x0, right - size.x), y + std::max(0.0f, (46.0f - size.y) / 2)));
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
        ImGui::TextColored(col(t.bad), "%s", m->play_status);
        ImGui::PopTextWrapPos();
        ui_record_last_item(m->play_status);
    }
    ImGui::SetCursorPos(ImVec2(left + W - 210.0f, y));
    const bool needs_generate = model_bios_needs_generate(m);
    // PLAY also stays pressable when the BIOS still has to be generated; the press then opens the
    // prompt and does not start the game.
    const bool enabled = model_can_play(m) || needs_generate;
    const bool pressed = launcher_play_button("##play", "PLAY", ImVec2(210.0f, 46.0f), enabled);
    ui_record_last_item("PLAY");
    // With a popup open the focus is left alone, so a pad press cannot pull it out of a dialog.
    // GetItemID means the item drawn last, so no other widget may come between PLAY and this
    // block.
    if (focus_play && !ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) {
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        ImGui::FocusWindow(window);
        ImGui::SetFocusID(ImGui::GetItemID(), window);
        ImGui::GetCurrentContext()->NavDisableHighlight = false;
    }
    if (!enabled) {
        ui_item_tooltip_delayed(launcher_play_blocker(m));
        if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
            // The wizard is where a missing choice is made; without it the
            // press is answered beside PLAY, not only in a delayed tooltip.
            if (m->codegen_present) {
                m->setup_visible = true;
            } else {
                // The final full stop is removed because the format adds one: "Select a valid ROM
                // first" and the BIOS text, which ends in a stop, both come out with exactly one.
                std::string why = launcher_play_blocker(m);
                while (!why.empty() && why.back() == '.') why.pop_back();
                std::snprintf(m->play_status, sizeof m->play_status, "Cannot play: %s.", why.c_str());
            }
        }
    }
    ImGui::SetItemDefaultFocus();
    if (!pressed) return;
    // A new press clears the old reason; if this attempt fails in the mod plan, it writes its own.
    m->play_status[0] = '\0';
    if (needs_generate) {
        m->generate_prompt = true;
        return;
    }
    // Patches are prepared first, then the mod plan. If either fails, the function returns before
    // exit_code is set, so the launcher stays open.
    if (!patch_prepare_for_play(m)) return;
    if (!mods_rebuild_plan_for_play(m)) {
        // The plan builder's reason, and where it is put right.
        std::string reason = m->mods_status;
        while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
        std::snprintf(m->play_status, sizeof m->play_status,
                      "Cannot play with the mods chosen: %s. Fix it on the Mods page.", reason.c_str());
        // The Mods page says it in its own status line, in the same words.
        if (m->view == 4) {
            text_copy(m->mods_status, sizeof m->mods_status, m->play_status);
            m->mods_status_ok = false;
        }
        return;
    }
    // The last step, reached only by an accepted press after both preparations succeeded.
    m->exit_code = 1;
}

// ---- settings page ----

void launcher_draw_settings_page(LauncherModel* m, const Theme& t) {
    if (!m) return;
    const char* const* ids = launcher_page_panels(m->profile, 1);
    const LauncherPanel* video = launcher_find_panel(ids, "video", m);
    const LauncherPanel* audio = launcher_find_panel(ids, "audio", m);
    // Two equal columns with one gap: a width of 1016 and a gap of 16 give columns of 500.
    const float W = ImGui::GetContentRegionAvail().x, G = t.space_m, C = (W - G) / 2;
    const ImVec2 origin = ImGui::GetCursorPos();
    // The lower edge of each column; the panels under audio are placed by the right one, and the
    // cursor is finally set by the larger of the two.
    float left_bottom = origin.y, right_bottom = origin.y;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    if (video) {
        begin_child("set_l", C, false);
        video->draw(m, t);
        end_child();
        left_bottom = ImGui::GetCursorPosY();
    }
    // Without a video panel the right column moves to the left edge.
    const float right_x = video ? origin.x + C + G : origin.x;
    bool right = false;
    if (audio) {
        ImGui::SetCursorPos(ImVec2(right_x, origin.y));
        begin_child("set_r", C, false);
        audio->draw(m, t);
        end_child();
        right_bottom = ImGui::GetCursorPosY();
        right = true;
    }
    bool added = false, hotkeys_drawn = false;
    // Stacks the remaining panels under audio in the order of the list. A hidden panel is skipped
    // without leaving a gap, so with no multitap to show, SYSTEM moves up into the place of the
    // input panel.
    for (const char* const* id = ids; id && *id; ++id) {
        if (std::strcmp(*id, "video") == 0 || std::strcmp(*id, "audio") == 0) continue;
        const bool hk = std::strcmp(*id, "hotkeys") == 0;
        if (hk && !is_psx(m)) continue;
        const LauncherPanel* row = launcher_find_panel(ids, *id, m);
        // Only rows of column 1 belong here; the hotkeys are let through although their row names
        // another column.
        if (!row || !(row->column == 1 || hk)) continue;
        if (right) {
            char child[48];
            std::snprintf(child, sizeof child, "set_r_%s", *id);
            // Each panel starts one gap below the previous one, and right_bottom then moves down
            // to its end. The cursor must be set anew each time, since a finished child returns it
            // to the left edge of the page.
            ImGui::SetCursorPos(ImVec2(right_x, right_bottom + G));
            begin_child(child, C, false);
            row->draw(m, t);
            end_child();
            right_bottom = ImGui::GetCursorPosY();
        } else {
            row->draw(m, t);
        }
        added = true;
        if (hk) hotkeys_drawn = true;
    }
    // Moves below the taller column, so what follows does not run into either of them.
    if (added && right) ImGui::SetCursorPos(ImVec2(origin.x, std::max(left_bottom, right_bottom) + G));
    // If the loop did not draw the hotkeys, they follow here across the full width; the flag
    // prevents drawing them twice.
    if (!hotkeys_drawn)
        if (const LauncherPanel* hk = launcher_find_panel(ids, "hotkeys", m)) hk->draw(m, t);
    ImGui::PopStyleColor();
}

// ---- SYSTEM ----

void launcher_draw_system_panel(LauncherModel* m, const Theme& t) {
    if (!m) return;
    launcher_section_header("SYSTEM");
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14, 8));
    const float x0 = ImGui::GetCursorPosX();
    // Lowers the text to the middle of the 34 px button row. The same amount is taken off again
    // before Browse, or the button would sit lower than its row: with a 16 px font, 9 down and 9
    // up.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (34.0f - ImGui::GetFontSize()) / 2);
    ImGui::TextColored(col(t.text_muted), "BIOS");
    ImGui::SameLine(0, t.space_m);
    const float path_x = ImGui::GetCursorPosX();
    const float right = ImGui::GetWindowContentRegionMax().x;
    const bool set = m->settings.bios_path[0] != '\0';
    char shown[192];
    // The path gets what is left after the 96 px button and a gap, but at least 50 px in a narrow
    // panel.
    launcher_ellipsize_left(set ? m->settings.bios_path : "OpenBIOS",
                            std::max(50.0f, right - path_x - 96.0f - t.space_s), shown, sizeof shown);
    ImGui::TextColored(col(set ? t.text : t.text_muted), "%s", shown);
    ImGui::SameLine(right - 96.0f);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - (34.0f - ImGui::GetFontSize()) / 2);
    if (ui_button("Browse##bios", 96.0f, 34.0f)) pick_bios_file(m, "Select BIOS file", 0);
    ImGui::SetCursorPosX(path_x);
    // `set` was read before the button, so BeginDisabled and EndDisabled stay paired even though
    // the press empties the BIOS path in between.
    if (!set) ImGui::BeginDisabled();
    if (ui_button("Use OpenBIOS", 0.0f, 34.0f)) bios_select(m, "");
    if (!set) ImGui::EndDisabled();
    ui_item_tooltip_delayed(set ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected.");
    (void)x0;
    // The check's verdict, and the reason a picked file was turned down.
    if (m->bios_message[0]) {
        ImGui::SetCursorPosX(path_x);
        ImGui::PushTextWrapPos(right);
        ImGui::PushStyleColor(ImGuiCol_Text, col(bios_message_warns(m) ? t.bad : t.text_muted));
        ImGui::TextWrapped("%s", m->bios_message);
        ui_record_last_item(m->bios_message);
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
    }
    if (m->fmv_optimize) {
        ImGui::Dummy(ImVec2(0, 14));
        ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
        ImGui::TextWrapped(
            "Train this PC on the intro FMV, then rebuild with profile-guided optimization. Safe for rollback netplay "
            "\xE2\x80\x94 each peer may optimize independently.");
        ImGui::PopStyleColor();
        ImGui::Dummy(ImVec2(0, 8));
        // Needs a disc with a known size and no running job. The value is kept in one variable for
        // the button, the disabling and the tooltip, because the press itself may start a job.
        const bool ok = m->media_path_set && std::strcmp(m->media_size_text, "--") != 0 && !m->job_running;
        if (!ok) ImGui::BeginDisabled();
        if (ui_button("Optimize FMV Playback", 0.0f, 34.0f)) model_request_pgo(m);
        if (!ok) ImGui::EndDisabled();
        ui_item_tooltip_delayed(ok ? "Instrument \xE2\x86\x92 play intro (~3 min) \xE2\x86\x92 rebuild with PGO. Uses "
                                     "existing generated C (no setup wizard)."
                                   : (m->job_running ? "A build job is already running."
                                                     : "Select a disc image first."));
    }
    ImGui::PopStyleVar();
}

// ---- HOTKEYS ----

uint32_t launcher_hotkey_mask(const LauncherModel* m) {
    // One bit per action. 0x7FF shows the first eleven, 0 to 10; 0xC391 has bits 0, 4, 7, 8, 9, 14
    // and 15 set, so the PSX table has seven rows.
    if (!m || !m->profile) return 0x7FF;
    return is_psx(m) ? 0xC391 : 0x7FF;
}

void launcher_draw_hotkeys(LauncherModel* m, const Theme& t) {
    if (!m) return;
    launcher_section_header("HOTKEYS");
    const uint32_t mask = launcher_hotkey_mask(m);
    // The widest label among the visible actions; all buttons start 16 px after it, so they line
    // up within each column.
    float L = 0;
    for (int i = 0; i < 16; ++i)
        if (mask & (1u << i)) L = std::max(L, ImGui::CalcTextSize(label_hotkey_action(i)).x);
    // One column for each full 280 px, from one to three: 600 px gives two.
    const int columns = std::clamp(static_cast<int>(ImGui::GetContentRegionAvail().x / 280.0f), 1, 3);
    // EndTable may be called only after BeginTable returned true, so a clipped table leaves here.
    if (!ImGui::BeginTable("hk", columns)) return;
    for (int i = 0; i < 16; ++i) {
        if (!(mask & (1u << i))) continue;
        ImGui::TableNextColumn();
        ImGui::PushID(i);
        const float x = ImGui::GetCursorPosX();
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(col(t.text_muted), "%s", label_hotkey_action(i));
        ImGui::SameLine(x + L + 16.0f);
        // Fixed before the button, because a press starts the capture: testing the model again for
        // PopStyleColor could pop a colour that was not pushed.
        const bool armed = m->hotkey_key_capture && m->hotkey_key_index == i;
        char label[64];
        std::snprintf(label, sizeof label, "%s##hk%d",
                      armed ? "[ press... ]" : (m->hotkey_key_labels[i][0] ? m->hotkey_key_labels[i] : "(unbound)"), i);
        if (armed) ImGui::PushStyleColor(ImGuiCol_Button, col(t.accent));
        if (ui_button(label, 130.0f)) capture_begin_hotkey_key(m, i);
        char record[48];
        std::snprintf(record, sizeof record, "hotkey:%s", label_hotkey_action(i));
        ui_record_last_item(record);
        if (armed) ImGui::PopStyleColor();
        ImGui::PopID();
    }
    ImGui::EndTable();
}

// ---- assist tools ----

namespace {

const char* action_name(const LauncherModel* m, int i) {
    // Falls back to "?" when there are no names, the index is past the count or the entry is null,
    // so callers need no check of their own.
    return m->host_action_names && i < m->hotkey_pad_count && m->host_action_names[i] ? m->host_action_names[i] : "?";
}

void key_name(int32_t code, char* out, size_t size) {
    // Codes of 0 and below mean no key; a code SDL has no name for is shown as "(unbound)" too.
    const char* n = code > 0 ? SDL_GetScancodeName(static_cast<SDL_Scancode>(code)) : "";
    text_copy(out, size, n && n[0] ? n : "(unbound)");
}

// One binding's capture button: the waiting text while it listens, else
// the bound key or button; recorded as "<action>/<where>".
void chord_button(LauncherModel* m, int i, bool pad, const char* waiting, const char* id, const char* where) {
    // The capture state is shared by all shortcut buttons, so the slot and the key-or-pad side
    // must both match; otherwise both cells of a row would show the waiting text.
    const bool armed = m->capture_active && m->capture_hotkey && m->capture_pad == pad && m->capture_slot == i;
    char text[96], label[128];
    if (armed) text_copy(text, sizeof text, waiting);
    else if (pad) pad_code_label(m->settings.hotkey_pad[i], text, sizeof text);
    else key_name(m->settings.hotkey_key[i], text, sizeof text);
    std::snprintf(label, sizeof label, "%s##%s%d", text, id, i);
    if (ui_button(label, 170.0f)) capture_begin_hotkey_chord(m, i, pad);
    // The buffer is used again for the recorded name only after the button has been drawn with the
    // first text.
    std::snprintf(label, sizeof label, "%s/%s", action_name(m, i), where);
    ui_record_last_item(label);
}

}  // namespace

void launcher_draw_assist_tools(LauncherModel* m, const Theme& t) {
    if (!m) return;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, col(t.panel));
    begin_child("assist_tools_page", 0.0f, true);
    launcher_section_header("ASSIST TOOLS / CHEATS");
    if (checkbox("Enable Assist Tools / Cheats", m->settings.assist_tools != 0))
        m->settings.assist_tools = m->settings.assist_tools ? 0 : 1;
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
    ImGui::TextWrapped("This optional host mode enables game-specific convenience features. The game window should "
                       "disclose when it is active.");
    ImGui::PopStyleColor();
    // Without a real range there is no speed to choose, and the slider is left out.
    if (m->ff_speed_min < m->ff_speed_max) {
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::TextColored(col(t.link), "FAST-FORWARD SPEED");
        ImGui::TextColored(col(t.text_muted), "Target emulation speed while Fast-forward is held or latched.");
        ImGui::SetNextItemWidth(360.0f);
        // The slider works on a copy, and the setting is written only when it reports a change, so
        // merely showing the page does not alter it.
        int v = m->settings.ff_speed;
        if (ImGui::SliderInt("##assist_fast_forward_speed", &v, m->ff_speed_min, m->ff_speed_max, "%dx"))
            m->settings.ff_speed = v;
    }
    if (m->hotkeys_offered) {
        ImGui::Dummy(ImVec2(0, 8));
        // A row limit of 0 asks for all actions.
        launcher_draw_assist_binds(m, t, "assist_binds", 0, true);
    }
    end_child();
    ImGui::PopStyleColor();
}

void launcher_draw_assist_binds(LauncherModel* m, const Theme& t, const char* table_id, int row_limit,
                                bool show_reset) {
    if (!m || !m->hotkeys_offered || m->hotkey_pad_count <= 0 || !m->host_action_names) return;
    // Zero, a negative limit or one beyond the count means all rows: with 6 actions, 0 and 9 both
    // give 6, while 4 gives 4.
    const int rows = row_limit <= 0 || row_limit >= m->hotkey_pad_count ? m->hotkey_pad_count : row_limit;
    ImGui::TextColored(col(t.link), "HOST SHORTCUTS");
    ImGui::TextColored(col(t.text_muted), "Press a controller button or chord.");
    ImGui::PushStyleColor(ImGuiCol_TableHeaderBg, col(t.panel_raised));
    ImGui::PushStyleColor(ImGuiCol_TableRowBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_TableRowBgAlt, ImVec4(t.frame.r, t.frame.g, t.frame.b, t.frame.a * 0.5f));
    if (ImGui::BeginTable(table_id, 3, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg)) {
        ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthFixed, 150.0f);
        ImGui::TableSetupColumn("Keyboard", ImGuiTableColumnFlags_WidthFixed, 180.0f);
        ImGui::TableSetupColumn("Controller", ImGuiTableColumnFlags_WidthFixed, 180.0f);
        ImGui::TableHeadersRow();
        for (int i = 0; i < rows; ++i) {
            ImGui::TableNextRow();
            // Scopes the row's widgets by action; the ids "key" and "pad" then keep its two
            // buttons apart.
            ImGui::PushID(i);
            ImGui::TableSetColumnIndex(0);
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(action_name(m, i));
            ImGui::TableSetColumnIndex(1);
            chord_button(m, i, false, "[ press a key... ]", "key", "Keyboard");
            ImGui::TableSetColumnIndex(2);
            chord_button(m, i, true, "[ press a button... ]", "pad", "Controller");
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    // Outside the table's condition, because the three colours were pushed whether or not the
    // table opened.
    ImGui::PopStyleColor(3);
    if (show_reset && ui_button("Reset Host Shortcuts")) model_restore_hotkeys(m);
    if (m->capture_active && m->capture_hotkey) ImGui::TextColored(col(t.bad), "Listening... (Esc cancels)");
}

void launcher_draw_assist_binds_compact(LauncherModel* m, const Theme& t) {
    if (!m || !m->hotkeys_offered || !m->host_action_names) return;
    ImGui::TextColored(col(t.link), "HOST SHORTCUTS");
    ImGui::SameLine();
    ImGui::TextColored(col(t.text_muted), "(button chords supported)");
    // The first two actions at most; with a count of 0 no table is begun and only the heading
    // remains.
    const int rows = std::min(2, m->hotkey_pad_count);
    if (rows > 0 && ImGui::BeginTable("controller_assist_binds", 2, ImGuiTableFlags_SizingStretchSame)) {
        for (int i = 0; i < rows; ++i) {
            ImGui::TableNextColumn();
            ImGui::PushID(i);
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(action_name(m, i));
            ImGui::SameLine(0, 8);
            // Controller side only. It starts the same capture as the full table, while the id
            // "cpad" and the name "Compact" keep this button distinct from the one there.
            chord_button(m, i, true, "[ button... ]", "cpad", "Compact");
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    if (m->capture_active && m->capture_hotkey) ImGui::TextColored(col(t.bad), "Listening... (Esc cancels)");
}
