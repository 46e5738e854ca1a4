// A damaged save state never ends the game: the demo runs headless in this
// process, is saved to a slot, and every section the file keeps uncompressed
// is damaged in turn (single bit flips, all ones, all zeros) and loaded. Each
// load is either refused with one line that names the slot and the section,
// and the demo goes on where it was, or taken, and the machine it gives goes
// on producing frames.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/memory.h"
#include "demo_in_process.h"
#include "host/services/diag.h"
#include "psx_runtime.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"
#include "savestate/state_sections.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCounterOffset = 0x1F0000;  // the demo's frame counter
constexpr uint32_t kMarkerOffset = 0x1F0004;
constexpr uint32_t kMarker = 0x44454D4F;  // "DEMO": the main loop runs
constexpr uint64_t kFramesAfterLoad = 3;
constexpr int kMaxSaves = 600;

uint32_t ram_word(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, mem_ram() + offset, 4);
    return v;
}

struct Damage {
    std::string name;
    uint32_t section;
    std::vector<uint8_t> blob;
};

struct Outcome {
    std::string name;
    uint32_t section;
    bool loaded;
    std::string reason;
    uint32_t counter_before, counter_after;  // the demo's, around a refused load
    bool went_on;
};

struct DemoRun {
    enum Phase { kBoot, kSaving, kNext, kLoading, kRunning, kRestoring, kDone } phase = kBoot;
    std::vector<Damage> cases;
    size_t index = 0;
    int saves = 0;
    uint64_t frames_at = 0;
    uint32_t counter_at_request = 0;
    std::vector<Outcome> outcomes;
    std::string failure;
} g_run;

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payload of section `type` in a state file, inflated when compressed.
std::vector<uint8_t> payload_of(const std::vector<uint8_t>& blob, uint32_t type) {
    uint32_t count;
    std::memcpy(&count, blob.data() + 28, 4);
    size_t off = kStateHeaderBytes;
    for (uint32_t i = 0; i < count && off + kStateSectionHeaderBytes <= blob.size(); ++i) {
        SaveStateSection h;
        std::memcpy(&h, blob.data() + off, sizeof h);
        const uint8_t* p = blob.data() + off + kStateSectionHeaderBytes;
        off += kStateSectionHeaderBytes + size_t(h.length);
        if (h.type != type) continue;
        if (h.encoding == 0) return std::vector<uint8_t>(p, p + h.length);
        uint32_t raw;
        std::memcpy(&raw, p, 4);
        std::vector<uint8_t> out(raw);
        uLongf got = raw;
        if (uncompress(out.data(), &got, p + 4, uLong(h.length - 4)) != Z_OK || got != raw) return {};
        return out;
    }
    return {};
}

// The resume pc a state file holds (0 when it cannot be read).
uint32_t resume_pc_of(const std::vector<uint8_t>& blob) {
    const std::vector<uint8_t> cpu = payload_of(blob, 1);
    uint32_t pc = 0;
    if (cpu.size() >= 33 * 4) std::memcpy(&pc, cpu.data() + 32 * 4, 4);
    return pc;
}

// The blob with section `type`'s payload replaced, stored raw.
std::vector<uint8_t> with_raw_payload(const std::vector<uint8_t>& blob, uint32_t type,
                                      const std::vector<uint8_t>& payload) {
    uint32_t count;
    std::memcpy(&count, blob.data() + 28, 4);
    std::vector<uint8_t> out(blob.begin(), blob.begin() + kStateHeaderBytes);
    size_t off = kStateHeaderBytes;
    for (uint32_t i = 0; i < count && off + kStateSectionHeaderBytes <= blob.size(); ++i) {
        SaveStateSection h;
        std::memcpy(&h, blob.data() + off, sizeof h);
        const size_t end = off + kStateSectionHeaderBytes + size_t(h.length);
        if (h.type == type) {
            const SaveStateSection raw{type, 0, payload.size()};
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&raw);
            out.insert(out.end(), p, p + sizeof raw);
            out.insert(out.end(), payload.begin(), payload.end());
        } else {
            out.insert(out.end(), blob.begin() + off, blob.begin() + end);
        }
        off = end;
    }
    return out;
}

// The damages a state's code and resume pc have been seen with: each leaves
// a first dispatch that cannot run (the guest's own code words, or a pc
// where nothing runs). The sections are stored raw.
void add_code_damages(const std::vector<uint8_t>& good, std::vector<Damage>* out) {
    const std::vector<uint8_t> ram = payload_of(good, 2), cpu = payload_of(good, 1);
    const uint32_t pc = resume_pc_of(good);
    auto ram_case = [&](const std::string& name, auto fn) {
        std::vector<uint8_t> r = ram;
        fn(r.data());
        out->push_back({"section 2 " + name, 2, with_raw_payload(good, 2, r)});
    };
    ram_case("the word at the resume pc 0xFC000000", [pc](uint8_t* r) {
        const uint32_t word = 0xFC000000u;
        std::memcpy(r + (pc & 0x1FFFFCu), &word, 4);
    });
    ram_case("all 0xFF", [](uint8_t* r) { std::memset(r, 0xFF, kRamSize); });
    ram_case("page 0 all 0xFF", [](uint8_t* r) { std::memset(r, 0xFF, 0x1000); });
    auto cpu_case = [&](const std::string& name, uint32_t new_pc) {
        std::vector<uint8_t> c = cpu;
        std::memcpy(c.data() + 32 * 4, &new_pc, 4);
        out->push_back({"section 1 " + name, 1, with_raw_payload(good, 1, c)});
    };
    cpu_case("pc in the scratchpad 0x1F800000", 0x1F800000u);
    cpu_case("pc 0 (null)", 0);
    std::vector<uint8_t> zeros(cpu.size(), 0);
    out->push_back({"section 1 all 0x00", 1, with_raw_payload(good, 1, zeros)});
}

// Every section the file stores raw, each damaged the same ways.
std::vector<Damage> damages_of(const std::vector<uint8_t>& good) {
    std::vector<Damage> out;
    uint32_t count;
    std::memcpy(&count, good.data() + 28, 4);
    size_t off = kStateHeaderBytes;
    for (uint32_t i = 0; i < count && off + kStateSectionHeaderBytes <= good.size(); ++i) {
        SaveStateSection h;
        std::memcpy(&h, good.data() + off, sizeof h);
        const size_t payload = off + kStateSectionHeaderBytes;
        off = payload + size_t(h.length);
        if (h.encoding != 0 || h.length == 0) continue;
        const std::string what = "section " + std::to_string(h.type);
        auto with = [&](const std::string& name, auto fn) {
            Damage d{what + " " + name, h.type, good};
            fn(d.blob.data() + payload, size_t(h.length));
            out.push_back(std::move(d));
        };
        with("bit 0 of the first byte", [](uint8_t* p, size_t) { p[0] ^= 1; });
        with("bit 7 of the last byte", [](uint8_t* p, size_t n) { p[n - 1] ^= 0x80; });
        if (h.type == 14) {
            // The bit of the resume pc's own page.
            const uint32_t page = (resume_pc_of(good) & 0x1FFFFFu) >> 12;
            with("bit of the resume pc's page " + std::to_string(page),
                 [page](uint8_t* p, size_t n) { p[page / 8 % n] ^= uint8_t(1u << (page % 8)); });
        }
        with("all 0xFF", [](uint8_t* p, size_t n) { std::memset(p, 0xFF, n); });
        with("all 0x00", [](uint8_t* p, size_t n) { std::memset(p, 0x00, n); });
    }
    return out;
}

std::string status() {
    char text[160];
    savestate_status_json(text, sizeof text);
    return text;
}

void stop(const std::string& why) {
    if (!why.empty() && g_run.failure.empty()) g_run.failure = why;
    g_run.phase = DemoRun::kDone;
    cpu_request_quit();
}

void observe_frame() {
    DemoRun& r = g_run;
    switch (r.phase) {
    case DemoRun::kBoot:
        if (ram_word(kMarkerOffset) == kMarker && ram_word(kCounterOffset) >= 20) {
            if (!savestate_request_save(0)) return stop("save refused");
            r.phase = DemoRun::kSaving;
        }
        break;
    case DemoRun::kSaving: {
        if (savestate_request_pending()) break;
        // Saves are taken again until one resumes in the first page of the
        // kernel's RAM, where the demo's resume pcs start no compiled
        // function: only the bitmap sends the dispatcher to the interpreter.
        const std::vector<uint8_t> good = read_all(savestate_slot_path(0));
        if ((resume_pc_of(good) & 0x1FFFF000u) != 0) {
            if (++r.saves == kMaxSaves) return stop("no save resumed in the kernel's first page");
            if (!savestate_request_save(0)) return stop("save refused");
            break;
        }
        r.cases = damages_of(good);
        if (r.cases.empty()) return stop("the slot file keeps no section raw");
        add_code_damages(good, &r.cases);
        r.phase = DemoRun::kNext;
        break;
    }
    case DemoRun::kNext: {
        const Damage& d = r.cases[r.index];
        std::ofstream(savestate_slot_path(1), std::ios::binary)
            .write(reinterpret_cast<const char*>(d.blob.data()), std::streamsize(d.blob.size()));
        r.counter_at_request = ram_word(kCounterOffset);
        if (!savestate_request_load(1)) return stop("load refused: " + d.name);
        r.phase = DemoRun::kLoading;
        break;
    }
    case DemoRun::kLoading: {
        if (savestate_request_pending()) break;
        const Damage& d = r.cases[r.index];
        const bool loaded = status().find("\"last_ok\":1") != std::string::npos;
        r.outcomes.push_back({d.name, d.section, loaded, loaded ? "" : savestate_load_error(), r.counter_at_request,
                              0, false});
        r.frames_at = host_frame_count;
        r.phase = DemoRun::kRunning;
        break;
    }
    case DemoRun::kRunning:
        if (host_frame_count < r.frames_at + kFramesAfterLoad) break;
        r.outcomes.back().counter_after = ram_word(kCounterOffset);
        r.outcomes.back().went_on = true;
        if (!savestate_request_load(0)) return stop("good load refused");
        r.phase = DemoRun::kRestoring;
        break;
    case DemoRun::kRestoring:
        if (savestate_request_pending()) break;
        if (status().find("\"last_ok\":1") == std::string::npos) return stop("the good state did not load");
        if (++r.index == r.cases.size()) return stop("");
        r.phase = DemoRun::kNext;
        break;
    case DemoRun::kDone: break;
    }
}

// A start-up load (PSX_LOAD_SLOT) of a refused state: whether the demo then
// reached its main loop and counted frames there, within a frame limit.
struct StartRun {
    uint64_t frames = 0;
    bool counted = false;
} g_start;
constexpr uint64_t kStartFrameLimit = 1500;

void observe_start() {
    if (ram_word(kMarkerOffset) == kMarker && ram_word(kCounterOffset) >= 5) {
        g_start.counted = true;
        return cpu_request_quit();
    }
    if (++g_start.frames == kStartFrameLimit) cpu_request_quit();
}

// Ends the process when the demo stops producing frames: a hang is a failure
// with the case it happened in, not a test that never ends.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  const DemoRun& r = g_run;
                  std::fprintf(stderr, "damaged_state: no end within %lld s (phase %d, case %s)\n",
                               static_cast<long long>(limit.count()), int(r.phase),
                               r.index < r.cases.size() ? r.cases[r.index].name.c_str() : "-");
                  std::_Exit(2);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// A fresh, empty folder `prefix` + the process id under KELVANE_TEST_TMP
// (or the system's temporary folder), made the working folder; `old_cwd`
// gets the working folder it replaces.
fs::path enter_fresh_dir(const std::string& prefix, fs::path* old_cwd) {
    const char* t = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = (t && *t ? fs::path(t) : fs::temp_directory_path()) / (prefix + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    *old_cwd = fs::current_path();
    fs::current_path(dir);
    return dir;
}

TEST(SaveStateDemo, DamagedRawSectionsAreRefusedOrRun) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_TOML)) << KELVANE_DEMO_TOML;
    fs::path old_cwd;
    const fs::path dir = enter_fresh_dir("savestate_damaged_", &old_cwd);
    g_run = DemoRun{};
    testing::internal::CaptureStderr();
    int rc;
    {
        Watchdog watchdog(kEventDeadline);
        rc = run_demo_in_process(dir, observe_frame);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(g_run.failure, "");
    ASSERT_EQ(g_run.outcomes.size(), g_run.cases.size());
    const std::string slot1 = savestate_slot_path(1);
    bool page_case = false;
    for (const Outcome& o : g_run.outcomes) {
        std::fprintf(stderr, "%-48s %s %s\n", o.name.c_str(), o.loaded ? "LOADED" : "REFUSED", o.reason.c_str());
        EXPECT_TRUE(o.went_on) << o.name;
        if (o.name.find("resume pc's page") != std::string::npos) {
            // The bitmap sent the resumed demo to code nothing compiled.
            page_case = true;
            EXPECT_FALSE(o.loaded) << o.name;
            EXPECT_EQ(o.reason.rfind("section 14 (code-page bitmap): it marks page 0 of resume pc=0x8000", 0), 0u)
                << o.reason;
        }
        if (o.loaded) continue;
        // One line names the slot, the section and the reason.
        const std::string line = "savestate: LOAD FAILED slot 1 " + slot1 + " — " + o.reason + "\n";
        EXPECT_NE(err.find(line), std::string::npos) << o.name << ": " << o.reason;
        EXPECT_EQ(o.reason.rfind("section " + std::to_string(o.section) + " (", 0), 0u) << o.name << ": " << o.reason;
        // The demo itself goes on.
        EXPECT_GT(o.counter_after, o.counter_before) << o.name;
    }
    EXPECT_TRUE(page_case);
    // The first dispatch at each damaged resume pc could not run: each is
    // refused with the section holding the cause.
    const uint32_t pc = resume_pc_of(read_all(savestate_slot_path(0)));
    char word_reason[160];
    std::snprintf(word_reason, sizeof word_reason,
                  "section 2 (RAM): the interpreter cannot run the word 0xFC000000 at 0x%08X, the first it meets at "
                  "resume pc=0x%08X",
                  pc, pc);
    const struct {
        const char* name;
        std::string reason;  // its start
    } code_cases[] = {
        {"section 2 the word at the resume pc 0xFC000000", word_reason},
        {"section 2 all 0xFF", "section 2 (RAM): the interpreter cannot run the word 0xFFFFFFFF at "},
        {"section 2 page 0 all 0xFF", "section 2 (RAM): the interpreter cannot run the word 0xFFFFFFFF at "},
        {"section 1 pc in the scratchpad 0x1F800000", "section 1 (CPU): no code starts at resume pc=0x1F800000"},
        {"section 1 pc 0 (null)", "section 1 (CPU): resume pc=0x00000000 is no place to go on from (null)"},
        {"section 1 all 0x00", "section 1 (CPU): resume pc=0x00000000 is no place to go on from (null)"},
    };
    for (const auto& c : code_cases) {
        const auto o = std::find_if(g_run.outcomes.begin(), g_run.outcomes.end(),
                                    [&](const Outcome& x) { return x.name == c.name; });
        ASSERT_NE(o, g_run.outcomes.end()) << c.name;
        EXPECT_FALSE(o->loaded) << c.name;
        EXPECT_EQ(o->reason.rfind(c.reason, 0), 0u) << c.name << ": " << o->reason;
    }
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err.substr(0, 2000);

    // The start-up road agrees: a state with a null resume pc, loaded at
    // start (PSX_LOAD_SLOT), is refused before it replaces the machine, and
    // the demo runs on from its own start.
    const Damage& null_cpu = *std::find_if(g_run.cases.begin(), g_run.cases.end(),
                                           [](const Damage& d) { return d.name == "section 1 all 0x00"; });
    std::ofstream(savestate_slot_path(1), std::ios::binary)
        .write(reinterpret_cast<const char*>(null_cpu.blob.data()), std::streamsize(null_cpu.blob.size()));
    fs::current_path(dir);
    g_start = StartRun{};
    ::setenv("PSX_LOAD_SLOT", "1", 1);
    testing::internal::CaptureStderr();
    int start_rc;
    {
        Watchdog watchdog(kEventDeadline);
        start_rc = run_demo_in_process(dir, observe_start);
    }
    const std::string start_err = testing::internal::GetCapturedStderr();
    ::unsetenv("PSX_LOAD_SLOT");
    fs::current_path(old_cwd);
    EXPECT_EQ(start_rc, 0);
    EXPECT_NE(start_err.find("savestate: LOAD FAILED slot 1 " + slot1 +
                             " — section 1 (CPU): resume pc=0x00000000 is no place to go on from (null)\n"),
              std::string::npos)
        << start_err;
    EXPECT_EQ(start_err.find("savestate: LOADED slot 1"), std::string::npos) << start_err;
    EXPECT_TRUE(g_start.counted) << g_start.frames << " frames";
    fs::remove_all(dir);
}

// Saves the demo to slot 0 once it resumes in the kernel's first page, as
// the run above does, then ends the run.
int g_quick_saves = 0;
std::string g_quick_failure;
void observe_save_only() {
    static bool saving = false;
    if (!saving) {
        if (ram_word(kMarkerOffset) != kMarker || ram_word(kCounterOffset) < 20) return;
        if (!savestate_request_save(0)) return stop("save refused");
        saving = true;
        return;
    }
    if (savestate_request_pending()) return;
    if ((resume_pc_of(read_all(savestate_slot_path(0))) & 0x1FFFF000u) == 0) {
        saving = false;
        return cpu_request_quit();
    }
    if (++g_quick_saves == kMaxSaves) {
        g_quick_failure = "no save resumed in the kernel's first page";
        return cpu_request_quit();
    }
    if (!savestate_request_save(0)) {
        g_quick_failure = "save refused";
        cpu_request_quit();
    }
}

// A state whose first instruction runs and whose next one cannot: the load
// is taken, and the fatal halt in its first dispatch names the state, not
// the generated code.
TEST(SaveStateDemo, AFatalHaltRightAfterALoadNamesTheState) {
    // The child runs the test again from its start in a fresh process (a
    // fork of a process that ran the demo would inherit its threads' locks).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::path old_cwd;
    const fs::path dir = enter_fresh_dir("savestate_fatal_", &old_cwd);
    g_run = DemoRun{};
    testing::internal::CaptureStderr();
    {
        Watchdog watchdog(kEventDeadline);
        EXPECT_EQ(run_demo_in_process(dir, observe_save_only), 0);
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_quick_failure, "");
    const std::vector<uint8_t> good = read_all(savestate_slot_path(0));
    const uint32_t pc = resume_pc_of(good);
    ASSERT_EQ(pc & 0x1FFFF000u, 0u);
    std::vector<uint8_t> ram = payload_of(good, 2);
    const uint32_t nop = 0, reserved = 0xFC000000u;
    std::memcpy(ram.data() + (pc & 0x1FFFFCu), &nop, 4);
    std::memcpy(ram.data() + (pc & 0x1FFFFCu) + 4, &reserved, 4);
    const std::vector<uint8_t> blob = with_raw_payload(good, 2, ram);
    std::ofstream(savestate_slot_path(1), std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
    char line[256];
    std::snprintf(line, sizeof line,
                  "FATAL: savestate: the state loaded from slot 1 \\(.*_slot01\\.pst\\) cannot go on: interpreter "
                  "abort: primary opcode @ PC=0x%08X",
                  pc + 4);
    ::setenv("PSX_LOAD_SLOT", "1", 1);
    EXPECT_EXIT(run_demo_in_process(dir, [] {}), testing::ExitedWithCode(1), line);
    ::unsetenv("PSX_LOAD_SLOT");
    fs::current_path(old_cwd);
    fs::remove_all(dir);
}

}  // namespace
