/*
 * Holds the shared call gate and installs its function and RAM.
 */
#include "xlate/services/xlate_hooks.h"

XlateCallGate g_xlate_gate;

void xlate_set_guest_call_hook(XlateGuestCallFn fn, const uint8_t* ram) {
    g_xlate_gate.work = fn;
    g_xlate_gate.ram = ram;
}
