// Guest kernel services that cannot run as plain compiled code: system calls
// that enter/leave critical sections or change the running guest thread, the
// CPU traps of BIOS code, and psx_crash.txt.
#pragma once

#include <cstdint>

#include "psx_runtime.h"

// TCB layout (192 bytes) in the BIOS's thread array.
constexpr uint32_t kTcbSize = 192;
constexpr uint32_t kTcbInUse = 0x4000;
constexpr uint32_t kTcbFree = 0x1000;
constexpr uint32_t kTcbRegs = 8, kTcbEpc = 136, kTcbHi = 140, kTcbLo = 144, kTcbSr = 148, kTcbCause = 152;
constexpr uint32_t kResumeSentinel = 0x80000048u;

// 1 same thread, 0 declined, -1 overlay shadow abort; does not return when
// it switched.
int kernel_switch_thread_hle(CpuContext* ctx, uint32_t tcb);
// 1 switched (and now switched back) or same thread, 0 declined, -1 abort.
int kernel_switch_thread_fiber(CpuContext* ctx, uint32_t tcb);

// The running guest thread's control block: the word at 0x108 points at the
// process block, whose first word is the TCB. 0 when there is none, or when
// the pointer leads outside RAM and its mirrors (a read there could reach a
// device register). Inline so that every core unit reads it the same way.
inline bool kernel_block_in_ram(uint32_t block) { return block != 0 && (block & 0x1FFFFFFFu) < 0x800000u; }
inline uint32_t kernel_read_current_tcb(CpuContext* ctx) {
    const uint32_t block = ctx->read32(0x80000108u);
    return kernel_block_in_ram(block) ? ctx->read32(block) : 0;
}
// Makes tcb the running thread's control block (nothing without a process block).
inline void kernel_write_current_tcb(CpuContext* ctx, uint32_t tcb) {
    const uint32_t block = ctx->read32(0x80000108u);
    if (kernel_block_in_ram(block)) ctx->write32(block, tcb);
}

int kernel_tcb_valid(CpuContext* ctx, uint32_t tcb);
uint32_t kernel_tcb_status(CpuContext* ctx, uint32_t tcb);
uint32_t kernel_current_tcb(CpuContext* ctx);
void kernel_set_current_tcb(CpuContext* ctx, uint32_t tcb);

uint32_t restore_context_from_tcb(CpuContext* ctx, uint32_t tcb);
void save_context_to_tcb(CpuContext* ctx, uint32_t tcb, uint32_t resume_pc);

int kernel_hle_scheduler_on();
void kernel_set_hle_scheduler_default(int on);
// Stack size of guest-thread fibers in bytes (PSX_FIBER_STACK_KB).
uint32_t kernel_fiber_stack_bytes();

void thread_fiber_entry(uint32_t slot);
void kernel_check_resume_sentinel(const char* who, uint32_t tcb, uint32_t pc);
// Writes psx_crash.txt with the text and halts.
[[noreturn]] void cpu_fatal_report(const char* text);

struct ThreadCtxEntry {
    uint32_t sequence, frame, kind, tcb, pc, sp, ra, sr, epc;  // kind 1 restore, 0 save
};
uint64_t kernel_thread_ring_total();
const ThreadCtxEntry* kernel_thread_ring_get(uint64_t seq);
