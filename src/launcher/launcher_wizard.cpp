// The first-run setup wizard: the modal popup between a fresh install or
// build and the launcher. It takes the player through the build tools,
// the BIOS and the disc, and the generate-and-rebuild step; while a job
// runs it shows the progress popup instead.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include <imgui.h>

#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_picker.h"
#include "launcher/launcher_selection.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_url.h"
#include "launcher/launcher_window.h"

namespace {

// ImGui finds a popup by this string, so IsPopupOpen, OpenPopup and BeginPopupModal must be given
// the same one; it is also the title shown on the window.
constexpr const char* kWizard = "First-run setup";
constexpr const char* kProgress = "Setup progress";
constexpr const char* kToolchainRepo = "https://github.com/Ferrowick/tovrin-toolchains";
constexpr const char* kToolchainReleases = "https://github.com/Ferrowick/tovrin-toolchains/releases";
constexpr const char* kDumpTool = "https://cdrdao.sourceforge.net/";
// The count is passed as a literal 5 where bios_disc_page hands this list to
// launcher_draw_disc_set, so an entry added or removed here has to be matched there.
const char* const kSetPatterns[] = {"*.cue", "*.bin", "*.img", "*.iso", "*.car"};

ImVec4 col(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

const char* title_or(const LauncherModel* m) { return m->title && m->title[0] ? m->title : "this game"; }
const char* noun(const LauncherModel* m) { return m->media_noun ? m->media_noun : "Disc"; }

// True while a usable toolchain has a newer release and the player has not chosen to keep the
// present one. Without a usable toolchain it is false, and the page then reads as a first install.
// The page's wording, the label of its main button and the Skip button all follow this one test,
// so they agree within a frame.
bool update_pending(const LauncherModel* m) {
    return m->toolchain_usable && m->toolchain_update_available && !m->toolchain_keep_current;
}

void status_word(bool ok, const Theme& t) {
    // The word shares its line with framed buttons; this lowers its baseline to theirs and has to
    // come before the text is submitted.
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(ok ? col(t.ok) : col(t.bad), ok ? "OK" : "Needed");
}

// A button that, while disabled, looks it and explains itself.
bool gated_button(const char* label, ImVec2 size, bool enabled, const char* why) {
    // The button is dimmed by style alone and not put in a disabled block, so ImGui still reports
    // a press on it. The return value drops that press, which makes the caller's action depend on
    // `enabled` and not on the look.
    if (!enabled) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.45f);
    const bool pressed = ui_button(label, size.x, size.y);
    if (!enabled) ImGui::PopStyleVar();
    if (!enabled && why) ui_item_tooltip_delayed(why);
    return pressed && enabled;
}

void link(const char* label, const char* url) {
    if (ui_text_link(label)) launcher_open_url(url);
    // Works on the last item, so nothing may be drawn between the link and this test. The URL goes
    // through "%s" because a percent sign in it would otherwise be read as a format.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", url);
}

// The running or last job's progress text and its error, under a step.
void job_lines(const LauncherModel* m, const Theme& t) {
    // The text need not come from a job: the disc search in launcher_draw_disc_set puts its result
    // into the same buffer, and it appears here at the foot of the page. Both buffers keep their
    // text until something overwrites or clears them, as Back does.
    if (m->job_text[0]) {
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::PushStyleColor(ImGuiCol_Text, col(t.ok));
        ImGui::TextWrapped("%s", m->job_text);
        ImGui::PopStyleColor();
    }
    if (m->job_error[0]) {
        ImGui::Dummy(ImVec2(0, 6));
        ImGui::PushStyleColor(ImGuiCol_Text, col(t.bad));
        ImGui::TextWrapped("%s", m->job_error);
        ImGui::PopStyleColor();
    }
}

constexpr const char* kNoDownload =
    "This build downloads nothing: it builds with this machine's own cmake\n"
    "and compiler, or with a toolchain zip you select below.";

// Draws the first step in one of two wordings, update or first install, and ends with the job
// lines. It starts no job itself; that happens in toolchain_buttons, which is drawn below the
// scrolling part.
void toolchain_page(LauncherModel* m, const Theme& t) {
    const bool pending = update_pending(m);
    ImGui::TextColored(col(t.accent), pending ? "Toolchain update" : "Build tools");
    ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
    if (pending)
        ImGui::TextWrapped("%s found a newer portable cmake/clang pack. Update now (recommended), keep your current "
                           "install for this session, or install from an offline zip.",
                           title_or(m));
    else
        ImGui::TextWrapped("%s builds game sources on your machine. Install the portable cmake/clang pack "
                           "(cmake-clang-v1), or provide a matching zip for offline setup.",
                           title_or(m));
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 12));
    ImGui::TextUnformatted("1. Portable toolchain");
    ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
    // Nothing is downloaded in this build, so the page does not offer it.
    ImGui::TextWrapped("This build downloads nothing: browse a local cmake-clang-v1 zip instead (for offline "
                       "machines, grab a release asset from the repo below); its SHA-256 is checked before it is "
                       "unpacked.");
    ImGui::PopStyleColor();
    // The version line is left out when neither version is known and no update is pending. If just
    // one is known, the other shows as a dash.
    if (pending || m->toolchain_installed_version[0] || m->toolchain_latest_version[0]) {
        ImGui::Dummy(ImVec2(0, 4));
        ImGui::TextColored(pending ? col(t.bad) : col(t.ok), "Installed: %s   Latest: %s",
                           m->toolchain_installed_version[0] ? m->toolchain_installed_version : "\xE2\x80\x94",
                           m->toolchain_latest_version[0] ? m->toolchain_latest_version : "\xE2\x80\x94");
    }
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::TextColored(col(t.text_muted), "Source / manual download:");
    ImGui::SameLine();
    link("Ferrowick/tovrin-toolchains", kToolchainRepo);
    ImGui::Dummy(ImVec2(0, 6));
    {
        // Nothing is downloaded in this build: the box stays clear and
        // cannot be ticked, and says why.
        const char* label = pending ? "Download toolchain update##tc" : "Download latest portable toolchain##tc";
        // A fresh false each frame, so no tick could be carried over to the next one.
        bool never = false;
        ImGui::BeginDisabled();
        ImGui::Checkbox(label, &never);
        ImGui::EndDisabled();
        // EndDisabled submits no item, so the checkbox is still the last item for both the
        // recorder and the tooltip.
        ui_record_last_item(label);
        ui_item_tooltip_delayed(kNoDownload);
    }
    if (!m->toolchain_auto_download) {
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::TextUnformatted("Toolchain zip");
        ImGui::TextColored(col(t.text_muted), "Select a cmake-clang-v1-*.zip from Ferrowick/tovrin-toolchains releases.");
        link("Open tovrin-toolchains releases", kToolchainReleases);
        ImGui::Dummy(ImVec2(0, 4));
        // Tests just that a path has been set, so the OK beside it says that a zip is selected and
        // nothing about its contents.
        const bool chosen = m->toolchain_zip_path[0] != '\0';
        status_word(chosen, t);
        ImGui::SameLine();
        // The drawn string may be this buffer, so it has to live until the text call below has
        // used it.
        char shortened[512];
        ImGui::TextColored(chosen ? col(t.text) : col(t.text_muted), "%s",
                           chosen ? launcher_ellipsize_left(m->toolchain_zip_path, 320, shortened, sizeof shortened)
                                  : "(none selected)");
        ImGui::SameLine();
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 6));
        if (ui_button("Browse zip\xE2\x80\xA6##tc", 128, 32)) {
            static const char* const kZip[] = {"*.zip"};
            pick_file_for(m, PICK_TOOLCHAIN_ZIP, "Select cmake-clang-v1 toolchain zip", kZip, 1,
                          "Toolchain zip archives", 1);
        }
        ImGui::PopStyleVar();
    }
    job_lines(m, t);
}

// Draws the buttons under toolchain_page. The main button starts the toolchain job for an install
// and for an update alike; with an update pending, a second button lets the player go on with what
// is installed.
void toolchain_buttons(LauncherModel* m) {
    const bool pending = update_pending(m);
    if (gated_button(pending ? "Update##tc_next" : "Next##tc_next", ImVec2(140, 34), model_toolchain_step_ok(m),
                     "Select a toolchain zip (this build downloads nothing)")) {
        job_start_toolchain(m);
    }
    if (pending) {
        ImGui::SameLine();
        if (ui_button("Skip for now##tc_skip", 140, 34)) toolchain_keep_current_choice(m);
        ui_item_tooltip_delayed("Keep the installed toolchain for this session.");
    }
    // Leaves the line open, because launcher_draw_setup_wizard draws Quit next and it belongs in
    // this row.
    ImGui::SameLine();
}

// The extension of the file name's last dot, when it is .bin or .img.
const char* track_image_extension(const char* path) {
    // Cuts the folders off first, so a dot in a folder name is not taken for an extension:
    // "/a.bin/disc" leaves "disc", which has no dot, and the result is null.
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') name = p + 1;
    const char* dot = std::strrchr(name, '.');
    // The length includes the dot, so this lets through exactly three letters and makes the three
    // reads below stay inside the string.
    if (!dot || std::strlen(dot) != 4) return nullptr;
    // The cast to unsigned char is needed because tolower is undefined for the negative values a
    // plain char can hold in a UTF-8 name.
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    const char e[3] = {lower(dot[1]), lower(dot[2]), lower(dot[3])};
    // The result points into `path` and keeps the case of the file name: "Game.BIN" gives ".BIN".
    // It is valid as long as `path` is.
    if ((e[0] == 'b' && e[1] == 'i' && e[2] == 'n') || (e[0] == 'i' && e[1] == 'm' && e[2] == 'g')) return dot;
    return nullptr;
}

// Decides the status word beside a single disc. Every medium needs a path and a size text other
// than "--"; a disc-based profile also needs a verdict that is neither none nor bad, so a verdict
// in between still shows OK.
bool disc_ok(const LauncherModel* m) {
    if (!m->media_path_set || std::strcmp(m->media_size_text, "--") == 0) return false;
    if (m->profile && m->profile->disc_based)
        return m->disc_info.status != VERDICT_NONE && m->disc_info.status != VERDICT_BAD;
    return true;
}

// Gives the first reason that holds, in the order tested: with no disc and a failed BIOS check,
// the player is told about the disc. Null means that none of these reasons applies, and
// gated_button then shows no tooltip.
const char* setup_blocker(const LauncherModel* m) {
    if (!m->media_path_set || !m->media_path[0]) {
        // Static because the pointer is returned; the next call that takes this branch overwrites
        // it, so the text should be used at once.
        static char text[96];
        std::snprintf(text, sizeof text, "Select a %s first", noun(m));
        return text;
    }
    if (m->job_running) return "Wait for the current job to finish";
    if (m->bios_required && !m->bios_ok) return "BIOS check required";
    if (m->netplay_available && m->profile && m->profile->disc_based && !m->disc_info.netplay_ok)
        return "Disc mount / track layout not accepted";
    return nullptr;
}

// Draws the second step for four cases, from whether the build is already generated and whether a
// BIOS is part of the setup. The two flags choose the heading, the intro and the step numbers, and
// a generated build gets no generate section.
void bios_disc_page(LauncherModel* m, const Theme& t) {
    const bool ready_built = model_can_regenerate(m);
    const bool bios_step = m->bios_required;
    ImGui::TextColored(col(t.accent), "%s",
                       ready_built ? (bios_step ? "Confirm BIOS and disc" : "Confirm disc") : "Setup required");
    ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
    // Nothing here claims what became of the player's saved choices: they
    // stand until a new one is played.
    char intro[512];
    if (ready_built && bios_step)
        std::snprintf(intro, sizeof intro,
                      "This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a "
                      "disc image (.cue + .bin, .bin, .img, .iso, .chd or .car) so %s can launch.",
                      title_or(m));
    else if (ready_built)
        std::snprintf(intro, sizeof intro, "This build is already ready. Confirm a playable %s below.", noun(m));
    else if (bios_step)
        std::snprintf(intro, sizeof intro, "%s needs a %s to launch. You must legally own the dumps.", title_or(m),
                      noun(m));
    else
        std::snprintf(intro, sizeof intro,
                      "%s needs a playable %s before you can launch. Pick your file below (you must legally own "
                      "this dump).",
                      title_or(m), noun(m));
    ImGui::TextWrapped("%s", intro);
    ui_record_last_item(intro);
    ImGui::PopStyleColor();
    // Why the disc the program was given cannot be played, and what of the
    // player's saved choice stands.
    if (m->media_notice[0]) {
        ImGui::PushStyleColor(ImGuiCol_Text, col(t.bad));
        ImGui::TextWrapped("%s", m->media_notice);
        ImGui::PopStyleColor();
        ui_record_last_item(m->media_notice);
        // The whole account is long (full paths, the saved disc): wrapped,
        // so it ends inside the window rather than past its edge.
        if (m->media_notice_detail[0] && ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            // The limit is 32 font heights, so it grows with the font: at 16 px the tooltip wraps
            // at 512 px. The push and the pop must both lie inside the tooltip.
            ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
            ImGui::TextUnformatted(m->media_notice_detail);
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
    }
    ImGui::Dummy(ImVec2(0, 10));

    char shortened[512];
    if (bios_step) {
        ImGui::TextUnformatted("1. PlayStation BIOS (optional)");
        ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
        ImGui::TextWrapped("Optional \xE2\x80\x94 OpenBIOS is used unless you browse for a retail dump (exactly 512 KB).");
        ImGui::PopStyleColor();
        status_word(m->bios_ok, t);
        ImGui::SameLine();
        // Tells whether a BIOS file is set, while the word before it shows the result of the BIOS
        // check; the two are separate facts. With no file set the row names OpenBIOS, and the
        // button that switches to it is dimmed.
        const bool chosen = m->settings.bios_path[0] != '\0';
        ImGui::TextColored(chosen ? col(t.text) : col(t.text_muted), "%s",
                           chosen ? launcher_ellipsize_left(m->settings.bios_path, 300, shortened, sizeof shortened)
                                  : "OpenBIOS");
        ImGui::SameLine();
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 6));
        if (ui_button("Browse BIOS##setup", 120, 32)) pick_bios_file(m, "Select PlayStation BIOS (SCPH1001.BIN)", 1);
        ImGui::SameLine();
        // No reason is passed here because the tooltip below has a text for both states; passing
        // one would ask for two tooltips on the same button.
        if (gated_button("Use OpenBIOS##setup", ImVec2(128, 32), chosen, nullptr)) bios_select(m, "");
        ImGui::PopStyleVar();
        // Popping the style adds no item, so this still belongs to the OpenBIOS button.
        ui_item_tooltip_delayed(chosen ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected.");
        if (m->bios_message[0]) {
            ImGui::PushStyleColor(ImGuiCol_Text, bios_message_warns(m) ? col(t.bad) : col(t.text_muted));
            ImGui::TextWrapped("%s", m->bios_message);
            ImGui::PopStyleColor();
        }
        ImGui::Dummy(ImVec2(0, 12));
    }

    // The BIOS section takes number 1 when it is drawn, so the disc is step 2 and generating is
    // step 3; without it they are 1 and 2. The number for generating is chosen again further down
    // and has to follow the same rule.
    const char* step = bios_step ? "2" : "1";
    // A game of several discs gets one row for each disc with its own Browse button; otherwise
    // there is a single path, with its status, on one line.
    if (m->disc_count > 1) {
        ImGui::Text("%s. Disc images (%d)", step, m->disc_count);
        launcher_draw_disc_set(
            m, t, kSetPatterns, 5, "Disc image (.cue .bin .img .iso .car)",
            "kelvane games play a .cue + .bin dump (best), a .bin, .img, .iso or .chd image, or an official "
            "re-release image (.car, e.g. from a digital store re-release).\n\nA single-track .bin or .iso cannot "
            "be converted to multitrack. Redump-style dumps are the usual source; cdrdao "
            "(https://cdrdao.sourceforge.net/) reads every track.\n\nAlways point Generate at the .cue when one "
            "exists.");
    } else {
        ImGui::Text("%s. %s image", step, noun(m));
        ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
        ImGui::TextWrapped(
            "NOTE: kelvane games play a .cue + .bin dump (best), a .bin, .img, .iso or .chd image, or an official "
            "re-release image (.car, e.g. from a digital store re-release). Note the number of tracks required by "
            "this project; multitrack discs are often Redump-formatted dumps. cdrdao "
            "(https://cdrdao.sourceforge.net/) dumps every track of a disc. You cannot convert a single-track .bin "
            "or .iso to multitrack.");
        ImGui::PopStyleColor();
        link("cdrdao", kDumpTool);
        status_word(disc_ok(m), t);
        ImGui::SameLine();
        // Goes by media_path_set and not by the status, so a path that was refused stays readable
        // beside the word "Needed".
        ImGui::TextColored(col(t.text), "%s",
                           m->media_path_set ? launcher_ellipsize_left(m->media_path, 360, shortened, sizeof shortened)
                                             : "(none selected)");
        ImGui::SameLine();
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 6));
        // The label carries the medium's noun, and the part after "##" is not shown but counts
        // towards the button's ImGui ID, which keeps it apart from other Browse buttons.
        char label[64], title[96];
        std::snprintf(label, sizeof label, "Browse %s##setup", noun(m));
        if (ui_button(label, 128, 32)) {
            std::snprintf(title, sizeof title, "Select %s (%s)", noun(m), kPickDiscKinds);
            pick_file_for(m, PICK_GAME, title, kPickDiscPatterns, kPickDiscPatternCount, kPickDiscDescription, 1);
        }
        ImGui::PopStyleVar();
    }
    if (m->profile && m->profile->disc_based) launcher_draw_disc_verdict(m, t, ImGui::GetContentRegionAvail().x);
    // Only a track image the player picked here, and that is there, is
    // advised against: the program hands over a cue sheet's track (its
    // disc.cfg and settings keep the .bin beside the .cue, which the drive
    // mounts through the sheet again), and a pipe or a folder of that name
    // is told as what it is by the verdict line.
    if (m->media_path_set && m->media_picked && media_file_opens(m->media_path)) {
        if (const char* ext = track_image_extension(m->media_path)) {
            char warning[200];
            std::snprintf(warning, sizeof warning,
                          "You picked a track image (%s). Prefer the matching .cue in the same folder so multitrack "
                          "discs are handled correctly.",
                          ext);
            ImGui::PushStyleColor(ImGuiCol_Text, col(t.bad));
            // Wrapping at spaces keeps an extension such as "(.bin)." in one piece.
            ui_text_wrapped_at_spaces(warning, ImGui::GetContentRegionAvail().x);
            ImGui::PopStyleColor();
            ui_record_last_item(warning);
        }
    }

    // Shown while the build is not yet generated and the model offers a generate step or an extra
    // action. If both are set, the generate branch is taken.
    if (!ready_built && (m->generate || m->extra_action)) {
        ImGui::Dummy(ImVec2(0, 12));
        ImGui::Text("%s. %s", bios_step ? "3" : "2",
                    m->generate_label && m->generate_label[0] ? m->generate_label : "Generate from disc");
        ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
        ImGui::TextWrapped("%s", m->action_help && m->action_help[0]
                                     ? m->action_help
                                     : "Uses the selected disc image (.cue + track .bin files, or a single-file "
                                       ".bin/.car) with the local SDK, then verifies digests against the game "
                                       "identity. Always point Generate at the .cue when one exists.");
        ImGui::PopStyleColor();
        // The label is the game's own if it has one; otherwise it depends on whether a rebuild
        // follows the preparation.
        const char* label = m->action_label && m->action_label[0] ? m->action_label
                            : m->schedule_rebuild                 ? "Generate & rebuild\xE2\x80\xA6"
                                                                  : "Prepare disc\xE2\x80\xA6";
        if (m->generate) {
            // The same path and size test that disc_ok starts with: "--" in the size text counts
            // as no usable file.
            const bool ok = m->media_path_set && m->media_path[0] && std::strcmp(m->media_size_text, "--") != 0;
            char why[96];
            std::snprintf(why, sizeof why, "Select a verified %s first", noun(m));
            if (gated_button(label, ImVec2(240, 32), ok, why)) {
                // The job gets a copy, so the string it is given does not lie inside the model
                // that it is also handed.
                char path[kLauncherPathBytes];
                text_copy(path, sizeof path, m->media_path);
                job_start_prepare_for(m, path);
            }
        } else if (ui_button(label, 240, 32)) {
            char out[kLauncherPathBytes];
            const std::string pick_title = std::string("Select disc (") + kPickDiscKinds + ")";
            // This branch does not use the disc selected above but asks for a file on the spot.
            // The job starts on a result of 1; on anything else nothing happens and `out` is not
            // read.
            if (pick_open_file_checked(pick_title.c_str(), kPickDiscPatterns, kPickDiscPatternCount,
                                       kPickDiscDescription, out, sizeof out) == 1)
                job_start_prepare_for(m, out);
        }
    }
    job_lines(m, t);
}

// Draws the row under bios_disc_page: Back where it applies, then the confirm button unless the
// setup is forced. A forced setup has no confirm button and is left without a click once the model
// reports it ready.
void bios_disc_buttons(LauncherModel* m) {
    const bool ready_built = model_can_regenerate(m);
    const bool bios_step = m->bios_required;
    // Back to the toolchain page only where it can be left again, or where
    // the build needs it: a generated build without build tools is not
    // sent back to a page whose only way out is Quit.
    const bool toolchain_page_leaves = model_toolchain_step_ok(m) || update_pending(m);
    // A forced setup shows Back even where the toolchain page could not be left again; otherwise
    // one of that page's two forward buttons must be usable.
    if (m->toolchain_managed && (m->setup_forced || toolchain_page_leaves)) {
        if (ui_button("Back", 100, 34)) {
            // Clearing this flag is what brings the toolchain page back on the next frame. The
            // keep-current choice is cleared with it so that a pending update is offered again,
            // and the job texts are emptied because both pages print them and an old message would
            // appear under the wrong step.
            m->toolchain_step_done = false;
            m->toolchain_keep_current = false;
            m->job_text[0] = '\0';
            m->job_error[0] = '\0';
        }
        ImGui::SameLine();
    }
    if (!m->setup_forced) {
        const char* confirm = ready_built ? (bios_step ? "Confirm BIOS and disc" : "Confirm disc") : "Continue to launcher";
        const bool ready = model_setup_ready(m);
        // The blocker is worked out just when the button is dimmed. It can still be null there, as
        // the model's own readiness test decides and setup_blocker merely puts a reason into
        // words.
        if (gated_button(confirm, ImVec2(220, 34), ready, ready ? nullptr : setup_blocker(m))) {
            model_leave_setup(m);
            // Acts on the popup being drawn, so it has to run between BeginPopupModal and EndPopup
            // and outside the page's child window. Closing alone would not be enough: the wizard
            // opens the popup again on any frame where setup_visible is set.
            ImGui::CloseCurrentPopup();
        }
        // Keeps Quit, which the caller draws next, on this row.
        ImGui::SameLine();
    } else if (model_setup_ready(m) && m->exit_code != 3) {
        model_leave_setup(m);
        ImGui::CloseCurrentPopup();
    }
}

}  // namespace

// Shows the job's state in a popup of its own and leaves the job alone: it neither polls nor stops
// it. The caller must have brought the model's job fields up to date first, as
// launcher_draw_setup_wizard does with job_poll.
void launcher_draw_setup_progress(LauncherModel* m, const Theme& t) {
    // ImGui keeps one open popup for each nesting level. Opening this one where the wizard popup
    // was therefore replaces it, and the wizard opens its own again after the job in the same way.
    if (!ImGui::IsPopupOpen(kProgress)) ImGui::OpenPopup(kProgress);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Set on every frame with the pivot at the window's middle, so the popup stays centred while
    // its height changes or the main window is resized: a 1280 by 720 viewport at the origin puts
    // its middle at 640, 360.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(480, 0));
    // The null argument leaves out the close cross. When this returns false the popup was not
    // begun, and EndPopup must not be called; hence the early return.
    if (!ImGui::BeginPopupModal(kProgress, nullptr,
                                ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                    ImGuiWindowFlags_NoSavedSettings))
        return;
    ImGui::TextColored(col(t.accent), "%s",
                       m->job_title[0] ? m->job_title
                       : m->action_label && m->action_label[0] ? m->action_label
                                                                : "Setup");
    ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
    ImGui::TextWrapped("Please wait \xE2\x80\x94 %s is working. Do not close this window.", title_or(m));
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 14));
    const char* text = m->job_text[0] ? m->job_text : "Working\xE2\x80\xA6";
    // The warning colour is found from the wording, with case counting: "Do not close" and "DO
    // NOT" match, "do not" does not. A change to the job messages can therefore change the colour
    // here.
    const bool warn = std::strncmp(text, "WARNING", 7) == 0 || std::strstr(text, "Do not close") ||
                      std::strstr(text, "DO NOT");
    ImGui::PushStyleColor(ImGuiCol_Text, warn ? col(t.bad) : col(t.accent));
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 8));
    // A negative progress means that no fraction is known, and the bar then shows the spinner
    // value instead. The empty overlay text suppresses the percentage ImGui would write on the
    // bar.
    ImGui::ProgressBar(m->job_progress >= 0.0f ? m->job_progress : m->job_spinner, ImVec2(-1, 14), "");
    if (m->job_error[0]) {
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::TextColored(col(t.bad), "%s", m->job_error);
    }
    // Must come before EndPopup, as it closes the popup that is current at the time.
    if (!m->job_running) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// Draws the count of located discs, a row for each disc and the search button. `patterns` and
// `description` are passed on to the file picker, `count` is the number of patterns and not of
// discs, and `help` may be null, which leaves the "(?)" without a tooltip.
void launcher_draw_disc_set(LauncherModel* m, const Theme& t, const char* const* patterns, int count,
                            const char* description, const char* help) {
    // Only a file that opens counts as located: a remembered path whose
    // file is gone is still missing.
    const int located = disc_set_found_count(m);
    char located_text[48];
    std::snprintf(located_text, sizeof located_text, "%d of %d located", located, m->disc_count);
    ImGui::TextColored(located < m->disc_count ? col(t.bad) : col(t.ok), "%s", located_text);
    ui_record_last_item(located_text);
    ImGui::SameLine();
    ImGui::TextColored(col(t.text_muted), "- all discs are required.");
    ImGui::SameLine();
    ImGui::TextColored(col(t.text_muted), "(?)");
    if (ImGui::IsItemHovered() && help) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
        ImGui::TextUnformatted(help);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    const ImGuiStyle& st = ImGui::GetStyle();
    // The path column starts at 72 px, or after the widest label where the
    // labels or the font are larger.
    float path_x = 72.0f;
    // With a padding of 8, a label 50 px wide and a spacing of 8, this gives 8 + 50 + 16 = 74, so
    // the paths start at 74 instead of 72. The widest label sets the column for all rows.
    for (int i = 0; i < m->disc_count; ++i)
        path_x = std::max(path_x, st.WindowPadding.x + ImGui::CalcTextSize(disc_set_label(m, i)).x +
                                      st.ItemSpacing.x * 2);
    // Room for every row at once, which is why the child needs no scrollbar: four discs at 23 px a
    // row and a padding of 8 make 16 + 92 = 108 px.
    const float h = st.WindowPadding.y * 2 + m->disc_count * ImGui::GetFrameHeightWithSpacing();
    ImGui::BeginChild("##setup_discs", ImVec2(0, h), true, ImGuiWindowFlags_NoScrollbar);
    for (int i = 0; i < m->disc_count; ++i) {
        // Each row has a button labelled "Browse"; the row number in the ID stack is what tells
        // them apart. It needs its PopID at the end of the row.
        ImGui::PushID(i);
        const char* label = disc_set_label(m, i);
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(col(t.text), "%s", label);
        ui_record_last_item(label);
        ImGui::SameLine(path_x);
        // The 88 is the width of the Browse button below and must change with it, or the button
        // leaves the right edge.
        const float browse_x = ImGui::GetWindowContentRegionMax().x - 88;
        // What remains between the two columns: with the right edge at 500, browse_x is 412, and a
        // path_x of 72 and a spacing of 8 leave 332 px. The lower bound of 40 keeps a narrow
        // window from giving a tiny or negative width.
        const float w = std::max(40.0f, browse_x - path_x - st.ItemSpacing.x);
        char shortened[260];
        // Three states: a file that is there shows its path, a missing one whose name is known
        // shows that name muted as a hint what to look for, and otherwise the row says that
        // nothing is selected.
        if (disc_set_exists(m, i)) {
            const char* p = disc_set_path(m, i);
            ImGui::TextColored(col(t.text), "%s", launcher_ellipsize_left(p, w, shortened, sizeof shortened));
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", p);
        } else if (const char* name = disc_set_file_name(m, i); name[0]) {
            ImGui::TextColored(col(t.text_muted), "%s", launcher_ellipsize_left(name, w, shortened, sizeof shortened));
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("Look for a file named:\n%s", name);
        } else {
            text_copy(shortened, sizeof shortened, "(not selected)");
            ImGui::TextColored(col(t.text_muted), "%s", shortened);
        }
        ui_record_last_item(shortened);
        ImGui::SameLine(browse_x);
        if (ui_button("Browse", 88, 0)) {
            // The title names every type the list offers.
            std::string types;
            for (int k = 0; k < count; ++k) {
                // Drops the star, so "*.cue" becomes ".cue"; a pattern without one is kept whole,
                // and null or empty results are skipped. The wizard's own list gives
                // ".cue/.bin/.img/.iso/.car".
                const char* ext = patterns[k] && patterns[k][0] == '*' ? patterns[k] + 1 : patterns[k];
                if (!ext || !ext[0]) continue;
                if (!types.empty()) types += '/';
                types += ext;
            }
            char title[192];
            std::snprintf(title, sizeof title, "Select %s (%s)", label, types.c_str());
            // The slot is set before the picker is asked for, because PICK_DISC_SLOT says that a
            // disc slot is meant but not which row.
            picker_set_pending_disc_slot(i);
            pick_file_for(m, PICK_DISC_SLOT, title, patterns, count, description, 1);
        }
        ImGui::PopID();
    }
    ImGui::EndChild();
    // The search needs a located disc to start from and at least one still missing. With none
    // located the tooltip says so; with all located the button is dimmed without a reason.
    const bool can_find = located >= 1 && located < m->disc_count;
    if (gated_button("Find other discs", ImVec2(150, 28), can_find,
                     located == 0 ? "Pick one disc first, then this looks for the rest." : nullptr)) {
        const int found = disc_set_discover(m);
        if (found > 0) {
            std::snprintf(m->job_text, sizeof m->job_text, "Located %d more disc image(s).", found);
            // Written just when the search added something; otherwise the selection is as it was
            // before.
            selection_files_write(m);
        } else {
            text_copy(m->job_text, sizeof m->job_text,
                      "No sibling disc images found next to the one you picked -- browse for them.");
        }
    }
    ImGui::Dummy(ImVec2(0, 4));
}

// Entry point for each frame: it polls the job, then draws either the progress popup or the wizard
// with its current page. Nothing is drawn without codegen_present, or when there is neither a
// setup to show nor a job running.
void launcher_draw_setup_wizard(LauncherModel* m, const Theme& t) {
    if (!m || !m->codegen_present || !(m->setup_visible || m->job_running)) return;
    // Comes before job_running is read, so a job that ends in this poll gives way to the wizard in
    // the same frame.
    job_poll(m);
    if (m->job_running) {
        launcher_draw_setup_progress(m, t);
        return;
    }
    // Not a repeat of the first test: a job started outside the setup passes that one, and once
    // the job has ended there is no wizard to return to.
    if (!m->setup_visible) return;
    const BrowserState& b = browser_state();
    // An embedded file browser takes the place of the page inside this popup, which is made wider
    // for it. The page and its buttons, Quit included, are not drawn meanwhile.
    const bool browsing = b.open && b.embedded;
    if (!ImGui::IsPopupOpen(kWizard)) ImGui::OpenPopup(kWizard);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    // Caps the popup at 92 percent of the window's height, about 662 px of 720. The height of 0
    // set below means fit to contents, so this cap is what stops a long page from growing past the
    // window.
    ImGui::SetNextWindowSizeConstraints(ImVec2(520, 0), ImVec2(vp->Size.x, vp->Size.y * 0.92f));
    ImGui::SetNextWindowSize(ImVec2(browsing ? 720.0f : 640.0f, 0));
    if (!ImGui::BeginPopupModal(kWizard, nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings)) return;
    if (browsing) {
        browser_draw(m, t, false);
    } else {
        // The page scrolls inside the popup; its buttons stay in view below
        // it however short the window is.
        static float content_h = 0.0f;
        // The 140 px taken off are kept for the title, the buttons and the padding: a 720 px
        // window gives about 522 px. The lower bound applies to short windows, where 300 px would
        // leave 136 and the page gets 160.
        const float cap = std::max(160.0f, vp->Size.y * 0.92f - 140.0f);
        // Uses the height measured in the frame before. On the first frame there is none and the
        // page gets the full cap; after that it shrinks to its content. A change of page takes one
        // frame to settle.
        const float h = content_h > 0.0f ? std::min(content_h, cap) : cap;
        // Read once, before anything is drawn, so the page and the buttons under it belong to the
        // same step even if a click changes the flag during this frame.
        const bool toolchain = m->toolchain_managed && !m->toolchain_step_done;
        ImGui::BeginChild("##setup_page", ImVec2(0, h), false);
        if (toolchain) toolchain_page(m, t);
        else bios_disc_page(m, t);
        // Has to be read before EndChild, while the cursor is still the child's. ImGui's local
        // cursor position includes the scroll offset, so the measured height does not change as
        // the player scrolls.
        content_h = ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y;
        ImGui::EndChild();
        ImGui::Dummy(ImVec2(0, 6));
        if (toolchain) toolchain_buttons(m);
        else bios_disc_buttons(m);
        // Just records the exit code; the popup stays open until the code that runs the launcher
        // acts on it.
        if (ui_button("Quit", 100, 34)) m->exit_code = 2;
    }
    ImGui::EndPopup();
}
