// Temporary stand-ins for the dispatcher, debug poll and overlay depth until
// their owners' code is in the tree. Test-only.
#include "core_test_support.h"



void dispatch_enter(CpuContext*, uint32_t) {}

int cpu_restart_pending() { return 0; }

void dbg_poll() {}
