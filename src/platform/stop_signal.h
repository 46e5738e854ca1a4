// The first stop signal the program received (SIGINT, SIGTERM, SIGHUP and
// the others the host treats alike). Every loop that can keep the main
// thread waiting (the game's frame step, the launcher, the menus, a message
// box) reads it, so a stop ends the program wherever it is.
#pragma once

#include <functional>

// 0 before any stop signal, else the first one's number.
int platform_stop_signal();
// Records sig when none is recorded yet; async-signal-safe.
void platform_note_stop_signal(int sig);

// Runs body on a thread of its own and waits until it returns or a stop
// signal is recorded. True when body returned; false on a stop, leaving the
// thread blocked where it is (a modal box the player has not answered) until
// the program ends. A child process the thread forks in the meantime is
// killed when the program ends, so no box outlives it.
bool platform_wait_unless_stopped(const std::function<void()>& body);

// Runs body with SIGPIPE held back on the calling thread, then drops the
// one body's own writes raised: a write to a socket whose other end hung
// up (a display server closing a new connection at once) fails by itself,
// and is no request to stop the program.
void platform_run_without_sigpipe(const std::function<void()>& body);
