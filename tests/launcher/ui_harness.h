// A frame-by-frame driver of the launcher's UI on a Dear ImGui context
// without a renderer: a recorder notes where each labelled widget was
// drawn, so a test clicks a widget by its label as a player would.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <imgui.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_ui.h"

namespace {

struct Rect {
    float x0, y0, x1, y1;
};

constexpr int kBackspace = 42, kEscape = 41, kEnter = 40;

class Ui {
public:
    explicit Ui(const Theme& theme) : theme_(theme) {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(820, 656);
        io.DeltaTime = 1.0f / 60.0f;
        io.KeyMap[ImGuiKey_Backspace] = kBackspace;
        io.KeyMap[ImGuiKey_Escape] = kEscape;
        io.KeyMap[ImGuiKey_Enter] = kEnter;
        launcher_set_current_theme(&theme_);
        launcher_build_fonts(theme_, launcher_font_file(0).c_str(), "", launcher_font_file(2).c_str(), "");
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);  // no renderer: the atlas only
        ui_set_item_recorder(
            [](void* user, const char* label, float x0, float y0, float x1, float y1) {
                static_cast<Ui*>(user)->items_[label] = Rect{x0, y0, x1, y1};
            },
            this);
    }
    ~Ui() {
        ui_set_item_recorder(nullptr, nullptr);
        launcher_set_current_theme(nullptr);
        ImGui::DestroyContext();
    }
    void frame(LauncherModel* m) {
        items_.clear();
        launcher_frame_ui(m, &theme_, 820);
    }
    // A frame of other widgets in a window of their own.
    void custom(const std::function<void()>& body) {
        items_.clear();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(820, 656));
        ImGui::Begin("custom");
        body();
        ImGui::End();
        ImGui::Render();
    }
    // Presses and releases a key (ImGuiKey_Backspace, _Escape, _Enter).
    void press(LauncherModel* m, int imgui_key) {
        ImGuiIO& io = ImGui::GetIO();
        const int index = io.KeyMap[imgui_key];
        io.KeysDown[index] = true;
        frame(m);
        io.KeysDown[index] = false;
        frame(m);
    }
    // Every label drawn in the last frame, for failure messages.
    std::string labels() const {
        std::string out;
        for (const auto& [label, r] : items_) out += label + "\n";
        return out;
    }
    bool has(const std::string& label) const { return items_.count(label) != 0; }
    // Whether the last frame drew anything in colour `c` (its alpha aside)
    // inside `r`: text and marks are coloured vertices.
    bool painted(const Rect& r, const ThemeColor& c) const {
        const ImU32 want = ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, 1.0f)) & IM_COL32(255, 255, 255, 0);
        const ImDrawData* dd = ImGui::GetDrawData();
        for (int l = 0; dd && l < dd->CmdListsCount; ++l)
            for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
                if (v.pos.x >= r.x0 && v.pos.x <= r.x1 && v.pos.y >= r.y0 && v.pos.y <= r.y1 &&
                    (v.col & IM_COL32(255, 255, 255, 0)) == want && (v.col >> IM_COL32_A_SHIFT) != 0)
                    return true;
        return false;
    }
    const Theme& theme() const { return theme_; }
    Rect rect(const std::string& label) const { return items_.at(label); }
    // Moves the mouse onto the widget, presses and releases it.
    bool click(LauncherModel* m, const std::string& label) {
        frame(m);
        if (!has(label)) return false;
        const Rect r = rect(label);
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
        frame(m);
        io.MouseDown[0] = true;
        frame(m);
        io.MouseDown[0] = false;
        frame(m);
        return true;
    }

private:
    Theme theme_;
    std::map<std::string, Rect> items_;
};

}  // namespace
