// What the host shell does for the debug commands that steer the run:
// their hooks into its memory-use and frame-latency rings, and scripted pad
// input (the override and the input route) driving port 1 through the
// pad's own input path.
#pragma once

// Start-up: lends the host's rings to the debug commands.
void host_install_debug_run_hooks();
// Frame step, after the pads were read: the scripted word (if any) of this
// frame replaces port 1's, and the override and route advance a frame.
void host_debug_pad_frame();
// After the pads were read again (low_latency_input): the same word again.
void host_debug_pad_reapply();
