#include "host/dialogs.h"

#include <SDL.h>

#include "config/setup_dialogs.h"
#include "host/freeze_watchdog.h"

namespace {
void show_box(void*, SetupBoxKind kind, const char* caption, const char* text) {
    // The guest waits for the player's answer.
    const FreezeHold waiting;
    SDL_ShowSimpleMessageBox(kind == SetupBoxKind::Info ? SDL_MESSAGEBOX_INFORMATION : SDL_MESSAGEBOX_WARNING, caption,
                             text, nullptr);
}
}  // namespace

void host_install_dialogs(bool headless) {
    setup_set_headless(headless);
    static const SetupDialogSink sink{nullptr, show_box, nullptr};
    setup_set_dialog_sink(&sink);
}
