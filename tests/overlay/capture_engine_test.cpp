// The capture engine over a fake clock, fake interpreter counters and a fake
// compile provider: when periodic captures are taken, how failed writes and
// refused or futile compile starts are spaced, preservation before CD loads,
// the CD-load table, and shut-down with a capture in flight.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/memory.h"
#include "overlay/overlay_capture_engine.h"
#include "overlay/overlay_capture_file.h"
#include "overlay/services/overlay_capture.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

struct Fake {
    uint64_t frame = 0, ms = 10000, dispatches = 0, insns = 0;
    int cd_busy = 0, entered = 1, provider_busy = 0, provider_accepts = 1, regions = 0, starts = 0;
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000);
};
Fake* g_fake = nullptr;

const OverlayCaptureEnv kEnv{
    [] { return g_fake->frame; },         [] { return g_fake->ms; },
    [] { return g_fake->dispatches; },    [] { return g_fake->insns; },
    [] { return g_fake->cd_busy; },       [] { return g_fake->entered; },
    [] { return g_fake->provider_busy; },
    [] {
        ++g_fake->starts;
        return g_fake->provider_accepts;
    },
    [] { return g_fake->regions; },       [] { return static_cast<const uint8_t*>(g_fake->ram.data()); }};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count_files(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Waits for a condition another thread makes true; a generous deadline for
// a sanitizer build on a busy machine.
bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int writer_state() {
    int s = -1;
    overlay_capture_writer_status(nullptr, &s, nullptr, nullptr, nullptr, nullptr);
    return s;
}

class CaptureEngine : public testing::Test {
protected:
    Fake fake;
    fs::path dir;
    std::string store;

    void SetUp() override {
        g_fake = &fake;
        overlay_capture_reset();
        overlay_evidence_clear();
        overlay_capture_set_env(&kEnv);
        mem_set_overlay_floor(0x31000);
        for (size_t i = 0; i < fake.ram.size(); ++i) fake.ram[i] = uint8_t(i ^ (i >> 9));
        dir = fs::temp_directory_path() / ("kelvane_engine_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        store = (dir / "overlay_captures.json").string();
        ASSERT_EQ(overlay_capture_set_store(store.c_str()), 1);
        overlay_capture_history_init(false, nullptr, "KDEMO");
        overlay_capture_set_enabled(1);
    }
    void TearDown() override {
        overlay_capture_reset();
        overlay_capture_set_env(nullptr);
        g_fake = nullptr;
        fs::remove_all(dir);
    }
    void arm() {
        const uint8_t bytes[4] = {1, 2, 3, 4};
        overlay_capture_do_note_cd_load(0x1E0000, 4, bytes);
    }
    // Evidence of one overlay function having run.
    void run_overlay() {
        for (uint32_t a = 0x1E0000; a < 0x1E0040; a += 4) overlay_note_exec(0x80000000u | a);
        overlay_note_entry(0x1E0000);
    }
    // A history folder that is a file: every capture write fails.
    void break_store() {
        fs::remove_all(store + ".d");
        std::ofstream(store + ".d") << "in the way";
    }
    void advance(uint64_t frames, uint64_t dispatches) {
        fake.frame += frames;
        fake.dispatches += dispatches;
    }
    // Ticks until the writer thread has finished and been joined.
    void finish_write() {
        ASSERT_TRUE(wait_for([] { return writer_state() == 2; }));
        overlay_capture_tick();
        EXPECT_STREQ(overlay_capture_gate_name(), "write-join");
    }
};

}  // namespace

// A guest store into a page the interpreter executed wipes that page's
// evidence (its page bit and its 1,024 bits in both word bitmaps): the next
// capture must not describe code that has since been overwritten. The pages
// beside it keep theirs, and a store into a page without evidence changes
// nothing.
TEST_F(CaptureEngine, AStoreIntoAnExecutedPageClearsItsEvidenceAndNoOtherPages) {
    constexpr uint32_t kPage = 0x1E0000, kNext = 0x1E1000, kPrevious = 0x1DF000;
    struct Store {
        const char* what;
        uint32_t offset;
        void (*write)(uint32_t address);
        bool clears;
    };
    const Store stores[] = {
        {"word at the page's start", kPage, [](uint32_t a) { mem_write32(a, 0); }, true},
        {"halfword in the middle", kPage + 0x802, [](uint32_t a) { mem_write16(a, 0); }, true},
        {"byte at the page's end", kPage + 0xFFF, [](uint32_t a) { mem_write8(a, 0); }, true},
        {"word in a page without evidence", 0x1E4000, [](uint32_t a) { mem_write32(a, 0); }, false},
    };
    const auto word = [](const uint32_t* bitmap, uint32_t offset) { return bitmap[offset >> 7]; };
    const auto page_bit = [](uint32_t offset) { return overlay_exec_pages[offset >> 17] >> ((offset >> 12) & 31) & 1; };
    for (const Store& s : stores) {
        SCOPED_TRACE(s.what);
        overlay_evidence_clear();
        for (uint32_t base : {kPrevious, kPage, kNext}) {
            for (uint32_t a = base; a < base + 0x1000; a += 0x7F4) overlay_note_exec(0x80000000u | a);
            overlay_note_exec(0x80000000u | (base + 0xFFC));
            overlay_note_entry(base);
            overlay_note_entry(base + 0xFFC);
        }
        ASSERT_EQ(page_bit(kPage), 1u);
        s.write(0x80000000u | s.offset);
        EXPECT_EQ(page_bit(kPage), s.clears ? 0u : 1u);
        for (uint32_t at : {kPage, kPage + 0xFFC}) {
            EXPECT_EQ(word(overlay_exec_bitmap, at) == 0, s.clears) << std::hex << at;
            EXPECT_EQ(word(overlay_entry_bitmap, at) == 0, s.clears) << std::hex << at;
        }
        for (uint32_t base : {kPrevious, kNext}) {
            EXPECT_EQ(page_bit(base), 1u) << std::hex << base;
            for (uint32_t at : {base, base + 0xFFC}) {
                EXPECT_NE(word(overlay_exec_bitmap, at), 0u) << std::hex << at;
                EXPECT_NE(word(overlay_entry_bitmap, at), 0u) << std::hex << at;
            }
        }
    }
    overlay_evidence_clear();
}

TEST_F(CaptureEngine, PeriodicCapturesFollowPressureAndTheirInterval) {
    overlay_capture_set_autocapture(1);
    overlay_capture_tick();
    EXPECT_STREQ(overlay_capture_gate_name(), "disabled");  // not armed yet
    arm();
    run_overlay();
    // Low pressure at two checks: 100 + 100 dispatches are not added up.
    advance(120, 100);
    overlay_capture_tick();
    EXPECT_STREQ(overlay_capture_gate_name(), "none");
    advance(60, 0);
    overlay_capture_tick();
    EXPECT_STREQ(overlay_capture_gate_name(), "interval");
    advance(60, 100);
    fake.ms += 100;
    overlay_capture_tick();
    EXPECT_EQ(writer_state(), 0);
    uint64_t pressure = 0;
    overlay_capture_trigger_stats(nullptr, nullptr, &pressure);
    EXPECT_EQ(pressure, 100u);
    // High pressure by instructions alone; the drive busy holds it back.
    fake.insns += 100000;
    advance(120, 0);
    fake.cd_busy = 1;
    overlay_capture_tick();
    EXPECT_EQ(writer_state(), 0);
    fake.cd_busy = 0;
    fake.insns += 100000;
    advance(120, 0);
    overlay_capture_tick();
    EXPECT_NE(writer_state(), 0);
    // The live evidence was handed over.
    EXPECT_FALSE(overlay_exec_bit(0x1E0000));
    EXPECT_EQ(overlay_exec_pages[15], 0u);
    finish_write();
    EXPECT_EQ(fake.starts, 1);
    std::vector<OverlayCaptureRecord> records;
    std::string why;
    ASSERT_TRUE(overlay_capture_parse(read(store), &records, &why)) << why;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].load_addr, 0x801E0000u);
    EXPECT_EQ(records[0].executed.size(), 16u);
    EXPECT_EQ(records[0].seeds, std::vector<uint32_t>{0x801E0000u});
    // The next one waits 300 frames (or 5 seconds), whatever the pressure.
    const uint64_t started = fake.frame;
    run_overlay();
    for (uint64_t f : {120u, 240u}) {
        fake.frame = started + f;
        fake.dispatches += 1000;
        overlay_capture_tick();
        EXPECT_EQ(writer_state(), 0) << f;
    }
    fake.frame = started + 360;
    fake.dispatches += 1000;
    overlay_capture_tick();
    EXPECT_NE(writer_state(), 0);
    finish_write();
}

TEST_F(CaptureEngine, FailedWritesAreRetriedWithGrowingSpacing) {
    overlay_capture_set_autocapture(1);
    arm();
    run_overlay();
    break_store();
    testing::internal::CaptureStderr();
    advance(120, 1000);
    overlay_capture_tick();
    uint64_t frame_of_failure = 0;
    for (uint32_t attempt = 1; attempt <= 11; ++attempt) {
        finish_write();
        frame_of_failure = fake.frame;
        int has_job = 0;
        uint32_t attempts = 0;
        overlay_capture_writer_status(nullptr, nullptr, &has_job, &attempts, nullptr, nullptr);
        ASSERT_EQ(has_job, 1);
        ASSERT_EQ(attempts, attempt);
        const uint64_t spacing = std::min<uint64_t>(6 * attempt, 60);
        fake.frame = frame_of_failure + spacing - 1;
        overlay_capture_tick();
        EXPECT_STREQ(overlay_capture_gate_name(), "write-retry");
        EXPECT_EQ(writer_state(), 0) << "retried early after attempt " << attempt;
        fake.frame = frame_of_failure + spacing;
        overlay_capture_tick();
        EXPECT_NE(writer_state(), 0) << "not retried after attempt " << attempt;
    }
    finish_write();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.starts, 0);
}

TEST_F(CaptureEngine, AFutileRecompileStretchesTheIntervalAndANewOneResetsIt) {
    overlay_capture_set_autocapture(1);
    arm();
    // The provider may turn busy while the capture is being written.
    auto capture = [&](int busy_after_start = 0) {
        run_overlay();
        fake.frame += 400 * 64;
        fake.ms += 6000 * 64;
        fake.dispatches += 1000;
        overlay_capture_tick();
        ASSERT_NE(writer_state(), 0);
        fake.provider_busy = busy_after_start;
        finish_write();
    };
    capture();
    EXPECT_EQ(fake.starts, 1);
    uint32_t mult = 0, futile = 0;
    capture();  // the same bytes and evidence, the same region count
    overlay_capture_backoff_stats(&mult, &futile);
    EXPECT_EQ(fake.starts, 1);
    EXPECT_EQ(mult, 2u);
    EXPECT_EQ(futile, 1u);
    // The next capture waits 2 x 300 frames.
    const uint64_t at = fake.frame;
    run_overlay();
    fake.frame = at + 599;
    fake.dispatches += 1000;
    overlay_capture_tick();
    EXPECT_EQ(writer_state(), 0);
    fake.regions = 1;  // a library went stale or came in: worth a run again
    capture();
    overlay_capture_backoff_stats(&mult, &futile);
    EXPECT_EQ(fake.starts, 2);
    EXPECT_EQ(mult, 1u);
    // A busy provider holds the hand-off without counting an attempt; a
    // refusal is retried six frames later.
    fake.ram[0x1E0000] ^= 0xFF;
    capture(1);
    int pending = 0;
    uint32_t handoffs = 0;
    overlay_capture_writer_status(nullptr, nullptr, nullptr, nullptr, &pending, &handoffs);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(handoffs, 0u);
    fake.provider_busy = 0;
    fake.provider_accepts = 0;
    overlay_capture_tick();
    EXPECT_STREQ(overlay_capture_gate_name(), "provider-pending");
    overlay_capture_writer_status(nullptr, nullptr, nullptr, nullptr, &pending, &handoffs);
    EXPECT_EQ(handoffs, 1u);
    fake.provider_accepts = 1;
    fake.frame += 5;
    overlay_capture_tick();
    EXPECT_EQ(fake.starts, 3);
    fake.frame += 1;
    overlay_capture_tick();
    EXPECT_EQ(fake.starts, 4);
    overlay_capture_writer_status(nullptr, nullptr, nullptr, nullptr, &pending, nullptr);
    EXPECT_EQ(pending, 0);
}

TEST_F(CaptureEngine, WithoutAutocaptureTheEvidenceKeepsAccumulating) {
    arm();
    run_overlay();
    advance(1000, 100000);
    overlay_capture_tick();
    EXPECT_STREQ(overlay_capture_gate_name(), "disabled");
    EXPECT_TRUE(overlay_exec_bit(0x1E0000));
    EXPECT_EQ(count_files(store + ".d"), 0u);
}

TEST_F(CaptureEngine, CdLoadsArmOnlyAfterTheGameAndKeepOneEntryPerAddress) {
    fake.entered = 0;
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {9, 9, 9, 9};
    overlay_capture_do_note_cd_load(0x1E0000, 4, a);
    int armed = -1;
    overlay_capture_writer_status(&armed, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(armed, 0);
    EXPECT_EQ(overlay_capture_load_count(), 0);
    // Before arming nothing is preserved either.
    run_overlay();
    overlay_capture_do_preserve_range(0x1E0000, 0x800);
    EXPECT_TRUE(overlay_exec_bit(0x1E0000));
    fake.entered = 1;
    overlay_capture_do_note_cd_load(0x1E0000, 4, a);
    overlay_capture_writer_status(&armed, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(armed, 1);
    overlay_capture_do_note_cd_load(0x1E0000, 4, a);
    overlay_capture_do_note_cd_load(0x1E0000, 4, b);
    overlay_capture_do_note_cd_load(0x1E0000, 2, b);
    EXPECT_EQ(overlay_capture_load_count(), 1);
    for (uint32_t i = 1; i < kOverlayCdLoadMax + 10; ++i) overlay_capture_do_note_cd_load(0x1000 + i * 4, 4, a);
    EXPECT_EQ(overlay_capture_load_count(), int(kOverlayCdLoadMax));
    overlay_capture_do_note_cd_load(0x1E0000, 4, a);  // a known address still replaces
    EXPECT_EQ(overlay_capture_load_count(), int(kOverlayCdLoadMax));
}

TEST_F(CaptureEngine, ACdLoadOverExecutedCodePreservesItsPagesFirst) {
    arm();
    // Fresh memory: nothing to keep, nothing cleared.
    overlay_note_exec(0x80100000u);
    overlay_capture_do_preserve_range(0x80150000u, 0x800);
    EXPECT_EQ(overlay_capture_preserve_queued(), 0u);
    EXPECT_TRUE(overlay_exec_bit(0x100000));
    // Executed code in 0x1E0000..0x1E0FFF, and on the page after it.
    run_overlay();
    overlay_note_exec(0x801E1000u);
    overlay_capture_do_preserve_range(0x801E0800u, 0x100);  // part of one page
    ASSERT_TRUE(wait_for([&] { return count_files(store + ".d") == 1 && overlay_capture_preserve_queued() == 0; }));
    // The whole page lost its evidence; the neighbour kept its own.
    EXPECT_FALSE(overlay_exec_bit(0x1E0000));
    EXPECT_FALSE(overlay_entry_bit(0x1E0000));
    EXPECT_TRUE(overlay_exec_bit(0x1E1000));
    EXPECT_TRUE(overlay_exec_bit(0x100000));
    ASSERT_TRUE(wait_for([&] { return fs::exists(store); }));
    std::vector<OverlayCaptureRecord> records;
    std::string why;
    ASSERT_TRUE(overlay_capture_parse(read(store), &records, &why)) << why;
    // The widened capture holds the page and its executed neighbour.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].load_addr, 0x801E0000u);
    EXPECT_EQ(records[0].bytes.size(), 0x2004u);
    EXPECT_EQ(0, std::memcmp(records[0].bytes.data(), fake.ram.data() + 0x1E0000, 0x2004));
    // A block that would run past the end of RAM ends there.
    overlay_note_exec(0x801FF000u);
    overlay_capture_do_preserve_range(0x801FF800u, 0x10000);
    EXPECT_FALSE(overlay_exec_bit(0x1FF000));
}

TEST_F(CaptureEngine, ShutDownWaitsForAWriteInFlightAndRetriesAFailedOne) {
    overlay_capture_set_autocapture(1);
    arm();
    run_overlay();
    advance(120, 1000);
    overlay_capture_tick();
    ASSERT_NE(writer_state(), 0);
    // Stopping joins the writer: its file is published, no compile follows.
    overlay_capture_writer_stop();
    EXPECT_EQ(writer_state(), 0);
    EXPECT_EQ(count_files(store + ".d"), 1u);
    int has_job = 1, pending = 1;
    overlay_capture_writer_status(nullptr, nullptr, &has_job, nullptr, &pending, nullptr);
    EXPECT_EQ(has_job, 0);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(fake.starts, 0);
    overlay_capture_shutdown();
    // The final capture holds everything executed (the periodic one took the
    // live bits, so new evidence is needed).
    run_overlay();
    EXPECT_NE(overlay_capture_write_manual(), 0u);
    EXPECT_TRUE(fs::exists(store));
}

TEST_F(CaptureEngine, AFailedPeriodicJobGetsFiveMoreTriesAtShutDown) {
    overlay_capture_set_autocapture(1);
    arm();
    run_overlay();
    break_store();
    advance(120, 1000);
    overlay_capture_tick();
    finish_write();
    int has_job = 0;
    overlay_capture_writer_status(nullptr, nullptr, &has_job, nullptr, nullptr, nullptr);
    ASSERT_EQ(has_job, 1);
    testing::internal::CaptureStderr();
    overlay_capture_writer_stop();  // idle writer: nothing to do
    overlay_capture_shutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("outgoing overlay snapshot could not be retained after shutdown retries"), std::string::npos)
        << err;
    overlay_capture_writer_status(nullptr, nullptr, &has_job, nullptr, nullptr, nullptr);
    EXPECT_EQ(has_job, 0);
    EXPECT_EQ(overlay_capture_preserve_queued(), 0u);
}

TEST_F(CaptureEngine, AStorePathTooLongIsRefused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(overlay_capture_set_store(std::string(768, 'a').c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("overlay capture path is too long (768 bytes)"),
              std::string::npos);
    EXPECT_EQ(overlay_capture_set_store(std::string(767, 'a').c_str()), 1);
    EXPECT_EQ(overlay_capture_store(), std::string(767, 'a'));
}
