// Temporary stand-in for the interpreter's lockstep hook. Test-only.
#include "core_test_support.h"

void interp_lockstep_note_irq() {}
