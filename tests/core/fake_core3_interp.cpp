// Temporary stand-in for the interpreter's lockstep hook. Test-only.
#include "core_test_support.h"

uint64_t g_test_lockstep_notes = 0;

void interp_lockstep_note_irq() { ++g_test_lockstep_notes; }
