// The debug menu's control server: a line protocol on 127.0.0.1 for an
// outside tool (PING, STATUS, CLEAR, LIST, SET, SETVAL, CHOICES, TOGGLE). It
// has no thread: every socket is non-blocking and polled once per vertical
// blank by the menu's frame callback, so a slow client never stalls a frame.
#pragma once

// Starts listening (once per process): GRW2_DEBUG_GUI_PORT, else 4371.
void debug_gui_start();
// Accepts, reads and answers; nothing when the server is off.
void debug_gui_poll();
// The port listened on, 0 when the server is off.
int debug_gui_port();
