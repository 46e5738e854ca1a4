// User-mode fibers for running guest threads on stacks of their own. All the
// fibers of a thread take turns on it: control moves only at an explicit
// switch. A fiber belongs to the thread that made (or converted) it.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformFiber;

// A stack as [low, high): it grows down from high, the stack base.
struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
};

// Makes the calling thread a fiber so that it can be switched back to; when it
// already is one, returns the fiber it is running. Never null.
PlatformFiber* platform_fiber_convert_thread();

// A new fiber with its own stack of at least stack_bytes (rounded up to whole
// pages, with an inaccessible guard page below it). It starts running
// entry(arg) on the first switch to it. entry must never return: a fiber ends
// by switching away for good and being deleted by another fiber. Null when the
// stack cannot be allocated.
PlatformFiber* platform_fiber_create(size_t stack_bytes, void (*entry)(void*), void* arg);

// Suspends the current fiber and resumes `to`. Converts the calling thread
// first when it is not a fiber yet. Switching to the running fiber or to null
// does nothing.
void platform_fiber_switch(PlatformFiber* to);

// Frees a fiber made by platform_fiber_create and its stack. Null, the
// running fiber and converted threads are left alone (a converted thread's
// record lives as long as its thread).
void platform_fiber_delete(PlatformFiber* fiber);

// The fiber running on this thread, or null when the thread was never
// converted.
PlatformFiber* platform_fiber_current();

// The usable stack of a created fiber; the thread's stack for a converted
// thread; empty bounds for null.
StackBounds platform_fiber_stack(const PlatformFiber* fiber);

// The calling thread's own stack (not a fiber's), read once per thread.
// Empty bounds when the system cannot tell.
StackBounds platform_thread_stack_bounds();

// The stack the caller is running on now: its fiber's when it runs on a
// created fiber, else its thread's. Cheap enough for hot guards.
StackBounds platform_current_stack_bounds();
