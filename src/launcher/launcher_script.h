// Unattended runs: LNG_SCRIPT holds ';'-separated commands the launcher runs
// one per frame (pages, players, captures, window size, clicks, keys,
// waits, screenshots, quit). Diagnostics go to stderr with "[dbg] ".
#pragma once

#include <cstdint>

#include "launcher/launcher.h"
#include "launcher/launcher_platform.h"

// Reads and splits LNG_SCRIPT (once per frame loop).
void script_load();
// Loads commands from a text as LNG_SCRIPT would hold it (tests).
void script_load_text(const char* text);
bool script_active();
int script_command_count();
const char* script_command(int index);
// Runs at most one command; after the frame is drawn, before the swap.
void script_step(LauncherPlatform* platform, LauncherModel* model);
void script_send_key(int32_t keycode);
bool shot_save_png(const char* path, int width, int height);
// The writer the screenshots go through (launcher_set_png_writer).
LauncherPngWriter launcher_png_writer();
