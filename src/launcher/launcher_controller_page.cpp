/*
 * Draws one player's gamepad settings with ImGui and turns numeric pad codes into readable text.
 * Each frame is built from the LauncherModel, and a press either changes its settings directly or
 * calls a helper on it. A cell of the binding table only arms a capture; later frames read the
 * model's capture fields back to mark the waiting cell and show the prompt. The rename text and
 * the time of the last save press are kept here between frames, one of each for all players.
 */
#include "launcher/launcher_controller_page.h"

#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_bindings.h"
#include "launcher/launcher_pads.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_settings_ops.h"
#include "launcher/launcher_ui.h"

namespace {

ImVec4 col(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The binding table's rows, column by column: D-pad and left stick; face
// buttons and right stick; shoulders, Start, Select and the stick clicks.
constexpr int kTable[8][3] = {{0, 6, 8},   {1, 5, 9},   {2, 7, 10},  {3, 4, 11},
                              {16, 20, 14}, {17, 21, 15}, {18, 22, 12}, {19, 23, 13}};

// Filled from the pad's label when the rename popup is opened, then edited in place by the popup
// frame after frame.
char g_rename[64];
// Starts far enough below zero that the 2.5 second notice cannot show at start-up: at time 0 the
// difference is already 10.
double g_saved_at = -10.0;

// Falls back to "?" when there is no profile or the index lies outside its slots, so callers may
// loop past the slot count.
const char* input_label(const LauncherModel* m, int input) {
    if (m->profile && m->profile->slots && input >= 0 && input < m->profile->slot_count)
        return m->profile->slots[input].label;
    return "?";
}

// Arms a pad capture; a pad still held when it is armed is waited for.
void arm(LauncherModel* m, int p, bool walk, int input) {
    // Both flags are cleared before the begin call, so nothing is left over from an earlier
    // capture and whatever that call sets survives.
    m->capture_walk = false;
    m->capture_wait_release = false;
    if (walk) capture_begin_walk(m);
    else capture_begin_pad(m, input);
    // Tested after the begin call, because only an active capture has anything to wait for.
    // Instance 0 counts as no pad. Without the wait, a button still held from before could be
    // taken as the new binding.
    if (m->capture_active && m->pad_instance[p] != 0 && !pad_is_idle(static_cast<uint32_t>(m->pad_instance[p])))
        m->capture_wait_release = true;
}

}  // namespace

// Gives SDL's button names the pad's own wording where they differ, so "leftshoulder" reads "l1";
// other names pass through, and a number SDL does not know reads "button". The strings are
// constants, not to be freed by the caller. SDL reports the triggers as axes, so they have no case
// here.
const char* pad_button_short_name(int button) {
    const char* n = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
    if (!n) return "button";
    if (std::strcmp(n, "back") == 0) return "select";
    if (std::strcmp(n, "leftstick") == 0) return "l3";
    if (std::strcmp(n, "rightstick") == 0) return "r3";
    if (std::strcmp(n, "leftshoulder") == 0) return "l1";
    if (std::strcmp(n, "rightshoulder") == 0) return "r1";
    return n;
}

// The code's range tells its kind: 1 to 99 is a button plus one, 100 to 999 an axis with a
// direction, and 1000 upwards a mask of buttons held together. Zero and negative codes keep the
// "(unbound)" text. Long results are cut to fit, and the buffer is terminated whenever its size is
// not zero.
void pad_code_label(int code, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    char text[96] = "(unbound)";
    if (code >= 1 && code <= 99) {
        std::snprintf(text, sizeof text, "%s", pad_button_short_name(code - 1));
    } else if (code >= 100 && code <= 999) {
        // Each axis takes two codes, even for minus and odd for plus: 102 gives (102 - 100) / 2 =
        // 1 and "lefty-", 103 the same axis and "lefty+".
        const char* n = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>((code - 100) / 2));
        std::snprintf(text, sizeof text, "%s%c", n ? n : "axis", (code & 1) ? '+' : '-');
    } else if (code >= 1000) {
        // Bit i stands for button i: 1003 leaves mask 3, bits 0 and 1, and reads "a + b". Code
        // 1000 leaves an empty mask and stays "(unbound)".
        const unsigned mask = static_cast<unsigned>(code - 1000);
        std::string joined;
        for (int i = 0; i < 32; ++i)
            if (mask & (1u << i)) joined += (joined.empty() ? "" : " + ") + std::string(pad_button_short_name(i));
        if (!joined.empty()) std::snprintf(text, sizeof text, "%s", joined.c_str());
    }
    std::snprintf(buffer, size, "%s", text);
}

// Why a keyboard player's Analog cannot be chosen.
constexpr const char* kKeyboardAnalogTip =
    "A keyboard player plays digital (D-Pad): the keyboard has no sticks.\n"
    "The ls_* and rs_* keys of keybinds.ini move the sticks of a gamepad player in Analog mode.";

// Two buttons act as one switch, with the current mode in the accent colour. For a keyboard player
// the shown mode is overridden without writing to the settings, so the stored choice is still
// there when a gamepad is chosen again.
void launcher_draw_pad_mode_selector(LauncherModel* m, const Theme* theme, int player, float width) {
    if (!m || !theme || player < 0 || player >= kLauncherPlayers) return;
    const Theme& t = *theme;
    static const struct {
        const char* label;
        int value;
    } kChoices[2] = {{"Analog", 1}, {"D-Pad", 2}};
    // The 4 pixels taken off are the gap pushed as item spacing below: a width of 204 gives two
    // buttons of 100.
    const float w = (width - 4.0f) / 2.0f;
    ImGui::PushID("pad_mode");
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4.0f, ImGui::GetStyle().ItemSpacing.y));
    const bool keyboard = m->settings.pad_device_kind[player] == DEVICE_KEYBOARD;
    // A keyboard player is digital: its mode reads as D-Pad.
    const int mode = keyboard ? 2 : m->settings.pad_mode[player];
    for (int i = 0; i < 2; ++i) {
        if (i) ImGui::SameLine();
        ImGui::PushID(i);
        const bool disabled = keyboard && kChoices[i].value == 1;
        const bool on = !disabled && kChoices[i].value == mode;
        ImGui::PushStyleColor(ImGuiCol_Button, col(on ? t.accent : t.frame));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, col(disabled ? t.frame : (on ? t.accent : t.frame_hover)));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, col(disabled ? t.frame : t.accent));
        ImGui::PushStyleColor(ImGuiCol_Text, col(disabled ? t.text_muted : (on ? t.white : t.text)));
        // A disabled choice still reports presses, as it is only coloured to look inert; the test
        // before the assignment is what keeps the setting unchanged.
        const bool pressed = ui_button(kChoices[i].label, w, 28.0f);
        ImGui::PopStyleColor(4);
        if (disabled) ui_item_tooltip_delayed(kKeyboardAnalogTip);
        if (pressed && !disabled) m->settings.pad_mode[player] = kChoices[i].value;
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
    ImGui::PopID();
}

void launcher_draw_controller_config(LauncherModel* m, const Theme* theme) {
    if (!m || !theme) return;
    const Theme& t = *theme;
    // Zero-based here, while the player_pad_* and player_bindings_* calls that take a number get p
    // + 1, as the headings do.
    const int p = std::clamp(m->current_player, 0, kLauncherPlayers - 1);
    const bool pad_player = m->settings.pad_device_kind[p] == DEVICE_GAMEPAD && m->settings.pad_device_name[p][0];
    // Checked each frame before anything is drawn, so the lookup repeats for as long as the label
    // stays empty or generic.
    if (pad_player && (!m->pad_label[p][0] || std::strcmp(m->pad_label[p], "Gamepad") == 0))
        player_pad_labels_fill(m);

    if (ui_begin_child_auto_height("cfg_src", 0.0f)) {
        ImGui::TextColored(col(t.link), "CONTROLLER - PLAYER %d", p + 1);
        ImGui::Spacing();
        ImGui::TextColored(col(t.text_muted), "Input source");
        ImGui::SetNextItemWidth(200.0f);
        // The one source list the dashboard's player panels show: known and
        // disconnected pads too, and pads other players hold disabled.
        if (ImGui::BeginCombo("##csrc", label_device(m, p))) {
            launcher_draw_input_sources(m, p);
            ImGui::EndCombo();
        }
        ui_record_last_item("##csrc");
        ImGui::SameLine();
        // The dimming is only visual, so both buttons below also test pad_player before acting.
        // The style stays pushed across the two and is popped under the same condition.
        if (!pad_player) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.45f);
        if (ui_button("Rename Gamepad") && pad_player) {
            text_copy(g_rename, sizeof g_rename, m->pad_label[p]);
            // Opened and begun in the same child window with no extra ID pushed; ImGui ties a
            // popup to the ID stack, so moving either call into another scope would keep it from
            // appearing.
            ImGui::OpenPopup("Rename Gamepad");
        }
        if (!pad_player) ui_item_tooltip_delayed("Choose a gamepad as input source first.");
        // 130 px, or what the label needs in a larger font.
        const float del_w = std::max(130.0f, ImGui::CalcTextSize("Delete Gamepad").x +
                                                 ImGui::GetStyle().FramePadding.x * 2.0f);
        // Right-aligned: with the content edge at 700 and a width of 130 the button starts at 570.
        // The cursor position is the lower limit in a narrow window.
        ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - del_w));
        if (ui_button("Delete Gamepad", del_w) && pad_player) player_pad_forget(m, p + 1);
        if (!pad_player) {
            ui_item_tooltip_delayed("Choose a gamepad as input source first.");
            ImGui::PopStyleVar();
        }
        const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
        ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
        // Outside the button's branch, since the popup has to be submitted on each frame it is
        // open, not only on the frame of the press.
        if (ImGui::BeginPopupModal("Rename Gamepad", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::TextUnformatted("Display name for this gamepad:");
            ImGui::SetNextItemWidth(320.0f);
            const bool enter = ImGui::InputText("##rename_pad", g_rename, sizeof g_rename,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
            ImGui::Spacing();
            if (ui_button("Cancel", 120.0f)) ImGui::CloseCurrentPopup();
            ImGui::SameLine();
            if (!g_rename[0]) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.45f);
            const bool ok = ui_button("OK", 120.0f);
            if (!g_rename[0]) ImGui::PopStyleVar();
            // Enter follows the same rule as OK: an empty name is not accepted and the popup stays
            // open.
            if ((ok || enter) && g_rename[0]) {
                player_pad_rename(m, p + 1, g_rename);
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
        ImGui::TextColored(col(t.text_muted), "Deadzone");
        int delta = 0;
        percent_stepper("dz", m->settings.pad_deadzone_percent[p], "%", &delta);
        // Clamped after adding, so a step past either end stops there: 98 with a delta of 5 stores
        // 100.
        if (delta) m->settings.pad_deadzone_percent[p] = std::clamp(m->settings.pad_deadzone_percent[p] + delta, 0, 100);
    }
    // Called whether or not the child was visible, as ImGui's own EndChild requires; the other two
    // sections do the same.
    ui_end_child_auto_height();

    if (ui_begin_child_auto_height("cfg_binds", 0.0f)) {
        ImGui::TextColored(col(t.link), "GAMEPAD BINDINGS - PLAYER %d", p + 1);
        ImGui::Spacing();
        if (!pad_player) {
            ImGui::TextColored(col(t.text_muted), "Select a gamepad as Input source to configure bindings.");
        } else {
            float widest = 0.0f;
            for (int i = 0; i < kModelSlots; ++i) widest = std::max(widest, ImGui::CalcTextSize(input_label(m, i)).x);
            // Label width shared by all cells, so the buttons line up: a widest label of 85 gives
            // 105, one of 60 the minimum of 90. Each column adds 156, which is the 140 pixel
            // button and 16 to spare.
            const float n = std::max(90.0f, widest + 20.0f);
            if (ImGui::BeginTable("psx_pad_binds", 3, ImGuiTableFlags_SizingFixedFit)) {
                for (int c = 0; c < 3; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, n + 156.0f);
                for (const auto& row : kTable) {
                    ImGui::TableNextRow();
                    for (int c = 0; c < 3; ++c) {
                        ImGui::TableSetColumnIndex(c);
                        const int input = row[c];
                        ImGui::PushID(input);
                        const float x0 = ImGui::GetCursorPosX();
                        ImGui::AlignTextToFramePadding();
                        ImGui::TextColored(col(t.text_muted), "%s", input_label(m, input));
                        ImGui::SameLine();
                        ImGui::SetCursorPosX(x0 + n);
                        // Taken once per cell, because arm() below may change the capture state
                        // between the colour push and its pop, which must match.
                        const bool armed = m->capture_active && m->capture_pad && m->capture_slot == input;
                        const char* text = armed ? (m->capture_wait_release ? "[ release button... ]"
                                                                            : "[ press a button... ]")
                                                 : (m->binding_labels[p][input][1][0] ? m->binding_labels[p][input][1]
                                                                                      : "(unbound)");
                        if (armed) ImGui::PushStyleColor(ImGuiCol_Button, col(t.accent));
                        char label[64];
                        std::snprintf(label, sizeof label, "%s##pad%d", text, input);
                        if (ui_button(label, 140.0f)) arm(m, p, false, input);
                        if (armed) ImGui::PopStyleColor();
                        ImGui::PopID();
                    }
                }
                ImGui::EndTable();
            }
            ImGui::Spacing();
            // The input argument is ignored for a walk.
            if (ui_button("Map All Bindings")) arm(m, p, true, 0);
            ImGui::SameLine();
            if (ui_button("Reset to Defaults")) player_bindings_reset(m, p + 1);
            const float save_w = std::max(120.0f, ImGui::CalcTextSize("Save Profile").x +
                                                      ImGui::GetStyle().FramePadding.x * 2.0f);
            ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - save_w));
            if (ui_button("Save Profile", save_w)) {
                player_pad_profile_save(m, p + 1);
                g_saved_at = ImGui::GetTime();
            }
            // Compared with the time of the press, so the notice goes away by itself after 2.5
            // seconds.
            if (ImGui::GetTime() - g_saved_at < 2.5) ImGui::TextColored(col(t.link), "Input Profile Saved!");
            if (m->capture_active && m->capture_pad) {
                const char* walk = m->capture_walk ? " \xE2\x80\x94 Map All" : "";
                if (m->capture_wait_release)
                    ImGui::TextColored(col(t.bad), "Release Button (Esc cancels)%s", walk);
                else
                    ImGui::TextColored(col(t.bad), "Map an input to %s (Esc cancels)%s",
                                       m->capture_slot <= 23 ? input_label(m, m->capture_slot) : "?", walk);
            }
        }
    }
    ui_end_child_auto_height();

    if (m->hotkeys_offered) {
        if (ui_begin_child_auto_height("cfg_assist_binds", 0.0f)) launcher_draw_assist_binds_compact(m, t);
        ui_end_child_auto_height();
    }
}
