#include "platform/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_FIBER_ASAN 1
#endif
#endif

#if defined(PLATFORM_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

struct PlatformFiber {
    ucontext_t ctx{};
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;
    void* map = nullptr;  // whole mapping, guard page included
    size_t map_size = 0;
    StackBounds stack{};  // usable part
    bool converted = false;
    // The address sanitizer's view of this fiber: its saved fake-stack frame
    // list and, for a converted thread, the stack bounds it reported.
    void* asan_fake_stack = nullptr;
    const void* asan_bottom = nullptr;
    size_t asan_size = 0;
};

namespace {

thread_local PlatformFiber* t_current = nullptr;
thread_local PlatformFiber* t_switch_from = nullptr;
thread_local std::unique_ptr<PlatformFiber> t_thread_fiber;
thread_local bool t_thread_bounds_read = false;
thread_local StackBounds t_thread_bounds{};

size_t page_size() {
    static const size_t ps = [] {
        long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? size_t(v) : size_t(4096);
    }();
    return ps;
}

// Called first thing on the destination side of every switch.
void finish_switch(PlatformFiber* self) {
#if defined(PLATFORM_FIBER_ASAN)
    const void* old_bottom = nullptr;
    size_t old_size = 0;
    __sanitizer_finish_switch_fiber(self->asan_fake_stack, &old_bottom, &old_size);
    // The first switch away from a converted thread is where its real stack
    // (as the sanitizer knows it) becomes known; switching back needs it.
    PlatformFiber* from = t_switch_from;
    if (from && from->converted && !from->asan_bottom) {
        from->asan_bottom = old_bottom;
        from->asan_size = old_size;
    }
#else
    (void)self;
#endif
}

[[noreturn]] void fiber_trampoline() {
    PlatformFiber* self = t_current;
    finish_switch(self);
    self->entry(self->arg);
    std::fputs("kelvane: fiber entry returned; a fiber must switch away instead\n", stderr);
    std::fflush(stderr);
    std::abort();
}

// Kept apart from the allocation so that nothing else lives across
// getcontext, which the compiler treats like setjmp.
[[gnu::noinline]] bool init_context(PlatformFiber* f) {
    if (getcontext(&f->ctx) != 0) return false;
    f->ctx.uc_stack.ss_sp = reinterpret_cast<void*>(f->stack.low);
    f->ctx.uc_stack.ss_size = size_t(f->stack.high - f->stack.low);
    f->ctx.uc_link = nullptr;
    makecontext(&f->ctx, fiber_trampoline, 0);
    return true;
}

}  // namespace

PlatformFiber* platform_fiber_convert_thread() {
    if (t_current) return t_current;
    t_thread_fiber = std::make_unique<PlatformFiber>();
    t_thread_fiber->converted = true;
    t_thread_fiber->stack = platform_thread_stack_bounds();
    t_current = t_thread_fiber.get();
    return t_current;
}

PlatformFiber* platform_fiber_create(size_t stack_bytes, void (*entry)(void*), void* arg) {
    if (!entry) return nullptr;
    const size_t ps = page_size();
    if (stack_bytes < 4 * ps) stack_bytes = 4 * ps;
    if (stack_bytes > (size_t(1) << 40)) return nullptr;
    stack_bytes = (stack_bytes + ps - 1) & ~(ps - 1);
    const size_t total = stack_bytes + ps;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    // The lowest page stays inaccessible so an overflow faults at once
    // instead of writing into whatever lies below.
    if (mprotect(map, ps, PROT_NONE) != 0) {
        munmap(map, total);
        return nullptr;
    }
    auto* f = new PlatformFiber();
    f->entry = entry;
    f->arg = arg;
    f->map = map;
    f->map_size = total;
    f->stack.low = reinterpret_cast<uintptr_t>(map) + ps;
    f->stack.high = f->stack.low + stack_bytes;
    if (!init_context(f)) {
        munmap(map, total);
        delete f;
        return nullptr;
    }
    return f;
}

void platform_fiber_switch(PlatformFiber* to) {
    PlatformFiber* from = platform_fiber_convert_thread();
    if (!to || to == from) return;
    t_switch_from = from;
    t_current = to;
#if defined(PLATFORM_FIBER_ASAN)
    const void* bottom = to->converted ? to->asan_bottom : reinterpret_cast<const void*>(to->stack.low);
    const size_t size = to->converted ? to->asan_size : size_t(to->stack.high - to->stack.low);
    __sanitizer_start_switch_fiber(&from->asan_fake_stack, bottom, size);
#endif
    swapcontext(&from->ctx, &to->ctx);
    finish_switch(from);
}

void platform_fiber_delete(PlatformFiber* fiber) {
    if (!fiber || fiber->converted || fiber == t_current) return;
#if defined(PLATFORM_FIBER_ASAN)
    // Frames left on a suspended fiber keep their redzones poisoned; clear
    // them so the pages can be handed out again cleanly.
    __asan_unpoison_memory_region(fiber->map, fiber->map_size);
#endif
    munmap(fiber->map, fiber->map_size);
    delete fiber;
}

PlatformFiber* platform_fiber_current() { return t_current; }

StackBounds platform_fiber_stack(const PlatformFiber* fiber) {
    if (!fiber) return {};
    return fiber->stack;
}

StackBounds platform_thread_stack_bounds() {
    if (!t_thread_bounds_read) {
        t_thread_bounds_read = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
                t_thread_bounds.low = reinterpret_cast<uintptr_t>(addr);
                t_thread_bounds.high = t_thread_bounds.low + size;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return t_thread_bounds;
}

StackBounds platform_current_stack_bounds() {
    PlatformFiber* f = t_current;
    if (f && !f->converted) return f->stack;
    return platform_thread_stack_bounds();
}
