// What the host asks of save states and rewind: slot requests performed at
// the next safe point of the guest, slot files, and the rewind view.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Slots 0..11. A request is queued for the next safe point; false when
// refused. The outcome comes back through the result hook the host installs
// (savestate_set_host_hooks in savestate/savestate.h).
bool savestate_request_load(int slot);
bool savestate_request_save(int slot);
// The slot's state file exists and is not empty (and its time).
bool savestate_slot_exists(int slot);
bool savestate_slot_mtime(int slot, std::time_t* out);
// Why a slot whose name is taken holds no state that can load ("0 bytes",
// "a pipe (FIFO)", "a directory", "a link loop", "a link to nothing", ...);
// empty when the name holds a state or nothing at all.
std::string savestate_slot_problem(int slot);
// The slot's state file (empty before configuration or for a bad slot).
std::string savestate_slot_path(int slot);
// The slot's 128 x 96 thumbnail (ARGB); other sizes are refused.
bool savestate_read_thumb(int slot, uint32_t* pixels, int width, int height);

// Rewind view.
bool rewind_view_open();
bool rewind_view_visible();
void rewind_toggle_view();
// Held buttons, read once per pass of the host's loop: a newly held one is
// a press, a held Left or Right repeats.
void rewind_view_input(bool left, bool right, bool confirm, bool cancel, uint32_t ticks);
// One press as it happened (a key or pad button event), however short: the
// held state read after it does not count it again.
enum RewindButton { kRewindLeft = 0, kRewindRight = 1, kRewindConfirm = 2, kRewindCancel = 3 };
void rewind_view_press(RewindButton button, uint32_t ticks);
void rewind_fade_tick(uint32_t ticks);
// The 640 x 176 strip while the view is visible, and its opacity 0..1.
bool rewind_strip_image(const uint32_t** pixels, int* width, int* height);
float rewind_strip_alpha();
