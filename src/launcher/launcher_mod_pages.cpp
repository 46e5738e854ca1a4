/*
 * Draws the launcher's mod pages with Dear ImGui and passes the player's choices to the mod store
 * through the ModsApi function table held by the LauncherModel. The lists are not cached: a draw
 * call asks the table again by index, and an edit goes straight back as a table call, with
 * failures shown through mods_status. Entries of that table may be null, hence the many tests
 * before use, and mods_feature_mode() decides whether the feature view exists beside the package
 * view. Files chosen in the picker come back through two deliver callbacks. Globals hold only the
 * edit state of text and integer fields and the target of a pending pick.
 */
#include "launcher/launcher_mod_pages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <imgui.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_picker.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_url.h"
#include "launcher/launcher_window.h"
#include "mods/mod_api.h"

namespace {

ImVec4 col(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Stands in when the table has no error function or returns no text, so that a failure is never
// silent.
const char* const kFailed = "The mod operation failed.";

// The single writer of the status line: text and colour flag are set together, so an old success
// colour cannot stay on a new error. Leaving out ok marks the text as a failure.
void set_status(LauncherModel* m, const char* text, bool ok = false) {
    text_copy(m->mods_status, sizeof m->mods_status, text);
    m->mods_status_ok = ok;
}

// A done change reads as one; only errors take the warning colour.
ImVec4 status_colour(const LauncherModel* m, const Theme& t) { return col(m->mods_status_ok ? t.ok : t.bad); }

// Folds ASCII capitals only; other bytes, such as those of UTF-8 letters, pass through unchanged
// and so match only exactly. Null gives an empty string.
std::string lower(const char* s) {
    std::string out = s ? s : "";
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Case-blind substring search over all fields at once. They are joined with single spaces first,
// so a query may run across two neighbours: fields "Wide View" and "display" join to "Wide View
// display", which "view disp" matches. The order of the list therefore affects what matches. An
// empty or null search matches everything.
bool match_fields(const char* search, std::initializer_list<const char*> fields) {
    if (!search || !search[0]) return true;
    std::string joined;
    for (const char* f : fields) {
        if (!joined.empty()) joined += ' ';
        joined += f ? f : "";
    }
    return lower(joined.c_str()).find(lower(search)) != std::string::npos;
}

const char* extension(const ModsApi*) { return ".psxmod"; }  // the table names none

// Author line: "by: " and the author text, each link name in it a link to
// its address (the earliest occurrence first).
void author_line(const Theme& t, const char* author, const ModAuthorLink* links, int link_count) {
    if (!author || !author[0]) return;
    ImGui::TextColored(col(t.text_muted), "by: ");
    const char* rest = author;
    // Numbers the links drawn, because the same name can occur twice in one author text and ImGui
    // needs a distinct id for each.
    int id = 0;
    // The count comes from the table, so it is held to 0 to 8 before it is used to index the
    // links.
    link_count = std::clamp(link_count, 0, 8);
    // Each round draws the plain text up to the nearest link name, then the link, then goes on
    // behind it. With the text "Ann and Bob" and links Bob and Ann, the first round finds Ann at 0
    // and draws no plain text; the second finds Bob at 5 in " and Bob", draws " and " and then the
    // link, and the loop ends on the empty rest.
    while (*rest) {
        const char* best = nullptr;
        int which = -1;
        for (int i = 0; i < link_count; ++i) {
            // An empty name would match at the current position and the loop would never move
            // forward.
            if (!links[i].name[0]) continue;
            const char* at = std::strstr(rest, links[i].name);
            // The comparison is strict, so if two names start at the same place the one listed
            // first wins.
            if (at && (!best || at < best)) {
                best = at;
                which = i;
            }
        }
        if (!best) {
            ImGui::SameLine(0, 0);
            ImGui::TextColored(col(t.text_muted), "%s", rest);
            break;
        }
        if (best > rest) {
            ImGui::SameLine(0, 0);
            // The precision limits the output to the piece before the link, since that piece has
            // no terminator of its own.
            ImGui::TextColored(col(t.text_muted), "%.*s", static_cast<int>(best - rest), rest);
        }
        ImGui::SameLine(0, 0);
        char label[96];
        std::snprintf(label, sizeof label, "%s##author%d", links[which].name, id++);
        if (ui_text_link(label)) launcher_open_url(links[which].url);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", links[which].url);
        rest = best + std::strlen(links[which].name);
    }
}

// Draws nothing without an address, even if a name is given; an address without a name gets a
// general label. The part after "##" is only the ImGui id and is not displayed.
void source_line(const Theme& t, const char* name, const char* url) {
    if (!url || !url[0]) return;
    ImGui::TextColored(col(t.text_muted), "Source: ");
    ImGui::SameLine(0, 0);
    char label[160];
    std::snprintf(label, sizeof label, "%s##source", name && name[0] ? name : "Project page");
    if (ui_text_link(label)) launcher_open_url(url);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", url);
}

// ---- install ----

void install_deliver(void*, LauncherModel* m, const char* path) {
    const ModsApi* api = m->mods_api;
    if (!api || !api->install_archive || !path || std::strlen(path) > 1023) {
        mods_report_failure(m);
        return;
    }
    if (api->install_archive(api->user_data, path))
        set_status(m, "Package installed. Changes apply when you press PLAY.", true);
    else mods_report_failure(m);
}

// Label and filter are both built from extension(), giving "Install .psxmod" and "*.psxmod", so
// the two cannot drift apart. The click only opens the picker; the installation itself happens in
// install_deliver().
void install_button(LauncherModel* m) {
    char label[64], pattern[64];
    const char* ext = extension(m->mods_api);
    std::snprintf(label, sizeof label, "Install %s", ext);
    if (!ui_button(label)) return;
    std::snprintf(pattern, sizeof pattern, "*%s", ext);
    const char* patterns[] = {pattern};
    // The archive is read once and its name kept nowhere: any name is taken.
    pick_with(m, PICK_MODE_OPEN, "Install Mod Package", patterns, 1, "Kelvane mod package (.psxmod)", install_deliver,
              nullptr, 0, nullptr, nullptr);
}

// The text lives in the model and both the package and the feature view edit it, so a search typed
// in one is still active after a switch to the other.
void search_field(LauncherModel* m, const char* hint) {
    ImGui::SetNextItemWidth(300);
    ImGui::InputTextWithHint("##mod_search", hint, m->mods_search, sizeof m->mods_search);
}

// ---- option rows ----

struct IntField {
    int64_t value = 0;
    std::string seen;
};
// Keyed by ImGui id and kept between frames, because InputScalar edits the caller's number in
// place while the table still holds the old value.
std::map<ImGuiID, IntField> g_int_fields;
// Id of the text field being edited, 0 for none. One buffer is enough because ImGui has only one
// active item at a time.
ImGuiID g_text_id = 0;
char g_text_buf[128];

// Reads the whole text as a decimal number. Empty text, trailing characters or a number too large
// for 64 bits give the minimum: with min 0 and max 50, "12x" gives 0 and "99" gives 50. A number
// below the minimum is not raised here; option_row() does that.
int64_t parse_value(const ModOptionInfo& o) {
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an older
    // error must be wiped first.
    errno = 0;
    const int64_t v = std::strtoll(o.value, &end, 10);
    const int64_t n = (!o.value[0] || errno != 0 || (end && *end)) ? o.min : v;
    return std::min(n, o.max);
}

// Says whose option a row edits, so that package and feature options can share option_row(). It
// only borrows the strings, which must outlive the call it is passed to.
struct OptionTarget {
    const char* package_id;
    const char* feature_id;  // null: a package option
};

// Sends one new value to the setter that fits the target. A missing setter leaves ok at 0 and is
// reported just like a refused value. Nothing is updated locally; the next draw shows what the
// table then returns.
void commit(LauncherModel* m, const OptionTarget& target, const ModOptionInfo& o, const char* value) {
    const ModsApi* api = m->mods_api;
    int ok = 0;
    if (target.feature_id) {
        if (api->set_feature_option)
            ok = api->set_feature_option(api->user_data, target.package_id, target.feature_id, o.id, value);
    } else if (api->set_package_option) {
        ok = api->set_package_option(api->user_data, target.package_id, o.id, value);
    }
    if (!ok) mods_report_failure(m);
}

// Reads choice i through the function for the target's kind. The output is cleared first, so a
// call that fails leaves no data from an earlier choice, and a missing function counts as a
// failure.
bool fetch_choice(const ModsApi* api, const OptionTarget& target, const ModOptionInfo& o, int i, ModChoiceInfo* c) {
    *c = ModChoiceInfo{};
    if (target.feature_id)
        return api->feature_option_choice &&
               api->feature_option_choice(api->user_data, target.package_id, target.feature_id, o.id, i, c);
    return api->package_option_choice && api->package_option_choice(api->user_data, target.package_id, o.id, i, c);
}

// Draws one option as a checkbox (kind 0), a list (1), a text field (3) or, for other kinds, an
// integer with step buttons. Changes leave through commit(). A locked row is greyed out, and each
// commit also tests the flag.
void option_row(LauncherModel* m, const OptionTarget& target, const ModOptionInfo& o, bool locked) {
    const ModsApi* api = m->mods_api;
    // The controls below use fixed ids such as "##text", so the option's id is what keeps two rows
    // apart.
    ImGui::PushID(o.id);
    ImGui::BeginDisabled(locked);
    const float x0 = ImGui::GetCursorPosX();
    // 260 px for the label and 230 for the control, narrowed to fit a
    // narrower detail pane (the launcher's fitted window is 820 px wide).
    const float avail = ImGui::GetContentRegionAvail().x;
    // A pane 600 px wide gives the full 260 and 230; at 400 px the column shrinks to 180 and the
    // control to 220. The control never goes below 80, even if it then runs past the edge.
    const float column = std::min(260.0f, avail * 0.45f), width = std::max(80.0f, std::min(230.0f, avail - column));
    const int kind = static_cast<int>(o.kind);
    if (kind == 0) {
        // Only the exact text "true" counts as on; the same spelling is written back by the commit
        // below.
        bool on = std::strcmp(o.value, "true") == 0;
        if (ImGui::Checkbox(o.label, &on) && !locked) commit(m, target, o, on ? "true" : "false");
        if (o.description[0]) ui_item_tooltip_delayed(o.description);
    } else {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(o.label);
        if (o.description[0]) ui_item_tooltip_delayed(o.description);
        ImGui::SameLine(x0 + column);
        if (kind == 1) {
            std::vector<ModChoiceInfo> choices;
            // If no choice has the stored value, the raw value itself is shown rather than an
            // empty box.
            const char* preview = o.value;
            // The count comes from the table, so at most 256 choices are read. Those that cannot
            // be read are left out, which is why the list below works on the vector and not on the
            // table's indices.
            for (uint32_t i = 0; i < o.choice_count && i < 256; ++i) {
                ModChoiceInfo c;
                if (fetch_choice(api, target, o, static_cast<int>(i), &c)) choices.push_back(c);
            }
            for (const ModChoiceInfo& c : choices)
                if (std::strcmp(c.value, o.value) == 0) {
                    preview = c.label[0] ? c.label : c.value;
                    break;
                }
            ImGui::SetNextItemWidth(width);
            if (ImGui::BeginCombo("##choice", preview)) {
                for (size_t i = 0; i < choices.size(); ++i) {
                    const bool current = std::strcmp(choices[i].value, o.value) == 0;
                    ImGui::PushID(static_cast<int>(i));
                    // The label is only for display, with the value in its place when it is empty.
                    // What gets committed is the value.
                    if (ImGui::Selectable(choices[i].label[0] ? choices[i].label : choices[i].value, current) && !locked)
                        commit(m, target, o, choices[i].value);
                    if (current) ImGui::SetItemDefaultFocus();
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
        } else if (kind == 3) {
            const ImGuiID id = ImGui::GetID("##text");
            char local[128];
            text_copy(local, sizeof local, o.value);
            // While this field is being edited it must write into the global buffer: the local
            // copy is refilled from the stored value each frame and would lose the typing.
            char* buf = g_text_id == id ? g_text_buf : local;
            ImGui::SetNextItemWidth(width);
            ImGui::InputText("##text", buf, 128);
            // In the frame where editing starts the field still wrote into the local copy, so that
            // text is carried over before the global buffer takes its place.
            if (ImGui::IsItemActivated()) {
                g_text_id = id;
                if (buf != g_text_buf) text_copy(g_text_buf, sizeof g_text_buf, local);
            }
            // Commits once, when the player leaves the field after a change, not on every key.
            // This has to come before the line that gives up the buffer.
            if (ImGui::IsItemDeactivatedAfterEdit() && !locked) commit(m, target, o, g_text_buf);
            // The id is cleared only if it is still this field's, as another field may have
            // claimed the buffer in the meantime.
            if (ImGui::IsItemDeactivated() && g_text_id == id) g_text_id = 0;
        } else {
            const ImGuiID id = ImGui::GetID("##integer");
            IntField& f = g_int_fields[id];
            // Reads the number again only when the stored text has changed, for instance after a
            // commit or a change made elsewhere. Doing it every frame would overwrite what the
            // player is typing.
            if (f.seen != o.value) {
                f.seen = o.value;
                f.value = std::max(parse_value(o), o.min);
            }
            // A step of zero or less would make the buttons do nothing or move the wrong way, so
            // they move by at least 1.
            const int64_t step = std::max<int64_t>(1, o.step);
            const float button = ImGui::GetFrameHeight();
            const float gap = ImGui::GetStyle().ItemInnerSpacing.x;
            // Takes the two square buttons and their gaps out of the width, so the whole group is
            // as wide as the other kinds of control.
            ImGui::SetNextItemWidth(width - 2 * (button + gap));
            ImGui::InputScalar("##integer", ImGuiDataType_S64, &f.value);
            ui_record_last_item(o.label);
            const bool typed = ImGui::IsItemDeactivatedAfterEdit();
            ImGui::SameLine(0, gap);
            bool stepped = false;
            if (ImGui::Button("-", ImVec2(button, button))) {
                f.value -= step;
                stepped = true;
            }
            ImGui::SameLine(0, gap);
            if (ImGui::Button("+", ImVec2(button, button))) {
                f.value += step;
                stepped = true;
            }
            ui_record_last_item((std::string(o.label) + " +").c_str());
            // Typed numbers count only when the field is left, button presses at once. Both are
            // brought into range and onto the step grid: with min 0, max 100 and step 5, a typed
            // 23 becomes 20, and "+" on 20 gives 25.
            if ((typed || stepped) && !locked) {
                f.value = mods_snap_integer(f.value, o.min, o.max, o.step);
                char text[32];
                std::snprintf(text, sizeof text, "%lld", static_cast<long long>(f.value));
                commit(m, target, o, text);
            }
        }
    }
    ImGui::EndDisabled();
    ImGui::PopID();
}

// A group heading when the group changes.
void group_heading(const Theme& t, const char* group, std::string* previous, const char* fallback) {
    // Only the group of the row before is compared, and nothing is sorted here: groups in the
    // order A, B, A draw three headings. The caller keeps the string between rows and starts a new
    // one for each list.
    if (*previous == group) return;
    *previous = group;
    ImGui::Dummy(ImVec2(0, t.space_s));
    ImGui::TextColored(col(t.accent), "%s", group[0] ? group : fallback);
    ImGui::Separator();
}

// ---- the installed-packages view ----

void remove_popup(LauncherModel* m, const ModPackageInfo& p) {
    if (!ImGui::BeginPopupModal("Remove mod package?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
    ImGui::TextWrapped("Remove %s %s from this installation?", p.name, p.version);
    ImGui::PopTextWrapPos();
    if (ui_button("Cancel##remove", 110)) ImGui::CloseCurrentPopup();
    ImGui::SameLine();
    if (ui_button("Remove##confirm", 110)) {
        const ModsApi* api = m->mods_api;
        if (api->remove_version && api->remove_version(api->user_data, p.id, p.version)) {
            // The list may have become shorter, so the selection steps back by one, from 3 to 2
            // for example, and stays at 0 when it is already there.
            if (m->mods_selected_package > 0) --m->mods_selected_package;
        } else {
            mods_report_failure(m);
        }
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Draws the selected package from a copy fetched at the start. Changes made by the controls do not
// alter that copy, so they show from the next frame on. In feature mode the enable switch and the
// package options are left out, since switching is done per feature there.
void package_detail(LauncherModel* m, const Theme& t, bool feature_mode) {
    const ModsApi* api = m->mods_api;
    ModPackageInfo p{};
    // The selected index is not clamped beforehand; an empty list or an index the table refuses
    // ends here with the hint.
    if (!api->package_info(api->user_data, m->mods_selected_package, &p)) {
        ImGui::TextColored(col(t.text_muted), "Install or select a package to configure it.");
        return;
    }
    ImGui::TextColored(col(t.link), "%s", p.name);
    ImGui::SameLine();
    ImGui::TextColored(col(t.text_muted), "%s", p.version);
    author_line(t, p.author, p.author_links, p.author_link_count);
    if (p.description[0]) ImGui::TextWrapped("%s", p.description);
    source_line(t, p.source_name, p.source_url);
    if (p.license[0]) ImGui::TextColored(col(t.text_muted), "License: %s", p.license);
    ImGui::Dummy(ImVec2(0, t.space_s));
    // Tracks whether a control already stands on this row, so the next one joins it and the first
    // one starts at the left edge.
    bool same_line = false;
    if (!feature_mode) {
        bool enabled = p.enabled != 0;
        const bool clicked = ImGui::Checkbox("Enabled", &enabled);
        ui_record_last_item("Enabled");
        if (clicked) {
            if (!api->enable_package || !api->enable_package(api->user_data, p.id, enabled ? 1 : 0))
                mods_report_failure(m);
        }
        same_line = true;
    }
    // All three version functions are needed for a working list. If one is missing the count is 0
    // and the list is not drawn, as with a single installed version.
    const uint32_t versions =
        api->package_version_count && api->package_version_info && api->select_version
            ? api->package_version_count(api->user_data, p.id)
            : 0;
    if (versions > 1) {
        if (same_line) ImGui::SameLine();
        same_line = true;
        ImGui::SetNextItemWidth(170);
        if (ImGui::BeginCombo("##mod_version", p.version)) {
            for (uint32_t i = 0; i < versions; ++i) {
                ModVersionInfo v{};
                if (!api->package_version_info(api->user_data, p.id, static_cast<int>(i), &v)) continue;
                ImGui::PushID(static_cast<int>(i));
                if (ImGui::Selectable(v.version, v.current != 0) &&
                    !api->select_version(api->user_data, p.id, v.version))
                    mods_report_failure(m);
                if (v.current) ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Select an installed version (rollback)");
    }
    if (p.removable) {
        if (same_line) ImGui::SameLine();
        if (ui_button("Remove")) ImGui::OpenPopup("Remove mod package?");
        remove_popup(m, p);
    } else if (p.enabled) {
        // The store keeps a version in use; say what frees it rather than
        // leave the player looking for the button.
        if (same_line) ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        // In feature mode the switches are the Features view's, one a
        // feature: name the ones that are on (a package without features
        // of its own has one, under its own name).
        char why[320];
        text_copy(why, sizeof why, "To remove it, switch it off first.");
        if (feature_mode) {
            int on = 0;
            std::string name;
            const uint32_t n = api->feature_count && api->feature_info ? api->feature_count(api->user_data) : 0;
            for (uint32_t i = 0; i < n; ++i) {
                ModFeatureInfo f{};
                if (!api->feature_info(api->user_data, static_cast<int>(i), &f) || !f.enabled ||
                    std::strcmp(f.package_id, p.id) != 0)
                    continue;
                // The name is kept from the first match only, because it is used only when the
                // count ends at exactly one; with more, the sentence gives the number instead.
                if (on++ == 0) name = f.name;
            }
            if (on == 1)
                std::snprintf(why, sizeof why, "To remove it, switch off \"%s\" in the Features view first.",
                              name.c_str());
            else if (on > 1)
                std::snprintf(why, sizeof why, "To remove it, switch off its %d features in the Features view first.",
                              on);
            else
                text_copy(why, sizeof why, "To remove it, switch it off in the Features view first.");
        }
        ImGui::PushTextWrapPos(0.0f);  // the detail pane may be narrower than the sentence
        ImGui::TextColored(col(t.text_muted), "%s", why);
        ImGui::PopTextWrapPos();
        ui_record_last_item(why);
    }
    ImGui::Separator();
    // The style of settings decides here: with features present, options are drawn per feature in
    // feature_detail() instead.
    if (feature_mode || !api->package_option_info) return;
    std::string group;
    const OptionTarget target{p.id, nullptr};
    for (uint32_t i = 0; i < p.option_count; ++i) {
        ModOptionInfo o{};
        if (!api->package_option_info(api->user_data, p.id, static_cast<int>(i), &o)) continue;
        if (m->mods_search[0]) {
            // Reuses the package search for a single option by putting the option's label,
            // description and group into a copy of the package. The id and author stay in the
            // copy, so a search that hits either of them keeps all the options visible.
            ModPackageInfo copy = p;
            text_copy(copy.name, sizeof copy.name, o.label);
            text_copy(copy.description, sizeof copy.description, (std::string(o.description) + " " + o.group).c_str());
            if (!mods_match_package(m->mods_search, copy)) continue;
        }
        group_heading(t, o.group, &group, "General");
        option_row(m, target, o, false);  // package options are never drawn locked
    }
}

// ---- the features view ----

struct Entry {
    int index;
    ModFeatureInfo info;
};

// Clears the output before the call, so callers may pass an uninitialised struct. It does not test
// for feature_info; callers make sure it is there, most of them through mods_feature_mode().
bool fetch_feature(const ModsApi* api, int index, ModFeatureInfo* out) {
    *out = ModFeatureInfo{};
    return api->feature_info(api->user_data, index, out) != 0;
}

void resource_deliver(void* user, LauncherModel* m, const char* path);

// Names the resource a picked path belongs to. The picker callback is given no user data, so
// resources() fills this in before opening the picker and resource_deliver() reads it. There is
// one slot, and a new pick overwrites it. The strings are owned copies because the infos they come
// from are locals of the draw call.
struct PendingResource {
    std::string package_id, feature_id, resource_id, label;
} g_pending_resource;

void resource_deliver(void*, LauncherModel* m, const char* path) {
    const ModsApi* api = m->mods_api;
    const PendingResource& r = g_pending_resource;
    if (!api || !api->set_feature_resource || !path || std::strlen(path) > 1023) {
        mods_report_failure(m);
        return;
    }
    if (api->set_feature_resource(api->user_data, r.package_id.c_str(), r.feature_id.c_str(), r.resource_id.c_str(),
                                  path)) {
        char text[256];
        std::snprintf(text, sizeof text, "%s verified. Changes apply on PLAY.", r.label.c_str());
        set_status(m, text, true);
    } else {
        mods_report_failure(m);
    }
}

// Lists the files or folders a feature needs from the player, with their status and a button to
// choose them. Without the setter nothing is shown at all, as a choice could not be stored.
void resources(LauncherModel* m, const Theme& t, const ModFeatureInfo& f) {
    const ModsApi* api = m->mods_api;
    if (!api->resource_count || !api->resource_info || !api->set_feature_resource) return;
    const uint32_t n = api->resource_count(api->user_data, f.package_id, f.feature_id);
    if (n == 0) return;
    ImGui::Dummy(ImVec2(0, t.space_s));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, t.space_s));
    ImGui::TextColored(col(t.accent), "Required owner files");
    for (uint32_t i = 0; i < n; ++i) {
        ModResourceInfo r{};
        if (!api->resource_info(api->user_data, f.package_id, f.feature_id, static_cast<int>(i), &r)) continue;
        ImGui::PushID(r.id);
        ImGui::TextUnformatted(r.label);
        if (r.description[0]) ImGui::TextWrapped("%s", r.description);
        ImGui::TextColored(col(r.valid ? t.link : t.bad), "%s", r.status[0] ? r.status : "Not selected");
        if (r.path[0]) {
            // Shows only the part after the last separator, accepting both kinds:
            // "games/disc\a.bin" shows as "a.bin". The full path is in the tooltip.
            const char* name = r.path;
            for (const char* p = r.path; *p; ++p)
                if (*p == '/' || *p == '\\') name = p + 1;
            ImGui::TextColored(col(t.text_muted), "%s", name);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.path);
        }
        const bool folder = std::strcmp(r.format, "directory") == 0 || std::strcmp(r.format, "folder") == 0;
        const char* label = folder ? (r.path[0] ? "Change folder" : "Select folder")
                                   : (r.path[0] ? "Change file" : "Select file");
        if (ui_button(label)) {
            g_pending_resource = {f.package_id, f.feature_id, r.id, r.label};
            if (folder) {
                pick_with(m, PICK_MODE_FOLDER, r.label, nullptr, 0, nullptr, resource_deliver, nullptr, 0, r.path,
                          kPickKeptInModState);
            } else {
                std::vector<std::string> parts;
                std::string all = r.file_patterns, part;
                // Splits the comma-separated patterns. The loop runs one step past the last
                // character so that the final piece is stored too, and empty pieces are dropped:
                // "*.bin,,*.cue" gives two patterns.
                for (size_t a = 0; a <= all.size(); ++a) {
                    if (a == all.size() || all[a] == ',') {
                        if (!part.empty()) parts.push_back(part);
                        part.clear();
                    } else {
                        part += all[a];
                    }
                }
                // The pointers are taken only after the last string is stored, because a growing
                // vector moves its strings and would leave earlier pointers dangling.
                std::vector<const char*> ptrs;
                for (const std::string& s : parts) ptrs.push_back(s.c_str());
                pick_with(m, PICK_MODE_OPEN, r.label, ptrs.empty() ? nullptr : ptrs.data(), static_cast<int>(ptrs.size()),
                          r.file_description[0] ? r.file_description : nullptr, resource_deliver, nullptr, 0, r.path,
                          kPickKeptInModState);
            }
        }
        ImGui::Dummy(ImVec2(0, t.space_s));
        ImGui::PopID();
    }
}

// Draws the selected feature in order: its description, required files, validation results and
// options. The selection is a table index, so the feature stays visible here even when the search
// hides it from the list.
void feature_detail(LauncherModel* m, const Theme& t, int n) {
    const ModsApi* api = m->mods_api;
    ModFeatureInfo f;
    if (n < 1 || !fetch_feature(api, m->mods_selected_feature, &f)) {
        ImGui::TextColored(col(t.text_muted), "Install or select a feature to configure it.");
        return;
    }
    ImGui::TextColored(col(t.link), "%s", f.name);
    if (f.group[0]) {
        ImGui::SameLine();
        ImGui::TextColored(col(t.text_muted), "%s", f.group);
    }
    ImGui::TextColored(col(t.text_muted), "From %s%s%s", f.package_name[0] ? f.package_name : f.package_id,
                       f.package_version[0] ? " " : "", f.package_version);
    author_line(t, f.author, f.author_links, f.author_link_count);
    source_line(t, f.source_name, f.source_url);
    if (f.description[0]) ImGui::TextWrapped("%s", f.description);
    ImGui::Dummy(ImVec2(0, t.space_s));
    resources(m, t, f);
    launcher_draw_mod_validation(m, t, f);
    if (f.option_count == 0) return;
    ImGui::Dummy(ImVec2(0, t.space_s));
    ImGui::Separator();
    std::string group;
    for (uint32_t i = 0; i < f.option_count; ++i) {
        ModOptionInfo o{};
        if (!api->feature_option_info(api->user_data, f.package_id, f.feature_id, static_cast<int>(i), &o)) continue;
        group_heading(t, o.group, &group, "Configuration");
        launcher_draw_mod_option(m, t, f, o);
    }
}

}  // namespace

// ---- public ----

bool mods_feature_mode(const LauncherModel* m) {
    // True when the table has the five functions the feature view cannot do without. Code behind
    // this test calls them with no further check, so a new unconditional call to another entry
    // must be added here as well. Accepts a null model.
    const ModsApi* api = m ? m->mods_api : nullptr;
    return api && api->feature_count && api->feature_info && api->feature_option_info && api->enable_feature &&
           api->set_feature_option;
}

bool mods_match_package(const char* search, const ModPackageInfo& p) {
    return match_fields(search, {p.name, p.id, p.author, p.description});
}

bool mods_match_feature(const char* search, const ModFeatureInfo& f) {
    return match_fields(search, {f.name, f.feature_id, f.group, f.author, f.description, f.package_name,
                                 f.package_id, f.conflict_message});
}

// Puts the table's last error into the status line, or the general text if there is none. Call it
// right after the failed call, since a later table call may replace the error.
void mods_report_failure(LauncherModel* m) {
    if (!m) return;
    const ModsApi* api = m->mods_api;
    const char* e = api && api->get_last_error ? api->get_last_error(api->user_data) : nullptr;
    set_status(m, e && e[0] ? e : kFailed);
}

// Brings v into range, then rounds down to a multiple of step counted from min, not from zero: 17
// with min 5, max 50 and step 5 becomes 5 + 12 / 5 * 5 = 15. The maximum is reachable only if it
// lies on that grid: with 0 to 50 in steps of 20, 50 becomes 40. A maximum below the minimum gives
// the minimum, and a step of 1 or less does no rounding.
int64_t mods_snap_integer(int64_t v, int64_t min, int64_t max, int64_t step) {
    if (max < min) max = min;
    v = std::clamp(v, min, max);
    if (step > 1) v = min + (v - min) / step * step;
    return v;
}

// Switches all features one way as a unit: on the first refusal, those already switched are put
// back, last one first, and the error is shown.
void mods_set_all_features(LauncherModel* m, bool enabled) {
    if (!mods_feature_mode(m)) return;
    const ModsApi* api = m->mods_api;
    const uint32_t n = api->feature_count(api->user_data);
    // The full list is read before the first switch. It keeps the ids and old states for the
    // roll-back, and it must not grow afterwards because switched points into it.
    std::vector<ModFeatureInfo> features;
    for (uint32_t i = 0; i < n; ++i) {
        ModFeatureInfo f;
        if (fetch_feature(api, static_cast<int>(i), &f)) features.push_back(f);
    }
    std::vector<const ModFeatureInfo*> switched;
    for (const ModFeatureInfo& f : features) {
        // Features already in the wanted state are skipped, so a roll-back cannot change one that
        // this call did not touch.
        if ((f.enabled != 0) == enabled) continue;
        if (api->enable_feature(api->user_data, f.package_id, f.feature_id, enabled ? 1 : 0)) {
            switched.push_back(&f);
            continue;
        }
        const char* e = api->get_last_error ? api->get_last_error(api->user_data) : nullptr;
        const std::string error = e && e[0] ? e : kFailed;  // read before the roll-back calls replace it
        for (auto it = switched.rbegin(); it != switched.rend(); ++it)
            api->enable_feature(api->user_data, (*it)->package_id, (*it)->feature_id, enabled ? 0 : 1);
        set_status(m, error.c_str());
        return;
    }
    set_status(m, enabled ? "All mod features enabled. Changes apply on PLAY."
                          : "All mod features disabled. Changes apply on PLAY.",
               true);
}

// Shows a feature's conflict message and then the table's list of findings, if it offers one. Text
// takes the warning colour only for a real conflict, which is has_conflict for the message and
// kind 2 for a finding; the rest is muted.
void launcher_draw_mod_validation(LauncherModel* m, const Theme& t, const ModFeatureInfo& f) {
    const ModsApi* api = m->mods_api;
    if (f.conflict_message[0]) {
        ImGui::Dummy(ImVec2(0, t.space_s));
        // TextWrapped takes no colour of its own, so the colour is pushed around it; each push
        // needs its pop or it would tint everything drawn later.
        ImGui::PushStyleColor(ImGuiCol_Text, col(f.has_conflict ? t.bad : t.text_muted));
        ImGui::TextWrapped("%s", f.conflict_message);
        ImGui::PopStyleColor();
    }
    if (!api->feature_conflict_count || !api->feature_conflict_info) return;
    const uint32_t n = api->feature_conflict_count(api->user_data, f.package_id, f.feature_id);
    if (n < 1) return;
    ImGui::Dummy(ImVec2(0, t.space_s));
    ImGui::TextColored(col(t.accent), "Validation");
    ImGui::Separator();
    for (uint32_t i = 0; i < n; ++i) {
        ModConflictInfo r{};
        if (!api->feature_conflict_info(api->user_data, f.package_id, f.feature_id, static_cast<int>(i), &r)) continue;
        ImGui::PushID(static_cast<int>(i));
        ImGui::PushStyleColor(ImGuiCol_Text, col(r.kind == 2 ? t.bad : t.text_muted));
        ImGui::TextWrapped("%s", r.message);
        ImGui::PopStyleColor();
        if (r.location[0]) ImGui::TextColored(col(t.text_muted), "Resource: %s", r.location);
        if (r.other_feature[0])
            ImGui::TextColored(col(t.text_muted), "Also involved: %s%s%s", r.other_package,
                               r.other_package[0] ? " / " : "", r.other_feature);
        ImGui::PopID();
    }
}

// A row for a feature option, locked when the table marks the option as disabled.
void launcher_draw_mod_option(LauncherModel* m, const Theme&, const ModFeatureInfo& f, const ModOptionInfo& o) {
    option_row(m, OptionTarget{f.package_id, f.feature_id}, o, o.disabled != 0);
}

// Draws the package view: install button, search and status on top, the list on the left and the
// selected package on the right. It needs only package_count and package_info; other functions are
// tested where they are used.
void launcher_draw_mod_packages(LauncherModel* m, const Theme& t) {
    const ModsApi* api = m ? m->mods_api : nullptr;
    if (!api || !api->package_count || !api->package_info) return;
    const bool feature_mode = mods_feature_mode(m);
    install_button(m);
    ImGui::SameLine();
    search_field(m, "Search mods and options...");
    if (m->mods_status[0]) {
        // Beside the search field; a long message wraps at the window's edge
        // and goes on under its own start.
        ImGui::SameLine();
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextColored(status_colour(m, t), "%s", m->mods_status);
        ImGui::PopTextWrapPos();
        ui_record_last_item(m->mods_status);
    }
    ImGui::Spacing();
    ImGui::BeginChild("##mod_list", ImVec2(300, 0), true);
    const uint32_t n = api->package_count(api->user_data);
    int shown = 0;
    for (uint32_t j = 0; j < n; ++j) {
        ModPackageInfo p{};
        if (!api->package_info(api->user_data, static_cast<int>(j), &p) || !mods_match_package(m->mods_search, p))
            continue;
        ++shown;
        char label[320];
        if (feature_mode) std::snprintf(label, sizeof label, "%s\n%s", p.name, p.version);
        else std::snprintf(label, sizeof label, "%s\n%s  %s", p.name, p.version, p.enabled ? "[enabled]" : "[disabled]");
        ImGui::PushID(static_cast<int>(j));
        // The table index is stored, not the position in the filtered list, so typing a search
        // does not change which package is selected.
        if (ImGui::Selectable(label, static_cast<int>(j) == m->mods_selected_package, 0, ImVec2(0, 52)))
            m->mods_selected_package = static_cast<int>(j);
        ui_record_last_item(p.name);
        ImGui::PopID();
    }
    if (shown == 0) {
        // "Matching" only where a search left some out.
        const char* empty = n == 0 ? "No packages installed." : "No matching packages.";
        ImGui::TextColored(col(t.text_muted), "%s", empty);
        ui_record_last_item(empty);
    }
    // ImGui wants EndChild() for every BeginChild(), whatever that returned, so no early return
    // may be placed between the two.
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##mod_detail", ImVec2(0, 0), true);
    package_detail(m, t, feature_mode);
    ImGui::EndChild();
}

// Draws the feature view. The bulk buttons come before the features are fetched, so the list below
// already shows their result in the same frame.
void launcher_draw_mod_features(LauncherModel* m, const Theme& t) {
    if (!mods_feature_mode(m)) return;
    const ModsApi* api = m->mods_api;
    const int n = static_cast<int>(api->feature_count(api->user_data));
    install_button(m);
    ImGui::SameLine();
    if (ui_button("Enable all")) mods_set_all_features(m, true);
    ui_item_tooltip_delayed("Enable every installed mod feature");
    ImGui::SameLine();
    if (ui_button("Disable all")) mods_set_all_features(m, false);
    ui_item_tooltip_delayed("Disable every installed mod feature");
    ImGui::SameLine();
    search_field(m, "Search features, groups, packages...");
    if (m->mods_status[0]) {
        ImGui::PushStyleColor(ImGuiCol_Text, status_colour(m, t));
        ImGui::TextWrapped("%s", m->mods_status);
        ui_record_last_item(m->mods_status);
        ImGui::PopStyleColor();
    }
    ImGui::Spacing();
    // The number of features can drop after a removal; with 3 left, a selection of 5 becomes 2.
    // With none left it is 0, and feature_detail() then shows its hint.
    m->mods_selected_feature = n > 0 ? std::clamp(m->mods_selected_feature, 0, n - 1) : 0;

    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i) {
        Entry e{i, {}};
        if (!fetch_feature(api, i, &e.info)) continue;
        // A hidden feature still appears while it is on, so that the player can switch it off.
        if (e.info.hidden && !e.info.enabled) continue;
        if (!mods_match_feature(m->mods_search, e.info)) continue;
        entries.push_back(e);
    }
    // Sorts by group, then name, then package id and feature id, so features with equal names keep
    // a fixed order. The grouping loop below depends on this: it expects the members of a group to
    // be next to each other.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        for (auto [x, y] : {std::pair{a.info.group, b.info.group}, std::pair{a.info.name, b.info.name},
                            std::pair{a.info.package_id, b.info.package_id},
                            std::pair{a.info.feature_id, b.info.feature_id}}) {
            const int c = std::strcmp(x, y);
            if (c != 0) return c < 0;
        }
        return false;
    });

    ImGui::BeginChild("##mod_feature_list", ImVec2(330, 0), true);
    // Each round handles one run of entries with the same group, from at up to end.
    for (size_t at = 0; at < entries.size();) {
        const char* group = entries[at].info.group;
        size_t end = at;
        while (end < entries.size() && std::strcmp(entries[end].info.group, group) == 0) ++end;
        ImGui::PushID(group[0] ? group : "##general");
        // A search opens every group on each frame, since a match inside a closed group would stay
        // out of sight.
        if (m->mods_search[0]) ImGui::SetNextItemOpen(true);
        const bool open = ImGui::CollapsingHeader(group[0] ? group : "General", ImGuiTreeNodeFlags_DefaultOpen);
        for (; open && at < end; ++at) {
            const Entry& e = entries[at];
            // Both ids are pushed because two packages may use the same feature id; their
            // checkboxes would otherwise share one ImGui id.
            ImGui::PushID(e.info.package_id);
            ImGui::PushID(e.info.feature_id);
            bool enabled = e.info.enabled != 0;
            if (ImGui::Checkbox("##enabled", &enabled) &&
                !api->enable_feature(api->user_data, e.info.package_id, e.info.feature_id, enabled ? 1 : 0))
                mods_report_failure(m);
            char tip[160];
            std::snprintf(tip, sizeof tip, "%s %s", e.info.enabled ? "Disable" : "Enable", e.info.name);
            ui_item_tooltip_delayed(tip);
            if (e.info.has_conflict) {
                ImGui::SameLine();
                ImGui::TextColored(col(t.bad), "!");
                if (e.info.conflict_message[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", e.info.conflict_message);
            }
            ImGui::SameLine();
            char label[320];
            std::snprintf(label, sizeof label, "%s\n%s%s%s", e.info.name,
                          e.info.package_name[0] ? e.info.package_name : e.info.package_id,
                          e.info.package_version[0] ? " " : "", e.info.package_version);
            if (ImGui::Selectable(label, e.index == m->mods_selected_feature, 0, ImVec2(0, 44)))
                m->mods_selected_feature = e.index;
            // Recorded with both ids because the displayed name alone need not be unique.
            char recorded[330];
            std::snprintf(recorded, sizeof recorded, "%s##%s/%s", e.info.name, e.info.package_id, e.info.feature_id);
            ui_record_last_item(recorded);
            ImGui::PopID();
            ImGui::PopID();
        }
        // A closed group skips the inner loop, so the position is moved on here; without this the
        // outer loop would stay on that group forever.
        at = end;
        ImGui::PopID();
    }
    if (entries.empty())
        ImGui::TextColored(col(t.text_muted), "%s", n == 0 ? "No mod features installed." : "No matching features.");
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##mod_feature_detail", ImVec2(0, 0), true);
    feature_detail(m, t, n);
    ImGui::EndChild();
}

// Picks the view to draw. A table without the feature functions has only the package view, so the
// flag is forced there and no switch is shown.
void launcher_draw_mods_page(LauncherModel* m, const Theme& t) {
    if (!m || !m->mods_api) return;
    if (mods_feature_mode(m)) {
        if (ImGui::RadioButton("Features", !m->mods_view_packages)) m->mods_view_packages = false;
        ImGui::SameLine();
        if (ImGui::RadioButton("Installed packages", m->mods_view_packages)) m->mods_view_packages = true;
        ImGui::Spacing();
    } else {
        m->mods_view_packages = true;
    }
    if (m->mods_view_packages) launcher_draw_mod_packages(m, t);
    else launcher_draw_mod_features(m, t);
}

// Returns false only if the table has a rebuild_plan function and it failed, with the error left
// in the status line. No table or no such function means there is nothing to prepare and gives
// true.
bool mods_rebuild_plan_for_play(LauncherModel* m) {
    const ModsApi* api = m ? m->mods_api : nullptr;
    if (!api || !api->rebuild_plan) return true;
    if (api->rebuild_plan(api->user_data, model_result_media_path(m))) return true;
    mods_report_failure(m);
    return false;
}

// Follows the same rule as mods_rebuild_plan_for_play(): having nothing to clear counts as
// success, and false means the table refused.
bool mods_clear_for_netplay(LauncherModel* m) {
    const ModsApi* api = m ? m->mods_api : nullptr;
    if (!api || !api->clear_for_netplay) return true;
    if (api->clear_for_netplay(api->user_data)) return true;
    // The table's own text, empty when it gave none: the lobby then names
    // the failure in its own words.
    const char* e = api->get_last_error ? api->get_last_error(api->user_data) : nullptr;
    set_status(m, e ? e : "");
    return false;
}

// Writes one line about the enabled features into out. The first name comes from the table's
// order, not from the sorted list: three enabled with "Wide View" first give "Mods: Wide View +2
// more". A missing table or missing functions read as no mods.
void mods_lobby_summary(const LauncherModel* m, char* out, size_t size) {
    const ModsApi* api = m ? m->mods_api : nullptr;
    int count = 0;
    char first[128] = "";
    if (api && api->feature_count && api->feature_info) {
        const uint32_t n = api->feature_count(api->user_data);
        for (uint32_t i = 0; i < n; ++i) {
            ModFeatureInfo f;
            if (!fetch_feature(api, static_cast<int>(i), &f) || !f.enabled) continue;
            if (count++ == 0) text_copy(first, sizeof first, f.name);
        }
    }
    if (count == 0) text_copy(out, size, "Mods: vanilla match.");
    else if (count == 1) std::snprintf(out, size, "Mods: %s", first);
    else std::snprintf(out, size, "Mods: %s +%d more", first, count - 1);
}

// Draws the features with their options as one flat list in the table's order. Returns true only
// if a feature was switched successfully during this call; a refused switch goes to the status
// line instead.
bool mods_draw_lobby_choice(LauncherModel* m, const Theme& t) {
    if (!mods_feature_mode(m)) return false;
    const ModsApi* api = m->mods_api;
    const uint32_t n = api->feature_count(api->user_data);
    bool changed = false;
    int rows = 0;
    ImGui::BeginChild("##lobby_mod_list", ImVec2(0, 260), true);
    for (uint32_t i = 0; i < n; ++i) {
        ModFeatureInfo f;
        // Uses the same rule as the feature view: hidden features are listed only while they are
        // on.
        if (!fetch_feature(api, static_cast<int>(i), &f) || (f.hidden && !f.enabled)) continue;
        ++rows;
        ImGui::PushID(static_cast<int>(i));
        bool on = f.enabled != 0;
        if (ImGui::Checkbox("##en", &on)) {
            if (api->enable_feature(api->user_data, f.package_id, f.feature_id, on ? 1 : 0)) changed = true;
            else mods_report_failure(m);
        }
        if (f.has_conflict) {
            ImGui::SameLine();
            ImGui::TextColored(col(t.bad), "!");
            if (f.conflict_message[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", f.conflict_message);
        }
        ImGui::SameLine();
        ImGui::TextUnformatted(f.name);
        ImGui::SameLine();
        ImGui::TextColored(col(t.text_muted), "(%s %s)", f.package_name[0] ? f.package_name : f.package_id,
                           f.package_version);
        // Options are shown whether or not the feature is on, so they can be set before it is
        // enabled.
        for (uint32_t k = 0; k < f.option_count; ++k) {
            ModOptionInfo o{};
            if (api->feature_option_info(api->user_data, f.package_id, f.feature_id, static_cast<int>(k), &o))
                launcher_draw_mod_option(m, t, f, o);
        }
        ImGui::PopID();
    }
    // Tests the drawn rows and not n, because all installed features may be hidden and off; the
    // two messages tell that case from an empty store.
    if (rows == 0) ImGui::TextColored(col(t.text_muted), "%s", n > 0 ? "No mods enabled \xE2\x80\x94 vanilla match."
                                                                     : "No mod features installed.");
    ImGui::EndChild();
    return changed;
}
