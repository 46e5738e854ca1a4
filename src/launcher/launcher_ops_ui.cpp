// The settings bodies, the disc selection and the BIOS switch popups. Every
// control goes through one settings operation and shows its value through
// that operation's label.
#include "launcher/launcher_ops_ui.h"

#include <imgui.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_selection.h"
#include "launcher/launcher_ui.h"

namespace {

// The escaped bytes are the UTF-8 ellipsis, so the label does not depend on the encoding of the
// source file.
constexpr const char* kGenerateLabel = "Generate & rebuild\xE2\x80\xA6";

ImVec4 col(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The common frame of both BIOS popups: opened by name while the flag is
// set, centred when it first appears, sized to its content, no close button.
bool begin_bios_popup(const char* name, bool flag, float wrap) {
    if (!flag) return false;
    // OpenPopup is issued only while the popup is closed, so one request opens it once instead of
    // asking again every frame.
    if (!ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    // On false nothing has been pushed, so the caller must return without end_bios_popup; on true
    // the caller owes exactly one call to it.
    if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings))
        return false;
    // The wrap position is window-local, so the cursor's x is added: with the cursor at 8 and wrap
    // at 420, lines break at 428.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    return true;
}

// Paths and messages go through "%s", so a percent sign in a file name is printed and never read
// as a format. The message block takes up space only when bios_message holds text.
void bios_popup_body(const LauncherModel* m, const Theme& t, const char* body, const char* selection) {
    ImGui::TextWrapped("%s", body);
    ui_record_last_item(body);
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
    ImGui::TextWrapped("%s", selection);
    ImGui::PopStyleColor();
    if (m->bios_message[0]) {
        ImGui::Dummy(ImVec2(0, 6));
        ImGui::PushStyleColor(ImGuiCol_Text, col(t.bad));
        ImGui::TextWrapped("%s", m->bios_message);
        ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(0, 12));
}

// The blocker is fetched once, so BeginDisabled and EndDisabled pair up and the tooltip shows the
// same reason that greyed the button. A press counts only without a blocker.
bool generate_button(const LauncherModel* m) {
    const char* blocker = bios_popup_generate_blocker(m);
    if (blocker) ImGui::BeginDisabled();
    const bool pressed = ui_button(kGenerateLabel, 200.0f, 32.0f);
    if (blocker) ImGui::EndDisabled();
    ui_item_tooltip_delayed(blocker);
    return pressed && !blocker;
}

// The flag must be read after the buttons ran: a press that cleared it then closes the popup in
// the same frame. The wrap position is popped before EndPopup because it belongs to the popup's
// window.
void end_bios_popup(bool flag) {
    ImGui::PopTextWrapPos();
    if (!flag) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

void launcher_draw_disc_selection(LauncherModel* m, const Theme& t, float width) {
    if (!m || disc_set_count(m) < 2) return;
    ImGui::TextColored(col(t.text_muted), "Disc Selection");
    ImGui::Dummy(ImVec2(0, 4));
    // A negative index means no disc is current: the preview is empty and no row is marked. The
    // value is held for the whole frame, so after a pick the mark moves on the next one.
    const int current = disc_set_current(m);
    ImGui::SetNextItemWidth(width);
    if (ImGui::BeginCombo("##disc_selection", current >= 0 ? disc_set_label(m, current) : "")) {
        for (int i = 0; i < disc_set_count(m); ++i) {
            const bool selected = i == current;
            if (ImGui::Selectable(disc_set_label(m, i), selected)) disc_set_select(m, i);
            if (selected) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    ImGui::Dummy(ImVec2(0, 10));
}

const char* bios_popup_generate_blocker(const LauncherModel* m) {
    if (!m) return "Generate is unavailable (project/SDK not found).";
    // Either callback is enough. A missing callback is reported before a missing disc, so with
    // neither present the user reads the project text first.
    const bool callback = m->generate || m->extra_action;
    const bool media = m->media_path_set && m->media_path[0];
    if (callback && media) return nullptr;
    if (!callback)
        return "Generate is unavailable (project/SDK not found).\nLaunch from Tovrin, or run the game from its source "
               "tree (src/current).";
    return "Select a disc image first";
}

void launcher_draw_bios_switch_prompt(LauncherModel* m, const Theme& t) {
    if (!m || !begin_bios_popup("Switch BIOS?", m->bios_switch_prompt, 420.0f)) return;
    // The 32 spare bytes leave room for the 10 characters of "Selected: " and the terminator;
    // snprintf cuts whatever is longer.
    char selection[kLauncherPathBytes + 32];
    std::snprintf(selection, sizeof selection, "Selected: %s",
                  m->pending_bios_path[0] ? m->pending_bios_path : "OpenBIOS");
    bios_popup_body(m, t,
                    "This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its "
                    "BIOS C and rebuild the game binary with your current disc and toolchain. OpenBIOS switches never "
                    "need this \xE2\x80\x94 press Use OpenBIOS instead.",
                    selection);
    if (generate_button(m)) bios_switch_confirm(m);
    ImGui::SameLine();
    if (ui_button("Use OpenBIOS", 130.0f, 32.0f)) {
        // The pending switch is dropped first, then the empty path is selected, which the launcher
        // shows as OpenBIOS.
        bios_switch_cancel(m);
        bios_select(m, "");
    }
    ImGui::SameLine();
    if (ui_button("Cancel", 100.0f, 32.0f)) bios_switch_cancel(m);
    end_bios_popup(m->bios_switch_prompt);
}

void launcher_draw_bios_not_ready_prompt(LauncherModel* m, const Theme& t) {
    if (!m || !begin_bios_popup("BIOS not ready to Play", m->generate_prompt, 440.0f)) return;
    char selection[kLauncherPathBytes + 32];
    std::snprintf(selection, sizeof selection, "Current selection: %s",
                  m->settings.bios_path[0] ? m->settings.bios_path : "OpenBIOS");
    bios_popup_body(m, t,
                    "The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same disc "
                    "and toolchain), switch to OpenBIOS to Play without rebuilding, or cancel and keep the current "
                    "selection.",
                    selection);
    // While a job runs, the press is ignored and the flag stays set, so the popup remains open.
    // Otherwise the flag is cleared before the job starts, and end_bios_popup closes the popup
    // this frame.
    if (generate_button(m) && !m->job_running) {
        m->generate_prompt = false;
        job_start_prepare(m);
    }
    ImGui::SameLine();
    if (ui_button("Use OpenBIOS", 130.0f, 32.0f)) {
        m->generate_prompt = false;
        bios_select(m, "");
    }
    ImGui::SameLine();
    // Cancel clears only the request; settings.bios_path keeps the retail choice.
    if (ui_button("Cancel", 100.0f, 32.0f)) m->generate_prompt = false;
    end_bios_popup(m->generate_prompt);
}
