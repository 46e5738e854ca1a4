/*
 * Records guest thread switches, context restores and SIO port accesses for the debug interface.
 * The install function hands three recorders to the machine as a hook table, and the arm function
 * sets the flag that goes with them. Each recorder appends one record and stamps it with the
 * running function, the interrupt state and, where a CPU context exists, registers. The SIO
 * recorder also leaves its byte count in a shared variable for the restore recorder, and copies
 * control-register writes into a ring of its own. Readers get a running total and a slot lookup
 * that wraps, so they must work out from the total which records still exist.
 */
#include "debug/dbg_guest_traces.h"

#include <cstring>

#include "core/irq.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "debug/services/dbg.h"
#include "debug/services/dbg_guest_trace.h"
#include "host/services/diag.h"
#include "psx_runtime.h"

namespace {

SregRecord* g_sreg = nullptr;  // no recorder allocates it
uint64_t g_sreg_total = 0;
uint8_t g_sreg_threads[kSregThreadTableBytes];

ProbeRecord g_probe[kProbeRecords];
uint64_t g_probe_total = 0;

SioCtrlRecord g_sio_ctrl[kSioCtrlRecords];
uint64_t g_sio_ctrl_total = 0;

// The SIO port's count of bytes sent, as of its last access: the restore
// trace stamps its records with it.
uint32_t g_byte_seq = 0;

// A guest RAM word read by the recorder itself (not a guest access the bus
// would trace); 0 outside RAM and its mirrors.
uint32_t ram_word(uint32_t address) {
    if (!kernel_block_in_ram(address)) return 0;
    // The mask folds mirror addresses onto the RAM offset and needs kRamSize to be a power of two.
    return mem_ram_value<4>(mem_ram(), address & (kRamSize - 1));
}

// Follows two pointers: the word at 0x80000108 names a block, and the first word of that block is
// the current TCB. Gives 0 if the block is not in RAM.
uint32_t current_tcb() {
    const uint32_t block = ram_word(0x80000108u);
    return kernel_block_in_ram(block) ? ram_word(block) : 0;
}

// The result can still be null when no context is registered, so callers test it before reading
// registers.
CpuContext* context_or_registered(CpuContext* context) { return context ? context : dbg_cpu_context(); }

void record_thread(uint32_t kind, CpuContext* context, uint32_t target, uint32_t target_pc) {
    ThreadTraceRecord* r = dbg_thread_trace_append();
    const uint32_t cur = current_tcb();
    r->kind = kind;
    r->current_tcb = cur;
    r->target_tcb = target;
    // The first word of a TCB is taken as its state; a pointer outside RAM reads as 0.
    r->current_state = ram_word(cur);
    r->target_state = ram_word(target);
    r->current_ptr = ram_word(0x80000108u);
    // 0 from the kernel: where the target thread resumes, as its TCB says.
    r->target_pc = target_pc ? target_pc : kernel_block_in_ram(target) ? ram_word(target + kTcbEpc) : 0;
    r->func = current_func;
    r->store_pc = last_store_pc;
    if (const CpuContext* c = context_or_registered(context)) {
        const uint32_t* g = c->gpr;
        r->ra = g[31];
        r->sp = g[29];
        r->a0 = g[4], r->a1 = g[5], r->a2 = g[6], r->a3 = g[7];
        r->s0 = g[16], r->s1 = g[17], r->s2 = g[18], r->s3 = g[19];
        r->sr = c->cop0[PSX_COP0_SR];
        r->epc = c->cop0[PSX_COP0_EPC];
    }
    // The target's registers come from its TCB in guest RAM, not from the CPU: register n sits at
    // kTcbRegs + 4 * n, so sp (29) is 116 bytes in.
    if (kernel_block_in_ram(target)) {
        const auto reg = [&](uint32_t n) { return ram_word(target + kTcbRegs + 4 * n); };
        r->saved_a0 = reg(4), r->saved_a1 = reg(5), r->saved_a2 = reg(6), r->saved_a3 = reg(7);
        r->saved_s0 = reg(16), r->saved_s1 = reg(17), r->saved_s2 = reg(18), r->saved_s3 = reg(19);
        r->saved_sp = reg(29);
        r->saved_ra = reg(31);
        r->saved_pc = ram_word(target + kTcbEpc);
        r->saved_sr = ram_word(target + kTcbSr);
    }
    r->istat = irq_get_stat();
    r->imask = irq_get_mask();
    r->frame = uint32_t(host_frame_count);
    r->in_exc = irq_in_exception() ? 1 : 0;
}

void record_restore(uint32_t kind, CpuContext* context, uint32_t jmp) {
    RestoreTraceRecord* r = dbg_restore_trace_append();
    r->kind = kind;
    r->jmp = jmp;
    r->func = current_func;
    r->store_pc = last_store_pc;
    r->byte_seq = g_byte_seq;
    if (const CpuContext* c = context_or_registered(context)) {
        const uint32_t* g = c->gpr;
        r->target = c->cop0[PSX_COP0_EPC];  // where the interrupted code resumes
        r->cpu_pc = c->pc;
        r->ra = g[31], r->sp = g[29], r->v0 = g[2], r->v1 = g[3];
        r->a0 = g[4], r->a1 = g[5], r->a2 = g[6], r->a3 = g[7];
        r->s0 = g[16], r->s1 = g[17];
        r->sr = c->cop0[PSX_COP0_SR];
        r->epc = c->cop0[PSX_COP0_EPC];
    }
    r->istat = irq_get_stat();
    r->imask = irq_get_mask();
    r->frame = uint32_t(host_frame_count);
    r->in_exc = irq_in_exception() ? 1 : 0;
}

void record_sio(uint32_t address, uint32_t value, uint32_t width, uint32_t write, uint32_t byte_seq) {
    g_byte_seq = byte_seq;
    // A store names its own pc; a load has only the function it runs in.
    const uint32_t pc = write ? last_store_pc : current_func;
    SioPcRecord* r = dbg_sio_pc_trace_append();
    r->pc = pc;
    r->func = current_func;
    r->addr = address;
    r->value = value;
    r->byte_seq = byte_seq;
    r->width = uint8_t(width);
    // The mask drops the segment bits and bit 0, so both bytes of the control register match
    // through each mirror: 0xBF80104B becomes 0x1F80104A.
    if (!write || (address & 0x1FFFFFFEu) != 0x1F80104Au) return;
    SioCtrlRecord& c = g_sio_ctrl[g_sio_ctrl_total % kSioCtrlRecords];
    // The slot may hold an older record after the ring wraps; without clearing, its registers
    // would show through when there is no context.
    c = SioCtrlRecord{};
    c.seq = g_sio_ctrl_total++;
    c.pc = pc;
    c.func = current_func;
    c.value = value;
    c.byte_seq = byte_seq;
    if (const CpuContext* ctx = dbg_cpu_context()) {
        const uint32_t* g = ctx->gpr;
        c.cpu_pc = ctx->pc;
        c.ra = g[31], c.sp = g[29], c.v0 = g[2], c.v1 = g[3];
        c.a0 = g[4], c.a1 = g[5], c.a2 = g[6], c.a3 = g[7];
        c.sr = ctx->cop0[PSX_COP0_SR];
        c.epc = ctx->cop0[PSX_COP0_EPC];
    }
    c.istat = irq_get_stat();
    c.imask = irq_get_mask();
    c.width = uint8_t(width);
    c.in_exc = irq_in_exception() ? 1 : 0;
    c.ctr = uint8_t(c.seq);  // wraps: tells neighbouring writes apart at a glance
}

}  // namespace

const SregRecord* dbg_sreg_trace(uint64_t* total) {
    // A null ring reports a total of 0, so a caller never indexes it.
    if (total) *total = g_sreg ? g_sreg_total : 0;
    return g_sreg;
}

void dbg_sreg_trace_clear() {
    g_sreg_total = 0;
    std::memset(g_sreg_threads, 0, sizeof g_sreg_threads);
}

uint64_t dbg_probe_trace_total() { return g_probe_total; }
const ProbeRecord* dbg_probe_trace_slot(uint64_t i) { return &g_probe[i % kProbeRecords]; }
void dbg_probe_trace_clear() { g_probe_total = 0; }

uint64_t dbg_sio_ctrl_trace_total() { return g_sio_ctrl_total; }
const SioCtrlRecord* dbg_sio_ctrl_trace_slot(uint64_t i) { return &g_sio_ctrl[i % kSioCtrlRecords]; }
// Only the count is reset. Old records stay in the array until overwritten.
void dbg_sio_ctrl_trace_clear() { g_sio_ctrl_total = 0; }

void dbg_guest_traces_install() {
    // Static because the machine receives its address, which must stay valid after this call
    // returns.
    static const DbgGuestTraceHooks hooks{record_thread, record_restore, record_sio};
    dbg_set_guest_trace_hooks(&hooks);
}

void dbg_guest_traces_arm(int on) { dbg_guest_trace_on = on ? 1 : 0; }
