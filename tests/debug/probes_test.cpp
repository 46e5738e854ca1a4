// The parity probe and the device-event probe, through the machine's hooks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/dbg_core.h"
#include "debug/dbg_probes.h"
#include "debug/services/dbg.h"
#include "debug/services/dbg_devtrace.h"

namespace {

// A guest memory of the test's own: the thread table pointer at 0x108
// points at a slot holding the current thread control block.
std::vector<uint32_t> g_words(0x10000);
// The mask drops the segment bits, so 0xA000E35C and 0x0000E35C both reach word 0x38D7. The
// highest index, 0x3FFFF / 4 = 0xFFFF, is the last of the 0x10000 words.
uint32_t read_word(CpuContext*, uint32_t address) { return g_words[(address & 0x3FFFF) / 4]; }
void poke(uint32_t address, uint32_t value) { g_words[(address & 0x3FFFF) / 4] = value; }
// Writes both links of the chain on each call, because SetUp leaves the memory zeroed.
void set_current_tcb(uint32_t tcb) { poke(0x108, 0x200), poke(0x200, tcb); }

class ParityProbe : public testing::Test {
protected:
    // The probe's state is global and outlives a test. Arming alone keeps old records, so
    // switching off, clearing and arming with zeros are separate steps; the zeros drop an earlier
    // test's TCB, trigger and watch list.
    void SetUp() override {
        dbg_init();
        std::fill(g_words.begin(), g_words.end(), 0);
        dbg_parity_enable(0);
        dbg_parity_clear();
        dbg_parity_arm(0, 0, 0, 0, nullptr, 0);
    }
    void TearDown() override {
        dbg_parity_enable(0);
        dbg_parity_clear();
    }
    // Tests the switch before the call, then records a dispatch entry whose value is pc.
    static void entry(uint32_t pc) {
        if (dbg_parity_enabled()) dbg_parity_record(0, pc, 0x80010000u, 0x801FFF00u, pc, read_word, nullptr);
    }
    static std::vector<ParityRecord> records() {
        std::vector<ParityRecord> out(64);
        // The copy returns how many records it filled, and the vector is cut to that, so size() is
        // the number recorded as long as a test stays within 64.
        out.resize(dbg_parity_copy(out.data(), uint32_t(out.size())));
        return out;
    }
};

TEST_F(ParityProbe, OffMeansNothingIsRecorded) {
    EXPECT_EQ(dbg_parity_on, 0);
    EXPECT_EQ(dbg_parity_storing, 0);
    entry(0x80012340u);
    // Called without the switch test that entry() makes: record_now has to refuse by itself while
    // the probe is off.
    dbg_parity_record_now(0, 1, 2, 3, 4, read_word, nullptr);
    EXPECT_EQ(dbg_parity_count(), 0u);
    EXPECT_EQ(dbg_parity_copy(nullptr, 4), 0u);
}

TEST_F(ParityProbe, ArmedTcbFiltersEntriesOfOtherThreads) {
    dbg_parity_enable(1);
    set_current_tcb(0xA000E35Cu);
    entry(0x80010000u);  // armed TCB 0: every entry
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].tcb, 0xA000E35Cu);
    EXPECT_EQ(records()[0].kind, PARITY_DISPATCH);

    // The offsets 136 and 0 passed to the arming call choose which TCB words a record keeps: the
    // word at TCB + 136 becomes tcb_word1, the one at TCB + 0 tcb_word2.
    poke(0xE35C + 136, 0x4000);
    poke(0xE35C, 0x1234);
    dbg_parity_arm(0xA000E35Cu, 0, 136, 0, nullptr, 0);
    entry(0x80010004u);
    set_current_tcb(0xA000E3E4u);
    entry(0x80010008u);  // another thread: skipped
    const auto r = records();
    ASSERT_EQ(r.size(), 2u);  // arming kept the first record
    EXPECT_EQ(r[1].value, 0x80010004u);
    EXPECT_EQ(r[1].tcb_word1, 0x4000u);
    EXPECT_EQ(r[1].tcb_word2, 0x1234u);
    // Arming did not restart the numbering either.
    EXPECT_EQ(r[1].seq, 1u);
}

TEST_F(ParityProbe, StoresToWatchedWordsAndTheTriggerFreeze) {
    // Address 0 marks an unused slot. Slots keep their positions, so 0x80001010 still reports at
    // index 2.
    const uint32_t watch[] = {0x80001000u, 0, 0x80001010u};
    dbg_parity_arm(0, 0x80020000u, 0, 0, watch, 3);
    dbg_parity_enable(1);
    set_current_tcb(0xA000E35Cu);
    entry(0x80010000u);  // sets the latest marker

    // Byte stores at watched + 3 count, at watched + 4 do not; size 0 is 1;
    // addresses compare physically.
    dbg_parity_note_store(0x00001003u, 1, 0xAA);
    dbg_parity_note_store(0x00001004u, 1, 0xBB);
    dbg_parity_note_store(0xA0001010u, 0, 0xCC);
    // With size 0 taken as 1, this store ends one byte short of the watched word at 0x1010. Taken
    // as 4 it would overlap and replace 0xCC.
    dbg_parity_note_store(0x0000100Fu, 0, 0xDD);
    // watched is read from guest memory when the record is made, while store_value is what the
    // store hook was last told: 0x55 against 0xAA.
    poke(0x1000, 0x55);
    entry(0x80010010u);
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].watched[0], 0x55u);
    EXPECT_EQ(r[1].store_value[0], 0xAAu);
    EXPECT_EQ(r[1].marker[0], 0xA000E35Cu);
    EXPECT_EQ(r[1].store_value[1], 0u);  // address 0: not watched
    EXPECT_EQ(r[1].store_value[2], 0xCCu);

    // The trigger: one record of kind "trigger", then frozen.
    entry(0x80020000u);
    EXPECT_EQ(dbg_parity_frozen(), 1);
    EXPECT_EQ(dbg_parity_storing, 0);
    // Neither this store nor the next entry may add anything once frozen; the count stays at 3.
    dbg_parity_note_store(0x00001000u, 4, 0x99);
    entry(0x80010020u);
    r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].kind, PARITY_TRIGGER);
    EXPECT_STREQ(parity_kind_name(r[2].kind), "trigger");
    EXPECT_STREQ(parity_kind_name(7), "?");

    // Cleared: recording resumes; the store state starts over.
    dbg_parity_clear();
    // Clearing lifts the freeze without a new arming, and the watch list stays: the store to
    // 0x1000 is still caught.
    EXPECT_EQ(dbg_parity_storing, 1);
    dbg_parity_note_store(0x00001000u, 4, 0x99);
    entry(0x80010020u);
    r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].seq, 0u);
    EXPECT_EQ(r[0].store_value[0], 0x99u);
    EXPECT_EQ(r[0].marker[0], 0u);  // the latest marker was cleared too
}

TEST_F(ParityProbe, CopyTakesTheLastRecordsOldestFirst) {
    dbg_parity_enable(1);
    // Five more than the ring holds, so the first five are overwritten while the count runs on.
    // value and seq both equal i here, which makes the last three kParityRecords + 2 to + 4.
    for (uint32_t i = 0; i < kParityRecords + 5; ++i) dbg_parity_record_now(3, i, 0, 0, 0, read_word, nullptr);
    EXPECT_EQ(dbg_parity_count(), uint64_t(kParityRecords) + 5);
    ParityRecord last[3];
    ASSERT_EQ(dbg_parity_copy(last, 3), 3u);
    EXPECT_EQ(last[0].seq, uint64_t(kParityRecords) + 2);
    EXPECT_EQ(last[2].value, kParityRecords + 4);
    EXPECT_STREQ(parity_kind_name(last[2].kind), "yield");
}

// Arms the probes from the given variables, null meaning unset, and returns the text printed. Both
// probes are switched off first, so whatever is on afterwards was armed by this call.
std::string arm(const char* trace, const char* watch, const char* devtrace) {
    auto put = [](const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    put("PSX_PARITY_TRACE", trace);
    put("PSX_PARITY_WATCH", watch);
    put("PSX_DEVTRACE", devtrace);
    ::unsetenv("PSX_PARITY_TCB");
    ::unsetenv("PSX_PARITY_TRIGGER");
    dbg_parity_enable(0);
    dbg_devtrace_enable(0);
    testing::internal::CaptureStdout();
    dbg_probes_arm_from_env();
    return testing::internal::GetCapturedStdout();
}

TEST(ProbeArming, FromTheEnvironment) {
    dbg_init();
    EXPECT_EQ(arm(nullptr, nullptr, nullptr), "");
    // The text "0" counts as off, just like an unset variable.
    EXPECT_EQ(arm("0", nullptr, "0"), "");
    EXPECT_EQ(dbg_parity_enabled(), 0);
    EXPECT_EQ(dbg_devtrace_enabled(), 0);

    // The parity trace brings the device-event trace with it, though PSX_DEVTRACE is unset here.
    EXPECT_EQ(arm("1", nullptr, nullptr),
              "kelvane: parity trace ARMED tcb=0xA000E35C trigger=0x800CD3F8 (6 watch)\n"
              "kelvane: device-event trace ARMED\n");
    EXPECT_EQ(dbg_parity_enabled(), 1);
    EXPECT_EQ(dbg_devtrace_enabled(), 1);
    // The empty item between the commas is skipped and does not count as address 0.
    EXPECT_EQ(arm("1", "0x80010000,,0x80010004", nullptr),
              "kelvane: parity trace ARMED tcb=0xA000E35C trigger=0x800CD3F8 (2 watch)\n"
              "kelvane: device-event trace ARMED\n");
    // "yes" switches on as "1" does, and a list of eight addresses is cut to the six slots.
    EXPECT_EQ(arm("yes", "1,2,3,4,5,6,7,8", nullptr),
              "kelvane: parity trace ARMED tcb=0xA000E35C trigger=0x800CD3F8 (6 watch)\n"
              "kelvane: device-event trace ARMED\n");
    ::setenv("PSX_PARITY_TCB", "0", 1);
    ::setenv("PSX_PARITY_TRIGGER", "010", 1);
    // Not through arm(), which would remove the two variables just set. A leading zero means
    // octal, so 010 gives 8, and an explicit TCB of 0 replaces the default.
    testing::internal::CaptureStdout();
    dbg_probes_arm_from_env();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvane: parity trace ARMED tcb=0x00000000 trigger=0x00000008 (6 watch)\n"
              "kelvane: device-event trace ARMED\n");
    EXPECT_EQ(arm(nullptr, nullptr, "1"), "kelvane: device-event trace ARMED\n");
    // The link runs one way: the device-event trace alone leaves parity off.
    EXPECT_EQ(dbg_parity_enabled(), 0);
    EXPECT_EQ(dbg_devtrace_enabled(), 1);
    // Switches both probes off again and removes the variables it manages.
    arm(nullptr, nullptr, nullptr);
    ::unsetenv("PSX_PARITY_TCB");
    ::unsetenv("PSX_PARITY_TRIGGER");
}

TEST(DevtraceProbe, RecordsRaisedInterruptsAndWraps) {
    dbg_init();
    dbg_devtrace_enable(0);
    dbg_devtrace_clear();
    dbg_devtrace_record(2, 5);  // off: one test, nothing recorded
    EXPECT_EQ(dbg_devtrace_count(), 0u);
    dbg_devtrace_enable(1);
    // One record more than the ring holds, so record 0 is lost. i % 12 also feeds in source 11,
    // which has no name.
    for (uint32_t i = 0; i < kDevtraceRecords + 1; ++i) dbg_devtrace_record(i % 12, i);
    EXPECT_EQ(dbg_devtrace_count(), uint64_t(kDevtraceRecords) + 1);
    std::vector<DevtraceRecord> all(kDevtraceRecords);
    ASSERT_EQ(dbg_devtrace_copy(all.data(), kDevtraceRecords), kDevtraceRecords);
    EXPECT_EQ(all[0].seq, 1u);  // the oldest left
    EXPECT_EQ(all.back().value, kDevtraceRecords);
    // The oldest record left was made with i = 1, hence source 1.
    EXPECT_STREQ(irq_source_name(all[0].source), "gpu");
    EXPECT_STREQ(irq_source_name(10), "pio");
    EXPECT_STREQ(irq_source_name(11), "?");
    dbg_devtrace_clear();
    EXPECT_EQ(dbg_devtrace_count(), 0u);
    // The copy finds nothing after a clear, although the probe is still on.
    EXPECT_EQ(dbg_devtrace_copy(all.data(), 4), 0u);
    dbg_devtrace_enable(0);
}

}  // namespace
