// Runs a main-like function on a thread with a large stack: the guest code's
// nested dispatch and exception frames need far more than the default 8 MiB.
#pragma once

#include <cstddef>

inline constexpr size_t kPlatformMainStackBytes = size_t(64) << 20;

// Calls fn(argc, argv) on a new thread with stack_bytes of stack, waits for it
// and returns its result. When such a thread cannot be made, says so on stderr
// and calls fn on the calling thread instead.
int platform_run_with_big_stack(int (*fn)(int, char**), int argc, char** argv,
                                size_t stack_bytes = kPlatformMainStackBytes);
