// Guest threads on host fibers: every guest thread runs on its own fiber of
// the main thread, so a thread switch keeps each thread's host frames and
// resumes it exactly where it switched away.
#include <cstdint>

#include "core/interp_links.h"
#include "core/kernel.h"
#include "debug/services/dbg_guest_trace.h"
#include "overlay/services/overlay_hooks.h"
#include "platform/fiber.h"

namespace {

// Ties a guest TCB to the host fiber that holds its frames. A slot stays in use once taken, and
// the new fiber is told its slot by index, so slots must not move.
struct GuestFiber {
    uint32_t tcb;
    PlatformFiber* fiber;
    // The fiber and TCB that last switched to this thread; they take over when its top-level code
    // leaves.
    PlatformFiber* return_fiber;
    uint32_t return_tcb;
    CpuContext* ctx;
    uint32_t in_use;
    // 0 for the main fiber, which was converted from the host thread and must not be deleted here.
    uint32_t owns_fiber;
    uint32_t restart;  // the thread must start again on a fresh fiber
};

constexpr uint32_t kSlots = 32;
GuestFiber g_slots[kSlots];
PlatformFiber* g_main_fiber = nullptr;

GuestFiber* find_slot(uint32_t tcb) {
    for (GuestFiber& s : g_slots)
        if (s.in_use && s.tcb == tcb) return &s;
    return nullptr;
}

GuestFiber* new_slot() {
    for (GuestFiber& s : g_slots) {
        if (!s.in_use) {
            s = GuestFiber{};
            return &s;
        }
    }
    cpu_fatal_report("BIOS thread fiber table full");
}

// The slot index travels in the pointer-sized parameter itself, so nothing has to be allocated or
// outlive the call.
void fiber_start(void* arg) { thread_fiber_entry(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))); }

uint32_t tcb_status(CpuContext* ctx, uint32_t tcb) { return ctx->read32(tcb); }

}  // namespace

// Records the running fiber for the current thread, saves its context, then finds or creates the
// next thread's fiber and switches. The call returns on the original fiber once some thread
// switches back, possibly much later, so guest state read before the switch may be out of date
// after it.
int kernel_switch_thread_fiber(CpuContext* ctx, uint32_t next) {
    overlay_shard_poison_thread();
    const uint32_t cur = kernel_current_tcb(ctx);
    if (!kernel_tcb_valid(ctx, cur) || !kernel_tcb_valid(ctx, next)) return 0;
    if (next == cur) {
        dbg_trace_thread(DBG_THREAD_SAME, ctx, next, 0);
        ctx->pc = 0;
        return 1;
    }
    if (overlay_shadow_abort_flag()) return -1;
    if (!g_main_fiber) {
        g_main_fiber = platform_fiber_convert_thread();
        if (!g_main_fiber) cpu_fatal_report("psx_fiber_convert_thread failed");
    }

    GuestFiber* from = find_slot(cur);
    if (!from) from = new_slot();
    // Refreshed at each switch, so the slot names the fiber the thread really runs on at this
    // moment.
    PlatformFiber* const running = platform_fiber_current();
    from->tcb = cur;
    from->fiber = running;
    from->owns_fiber = running != g_main_fiber;
    from->ctx = ctx;
    from->in_use = 1;
    from->restart = 0;

    bool saved = false;
    const uint32_t cur_status = tcb_status(ctx, cur);
    if (cur_status == kTcbInUse) {
        save_context_to_tcb(ctx, cur, ctx->gpr[31]);
        saved = true;
    } else if (cur_status == kTcbFree) {
        // The thread has released its TCB while running on it. Its host frames are of no use to a
        // thread opened later in the same TCB, which must get a fresh fiber.
        from->restart = 1;
    }

    GuestFiber* to = find_slot(next);
    // Declining here comes after the save. The syscall's fallback then reloads the current TCB,
    // which resumes an in-use thread at its return address.
    if (tcb_status(ctx, next) != kTcbInUse) return 0;
    if (!(to && to->fiber && !to->restart)) {
        if (!to) {
            to = new_slot();
        } else if (to->restart && to->fiber && to->owns_fiber && to->fiber != running) {
            platform_fiber_delete(to->fiber);
        }
        const uint32_t index = static_cast<uint32_t>(to - g_slots);
        *to = GuestFiber{next, nullptr, nullptr, 0, ctx, 1, 1, 0};
        to->fiber = platform_fiber_create(kernel_fiber_stack_bytes(), fiber_start,
                                          reinterpret_cast<void*>(static_cast<uintptr_t>(index)));
        if (!to->fiber) cpu_fatal_report("psx_fiber_create failed for BIOS thread");
    }
    to->return_fiber = from->fiber;
    to->return_tcb = cur;
    dbg_trace_thread(DBG_THREAD_SWITCH_TO, ctx, next, 0);
    kernel_set_current_tcb(ctx, next);
    // The registers are loaded before the host switch, so a fiber that wakes up finds the right
    // thread current; it then loads its own context again.
    restore_context_from_tcb(ctx, next);
    platform_fiber_switch(to->fiber);

    // Another thread switched back to this one.
    dbg_trace_thread(DBG_THREAD_SWITCH_BACK, ctx, cur, 0);
    // A context that was not saved above is not reloaded. The returned resume address is ignored
    // because the host frames already hold the place to continue.
    if (saved && kernel_tcb_valid(ctx, cur)) {
        kernel_set_current_tcb(ctx, cur);
        restore_context_from_tcb(ctx, cur);
    }
    // Comes after the context is back, since it may leave through a waiting exception unwind and
    // never reach the return.
    irq_complete_fiber_unwind();
    ctx->pc = 0;
    return 1;
}

// Body of a fresh fiber: runs the thread from its TCB until its code leaves, then hands control to
// whichever fiber switched here last. It must not return to the host's fiber start.
void thread_fiber_entry(uint32_t index) {
    GuestFiber& s = g_slots[index % kSlots];
    CpuContext* ctx = s.ctx;
    kernel_set_current_tcb(ctx, s.tcb);
    dbg_trace_thread(DBG_THREAD_FIBER_ENTRY, ctx, s.tcb, 0);
    const uint32_t pc = restore_context_from_tcb(ctx, s.tcb);
    kernel_check_resume_sentinel("thread_fiber_entry dispatch", s.tcb, pc);
    if (pc != 0) dispatch_enter(ctx, pc);
    // The thread's top-level code has left: the next switch to its TCB starts
    // it again from the TCB on a fresh fiber.
    s.restart = 1;
    dbg_trace_thread(DBG_THREAD_FIBER_DONE, ctx, s.tcb, 0);
    if (s.return_fiber) {
        // The return thread's TCB is checked again because the guest may have changed its thread
        // table while this thread ran.
        if (kernel_tcb_valid(ctx, s.return_tcb)) {
            kernel_set_current_tcb(ctx, s.return_tcb);
            restore_context_from_tcb(ctx, s.return_tcb);
        }
        platform_fiber_switch(s.return_fiber);
    }
    cpu_fatal_report("BIOS thread fiber returned with no scheduler target");
}
