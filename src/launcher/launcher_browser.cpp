// The built-in file browser: the launcher's own widgets in place of a
// desktop dialog. It lists one folder at a time (folders first, then the
// files the picker's patterns accept), takes a typed folder or file, and
// refuses a file that does not exist or does not match in its own message
// line.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <imgui.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_picker.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_ui.h"
#include "platform/paths.h"

namespace {

BrowserState g_browser;

ImVec4 col(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

bool is_regular(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
// There, but a pipe, a device, a socket or a folder.
bool is_other_than_file(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}
bool is_folder(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string parent_of(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const size_t slash = s.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return s.size() > 1 ? "/" : std::string();
    return s.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string cwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

void set_folder(BrowserState& b, const std::string& folder) {
    if (folder.size() >= sizeof b.folder) {
        text_copy(b.error, sizeof b.error, "That folder's path is too long.");
        return;
    }
    text_copy(b.folder, sizeof b.folder, folder.c_str());
    b.selected[0] = '\0';
    b.error[0] = '\0';
}

// "The file name must end in .a, .b or .c." from the picker's "*.x"
// patterns (empty when it has none).
std::string missing_extension(const BrowserState& b) {
    std::vector<std::string> ends;
    for (const std::string& p : b.patterns)
        if (p.size() > 2 && p[0] == '*' && p[1] == '.') ends.push_back(p.substr(1));
    if (ends.empty()) return {};
    std::string text = "The file name must end in ";
    for (size_t i = 0; i < ends.size(); ++i) {
        if (i > 0) text += i + 1 == ends.size() ? " or " : ", ";
        text += ends[i];
    }
    return text + ".";
}

const char* refusal(const BrowserState& b) {
    if (b.mode == PICK_MODE_FOLDER) return "Select an existing folder.";
    if (b.mode == PICK_MODE_SAVE) return "Choose a file name in an existing folder.";
    switch (b.kind) {
        case PICK_BIOS: return "Select an existing BIOS image (.bin / .rom).";
        case PICK_TOOLCHAIN_ZIP: return "Select an existing toolchain .zip archive.";
        default: return "Select an existing file matching this game's file types.";
    }
}

// A text field holding a path: a path that is not UTF-8 is shown with a
// mark for each stray byte (the field would read it as other characters),
// and is only replaced by the field's text once the player edits it.
bool input_path(const char* id, char* path, size_t size) {
    const std::string shown = text_for_display(path);
    if (shown == path) return ImGui::InputText(id, path, size, ImGuiInputTextFlags_EnterReturnsTrue);
    std::vector<char> field(size);
    text_copy(field.data(), field.size(), shown.c_str());
    const bool enter = ImGui::InputText(id, field.data(), field.size(), ImGuiInputTextFlags_EnterReturnsTrue);
    if (ImGui::IsItemEdited()) text_copy(path, size, field.data());
    return enter;
}

void close_browser(BrowserState& b, bool modal) {
    b.open = false;
    b.entries.clear();
    b.listed_folder.clear();
    if (modal) ImGui::CloseCurrentPopup();
}

}  // namespace

BrowserState& browser_state() { return g_browser; }

std::string picker_default_path(const LauncherModel* m, int kind, const char* current) {
    // The opener's own current choice (a card, a resource) comes first.
    if (current && (is_regular(current) || is_folder(current))) return current;
    if (m) {
        if (kind == PICK_BIOS && is_regular(m->settings.bios_path)) return m->settings.bios_path;
        if (kind == PICK_TOOLCHAIN_ZIP && is_regular(m->toolchain_zip_path)) return m->toolchain_zip_path;
        if (kind == PICK_GAME) {
            if (m->media_path_set && is_regular(m->media_path)) return m->media_path;
            const char* hint = std::getenv("RECOMP_DISC_HINT");
            if (hint && is_regular(hint)) return hint;
        }
    }
    if (const char* app = std::getenv("RECOMP_APPIMAGE_PATH"); app && app[0]) {
        const std::string folder = parent_of(app);
        if (is_folder(folder)) return folder;
    }
    // The program's folder holds what the player is most likely after
    // (the demo's packages, the mods and cards beside the program); a home
    // folder is often empty.
    if (const std::string& exe_dir = platform_exe_dir(); is_folder(exe_dir)) return exe_dir;
    if (const char* home = std::getenv("HOME"); home && home[0]) return home;
    return cwd();
}

void browser_open(LauncherModel* m, int kind, const char* title, const char* const* patterns, int count,
                  const char* description, int embedded, const char* current) {
    BrowserState& b = g_browser;
    b = BrowserState{};
    b.open = true;
    b.embedded = embedded;
    b.kind = kind;
    b.mode = PICK_MODE_OPEN;
    const char* fallback = kind == PICK_BIOS            ? "Select BIOS file"
                           : kind == PICK_TOOLCHAIN_ZIP ? "Select toolchain zip"
                                                        : "Select game file";
    text_copy(b.title, sizeof b.title, title && title[0] ? title : fallback);
    for (int i = 0; patterns && i < count; ++i)
        if (patterns[i]) b.patterns.emplace_back(patterns[i]);
    if (description) b.description = description;
    std::string start = picker_default_path(m, kind, current);
    std::string folder = start;
    if (is_regular(start)) {
        text_copy(b.selected, sizeof b.selected, start.c_str());
        folder = parent_of(start);
    }
    if (folder.empty() || !is_folder(folder)) folder = cwd();
    text_copy(b.folder, sizeof b.folder, folder.c_str());
    b.focus_file = true;
}

bool browser_entry_matches(const char* path) {
    const BrowserState& b = g_browser;
    if (b.patterns.empty()) return true;
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    const std::string n = lower(name);
    for (const std::string& raw : b.patterns) {
        const std::string pat = lower(raw);
        if (pat.empty() || pat == "*" || pat == "*.*") return true;
        if (pat[0] == '*' && pat.size() > 1) {
            const std::string tail = pat.substr(1);
            if (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) return true;
        } else if (pat == n) {
            return true;
        }
    }
    return false;
}

bool browser_entry_less(const BrowserEntry& a, const BrowserEntry& b) {
    if (a.folder != b.folder) return a.folder;
    return lower(a.name) < lower(b.name);
}

bool browser_list(BrowserState& b, const std::string& folder) {
    b.entries.clear();
    b.listed_folder = folder;
    ++b.list_count;
    DIR* dir = ::opendir(folder.c_str());
    b.list_failed = dir == nullptr;
    if (!dir) return false;
    const bool folders_only = b.mode == PICK_MODE_FOLDER;
    while (dirent* e = ::readdir(dir)) {
        // Every entry but the folder itself and its parent ("Up" is the
        // way there), dot-entries included.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string path = join(folder, e->d_name);
        struct stat st {};
        // stat follows links: a dangling link or a link loop cannot be
        // read and is left out.
        if (::stat(path.c_str(), &st) != 0) continue;
        const bool is_dir = S_ISDIR(st.st_mode);
        if (!is_dir && (folders_only || !browser_entry_matches(path.c_str()))) continue;
        b.entries.push_back(BrowserEntry{e->d_name, path, is_dir});
    }
    ::closedir(dir);
    std::sort(b.entries.begin(), b.entries.end(), browser_entry_less);
    return true;
}

void browser_draw(LauncherModel* m, const Theme& t, bool modal) {
    BrowserState& b = g_browser;
    if (!b.open) return;
    ImGui::TextColored(col(t.accent), "%s", b.title);
    ImGui::TextColored(col(t.text_muted), "Built-in browser (no desktop file-picker service required)");
    if (!b.description.empty()) ImGui::TextColored(col(t.text_muted), "Showing: %s", b.description.c_str());
    ImGui::Dummy(ImVec2(0, 6));

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Folder");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(500);
    if (input_path("##builtin_picker_directory", b.folder, sizeof b.folder)) {
        if (is_folder(b.folder)) b.error[0] = '\0';
        else text_copy(b.error, sizeof b.error, "That folder does not exist or cannot be opened.");
    }
    if (ui_button("Up", 82, 30)) {
        const std::string up = parent_of(b.folder);
        if (!up.empty()) set_folder(b, up);
    }
    ImGui::SameLine();
    if (ui_button("Home", 82, 30)) {
        if (const char* home = std::getenv("HOME"); home && home[0]) set_folder(b, home);
    }

    if (b.listed_folder != b.folder) browser_list(b, b.folder);
    if (b.list_failed && !b.error[0]) text_copy(b.error, sizeof b.error, "Unable to open this folder.");

    // 300 px, less on a short window so that the buttons below stay in view
    // (the popups holding the browser are at most 92% of the window high).
    const float list_h = std::clamp(ImGui::GetMainViewport()->Size.y * 0.92f - 370.0f, 120.0f, 300.0f);
    ImGui::BeginChild("##builtin_picker_entries", ImVec2(0, list_h), true);
    std::string go_to;
    // Only the rows in view are drawn: thousands of entries cost what a
    // screenful does.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(b.entries.size()));
    while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const BrowserEntry& e = b.entries[static_cast<size_t>(i)];
            std::string shown = e.folder ? "[Folder] " : "";
            // A name that is not UTF-8 shows a mark for each stray byte
            // and every character after it.
            shown += text_for_display(e.name);
            const std::string id = shown + "##" + e.path;
            const bool sel = !e.folder && e.path == b.selected;
            if (ImGui::Selectable(id.c_str(), sel, ImGuiSelectableFlags_AllowDoubleClick)) {
                if (e.folder) {
                    go_to = e.path;
                } else {
                    text_copy(b.selected, sizeof b.selected, e.path.c_str());
                    b.error[0] = '\0';
                }
            }
            ui_record_last_item(shown.c_str());
        }
    clipper.End();
    ImGui::EndChild();
    if (!go_to.empty()) set_folder(b, go_to);

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(b.mode == PICK_MODE_FOLDER ? "Folder" : "File");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-1);
    if (b.focus_file) {
        ImGui::SetKeyboardFocusHere();
        b.focus_file = false;
    }
    // Return in the File field takes the typed path as the button below does.
    bool take = false;
    if (b.mode == PICK_MODE_FOLDER) {
        ImGui::TextUnformatted(text_for_display(b.folder).c_str());
    } else {
        take = input_path("##builtin_picker_selected", b.selected, sizeof b.selected);
    }
    // The message wraps inside the browser: a refusal says its reason whole.
    if (b.error[0]) {
        ImGui::PushStyleColor(ImGuiCol_Text, col(t.bad));
        ui_text_wrapped_at_spaces(b.error, ImGui::GetContentRegionAvail().x);
        ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(0, 6));

    const char* use = b.mode == PICK_MODE_FOLDER ? "Use this folder" : b.mode == PICK_MODE_SAVE ? "Save here" : "Use selected file";
    if (ui_button(use, 180, 34)) take = true;
    if (take) {
        bool accept;
        std::string why = refusal(b);
        std::string chosen = b.mode == PICK_MODE_FOLDER ? std::string(b.folder) : std::string(b.selected);
        if (b.mode == PICK_MODE_FOLDER) {
            accept = is_folder(chosen);
        } else if (b.mode == PICK_MODE_SAVE) {
            // A bare name is saved in the listed folder.
            if (!chosen.empty() && chosen.find('/') == std::string::npos) chosen = join(b.folder, chosen);
            // The folder first: a name is only worth mending where it can
            // be saved.
            accept = !chosen.empty() && chosen.back() != '/' && !is_folder(chosen) && is_folder(parent_of(chosen));
            if (accept && !browser_entry_matches(chosen.c_str())) {
                accept = false;
                why = missing_extension(b);
                if (why.empty()) why = refusal(b);
            }
        } else {
            accept = is_regular(chosen) && browser_entry_matches(chosen.c_str());
            // A name that is there says why it is not taken.
            if (!accept && is_other_than_file(chosen)) {
                const size_t slash = chosen.find_last_of('/');
                std::string text = "\"";
                text += text_for_display(slash == std::string::npos ? chosen : chosen.substr(slash + 1));
                text += "\" is not a regular file. ";
                why = text + why;
            }
        }
        // Looked at last: the name is only worth refusing when it is a
        // file the picker would take.
        if (accept && b.mode != PICK_MODE_FOLDER) {
            if (const std::string bad = pick_name_refusal(chosen, b.kept_where); !bad.empty()) {
                accept = false;
                why = "That file's name " + bad + " Rename the file.";
            }
        } else if (accept) {
            if (const std::string bad = pick_name_refusal(chosen, b.kept_where); !bad.empty()) {
                accept = false;
                why = "That folder's name " + bad + " Rename the folder.";
            }
        }
        if (accept) {
            close_browser(b, modal);
            picker_deliver(m, chosen.c_str());
        } else {
            text_copy(b.error, sizeof b.error, why.c_str());
        }
    }
    ImGui::SameLine();
    // Escape cancels as the button does, wherever the keyboard focus is.
    const bool cancel = ui_button("Cancel", 110, 34);
    if (b.open && (cancel || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))) {
        close_browser(b, modal);
        if (b.kind == PICK_DISC_SLOT) picker_set_pending_disc_slot(-1);
    }
}
