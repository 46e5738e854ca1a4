// The main window in its least form: the backdrop, the game's title, the
// page row, the dashboard's disc and BIOS lines with their verdicts, and
// Play. The full pages and navigation replace it.
#include <cstdio>

#include <imgui.h>

#include "launcher/launcher_controller_page.h"
#include "launcher/launcher_ops_ui.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_selection.h"
#include "launcher/launcher_ui.h"

namespace {

ImVec4 col(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

const char* const kPageNames[kPageCount] = {"Dashboard", "Settings", "Controller", "Lobby",
                                            "Mods",      "Assist tools", "Credits"};

// Why Play is not possible yet, for its tooltip.
const char* play_blocker(const LauncherModel* m) {
    if (!m->media_path_set) return "Choose a disc image first.";
    if (m->media_size_text[0] == '-') return "The disc image cannot be read.";
    if (m->profile && m->profile->disc_based && (m->disc_info.status == 0 || m->disc_info.status == 3))
        return "The disc image is not usable.";
    if (m->bios_required && !m->bios_ok) return "A verified BIOS is needed.";
    if (m->job_running) return "Wait for the running job to finish.";
    return nullptr;
}

void dashboard(LauncherModel* m, const Theme& t) {
    ImGui::TextColored(col(t.text_muted), "%s", m->media_noun ? m->media_noun : "Disc");
    ImGui::SameLine(140.0f);
    const bool disc_ok = m->media_path_set && m->media_size_text[0] != '-' &&
                         (!m->profile || !m->profile->disc_based || (m->disc_info.status == 1 || m->disc_info.status == 2));
    draw_verdict_mark(disc_ok);
    ImGui::SameLine();
    ImGui::TextUnformatted(m->media_display_name);
    if (m->media_path_set) {
        ImGui::SameLine();
        ImGui::TextColored(col(t.text_muted), "%s", m->media_size_text);
    }
    ImGui::TextColored(col(t.text_muted), "BIOS");
    ImGui::SameLine(140.0f);
    draw_verdict_mark(m->bios_ok || !m->bios_required);
    ImGui::SameLine();
    ImGui::TextUnformatted(m->bios_message[0] ? m->bios_message : (m->bios_ok ? "Verified" : "Not verified"));
    launcher_draw_disc_selection(m, t, 320.0f);
    ImGui::Dummy(ImVec2(0, t.space_l));

    const char* blocker = play_blocker(m);
    ImGui::PushStyleColor(ImGuiCol_Button, col(t.accent));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, col(t.accent_dark));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, col(t.accent_dark));
    ImGui::PushStyleColor(ImGuiCol_Text, col(t.white));
    if (blocker) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.45f);
    const bool play = ui_button("Play", 220.0f, t.metric_6);
    if (blocker) ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    if (blocker) ui_item_tooltip_delayed(blocker);
    if (play && model_bios_needs_generate(m)) m->generate_prompt = true;
    else if (play && !blocker && model_can_play(m) && patch_prepare_for_play(m)) m->exit_code = 1;
    ImGui::SameLine();
    if (ui_button("Quit", 120.0f, t.metric_6)) m->exit_code = 2;
}

// "New" on a path that already holds a file: the old card's saves would be
// gone, so the player says yes first.
void card_overwrite_prompt(LauncherModel* m, const Theme& t) {
    const char* id = "Replace memory card?";
    if (!m->card_overwrite_prompt) return;
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    ImGui::SetNextWindowSize(ImVec2(460.0f, 0.0f));
    if (!ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) return;
    ImGui::TextWrapped("%s already exists.", m->card_overwrite_path);
    ImGui::TextWrapped("Replace it with a new, empty memory card? The saves on it will be lost.");
    ImGui::Dummy(ImVec2(0, t.space_s));
    if (ui_button("Replace", 120.0f)) {
        model_confirm_create_card(m);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ui_button("Cancel", 120.0f) || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
        model_cancel_create_card(m);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace

void launcher_draw_main_window(LauncherModel* m, const Theme* theme, float window_width) {
    (void)window_width;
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
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    if (!m) {
        ImGui::End();
        return;
    }
    ImGui::TextUnformatted(m->title ? m->title : "Unknown Game");
    if (m->game_region && m->game_region[0]) {
        ImGui::SameLine();
        ImGui::TextColored(col(t.text_muted), "%s", m->game_region);
    }
    ImGui::Separator();
    for (int page : {0, 1, 2, 5, 6}) {
        if (page) ImGui::SameLine();
        const bool current = m->view == page;
        if (current) ImGui::PushStyleColor(ImGuiCol_Button, col(t.frame_hover));
        if (ui_button(kPageNames[page])) launcher_set_page(m, page);
        if (current) ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(0, t.space_s));
    if (m->view == 0) {
        dashboard(m, t);
    } else if (m->view == 1) {
        launcher_draw_settings_page(m, t);
    } else if (m->view == 2) {
        launcher_draw_controller_config(m, &t);
    } else {
        ImGui::TextUnformatted(kPageNames[m->view]);
        ImGui::TextColored(col(t.text_muted), "Nothing to set here yet.");
    }
    card_overwrite_prompt(m, t);
    launcher_draw_bios_switch_prompt(m, t);
    launcher_draw_bios_not_ready_prompt(m, t);
    ImGui::End();
}
