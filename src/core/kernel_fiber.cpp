#include "core/kernel.h"

// Guest threads on host fibers need the platform fiber layer; until it is
// available every fiber switch is declined and ChangeThread reloads the
// current thread.
int kernel_switch_thread_fiber(CpuContext* /*ctx*/, uint32_t /*tcb*/) { return 0; }

void thread_fiber_entry(uint32_t /*slot*/) {}
