// The settings bodies, the disc selection and the BIOS switch popups. Every
// control goes through one settings operation and shows its value through
// that operation's label.
#include "launcher/launcher_ops_ui.h"

#include <imgui.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_selection.h"
#include "launcher/launcher_settings_ops.h"
#include "launcher/launcher_ui.h"

namespace {

constexpr float kLabelColumn = 180.0f;
constexpr const char* kGenerateLabel = "Generate & rebuild\xE2\x80\xA6";

ImVec4 col(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

void section(const char* title, const Theme& t) {
    ImGui::TextColored(col(t.accent), "%s", title);
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, t.space_s * 0.5f));
}

// A value button: its text is the value; `id` keeps rows that show the
// same value apart.
bool value_button(const char* row, const char* value, const char* id, float width, const Theme& t,
                  bool enabled = true) {
    label_then_control(row, t, kLabelColumn);
    char label[160];
    std::snprintf(label, sizeof label, "%s##%s", value, id);
    if (!enabled) ImGui::BeginDisabled();
    const bool pressed = ui_button(label, width, 30.0f);
    if (!enabled) ImGui::EndDisabled();
    return pressed && enabled;
}

bool check_row(const char* row, const char* id, int value, const Theme& t) {
    label_then_control(row, t, kLabelColumn);
    bool on = value != 0;
    return ImGui::Checkbox(id, &on);
}

// The common frame of both BIOS popups: opened by name while the flag is
// set, centred when it first appears, sized to its content, no close button.
bool begin_bios_popup(const char* name, bool flag, float wrap) {
    if (!flag) return false;
    if (!ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings))
        return false;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    return true;
}

void bios_popup_body(const LauncherModel* m, const Theme& t, const char* body, const char* selection) {
    ImGui::TextWrapped("%s", body);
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

bool generate_button(const LauncherModel* m) {
    const char* blocker = bios_popup_generate_blocker(m);
    if (blocker) ImGui::BeginDisabled();
    const bool pressed = ui_button(kGenerateLabel, 200.0f, 32.0f);
    if (blocker) ImGui::EndDisabled();
    ui_item_tooltip_delayed(blocker);
    return pressed && !blocker;
}

void end_bios_popup(bool flag) {
    ImGui::PopTextWrapPos();
    if (!flag) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

void launcher_draw_video_settings(LauncherModel* m, const Theme& t) {
    if (!m) return;
    section("DISPLAY", t);
    if (m->offers_window_size) {
        if (value_button("Window size", label_window_size(m), "winsize", 150, t)) model_cycle_window_width(m);
    } else if (value_button("Window scale", label_window_scale(m), "winscale", 120, t)) {
        model_cycle_window_scale(m);
    }
    if (m->offers_renderer && value_button("Renderer", label_renderer(m), "renderer", 220, t)) model_cycle_renderer(m);
    if (m->offers_supersampling) {
        if (value_button("Supersampling", label_supersampling(m), "ssaa", 120, t)) model_cycle_supersampling(m);
        ui_item_tooltip_delayed(
            "Internal-resolution SSAA.\nOffline: full software/GL supersampling.\nNetplay (OpenGL): present quality "
            "via GPU FBO;\nCPU VRAM authority stays at 1x for snaps/digests.");
    }
    if (value_button("Fullscreen", label_fullscreen(m), "fullscreen", 120, t)) model_cycle_fullscreen(m);
    if (m->offers_texture_filter &&
        value_button("Texture filtering", label_texture_filter(m), "texfilter", 120, t))
        model_toggle_texture_filter(m);
    if (m->offers_antialiasing && value_button("Antialiasing", label_antialiasing(m), "aa", 90, t))
        model_cycle_antialiasing(m);
    if (m->offers_fmv_filter) {
        const bool hard = m->offers_antialiasing && m->settings.antialiasing == 0;
        if (value_button("FMV filtering", hard ? "Nearest" : label_fmv_filter(m), "fmvfilter", 120, t, !hard))
            model_cycle_fmv_filter(m);
        if (hard) ui_item_tooltip_delayed("Antialiasing is off, so video is presented with hard pixels.");
    }
    if (m->offers_perspective_textures && check_row("Perspective textures", "##persptex",
                                                    m->settings.perspective_texturing, t))
        model_toggle_perspective(m);
    if (m->offers_screen_model && value_button("Screen model", label_crt_filter(m), "crt", 220, t))
        model_cycle_crt_filter(m);
    if (m->offers_frame_interpolation && m->settings.renderer != 0) {
        if (check_row("Frame interpolation", "##fi", m->settings.frame_interpolation, t)) model_toggle_frame_interp(m);
        if (m->settings.frame_interpolation &&
            value_button("Presentation target", label_interp_fps(m), "fifps", 150, t))
            model_cycle_interp_fps(m);
    }
    if (m->offers_vsync) {
        if (value_button("VSync", label_vsync(m), "vsync", 120, t)) model_cycle_vsync(m);
        ui_item_tooltip_delayed(
            "On: the swap waits for the panel \xE2\x80\x94 no tearing.\nOff: swap immediately \xE2\x80\x94 lowest "
            "display latency, may tear.\nAdaptive: vsync while the game keeps up, immediate when it drops below the "
            "refresh rate.\n\nThe runtime still paces frames to the console's own rate either way, so Off does not "
            "run the game fast.");
    }
    if (m->offers_skip_fmv && check_row("Skip FMVs", "##skipfmv", m->settings.auto_skip_fmv, t))
        model_toggle_auto_skip_fmv(m);
    if (m->offers_rewind) {
        if (check_row("Rewind", "##rewind_enabled", m->settings.rewind, t)) model_toggle_rewind(m);
        const bool on = m->settings.rewind != 0;
        if (value_button("Rewind buffer", label_rewind_depth(m), "rwdepth", 100, t, on)) model_cycle_rewind_depth(m);
        if (value_button("Rewind interval", label_rewind_interval(m), "rwint", 100, t, on))
            model_cycle_rewind_interval(m);
    }
}

void launcher_draw_audio_settings(LauncherModel* m, const Theme& t) {
    if (!m) return;
    section("AUDIO", t);
    if (value_button("Sample rate", label_sample_rate(m), "rate", 120, t)) model_cycle_sample_rate(m);
    label_then_control("Volume", t, kLabelColumn);
    int delta = 0;
    percent_stepper("vol", m->settings.volume, "%", &delta);
    if (delta) model_adjust_volume(m, delta);
    if (m->offers_audio_quality && check_row("High-quality SPU", "##spuhq", m->settings.spu_hq, t))
        model_toggle_spu_hq(m);
    if (m->language_names && m->language_count > 0) {
        ImGui::Dummy(ImVec2(0, 6));
        section("LOCALIZATION", t);
        if (value_button("Language", label_language(m), "lang", 140, t)) model_cycle_language(m);
    }
}

void launcher_draw_settings_page(LauncherModel* m, const Theme& t) {
    ImGui::BeginChild("disp", ImVec2(430.0f, 0.0f));
    launcher_draw_video_settings(m, t);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("audio", ImVec2(0.0f, 0.0f));
    launcher_draw_audio_settings(m, t);
    ImGui::EndChild();
}

void launcher_draw_disc_selection(LauncherModel* m, const Theme& t, float width) {
    if (!m || disc_set_count(m) < 2) return;
    ImGui::TextColored(col(t.text_muted), "Disc Selection");
    ImGui::Dummy(ImVec2(0, 4));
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
    char selection[600];
    std::snprintf(selection, sizeof selection, "Selected: %s",
                  m->pending_bios_path[0] ? m->pending_bios_path : "OpenBIOS");
    bios_popup_body(m, t,
                    "This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its "
                    "BIOS C and rebuild the game binary with your current disc and toolchain. OpenBIOS switches never "
                    "need this \xE2\x80\x94 use Use OpenBIOS instead.",
                    selection);
    if (generate_button(m)) bios_switch_confirm(m);
    ImGui::SameLine();
    if (ui_button("Use OpenBIOS", 130.0f, 32.0f)) {
        bios_switch_cancel(m);
        bios_select(m, "");
    }
    ImGui::SameLine();
    if (ui_button("Cancel", 100.0f, 32.0f)) bios_switch_cancel(m);
    end_bios_popup(m->bios_switch_prompt);
}

void launcher_draw_bios_not_ready_prompt(LauncherModel* m, const Theme& t) {
    if (!m || !begin_bios_popup("BIOS not ready to Play", m->generate_prompt, 440.0f)) return;
    char selection[600];
    std::snprintf(selection, sizeof selection, "Current selection: %s",
                  m->settings.bios_path[0] ? m->settings.bios_path : "OpenBIOS");
    bios_popup_body(m, t,
                    "The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same disc "
                    "and toolchain), switch to OpenBIOS to Play without rebuilding, or cancel and keep the current "
                    "selection.",
                    selection);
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
    if (ui_button("Cancel", 100.0f, 32.0f)) m->generate_prompt = false;
    end_bios_popup(m->generate_prompt);
}
