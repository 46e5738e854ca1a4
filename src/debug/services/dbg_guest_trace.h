// Guest-thread, exception-return and SIO access traces of the debug
// interface. The kernel calls the thread hook when it saves, restores or
// switches a guest thread, the exception unwinding calls the restore hook,
// and the SIO port calls the access hook for every register read and write.
// The traces record only while a debug transport is attached (nobody could
// ask for them otherwise): detached, each hook is one test of one flag.
#pragma once

#include <cstdint>

struct CpuContext;

// Thread-trace kinds the kernel reports (the trace's kind names).
enum : uint32_t {
    DBG_THREAD_SAVE = 1,
    DBG_THREAD_RESTORE = 2,
    DBG_THREAD_SAME = 5,
    DBG_THREAD_SWITCH_TO = 8,
    DBG_THREAD_SWITCH_BACK = 9,
    DBG_THREAD_FIBER_ENTRY = 10,
    DBG_THREAD_FIBER_DONE = 11,
    DBG_THREAD_SYSCALL3 = 20,
    DBG_THREAD_SYSCALL3_IN_EXC = 24,
};

// Restore-trace kinds: a handler left by an exception return or by the
// return from exception instruction.
enum : uint32_t { DBG_RESTORE_ESCAPE = 1, DBG_RFE_ESCAPE = 2 };

struct DbgGuestTraceHooks {
    void (*thread)(uint32_t kind, CpuContext* context, uint32_t target_tcb, uint32_t target_pc);
    void (*restore)(uint32_t kind, CpuContext* context, uint32_t jmp);
    void (*sio)(uint32_t address, uint32_t value, uint32_t width, uint32_t write, uint32_t byte_seq);
};

extern int dbg_guest_trace_on;
void dbg_set_guest_trace_hooks(const DbgGuestTraceHooks* hooks);

void dbg_trace_thread_slow(uint32_t kind, CpuContext* context, uint32_t target_tcb, uint32_t target_pc);
void dbg_trace_restore_slow(uint32_t kind, CpuContext* context, uint32_t jmp);
void dbg_trace_sio_slow(uint32_t address, uint32_t value, uint32_t width, uint32_t write, uint32_t byte_seq);

inline void dbg_trace_thread(uint32_t kind, CpuContext* context, uint32_t target_tcb, uint32_t target_pc) {
    if (__builtin_expect(dbg_guest_trace_on, 0)) dbg_trace_thread_slow(kind, context, target_tcb, target_pc);
}
inline void dbg_trace_restore(uint32_t kind, CpuContext* context, uint32_t jmp) {
    if (__builtin_expect(dbg_guest_trace_on, 0)) dbg_trace_restore_slow(kind, context, jmp);
}
inline void dbg_trace_sio(uint32_t address, uint32_t value, uint32_t width, uint32_t write, uint32_t byte_seq) {
    if (__builtin_expect(dbg_guest_trace_on, 0)) dbg_trace_sio_slow(address, value, width, write, byte_seq);
}
