// The host's side of the start-up dialogs: message boxes through SDL.
// There is no file picker in this build, so the configuration code prints
// how to give a file on the command line instead.
#pragma once

void host_install_dialogs(bool headless);
