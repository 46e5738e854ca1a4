// Slots: file names, requests, the safe-point service with its deferral and
// order, thumbnails, the one-time migration, and saves that cannot write.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <functional>

#include <gmock/gmock.h>

#include "state_fixture.h"

#include "core/dispatch.h"
#include "core/kernel.h"
#include "host/services/diag.h"

using namespace ssfix;
namespace fs = std::filesystem;

// The file system as a stop would leave it: once armed, the test looks at
// the slot after every rename and removal this binary makes (passed on to
// the system's own calls otherwise unchanged).
namespace {
std::function<void(const char* op, const char* path)> g_after_fs_op;
}  // namespace

extern "C" int rename(const char* from, const char* to) {
    const int rc = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
    if (rc == 0 && g_after_fs_op) g_after_fs_op("rename", to);
    return rc;
}

extern "C" int unlink(const char* path) {
    const int rc = ::unlinkat(AT_FDCWD, path, 0);
    if (rc == 0 && g_after_fs_op) g_after_fs_op("unlink", path);
    return rc;
}

namespace {

struct OsdCall {
    int is_load, slot, ok;
};
std::vector<OsdCall> g_osd;
uint64_t g_now = 0;
int g_after_load = 0;

std::vector<uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& p, const void* data, size_t n) {
    std::ofstream(p, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(n));
}

class Slots : public MachineTest {
protected:
    fs::path root;

    void SetUp() override {
        MachineTest::SetUp();
        g_osd.clear();
        g_now = 10'000;
        g_after_load = 0;
        static const SavestateHostHooks hooks{[](int l, int s, int ok) { g_osd.push_back({l, s, ok}); },
                                              [] { ++g_after_load; }, nullptr, nullptr, nullptr, nullptr};
        savestate_set_host_hooks(&hooks);
        savestate_set_time_source([] { return g_now; });
        kernel_set_hle_scheduler_default(1);
        irq_set_safe_point_kind(0);
        irq_set_interp_resume_pc(0);
        root = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        savestate_set_host_hooks(nullptr);
        savestate_set_time_source(nullptr);
        kernel_set_hle_scheduler_default(0);
        // A load restarts the run loop; outside it the restart is only recorded.
        g_run_loop.restart_pc = 0;
        g_run_loop.state = kRunStateRun;
        cpu_clear_restart_flag();
        MachineTest::TearDown();
    }
    void configure() { savestate_configure(root.c_str(), kBios, kEntry, "openbios", 0); }
    std::string status() {
        char text[200];
        savestate_status_json(text, sizeof text);
        return text;
    }
};

TEST_F(Slots, FileNames) {
    struct Case {
        const char* root;
        const char* sub;
        int disc, slot;
        const char* want;
    };
    const std::string r = root.string();
    const std::string back = r + "\\\\";
    const Case cases[] = {
        {r.c_str(), "openbios", 2, 3, "/openbios/state_0000ABCD_disc2_slot03.pst"},
        {r.c_str(), "scph1001", 0, 11, "/scph1001/state_0000ABCD_slot11.pst"},
        {back.c_str(), "openbios", 0, 0, "/openbios/state_0000ABCD_slot00.pst"},
        {r.c_str(), "", 0, 1, "/state_0000ABCD_slot01.pst"},
        {"", "openbios", 0, 3, "state_0000ABCD_slot03.pst"},
        {r.c_str(), "openbios", 0, 12, nullptr},
        {r.c_str(), "openbios", 0, -1, nullptr},
    };
    for (const Case& c : cases) {
        savestate_reset();
        savestate_set_disc_token(c.disc);
        savestate_configure(c.root, kBios, 0x0000ABCD, c.sub, 0);
        const std::string want = c.want ? (c.want[0] == '/' ? r + c.want : std::string(c.want)) : "";
        EXPECT_EQ(savestate_slot_path(c.slot), want) << c.root << " " << c.sub << " slot " << c.slot;
    }
    EXPECT_TRUE(fs::is_directory(root / "openbios"));
    EXPECT_EQ(savestate_thumb_path(4), r + "/openbios/state_0000ABCD_slot04.thumb");
}

TEST_F(Slots, RequestsRefusedAndStatus) {
    EXPECT_EQ(status(), "\"generation\":0,\"pending\":0,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":0");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(savestate_request_save(0));
    EXPECT_FALSE(savestate_request_load(0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "savestate: not configured\nsavestate: not configured\n");
    configure();
    testing::internal::CaptureStderr();
    for (int slot : {-1, 12, 1000, -2147483647 - 1}) {
        EXPECT_FALSE(savestate_request_save(slot)) << slot;
        EXPECT_FALSE(savestate_request_load(slot)) << slot;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    kernel_set_hle_scheduler_default(0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(savestate_request_load(2));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("load requires the HLE scheduler"), std::string::npos);
    EXPECT_EQ(savestate_request_pending(), 0);
    EXPECT_TRUE(savestate_request_save(5));
    EXPECT_EQ(savestate_request_pending(), 1);
    EXPECT_EQ(status(), "\"generation\":0,\"pending\":1,\"last_ok\":0,\"last_op\":\"save\",\"last_slot\":5");
}

// Both staged: the save runs first, so the load finds the file it wrote.
TEST_F(Slots, SaveThenLoadInOneSafePoint) {
    configure();
    ASSERT_TRUE(savestate_request_save(0));
    ASSERT_TRUE(savestate_request_load(0));
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, 0x80010040);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: SAVED slot 0 @ pc=0x80010040 -> "), std::string::npos) << err;
    EXPECT_NE(err.find("savestate: LOADED slot 0 -> resuming pc=0x80010040"), std::string::npos) << err;
    EXPECT_LT(err.find("SAVED"), err.find("LOADED"));
    ASSERT_EQ(g_osd.size(), 2u);
    EXPECT_EQ(g_osd[0].is_load, 0);
    EXPECT_EQ(g_osd[1].is_load, 1);
    EXPECT_EQ(g_osd[1].ok, 1);
    EXPECT_EQ(g_after_load, 1);
    EXPECT_EQ(g_run_loop.restart_pc, 0x80010040u);
    EXPECT_EQ(status(), "\"generation\":2,\"pending\":0,\"last_ok\":1,\"last_op\":\"load\",\"last_slot\":0");
    EXPECT_TRUE(savestate_slot_exists(0));
    std::time_t t = 0;
    EXPECT_TRUE(savestate_slot_mtime(0, &t));
    EXPECT_GT(t, 0);
}

TEST_F(Slots, LoadRestoresTheSavedMachine) {
    configure();
    const std::vector<uint8_t> at_save = snapshot(ctx);
    ASSERT_TRUE(savestate_request_save(3));
    savestate_service_run(&ctx, ctx.pc);
    fill(12);
    ASSERT_TRUE(savestate_request_load(3));
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, 0x80012000);
    testing::internal::GetCapturedStderr();
    // The clock, batches and scoreboard are reset after a load, so compare
    // the blocks the state carries.
    EXPECT_EQ(differing_sections(snapshot(ctx), at_save), "");
}

TEST_F(Slots, FailedLoadsReportAndChangeNothing) {
    configure();
    const std::vector<uint8_t> before = snapshot(ctx);
    ASSERT_TRUE(savestate_request_load(7));  // no file
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, ctx.pc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: LOAD FAILED slot 7 "), std::string::npos) << err;
    ASSERT_EQ(g_osd.size(), 1u);
    EXPECT_EQ(g_osd[0].ok, 0);
    EXPECT_EQ(differing_sections(snapshot(ctx), before), "");
    EXPECT_EQ(savestate_request_pending(), 0);

    // A state whose resume PC is no restart point is refused with its
    // section before it replaces the running machine (at start-up as from
    // the menu: the same service).
    const struct {
        uint32_t pc;
        const char* reason;
    } points[] = {
        {0, "section 1 (CPU): resume pc=0x00000000 is no place to go on from (null)"},
        {0x80000080, "section 1 (CPU): resume pc=0x80000080 is no place to go on from (an exception vector)"},
        {0x80000048, "section 1 (CPU): resume pc=0x80000048 is no place to go on from (the exception-return address)"},
        {0x80010042, "section 1 (CPU): resume pc=0x80010042 is no place to go on from (not word-aligned)"},
    };
    for (const auto& p : points) {
        CpuContext bad = ctx;
        bad.pc = p.pc;
        ASSERT_EQ(savestate_write_file(&bad, kBios, kEntry, savestate_slot_path(8).c_str()), 1);
        ASSERT_TRUE(savestate_request_load(8));
        testing::internal::CaptureStderr();
        savestate_service_run(&ctx, ctx.pc);
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_NE(line.find("savestate: LOAD FAILED slot 8 " + savestate_slot_path(8) + " — " + p.reason + "\n"),
                  std::string::npos)
            << line;
        EXPECT_EQ(differing_sections(snapshot(ctx), before), "") << p.reason;
        EXPECT_EQ(g_run_loop.restart_pc, 0u);
    }
}

// The failure line carries the reason: what stands in the slot's place, or
// what is wrong inside the file.
TEST_F(Slots, FailedLoadsSayWhy) {
    configure();
    const std::vector<uint8_t> good = snapshot(ctx);
    fs::create_directory(savestate_slot_path(1));
    ASSERT_EQ(::mkfifo(savestate_slot_path(2).c_str(), 0600), 0);
    write_bytes(savestate_slot_path(3), good.data(), good.size() - 30);
    struct Case {
        int slot;
        const char* reason;
    };
    const Case cases[] = {
        {0, "— missing"},
        {1, "— not a regular file: a directory"},
        {2, "— not a regular file: a pipe"},
        {3, "— truncated: section 14 (code-page bitmap) says 64 bytes, the file has 34 left"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(savestate_request_load(c.slot));
        testing::internal::CaptureStderr();
        savestate_service_run(&ctx, ctx.pc);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line = "savestate: LOAD FAILED slot " + std::to_string(c.slot) + " " +
                                 savestate_slot_path(c.slot) + " " + c.reason;
        EXPECT_NE(err.find(line), std::string::npos) << err;
    }
}

// Links planted where a save writes its temporaries (or the slot itself)
// are never written through: the file outside keeps its bytes and the slot
// and thumbnail become files of their own.
TEST_F(Slots, SavesNeverWriteThroughPlantedLinks) {
    configure();
    const fs::path outside = root / "outside.txt";
    std::ofstream(outside) << "keep";
    const std::string pid = std::to_string(::getpid());
    for (const std::string& path : {savestate_slot_path(5), savestate_thumb_path(5)}) {
        fs::create_symlink(outside, path + ".tmp" + pid);
        for (int n = 0; n < 4; ++n) fs::create_symlink(outside, path + ".tmp." + pid + "." + std::to_string(n));
    }
    fs::create_symlink(outside, savestate_slot_path(6));
    for (int slot : {5, 6}) {
        ASSERT_TRUE(savestate_request_save(slot));
        testing::internal::CaptureStderr();
        savestate_service_run(&ctx, ctx.pc);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("savestate: SAVED slot " + std::to_string(slot)), std::string::npos) << err;
    }
    EXPECT_EQ(file_bytes(outside), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
    for (const std::string& path : {savestate_slot_path(5), savestate_thumb_path(5), savestate_slot_path(6)}) {
        EXPECT_FALSE(fs::is_symlink(path)) << path;
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
    }
    ASSERT_TRUE(savestate_request_load(5));
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, ctx.pc);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("savestate: LOADED slot 5"), std::string::npos);
}

// A save into a state folder that is no folder (a file, a link to a
// device) fails with one line naming the slot's file and the reason.
TEST_F(Slots, AFailedSaveSaysWhy) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
        {"a link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "openbios");
        c.make(root / "openbios");
        configure();
        ASSERT_TRUE(savestate_request_save(0));
        testing::internal::CaptureStderr();
        savestate_service_run(&ctx, 0x80010040);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "savestate: SAVE FAILED slot 0 @ pc=0x80010040 -> " + savestate_slot_path(0) +
                           ": cannot create a temporary file (Not a directory)\n");
        ASSERT_FALSE(g_osd.empty());
        EXPECT_EQ(g_osd.back().ok, 0);
        g_osd.clear();
    }
}

// PSX_LOAD_SLOT outside 0..11, or not a number, is named and left alone.
TEST_F(Slots, BadLoadSlotSwitchIsReported) {
    for (const char* value : {"12", "-1", "abc", "3x", "99999999999999999999"}) {
        ::setenv("PSX_LOAD_SLOT", value, 1);
        testing::internal::CaptureStderr();
        savestate_boot_setup(root.c_str(), kEntry, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        ::unsetenv("PSX_LOAD_SLOT");
        EXPECT_NE(err.find(std::string("kelvane: PSX_LOAD_SLOT=") + value +
                           " ignored: a slot is a number from 0 to 11"),
                  std::string::npos)
            << err;
        EXPECT_EQ(savestate_request_pending(), 0) << value;
    }
}

TEST_F(Slots, FallbackToTheContextPc) {
    configure();
    ASSERT_TRUE(savestate_request_save(2));
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: slot 2 resume_pc was 0 — using fallback pc=0x80010040"), std::string::npos) << err;
    EXPECT_TRUE(savestate_slot_exists(2));
}

// No candidate passes: the save defers, says so once, keeps a staged load
// waiting, and fails after two seconds.
TEST_F(Slots, DeferralThenFailure) {
    configure();
    ctx.pc = 0;
    ctx.gpr[31] = 0x80000080;  // an exception vector is never a resume PC
    ASSERT_TRUE(savestate_request_save(4));
    ASSERT_TRUE(savestate_request_load(4));
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, 0);
    g_now += 1999;
    savestate_service_run(&ctx, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: deferring slot 4 — no safe resume PC (hint=0x00000000 cpu=0x00000000"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("deferring"), err.rfind("deferring")) << "reported once";
    EXPECT_EQ(err.find("LOAD"), std::string::npos) << "the load waits";
    EXPECT_TRUE(g_osd.empty());
    g_now += 1;
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: SAVE FAILED slot 4 — no safe resume PC"), std::string::npos) << err;
    EXPECT_NE(err.find("savestate: LOAD FAILED slot 4"), std::string::npos) << err;
    ASSERT_EQ(g_osd.size(), 2u);
    EXPECT_EQ(g_osd[0].is_load, 0);
    EXPECT_EQ(g_osd[0].ok, 0);
    EXPECT_FALSE(savestate_slot_exists(4));
}

// Which resume PC a save stores: the interpreter's resume PC at a safe point
// with a kind, else the hint, else the context's pc; the return address
// alone is not enough to save without a hint.
TEST_F(Slots, ResumePcCandidatesInOrder) {
    configure();
    struct Case {
        int kind;
        uint32_t interp, hint, pc, ra;
        const char* want;  // null: the save defers
    };
    const Case cases[] = {
        {1, 0x80011000, 0x80012000, 0x80013000, 0, "pc=0x80011000"},
        {0, 0x80011000, 0x80012000, 0x80013000, 0, "pc=0x80012000"},
        {0, 0, 0, 0x80013000, 0x80014000, "pc=0x80013000"},
        {0, 0, 0x80000080, 0x80013000, 0, "pc=0x80013000"},
        {0, 0, 0, 0, 0x80014000, nullptr},
    };
    for (const Case& c : cases) {
        irq_reset();
        irq_set_safe_point_kind(uint32_t(c.kind));
        irq_set_interp_resume_pc(c.interp);
        ctx.pc = c.pc;
        ctx.gpr[31] = c.ra;
        ASSERT_TRUE(savestate_request_save(0));
        testing::internal::CaptureStderr();
        savestate_service_run(&ctx, c.hint);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.want) {
            EXPECT_NE(err.find(std::string("SAVED slot 0 @ ") + c.want), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("deferring slot 0"), std::string::npos) << err;
            g_now += 5000;
            testing::internal::CaptureStderr();
            savestate_service_run(&ctx, c.hint);
            testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(savestate_request_pending(), 0);
    }
    irq_set_safe_point_kind(0);
    irq_set_interp_resume_pc(0);
}

TEST_F(Slots, ResumePcRule) {
    struct Case {
        uint32_t pc;
        int ok;
    };
    const Case cases[] = {{0x80010040, 1}, {0, 0},          {0x80010042, 0}, {0x80000048, 0},
                          {0x80000000, 0}, {0x80000080, 0}, {0xBFC00180, 0}, {0xBFC00000, 1}};
    for (const Case& c : cases) EXPECT_EQ(savestate_resume_pc_ok(c.pc), c.ok) << std::hex << c.pc;
}

// A slot whose folder cannot be written keeps its old file and thumbnail.
TEST_F(Slots, SaveIntoReadOnlyFolderKeepsTheOldSlot) {
    configure();
    ASSERT_TRUE(savestate_request_save(1));
    savestate_service_run(&ctx, ctx.pc);
    const fs::path slot = savestate_slot_path(1), thumb = savestate_thumb_path(1);
    const std::vector<uint8_t> old_state = file_bytes(slot), old_thumb = file_bytes(thumb);
    ASSERT_FALSE(old_state.empty());
    fill(21);
    const fs::path dir = savestate_storage_dir();
    ::chmod(dir.c_str(), 0555);
    // The superuser writes anywhere: save as nobody for the moment.
    const bool root_user = ::geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(::seteuid(65534), 0);
    }
    ASSERT_TRUE(savestate_request_save(1));
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, ctx.pc);
    const std::string err = testing::internal::GetCapturedStderr();
    if (root_user) {
        ASSERT_EQ(::seteuid(0), 0);
    }
    ::chmod(dir.c_str(), 0755);
    EXPECT_NE(err.find("savestate: SAVE FAILED slot 1"), std::string::npos) << err;
    EXPECT_EQ(file_bytes(slot), old_state);
    EXPECT_EQ(file_bytes(thumb), old_thumb);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "no temporary file left";
}

// Wherever a save stops, the slot's picture is of the state beside it or
// there is none: the old picture goes before the new state takes the name.
TEST_F(Slots, AStopMidSaveNeverPairsAStateWithAnotherPicture) {
    configure();
    gpu_write_gp1(0x03000000);  // display on
    ASSERT_TRUE(savestate_request_save(2));
    savestate_service_run(&ctx, ctx.pc);
    const fs::path slot = savestate_slot_path(2), thumb = savestate_thumb_path(2);
    // A picture unlike any the new save makes.
    std::vector<uint8_t> old_thumb = file_bytes(thumb);
    ASSERT_EQ(old_thumb.size(), 49164u);
    for (size_t i = 12; i < old_thumb.size(); i += 4) std::memcpy(&old_thumb[i], "\x56\x34\x12\xFF", 4);
    write_bytes(thumb, old_thumb.data(), old_thumb.size());
    const std::vector<uint8_t> old_state = file_bytes(slot);
    fill(40);

    struct Stop {
        std::string after;
        std::vector<uint8_t> state, thumb;  // thumb empty: no picture shown
    };
    std::vector<Stop> stops;
    g_after_fs_op = [&](const char* op, const char* path) {
        std::vector<uint32_t> px(128 * 96);
        stops.push_back({std::string(op) + " " + fs::path(path).filename().string(), file_bytes(slot),
                         savestate_read_thumb(2, px.data(), 128, 96) ? file_bytes(thumb) : std::vector<uint8_t>()});
    };
    ASSERT_TRUE(savestate_request_save(2));
    savestate_service_run(&ctx, ctx.pc);
    g_after_fs_op = nullptr;

    const std::vector<uint8_t> new_state = file_bytes(slot), new_thumb = file_bytes(thumb);
    ASSERT_EQ(g_osd.back().ok, 1);
    ASSERT_NE(new_state, old_state);
    ASSERT_EQ(new_thumb.size(), 49164u);
    ASSERT_NE(new_thumb, old_thumb);
    ASSERT_FALSE(stops.empty());
    for (const Stop& s : stops) {
        if (s.thumb.empty()) continue;
        const bool old_pair = s.state == old_state && s.thumb == old_thumb;
        const bool new_pair = s.state == new_state && s.thumb == new_thumb;
        EXPECT_TRUE(old_pair || new_pair) << "stopped after " << s.after;
    }
}

// A thumbnail that cannot be taken away fails the save, which keeps the
// old state (the folder in its place holds a file, so it stays too).
TEST_F(Slots, AStalePictureThatCannotGoFailsTheSave) {
    configure();
    ASSERT_TRUE(savestate_request_save(3));
    savestate_service_run(&ctx, ctx.pc);
    const fs::path slot = savestate_slot_path(3), thumb = savestate_thumb_path(3);
    const std::vector<uint8_t> old_state = file_bytes(slot);
    fs::remove(thumb);
    fs::create_directories(thumb);
    write_bytes(thumb / "x", "x", 1);
    fill(41);
    ASSERT_TRUE(savestate_request_save(3));
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, ctx.pc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: SAVE FAILED slot 3"), std::string::npos) << err;
    EXPECT_EQ(file_bytes(slot), old_state);
    EXPECT_EQ(std::distance(fs::directory_iterator(savestate_storage_dir()), fs::directory_iterator()), 2)
        << "no temporary file left";
}

// A save cut short (here by a file-size limit) keeps the slot's old state.
TEST_F(Slots, InterruptedSaveKeepsTheOldSlot) {
    configure();
    ASSERT_TRUE(savestate_request_save(10));
    savestate_service_run(&ctx, ctx.pc);
    const fs::path slot = savestate_slot_path(10);
    const std::vector<uint8_t> old_state = file_bytes(slot);
    fill(30);
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 64 * 1024;
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ASSERT_TRUE(savestate_request_save(10));
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, ctx.pc);
    ASSERT_TRUE(savestate_request_save(11));  // a slot that had no file keeps none
    savestate_service_run(&ctx, ctx.pc);
    const std::string err = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_NE(err.find("savestate: SAVE FAILED slot 10"), std::string::npos) << err;
    EXPECT_EQ(file_bytes(slot), old_state);
    EXPECT_EQ(g_osd.back().ok, 0);
    EXPECT_FALSE(fs::exists(savestate_slot_path(11)));
    EXPECT_EQ(std::distance(fs::directory_iterator(savestate_storage_dir()), fs::directory_iterator()), 2)
        << "no temporary file left";
}

TEST_F(Slots, Thumbnails) {
    configure();
    gpu_write_gp1(0x03000000);  // display on
    ASSERT_TRUE(savestate_request_save(6));
    savestate_service_run(&ctx, ctx.pc);
    const fs::path thumb = savestate_thumb_path(6);
    EXPECT_EQ(fs::file_size(thumb), 49164u);
    std::vector<uint32_t> px(128 * 96);
    ASSERT_TRUE(savestate_read_thumb(6, px.data(), 128, 96));
    DisplayArea a{};
    gpu_get_display_area(&a);
    const int w = a.width ? a.width : 320, h = a.height ? a.height : 240;
    EXPECT_EQ(px[5 * 128 + 9], gpu_read_display_pixel(&a, 9 * w / 128, 5 * h / 96) | 0xFF000000u);
    EXPECT_FALSE(savestate_read_thumb(6, px.data(), 64, 48));
    EXPECT_FALSE(savestate_read_thumb(5, px.data(), 128, 96));  // no file

    // A header that says 128 x 95 is refused; with the display off the
    // picture is opaque black.
    std::vector<uint8_t> bytes = file_bytes(thumb);
    bytes[8] = 95;
    write_bytes(thumb, bytes.data(), bytes.size());
    EXPECT_FALSE(savestate_read_thumb(6, px.data(), 128, 96));
    gpu_write_gp1(0x03000001);
    ASSERT_EQ(savestate_write_thumb(6), 1);
    ASSERT_TRUE(savestate_read_thumb(6, px.data(), 128, 96));
    for (uint32_t p : px) ASSERT_EQ(p, 0xFF000000u);
}

TEST_F(Slots, ExistsNeedsANonEmptyFile) {
    configure();
    write_bytes(savestate_slot_path(9), "", 0);
    std::time_t t = 123;
    EXPECT_FALSE(savestate_slot_exists(9));
    EXPECT_FALSE(savestate_slot_mtime(9, &t));
    EXPECT_EQ(t, 0);
    EXPECT_FALSE(savestate_slot_exists(12));
}

TEST_F(Slots, LegacyFilesMoveOnceIntoTheirBiosFolders) {
    const uint32_t open_word = 0xCAFE0001;
    const uint32_t open_head[3] = {kStateMagic, kStateVersion, open_word};
    const uint32_t other_head[3] = {kStateMagic, kStateVersion, 0x11111111};
    write_bytes(root / "state_1a2b_slot07.pst", open_head, sizeof open_head);
    write_bytes(root / "state_00000001_slot02.pst", other_head, sizeof other_head);
    write_bytes(root / "state_00000001_slot03.pst", "x", 1);  // short
    write_bytes(root / "state_0000ABCD_disc2_slot03.pst", open_head, sizeof open_head);
    write_bytes(root / "state_1a2b_slot07.thumb", "t", 1);
    write_bytes(root / "state_1a2b_slot7.pst", open_head, sizeof open_head);
    testing::internal::CaptureStdout();
    savestate_set_disc_token(0);
    savestate_configure((root.string() + "/").c_str(), kBios, kEntry, "openbios", open_word);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("migrated 3 legacy .pst (skipped 0)"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(root / "openbios" / "state_1a2b_slot07.pst"));
    EXPECT_TRUE(fs::exists(root / "scph1001" / "state_00000001_slot02.pst"));
    EXPECT_TRUE(fs::exists(root / "scph1001" / "state_00000001_slot03.pst"));
    for (const char* stays : {"state_0000ABCD_disc2_slot03.pst", "state_1a2b_slot07.thumb", "state_1a2b_slot7.pst"})
        EXPECT_TRUE(fs::exists(root / stays)) << stays;
    std::ifstream marker(root / ".pst_bios_isolated");
    std::string text((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kelvane-pst-bios-isolated-v1\nmoved=3\nskipped=0\n");

    // States without a disc token are not offered to a multi-disc game.
    savestate_reset();
    savestate_set_disc_token(2);
    testing::internal::CaptureStdout();
    savestate_configure(root.c_str(), kBios, kEntry, "scph1001", open_word);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("kelvane: 2 savestate(s) in " + root.string() +
                                                          "/scph1001 predate per-disc naming"),
              std::string::npos);

    // With the marker in place nothing moves again.
    write_bytes(root / "state_00000002_slot01.pst", open_head, sizeof open_head);
    savestate_migrate_legacy(root.c_str(), open_word);
    EXPECT_TRUE(fs::exists(root / "state_00000002_slot01.pst"));
}

}  // namespace

namespace {

// A ROM body that, with the registers of a machine no save could resume,
// has the staged load performed once the wait for a way back has run out.
void loads_the_slot(CpuContext* c) {
    c->pc = 0;
    for (int i = 0; i < 32; ++i) c->gpr[i] = 0;
    savestate_service_run(c, 0);  // the wait starts
    g_now += 2000;
    savestate_service_run(c, 0);
}
const BiosDispatchEntry kLoadRows[] = {{0x1FC00000u, 0, loads_the_slot}};

}  // namespace

class SlotsHalt : public Slots {
protected:
    // Saves slot 3 with a nop and then a word nothing can run at its resume
    // pc, stages its load and runs the guest from the ROM body above.
    void load_and_run() {
        configure();
        std::memset(mem_ram() + 0x10040, 0, 4);
        std::memset(mem_ram() + 0x10044, 0xFF, 4);
        if (!savestate_request_save(3)) std::abort();
        savestate_service_run(&ctx, ctx.pc);
        if (!savestate_slot_exists(3) || !savestate_request_load(3)) std::abort();
        ssfix::install_rom_rows(kLoadRows, 1);
        ssfix::run_from_reset(ctx);
    }
};

// A slot loaded where the running machine has had no place to be put back
// at for the whole wait is taken without a trial; a fatal halt in its first
// dispatch then names the slot's state, not the generated code.
TEST_F(SlotsHalt, AFatalHaltAfterALoadWithoutAWayBackNamesTheState) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing is put back, so nothing says the game goes on as it was.
    EXPECT_EXIT((load_and_run(), std::exit(0)), testing::ExitedWithCode(1),
                testing::AllOf(testing::ContainsRegex(
                                   "FATAL: savestate: the state loaded from slot 3 \\(.*_slot03\\.pst\\) cannot go on: "),
                               testing::Not(testing::HasSubstr("LOAD FAILED"))));
}

namespace {

// The loaded state's first dispatch: it goes on through its trial, then
// it halts.
void ends_late(CpuContext*) {
    ssfix::play_through_trial();
    cpu_fatal_report("late");
}
// Performs the staged load where the running machine can be put back.
void loads_with_a_way_back(CpuContext* c) {
    savestate_service_run(c, 0xBFC00000u);
    c->pc = 0;
}
const BiosDispatchEntry kLateRows[] = {{0x1FC00000u, 0, loads_with_a_way_back}, {0x1FC00010u, 0, ends_late}};

}  // namespace

// A halt once the load's trial has run its frames is the game's own: the
// load is kept, and the halt ends the run, even where no safe point came
// between the last frame of the trial and the halt.
TEST_F(SlotsHalt, AHaltAfterTheTrialEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [this] {
        configure();
        ssfix::install_rom_rows(kLateRows, 2);
        ctx.pc = 0xBFC00010u;
        if (!savestate_request_save(3)) std::abort();
        savestate_service_run(&ctx, 0xBFC00010u);
        if (!savestate_slot_exists(3) || !savestate_request_load(3)) std::abort();
        ssfix::run_from_reset(ctx);
    };
    EXPECT_EXIT((run(), std::exit(0)), testing::ExitedWithCode(1),
                "FATAL: savestate: the state loaded from slot 3 \\(.*_slot03\\.pst\\) cannot go on: late");
}

// ---- the trial's rule --------------------------------------------------------

namespace {

constexpr uint64_t kSecond = LoadGoesOnRule::kClockHz;

}  // namespace

// The rule over what a trial has seen: kept after its length, stopped by any
// of its three still measures, and a stop judged before a keep.
TEST(LoadGoesOnRule, VerdictOfWhatTheTrialHasSeen) {
    const struct {
        const char* what;
        LoadTrialSeen seen;
        LoadTrialVerdict want;
    } cases[] = {
        {"just loaded", {0, 0, 0, 0}, kLoadOnTrial},
        {"short of its length", {3 * kSecond - 1, 0, 0, 0}, kLoadOnTrial},
        {"its length run", {3 * kSecond, 0, 0, 0}, kLoadKept},
        {"no vertical blank for a second", {kSecond, kSecond, 0, 0}, kLoadStopped},
        {"nearly a second without one", {kSecond, kSecond - 1, 0, 0}, kLoadOnTrial},
        {"no work for a second of its clock", {kSecond, 0, kSecond, 0}, kLoadStopped},
        {"no work for two seconds of play", {kSecond / 10, 0, kSecond / 10, 2000}, kLoadStopped},
        {"nearly two seconds of play", {kSecond / 10, 0, kSecond / 10, 1999}, kLoadOnTrial},
        {"stopped at its length: a stop, not a keep", {3 * kSecond, 0, kSecond, 0}, kLoadStopped},
        {"work late in its length: kept", {3 * kSecond, 0, kSecond - 1, 1999}, kLoadKept},
    };
    for (const auto& c : cases) EXPECT_EQ(savestate_trial_verdict(c.seen), c.want) << c.what;
}

namespace {

// A trial run through the guest: the ROM body at 0xBFC00000 performs the
// staged load on its first run with a way back to itself, and on every
// later one (after an undo) looks at what came back and ends the run; the
// state resumes at 0xBFC00010, whose body does what the test asks.
void (*g_loaded_body)(CpuContext*) = nullptr;
void (*g_back_body)(CpuContext*) = nullptr;
int g_way_back_runs = 0;

void way_back(CpuContext* c) {
    if (g_way_back_runs++ == 0) {
        savestate_service_run(c, 0xBFC00000u);
        ADD_FAILURE() << "the staged load was not performed";
    } else if (g_back_body) {
        g_back_body(c);
    }
    c->pc = 0;
}
void loaded_game(CpuContext* c) {
    if (g_loaded_body) g_loaded_body(c);
    c->pc = 0;
}
const BiosDispatchEntry kTrialRows[] = {{0x1FC00000u, 0, way_back}, {0x1FC00010u, 0, loaded_game}};

}  // namespace

class SlotsTrial : public Slots {
protected:
    void SetUp() override {
        Slots::SetUp();
        g_loaded_body = g_back_body = nullptr;
        g_way_back_runs = 0;
    }
    void TearDown() override {
        cpu_clear_quit();
        Slots::TearDown();
    }
    // Saves slot 3 resuming at the loaded game's body, marks the running
    // machine (RAM word 0x100000 = `mark`, when given), stages the load and
    // runs the guest; stderr of the run.
    std::string load_and_run(uint32_t mark = 0) {
        configure();
        ssfix::install_rom_rows(kTrialRows, 2);
        ctx.pc = 0xBFC00010u;
        EXPECT_TRUE(savestate_request_save(3));
        savestate_service_run(&ctx, 0xBFC00010u);
        EXPECT_TRUE(savestate_slot_exists(3) && savestate_request_load(3));
        if (mark) std::memcpy(mem_ram() + 0x100000, &mark, 4);
        g_osd.clear();
        g_after_load = 0;
        testing::internal::CaptureStderr();
        ssfix::run_from_reset(ctx);
        return testing::internal::GetCapturedStderr();
    }
};

// The trial looks at the loaded game at safe points. A game that stops, by
// each of the rule's signs, is undone there: one line names the slot, the
// file and the sign, the old machine goes on at its own resume pc, and the
// slot's result is a failed load. The host's own pauses are no play (a look
// after a long gap, a menu held open, counts nothing of it), and a game
// that works between the looks has not stopped: those end their runs by a
// quit, which leaves the trial as it stands.
TEST_F(SlotsTrial, ALoadedGameThatStopsIsUndoneAtASafePointNamingTheSign) {
    const struct {
        const char* what;
        void (*body)(CpuContext*);
        const char* sign;  // after "the loaded game stopped "; null: it goes on
    } cases[] = {
        {"no vertical blank for a second of its clock",
         [](CpuContext* c) {
             cpu_clock_set_now(cpu_cycles_now() + kSecond);
             savestate_service_run(c, 0xBFC00010u);
         },
         "0 frames after the load: no vertical blank came for 1.0 s of its clock (0.0 s of play)"},
        {"frames but no work for a second of its clock",
         [](CpuContext* c) {
             ++host_frame_count;
             cpu_clock_set_now(cpu_cycles_now() + kSecond);
             savestate_service_run(c, 0xBFC00010u);
         },
         "1 frame after the load: it drew nothing and took no disc sector and no pad or card byte for 1.0 s of "
         "its clock (0.0 s of play); its vertical blank was served 0 times in that while (SR=0x00000000, "
         "I_MASK=0x0000000D)"},
        {"no work for two seconds of play, a look every 250 ms",
         [](CpuContext* c) {
             for (int i = 0; i < 8; ++i) {
                 g_now += LoadGoesOnRule::kPauseMs;
                 savestate_service_run(c, 0xBFC00010u);
             }
         },
         "0 frames after the load: it drew nothing and took no disc sector and no pad or card byte for 0.0 s of "
         "its clock (2.0 s of play)"},
        {"a five-second pause between two looks",
         [](CpuContext* c) {
             g_now += 5000;
             savestate_service_run(c, 0xBFC00010u);
             g_now += LoadGoesOnRule::kPauseMs;
             savestate_service_run(c, 0xBFC00010u);
             cpu_request_quit();
         },
         nullptr},
        {"a drawn word at every look over three seconds of play",
         [](CpuContext* c) {
             for (int i = 0; i < 12; ++i) {
                 ssfix::draw_a_word();
                 g_now += LoadGoesOnRule::kPauseMs;
                 savestate_service_run(c, 0xBFC00010u);
             }
             cpu_request_quit();
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        savestate_reset();
        g_loaded_body = c.body;
        g_way_back_runs = 0;
        const std::string err = load_and_run();
        if (!c.sign) {
            EXPECT_EQ(g_way_back_runs, 1) << err;
            EXPECT_EQ(err.find("LOAD FAILED"), std::string::npos) << err;
            EXPECT_TRUE(savestate_trial_active());
            continue;
        }
        EXPECT_EQ(g_way_back_runs, 2) << err;
        const std::string line = "savestate: LOAD FAILED slot 3 " + savestate_slot_path(3) +
                                 " \xE2\x80\x94 the loaded game stopped " + c.sign;
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
        EXPECT_NE(err.find("; the game goes on as it was before the load\n"), std::string::npos) << err;
        EXPECT_FALSE(savestate_trial_active());
        ASSERT_FALSE(g_osd.empty());
        EXPECT_EQ(g_osd.back().is_load, 1);
        EXPECT_EQ(g_osd.back().slot, 3);
        EXPECT_EQ(g_osd.back().ok, 0);
        EXPECT_NE(status().find("\"last_ok\":0"), std::string::npos) << status();
    }
}

namespace {

// What the guest finds after an undo: the host told of the put-back as of
// the load, no interrupt bookkeeping left from the loaded game, and the
// result of the slot that was loaded.
struct AfterUndo {
    int after_load = -1;
    uint32_t interp_resume = ~0u;
    std::vector<OsdCall> osd;
    uint32_t mark = 0;  // the word the running machine was marked with
} g_after_undo;
constexpr uint32_t kMarkAt = 0x100000, kMark = 0x00C0FFEEu;

}  // namespace

// A halt in the loaded game's first dispatch is undone: the host's after-load
// step runs again for the machine put back (pacing, audio and presentation
// start afresh), the interrupt check's bookkeeping of the loaded game is
// gone, and the failed load is that of the slot loaded, even when another
// slot was asked for in between.
TEST_F(SlotsTrial, AnUndoneLoadLeavesTheMachineAsAfterALoadAndNamesItsSlot) {
    g_after_undo = AfterUndo{};
    g_loaded_body = [](CpuContext*) {
        irq_set_safe_point_kind(1);
        irq_set_interp_resume_pc(0x80010040u);
        EXPECT_TRUE(savestate_request_save(5));
        cpu_fatal_report("boom");
    };
    g_back_body = [](CpuContext*) {
        std::memcpy(&g_after_undo.mark, mem_ram() + kMarkAt, 4);
        g_after_undo.after_load = g_after_load;
        g_after_undo.interp_resume = irq_interp_resume_pc();
        g_after_undo.osd = g_osd;
    };
    const std::string err = load_and_run(kMark);
    EXPECT_EQ(g_way_back_runs, 2) << err;
    // The machine from before the load (marked after the save) is back.
    EXPECT_EQ(g_after_undo.mark, kMark);
    EXPECT_NE(err.find(" \xE2\x80\x94 the loaded game ended 0 frames after the load (boom); the game goes on as it was "
                       "before the load\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
    EXPECT_EQ(g_after_undo.after_load, 2);
    EXPECT_EQ(g_after_undo.interp_resume, 0u);
    ASSERT_EQ(g_after_undo.osd.size(), 2u);
    EXPECT_EQ(g_after_undo.osd[0].slot, 3);
    EXPECT_EQ(g_after_undo.osd[0].ok, 1);
    EXPECT_EQ(g_after_undo.osd[1].is_load, 1);
    EXPECT_EQ(g_after_undo.osd[1].slot, 3);
    EXPECT_EQ(g_after_undo.osd[1].ok, 0);
}

// A load waits for a way back the running machine can be put back at: a
// safe point whose resume pc the interrupt check does not call safe (a kind
// without the interpreter's pc) is none, so the load waits there, and is
// taken without a trial once the wait has run out.
TEST_F(Slots, ALoadWaitsForAWayBackTheCheckCallsSafe) {
    configure();
    ASSERT_TRUE(savestate_request_save(6));
    savestate_service_run(&ctx, ctx.pc);
    ASSERT_TRUE(savestate_request_load(6));
    irq_set_safe_point_kind(1);
    irq_set_interp_resume_pc(0);
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, ctx.pc);
    EXPECT_EQ(savestate_request_pending(), 1);
    EXPECT_EQ(g_run_loop.restart_pc, 0u);
    g_now += 2000;
    savestate_service_run(&ctx, ctx.pc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: LOADED slot 6"), std::string::npos) << err;
    EXPECT_FALSE(savestate_trial_active());
}

// A new boot in the same process (the store reset) ends a trial that was
// running, keeping its load: no put-back reaches into the new run.
TEST_F(Slots, AResetEndsATrial) {
    configure();
    ASSERT_TRUE(savestate_request_save(6));
    savestate_service_run(&ctx, ctx.pc);
    ASSERT_TRUE(savestate_request_load(6));
    testing::internal::CaptureStderr();
    savestate_service_run(&ctx, ctx.pc);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(savestate_trial_active());
    savestate_reset();
    EXPECT_FALSE(savestate_trial_active());
}
