// The frame step's load-acceleration gate: off, loads run at speed; on, the
// fourth loading frame in a row and the release frames after the load run
// accelerated; every change of (reading, loading, accelerating) is one
// load-transition edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/load_accel.h"
#include "host/present_diag.h"

namespace {

struct Frame {
    bool loading, reading;
};

std::string run(LoadAccel& a, const std::vector<Frame>& frames, bool boot_skip = false) {
    std::string out;
    for (const Frame& f : frames) out += load_accel_step(a, f.loading, f.reading, false, boot_skip) ? 'A' : '.';
    return out;
}

std::vector<Frame> load_of(int n, int after) {
    std::vector<Frame> v(size_t(n), Frame{true, true});
    v.resize(size_t(n + after), Frame{false, false});
    return v;
}

TEST(LoadAccelGate, OffLeavesLoadsAlone) {
    LoadAccel a;
    EXPECT_EQ(run(a, load_of(10, 4)), "..............");
    EXPECT_EQ(a.accelerated_frames, 0u);
    // The boot skip accelerates whatever the switch says.
    EXPECT_EQ(run(a, load_of(2, 0), true), "AA");
}

TEST(LoadAccelGate, FourthLoadingFrameAndTheReleaseFramesRunAccelerated) {
    LoadAccel a;
    a.enabled = true;
    EXPECT_EQ(run(a, load_of(8, 8)), "...AAAAAAAAAAA..");
    EXPECT_EQ(a.accelerated_frames, 11u);
    // A short load of three frames never reaches the gate.
    LoadAccel b;
    b.enabled = true;
    EXPECT_EQ(run(b, load_of(3, 3)), "......");
}

TEST(LoadAccelGate, SelfCheckWindowStopsIt) {
    LoadAccel a;
    a.enabled = true;
    run(a, load_of(5, 0));
    EXPECT_FALSE(load_accel_step(a, true, true, true, false));
    EXPECT_EQ(a.loading_frames, 0);
    EXPECT_EQ(a.countdown, 0);
}

TEST(LoadAccelGate, EachChangeOfTheTripleIsOneEdge) {
    LoadAccel a;
    a.enabled = true;
    const uint64_t before = frame_transition_count();
    run(a, load_of(6, 8));
    // (1,1,0) at the start, (1,1,1) on the 4th frame, (0,0,1) when the load
    // ends, (0,0,0) after the release frames.
    ASSERT_EQ(frame_transition_count() - before, 4u);
    TransitionRingEntry e;
    const uint8_t want[4][3] = {{1, 1, 0}, {1, 1, 1}, {0, 0, 1}, {0, 0, 0}};
    for (uint64_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(frame_transition_read(before + i, &e));
        EXPECT_EQ(e.reading, want[i][0]) << i;
        EXPECT_EQ(e.loading, want[i][1]) << i;
        EXPECT_EQ(e.accelerating, want[i][2]) << i;
    }
    ASSERT_TRUE(frame_transition_read(before + 1, &e));
    EXPECT_EQ(e.loading_frames, 4);
}

}  // namespace
