/*
 * Sends start-up messages to stderr and, where allowed, to dialogs supplied by the host. The
 * installed sink and the headless switch are shared state that decides on every call whether a
 * window may appear, so both should be set before the first message.
 */
#include "config/setup_dialogs.h"

#include <cstdio>

namespace {

SetupDialogSink g_sink{};
bool g_headless = false;

void show(SetupBoxKind kind, const std::string& caption, const std::string& text) {
    if (!g_headless && g_sink.show_box) g_sink.show_box(g_sink.user, kind, caption.c_str(), text.c_str());
}

void box(SetupBoxKind kind, const std::string& caption, const std::string& text) {
    // Printed before the modal box, which holds up the run until it is closed.
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    show(kind, caption, text);
}

}  // namespace

// The struct is copied, so the caller's may go away, but what its user pointer refers to must stay
// valid while installed.
void setup_set_dialog_sink(const SetupDialogSink* sink) { g_sink = sink ? *sink : SetupDialogSink{}; }

void setup_set_headless(bool on) { g_headless = on; }
bool setup_headless() { return g_headless; }
bool setup_can_prompt() { return !g_headless && g_sink.open_file; }

void setup_info_box(const std::string& caption, const std::string& text) { box(SetupBoxKind::Info, caption, text); }
void setup_warn_box(const std::string& caption, const std::string& text) { box(SetupBoxKind::Warning, caption, text); }
void setup_warn_box_only(const std::string& caption, const std::string& text) {
    show(SetupBoxKind::Warning, caption, text);
}

bool setup_prompt_open_file(const std::string& title, const SetupFileFilter* filters, std::string* out,
                            const char* option, const char* kept_in) {
    if (g_headless || !g_sink.open_file) {
        // Where else it can be given: game.toml names no BIOS.
        const bool bios = option && std::string(option) == "--bios";
        std::fprintf(stderr,
                     "kelvane: %s \xE2\x80\x94 cannot prompt for '%s'.\n"
                     "  Supply it on the command line:  %s <path>   (or set it %s).\n",
                     g_headless ? "headless" : "no file picker was given", title.c_str(), option ? option : "",
                     bios ? "as [bios] path in settings.toml, or in bios.cfg" : "in game.toml");
        std::fflush(stderr);
        return false;
    }
    std::string chosen;
    // An empty choice counts as none, and *out is left untouched.
    if (!g_sink.open_file(g_sink.user, title.c_str(), filters, kept_in, &chosen) || chosen.empty()) return false;
    if (out) *out = chosen;
    return true;
}
