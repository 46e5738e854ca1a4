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

// The damages a state was seen to load with and then end the game by: its
// registers, the code at its resume pc or where that pc stands. Nothing
// checked before the load tells where they lead; each load is taken and
// then undone by its trial. Built from a good state, raw.
struct TrialDamage {
    const char* name;
    const char* ended_by;  // the start of what the undo names as the end
};

bool has_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint32_t word_of(const std::vector<uint8_t>& bytes, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}
void set_word(std::vector<uint8_t>* bytes, uint32_t offset, uint32_t v) { std::memcpy(bytes->data() + offset, &v, 4); }

constexpr uint32_t kRa = 31, kSp = 29, kPcWord = 32;
constexpr uint32_t kJrRa = 0x03E00008u, kSyscall = 0x0000000Cu, kBreak = 0x0000000Du;

// The named damage of `good`; empty when the name is unknown.
std::vector<uint8_t> trial_damage(const std::vector<uint8_t>& good, const std::string& name) {
    std::vector<uint8_t> ram = payload_of(good, 2), cpu = payload_of(good, 1);
    const uint32_t pc = resume_pc_of(good), at = pc & 0x1FFFFCu;
    auto reg = [&](uint32_t r, uint32_t v) { set_word(&cpu, r * 4, v); };
    auto code = [&](uint32_t offset, uint32_t w) { set_word(&ram, (at + offset) & 0x1FFFFCu, w); };
    if (name == "all general registers 0") {
        for (uint32_t r = 0; r < 32; ++r) reg(r, 0);
    } else if (name == "jr $ra with ra = 0 at the pc") {
        code(0, kJrRa), code(4, 0), reg(kRa, 0);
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
        uint32_t end = 0x1E0000u;
        for (uint32_t a = 0x1E0000u; a < 0x1E0800u; a += 4)
            if (word_of(ram, a)) end = a + 4;
        reg(kPcWord, 0x80000000u | end);
    } else {
        return {};
    }
    return with_raw_payload(with_raw_payload(good, 2, ram), 1, cpu);
}

// The kernel's first page, where the demo's saves come to resume as the
// damaged states that ended the game did.
constexpr uint32_t kTrialResumePc = 0x800006BCu;

const TrialDamage kTrialDamages[] = {
    {"all general registers 0", "the run returned with next pc=0x00000000)"},
    {"jr $ra with ra = 0 at the pc", "the run returned with next pc=0x00000000)"},
    {"sp = 0", "the run returned with next pc=0x00000000)"},
    {"RAM page 0 zeroed", "the run returned with next pc=0x00000000)"},
    {"lui t0,0x1F90; lw t1,0(t0) at the pc", "the run returned with next pc=0x00000000)"},
    {"RAM all 0x00", "no code at 0x80003000 "},
    {"pc at the last RAM word", "no code at 0x80200000 "},
    {"pc at the stack top", "interpreter abort: "},
    {"j 0x1F800000 at the pc", "no code at 0x8F800000 "},
    {"j 0x1F801810 at the pc", "no code at 0x8F801810 "},
    {"jr $ra to the scratchpad", "no code at 0x1F800000 "},
    {"SYSCALL at the pc", "dispatch recursion guard tripped"},
    {"SYSCALL at the next word", "dispatch recursion guard tripped"},
    {"jalr $zero at the pc", "the run returned with next pc=0x00000000)"},
    {"BREAK at the pc", "BREAK @ PC=0x800006BC,"},
    {"BREAK after the pc", "BREAK @ PC=0x800006C0,"},
    {"a reserved word after a nop", "interpreter abort: primary opcode @ PC=0x800006C0 word=0xFC000000"},
    {"pc just past the overlay's code", "interpreter abort: "},
    {"a GP0 command nothing knows sent at the pc", "GPU GP0 unknown command 0xF0 (word 0xF0000000)"},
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

// A state whose first instruction runs and whose next one cannot, loaded
// at start (PSX_LOAD_SLOT): the load is taken, the interpreter's abort in
// its first dispatch undoes it, one line names the state and the abort, and
// the demo goes on from its own boot to its main loop.
TEST(SaveStateDemo, AStateThatEndsTheGameAtStartIsUndoneAndTheDemoBootsAfresh) {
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
    fs::current_path(dir);
    g_start = StartRun{};
    ::setenv("PSX_LOAD_SLOT", "1", 1);
    testing::internal::CaptureStderr();
    int rc;
    {
        Watchdog watchdog(kEventDeadline);
        rc = run_demo_in_process(dir, observe_start);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("PSX_LOAD_SLOT");
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    char line[256];
    std::snprintf(line, sizeof line,
                  " \xE2\x80\x94 the loaded game ended within its first %u frames (interpreter abort: primary opcode @ "
                  "PC=0x%08X word=0xFC000000 ",
                  unsigned(kLoadTrialFrames), pc + 4);
    EXPECT_NE(err.find("savestate: LOADED slot 1 -> resuming pc="), std::string::npos) << err;
    EXPECT_NE(err.find("savestate: LOAD FAILED slot 1 " + savestate_slot_path(1) + line), std::string::npos) << err;
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
    // The demo's own boot: its counter starts again from the first frames.
    EXPECT_TRUE(g_start.counted) << g_start.frames << " frames";
    EXPECT_LT(g_start.first_counter, 5u);
    fs::remove_all(dir);
}

}  // namespace

namespace {

// The menu's road (the service F7 calls): each damaged state is loaded
// into the running demo, which then runs past the trial; the good state is
// loaded again before the next.
constexpr uint32_t kColourOffset = 0x1F0038, kColourMark = 0x00C0FFEEu;

struct TrialRun {
    enum Phase { kBoot, kSaving, kNext, kLoading, kRunning, kRestoring, kDone } phase = kBoot;
    std::vector<uint8_t> good;
    size_t index = 0;
    int saves = 0;
    uint64_t frames_at = 0;
    struct Seen {
        uint32_t counter_before = 0, counter_after = 0;
        bool ok_after = false;  // the load counted as taken after the trial
        bool marker = false, went_on = false, trial_left = false;
        uint32_t colour = 0;
    };
    std::vector<Seen> seen;
    std::string failure;
} g_trial;

void trial_stop(const std::string& why) {
    if (!why.empty() && g_trial.failure.empty()) g_trial.failure = why;
    g_trial.phase = TrialRun::kDone;
    cpu_request_quit();
}

void observe_trial() {
    TrialRun& r = g_trial;
    switch (r.phase) {
    case TrialRun::kBoot:
        if (ram_word(kMarkerOffset) != kMarker || ram_word(kCounterOffset) < 20) break;
        if (!savestate_request_save(0)) return trial_stop("save refused");
        r.phase = TrialRun::kSaving;
        break;
    case TrialRun::kSaving:
        if (savestate_request_pending()) break;
        // Saved again until the state resumes where the damaged states
        // that ended the game were seen to.
        r.good = read_all(savestate_slot_path(0));
        if (resume_pc_of(r.good) != kTrialResumePc) {
            if (++r.saves == kMaxSaves) return trial_stop("no save resumed in the kernel's first page");
            if (!savestate_request_save(0)) return trial_stop("save refused");
            break;
        }
        r.phase = TrialRun::kNext;
        break;
    case TrialRun::kNext: {
        const std::vector<uint8_t> blob = trial_damage(r.good, kTrialDamages[r.index].name);
        if (blob.empty()) return trial_stop(std::string("no damage named ") + kTrialDamages[r.index].name);
        std::ofstream(savestate_slot_path(1), std::ios::binary)
            .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
        std::fprintf(stderr, "=== trial %s\n", kTrialDamages[r.index].name);
        r.seen.emplace_back();
        // The running machine is marked (the square's colour word, which
        // the state holds as 0), so the one that goes on is told by it.
        std::memcpy(mem_ram() + kColourOffset, &kColourMark, 4);
        r.seen.back().counter_before = ram_word(kCounterOffset);
        if (!savestate_request_load(1)) return trial_stop("load refused");
        r.phase = TrialRun::kLoading;
        break;
    }
    case TrialRun::kLoading:
        if (savestate_request_pending()) break;
        r.frames_at = host_frame_count;
        r.phase = TrialRun::kRunning;
        break;
    case TrialRun::kRunning: {
        if (host_frame_count < r.frames_at + kLoadTrialFrames + 5) break;
        TrialRun::Seen& s = r.seen.back();
        s.counter_after = ram_word(kCounterOffset);
        s.marker = ram_word(kMarkerOffset) == kMarker;
        s.colour = ram_word(kColourOffset);
        s.ok_after = status().find("\"last_ok\":1") != std::string::npos;
        s.trial_left = savestate_trial_active();
        s.went_on = true;
        if (!savestate_request_load(0)) return trial_stop("good load refused");
        r.phase = TrialRun::kRestoring;
        break;
    }
    case TrialRun::kRestoring:
        if (savestate_request_pending()) break;
        if (status().find("\"last_ok\":1") == std::string::npos) return trial_stop("the good state did not load");
        if (ram_word(kColourOffset) == kColourMark) return trial_stop("the good state holds the mark");
        if (++r.index == std::size(kTrialDamages)) return trial_stop("");
        r.phase = TrialRun::kNext;
        break;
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

// A state that loads and then ends the game within its first frames is
// undone: the machine from before the load goes on where the player was,
// one line names the slot, the file and what ended it, and nothing halts.
TEST(SaveStateDemo, ALoadedStateThatEndsTheGameIsUndoneAndTheGameGoesOn) {
    fs::path old_cwd;
    const fs::path dir = enter_fresh_dir("savestate_trial_", &old_cwd);
    g_trial = TrialRun{};
    testing::internal::CaptureStderr();
    int rc;
    {
        Watchdog watchdog(kEventDeadline);
        rc = run_demo_in_process(dir, observe_trial);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(g_trial.failure, "");
    ASSERT_EQ(g_trial.seen.size(), std::size(kTrialDamages));
    const std::string slot1 = savestate_slot_path(1);
    const std::string undone = "the loaded game ended within its first " + std::to_string(kLoadTrialFrames) + " frames (";
    const std::string goes_on = "); the game goes on as it was before the load";
    for (size_t i = 0; i < std::size(kTrialDamages); ++i) {
        const TrialDamage& c = kTrialDamages[i];
        const TrialRun::Seen& s = g_trial.seen[i];
        const std::string part = segment_of(err, c.name);
        const std::string reason = failed_reason(part, slot1);
        EXPECT_TRUE(s.went_on) << c.name;
        EXPECT_TRUE(s.marker) << c.name;
        // The machine from before the load went on where it was.
        EXPECT_EQ(s.colour, kColourMark) << c.name;
        EXPECT_GT(s.counter_after, s.counter_before) << c.name;
        EXPECT_FALSE(s.trial_left) << c.name;
        EXPECT_FALSE(s.ok_after) << c.name;
        EXPECT_EQ(part.find("FATAL"), std::string::npos) << c.name << "\n" << part.substr(0, 3000);
        const bool loaded = part.find("savestate: LOADED slot 1 -> resuming pc=") != std::string::npos;
        EXPECT_TRUE(loaded) << c.name << "\n" << part.substr(0, 3000);
        EXPECT_EQ(reason.rfind(undone + c.ended_by, 0), 0u) << c.name << ": " << reason;
        EXPECT_NE(reason.find(goes_on), std::string::npos) << c.name << ": " << reason;
    }
    EXPECT_EQ(err.find("FATAL"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Saves the demo to slot 0 until the state resumes at kTrialResumePc, then
// ends the run.
std::string g_trial_save_failure;
void observe_save_at_trial_pc() {
    static int saves = 0;
    static bool saving = false;
    if (!saving) {
        if (ram_word(kMarkerOffset) != kMarker || ram_word(kCounterOffset) < 20) return;
        saves = 0;
        saving = savestate_request_save(0);
        if (!saving) g_trial_save_failure = "save refused";
        return;
    }
    if (savestate_request_pending()) return;
    if (resume_pc_of(read_all(savestate_slot_path(0))) == kTrialResumePc) {
        saving = false;
        return cpu_request_quit();
    }
    if (++saves == kMaxSaves || !savestate_request_save(0)) {
        g_trial_save_failure = "no save resumed at the pc looked for";
        saving = false;
        cpu_request_quit();
    }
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

// The same damaged states, each loaded at start (PSX_LOAD_SLOT) by the
// program itself: the load is taken and undone, the demo boots afresh from
// the machine before the load (its card gets its first start, just before
// its main loop) and plays on until one SIGINT ends the run with its own
// line and status 0. The good state is made in this process first.
TEST(SaveStateDemo, AStateThatEndsTheGameAtStartIsUndoneAndTheProgramPlaysOnUntilItsStop) {
    fs::path old_cwd;
    const fs::path dir = enter_fresh_dir("savestate_trial_start_", &old_cwd);
    testing::internal::CaptureStderr();
    {
        Watchdog watchdog(kEventDeadline);
        EXPECT_EQ(run_demo_in_process(dir, observe_save_at_trial_pc), 0);
    }
    testing::internal::GetCapturedStderr();
    fs::current_path(old_cwd);
    ASSERT_EQ(g_trial_save_failure, "");
    const std::vector<uint8_t> good = read_all(savestate_slot_path(0));
    ASSERT_EQ(resume_pc_of(good), kTrialResumePc);
    const fs::path slot_in_dir = fs::relative(savestate_slot_path(1), dir);
    const std::string undone =
        " \xE2\x80\x94 the loaded game ended within its first " + std::to_string(kLoadTrialFrames) + " frames (";
    struct Row {
        fs::path dir;
        SignalledRun run;
    };
    std::vector<Row> rows(std::size(kTrialDamages));
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].dir = dir / ("row" + std::to_string(i));
        fs::create_directories((rows[i].dir / slot_in_dir).parent_path());
        const std::vector<uint8_t> blob = trial_damage(good, kTrialDamages[i].name);
        ASSERT_FALSE(blob.empty()) << kTrialDamages[i].name;
        std::ofstream((rows[i].dir / slot_in_dir).string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
    }
    // A few programs at a time.
    constexpr size_t kAtOnce = 4;
    for (size_t first = 0; first < rows.size(); first += kAtOnce) {
        std::vector<std::thread> running;
        for (size_t i = first; i < std::min(rows.size(), first + kAtOnce); ++i) {
            running.emplace_back([&rows, i] {
                const fs::path& d = rows[i].dir;
                rows[i].run = run_until_then_signal(
                    test_child_options({KELVANE_RUNTIME, "--headless", "--game", KELVANE_DEMO_TOML, "--bios",
                                        KELVANE_GUEST_BIOS, "--memcard-dir", d.string()},
                                       d, {{"PSX_LOAD_SLOT", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}}),
                    [&d] { return card_start_count(d) == 1 && heartbeat_frames(d) >= 120; }, SIGINT);
            });
        }
        for (std::thread& t : running) t.join();
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const TrialDamage& c = kTrialDamages[i];
        const SignalledRun& r = rows[i].run;
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(r.ready) << r.output;
        EXPECT_TRUE(has_text(r.output, "kelvane: PSX_LOAD_SLOT=1 staged\n")) << r.output;
        EXPECT_TRUE(has_text(r.output, "savestate: LOADED slot 1 -> resuming pc=0x")) << r.output;
        const std::string line = "savestate: LOAD FAILED slot 1 " + (rows[i].dir / slot_in_dir).string() + undone +
                                 c.ended_by;
        EXPECT_TRUE(has_text(r.output, line)) << line << "\n" << r.output;
        EXPECT_FALSE(has_text(r.output, "execution completed")) << r.output;
        EXPECT_FALSE(has_text(r.output, "FATAL")) << r.output;
        EXPECT_EQ(r.signal, 0) << r.output;
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has_text(r.output, "kelvane: SIGINT (signal 2) ended the run\n")) << r.output;
    }
    fs::remove_all(dir);
}

}  // namespace

namespace {

// The rewind strip's road: a snapshot of the running demo, damaged in the
// ring so that its first instruction runs and its next cannot, is chosen in
// the rewind view and loaded; its trial undoes it.
struct RewindTrial {
    int phase = 0;  // 0 playing, 1 chosen, 2 after the load, 3 done
    uint32_t key = 0, resume_pc = 0;
    int thumbs_before = 0, thumbs_after = 0;
    uint64_t frames_at = 0;
    uint32_t counter_before = 0, counter_after = 0, colour_after = 0;
    bool trial_left = false;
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

void observe_rewind_trial() {
    RewindTrial& r = g_rw_trial;
    auto stop = [&](const std::string& why) {
        if (r.failure.empty()) r.failure = why;
        r.phase = 3;
        cpu_request_quit();
    };
    switch (r.phase) {
    case 0: {
        if (ram_word(kMarkerOffset) != kMarker || ram_word(kCounterOffset) < 20 || rewind_thumb_count() < 3) break;
        // The newest but one: a newer one stays behind it.
        r.key = rewind_thumb_key(rewind_thumb_count() - 2);
        uint64_t size = 0;
        uint8_t* blob = const_cast<uint8_t*>(rewind_ring_find(rewind_ring(), r.key, &size));
        if (!blob) return stop("no snapshot in the ring");
        const size_t cpu = raw_payload_at(blob, size_t(size), 1), ram = raw_payload_at(blob, size_t(size), 2);
        if (!cpu || !ram) return stop("the snapshot keeps its CPU or RAM compressed");
        std::memcpy(&r.resume_pc, blob + cpu + 32 * 4, 4);
        const uint32_t nop = 0, reserved = 0xFC000000u, at = r.resume_pc & 0x1FFFFCu;
        std::memcpy(blob + ram + at, &nop, 4);
        std::memcpy(blob + ram + at + 4, &reserved, 4);
        std::memcpy(mem_ram() + kColourOffset, &kColourMark, 4);
        r.thumbs_before = rewind_thumb_count();
        r.counter_before = ram_word(kCounterOffset);
        rewind_toggle_view();
        rewind_view_press(kRewindLeft, 0);
        rewind_view_press(kRewindConfirm, 0);
        if (rewind_pending_load() != int64_t(r.key)) return stop("the view did not choose the snapshot");
        r.phase = 1;
        break;
    }
    case 1:
        if (rewind_pending_load() >= 0) break;
        r.frames_at = host_frame_count;
        r.phase = 2;
        break;
    case 2:
        if (host_frame_count < r.frames_at + kLoadTrialFrames + 5) break;
        r.thumbs_after = rewind_thumb_count();
        r.counter_after = ram_word(kCounterOffset);
        r.colour_after = ram_word(kColourOffset);
        r.trial_left = savestate_trial_active();
        stop("");
        break;
    default: break;
    }
}

TEST(SaveStateDemo, ARewindSnapshotThatEndsTheGameIsUndoneAndTheGameGoesOn) {
    fs::path old_cwd;
    const fs::path dir = enter_fresh_dir("savestate_rewind_trial_", &old_cwd);
    g_rw_trial = RewindTrial{};
    ::setenv("PSX_REWIND", "1", 1);
    ::setenv("PSX_REWIND_INTERVAL", "4", 1);
    rewind_reset_settings();
    testing::internal::CaptureStderr();
    int rc;
    {
        Watchdog watchdog(kEventDeadline);
        rc = run_demo_in_process(dir, observe_rewind_trial);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("PSX_REWIND");
    ::unsetenv("PSX_REWIND_INTERVAL");
    rewind_reset_settings();
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(g_rw_trial.failure, "") << err.substr(0, 3000);
    const RewindTrial& r = g_rw_trial;
    // One line names the snapshot and what ended it (the word after the
    // first, which nothing can run).
    char head[160];
    std::snprintf(head, sizeof head,
                  "kelvane: rewind LOAD FAILED for the snapshot of frame %u \xE2\x80\x94 the loaded game ended within "
                  "its first %u frames (",
                  r.key, unsigned(kLoadTrialFrames));
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << head << "\n" << err.substr(0, 3000);
    const std::string line = err.substr(at, err.find('\n', at) - at);
    char where[16];
    std::snprintf(where, sizeof where, "0x%08X", r.resume_pc + 4);
    EXPECT_NE(line.find(where), std::string::npos) << line;
    EXPECT_NE(line.find("); the game goes on as it was before the load"), std::string::npos) << line;
    EXPECT_EQ(err.find("FATAL"), std::string::npos);
    // The machine from before the load goes on, and the strip keeps the
    // snapshots newer than the one chosen.
    EXPECT_EQ(r.colour_after, kColourMark);
    EXPECT_GT(r.counter_after, r.counter_before);
    EXPECT_GE(r.thumbs_after, r.thumbs_before);
    EXPECT_FALSE(r.trial_left);
    fs::remove_all(dir);
}

}  // namespace
