// The host's side of the start-up dialogs: message boxes through SDL, and
// the open-file prompt: the desktop's dialog (zenity or kdialog) when one
// can be run, else the launcher's built-in file browser in a window of its
// own. Headless runs show neither; the configuration code prints how to
// give the file on the command line instead.
#pragma once

void host_install_dialogs(bool headless);
