#include "platform/fiber.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct PingPong {
    PlatformFiber* main = nullptr;
    PlatformFiber* self = nullptr;
    std::vector<int>* log = nullptr;
    int id = 0;
    int rounds = 0;
    StackBounds seen{};
    uintptr_t local_addr = 0;
    PlatformFiber* current_seen = nullptr;
};

void ping_entry(void* p) {
    auto* s = static_cast<PingPong*>(p);
    int local = 0;
    s->local_addr = reinterpret_cast<uintptr_t>(&local);
    s->seen = platform_current_stack_bounds();
    s->current_seen = platform_fiber_current();
    for (int i = 0;; ++i) {
        s->log->push_back(s->id * 100 + i);
        ++s->rounds;
        platform_fiber_switch(s->main);
    }
}

TEST(Fiber, SwitchesBackAndForthKeepingEachFibersState) {
    PlatformFiber* main = platform_fiber_convert_thread();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(platform_fiber_convert_thread(), main);  // already a fiber: the same one
    EXPECT_EQ(platform_fiber_current(), main);

    std::vector<int> log;
    PingPong a{main, nullptr, &log, 1}, b{main, nullptr, &log, 2};
    a.self = platform_fiber_create(256 * 1024, ping_entry, &a);
    b.self = platform_fiber_create(256 * 1024, ping_entry, &b);
    ASSERT_NE(a.self, nullptr);
    ASSERT_NE(b.self, nullptr);

    for (int round = 0; round < 3; ++round) {
        platform_fiber_switch(a.self);
        platform_fiber_switch(b.self);
        platform_fiber_switch(b.self);
        EXPECT_EQ(platform_fiber_current(), main);
    }
    EXPECT_EQ(log, (std::vector<int>{100, 200, 201, 101, 202, 203, 102, 204, 205}));

    // Each fiber ran on its own stack and could see its bounds.
    for (PingPong* s : {&a, &b}) {
        const StackBounds fb = platform_fiber_stack(s->self);
        EXPECT_EQ(s->current_seen, s->self);
        EXPECT_EQ(s->seen.low, fb.low);
        EXPECT_EQ(s->seen.high, fb.high);
        EXPECT_GE(fb.high - fb.low, 256u * 1024u);
        EXPECT_GT(s->local_addr, fb.low);
        EXPECT_LT(s->local_addr, fb.high);
    }

    // Back on the thread's own stack.
    int here = 0;
    const StackBounds tb = platform_current_stack_bounds();
    EXPECT_GT(reinterpret_cast<uintptr_t>(&here), tb.low);
    EXPECT_LT(reinterpret_cast<uintptr_t>(&here), tb.high);
    EXPECT_EQ(platform_fiber_stack(main).high, tb.high);

    platform_fiber_switch(main);     // to itself: nothing happens
    platform_fiber_switch(nullptr);  // nothing either
    platform_fiber_delete(main);     // a converted thread is not deleted
    EXPECT_EQ(platform_fiber_current(), main);

    platform_fiber_delete(a.self);
    platform_fiber_delete(b.self);
    platform_fiber_delete(nullptr);
}

struct Nested {
    PlatformFiber* back = nullptr;
    PlatformFiber* self = nullptr;
    PlatformFiber* child = nullptr;
    int depth_reached = 0;
    bool deleted_self_refused = false;
};

int recurse(int n) {
    volatile char buf[512];
    std::memset(const_cast<char*>(buf), n, sizeof buf);
    return n == 0 ? buf[3] : recurse(n - 1) + buf[5];
}

void child_entry(void* p) {
    auto* n = static_cast<Nested*>(p);
    // A few hundred KiB of frames fit the requested stack.
    n->depth_reached = recurse(300) >= 0 ? 300 : -1;
    // Trying to delete the running fiber must not pull its stack away.
    platform_fiber_delete(n->child);
    n->deleted_self_refused = platform_fiber_current() == n->child;
    platform_fiber_switch(n->self);
    for (;;) platform_fiber_switch(n->back);
}

void parent_entry(void* p) {
    auto* n = static_cast<Nested*>(p);
    n->child = platform_fiber_create(1024 * 1024, child_entry, n);
    platform_fiber_switch(n->child);
    // A fiber deletes another one that is suspended mid-way.
    platform_fiber_delete(n->child);
    n->child = nullptr;
    for (;;) platform_fiber_switch(n->back);
}

TEST(Fiber, FibersCreateAndDeleteOtherFibers) {
    Nested n;
    n.back = platform_fiber_convert_thread();
    n.self = platform_fiber_create(256 * 1024, parent_entry, &n);
    ASSERT_NE(n.self, nullptr);
    platform_fiber_switch(n.self);
    EXPECT_EQ(n.depth_reached, 300);
    EXPECT_TRUE(n.deleted_self_refused);
    EXPECT_EQ(n.child, nullptr);
    platform_fiber_delete(n.self);
}

TEST(Fiber, EachThreadHasItsOwnFibers) {
    PlatformFiber* main_here = platform_fiber_convert_thread();
    PlatformFiber* other_main = nullptr;
    int rounds = 0;
    std::thread t([&] {
        EXPECT_EQ(platform_fiber_current(), nullptr);  // not converted yet
        std::vector<int> log;
        PingPong s{nullptr, nullptr, &log, 3};
        s.self = platform_fiber_create(128 * 1024, ping_entry, &s);
        // Switching converts the thread on the way.
        s.main = platform_fiber_convert_thread();
        other_main = s.main;
        platform_fiber_switch(s.self);
        platform_fiber_switch(s.self);
        rounds = s.rounds;
        // The thread's own stack is reported, not the creator's.
        int here = 0;
        const StackBounds tb = platform_current_stack_bounds();
        EXPECT_GT(reinterpret_cast<uintptr_t>(&here), tb.low);
        EXPECT_LT(reinterpret_cast<uintptr_t>(&here), tb.high);
        platform_fiber_delete(s.self);
    });
    t.join();
    EXPECT_EQ(rounds, 2);
    EXPECT_NE(other_main, main_here);
    EXPECT_EQ(platform_fiber_current(), main_here);
}

TEST(Fiber, CreateRefusesAMissingEntryAndRoundsTinyStacksUp) {
    EXPECT_EQ(platform_fiber_create(65536, nullptr, nullptr), nullptr);
    PlatformFiber* f = platform_fiber_create(1, ping_entry, nullptr);
    ASSERT_NE(f, nullptr);
    const StackBounds b = platform_fiber_stack(f);
    EXPECT_GE(b.high - b.low, 16384u);
    EXPECT_EQ(platform_fiber_stack(nullptr).high, 0u);
    platform_fiber_delete(f);
}

// Non-local jumps stay within one fiber's stack; the sanitizer must see the
// right stack for each to keep its shadow memory consistent.
struct Jumper {
    PlatformFiber* back = nullptr;
    std::jmp_buf buf;
    int landed = 0;
};

[[noreturn]] void jump_from_depth(Jumper* j, int depth) {
    volatile char frame[256];
    frame[0] = char(depth);
    if (depth == 0) std::longjmp(j->buf, 1 + frame[0]);
    jump_from_depth(j, depth - 1);
}

void jumping_entry(void* p) {
    auto* j = static_cast<Jumper*>(p);
    for (;;) {
        if (setjmp(j->buf) == 0) {
            // Park mid-way, deep in frames, then unwind them from the far end.
            platform_fiber_switch(j->back);
            jump_from_depth(j, 50);
        }
        ++j->landed;
        platform_fiber_switch(j->back);
    }
}

TEST(Fiber, LongjmpWithinAFiberUnwindsItsOwnFrames) {
    Jumper j;
    j.back = platform_fiber_convert_thread();
    PlatformFiber* f = platform_fiber_create(512 * 1024, jumping_entry, &j);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 3; ++i) {
        platform_fiber_switch(f);  // parks before the jump
        platform_fiber_switch(f);  // jumps, lands, comes back
    }
    EXPECT_EQ(j.landed, 3);
    // The main stack still works normally after all that.
    std::jmp_buf here;
    volatile int passes = 0;
    if (setjmp(here) == 0) {
        passes = passes + 1;
        std::longjmp(here, 1);
    }
    EXPECT_EQ(passes, 1);
    platform_fiber_delete(f);
}

void returning_entry(void*) {}

TEST(FiberDeathTest, AnEntryThatReturnsStopsTheProcessWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PlatformFiber* f = platform_fiber_create(256 * 1024, returning_entry, nullptr);
            platform_fiber_switch(f);
        },
        "fiber entry returned");
}

}  // namespace
