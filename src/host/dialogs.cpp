#include "host/dialogs.h"

#include <SDL.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/setup_dialogs.h"
#include "host/freeze_watchdog.h"
#include "host/host_state.h"
#include "launcher/launcher_picker.h"
#include "launcher/message_box.h"
#include "platform/stop_signal.h"

namespace {
void show_box(void*, SetupBoxKind kind, const char* caption, const char* text) {
    // The guest waits for the player's answer, or for a stop signal, which
    // ends the program with the box still open.
    const FreezeHold waiting;
    const Uint32 flags = kind == SetupBoxKind::Info ? SDL_MESSAGEBOX_INFORMATION : SDL_MESSAGEBOX_WARNING;
    if (!box_show(flags, caption ? caption : "", text ? text : "")) host_end_by_stop_signal();
}

// "*.cue;*.bin" -> {"*.cue", "*.bin"}.
std::vector<std::string> split_patterns(const char* list) {
    std::vector<std::string> out;
    std::string one;
    for (const char* p = list ? list : ""; ; ++p) {
        if (*p == ';' || *p == '\0') {
            if (!one.empty()) out.push_back(one);
            one.clear();
            if (*p == '\0') break;
        } else {
            one += *p;
        }
    }
    return out;
}

// The sentence a refused name ends with, for the file the pick goes to.
const char* kept_where_for(const char* kept_in) {
    const std::string file = kept_in ? kept_in : "";
    if (file == "bios.cfg") return kPickKeptInBiosCfg;
    if (file == "disc.cfg") return kPickKeptInDiscCfg;
    return kPickKeptInSettings;
}

bool open_file(void*, const char* title, const SetupFileFilter* filters, const char* kept_in, std::string* out) {
    const FreezeHold waiting;
    const char* kept_where = kept_where_for(kept_in);
    std::vector<PickFilter> list;
    for (const SetupFileFilter* f = filters; f && f->text; ++f) list.push_back({f->text, split_patterns(f->pattern)});
    const std::string t = title ? title : "";
    // The desktop's dialog waits on a thread of its own, so that a stop
    // signal ends the program with the dialog still open. The thread may
    // outlive this call: it owns what it uses.
    struct Pick {
        int result = -1;
        std::string chosen;
    };
    auto pick = std::make_shared<Pick>();
    const bool answered = platform_wait_unless_stopped(
        [pick, t, list, kept_where] {
            pick->result = pick_open_file_filtered(t.c_str(), list, &pick->chosen, kept_where);
        });
    if (!answered) host_end_by_stop_signal();
    if (pick->result == -1) pick->result = browser_window_pick(t.c_str(), list, &pick->chosen, kept_where);
    if (platform_stop_signal()) host_end_by_stop_signal();
    if (pick->result == -1) {
        std::fprintf(stderr, "kelvane: no file picker could be shown (no desktop dialog, and no window for the "
                             "built-in browser) for '%s'.\n", t.c_str());
        std::fflush(stderr);
    }
    if (pick->result != 1) return false;
    *out = pick->chosen;
    return true;
}
}  // namespace

void host_install_dialogs(bool headless) {
    setup_set_headless(headless);
    static const SetupDialogSink sink{nullptr, show_box, open_file};
    setup_set_dialog_sink(&sink);
}
