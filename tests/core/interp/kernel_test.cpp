/*
 * Checks the kernel services against a fake machine: system calls, thread control blocks, thread
 * switches with the high-level scheduler on and off, and the traps that end the program.
 * KernelTest builds the kernel's tables in fake guest memory; the tests then set registers in ctx,
 * call the kernel directly or through interp_step, and read back registers, memory and what g_fake
 * recorded. Fatal paths run in a child process, and the parent reads the crash file it leaves.
 * FiberSwitchTest turns the high-level scheduler off, and a callback in g_fake plays the other
 * thread's code.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/fallback.h"
#include "core/interp.h"
#include "core/kernel.h"
#include "fake_machine.h"
#include "mips_asm.h"

namespace {

constexpr uint32_t kPcb = 0x80007000, kTcbBase = 0x80008000;

uint32_t tcb(uint32_t i) { return kTcbBase + i * kTcbSize; }

class KernelTest : public ::testing::Test {
protected:
    CpuContext ctx;
    void SetUp() override {
        fake_reset();
        fake_context(&ctx);
        // Word 0x108 points to the process block, whose first word names the running thread; 0x110
        // and 0x114 hold the thread table's base and its size in bytes. Block 0 starts as the
        // running thread and the other three as free.
        put32(0x108, kPcb);
        put32(0x110, kTcbBase);
        put32(0x114, 4 * kTcbSize);
        for (uint32_t i = 0; i < 4; ++i) put32(tcb(i), kTcbFree);
        put32(tcb(0), kTcbInUse);
        put32(kPcb, tcb(0));
        kernel_set_hle_scheduler_default(1);
    }
    // A scratch directory of this test's own, so that psx_crash.txt lands
    // there even while other tests run in parallel.
    static std::string scratch_dir() {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string leaf = std::string(t->test_suite_name()) + "." + t->name();
        // Parameterised tests have '/' in their names, which would otherwise make nested
        // directories.
        for (char& ch : leaf)
            if (ch == '/') ch = '_';
        std::filesystem::path p = std::filesystem::path(base ? base : "/tmp") / "core_kernel" / leaf;
        std::filesystem::create_directories(p);
        return p.string();
    }
};

TEST_F(KernelTest, CriticalSectionCalls) {
    ctx.cop0[12] = 0x401;
    ctx.gpr[4] = 1;
    ctx.pc = 0x80010000;
    // Call 1 clears bit 0 of the status register and leaves the rest, 0x401 to 0x400; r2 tells
    // whether the bit was set before. Call 2 sets both bits of 0x401.
    EXPECT_EQ(kernel_syscall(&ctx, 0), 0);
    EXPECT_EQ(ctx.gpr[2], 1u);
    EXPECT_EQ(ctx.cop0[12], 0x400u);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(kernel_syscall(&ctx, 0), 0);
    EXPECT_EQ(ctx.gpr[2], 0u);  // interrupts were already off

    ctx.cop0[12] = 0;
    ctx.gpr[4] = 2;
    EXPECT_EQ(kernel_syscall(&ctx, 0), 0);
    EXPECT_EQ(ctx.cop0[12], 0x401u);
    EXPECT_EQ(ctx.gpr[2], 0u);
}

TEST_F(KernelTest, ChangeThreadToRunningThreadContinues) {
    ctx.gpr[4] = 3;
    ctx.gpr[5] = tcb(0);
    ctx.pc = 0x80010000;
    EXPECT_EQ(kernel_syscall(&ctx, 0), 0);
    // Interpreted, the code after the syscall runs next (and not the
    // syscall again).
    uint32_t next = 0;
    EXPECT_EQ(interp_step(&ctx, 0x80010000, mips::syscall(), &next), 0);
    EXPECT_EQ(next, 0x80010004u);
}

TEST_F(KernelTest, ChangeThreadToFreeTcbIsDeclinedAndReloadsCurrent) {
    put32(tcb(0) + kTcbEpc, 0x80012340);
    put32(tcb(0) + kTcbRegs + 4 * 16, 0x1616);
    put32(tcb(0) + kTcbRegs + 4 * 26, 0x2626);
    // The restore pops the low six bits: 0x444 has 0x04 there, which becomes 0x01, while bit 6
    // stays put and does not slide into bit 4, giving 0x441.
    put32(tcb(0) + kTcbSr, 0x00000404 | 0x40);  // pushed IEc -> bits 2..5
    put32(tcb(0) + kTcbHi, 0x11);
    ctx.gpr[4] = 3;
    ctx.gpr[5] = tcb(2);
    ctx.pc = 0x80010000;
    // The running thread is not saved before the refusal, so the values planted in block 0 come
    // back unchanged, and 1 tells the caller that ctx.pc has moved.
    EXPECT_EQ(kernel_syscall(&ctx, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80012340u);
    EXPECT_EQ(ctx.gpr[16], 0x1616u);
    EXPECT_EQ(ctx.gpr[26], 0x2626u);  // all of r1-r31 on this path
    EXPECT_EQ(ctx.hi, 0x11u);
    EXPECT_EQ(ctx.cop0[12], 0x441u);
    EXPECT_EQ(kernel_current_tcb(&ctx), tcb(0));
}

TEST_F(KernelTest, HighLevelSwitchSavesResumeAtRaAndRestartsRunLoop) {
    put32(tcb(1), kTcbInUse);
    ctx.gpr[31] = 0x80015550;
    ctx.gpr[29] = 0x801FFF00;
    ctx.cop0[12] = 0x401;
    ctx.gpr[4] = 3;
    ctx.gpr[5] = tcb(1);
    ctx.pc = 0x80010000;
    jmp_buf jb;
    g_fake.switch_jump = &jb;
    // The fake's switch leaves by a longjmp to this frame, so control comes back here with a
    // nonzero value. ctx is a fixture member, so what the kernel wrote to it is still there after
    // the jump.
    if (setjmp(jb) == 0) {
        kernel_syscall(&ctx, 0);
        FAIL() << "the switch must not return";
    }
    EXPECT_EQ(g_fake.switch_from, tcb(0));
    EXPECT_EQ(g_fake.switch_to, tcb(1));
    EXPECT_EQ(kernel_current_tcb(&ctx), tcb(1));
    EXPECT_EQ(get32(tcb(0) + kTcbEpc), 0x80015550u);
    EXPECT_EQ(get32(tcb(0) + kTcbRegs + 4 * 29), 0x801FFF00u);
    // Saving pushes the interrupt bits up by two, 0x401 to 0x404; the restore below pops them back
    // to 0x401.
    EXPECT_EQ(get32(tcb(0) + kTcbSr), 0x404u);
    // The run loop restores the switched-away thread from its TCB at its ra.
    fake_context(&ctx);
    EXPECT_EQ(restore_context_from_tcb(&ctx, tcb(0)), 0x80015550u);
    EXPECT_EQ(ctx.gpr[29], 0x801FFF00u);
    EXPECT_EQ(ctx.gpr[26], 0x80015550u);  // k0 carries the resume pc
    EXPECT_EQ(ctx.cop0[12], 0x401u);
}

TEST_F(KernelTest, TcbValidity) {
    EXPECT_TRUE(kernel_tcb_valid(&ctx, tcb(3)));
    EXPECT_FALSE(kernel_tcb_valid(&ctx, tcb(4)));
    // A block address must be the table base plus a whole number of blocks; an address inside
    // block 1 is refused.
    EXPECT_FALSE(kernel_tcb_valid(&ctx, tcb(1) + 4));
    EXPECT_FALSE(kernel_tcb_valid(&ctx, kTcbBase - kTcbSize));
    EXPECT_EQ(kernel_tcb_status(&ctx, tcb(4)), 0u);
    put32(0x110, 0);
    EXPECT_FALSE(kernel_tcb_valid(&ctx, tcb(0)));
}

// The running thread is found through the process block at 0x108; a block
// pointer that leads outside RAM names no thread and is not followed (this
// machine's memory would answer there, a device register could change).
TEST_F(KernelTest, CurrentTcbOnlyThroughAProcessBlockInRam) {
    EXPECT_EQ(kernel_current_tcb(&ctx), tcb(0));
    put32(0x108, kPcb + 0x200000);  // a RAM mirror is RAM
    EXPECT_EQ(kernel_current_tcb(&ctx), tcb(0));
    for (uint32_t block : {0x1F801800u, 0xBFC00100u}) {
        // A valid thread is planted at each place, so a lookup that followed the pointer would
        // give tcb(3) and not 0.
        put32(block, tcb(3));
        put32(0x108, block);
        EXPECT_EQ(kernel_current_tcb(&ctx), 0u) << std::hex << block;
    }
}

TEST_F(KernelTest, OtherSyscallEntersExceptionVector) {
    // A nonzero word at the vector counts as an installed handler; FatalTrapTest makes the same
    // call 9 without it and the program ends.
    put32(0x80, 0x3C1A0000);
    ctx.gpr[4] = 9;
    ctx.pc = 0x80010000;
    ctx.cop0[12] = 0x00000401;
    // Starts with all five exception code bits set, so reading 8 afterwards shows that the field
    // is replaced and not merely OR-ed into.
    ctx.cop0[13] = 0x7C;
    EXPECT_EQ(kernel_syscall(&ctx, 0), 1);
    EXPECT_EQ(ctx.cop0[14], 0x80010000u);
    EXPECT_EQ((ctx.cop0[13] >> 2) & 31, 8u);
    EXPECT_EQ(ctx.cop0[12] & 0x3F, 0x04u);
    ASSERT_EQ(g_fake.entered.size(), 1u);
    EXPECT_EQ(g_fake.entered[0], 0x80000080u);
}

TEST_F(KernelTest, InterpretedSyscallRunsKernelCall) {
    put32(0x10000, mips::syscall());
    ctx.gpr[4] = 1;
    ctx.cop0[12] = 1;
    uint32_t next = 0;
    EXPECT_EQ(interp_step(&ctx, 0x80010000, mips::syscall(), &next), 0);
    EXPECT_EQ(next, 0x80010004u);
    EXPECT_EQ(ctx.gpr[2], 1u);
    EXPECT_EQ(ctx.cop0[12], 0u);
}

// A system call served through the vector: the handler's return runs on
// inside the nested run, so whatever that run leaves as next pc is where the
// interpreter goes; the instruction after the syscall has already run there.
TEST_F(KernelTest, InterpretedSyscallThroughVectorTakesNestedRunsNextPc) {
    put32(0x80, 0x3C1A0000);
    // 0: the program ended inside the nested run; otherwise it went on elsewhere.
    for (const uint32_t left : {0u, 0x80012000u}) {
        SCOPED_TRACE(left);
        g_fake.entered.clear();
        g_fake.on_dispatch_enter = [left](CpuContext* x, uint32_t) { x->pc = left; };
        ctx.gpr[4] = 0x10;
        ctx.cop0[12] = 0;
        uint32_t next = 0x12345678;
        EXPECT_EQ(interp_step(&ctx, 0x80010000, mips::syscall(), &next), 1);
        EXPECT_EQ(ctx.pc, left);
        EXPECT_EQ(ctx.cop0[14], 0x80010000u);
        EXPECT_EQ(g_fake.entered.size(), 1u);  // one exception, not a second pass
    }
    g_fake.on_dispatch_enter = nullptr;
}

struct FatalCase {
    const char* name;
    const char* expected;
};

class FatalTrapTest : public KernelTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalTrapTest, WritesCrashLineAndHalts) {
    const FatalCase& c = GetParam();
    const std::string dir = scratch_dir();
    std::filesystem::remove(dir + "/psx_crash.txt");
    const std::string name = c.name;
    // The statement runs in a child process, so its chdir and its changes to ctx do not reach the
    // parent; stderr and the crash file carry the result over. Exit code 3 keeps a failed chdir
    // apart from the expected 1.
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0) std::exit(3);
            ctx.pc = 0x80010000;
            if (name == "syscall") {
                ctx.gpr[4] = 9;
                kernel_syscall(&ctx, 0);
            } else if (name == "break") {
                kernel_break(&ctx, 0x123, 0x80010000);
            } else if (name == "interp_break") {
                uint32_t next;
                interp_step(&ctx, 0x80010000, mips::brk(0x123), &next);
            } else if (name == "overflow") {
                kernel_overflow(&ctx);
            } else {
                save_context_to_tcb(&ctx, tcb(0), kResumeSentinel);
            }
        },
        ::testing::ExitedWithCode(1), "FATAL");
    std::ifstream f(dir + "/psx_crash.txt");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(s, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Traps, FatalTrapTest,
    ::testing::Values(FatalCase{"syscall", "SYSCALL 9 with no handler @ PC=0x80010000\n"},
                      FatalCase{"break", "BREAK @ PC=0x80010000, code=0x00123\n"},
                      FatalCase{"interp_break", "BREAK @ PC=0x80010000, code=0x00123\n"},
                      FatalCase{"overflow", "OVERFLOW @ PC=0x80010000\n"},
                      FatalCase{"sentinel", "fatal: exception sentinel 0x80000048 persisted in TCB 0x80008000 "
                                            "resume PC (save_context_to_tcb)\n"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

// A link planted under the crash file's name is replaced, never written
// through: the file it points to keeps its content.
TEST_F(KernelTest, CrashLineNeverWritesThroughAPlantedLink) {
    const std::string dir = scratch_dir();
    const std::filesystem::path crash = dir + "/psx_crash.txt", victim = dir + "/victim.txt";
    // Removes the link an earlier run left, not the file it points to; create_symlink would throw
    // if the name still existed.
    std::filesystem::remove(crash);
    std::ofstream(victim) << "precious";
    std::filesystem::create_symlink(victim, crash);
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0) std::exit(3);
            kernel_break(&ctx, 0x123, 0x80010000);
        },
        ::testing::ExitedWithCode(1), "FATAL");
    std::ifstream v(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>()), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(crash));
    std::ifstream f(crash);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()),
              "BREAK @ PC=0x80010000, code=0x00123\n");
}

TEST_F(KernelTest, AddressErrorReportListsCallbackTable) {
    const std::string dir = scratch_dir();
    std::filesystem::remove(dir + "/psx_crash.txt");
    // Eleven words fill 0x800DFEE0 up to 0x800DFF08, so the mask word at 0x800DFF0C follows the
    // table directly.
    for (uint32_t i = 0; i < 11; ++i) put32(0x800DFEE0 + 4 * i, 0x100 + i);
    put32(0x800DFF0C, 0xBEEF);
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0) std::exit(3);
            ctx.gpr[31] = 0x80011111;
            ctx.gpr[16] = 0x16;
            kernel_address_error(&ctx, 0x80001233, 0x80010000);
        },
        ::testing::ExitedWithCode(1), "ADEL");
    std::ifstream f(dir + "/psx_crash.txt");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(s.rfind("ADEL: addr=0x80001233 PC=0x80010000 ra=0x80011111 v0=0x00000000 a0=0x00000000 "
                      "t9=0x00000000 (hit #1)\n  Callback table at 0x800DFEE0: [0]=0x00000100",
                      0),
              0u)
        << s;
    EXPECT_NE(s.find(" [10]=0x0000010A\n  Mask=0x0000BEEF s0=0x00000016 s1=0x00000000 s2=0x00000000\n"),
              std::string::npos)
        << s;
}

TEST_F(KernelTest, FiberStackSizeHasFloor) {
    // The threadsafe style runs the test program anew for each child, so a size worked out earlier
    // in this process cannot reach it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("PSX_FIBER_STACK_KB", "64", 1);
            std::exit(kernel_fiber_stack_bytes() == 256 * 1024 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            ::unsetenv("PSX_FIBER_STACK_KB");
            std::exit(kernel_fiber_stack_bytes() == 1024 * 1024 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(KernelTest, ThreadRingRecordsSavesAndRestores) {
    // The total may already be above 0 from earlier tests, so records are found relative to it:
    // before is the save, before + 1 the restore, and before + 2 is not written yet and gives
    // null.
    const uint64_t before = kernel_thread_ring_total();
    save_context_to_tcb(&ctx, tcb(0), 0x80010000);
    restore_context_from_tcb(&ctx, tcb(0));
    ASSERT_EQ(kernel_thread_ring_total(), before + 2);
    EXPECT_EQ(kernel_thread_ring_get(before)->kind, 0u);
    EXPECT_EQ(kernel_thread_ring_get(before + 1)->kind, 1u);
    EXPECT_EQ(kernel_thread_ring_get(before + 1)->pc, 0x80010000u);
    EXPECT_EQ(kernel_thread_ring_get(before + 2), nullptr);
}

}  // namespace

namespace {

class FiberSwitchTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        kernel_set_hle_scheduler_default(0);
        put32(tcb(1), kTcbInUse);
        put32(tcb(1) + kTcbEpc, 0x80050000);
        put32(tcb(1) + kTcbSr, 0x404);
    }
    // Asks for thread `to` with call 3. It returns 0 once the calling thread has control again,
    // which may be after the other thread has run, and 1 when the switch was declined.
    int change_thread(uint32_t to) {
        ctx.gpr[4] = 3;
        ctx.gpr[5] = to;
        ctx.pc = 0x80010000;
        return kernel_syscall(&ctx, 0);
    }
};

TEST_F(FiberSwitchTest, ThreadWhoseTopFunctionReturnsHandsBackAndRestartsFresh) {
    int entries = 0;
    g_fake.on_dispatch_enter = [&](CpuContext* c, uint32_t pc) {
        EXPECT_EQ(pc, 0x80050000u);
        EXPECT_EQ(kernel_current_tcb(c), tcb(1));
        ++entries;
        c->gpr[16] = 0xDEAD;  // the thread's work; its top function then returns
    };
    ctx.gpr[31] = 0x80012220;
    ctx.gpr[16] = 0x1616;
    // The thread runs inside this call; when its callback returns, the kernel switches back to
    // block 0, so the 0xDEAD it left in r16 is gone from ctx.
    EXPECT_EQ(change_thread(tcb(1)), 0);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(kernel_current_tcb(&ctx), tcb(0));
    EXPECT_EQ(ctx.gpr[16], 0x1616u);  // the caller's registers are back
    EXPECT_EQ(change_thread(tcb(1)), 0);
    EXPECT_EQ(entries, 2);  // started again from its TCB, not resumed
}

TEST_F(FiberSwitchTest, SwitchedAwayThreadResumesWhereItLeft) {
    int entries = 0, resumed = 0;
    // The callback is left suspended inside kernel_syscall between the two switches, so what it
    // captured by reference must live until the second one is done.
    g_fake.on_dispatch_enter = [&](CpuContext* c, uint32_t) {
        ++entries;
        c->gpr[4] = 3;
        c->gpr[5] = tcb(0);
        c->gpr[31] = 0x80051110;
        EXPECT_EQ(kernel_syscall(c, 0), 0);  // back to the first thread...
        ++resumed;                            // ...and later resumed here
        EXPECT_EQ(kernel_current_tcb(c), tcb(1));
        EXPECT_EQ(c->gpr[31], 0x80051110u);
    };
    EXPECT_EQ(change_thread(tcb(1)), 0);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(resumed, 0);
    EXPECT_EQ(kernel_current_tcb(&ctx), tcb(0));
    EXPECT_EQ(get32(tcb(1) + kTcbEpc), 0x80051110u);
    // This time no callback is entered: the nested kernel_syscall returns on the thread's own
    // stack, the callback ends, and control comes back here.
    EXPECT_EQ(change_thread(tcb(1)), 0);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(resumed, 1);
}

TEST_F(FiberSwitchTest, SwitchToFreeTcbIsDeclined) {
    // The running thread was saved to resume at its return address.
    ctx.gpr[31] = 0x80012340;
    // Block 2 is free, so the block just saved is loaded again: the result is 1 and pc is the old
    // r31.
    EXPECT_EQ(change_thread(tcb(2)), 1);
    EXPECT_EQ(ctx.pc, 0x80012340u);
    EXPECT_TRUE(g_fake.entered.empty());
}

}  // namespace
