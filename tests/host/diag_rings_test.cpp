// The diagnostic rings and the opt-in probes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/diag_rings.h"
#include "host/post_load_probe.h"
#include "host/services/diag.h"
#include "host/services/diag_events.h"

namespace fs = std::filesystem;

// Drives the diagnostic recorders and the opt-in probes through their public calls and checks the
// exact text or counts that come back. The recorders keep global state, so a ring test clears its
// ring before it pushes anything. Tests of the switches read from the environment run in a child
// process, where the setting and the armed state end with the child, and they match its standard
// error.
TEST(DiagRings, EventRingWrapsAndNamesUnknownKinds) {
    diag_rings_install();
    diag_event_ring_clear();
    // One push more than the 65536 entries the ring holds, so i = 0 is overwritten while the total
    // still counts 65537. The last push has a kind of its own, which gives the dump two kind names
    // to show.
    for (uint32_t i = 0; i < 65537; ++i) diag_event_push_aux(i == 65536 ? 11 : 5, 2, i);
    EXPECT_EQ(diag_event_ring_total(), 65537u);
    const fs::path file = fs::temp_directory_path() / ("kelvane_ring_" + std::to_string(getpid()) + ".json");
    EXPECT_EQ(diag_event_ring_dump(file.c_str()), 65536);
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    fs::remove(file);
    // Oldest kept first: seq 1 (seq 0 was overwritten), newest last.
    EXPECT_EQ(text.rfind("[{\"seq\":1,", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find("\"seq\":65536,"), std::string::npos);
    EXPECT_NE(text.find("\"kind\":\"NONE\""), std::string::npos);
    EXPECT_NE(text.find("\"kind\":\"DMA_KICK\",\"mode\":\"STATIC\""), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "]\n");

    // The tail: 256 entries by default; a small buffer still closes.
    static char big[1 << 20];
    // A count of 0 asks for the default number of entries.
    const size_t n = diag_event_ring_tail(big, sizeof big, 0);
    EXPECT_EQ(std::string(big, n).find("{\"total\":65537,\"events\":["), 0u);
    size_t entries = 0;
    // Stepping one character on keeps strstr from finding the same match again.
    for (const char* p = big; (p = std::strstr(p, "\"seq\":")); ++p) ++entries;
    EXPECT_EQ(entries, 256u);
    char small[1000];
    // Whatever part of the ten entries fits in 1000 bytes, the text must still end as closed JSON,
    // and the length returned must leave room for the terminator.
    const size_t m = diag_event_ring_tail(small, sizeof small, 10);
    EXPECT_EQ(std::string(small, m).substr(m - 2), "]}");
    EXPECT_LT(m, sizeof small);

    diag_event_ring_clear();
    EXPECT_EQ(diag_event_ring_tail(small, sizeof small, 5), std::strlen("{\"total\":0,\"events\":[]}"));
}

TEST(DiagRings, CardReadsStopAtThirtyTwoAndWritesMatchOnce) {
    diag_rings_install();
    diag_card_read_reset();
    const uint8_t data[16] = {1, 2, 3};
    // Sectors 0 to 32 are noted, one more than the ring's 32 slots.
    for (int i = 0; i < 33; ++i) diag_card_read_note(0, 0x52, static_cast<uint16_t>(i), 0x5A, 0, data);
    const CardReadNote* notes = nullptr;
    EXPECT_EQ(diag_card_read_ring(&notes), 32u);
    EXPECT_EQ(notes[31].sector, 31);
    EXPECT_EQ(notes[0].data[2], 3);

    diag_card_write_reset();
    struct Case {
        bool arm;
        uint32_t value;
        int recorded;
    } cases[] = {
        {true, 0x1234, 1},   // low byte 0x34 matches the armed byte
        {false, 0x1234, 0},  // one-shot: nothing until the next arm
        {true, 0x3412, 0},   // only the low byte counts
        {false, 0x0034, 1},  // still armed after the miss
    };
    // The cases run in order on one armed state, so each depends on what the case before it left.
    for (const Case& c : cases) {
        if (c.arm) diag_card_write_arm(0x34, 7, 3, 1);
        EXPECT_EQ(diag_card_write_match(0x1000, c.value, 2), c.recorded) << std::hex << c.value;
    }
    const CardWriteMatch* m = nullptr;
    uint64_t total = 0;
    uint32_t index = 0;
    // The first and fourth writes were recorded, oldest first. The 7 given when arming comes back
    // as the state.
    EXPECT_EQ(diag_card_write_ring(&m, &total, &index), 2u);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(m[0].value, 0x1234u);
    EXPECT_EQ(m[0].state, 7);
    EXPECT_EQ(m[0].width, 2);
}

TEST(DiagRings, StackSamplesEveryHundredTwentyEighthFrame) {
    char buf[256];
    // The stack grows down from this base, so depth is base minus pointer: 64 KB - 60 KB = 4 KB
    // here, and 64 KB - 54 KB = 10 KB below.
    diag_mem_set_stack_base(0x10000 + 64 * 1024);
    // Frames 1 to 127 include no multiple of 128: they update the current and maximum depth but
    // store no sample.
    for (uint64_t f = 1; f < 128; ++f) diag_mem_sample(f, 0x10000 + 60 * 1024);
    diag_mem_samples_json(buf, sizeof buf);
    EXPECT_STREQ(buf, "{\"now\":{\"f\":127,\"kb\":4},\"max_kb\":4,\"stride\":128,\"count\":0,\"samples\":[]}");
    diag_mem_sample(128, 0x10000 + 54 * 1024);
    diag_mem_samples_json(buf, sizeof buf);
    EXPECT_STREQ(buf, "{\"now\":{\"f\":128,\"kb\":10},\"max_kb\":10,\"stride\":128,\"count\":1,\"samples\":[{\"f\":128,\"kb\":10}]}");
}

// The exit status carries the vblanks remaining, so 0 means that the count ran out within the 320
// steps. The DONE line is anchored at the end of the output, so the last 20 steps must print
// nothing. The value "true" does not arm the probe.
TEST(PostLoadProbeDeathTest, ArmedByItsSwitchItReportsThreeHundredVblanksThenStops) {
    EXPECT_EXIT(
        {
            setenv("PSX_POST_LOAD_PROBE", "1", 1);
            post_load_probe_arm();
            for (int i = 0; i < 320; ++i) post_load_probe_step(false, true);
            std::exit(post_load_probe_remaining());
        },
        ::testing::ExitedWithCode(0),
        "savestate: post_load_probe armed \\(300 vblanks.*post_load_probe #1: live=0x00000000.*"
        "post_load_probe #300: .*"
        "post_load_probe DONE: n=300 swap_tot=300 skip_tot=0 dirty_tot=0 gp0_tot=0\n$");
    // Off: not a line.
    EXPECT_EXIT(
        {
            setenv("PSX_POST_LOAD_PROBE", "true", 1);
            post_load_probe_arm();
            for (int i = 0; i < 5; ++i) post_load_probe_step(false, true);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST(PostLoadProbe, StallHistogramKeepsTheFirstEightKeys) {
    ::testing::internal::CaptureStderr();
    // Nine distinct keys for eight places: the ninth is dropped, while the repeat of the first
    // below raises its count to 2.
    for (uint32_t k = 1; k <= 9; ++k) post_load_probe_stall_key(0x80010000u + k);
    post_load_probe_stall_key(0x80010001u);
    post_load_probe_stall_key(0);
    post_load_probe_print_stalls("t");
    const std::string out = ::testing::internal::GetCapturedStderr();
    // The multiplication sign is the single byte D7. The literal is split after it because a hex
    // escape would otherwise take in the digit that follows.
    EXPECT_NE(out.find("post_load_probe stall_pcs (t): 0x80010001\xD7" "2 0x80010002\xD7" "1"), std::string::npos) << out;
    EXPECT_NE(out.find("0x80010008\xD7" "1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("0x80010009"), std::string::npos) << out;
}

TEST(StartTracesDeathTest, ConsumerTracePrintsEdgesOnlyWithItsSwitch) {
    EXPECT_EXIT(
        {
            setenv("PSX_START_CONSUMER", "1", 1);
            for (int frame = 0; frame < 4; ++frame) {
                // Taken once a frame and passed on to the sample, so sim and n rise together.
                // Frame 1 gives the down arrow at n=2, frame 2 is held without an edge, and frame
                // 3 gives the up arrow at n=4.
                const uint32_t sim = start_consumer_next_sim();
                // Start (bit 3, active low) held on frames 1 and 2.
                start_consumer_sample(0, sim, (frame == 1 || frame == 2) ? 0xFFF7 : 0xFFFF);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "start-consumer ON.*n=1 mode=offline sim=1 slot=0 start=0 edge=- .*"
        "n=2 mode=offline sim=2 slot=0 start=1 edge=\xE2\x86\x93 buttons=fff7.*"
        "n=3 mode=offline sim=3 slot=0 start=1 edge=- .*n=4 mode=offline sim=4 slot=0 start=0 edge=\xE2\x86\x91");
    // "11" must not count as "1": the trace stays off, and the sample prints nothing.
    EXPECT_EXIT(
        {
            setenv("PSX_START_BISECT", "11", 1);
            start_bisect_sample("offline", 1, 1, 0, 0, 0, 1, 0, 0);
            std::exit(start_bisect_enabled() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// The prefix picks the base: "0x10" is 16 and "010" is octal 8. An empty or unset variable gives
// the fallback, 7. This runs in the test process itself, so the variable is removed again.
TEST(HostEnv, NumbersInAnyBase) {
    setenv("KELVANE_TEST_U32", "0x10", 1);
    EXPECT_EQ(host_env_u32("KELVANE_TEST_U32", 7), 16u);
    setenv("KELVANE_TEST_U32", "010", 1);
    EXPECT_EQ(host_env_u32("KELVANE_TEST_U32", 7), 8u);
    setenv("KELVANE_TEST_U32", "", 1);
    EXPECT_EQ(host_env_u32("KELVANE_TEST_U32", 7), 7u);
    unsetenv("KELVANE_TEST_U32");
    EXPECT_EQ(host_env_u32("KELVANE_TEST_U32", 7), 7u);
}
