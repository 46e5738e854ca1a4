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
#include <cctype>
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

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/memory.h"
#include "core/tty_lines.h"
#include "gpu/gpu.h"
#include "demo_in_process.h"
#include "host/signalled_run.h"
#include "host/services/diag.h"
#include "psx_runtime.h"
#include "savestate/rewind.h"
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
    std::string row;              // the one damage this run loads, by its name
    std::vector<std::string> all;  // the names of every damage of its good state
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

// Stderr captured around a run in this process. Should the run end the
// process (a fatal halt exits), what it printed is shown on the way out, so
// the test that found the fault fails with its output.
bool g_capturing = false;
void show_capture_at_exit() {
    if (!g_capturing) return;
    g_capturing = false;
    const std::string text = testing::internal::GetCapturedStderr();
    std::fprintf(stderr, "%s[test: the run above ended the test program]\n", text.c_str());
}
void capture_stderr() {
    static const bool registered = std::atexit(show_capture_at_exit) == 0;
    (void)registered;
    testing::internal::CaptureStderr();
    g_capturing = true;
}
std::string captured_stderr() {
    g_capturing = false;
    return testing::internal::GetCapturedStderr();
}

// Ends the process when the run reaches no next step within the event
// deadline: a hang is a failure with the step it happened in, not a test
// that never ends. Each step a run names (a save taken, a load's end, a
// trial's verdict, ...) starts its wait afresh, so no deadline covers more
// than one event however many a run goes through.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) {
        step("the start of the run");
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return done_; })) {
                std::lock_guard<std::mutex> at(step_mutex());
                if (std::chrono::steady_clock::now() - step_at() < limit) continue;
                // What the run printed, then why it ends.
                show_capture_at_exit();
                std::fprintf(stderr, "damaged_state: no next step within %lld s of %s\n",
                             static_cast<long long>(limit.count()), step_name().c_str());
                std::_Exit(2);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    // The run has reached `what`: the wait for its next step starts now.
    static void step(const std::string& what) {
        std::lock_guard<std::mutex> at(step_mutex());
        step_name() = what;
        step_at() = std::chrono::steady_clock::now();
    }

private:
    static std::mutex& step_mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& step_name() {
        static std::string name;
        return name;
    }
    static std::chrono::steady_clock::time_point& step_at() {
        static std::chrono::steady_clock::time_point at;
        return at;
    }
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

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
            Watchdog::step("the first save");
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
            Watchdog::step("save " + std::to_string(r.saves + 1));
            break;
        }
        r.cases = damages_of(good);
        if (r.cases.empty()) return stop("the slot file keeps no section raw");
        add_code_damages(good, &r.cases);
        for (const Damage& d : r.cases) r.all.push_back(d.name);
        const auto row = std::find_if(r.cases.begin(), r.cases.end(), [&r](const Damage& d) { return d.name == r.row; });
        if (row == r.cases.end()) return stop("no damage named " + r.row);
        r.cases = {*row};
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
        Watchdog::step("the load of " + d.name);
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
        Watchdog::step("the frames after the load of " + d.name);
        break;
    }
    case DemoRun::kRunning:
        if (host_frame_count < r.frames_at + kFramesAfterLoad) break;
        r.outcomes.back().counter_after = ram_word(kCounterOffset);
        r.outcomes.back().went_on = true;
        if (!savestate_request_load(0)) return stop("good load refused");
        r.phase = DemoRun::kRestoring;
        Watchdog::step("the good load after " + r.cases[r.index].name);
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
    uint32_t first_counter = ~0u;  // the first seen in the main loop
} g_start;
constexpr uint64_t kStartFrameLimit = 1500;

void observe_start() {
    if (ram_word(kMarkerOffset) == kMarker && g_start.first_counter == ~0u)
        g_start.first_counter = ram_word(kCounterOffset);
    if (ram_word(kMarkerOffset) == kMarker && ram_word(kCounterOffset) >= 5) {
        g_start.counted = true;
        return cpu_request_quit();
    }
    if (++g_start.frames == kStartFrameLimit) cpu_request_quit();
}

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

// The rows: every section the demo's state file stores raw, each damaged
// the same ways (damages_of), and the code damages (add_code_damages). Each
// is a demo run of its own that makes the good state and loads that one.
const char* const kRawRows[] = {
    "section 4 bit 0 of the first byte",
    "section 4 bit 7 of the last byte",
    "section 4 all 0xFF",
    "section 4 all 0x00",
    "section 5 bit 0 of the first byte",
    "section 5 bit 7 of the last byte",
    "section 5 all 0xFF",
    "section 5 all 0x00",
    "section 6 bit 0 of the first byte",
    "section 6 bit 7 of the last byte",
    "section 6 all 0xFF",
    "section 6 all 0x00",
    "section 12 bit 0 of the first byte",
    "section 12 bit 7 of the last byte",
    "section 12 all 0xFF",
    "section 12 all 0x00",
    "section 14 bit 0 of the first byte",
    "section 14 bit 7 of the last byte",
    "section 14 bit of the resume pc's page 0",
    "section 14 all 0xFF",
    "section 14 all 0x00",
    "section 2 the word at the resume pc 0xFC000000",
    "section 2 all 0xFF",
    "section 2 page 0 all 0xFF",
    "section 1 pc in the scratchpad 0x1F800000",
    "section 1 pc 0 (null)",
    "section 1 all 0x00",
};

// The rows' names as test names: letters and digits, the rest one "_".
std::string row_test_name(const char* name) {
    std::string out;
    for (const char* p = name; *p; ++p) {
        const bool word = std::isalnum(static_cast<unsigned char>(*p)) != 0;
        if (word) out += *p;
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

class DamagedRawSections : public testing::TestWithParam<const char*> {};

TEST_P(DamagedRawSections, AreRefusedOrRun) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_TOML)) << KELVANE_DEMO_TOML;
    const std::string name = GetParam();
    fs::path old_cwd;
    const fs::path dir = enter_fresh_dir("savestate_damaged_", &old_cwd);
    g_run = DemoRun{};
    g_run.row = name;
    capture_stderr();
    int rc;
    {
        Watchdog watchdog(kEventDeadline);
        rc = run_demo_in_process(dir, observe_frame);
    }
    const std::string err = captured_stderr();
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(g_run.failure, "") << err.substr(0, 3000);
    ASSERT_EQ(g_run.outcomes.size(), 1u);
    // The table has a row for every damage of the state file as it is.
    for (const std::string& d : g_run.all)
        EXPECT_NE(std::find(std::begin(kRawRows), std::end(kRawRows), d), std::end(kRawRows)) << "no row loads " << d;
    const std::string slot1 = savestate_slot_path(1);
    const Outcome& o = g_run.outcomes[0];
    std::fprintf(stderr, "%-48s %s %s\n", o.name.c_str(), o.loaded ? "LOADED" : "REFUSED", o.reason.c_str());
    EXPECT_TRUE(o.went_on);
    if (name.find("resume pc's page") != std::string::npos) {
        // The bitmap sent the resumed demo to code nothing compiled.
        EXPECT_FALSE(o.loaded);
        EXPECT_EQ(o.reason.rfind("section 14 (code-page bitmap): it marks page 0 of resume pc=0x8000", 0), 0u)
            << o.reason;
    }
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
        if (name != c.name) continue;
        EXPECT_FALSE(o.loaded);
        EXPECT_EQ(o.reason.rfind(c.reason, 0), 0u) << o.reason;
    }
    if (!o.loaded) {
        // One line names the slot, the section and the reason.
        const std::string line = "savestate: LOAD FAILED slot 1 " + slot1 + " — " + o.reason + "\n";
        EXPECT_NE(err.find(line), std::string::npos) << o.reason;
        EXPECT_EQ(o.reason.rfind("section " + std::to_string(o.section) + " (", 0), 0u) << o.reason;
        // The demo itself goes on.
        EXPECT_GT(o.counter_after, o.counter_before);
    }
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err.substr(0, 2000);
    if (name != "section 1 all 0x00") {
        fs::remove_all(dir);
        return;
    }

    // The start-up road agrees: a state with a null resume pc, loaded at
    // start (PSX_LOAD_SLOT), is refused before it replaces the machine, and
    // the demo runs on from its own start.
    const Damage& null_cpu = g_run.cases[0];
    std::ofstream(savestate_slot_path(1), std::ios::binary)
        .write(reinterpret_cast<const char*>(null_cpu.blob.data()), std::streamsize(null_cpu.blob.size()));
    fs::current_path(dir);
    g_start = StartRun{};
    ::setenv("PSX_LOAD_SLOT", "1", 1);
    capture_stderr();
    int start_rc;
    {
        Watchdog watchdog(kEventDeadline);
        start_rc = run_demo_in_process(dir, observe_start);
    }
    const std::string start_err = captured_stderr();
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

INSTANTIATE_TEST_SUITE_P(SaveStateDemo, DamagedRawSections, testing::ValuesIn(kRawRows),
                         [](const testing::TestParamInfo<const char*>& info) { return row_test_name(info.param); });

// The damages a state was seen to load with and then end or stop the game
// by: its registers, its status register, the code at its resume pc or
// where that pc stands, its interrupt and DMA blocks, the kernel; and the
// damage the demo meets only when it swaps its overlay in at its frame 20.
// Nothing checked before the load tells where they lead; each load is
// taken and then undone by its trial. One state loads into a still menu
// (a wait for the vertical blank while the kernel reads the pads, nothing
// drawn): that game goes on, and its load is kept. Built from a good
// state, raw.
enum TrialEnd { kEnds, kStops, kGoesOn };
struct TrialDamage {
    const char* name;
    TrialEnd end;
    // kEnds: the start of what the undo names as the end; kStops: the start
    // of the sign of a stopped game it names.
    const char* seen;
    // Made from the state saved before the demo swaps its overlay in (and
    // not from the one resuming in the kernel's first page).
    bool early = false;
};

bool has_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint32_t word_of(const std::vector<uint8_t>& bytes, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}
void set_word(std::vector<uint8_t>* bytes, uint32_t offset, uint32_t v) { std::memcpy(bytes->data() + offset, &v, 4); }

constexpr uint32_t kRa = 31, kSp = 29, kS0 = 16, kPcWord = 32, kSrWord = 35 + 12, kEpcWord = 35 + 14;
constexpr uint32_t kJrRa = 0x03E00008u, kSyscall = 0x0000000Cu, kBreak = 0x0000000Du, kLoopHere = 0x1000FFFFu;
constexpr uint32_t kOverlayAt = 0x1E0000u;     // where the demo runs its overlay
constexpr uint32_t kStillMenuAt = 0x1F4000u;   // free RAM for the still menu's loop
constexpr uint32_t kDpcrOffset = 7 * 12;        // in the DMA block

// The two good states the damages are made from.
struct GoodStates {
    std::vector<uint8_t> late;   // resumes at kTrialResumePc, overlay swapped
    std::vector<uint8_t> early;  // before the swap
};

// A still menu: the kernel reads both pads at every vertical blank
// (InitPAD2, StartPAD2) while the game waits for its vertical-blank event
// (WaitEvent on the handle in s0) and draws nothing.
const uint32_t kStillMenu[] = {
    0x3C04801Fu, 0x34845000u,  // a0 = 0x801F5000
    0x24050022u,               // a1 = 34
    0x3C06801Fu, 0x34C65100u,  // a2 = 0x801F5100
    0x24070022u,               // a3 = 34
    0x24090012u, 0x240800B0u, 0x0100F809u, 0x00000000u,  // InitPAD2
    0x24090013u, 0x240800B0u, 0x0100F809u, 0x00000000u,  // StartPAD2
    0x02002021u,                                         // loop: a0 = s0
    0x2409000Au, 0x240800B0u, 0x0100F809u, 0x00000000u,  // WaitEvent
    0x1000FFFAu, 0x00000000u,                            // b loop
};

// A loop that writes GP0 NOP words for ever; off: it turns the interrupts
// off first.
std::vector<uint32_t> gp0_nop_loop(bool off) {
    std::vector<uint32_t> code;
    if (off) code.push_back(0x40806000u);  // mtc0 zero, SR
    code.insert(code.end(), {
                                0x3C081F80u,  // t0 = 0x1F800000
                                0xAD001810u,  // loop: GP0 = 0 (a NOP)
                                0x1000FFFEu,  // b loop
                                0x00000000u,
                            });
    return code;
}

// A loop that sends the byte 0x01 to the SIO port for ever with the
// transmitter on and the select line down: no device is selected.
std::vector<uint32_t> sio_unselected_loop(bool off) {
    std::vector<uint32_t> code;
    if (off) code.push_back(0x40806000u);  // mtc0 zero, SR
    code.insert(code.end(), {
                                0x3C081F80u,  // t0 = 0x1F800000
                                0x34090001u,  // t1 = 1
                                0xA509104Au,  // SIO_CTRL = 1: TX on, no select
                                0xA1091040u,  // loop: SIO_DATA = 1
                                0x1000FFFEu,  // b loop
                                0x00000000u,
                            });
    return code;
}

// A still menu in the game's own style: it reads pad 1 itself (select,
// 0x01, 0x42 and three bytes more, each waited for) and sends a GP0 NOP,
// again and again, drawing nothing.
const uint32_t kOwnStillMenu[] = {
    0x3C081F80u,  // t0 = 0x1F800000
    0x34090003u,  // frame: SIO_CTRL = 3 (TX on, pad 1 selected)
    0xA509104Au,
    0x340A0001u,  // t2 = 0x01, the first byte
    0x340D0005u,  // t5 = 5 bytes
    0xA10A1040u,  // byte: SIO_DATA = t2
    0x950B1044u,  // poll: t3 = SIO_STAT
    0x00000000u,
    0x316B0002u,  // until RX ready
    0x1160FFFCu,
    0x00000000u,
    0x910B1040u,  // t3 = SIO_DATA
    0x340A0042u,  // t2 = 0x42
    0x25ADFFFFu,  // --t5
    0x15A0FFF6u,  // bne t5, byte
    0x00000000u,
    0xA500104Au,  // SIO_CTRL = 0
    0xAD001810u,  // GP0 = 0 (a NOP)
    0x1000FFEEu,  // b frame
    0x00000000u,
};

// The named damage; empty when the name is unknown.
std::vector<uint8_t> trial_damage(const GoodStates& states, const TrialDamage& row) {
    const std::vector<uint8_t>& good = row.early ? states.early : states.late;
    const std::string name = row.name;
    std::vector<uint8_t> ram = payload_of(good, 2), cpu = payload_of(good, 1);
    std::vector<uint8_t> irq = payload_of(good, 4), dma = payload_of(good, 12);
    const uint32_t pc = resume_pc_of(good), at = pc & 0x1FFFFCu;
    auto reg = [&](uint32_t r, uint32_t v) { set_word(&cpu, r * 4, v); };
    auto code = [&](uint32_t offset, uint32_t w) { set_word(&ram, (at + offset) & 0x1FFFFCu, w); };
    const uint32_t sr = word_of(cpu, kSrWord * 4);
    auto plant = [&](uint32_t address, const std::vector<uint32_t>& words) {
        for (size_t i = 0; i < words.size(); ++i) set_word(&ram, (address + 4 * uint32_t(i)) & 0x1FFFFCu, words[i]);
    };
    // Where a planted loop is met: "at the pc", "at the next word" (the pc's
    // own word runs first), "at ra" (met when the call the state is in
    // returns), "at EPC" (where the last exception went back to).
    auto place = [&](const std::string& n) -> uint32_t {
        if (has_text(n, " at the pc")) return pc;
        if (has_text(n, " at the next word")) return pc + 4;
        if (has_text(n, " at ra")) return word_of(cpu, kRa * 4);
        if (has_text(n, " at EPC")) return word_of(cpu, kEpcWord * 4);
        return 0;
    };
    const bool off = has_text(name, " with interrupts off");
    // The overlay swapped in later, where it waits: the first words the
    // late state runs at the overlay's address, found in the early RAM.
    auto staged = [&]() -> uint32_t {
        const std::vector<uint8_t> late_ram = payload_of(states.late, 2);
        for (uint32_t a = 0x10000; a + 64 <= ram.size(); a += 4)
            if (a != kOverlayAt && std::memcmp(ram.data() + a, late_ram.data() + kOverlayAt, 64) == 0) return a;
        return 0;
    };
    if (name == "all general registers 0") {
        for (uint32_t r = 0; r < 32; ++r) reg(r, 0);
    } else if (name == "jr $ra with ra = 0 at the pc") {
        code(0, kJrRa), code(4, 0), reg(kRa, 0);
    } else if (name == "jr $ra with ra = 0xDEADBEEF at the pc") {
        code(0, kJrRa), code(4, 0), reg(kRa, 0xDEADBEEFu);
    } else if (name == "sp = 0") {
        reg(kSp, 0);
    } else if (name == "RAM page 0 zeroed") {
        std::memset(ram.data(), 0, 0x1000);
    } else if (name == "lui t0,0x1F90; lw t1,0(t0) at the pc") {
        code(0, 0x3C081F90u), code(4, 0x8D090000u);
    } else if (name == "RAM all 0x00") {
        std::memset(ram.data(), 0, ram.size());
    } else if (name == "pc at the last RAM word") {
        reg(kPcWord, 0x801FFFFCu);
    } else if (name == "pc at the stack top") {
        reg(kPcWord, word_of(cpu, kSp * 4) & ~3u);
    } else if (name == "j 0x1F800000 at the pc") {
        code(0, 0x08000000u | (0x1F800000u >> 2 & 0x3FFFFFFu)), code(4, 0);
    } else if (name == "j 0x1F801810 at the pc") {
        code(0, 0x08000000u | (0x1F801810u >> 2 & 0x3FFFFFFu)), code(4, 0);
    } else if (name == "jr $ra to the scratchpad") {
        code(0, kJrRa), code(4, 0), reg(kRa, 0x1F800000u);
    } else if (name == "SYSCALL at the pc") {
        code(0, kSyscall);
    } else if (name == "SYSCALL at the next word") {
        code(4, kSyscall);
    } else if (name == "jalr $zero at the pc") {
        code(0, 0x0000F809u), code(4, 0);
    } else if (name == "BREAK at the pc") {
        code(0, kBreak);
    } else if (name == "BREAK after the pc") {
        code(4, kBreak);
    } else if (name == "a reserved word after a nop") {
        code(0, 0), code(4, 0xFC000000u);
    } else if (name == "a GP0 command nothing knows sent at the pc") {
        // lui t0,0x1F80; lui t1,0xF000; sw t1,0x1810(t0): GP0 command 0xF0.
        code(0, 0x3C081F80u), code(4, 0x3C09F000u), code(8, 0xAD091810u), code(12, 0);
    } else if (name == "pc just past the overlay's code") {
        // The overlay the demo loaded at 0x801E0000 (one sector at most).
        uint32_t end = kOverlayAt;
        for (uint32_t a = kOverlayAt; a < kOverlayAt + 0x800u; a += 4)
            if (word_of(ram, a)) end = a + 4;
        reg(kPcWord, 0x80000000u | end);
    } else if (name == "SR interrupts off (IEc 0)") {
        reg(kSrWord, sr & ~1u);
    } else if (name == "SR interrupt mask 0 (IM 0)") {
        reg(kSrWord, sr & ~0xFF00u);
    } else if (name == "SR boot exception vectors (BEV 1)") {
        reg(kSrWord, sr | 1u << 22);
    } else if (name == "SR cache isolated (IsC 1)") {
        reg(kSrWord, sr | 1u << 16);
    } else if (name == "I_MASK 0") {
        set_word(&irq, 4, 0);
    } else if (name == "DMA DPCR 0") {
        set_word(&dma, kDpcrOffset, 0);
    } else if (name == "a loop at the pc") {
        code(0, kLoopHere), code(4, 0);
    } else if (name == "a loop at ra with interrupts off") {
        const uint32_t ra = word_of(cpu, kRa * 4) & 0x1FFFFCu;
        set_word(&ram, ra, kLoopHere), set_word(&ram, ra + 4, 0);
        reg(kSrWord, sr & ~1u);
    } else if (name == "the kernel's page where its handler runs zeroed") {
        // 0x1000-0x1FFF: the exception handler's calls land in zeros and
        // never come back.
        std::memset(ram.data() + 0x1000, 0, 0x1000);
    } else if (name == "a still menu: the kernel reads the pads, nothing is drawn") {
        for (size_t i = 0; i < std::size(kStillMenu); ++i) set_word(&ram, kStillMenuAt + 4 * uint32_t(i), kStillMenu[i]);
        // The vertical-blank event the demo's resume pc is about to test.
        reg(kS0, word_of(cpu, 4 * 4));
        reg(kPcWord, 0x80000000u | kStillMenuAt);
    } else if (name.rfind("GP0 NOP words written in a loop", 0) == 0 && place(name)) {
        plant(place(name), gp0_nop_loop(off));
    } else if (name.rfind("an SIO byte sent with no device selected, in a loop", 0) == 0 && place(name)) {
        plant(place(name), sio_unselected_loop(off));
    } else if (name == "a still menu of the game's own: it reads the pad and sends GP0 NOPs, drawing nothing") {
        plant(kStillMenuAt, std::vector<uint32_t>(std::begin(kOwnStillMenu), std::end(kOwnStillMenu)));
        reg(kPcWord, 0x80000000u | kStillMenuAt);
    } else if (name == "BREAK in the overlay swapped in later") {
        const uint32_t s = staged();
        if (!s) return {};
        set_word(&ram, s, kBreak);
    } else if (name == "a reserved word in the overlay swapped in later") {
        const uint32_t s = staged();
        if (!s) return {};
        set_word(&ram, s, 0), set_word(&ram, s + 4, 0xFC000000u);
    } else if (name == "a loop in the overlay swapped in later") {
        const uint32_t s = staged();
        if (!s) return {};
        set_word(&ram, s, kLoopHere), set_word(&ram, s + 4, 0);
    } else if (name == "a game that draws to the next vertical blank, then turns its interrupts on into the "
                       "kernel's page where its handler runs zeroed") {
        // With its interrupts off it changes the drawing offset again and
        // again until the vertical blank's bit comes up (a frame after its
        // last work), then turns them on: the first interrupt never comes
        // back.
        std::memset(ram.data() + 0x1000, 0, 0x1000);
        plant(pc, {
                      0x40806000u,               // mtc0 zero, SR
                      0x3C081F80u,               // t0 = 0x1F800000
                      0x240BFFFEu, 0xAD0B1070u,  // I_STAT = ~1: the vertical blank seen
                      0x3C09E500u,               // t1 = 0xE5000000
                      0x39290001u,               // draw: t1 ^= 1
                      0xAD091810u,               // GP0 = t1: a new drawing offset
                      0x8D0A1070u,               // t2 = I_STAT
                      0x00000000u,
                      0x314A0001u,               // until a vertical blank
                      0x1140FFFAu,
                      0x00000000u,
                      0x340B0401u, 0x408B6000u,  // SR = 0x401: interrupts on
                      kLoopHere, 0x00000000u,
                  });
    } else if (name == "a jump to the scratchpad in the overlay swapped in later") {
        const uint32_t s = staged();
        if (!s) return {};
        set_word(&ram, s, 0x08000000u | (0x1F800000u >> 2 & 0x3FFFFFFu)), set_word(&ram, s + 4, 0);
    } else {
        return {};
    }
    std::vector<uint8_t> out = with_raw_payload(good, 2, ram);
    out = with_raw_payload(out, 1, cpu);
    out = with_raw_payload(out, 4, irq);
    return with_raw_payload(out, 12, dma);
}

// The kernel's first page, where the demo's saves come to resume as the
// damaged states that ended the game did.
constexpr uint32_t kTrialResumePc = 0x800006BCu;

// The signs of a stopped game an undo names (their starts).
constexpr char kNoWorkSign[] = "it drew nothing and took no disc sector and no pad or card byte for ";
constexpr char kHandlerSign[] = "no vertical blank came for ";

// What the undo of a row's load says after "<slot and file> — the loaded
// game ": "ended <n> frames after the load (<what ended it>...)" or
// "stopped <n> frames after the load: <sign>...", then "; the game goes on
// as it was before the load". Empty when it matches; else what differs.
std::string undo_mismatch(const TrialDamage& row, const std::string& reason, uint64_t* frames) {
    const std::string head = row.end == kEnds ? "the loaded game ended " : "the loaded game stopped ";
    if (reason.rfind(head, 0) != 0) return "no \"" + head + "\" in: " + reason;
    char* end = nullptr;
    *frames = std::strtoull(reason.c_str() + head.size(), &end, 10);
    std::string rest = end ? end : "";
    const std::string after = (*frames == 1 ? " frame" : " frames") + std::string(" after the load") +
                              (row.end == kEnds ? " (" : ": ") + row.seen;
    if (rest.rfind(after, 0) != 0) return "no \"" + after + "\" in: " + reason;
    const std::string tail = "; the game goes on as it was before the load";
    if (reason.size() < tail.size() || reason.compare(reason.size() - tail.size(), tail.size(), tail) != 0)
        return "no \"" + tail + "\" at the end of: " + reason;
    return {};
}

const TrialDamage kTrialDamages[] = {
    {"all general registers 0", kEnds, "the run returned with next pc=0x00000000)"},
    {"jr $ra with ra = 0 at the pc", kEnds, "the run returned with next pc=0x00000000)"},
    {"jr $ra with ra = 0xDEADBEEF at the pc", kEnds, "dispatch to the misaligned target 0xDEADBEEF)"},
    {"sp = 0", kEnds, "the run returned with next pc=0x00000000)"},
    {"RAM page 0 zeroed", kEnds, "the run returned with next pc=0x00000000)"},
    {"lui t0,0x1F90; lw t1,0(t0) at the pc", kEnds, "the run returned with next pc=0x00000000)"},
    {"RAM all 0x00", kEnds, "no code at 0x80003000 "},
    {"pc at the last RAM word", kEnds, "no code at 0x80200000 "},
    {"pc at the stack top", kEnds, "interpreter abort: "},
    {"j 0x1F800000 at the pc", kEnds, "no code at 0x8F800000 "},
    {"j 0x1F801810 at the pc", kEnds, "no code at 0x8F801810 "},
    {"jr $ra to the scratchpad", kEnds, "no code at 0x1F800000 "},
    {"SYSCALL at the pc", kEnds, "dispatch recursion guard tripped"},
    {"SYSCALL at the next word", kEnds, "dispatch recursion guard tripped"},
    {"jalr $zero at the pc", kEnds, "the run returned with next pc=0x00000000)"},
    {"BREAK at the pc", kEnds, "BREAK @ PC=0x800006BC,"},
    {"BREAK after the pc", kEnds, "BREAK @ PC=0x800006C0,"},
    {"a reserved word after a nop", kEnds, "interpreter abort: primary opcode @ PC=0x800006C0 word=0xFC000000"},
    {"pc just past the overlay's code", kEnds, "interpreter abort: "},
    {"a GP0 command nothing knows sent at the pc", kEnds, "GPU GP0 unknown command 0xF0 (word 0xF0000000)"},
    {"SR interrupts off (IEc 0)", kStops, kNoWorkSign},
    {"SR interrupt mask 0 (IM 0)", kStops, kNoWorkSign},
    {"SR boot exception vectors (BEV 1)", kGoesOn, ""},
    {"SR cache isolated (IsC 1)", kGoesOn, ""},
    {"I_MASK 0", kStops, kNoWorkSign},
    {"DMA DPCR 0", kStops, kNoWorkSign},
    {"a loop at the pc", kStops, kNoWorkSign},
    {"a loop at ra with interrupts off", kStops, kNoWorkSign},
    {"the kernel's page where its handler runs zeroed", kStops, kHandlerSign},
    {"a still menu: the kernel reads the pads, nothing is drawn", kGoesOn, ""},
    {"a still menu of the game's own: it reads the pad and sends GP0 NOPs, drawing nothing", kGoesOn, ""},
    {"GP0 NOP words written in a loop at the pc", kStops, kNoWorkSign},
    {"GP0 NOP words written in a loop at the pc with interrupts off", kStops, kNoWorkSign},
    {"GP0 NOP words written in a loop at the next word", kStops, kNoWorkSign},
    {"GP0 NOP words written in a loop at the next word with interrupts off", kStops, kNoWorkSign},
    {"GP0 NOP words written in a loop at ra", kStops, kNoWorkSign},
    {"GP0 NOP words written in a loop at ra with interrupts off", kStops, kNoWorkSign},
    {"GP0 NOP words written in a loop at EPC", kStops, kNoWorkSign},
    {"GP0 NOP words written in a loop at EPC with interrupts off", kStops, kNoWorkSign},
    {"an SIO byte sent with no device selected, in a loop at the pc", kStops, kNoWorkSign},
    {"an SIO byte sent with no device selected, in a loop at the pc with interrupts off", kStops, kNoWorkSign},
    {"BREAK in the overlay swapped in later", kEnds, "BREAK @ PC=0x801E0000,", true},
    {"a reserved word in the overlay swapped in later", kEnds,
     "interpreter abort: primary opcode @ PC=0x801E0004 word=0xFC000000", true},
    {"a jump to the scratchpad in the overlay swapped in later", kEnds, "no code at 0x8F800000 ", true},
    {"a loop in the overlay swapped in later", kStops, kNoWorkSign, true},
    {"a game that draws to the next vertical blank, then turns its interrupts on into the kernel's page where its "
     "handler runs zeroed",
     kStops, kHandlerSign},
};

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
        Watchdog::step("the first save");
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
        return cpu_request_quit();
    }
    Watchdog::step("save " + std::to_string(g_quick_saves + 1));
}

// A state whose first instruction runs and whose next one cannot, loaded
// at start (PSX_LOAD_SLOT): the load is taken, the interpreter's abort in
// its first dispatch undoes it, one line names the state and the abort, and
// the demo goes on from its own boot to its main loop.
TEST(SaveStateDemo, AStateThatEndsTheGameAtStartIsUndoneAndTheDemoBootsAfresh) {
    fs::path old_cwd;
    const fs::path dir = enter_fresh_dir("savestate_fatal_", &old_cwd);
    g_run = DemoRun{};
    capture_stderr();
    {
        Watchdog watchdog(kEventDeadline);
        EXPECT_EQ(run_demo_in_process(dir, observe_save_only), 0);
    }
    captured_stderr();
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
    fs::current_path(dir);
    g_start = StartRun{};
    ::setenv("PSX_LOAD_SLOT", "1", 1);
    capture_stderr();
    int rc;
    {
        Watchdog watchdog(kEventDeadline);
        rc = run_demo_in_process(dir, observe_start);
    }
    const std::string err = captured_stderr();
    ::unsetenv("PSX_LOAD_SLOT");
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    char line[256];
    std::snprintf(line, sizeof line,
                  " frames after the load (interpreter abort: primary opcode @ PC=0x%08X word=0xFC000000 ", pc + 4);
    EXPECT_NE(err.find("savestate: LOADED slot 1 -> resuming pc="), std::string::npos) << err;
    EXPECT_NE(err.find("savestate: LOAD FAILED slot 1 " + savestate_slot_path(1) +
                       " \xE2\x80\x94 the loaded game ended "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
    // The demo's own boot: its counter starts again from the first frames.
    EXPECT_TRUE(g_start.counted) << g_start.frames << " frames";
    EXPECT_LT(g_start.first_counter, 5u);
    fs::remove_all(dir);
}

}  // namespace

namespace {

// The two good states the trial's damages start from, made in a running
// demo frame by frame: slot 2 saved early in the main loop (before frame
// 20, where the demo swaps its overlay in), slot 0 saved again until it
// resumes at kTrialResumePc. True once both are read back.
struct GoodStateMaker {
    int phase = 0;  // 0 early save, 1 its file, 2 late save, 3 its file, 4 done
    int saves = 0;
    GoodStates states;
    bool step(std::string* failure) {
        auto fail = [failure](const char* why) {
            *failure = why;
            return false;
        };
        switch (phase) {
        case 0:
            if (ram_word(kMarkerOffset) != kMarker || ram_word(kCounterOffset) < 2) return false;
            if (!savestate_request_save(2)) return fail("early save refused");
            phase = 1;
            Watchdog::step("the early save");
            return false;
        case 1:
            if (savestate_request_pending()) return false;
            states.early = read_all(savestate_slot_path(2));
            // Its frame counter: far enough before the swap at 20 that the
            // damage there is met more than 10 frames after the load.
            if (payload_of(states.early, 2).size() != kRamSize ||
                word_of(payload_of(states.early, 2), kCounterOffset) >= 8)
                return fail("the early state is not early");
            phase = 2;
            Watchdog::step("the demo's frame 20");
            return false;
        case 2:
            if (ram_word(kCounterOffset) < 20) return false;
            if (!savestate_request_save(0)) return fail("save refused");
            phase = 3;
            Watchdog::step("the late save");
            return false;
        case 3:
            if (savestate_request_pending()) return false;
            states.late = read_all(savestate_slot_path(0));
            if (resume_pc_of(states.late) != kTrialResumePc) {
                if (++saves == kMaxSaves) return fail("no save resumed in the kernel's first page");
                if (!savestate_request_save(0)) return fail("save refused");
                Watchdog::step("late save " + std::to_string(saves + 1));
                return false;
            }
            phase = 4;
            return true;
        default: return true;
        }
    }
};

// The menu's road (the service F7 calls): a damaged state is loaded into
// the running demo, which then runs to the end of the load's trial and a
// few frames on; the good state is loaded again after it.
constexpr uint32_t kColourOffset = 0x1F0038, kColourMark = 0x00C0FFEEu;
constexpr uint64_t kFramesAfterTrial = 3;

struct TrialRun {
    enum Phase { kBoot, kNext, kLoading, kTrial, kAfter, kRestoring, kDone } phase = kBoot;
    GoodStateMaker maker;
    size_t index = 0;  // the row of kTrialDamages
    uint64_t frames_at = 0;
    uint64_t gp0_work_at = 0;
    uint64_t trial_cycles_at = 0;  // the guest's clock at the trial's last step
    struct Seen {
        uint32_t counter_before = 0, counter_after = 0;
        bool ok_after = false;  // the load counted as taken after the trial
        bool marker = false, went_on = false, trial_left = false, drew = false;
        uint32_t colour = 0;
    } seen;
    std::string failure;
} g_trial;

void trial_stop(const std::string& why) {
    if (!why.empty() && g_trial.failure.empty()) g_trial.failure = why;
    g_trial.phase = TrialRun::kDone;
    cpu_request_quit();
}

void observe_trial() {
    TrialRun& r = g_trial;
    const TrialDamage& row = kTrialDamages[r.index];
    switch (r.phase) {
    case TrialRun::kBoot:
        if (!r.maker.step(&r.failure)) {
            if (!r.failure.empty()) trial_stop("");
            break;
        }
        r.phase = TrialRun::kNext;
        break;
    case TrialRun::kNext: {
        const std::vector<uint8_t> blob = trial_damage(r.maker.states, row);
        if (blob.empty()) return trial_stop(std::string("no damage named ") + row.name);
        std::ofstream(savestate_slot_path(1), std::ios::binary)
            .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
        std::fprintf(stderr, "=== trial %s\n", row.name);
        // The running machine is marked (the square's colour word, which
        // the state holds as 0), so the one that goes on is told by it.
        std::memcpy(mem_ram() + kColourOffset, &kColourMark, 4);
        r.seen.counter_before = ram_word(kCounterOffset);
        if (!savestate_request_load(1)) return trial_stop("load refused");
        r.phase = TrialRun::kLoading;
        Watchdog::step("the load");
        break;
    }
    case TrialRun::kLoading:
        if (savestate_request_pending()) break;
        r.gp0_work_at = gpu_gp0_work_count();
        r.trial_cycles_at = cpu_cycles_now();
        r.phase = TrialRun::kTrial;
        Watchdog::step("the trial's verdict");
        [[fallthrough]];
    case TrialRun::kTrial:
        // The trial ends by the rule: a keep or an undo. A kept load runs
        // the whole trial, seconds of the guest's clock in the interpreter:
        // each half second of it is a step of its own, so a crowded machine
        // that runs it slowly is not taken for a trial that never ends.
        if (savestate_trial_active()) {
            const uint64_t now = cpu_cycles_now();
            if (now - r.trial_cycles_at >= PSX_CPU_CLOCK_HZ / 2) {
                r.trial_cycles_at = now;
                Watchdog::step("the trial's next half second of the guest's clock");
            }
            break;
        }
        // An undo has put the marked machine back by now: without it the
        // run ends here, with the row named.
        if (row.end != kGoesOn && ram_word(kColourOffset) != kColourMark)
            return trial_stop(std::string(row.name) +
                              ": the trial ended and the machine from before the load is not back");
        r.seen.drew = gpu_gp0_work_count() != r.gp0_work_at;
        r.frames_at = host_frame_count;
        r.phase = TrialRun::kAfter;
        Watchdog::step("the frames after the trial");
        break;
    case TrialRun::kAfter: {
        if (host_frame_count < r.frames_at + kFramesAfterTrial) break;
        TrialRun::Seen& s = r.seen;
        s.counter_after = ram_word(kCounterOffset);
        s.marker = ram_word(kMarkerOffset) == kMarker;
        s.colour = ram_word(kColourOffset);
        s.ok_after = status().find("\"last_ok\":1") != std::string::npos;
        s.trial_left = savestate_trial_active();
        s.went_on = true;
        if (!savestate_request_load(0)) return trial_stop("good load refused");
        r.phase = TrialRun::kRestoring;
        Watchdog::step("the good load");
        break;
    }
    case TrialRun::kRestoring:
        if (savestate_request_pending()) break;
        if (status().find("\"last_ok\":1") == std::string::npos) return trial_stop("the good state did not load");
        if (ram_word(kColourOffset) == kColourMark) return trial_stop("the good state holds the mark");
        return trial_stop("");
    case TrialRun::kDone: break;
    }
}

// The part of `err` a case's marker line starts.
std::string segment_of(const std::string& err, const char* name) {
    const std::string head = std::string("=== trial ") + name + "\n";
    const size_t at = err.find(head);
    if (at == std::string::npos) return {};
    const size_t end = err.find("=== trial ", at + head.size());
    return err.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The reason of slot 1's "LOAD FAILED" line in `text` ("" without one).
std::string failed_reason(const std::string& text, const std::string& slot_path) {
    const std::string head = "savestate: LOAD FAILED slot 1 " + slot_path + " \xE2\x80\x94 ";
    const size_t at = text.find(head);
    if (at == std::string::npos) return {};
    return text.substr(at + head.size(), text.find('\n', at) - at - head.size());
}


std::vector<size_t> trial_rows(bool with_kept) {
    std::vector<size_t> rows;
    for (size_t i = 0; i < std::size(kTrialDamages); ++i)
        if (with_kept || kTrialDamages[i].end != kGoesOn) rows.push_back(i);
    return rows;
}

std::string trial_row_name(const testing::TestParamInfo<size_t>& info) {
    return row_test_name(kTrialDamages[info.param].name);
}

// "its vertical blank was served <n> times" in an undo line (-1 without).
long long served_times(const std::string& reason) {
    const std::string head = "its vertical blank was served ";
    const size_t at = reason.find(head);
    return at == std::string::npos ? -1 : std::strtoll(reason.c_str() + at + head.size(), nullptr, 10);
}

// A state that loads and then ends or stops the game within its trial is
// undone: the machine from before the load goes on where the player was,
// one line names the slot, the file and what ended it or which sign of a
// stopped game was seen, and nothing halts or says FATAL. A state that
// goes on (a still menu among them) is kept once its trial has run. One
// demo run for each row.
class ALoadedStateThatEndsOrStopsTheGame : public testing::TestWithParam<size_t> {};

TEST_P(ALoadedStateThatEndsOrStopsTheGame, IsUndoneAndTheGameGoesOn) {
    const TrialDamage& c = kTrialDamages[GetParam()];
    fs::path old_cwd;
    const fs::path dir = enter_fresh_dir("savestate_trial_", &old_cwd);
    g_trial = TrialRun{};
    g_trial.index = GetParam();
    capture_stderr();
    int rc;
    {
        Watchdog watchdog(kEventDeadline);
        rc = run_demo_in_process(dir, observe_trial);
    }
    const std::string err = captured_stderr();
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(g_trial.failure, "") << err.substr(0, 3000);
    const std::string slot1 = savestate_slot_path(1);
    const TrialRun::Seen& s = g_trial.seen;
    const std::string part = segment_of(err, c.name);
    const std::string reason = failed_reason(part, slot1);
    EXPECT_TRUE(s.went_on);
    EXPECT_TRUE(s.marker);
    EXPECT_FALSE(s.trial_left);
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err.substr(0, 3000);
    EXPECT_TRUE(has_text(part, "savestate: LOADED slot 1 -> resuming pc=")) << part.substr(0, 3000);
    if (c.end == kGoesOn) {
        // Kept: the loaded machine is the one that goes on.
        EXPECT_EQ(reason, "");
        EXPECT_TRUE(s.ok_after);
        EXPECT_NE(s.colour, kColourMark);
        // A still menu did no work on the GPU: only its pads told that it
        // goes on.
        if (has_text(c.name, "a still menu")) {
            EXPECT_FALSE(s.drew);
        }
        fs::remove_all(dir);
        return;
    }
    // The machine from before the load went on where it was.
    EXPECT_EQ(s.colour, kColourMark);
    EXPECT_GT(s.counter_after, s.counter_before);
    EXPECT_FALSE(s.ok_after);
    uint64_t frames = 0;
    EXPECT_EQ(undo_mismatch(c, reason, &frames), "");
    // Met at the demo's frame 20, from a state of its frame 7 or earlier:
    // past the ten frames a trial once lasted.
    if (c.early) {
        EXPECT_GT(frames, 10u) << reason;
    }
    if (c.seen == kHandlerSign) {
        EXPECT_TRUE(has_text(reason, ": an exception handler never returned")) << reason;
    }
    if (c.seen == kNoWorkSign) {
        // The vertical blanks served since the game's last work: none with
        // its interrupts off; of a game that drew its frames before it
        // stopped, not those frames.
        const long long served = served_times(reason);
        EXPECT_GE(served, 0) << reason;
        if (has_text(c.name, "interrupts off")) {
            EXPECT_EQ(served, 0) << reason;
        }
        if (c.early) {
            EXPECT_LT(served + 10, static_cast<long long>(frames)) << reason;
        }
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(SaveStateDemo, ALoadedStateThatEndsOrStopsTheGame, testing::ValuesIn(trial_rows(true)),
                         trial_row_name);

}  // namespace

namespace {

// Makes the good states in a demo run of its own, then ends the run.
GoodStateMaker g_start_maker;
std::string g_trial_save_failure;
void observe_make_good_states() {
    if (g_start_maker.step(&g_trial_save_failure) || !g_trial_save_failure.empty()) cpu_request_quit();
}

// The demo's start count on the card in `dir` (0 when no card holds its
// block): its boot writes one more start just before its main loop.
uint32_t card_start_count(const fs::path& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->file_size(ec) != 128 * 1024) continue;
        const std::vector<uint8_t> card = read_all(it->path().string());
        if (card.size() == 128 * 1024 && word_of(card, 64 * 128) == 0x4D45444Bu) return word_of(card, 64 * 128 + 4);
    }
    return 0;
}

uint64_t heartbeat_frames(const fs::path& dir) {
    const std::vector<uint8_t> bytes = read_all((dir / "psx_freeze_heartbeat.json").string());
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find("\"frame_count\": ");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 15, nullptr, 10);
}

// The same damaged states that are undone, each loaded at start
// (PSX_LOAD_SLOT) by the program itself: the load is taken and undone, the
// demo boots afresh from the machine before the load (its card gets its
// first start, just before its main loop) and plays on until one SIGINT
// ends the run with its own line and status 0. What the guest writes to its
// console reaches the output as text (no raw bytes), and a runaway guest's
// flood is cut short. The good states are made in this process first; one
// program for each row.
class AStateThatEndsOrStopsTheGameAtStart : public testing::TestWithParam<size_t> {};

TEST_P(AStateThatEndsOrStopsTheGameAtStart, IsUndoneAndTheProgramPlaysOnUntilItsStop) {
    const TrialDamage& c = kTrialDamages[GetParam()];
    fs::path old_cwd;
    const fs::path dir = enter_fresh_dir("savestate_trial_start_", &old_cwd);
    g_start_maker = GoodStateMaker{};
    g_trial_save_failure.clear();
    capture_stderr();
    {
        Watchdog watchdog(kEventDeadline);
        EXPECT_EQ(run_demo_in_process(dir, observe_make_good_states), 0);
    }
    captured_stderr();
    fs::current_path(old_cwd);
    ASSERT_EQ(g_trial_save_failure, "");
    ASSERT_EQ(g_start_maker.phase, 4);
    const fs::path slot_in_dir = fs::relative(savestate_slot_path(1), dir);
    const fs::path row_dir = dir / "row";
    fs::create_directories((row_dir / slot_in_dir).parent_path());
    const std::vector<uint8_t> blob = trial_damage(g_start_maker.states, c);
    ASSERT_FALSE(blob.empty()) << c.name;
    std::ofstream((row_dir / slot_in_dir).string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
    const SignalledRun r = run_until_then_signal(
        test_child_options({KELVANE_RUNTIME, "--headless", "--game", KELVANE_DEMO_TOML, "--bios", KELVANE_GUEST_BIOS,
                            "--memcard-dir", row_dir.string()},
                           row_dir, {{"PSX_LOAD_SLOT", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}}),
        // Or, should it never get there, once it has run long past where
        // it would have (frames of the game's time).
        [&row_dir] {
            const uint64_t frames = heartbeat_frames(row_dir);
            return (card_start_count(row_dir) == 1 && frames >= 120) || frames >= kStartFrameLimit;
        },
        SIGINT);
    EXPECT_TRUE(r.ready) << r.output;
    EXPECT_EQ(card_start_count(row_dir), 1u) << "the demo did not boot afresh\n" << r.output;
    EXPECT_TRUE(has_text(r.output, "kelvane: PSX_LOAD_SLOT=1 staged\n")) << r.output;
    EXPECT_TRUE(has_text(r.output, "savestate: LOADED slot 1 -> resuming pc=0x")) << r.output;
    const std::string reason = failed_reason(r.output, (row_dir / slot_in_dir).string());
    uint64_t frames = 0;
    EXPECT_EQ(undo_mismatch(c, reason, &frames), "") << r.output;
    EXPECT_FALSE(has_text(r.output, "execution completed")) << r.output;
    EXPECT_FALSE(has_text(r.output, "FATAL")) << r.output;
    EXPECT_EQ(r.output.find('\0'), std::string::npos);
    EXPECT_LT(r.output.size(), TtyOutput::kBurstBytes + 64 * 1024) << r.output.substr(0, 4000);
    EXPECT_EQ(r.signal, 0) << r.output;
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has_text(r.output, "kelvane: SIGINT (signal 2) ended the run\n")) << r.output;
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(SaveStateDemo, AStateThatEndsOrStopsTheGameAtStart, testing::ValuesIn(trial_rows(false)),
                         trial_row_name);

}  // namespace

namespace {

// The rewind strip's road: a snapshot of the running demo, damaged in the
// ring, is chosen in the rewind view and loaded; its trial undoes it. One
// ends the game (its first instruction runs and its next cannot), one
// stops it (its status register turns interrupts off). After each undo the
// rewind timeline goes on from where the player was: the snapshots newer
// than the one chosen stay, and the next capture comes after them.
struct RewindCase {
    const char* name;
    TrialEnd end;
    const char* seen;
};
const RewindCase kRewindCases[] = {
    // What ends it depends on where the snapshot resumes (the interpreter's
    // abort, or no code there for the dispatcher); the line names the word.
    {"a reserved word after a nop", kEnds, ""},
    {"SR interrupts off (IEc 0)", kStops, kNoWorkSign},
};

struct RewindTrial {
    int phase = 0;  // 0 playing, 1 chosen, 2 on trial, 3 after the undo, 4 done
    size_t index = 0;
    struct Seen {
        uint32_t key = 0, resume_pc = 0;
        std::vector<uint32_t> keys_before, keys_after;
        uint32_t counter_before = 0, counter_after = 0, colour_after = 0;
        bool trial_left = false;
    };
    std::vector<Seen> seen;
    std::string failure;
} g_rw_trial;

// The offset in `blob` of section `type`'s raw payload (0 when absent or
// compressed).
size_t raw_payload_at(const uint8_t* blob, size_t size, uint32_t type) {
    uint32_t count;
    std::memcpy(&count, blob + 28, 4);
    size_t off = kStateHeaderBytes;
    for (uint32_t i = 0; i < count && off + kStateSectionHeaderBytes <= size; ++i) {
        SaveStateSection h;
        std::memcpy(&h, blob + off, sizeof h);
        if (h.type == type) return h.encoding == 0 ? off + kStateSectionHeaderBytes : 0;
        off += kStateSectionHeaderBytes + size_t(h.length);
    }
    return 0;
}

std::vector<uint32_t> rewind_keys() {
    std::vector<uint32_t> keys;
    for (int i = 0; i < rewind_thumb_count(); ++i) keys.push_back(rewind_thumb_key(i));
    return keys;
}

void observe_rewind_trial() {
    RewindTrial& r = g_rw_trial;
    auto stop = [&](const std::string& why) {
        if (r.failure.empty()) r.failure = why;
        r.phase = 4;
        cpu_request_quit();
    };
    switch (r.phase) {
    case 0: {
        if (ram_word(kMarkerOffset) != kMarker || ram_word(kCounterOffset) < 20 || rewind_thumb_count() < 3) break;
        RewindTrial::Seen s;
        // The newest but one: a newer one stays behind it.
        s.key = rewind_thumb_key(rewind_thumb_count() - 2);
        uint64_t size = 0;
        uint8_t* blob = const_cast<uint8_t*>(rewind_ring_find(rewind_ring(), s.key, &size));
        if (!blob) return stop("no snapshot in the ring");
        const size_t cpu = raw_payload_at(blob, size_t(size), 1), ram = raw_payload_at(blob, size_t(size), 2);
        if (!cpu || !ram) return stop("the snapshot keeps its CPU or RAM compressed");
        std::memcpy(&s.resume_pc, blob + cpu + 32 * 4, 4);
        if (kRewindCases[r.index].end == kEnds) {
            const uint32_t nop = 0, reserved = 0xFC000000u, at = s.resume_pc & 0x1FFFFCu;
            std::memcpy(blob + ram + at, &nop, 4);
            std::memcpy(blob + ram + at + 4, &reserved, 4);
        } else {
            uint32_t sr;
            std::memcpy(&sr, blob + cpu + kSrWord * 4, 4);
            sr &= ~1u;
            std::memcpy(blob + cpu + kSrWord * 4, &sr, 4);
        }
        std::fprintf(stderr, "=== rewind %s\n", kRewindCases[r.index].name);
        std::memcpy(mem_ram() + kColourOffset, &kColourMark, 4);
        s.keys_before = rewind_keys();
        s.counter_before = ram_word(kCounterOffset);
        r.seen.push_back(s);
        rewind_toggle_view();
        rewind_view_press(kRewindLeft, 0);
        rewind_view_press(kRewindConfirm, 0);
        if (rewind_pending_load() != int64_t(s.key)) return stop("the view did not choose the snapshot");
        r.phase = 1;
        Watchdog::step("the load of the chosen snapshot");
        break;
    }
    case 1:
        if (rewind_pending_load() >= 0) break;
        r.phase = 2;
        Watchdog::step("the trial's verdict");
        [[fallthrough]];
    case 2:
        if (savestate_trial_active()) break;
        // The undo has put the marked machine back by now.
        if (ram_word(kColourOffset) != kColourMark)
            return stop("the trial ended and the machine from before the load is not back");
        r.phase = 3;
        Watchdog::step("the next capture");
        [[fallthrough]];
    case 3: {
        // The next capture after the undo.
        RewindTrial::Seen& s = r.seen.back();
        if (rewind_keys() == s.keys_before) break;
        s.keys_after = rewind_keys();
        s.counter_after = ram_word(kCounterOffset);
        s.colour_after = ram_word(kColourOffset);
        s.trial_left = savestate_trial_active();
        return stop("");
    }
    default: break;
    }
}

class ARewindSnapshotThatEndsOrStopsTheGame : public testing::TestWithParam<size_t> {};

TEST_P(ARewindSnapshotThatEndsOrStopsTheGame, IsUndoneAndTheTimelineGoesOn) {
    fs::path old_cwd;
    const fs::path dir = enter_fresh_dir("savestate_rewind_trial_", &old_cwd);
    g_rw_trial = RewindTrial{};
    g_rw_trial.index = GetParam();
    ::setenv("PSX_REWIND", "1", 1);
    ::setenv("PSX_REWIND_INTERVAL", "4", 1);
    rewind_reset_settings();
    capture_stderr();
    int rc;
    {
        Watchdog watchdog(kEventDeadline);
        rc = run_demo_in_process(dir, observe_rewind_trial);
    }
    const std::string err = captured_stderr();
    ::unsetenv("PSX_REWIND");
    ::unsetenv("PSX_REWIND_INTERVAL");
    rewind_reset_settings();
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(g_rw_trial.failure, "") << err.substr(0, 3000);
    ASSERT_EQ(g_rw_trial.seen.size(), 1u);
    const RewindCase& c = kRewindCases[GetParam()];
    const RewindTrial::Seen& s = g_rw_trial.seen[0];
    // One line names the snapshot and what ended it, or the sign of a
    // stopped game.
    char head[96];
    std::snprintf(head, sizeof head, "kelvane: rewind LOAD FAILED for the snapshot of frame %u \xE2\x80\x94 ", s.key);
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << head << "\n" << err.substr(0, 3000);
    const std::string reason = err.substr(at + std::strlen(head), err.find('\n', at) - at - std::strlen(head));
    uint64_t frames = 0;
    EXPECT_EQ(undo_mismatch(TrialDamage{c.name, c.end, c.seen}, reason, &frames), "");
    if (c.end == kEnds) {
        char where[16];
        std::snprintf(where, sizeof where, "0x%08X", s.resume_pc + 4);
        EXPECT_TRUE(has_text(reason, where)) << reason;
    }
    // The machine from before the load goes on; the strip keeps every
    // snapshot it had, and the next one is newer than all of them.
    EXPECT_EQ(s.colour_after, kColourMark);
    EXPECT_GT(s.counter_after, s.counter_before);
    EXPECT_FALSE(s.trial_left);
    ASSERT_FALSE(s.keys_before.empty());
    ASSERT_FALSE(s.keys_after.empty());
    for (uint32_t k : s.keys_before) EXPECT_EQ(std::count(s.keys_after.begin(), s.keys_after.end(), k), 1) << k;
    EXPECT_GT(s.keys_after.back(), s.keys_before.back());
    EXPECT_EQ(err.find("FATAL"), std::string::npos);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(SaveStateDemo, ARewindSnapshotThatEndsOrStopsTheGame,
                         testing::Range(size_t{0}, std::size(kRewindCases)),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return row_test_name(kRewindCases[info.param].name);
                         });

}  // namespace
