// What the built-in plug-ins chose, put into effect by the host shell: load
// acceleration and the bezel artwork (the disc speed is applied with the
// drive's own set-up), and the OSD and keyboard calls plug-in code makes.
#pragma once

#include "host/present_layout.h"

struct SDL_Renderer;

// OSD toast and status line and the keyboard state, for plug-in code.
void host_install_plugin_calls();
// After the boot callbacks: load acceleration as a plug-in set it.
void host_apply_mod_load_accel();
// Once the front end is up: the bezel artwork a plug-in chose, decoded and
// handed to the OpenGL presenter or kept for the software present.
void host_apply_mod_bezel();
// The software present's bezel: the artwork over the whole window, under a
// picture at `dst` that leaves part of the window uncovered.
void host_draw_bezel_sw(SDL_Renderer* renderer, const HostRect& dst, int logical_w, int logical_h);
