/*
 * Carries out system calls and CPU traps for the guest on the host side and moves register sets
 * between the CPU context and the guest's thread control blocks. kernel_syscall picks the service
 * from a0; its thread change goes to the HLE or the fiber switcher, and when that declines, or
 * inside an exception handler, it reloads the current TCB itself. Saving pushes the SR mode bits
 * and restoring pops them, so the two must stay exact counterparts. Both log to a shared ring of
 * recent context moves. Conditions that cannot continue end in cpu_fatal_report, which does not
 * return.
 */
#include "core/entry_hook.h"
#include "core/kernel.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/dispatch.h"
#include "core/interp_links.h"
#include "debug/services/dbg.h"
#include "debug/services/dbg_guest_trace.h"
#include "host/services/diag.h"
#include "host/services/crash.h"
#include "overlay/services/overlay_hooks.h"
#include "platform/env.h"
#include "platform/file_write.h"

namespace {

// The size is tied to the 0xFF index mask in ring_push and to the 256 limit in
// kernel_thread_ring_get; change them together.
ThreadCtxEntry g_ring[256];
uint64_t g_ring_seq = 0;
int g_hle_default = 0;
int g_adel_hits = 0;

// Called after a restore has loaded the registers and after a save has stored them, so sp, ra and
// sr belong to the thread being moved in both cases. The pc argument is the thread's resume
// address, while the last field is the live COP0 EPC.
void ring_push(CpuContext* ctx, uint32_t kind, uint32_t tcb, uint32_t pc) {
    ThreadCtxEntry& e = g_ring[g_ring_seq & 0xFF];
    e = ThreadCtxEntry{static_cast<uint32_t>(g_ring_seq),
                       static_cast<uint32_t>(host_frame_count),
                       kind,
                       tcb,
                       pc,
                       ctx->gpr[29],
                       ctx->gpr[31],
                       ctx->cop0[12],
                       ctx->cop0[14]};
    ++g_ring_seq;
}

inline uint32_t rd(CpuContext* ctx, uint32_t a) { return ctx->read32(a); }

}  // namespace

uint64_t kernel_thread_ring_total() { return g_ring_seq; }

// Returns null for an entry not yet written or already overwritten. With 300 entries logged, 44 to
// 299 are available: 300 - 44 is 256 and passes, 300 - 43 is 257 and does not.
const ThreadCtxEntry* kernel_thread_ring_get(uint64_t seq) {
    if (seq >= g_ring_seq || g_ring_seq - seq > 256) return nullptr;
    return &g_ring[seq & 0xFF];
}

void cpu_fatal_report(const char* text) {
    cpu_load_trial_end(text);
    // In the first dispatch after a state load the state is the cause: the
    // line names it.
    static char named[1024];
    // The buffer is static because text still points into it after this block ends.
    if (const char* what = dispatch_resume_origin()) {
        std::snprintf(named, sizeof named, "savestate: %s cannot go on: %s", what, text ? text : "");
        text = named;
    }
    // Through a temporary file and a rename, so that a link planted under
    // the name is replaced rather than written through. A failure is ignored.
    (void)platform_replace_file("psx_crash.txt", std::string(text ? text : "") + "\n");
    crash_fatal_halt(text);
}

// The sentinel marks the inside of an exception and is no place a thread can resume, so finding it
// as a resume address stops the run instead of letting the thread jump there later.
void kernel_check_resume_sentinel(const char* who, uint32_t tcb, uint32_t pc) {
    if (pc != kResumeSentinel) return;
    char text[256];
    std::snprintf(text, sizeof text, "fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)",
                  kResumeSentinel, tcb, who);
    cpu_fatal_report(text);
}

// The environment is read once, on the first call. A value of 0 or more wins over the default,
// including an explicit 0; the default is looked up on each call, so it can still be set later
// while the variable is unset.
int kernel_hle_scheduler_on() {
    static const int on = [] {
        int cache = -1;
        return env_tristate("PSX_HLE_SCHEDULER", cache);  // -1 unset or empty
    }();
    return on >= 0 ? on : g_hle_default;
}

void kernel_set_hle_scheduler_default(int on) { g_hle_default = on ? 1 : 0; }

uint32_t kernel_fiber_stack_bytes() {
    static EnvU32 kib{"PSX_FIBER_STACK_KB", 1024, 256, 1024 * 1024, 10};
    // The setting is in KiB. The product is 32-bit, so a setting of 4194304 or more would wrap.
    return kib.get() * 1024u;
}

int kernel_tcb_valid(CpuContext* ctx, uint32_t tcb) {
    const uint32_t base = rd(ctx, 0x110), size = rd(ctx, 0x114);
    if (base == 0 || size == 0) return 0;
    // Unsigned subtraction rejects addresses below the table too. With base 0x8000E000, 0x8000E0C0
    // gives 192, the second TCB, while 0x8000DF40 wraps to 0xFFFFFF40 and fails the size test. An
    // alias of a TCB in another address segment fails the same way.
    const uint32_t off = tcb - base;
    return off < size && off % kTcbSize == 0;
}

uint32_t kernel_tcb_status(CpuContext* ctx, uint32_t tcb) {
    return kernel_tcb_valid(ctx, tcb) ? rd(ctx, tcb) : 0;
}

uint32_t kernel_current_tcb(CpuContext* ctx) { return kernel_read_current_tcb(ctx); }

void kernel_set_current_tcb(CpuContext* ctx, uint32_t tcb) { kernel_write_current_tcb(ctx, tcb); }

// Loads the thread's registers but leaves ctx->pc alone: the caller decides whether to dispatch to
// the returned address or to go on in its host frames.
uint32_t restore_context_from_tcb(CpuContext* ctx, uint32_t tcb) {
    const uint32_t resume = rd(ctx, tcb + kTcbEpc);
    if (resume == kResumeSentinel) {
        char text[256];
        std::snprintf(text, sizeof text, "fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)",
                      kResumeSentinel, tcb, "restore_context_from_tcb");
        cpu_fatal_report(text);
    }
    for (uint32_t n = 1; n < 32; ++n) {
        // k0 is skipped because it receives the resume address below; r0 is never loaded, as it
        // must stay zero.
        if (n != 26) ctx->gpr[n] = rd(ctx, tcb + kTcbRegs + 4 * n);
    }
    ctx->hi = rd(ctx, tcb + kTcbHi);
    ctx->lo = rd(ctx, tcb + kTcbLo);
    const uint32_t t = rd(ctx, tcb + kTcbSr);
    // Pops the mode bits as a return from exception would: bits 2-5 move to 0-3, and bits 4-5
    // become 0. A saved 0x404 comes back as 0x401, interrupts enabled.
    ctx->cop0[12] = ((t >> 2) & 0xF) | (t & 0xFFFFFFC0u);
    ctx->cop0[13] = rd(ctx, tcb + kTcbCause);
    // Must follow the CAUSE load, which has just replaced the live word with one from the time of
    // the save.
    irq_update_cause();
    ctx->gpr[26] = resume;
    ring_push(ctx, 1, tcb, resume);
    dbg_trace_thread(DBG_THREAD_RESTORE, ctx, tcb, resume);
    return resume;
}

// Stores the context so that restore_context_from_tcb can bring it back at pc. The k0 slot in the
// TCB keeps its old value, and the status word is left to the caller.
void save_context_to_tcb(CpuContext* ctx, uint32_t tcb, uint32_t pc) {
    kernel_check_resume_sentinel("save_context_to_tcb", tcb, pc);
    for (uint32_t n = 1; n < 32; ++n) {
        if (n != 26) ctx->write32(tcb + kTcbRegs + 4 * n, ctx->gpr[n]);
    }
    ctx->write32(tcb + kTcbEpc, pc);
    ctx->write32(tcb + kTcbHi, ctx->hi);
    ctx->write32(tcb + kTcbLo, ctx->lo);
    const uint32_t sr = ctx->cop0[12];
    // Pushes the mode bits by two, the inverse of the restore: 0x401 is stored as 0x404.
    ctx->write32(tcb + kTcbSr, ((sr & 0xF) << 2) | (sr & 0xFFFFFFC0u));
    ctx->write32(tcb + kTcbCause, ctx->cop0[13]);
    ring_push(ctx, 0, tcb, pc);
    dbg_trace_thread(DBG_THREAD_SAVE, ctx, tcb, pc);
}

int kernel_switch_thread_hle(CpuContext* ctx, uint32_t next) {
    const uint32_t cur = kernel_current_tcb(ctx);
    if (!kernel_tcb_valid(ctx, cur) || !kernel_tcb_valid(ctx, next)) return 0;
    if (next == cur) {
        dbg_trace_thread(DBG_THREAD_SAME, ctx, next, 0);
        return 1;
    }
    if (rd(ctx, next) != kTcbInUse) return 0;
    // Tested before the first guest write, so an abort leaves both TCBs and the current-thread
    // pointer as they were.
    if (overlay_shadow_abort_flag()) return -1;
    dbg_trace_thread(DBG_THREAD_SWITCH_TO, ctx, next, 0);
    // The switched-away thread resumes at its return address, as if the
    // call that switched had returned.
    if (rd(ctx, cur) == kTcbInUse) save_context_to_tcb(ctx, cur, ctx->gpr[31]);
    kernel_set_current_tcb(ctx, next);
    if (dbg_parity_enabled()) dbg_parity_record(3, ctx->pc, ctx->gpr[31], ctx->gpr[29], next, interp_parity_read_word, ctx);
    // Does not return. The next thread's registers are not loaded here; the switch gets both TCB
    // addresses instead.
    cpu_run_thread_switch(cur, next);
}

// Returns 0 when execution goes on after the syscall instruction, with ctx->pc cleared, and 1 when
// control has moved and the caller must not simply continue.
int kernel_syscall(CpuContext* ctx, uint32_t /*code*/) {
    const uint32_t a0 = ctx->gpr[4];
    uint32_t& sr = ctx->cop0[12];
    switch (a0) {
        case 1:  // EnterCriticalSection
            // The old interrupt-enable bit is the result, so it has to be read before it is
            // cleared.
            ctx->gpr[2] = sr & 1;
            sr &= ~1u;
            ctx->pc = 0;
            return 0;
        case 2:  // ExitCriticalSection
            // Sets the global interrupt enable (bit 0) together with the mask bit for the hardware
            // interrupt line (bit 10).
            sr |= 0x401;
            ctx->gpr[2] = 0;
            ctx->pc = 0;
            return 0;
        case 3: {  // ChangeThread(a1)
            const bool in_handler = irq_in_exception() != 0;
            dbg_trace_thread(in_handler ? DBG_THREAD_SYSCALL3_IN_EXC : DBG_THREAD_SYSCALL3, ctx, ctx->gpr[5], 0);
            if (!in_handler) {
                const int r = kernel_hle_scheduler_on() ? kernel_switch_thread_hle(ctx, ctx->gpr[5])
                                                        : kernel_switch_thread_fiber(ctx, ctx->gpr[5]);
                if (r == -1) return 1;
                if (r == 1) {
                    // Same thread (or switched and back): the instruction after
                    // the syscall runs next, so no next pc is left behind for a
                    // caller that reads it.
                    ctx->pc = 0;
                    return 0;
                }
            }
            // Reached inside a handler, or when the switcher declined. The target in a1 is not
            // used from here on; whatever TCB the process block names now is loaded.
            const uint32_t cur = kernel_current_tcb(ctx);
            if (cur) {
                // Unlike restore_context_from_tcb this includes k0, since the resume address goes
                // to ctx->pc instead.
                for (uint32_t n = 1; n < 32; ++n) ctx->gpr[n] = rd(ctx, cur + kTcbRegs + 4 * n);
                ctx->hi = rd(ctx, cur + kTcbHi);
                ctx->lo = rd(ctx, cur + kTcbLo);
                ctx->pc = rd(ctx, cur + kTcbEpc);
                const uint32_t t = rd(ctx, cur + kTcbSr);
                sr = ((t >> 2) & 0xF) | (t & 0xFFFFFFC0u);
                if (in_handler) {
                    // The mark has to come first, because leaving the exception does not return;
                    // the return below is for the case outside a handler.
                    irq_mark_thread_switch_return();
                    irq_leave_exception();
                }
                return 1;
            }
            // Without a current TCB the call acts as a plain return from exception: SR 0x404
            // becomes 0x401 and execution goes to EPC.
            sr = (sr & 0xFFFFFFF0u) | ((sr >> 2) & 0xF);
            ctx->pc = ctx->cop0[14];
            return 1;
        }
        default: {
            // Other calls belong to the guest's own exception handler, provided something is
            // installed at the RAM vector.
            if (rd(ctx, 0x80000080u) != 0) {
                const bool bev = (sr & (1u << 22)) != 0;
                ctx->cop0[14] = ctx->pc;
                // Replaces the exception code field with 8 (syscall), which is 0x20 once shifted
                // into place, and keeps the pending interrupt bits.
                ctx->cop0[13] = (ctx->cop0[13] & 0xFFFFFFA3u) | 0x20;
                // Exception entry pushes the mode bits, so the handler starts with interrupts off:
                // 0x401 becomes 0x404.
                sr = ((sr & 0xF) << 2) | (sr & 0xFFFFFFC0u);
                dispatch_enter(ctx, bev ? 0xBFC00180u : 0x80000080u);
                return 1;
            }
            char text[128];
            std::snprintf(text, sizeof text, "SYSCALL %u with no handler @ PC=0x%08X", a0, ctx->pc);
            cpu_fatal_report(text);
        }
    }
}

void kernel_overflow(CpuContext* ctx) {
    char text[64];
    std::snprintf(text, sizeof text, "OVERFLOW @ PC=0x%08X", ctx->pc);
    cpu_fatal_report(text);
}

void kernel_break(CpuContext* /*ctx*/, uint32_t code, uint32_t pc) {
    char text[64];
    std::snprintf(text, sizeof text, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
    cpu_fatal_report(text);
}

void kernel_address_error(CpuContext* ctx, uint32_t address, uint32_t pc) {
    char text[1025];
    const uint32_t* r = ctx->gpr;
    int n = std::snprintf(text, sizeof text,
                          "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n"
                          "  Callback table at 0x800DFEE0:",
                          address, pc, r[31], r[2], r[4], r[25], ++g_adel_hits);
    // snprintf returns the length it wanted, so n can pass the buffer size; the test keeps sizeof
    // text - n from wrapping. The 11 words end at 0x800DFF08, just before the mask word read
    // below.
    for (uint32_t i = 0; i < 11 && n > 0 && static_cast<size_t>(n) < sizeof text; ++i)
        n += std::snprintf(text + n, sizeof text - n, " [%u]=0x%08X", i, rd(ctx, 0x800DFEE0u + 4 * i));
    if (n > 0 && static_cast<size_t>(n) < sizeof text)
        std::snprintf(text + n, sizeof text - n, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X",
                      rd(ctx, 0x800DFF0Cu), r[16], r[17], r[18]);
    cpu_fatal_report(text);
}
