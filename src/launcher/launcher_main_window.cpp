// The launcher's one full-viewport window: the header with the game's
// title, the navigation row, the page body, the footer with Play, and
// every modal popup (setup wizard, built-in file browser, confirmations).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <imgui.h>

#include "launcher/launcher_controller_page.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_ops_ui.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_picker.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_selection.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_window.h"
#include "platform/file_read.h"

namespace {

ImVec4 col(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
// ImGui::GetColorU32 also multiplies by the style's current alpha, so a pushed
// ImGuiStyleVar_Alpha, as in launcher_play_button, dims what is drawn with this colour on top of
// alpha_scale.
ImU32 u32(const ThemeColor& c, float alpha_scale = 1.0f) {
    return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a * alpha_scale));
}

// kFooterH is used twice in launcher_draw_main_window: the page body leaves this height free, and
// the footer is then drawn with it. The nav sizes are also used to work out right-aligned
// positions in navigation().
constexpr float kNavW = 110.0f, kNavH = 34.0f, kNavGap = 6.0f, kFooterH = 92.0f;

// A disc card's value the disc's header was read for and does not hold.
constexpr const char* kNoneOnDisc = "none on the disc";

// The header's region: the disc's, from the probe the disc card shows;
// where the disc names none, the one game.toml gives, said to be that.
std::string header_region(const LauncherModel* m) {
    // The probe's region counts only while a disc path is set and the text is not empty; otherwise
    // the choice falls through to the game description. With neither, the empty string tells
    // header() to print the console name alone.
    if (m->media_path_set && m->disc_info.region[0]) return m->disc_info.region;
    if (m->game_region && m->game_region[0]) return std::string(m->game_region) + " (game.toml)";
    return {};
}

// The keyboard's way back: Backspace (outside a text field, with no popup
// open) returns to the dashboard from any other page, as "< Back" does. A
// field being edited keeps its Backspace.
void keyboard_back(LauncherModel* m) {
    if (m->view == 0 || ImGui::GetIO().WantTextInput) return;
    // With these two flags the null id is ignored and the test covers any popup at any level of
    // the popup stack.
    if (ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) return;
    // The false turns key repeat off, so holding Backspace down counts as one press.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false)) launcher_set_page(m, 0);
}

void navigation(LauncherModel* m, float header_top) {
    const float right = ImGui::GetWindowContentRegionMax().x;
    // The cursor goes back up beside the title, which is already drawn; header() puts it back
    // below afterwards.
    ImGui::SetCursorPosY(header_top + 6.0f);
    if (m->view != 0) {
        ImGui::SetCursorPosX(right - kNavW);
        if (m->view == 3 && m->netplay_available) {
            // 170 px are kept for the name button, so that "< Back" stays at the right edge. With
            // right = 1000 the name button starts at 714 and ends at 884 if it fills its room, and
            // after the 6 px gap "< Back" runs from 890 to 1000.
            ImGui::SetCursorPosX(right - kNavW - kNavGap - 170.0f);
            lobby_player_name_button(m);
            ImGui::SameLine(0, kNavGap);
        }
        if (ui_button("< Back", kNavW, kNavH)) launcher_set_page(m, 0);
        return;
    }
    // "Assist Tools" and "Credits" belong to hosts that offer them; this
    // one offers neither (the automation's "view:" still reaches them).
    const int optional = m->mods_api ? 1 : 0;
    // The row is right-aligned by counting its buttons first. With right = 1000 and mods on offer
    // it is 2 * 110 + 6 = 226 wide, so Settings starts at 774 and Mods at 890; without mods
    // Settings itself starts at 890.
    ImGui::SetCursorPosX(right - ((optional + 1) * kNavW + optional * kNavGap));
    // The page numbers passed here are the case labels in body(), so the two must change together.
    if (ui_button("Settings", kNavW, kNavH)) launcher_set_page(m, 1);
    if (m->mods_api) {
        ImGui::SameLine(0, kNavGap);
        if (ui_button("Mods", kNavW, kNavH)) launcher_set_page(m, 4);
    }
}

void header(LauncherModel* m, const Theme& t) {
    // Taken before the title moves the cursor, so that navigation() can line its buttons up with
    // the top of the title.
    const float top = ImGui::GetCursorPosY();
    ImGui::BeginGroup();
    ImGui::SetWindowFontScale(1.55f);
    ImGui::TextUnformatted(m->title ? m->title : "Unknown Game");
    // The font scale belongs to the window and stays until changed; without this reset the rest of
    // the header would be drawn enlarged too.
    ImGui::SetWindowFontScale(1.0f);
    if (m->console_name && m->console_name[0]) {
        // The region the disc card shows, from the same probe; where the
        // disc names none, the game description's, said to be that.
        const std::string region = header_region(m);
        // The brackets make "  " + region a std::string first; console_name is a plain pointer and
        // could not be added to a literal directly.
        const std::string line = region.empty() ? std::string(m->console_name) : m->console_name + ("  " + region);
        ImGui::TextColored(col(t.text_muted), "%s", line.c_str());
        ui_record_last_item(line.c_str());
    }
    ImGui::EndGroup();
    // Saved below the title group because navigation() moves the cursor freely; restoring it makes
    // the divider's place depend on the title block and not on which buttons were drawn.
    const ImVec2 after = ImVec2(ImGui::GetCursorPosX(), ImGui::GetCursorPosY());
    navigation(m, top);
    ImGui::SetCursorPos(after);
    ImGui::Dummy(ImVec2(0, 8.0f));

    // The divider: a bar fading to the right with a glow over its left half.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The four colours go clockwise from the top left corner, so both left corners get 0.9 and
    // both right corners 0.15, which gives the fade.
    dl->AddRectFilledMultiColor(p, ImVec2(p.x + w, p.y + 2), u32(t.link, 0.9f), u32(t.link, 0.15f),
                                u32(t.link, 0.15f), u32(t.link, 0.9f));
    launcher_draw_glow(dl, p, ImVec2(p.x + w / 2, p.y + 2), 0.0f, t.link, 0.5f, 3);
    // Draw list calls take no room in the layout, so this reserves the bar's 2 px and a 12 px gap
    // below it.
    ImGui::Dummy(ImVec2(w, 2 + 12.0f));
}

void body(LauncherModel* m, const Theme& t, float window_width) {
    // A view number without a case leaves the body empty; the header and footer are still drawn
    // around it.
    switch (m->view) {
        case 0: launcher_draw_dashboard(m, t, window_width); break;
        case 1: launcher_draw_settings_page(m, t); break;
        case 2:
            // The controller page is found by name among the profile's panels for page 2. When the
            // lookup gives nothing, the page stays blank.
            if (const LauncherPanel* p = launcher_find_panel(launcher_page_panels(m->profile, 2), "controller_config", m))
                p->draw(m, t);
            break;
        case 3: lobby_list_page(m, t); break;
        case 4: launcher_draw_mods_page(m, t); break;
        case 5: launcher_draw_assist_tools(m, t); break;
        case 6:
            if (ui_begin_child_auto_height("credits_page", 0.0f)) {
                launcher_section_header("CREDITS");
                ImGui::PushStyleColor(ImGuiCol_Text, col(t.text));
                ImGui::TextWrapped("Credits have not been supplied for this title.");
                ImGui::PopStyleColor();
            }
            // Called whether or not the begin call returned true, unlike EndPopup further down,
            // which belongs inside its if.
            ui_end_child_auto_height();
            break;
        default: break;
    }
}

void confirmations(LauncherModel* m, const Theme& t) {
    if (ui_begin_modal("Optimize FMV Playback?", m->pgo_prompt, 0)) {
        // The wrap position is an x coordinate in the window, not a width, so the cursor's own x
        // is added to get a 460 px column.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460.0f);
        ImGui::TextUnformatted(
            "This will rebuild an instrumented binary, run the intro FMV in PGO training mode (video window open "
            "\xE2\x80\x94 do not close or interact with it), then rebuild the game with those profiles. Existing "
            "generated C is reused; the setup wizard is not run.");
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::TextColored(col(t.bad), "Expect several minutes. Keep this launcher open until training finishes, "
                                       "then the optimized binary relaunches.");
        ImGui::Dummy(ImVec2(0, 6));
        ImGui::TextColored(col(t.text_muted),
                           "Each peer may run this independently for rollback netplay. Digests must still match.");
        ImGui::PopTextWrapPos();
        ImGui::Dummy(ImVec2(0, 12));
        if (ui_button("Start training", 160, 32)) {
            job_start_pgo(m);
            m->pgo_prompt = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        // ImGui shows only the part before "##" but hashes the whole label into the button's id.
        if (ui_button("Cancel##pgo", 100, 32)) {
            model_clear_pgo_prompt(m);
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }

    BrowserState& b = browser_state();
    // An embedded browser gets no popup from here; only the free-standing one is wrapped in a
    // modal.
    if (b.open && !b.embedded) {
        // Titled as the picker that opened it; one id whatever the title.
        const std::string title = std::string(b.title) + "###builtin_browser";
        // This points into title, which therefore has to stay alive until the last use of id in
        // this block.
        const char* id = title.c_str();
        // The popup follows b.open: if ImGui closes it while the flag is still set, the next frame
        // opens it again. The test keeps OpenPopup from being called on every frame.
        if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        // The 0.5 pivot puts the popup's centre, not its corner, on the viewport's centre.
        // ImGuiCond_Always repeats this each frame, so it stays centred when the viewport or the
        // popup's own height changes.
        ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                                ImVec2(0.5f, 0.5f));
        // A height of 0 lets ImGui fit the window to its content, while the width stays at 720.
        ImGui::SetNextWindowSize(ImVec2(720, 0));
        if (ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings)) {
            browser_draw(m, t, true);
            ImGui::EndPopup();
        }
    }

    if (ui_begin_modal("Skip the launcher on boot?", m->skip_confirm_open, 0)) {
        ui_text_wrapped_at_spaces(
            "The launcher will no longer appear - the game boots straight in. To see it again, start the game with "
            "--launcher, or set skip_launcher = false under [launcher] in settings.toml.",
            460.0f);
        ImGui::Dummy(ImVec2(0, t.space_s));
        if (ui_button("Cancel##skip", 120)) {
            m->skip_confirm_open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ui_button("Skip on Boot", 140)) {
            // The setting changes only on this button; Cancel closes the question and leaves
            // skip_launcher as it was.
            m->settings.skip_launcher = 1;
            m->skip_confirm_open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }

    if (ui_begin_modal("Restore default settings?", m->restore_defaults_prompt, 0)) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460.0f);
        ImGui::TextUnformatted("This resets display, audio, controller, and launcher choices. Your selected ROM, "
                               "SRAM, and save states are not changed.");
        ImGui::PopTextWrapPos();
        ImGui::Dummy(ImVec2(0, t.space_s));
        if (ui_button("Cancel##restore", 120)) {
            m->restore_defaults_prompt = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ui_button("Restore Defaults", 150)) {
            model_restore_defaults(m);
            m->restore_defaults_prompt = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

// "New" on a path that already holds a file: the old card's saves would be
// gone, so the player says yes first.
void card_overwrite_prompt(LauncherModel* m, const Theme& t) {
    const char* id = "Replace memory card?";
    if (!m->card_overwrite_prompt) return;
    // While the flag is set, a popup that ImGui has closed is opened again here, so
    // CloseCurrentPopup alone does not end the question.
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    ImGui::SetNextWindowSize(ImVec2(460.0f, 0.0f));
    // Returning here skips EndPopup on purpose: ImGui allows that call only after a begin that
    // returned true.
    if (!ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) return;
    ImGui::TextWrapped("%s already exists.", m->card_overwrite_path);
    ImGui::TextWrapped("Replace it with a new, empty memory card? The saves on it will be lost.");
    ImGui::Dummy(ImVec2(0, t.space_s));
    if (ui_button("Replace", 120.0f)) {
        model_confirm_create_card(m);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    // Escape takes the same path as the Cancel button, so the model hears of the refusal either
    // way.
    if (ui_button("Cancel", 120.0f) || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
        model_cancel_create_card(m);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// A card "New" did not make: what stands at the name and why, until OK.
void card_failure_box(LauncherModel* m, const Theme& t) {
    const char* id = "Memory Card Not Made";
    if (!m->card_failure_open) return;
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    ImGui::SetNextWindowSize(ImVec2(460.0f, 0.0f));
    if (!ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) return;
    // The text goes through "%s" because TextWrapped takes a printf format, and a percent sign
    // inside the message would otherwise be read as a conversion.
    ImGui::TextWrapped("%s", m->card_failure_text);
    ui_record_last_item(m->card_failure_text);
    ImGui::Dummy(ImVec2(0, t.space_s));
    if (ui_button("OK##card_failure", 120.0f) || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
        // The flag has to be cleared together with the popup; otherwise the OpenPopup above would
        // bring the box back on the next frame.
        m->card_failure_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace

// ---- shared helpers ----

void launcher_section_header(const char* text) {
    const Theme& t = *launcher_current_theme();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float fh = ImGui::GetFontSize();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The accent bar is 3 px wide and scales in height with the font, from 12% to 90% of its size;
    // the text starts 10 px in, 7 px clear of the bar.
    dl->AddRectFilled(ImVec2(p.x, p.y + 0.12f * fh), ImVec2(p.x + 3, p.y + 0.9f * fh), u32(t.link), 1.5f);
    float x = p.x + 10.0f;
    const ImU32 c = u32(t.link);
    // The text is drawn one character at a time because the 2.2 px of letter spacing is added by
    // hand. A null or empty text leaves just the bar.
    for (const char* s = text; s && *s;) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so next moves past them. An em
        // dash (E2 80 94) is thus measured and drawn as one piece of three bytes.
        const char* next = s + 1;
        while (*next && (static_cast<unsigned char>(*next) & 0xC0) == 0x80) ++next;
        dl->AddText(ImVec2(x, p.y), c, s, next);
        x += ImGui::CalcTextSize(s, next).x + 2.2f;
        s = next;
    }
    // Reserves the width the loop reached, including the spacing after the last character, since
    // AddText does not move the layout cursor.
    ImGui::Dummy(ImVec2(x - p.x, fh));
}

// Shortens from the left, so the end of a path, where the file name is, stays readable. The result
// is written to out and out is returned, so it lives as long as the caller's buffer; with no
// buffer an empty literal is returned.
const char* launcher_ellipsize_left(const char* text, float max_width, char* out, size_t out_size) {
    if (!out || out_size == 0) return "";
    const char* src = text ? text : "";
    if (ImGui::CalcTextSize(src).x <= max_width) {
        text_copy(out, out_size, src);
        return out;
    }
    char trial[320];
    const size_t len = std::strlen(src);
    // Cuts grow from one byte, so the first trial that fits keeps the longest tail.
    // "/games/disc.cue" is tried as "…games/disc.cue", then "…ames/disc.cue", and so on. The uncut
    // text was already measured above, which is why 0 is not tried.
    for (size_t cut = 1; cut < len; ++cut) {
        if ((static_cast<unsigned char>(src[cut]) & 0xC0) == 0x80) continue;  // whole characters only
        std::snprintf(trial, sizeof trial, "\xE2\x80\xA6%s", src + cut);
        if (ImGui::CalcTextSize(trial).x <= max_width) {
            text_copy(out, out_size, trial);
            return out;
        }
    }
    // Reached when not even the last character fits beside the ellipsis; the lone ellipsis is not
    // measured against max_width.
    text_copy(out, out_size, "\xE2\x80\xA6");
    return out;
}

// Stacks filled rectangles from the widest to the narrowest, so their alpha adds up towards the
// shape. With 3 rings and intensity 0.5 they reach out 6, 4 and 2 px at alpha 0.017, 0.033 and
// 0.05, times the colour's own alpha. The inside is covered as well, which is why
// launcher_play_button draws its face afterwards.
void launcher_draw_glow(ImDrawList* dl, ImVec2 min, ImVec2 max, float rounding, const ThemeColor& c,
                        float intensity, int rings) {
    if (!dl || rings < 1) return;
    int k = 1;
    for (int n = rings; n >= 1; --n, ++k) {
        const float g = 2.0f * n;
        const float a = intensity * 0.1f * static_cast<float>(k) / static_cast<float>(rings) * c.a;
        // The corner radius grows with the ring, which keeps the rounded corners concentric.
        dl->AddRectFilled(ImVec2(min.x - g, min.y - g), ImVec2(max.x + g, max.y + g),
                          ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, std::min(1.0f, a))), rounding + g);
    }
}

void launcher_checklist_row(const char* label, const char* value, const Theme& t, bool show_mark, bool pass) {
    // The caller must have begun a table with at least three columns: label, value and mark.
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::TextColored(col(t.text_muted), "%s", label);
    ImGui::TableSetColumnIndex(1);
    ImGui::TextUnformatted(value);
    ui_record_last_item(value);
    ImGui::TableSetColumnIndex(2);
    // Without a mark, pass is ignored and an empty item is placed instead, so the item recorded
    // under the label below is the one in this column and not the value's text.
    if (show_mark) draw_verdict_mark(pass);
    else ImGui::Dummy(ImVec2(0, 0));
    ui_record_last_item(label);
}

// An invisible button handles the input and the look is drawn by hand over its rectangle. A
// disabled button still takes its place and reports hover and focus, but never returns true.
bool launcher_play_button(const char* id, const char* label, ImVec2 size, bool enabled) {
    const Theme& t = *launcher_current_theme();
    // Every colour below goes through GetColorU32, so this one push dims glow, face, frame and
    // label together. The pop at the end must keep the same condition.
    if (!enabled) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.45f);
    // The button call stands before && enabled so that the item is submitted in either state; the
    // other way round, a disabled button would be skipped and the queries below would describe the
    // previous item.
    const bool pressed = ImGui::InvisibleButton(id, size) && enabled;
    const bool hovered = ImGui::IsItemHovered();
    const bool focused = ImGui::IsItemFocused();
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    launcher_draw_glow(dl, a, b, t.radius_s, t.accent, hovered ? 1.6f : 1.0f, 6);
    // The top corners take accent and the bottom ones accent_dark, for a gradient from top to
    // bottom.
    dl->AddRectFilledMultiColor(a, b, u32(t.accent), u32(t.accent), u32(t.accent_dark), u32(t.accent_dark));
    dl->AddRect(a, b, u32(t.accent, hovered ? 0.9f : 0.5f), t.radius_s, 0, 1.0f);
    // The focus ring lies 2 px outside the face, and a theme without a stroke width gets 2 px.
    if (focused)
        dl->AddRect(ImVec2(a.x - 2, a.y - 2), ImVec2(b.x + 2, b.y + 2), u32(t.focus), t.radius_s, 0,
                    t.focus_stroke > 0 ? t.focus_stroke : 2.0f);
    const ImVec2 ts = ImGui::CalcTextSize(label);
    // The triangle is 11 px wide, then 10 px of gap, then the text; the 21 in the label's position
    // is their sum. With a 200 px button and a 40 px label the content is 61 px, leaving 69.5 px
    // on each side.
    const float content = 11.0f + 10.0f + ts.x;
    const float x = a.x + (size.x - content) / 2, cy = (a.y + b.y) / 2;
    dl->AddTriangleFilled(ImVec2(x, cy - 6.05f), ImVec2(x, cy + 6.05f), ImVec2(x + 11, cy), u32(t.white));
    dl->AddText(ImVec2(x + 21, cy - ts.y / 2), u32(t.white), label);
    if (!enabled) ImGui::PopStyleVar();
    return pressed;
}

void launcher_draw_disc_verdict(LauncherModel* m, const Theme& t, float width) {
    if (!m) return;
    const char* line;
    ImVec4 c;
    const int status = m->disc_info.status;
    // A disc whose file is not there is not a disc that failed a check:
    // the player is told which file to look for.
    const bool missing = m->media_path_set && !media_file_opens(m->media_path);
    // What is there in place of a disc image file (a pipe, a folder) is said
    // for what it is: "not found" would send the player looking for it.
    const std::string what = missing ? platform_not_regular_reason(m->media_path) : std::string();
    // The reason is compared by its wording, so this text must match what
    // platform_not_regular_reason returns for an absent file. An empty reason also counts as not
    // there.
    const bool not_there = what.empty() || what == "does not exist";
    // Declared outside the branches because line may point into it until the text is drawn.
    char missing_line[kLauncherPathBytes + 32];
    // The order matters: a missing file is reported before the status is looked at, so an earlier
    // probe result does not decide the wording. A status other than 1, 2 or 3, such as the 0 of a
    // cleared disc_info, ends as "Disc not recognized".
    if (!m->media_path_set) {
        line = "No disc selected";
        c = col(t.text_muted);
    } else if (missing) {
        // Keeps what follows the last separator: "/games/disc.cue" is shown as "disc.cue", and the
        // tooltip below gives the full path.
        const char* name = m->media_path;
        for (const char* p = m->media_path; *p; ++p)
            if (*p == '/' || *p == '\\') name = p + 1;
        if (not_there)
            std::snprintf(missing_line, sizeof missing_line, "Disc not found: %s", name);
        else
            std::snprintf(missing_line, sizeof missing_line, "Not a disc image file: %s is %s", name, what.c_str());
        line = missing_line;
        c = col(t.bad);
    } else if (status == 1) {
        line = "Disc verified";
        c = col(t.ok);
    } else if (status == 2) {
        line = "Disc verified (warnings)";
        c = col(t.bad);
    } else if (status == 3) {
        line = "Disc verification failed";
        c = ImVec4(0.945f, 0.322f, 0.322f, 1.0f);
    } else {
        line = "Disc not recognized";
        c = col(t.bad);
    }
    const float icon = 1.35f * ImGui::GetFontSize();
    const float tw = ImGui::CalcTextSize(line).x;
    // Centres icon, 6 px gap and text as one group. With width 300, an icon of 27 and a text of
    // 107 the group is 140 wide and moves 80 px right. A group wider than the column gives a
    // negative shift and stays at the left edge.
    const float shift = (width - (icon + 6 + tw)) / 2;
    const float x0 = ImGui::GetCursorPosX();
    if (shift > 0) ImGui::SetCursorPosX(x0 + shift);
    // With no disc chosen, a blank of the icon's size takes the mark's place, so the centring
    // worked out above still holds.
    if (!m->media_path_set) ImGui::Dummy(ImVec2(icon, icon));
    else draw_verdict_mark(status == 1);
    ImGui::SameLine(0, 6);
    ImGui::TextColored(c, "%s", line);
    ui_record_last_item(line);
    if (missing && ImGui::IsItemHovered()) {
        if (not_there)
            ImGui::SetTooltip("Not found:\n%s", m->media_path);
        else
            ImGui::SetTooltip("%s:\n%s", what.c_str(), m->media_path);
    }
    ImGui::Dummy(ImVec2(0, 8));

    launcher_draw_disc_selection(m, t, width);

    const bool chosen = m->media_path_set;
    if (ImGui::BeginTable("verdict_checklist", 3, ImGuiTableFlags_SizingStretchProp, ImVec2(width, 0))) {
        // 76 px, or the longest label where the font is larger.
        ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed,
                                std::max(76.0f, ImGui::CalcTextSize("ISO header").x + 8.0f));
        ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("m", ImGuiTableColumnFlags_WidthFixed, 28);
        const LauncherDiscInfo& d = m->disc_info;
        // A disc that names no serial or region is not wrong for it: the
        // row says what the disc holds (none, when its header was read;
        // unknown, when it could not be) and carries no mark either way.
        const char* none = d.found ? kNoneOnDisc : "unknown";
        // The pass argument can be a plain true because the mark is shown only when the disc gave
        // a value.
        launcher_checklist_row("Serial", !chosen ? "\xE2\x80\x94" : d.id[0] ? d.id : none, t, chosen && d.id[0], true);
        launcher_checklist_row("Region", !chosen ? "\xE2\x80\x94" : d.region[0] ? d.region : none, t,
                               chosen && d.region[0], true);
        // A missing file is tested before d.found, so "OK" needs both the file and a header that
        // was read. Unlike the two rows above, this one carries a mark whenever a disc is chosen.
        const char* header = !chosen ? "\xE2\x80\x94" : missing ? "Not found" : d.found ? "OK" : "Mismatch";
        launcher_checklist_row("ISO header", header, t, chosen, d.found != 0 && !missing);
        ImGui::EndTable();
    }
}

// ---- the window ----

void launcher_draw_main_window(LauncherModel* m, const Theme* theme, float window_width) {
    const Theme& t = theme ? *theme : *launcher_current_theme();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    launcher_draw_backdrop(vp->Pos, vp->Size);
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    // The window is the whole viewport: the backdrop shows through, no frame.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##launcher", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    // Begin has already read these styles for this window; popping them now keeps the square,
    // frameless, transparent look from spreading to the popups drawn later.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    if (!m) {
        // ImGui wants End after every Begin, so the early return needs its own call.
        ImGui::End();
        return;
    }
    header(m, t);

    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    // The body takes what the footer leaves, but at least 80 px: 600 px available gives 508, while
    // 150 would give 58 and is raised to 80, which pushes the footer further down.
    ImGui::BeginChild("body", ImVec2(0, std::max(80.0f, ImGui::GetContentRegionAvail().y - kFooterH)), false);
    body(m, t, window_width);
    ImGui::EndChild();
    // Popped after the body, so child regions begun inside the pages get the transparent
    // background too.
    ImGui::PopStyleColor();

    launcher_draw_footer(m, t, kFooterH);
    // The prompts are drawn after EndChild, in the launcher window itself. ImGui derives a popup's
    // id from the current window, so opening and beginning one must both happen at this level.
    launcher_draw_setup_wizard(m, t);
    confirmations(m, t);
    card_overwrite_prompt(m, t);
    card_failure_box(m, t);
    launcher_draw_bios_switch_prompt(m, t);
    launcher_draw_bios_not_ready_prompt(m, t);
    lobby_popups(m, t);
    // Runs last, so a popup opened earlier in this frame already blocks it. The body has been
    // drawn by then, and the change of page shows on the next frame.
    keyboard_back(m);
    ImGui::End();
}
