#include "platform/big_stack.h"
#include "platform/fiber.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

size_t g_stack_size = 0;

// Recurses through roughly `depth` KiB of stack frames.
int deep(int depth) {
    volatile char pad[1024];
    std::memset(const_cast<char*>(pad), depth & 0xFF, sizeof pad);
    if (depth == 0) return pad[0];
    return deep(depth - 1) + pad[1];
}

int body(int argc, char** argv) {
    const StackBounds b = platform_thread_stack_bounds();
    g_stack_size = b.high - b.low;
    // 16 MiB of frames would overflow a default 8 MiB stack.
    (void)deep(16 * 1024);
    return argc * 10 + (argv[1][0] - '0');
}

TEST(BigStack, RunsTheBodyOnA64MiBStackAndReturnsItsResult) {
    char a0[] = "prog", a1[] = "7";
    char* argv[] = {a0, a1, nullptr};
    EXPECT_EQ(platform_run_with_big_stack(body, 2, argv), 27);
    EXPECT_GE(g_stack_size, kPlatformMainStackBytes);
}

}  // namespace
