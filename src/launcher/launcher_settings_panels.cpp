// The settings page's DISPLAY, AUDIO (with LOCALIZATION) and INPUT
// bodies. Each row edits one field of the working settings through one
// settings operation and shows it through that operation's label; a row
// appears only while the host offers it.
#include <algorithm>
#include <cstdio>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_settings_ops.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_window.h"

namespace {

// A value button after its row label (column 0: right after the label).
// The tests find it by the row's label.
bool value_row(const char* row, const char* value, float width, const Theme& t, float column = 0.0f,
               bool enabled = true) {
    // label_then_control leaves the cursor on the same line, so the button drawn next follows the
    // label.
    label_then_control(row, t, column);
    // ImGui shows only the part before "##" but hashes the whole string as the button's id. The
    // row name therefore keeps two rows with the same value, say "Off", apart. The id also changes
    // whenever the value does. Text beyond 191 bytes is cut.
    char label[192];
    std::snprintf(label, sizeof label, "%s##%s", value, row);
    // BeginDisabled greys the button and blocks its clicks. It must be matched by EndDisabled
    // under the same condition, or the rows below would be disabled too.
    if (!enabled) ImGui::BeginDisabled();
    // A narrow column keeps the button inside its panel.
    const bool pressed = ui_button(label, std::min(width, std::max(60.0f, ImGui::GetContentRegionAvail().x)), 30.0f);
    if (!enabled) ImGui::EndDisabled();
    // ui_button has already recorded this rectangle under "value##row". This second record gives
    // it the row name, which stays the same when the value changes.
    ui_record_last_item(row);
    return pressed && enabled;
}

// Returns true only in the frame of a click. The checkbox edits a local copy that is then dropped,
// so the caller has to toggle the model; the next frame draws the box from the model again. Any
// non-zero value counts as on.
bool check_row(const char* row, const char* id, int value, const Theme& t, float column = 0.0f) {
    label_then_control(row, t, column);
    bool on = value != 0;
    const bool changed = ImGui::Checkbox(id, &on);
    ui_record_last_item(row);
    return changed;
}

// A muted word after a row's control saying how far its choice reaches,
// with the whole story on hover; below the row where the column is too
// narrow to hold it beside the control.
void row_note(const char* note, const char* detail, const Theme& t) {
    // The content region is given relative to the window, while item rectangles are in screen
    // coordinates, so the window position is added before comparing the two.
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    // Reads the rectangle of the last item, so call this straight after the row's control. With a
    // control ending at 400, a gap of 8 and a note 90 wide, the note needs 498 and stays on the
    // line if the right edge is at 498 or more.
    if (ImGui::GetItemRectMax().x + t.space_s + ImGui::CalcTextSize(note).x <= right) {
        ImGui::SameLine(0.0f, t.space_s);
        ImGui::AlignTextToFramePadding();
    }
    ImGui::TextColored(ImVec4(t.text_muted.r, t.text_muted.g, t.text_muted.b, t.text_muted.a), "%s", note);
    ui_record_last_item(note);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", detail);
}

// The host keeps neither choice past the coming run: the vsync mode is not
// taken back at all, the volume only into the running game.
const char* const kVsyncDetail =
    "Not applied by this build: the game window takes its vertical sync from\n"
    "vsync under [video] in settings.toml (\"on\", \"off\" or \"adaptive\"),\n"
    "whatever this row shows.";
const char* const kVolumeDetail =
    "The game's master volume for the coming run.\n"
    "It is not saved: the next start is back at 100%.";

}  // namespace

// One offered feature is enough. The window scale and fullscreen rows are drawn without asking any
// of these flags, so they do not count here, and neither does the audio quality flag. A null model
// offers nothing.
bool launcher_video_features_offered(const LauncherModel* m) {
    return m && (m->offers_window_size || m->offers_renderer || m->offers_supersampling || m->offers_antialiasing ||
                 m->offers_texture_filter || m->offers_screen_model || m->offers_fmv_filter ||
                 m->offers_frame_interpolation || m->offers_skip_fmv || m->offers_perspective_textures ||
                 m->offers_rewind || m->offers_vsync);
}

// Draws and handles the rows in one pass. A row's label is read before its press is applied, so
// the button shows a new value from the next frame on. The tooltip calls look at the last drawn
// item and must stay directly behind their row.
void launcher_draw_video_settings(LauncherModel* m, const Theme& t) {
    if (!m) return;
    launcher_section_header("DISPLAY");
    // Window size and window scale exclude each other: a host that offers sizes gets the size row,
    // any other host the scale row.
    if (m->offers_window_size) {
        if (value_row("Window size", label_window_size(m), 150, t)) model_cycle_window_width(m);
    } else if (value_row("Window scale", label_window_scale(m), 120, t)) {
        model_cycle_window_scale(m);
    }
    if (m->offers_renderer && value_row("Renderer", label_renderer(m), 220, t)) model_cycle_renderer(m);
    if (m->offers_supersampling) {
        if (value_row("Supersampling", label_supersampling(m), 120, t)) model_cycle_supersampling(m);
        ui_item_tooltip_delayed(
            "Internal-resolution SSAA.\nOffline: full software/GL supersampling.\nNetplay (OpenGL): present quality "
            "via GPU FBO;\nCPU VRAM authority stays at 1x for snaps/digests.");
    }
    if (value_row("Fullscreen", label_fullscreen(m), 120, t)) model_cycle_fullscreen(m);
    if (m->offers_texture_filter && value_row("Texture filtering", label_texture_filter(m), 120, t))
        model_toggle_texture_filter(m);
    if (m->offers_antialiasing && value_row("Antialiasing", label_antialiasing(m), 90, t)) model_cycle_antialiasing(m);
    if (m->offers_fmv_filter) {
        // With antialiasing offered and set to 0, the FMV row is greyed out and shows "Nearest"
        // whatever filter is stored. The stored filter is not touched, so it shows again once
        // antialiasing is turned back on.
        const bool hard = m->offers_antialiasing && m->settings.antialiasing == 0;
        if (value_row("FMV filtering", hard ? "Nearest" : label_fmv_filter(m), 120, t, 0.0f, !hard))
            model_cycle_fmv_filter(m);
        // This reaches the greyed button because the delayed tooltip also accepts hovering over
        // disabled items.
        if (hard) ui_item_tooltip_delayed("Antialiasing is off, so video is presented with hard pixels.");
    }
    // (The shader preset row belongs to hosts that offer presets.)
    if (m->offers_perspective_textures) {
        if (check_row("Perspective textures", "##persptex", m->settings.perspective_texturing, t))
            model_toggle_perspective(m);
        // A plain hover test, so this tooltip appears at once instead of after the half second
        // that the delayed ones wait.
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("Interpolates textures with perspective, which stops large floors and walls from warping "
                              "as the camera moves.\n\nApplied only to polygons the runtime can prove came from the "
                              "3D pipeline, so 2D art and menus are left alone.");
    }
    if (m->offers_screen_model && value_row("Screen model", label_crt_filter(m), 220, t)) model_cycle_crt_filter(m);
    // With renderer 0 both interpolation rows are hidden, but the stored setting is left as it is.
    if (m->offers_frame_interpolation && m->settings.renderer != 0) {
        if (check_row("Frame interpolation", "##fi", m->settings.frame_interpolation, t)) model_toggle_frame_interp(m);
        // The setting is read again after the checkbox was handled, so the target row follows a
        // toggle within the same frame.
        if (m->settings.frame_interpolation && value_row("Presentation target", label_interp_fps(m), 150, t))
            model_cycle_interp_fps(m);
    }
    if (m->offers_vsync) {
        if (value_row("VSync", label_vsync(m), 120, t)) model_cycle_vsync(m);
        ui_item_tooltip_delayed(kVsyncDetail);
        // The note is an item of its own and has its own hover test, so the explanation shows over
        // the button and over the note alike.
        row_note("not applied", kVsyncDetail, t);
    }
    if (m->offers_skip_fmv && check_row("Skip FMVs", "##skipfmv", m->settings.auto_skip_fmv, t))
        model_toggle_auto_skip_fmv(m);
    if (m->offers_rewind) {
        if (check_row("Rewind", "##rewind_enabled", m->settings.rewind, t)) model_toggle_rewind(m);
        ui_item_tooltip_delayed("Rewind the last few seconds of play (F8, or Select+R3).\nOff by default: it keeps "
                                "whole-machine snapshots in memory,\nwhich costs hundreds of MB and a capture every few "
                                "frames.\nTurning it off frees that immediately.");
        // Read after the toggle above, so both rows below follow it in the same frame. They are
        // disabled rather than hidden, which keeps the page from jumping.
        const bool on = m->settings.rewind != 0;
        if (value_row("Rewind buffer", label_rewind_depth(m), 100, t, 0.0f, on)) model_cycle_rewind_depth(m);
        ui_item_tooltip_delayed("How many local rewind snapshots to keep (50 / 100 / 150 / 200).\nEach one is a few MB "
                                "of machine state.\nTakes effect on the next launch.");
        if (value_row("Rewind interval", label_rewind_interval(m), 100, t, 0.0f, on)) model_cycle_rewind_interval(m);
        ui_item_tooltip_delayed("Frames between rewind snapshots (1 / 4 / 8 / 12 / 15).\nFMV still densifies toward 4 "
                                "when this is sparser.\nTakes effect on the next launch.");
    }
}

void launcher_draw_audio_settings(LauncherModel* m, const Theme& t) {
    if (!m) return;
    launcher_section_header("AUDIO");
    // The shared control column starts 18 pixels after the widest measured label: widths of 80 and
    // 120 give 138. Volume and Language use the same column without being measured, so a longer
    // row name added here must join the measurement.
    float x = ImGui::CalcTextSize("Sample rate").x;
    if (m->offers_audio_quality) x = std::max(x, ImGui::CalcTextSize("High-quality SPU").x);
    x += 18.0f;
    if (value_row("Sample rate", label_sample_rate(m), 120, t, x)) model_cycle_sample_rate(m);
    label_then_control("Volume", t, x);
    // percent_stepper writes this only on a press (-5 or 5), so it has to start at 0. Keeping the
    // volume in range is left to model_adjust_volume.
    int delta = 0;
    percent_stepper("vol", m->settings.volume, "%", &delta);
    // The last item here is the stepper's "+" button, so that is the rectangle recorded as
    // "Volume", and the note below is placed after it.
    ui_record_last_item("Volume");
    if (delta) model_adjust_volume(m, delta);
    row_note("this run only", kVolumeDetail, t);
    // (An output-device list belongs to hosts that hand one over.)
    if (m->offers_audio_quality && check_row("High-quality SPU", "##spuhq", m->settings.spu_hq, t, x))
        model_toggle_spu_hq(m);
    // Both the name table and a positive count are needed; without them the heading is left out
    // together with its row.
    if (m->language_names && m->language_count > 0) {
        ImGui::Dummy(ImVec2(0, 6));
        launcher_section_header("LOCALIZATION");
        if (value_row("Language", label_language(m), 140, t, x)) model_cycle_language(m);
    }
}

void panel_input(LauncherModel* m, const Theme& t) {
    if (!m) return;
    if (!ui_begin_child_auto_height("input", 0.0f)) {
        // ImGui wants EndChild even when BeginChild returned false, and the begin helper has
        // already pushed an id that has to be popped.
        ui_end_child_auto_height();
        return;
    }
    launcher_section_header("INPUT");
    // Kept for the second row, which adds a gap above itself only when this one was drawn.
    const bool tap_row = model_multitap_visible(m);
    if (tap_row) {
        // Works on a copy like check_row: the click is passed on as a toggle and the copy is
        // dropped.
        bool on = model_multitap(m);
        if (ImGui::Checkbox("Multitap", &on)) model_toggle_multitap(m);
        ui_record_last_item("Multitap");
        // HoveredIdTimer, from ImGui's internal context, counts the seconds the current item has
        // been hovered, so the tooltip waits half a second.
        if (ImGui::IsItemHovered() && ImGui::GetCurrentContext()->HoveredIdTimer >= 0.5f) {
            ImGui::BeginTooltip();
            ImGui::PushTextWrapPos(320.0f);
            ImGui::TextUnformatted("Enable SCPH-1070 multitap for 3+ player seats. Off limits Play Local to two native "
                                   "controller ports. Netplay lobbies with 3 or more players always use multitap.");
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
    }
    if (model_multitap_analog_visible(m)) {
        if (tap_row) ImGui::Dummy(ImVec2(0, t.space_s));
        bool on = model_multitap_analog(m);
        if (ImGui::Checkbox("Multitap analog (hack)", &on)) model_toggle_multitap_analog(m);
        ui_record_last_item("Multitap analog (hack)");
        if (ImGui::IsItemHovered() && ImGui::GetCurrentContext()->HoveredIdTimer >= 0.5f) {
            ImGui::BeginTooltip();
            ImGui::PushTextWrapPos(320.0f);
            ImGui::TextUnformatted("Allow DualShock sticks on multitap tap seats (not faithful \xE2\x80\x94 many titles "
                                   "expect digital taps). Saved to game.toml / settings. Netplay hosts can enforce "
                                   "this for the lobby.");
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
    }
    // Measures the rows drawn above and stores the height that the panel gets in the next frame.
    ui_end_child_auto_height();
}
