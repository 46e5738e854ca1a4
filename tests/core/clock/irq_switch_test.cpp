// Guest thread switches made inside an interrupt handler, and exception
// returns made from another guest-thread fiber.
#include <gtest/gtest.h>

#include <csetjmp>

#include "core_test_support.h"
#include "platform/fiber.h"

namespace {

constexpr uint32_t kPcb = 0x80000200;
constexpr uint32_t kTcbA = 0x80001000;
constexpr uint32_t kTcbB = 0x80002000;

// A test must call setjmp on this in its own live frame before any check that may switch threads,
// because jumping into a frame that has returned is undefined.
std::jmp_buf g_run_loop;

class IrqSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        init_context(&ctx);
        cpu_clock_state()->deadline = 1u << 30;
        test_write32(0x80000080, 0x3C1A8000);  // vector -> 0x80001234
        test_write32(0x80000084, 0x275A1234);
        test_write32(0x80000108, kPcb);
        test_write32(kPcb, kTcbA);
        test_write32(kTcbA, 0x4000);
        test_write32(kTcbB, 0x4000);
        g_fake.hle_scheduler = 1;
        g_fake.run_loop = &g_run_loop;
        ctx.cop0[PSX_COP0_SR] = 0x401;
        irq_set_mask(1);
        irq_raise(0, 0);
    }
    CpuContext ctx;
};

// The handler's kernel switches to thread B and leaves the handler.
void handler_switches_thread(CpuContext* ctx, uint32_t) {
    // Acknowledged here so that a later check finds no request and can only act on the deferred
    // switch.
    irq_set_stat(0);
    ctx->gpr[5] = 0x5555;
    test_write32(kPcb, kTcbB);
    irq_mark_thread_switch_return();
    irq_leave_exception();
}

TEST_F(IrqSwitchTest, SwitchWithNothingToResumeIsImmediate) {
    g_test_handler = handler_switches_thread;
    g_fake.depth = 0;  // top level: nothing on the host stack to return into
    // setjmp yields 0 on the first pass; the switch comes back here with a nonzero value, which
    // skips the body and its FAIL.
    if (setjmp(g_run_loop) == 0) {
        irq_check_at_pc(&ctx, 0x80010000);
        FAIL() << "the switch returns to the run loop";
    }
    EXPECT_EQ(g_fake.switch_to, kTcbB);
    EXPECT_EQ(g_fake.switch_from, 0u);
    EXPECT_EQ(irq_in_exception(), 0);
    EXPECT_EQ(irq_nested_deliveries(), 0u);
    EXPECT_EQ(irq_deferred_switch_pending(), 0);
}

TEST_F(IrqSwitchTest, SwitchInsideNestedDispatchWaitsForASafePoint) {
    g_test_handler = handler_switches_thread;
    g_fake.depth = 2;  // the interrupted code can resume here first
    // The handler overwrites this register with 0x5555, so reading 0x1111 afterwards shows that
    // thread A's registers were put back.
    ctx.gpr[5] = 0x1111;
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(irq_deferred_switch_pending(), 1);
    EXPECT_EQ(test_read32(kPcb), kTcbA) << "the interrupted thread is current again";
    EXPECT_EQ(ctx.pc, 0x80010000u);
    EXPECT_EQ(ctx.gpr[5], 0x1111u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x401u);
    EXPECT_EQ(g_fake.switch_to, 0u);

    g_test_handler = nullptr;
    if (setjmp(g_run_loop) == 0) {
        irq_check_at_pc(&ctx, 0x80010020);
        FAIL() << "the deferred switch is taken at the next full safe point";
    }
    EXPECT_EQ(g_fake.saved_tcb, kTcbA);
    // The saved pc is that of the second check, not the interrupted 0x80010000, since thread A ran
    // on in between.
    EXPECT_EQ(g_fake.saved_pc, 0x80010020u);
    EXPECT_EQ(test_read32(kPcb), kTcbB);
    EXPECT_EQ(g_fake.switch_to, kTcbB);
    EXPECT_EQ(irq_deferred_switch_pending(), 0);
}

TEST_F(IrqSwitchTest, DeferredSwitchDroppedWhenAnotherThreadRuns) {
    g_test_handler = handler_switches_thread;
    g_fake.depth = 2;
    irq_check_at_pc(&ctx, 0x80010000);
    ASSERT_EQ(irq_deferred_switch_pending(), 1);
    // Neither A nor B: the switch was deferred while A was current, so it no longer applies. The
    // check then returns normally and needs no setjmp.
    test_write32(kPcb, 0x80003000);
    g_test_handler = nullptr;
    irq_check_at_pc(&ctx, 0x80010020);
    EXPECT_EQ(irq_deferred_switch_pending(), 0);
    EXPECT_EQ(g_fake.switch_to, 0u);
}

// Exception return made on a guest-thread fiber: the owner fiber completes it.
PlatformFiber* g_main_fiber = nullptr;
PlatformFiber* g_thread_fiber = nullptr;
int g_fiber_ran = 0;

void thread_fiber_body(void*) {
    g_fiber_ran = 1;
    irq_set_stat(0);
    irq_leave_exception();  // hands the return to the owner fiber
}

void handler_on_fiber(CpuContext*, uint32_t) {
    g_thread_fiber = psx_fiber_create(256 * 1024, thread_fiber_body, nullptr);
    psx_fiber_switch(g_thread_fiber);
    // Reached once the thread fiber's `irq_leave_exception` has switched back here.
    irq_complete_fiber_unwind();
    ADD_FAILURE() << "the owner completes the pending return";
}

TEST_F(IrqSwitchTest, ReturnFromAnotherFiberIsCompletedByTheOwner) {
    g_fake.hle_scheduler = 0;
    g_main_fiber = psx_fiber_convert_thread();
    g_fiber_ran = 0;
    g_test_handler = handler_on_fiber;
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(g_fiber_ran, 1);
    EXPECT_EQ(irq_in_exception(), 0);
    EXPECT_EQ(psx_fiber_current(), g_main_fiber);
    // Deleted only after the main fiber is confirmed current; a fiber must not be freed while
    // running on its own stack.
    psx_fiber_delete(g_thread_fiber);
    g_thread_fiber = nullptr;
}

}  // namespace
