#include "host/dialogs.h"

#include <SDL.h>

#include <string>

#include "config/setup_dialogs.h"
#include "host/freeze_watchdog.h"
#include "host/host_state.h"
#include "platform/stop_signal.h"

namespace {
void show_box(void*, SetupBoxKind kind, const char* caption, const char* text) {
    // The guest waits for the player's answer, or for a stop signal, which
    // ends the program with the box still open.
    const FreezeHold waiting;
    const Uint32 flags = kind == SetupBoxKind::Info ? SDL_MESSAGEBOX_INFORMATION : SDL_MESSAGEBOX_WARNING;
    const std::string c = caption ? caption : "", t = text ? text : "";
    if (!platform_wait_unless_stopped([flags, c, t] { SDL_ShowSimpleMessageBox(flags, c.c_str(), t.c_str(), nullptr); }))
        host_end_by_stop_signal();
}
}  // namespace

void host_install_dialogs(bool headless) {
    setup_set_headless(headless);
    static const SetupDialogSink sink{nullptr, show_box, nullptr};
    setup_set_dialog_sink(&sink);
}
