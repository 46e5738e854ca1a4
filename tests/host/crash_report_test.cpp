// The run report, the crash handlers, the fatal halt and the freeze
// watchdog. Crashes run in death-test children inside a fresh directory;
// the parent reads what they left there.
#include <gtest/gtest.h>

#include "test_child.h"
#include "test_files.h"
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/interp_probe.h"
#include "core/memory.h"
#include "debug/dbg_core.h"
#include "debug/dbg_memtrace.h"
#include "debug/dbg_rings.h"
#include "debug/services/dbg.h"
#include "host/crash_report.h"
#include "host/crash_text.h"
#include "host/freeze_watchdog.h"
#include "host/host_state.h"
#include "host/services/crash.h"
#include "host/services/diag.h"
#include "overlay/overlay_compile.h"
#include "platform/process.h"
#include "platform/stop_signal.h"

namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const std::string& name) {
    const fs::path d = fs::temp_directory_path() / ("kelvane_crash_" + std::to_string(getpid())) / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Reads a JSON file with Python's own parser and prints the given
// expressions over it (d is the document), one per line.
std::vector<std::string> json_fields(const fs::path& file, const std::vector<std::string>& exprs) {
    std::string program = "import json,sys\nd=json.load(open(sys.argv[1]))\n";
    for (const std::string& e : exprs) program += "print(" + e + ")\n";
    ProcessOptions o;
    o.argv = {"python3", "-c", program, file.string()};
    std::vector<std::string> lines;
    std::string all;
    const ProcessResult r = platform_process_run(o, [&](const std::string& l) {
        lines.push_back(l);
        all += l + "\n";
    }, 20000);
    EXPECT_TRUE(r.started && r.exit.code == 0) << file << "\n" << all << read_file(file).substr(0, 2000);
    return lines;
}

// Runs in the death-test child: a report in `dir` for whatever it does.
void in_dir_with_handlers(const fs::path& dir) {
    if (chdir(dir.c_str()) != 0) std::_Exit(99);
    crash_install_handlers();
}

std::vector<fs::path> files_like(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

// The rounds of the watchdog the heartbeat in the current folder shows (its
// ring's entries, up to kFreezeRing since freeze_watchdog_reset_for_test),
// read with plain system calls: the reader may be the "guest" thread that
// the watchdog's stop road parks wherever it is.
int heartbeat_rounds() {
    static char text[1 << 16];
    const int fd = ::open("psx_freeze_heartbeat.json", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    int rounds = 0;
    static const char kEntry[] = "{\"wall\": ";
    for (const char* at = text; n > 0;) {
        at = static_cast<const char*>(::memmem(at, static_cast<size_t>(text + n - at), kEntry, sizeof kEntry - 1));
        if (!at) break;
        ++rounds;
        at += sizeof kEntry - 1;
    }
    return rounds;
}

// The calling thread's own CPU time in ns (a plain system call, like the
// one above).
int64_t thread_run_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whether the process `pid`, a child of a program that has just ended, was
// ended with it: gone or a zombie, or dying of a SIGKILL already sent to it
// (waited for then). One alive without such a kill was not: false at once.
bool ended_with_the_program(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    if (status.empty()) return true;
    auto field = [&](const std::string& name) {
        const size_t at = status.find("\n" + name + ":\t");
        return at == std::string::npos ? std::string() : status.substr(at + name.size() + 3, 16);
    };
    const char state = field("State").empty() ? '?' : field("State")[0];
    if (state == 'Z' || state == 'X') return true;
    const unsigned long long kill_bit = 1ull << (SIGKILL - 1);
    const bool killed = (std::strtoull(field("ShdPnd").c_str(), nullptr, 16) & kill_bit) ||
                        (std::strtoull(field("SigPnd").c_str(), nullptr, 16) & kill_bit);
    return killed && process_ends(pid);
}

FreezeSnapshot snap(uint64_t frame, uint32_t func = 0x80010000, uint64_t reentry = 0) {
    FreezeSnapshot s{};
    s.wall = 1700000000;
    s.frame = frame;
    s.current_func = func;
    s.reentry_blocks = reentry;
    s.in_game = 1;
    return s;
}

}  // namespace

TEST(CrashReportDeathTest, CrashesLeaveAReportWithTheirReason) {
    struct Case {
        const char* name;
        int signal;
        const char* reason;
        void (*crash)();
        const char* access;      // the report's "access" and "fault_addr"
        const char* fault_addr;
        bool sent = false;       // sent by kill(2): no instruction of this program faulted
    } cases[] = {
        // A write into the null page (a plain null store would be caught
        // by the undefined-behaviour checker before it faulted).
        {"null_write", SIGSEGV, "seh",
         [] {
             volatile uintptr_t address = 0x10;
             *reinterpret_cast<volatile int*>(address) = 1;
         },
         "write", "0x10"},
        {"illegal", SIGILL, "seh", [] { __builtin_trap(); }, "?", "0x0"},
        // A breakpoint instruction (what a damaged library may hold).
        {"trap", SIGTRAP, "seh", [] { asm volatile("int3"); }, "?", "0x0"},
        {"abort", SIGABRT, "signal_6", [] { std::abort(); }, "-", "-"},
        // A fault signal another process sends ends the program as a fault
        // does (returning from it would fault nothing again): the report
        // says what it can, and no access or address it did not make.
        {"sent_segv", SIGSEGV, "seh", [] { ::kill(::getpid(), SIGSEGV); }, "?", "0x0", true},
        {"sent_bus", SIGBUS, "seh", [] { ::kill(::getpid(), SIGBUS); }, "?", "0x0", true},
        {"sent_ill", SIGILL, "seh", [] { ::kill(::getpid(), SIGILL); }, "?", "0x0", true},
        {"sent_fpe", SIGFPE, "seh", [] { ::kill(::getpid(), SIGFPE); }, "?", "0x0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir(c.name);
        // One line on stderr names the signal and the report's whole path.
        const std::string line = std::string("kelvane: fatal signal SIG") + sigabbrev_np(c.signal) + " \\(" +
                                 std::to_string(c.signal) + "\\); crash report: " + dir.string() +
                                 "/psx_last_run_report\\.json\n";
        EXPECT_EXIT(
            {
                in_dir_with_handlers(dir);
                c.crash();
            },
            ::testing::KilledBySignal(c.signal), line);
        const fs::path report = dir / kCrashReportPath;
        ASSERT_TRUE(fs::exists(report));
        const auto f = json_fields(report, {"d['reason']", "d['exit_origin']", "'seh' in d",
                                             "d['seh']['module'] if 'seh' in d else '-'",
                                             "int(d['seh']['module_offset'],16)>0 if 'seh' in d else True",
                                             "d['cpu']", "type(d['native_stack']).__name__",
                                             "d['seh']['access'] if 'seh' in d else '-'",
                                             "d['seh']['fault_addr'] if 'seh' in d else '-'"});
        ASSERT_EQ(f.size(), 9u);
        EXPECT_EQ(f[0], c.reason);
        EXPECT_EQ(f[1], "unknown");
        EXPECT_EQ(f[2], c.signal == SIGABRT ? "False" : "True");
        // The faulting instruction lies in this test program's code (a sent
        // signal comes where the sender's call returned, in the C library).
        if (c.signal != SIGABRT && !c.sent) {
            EXPECT_NE(f[3].find("test_host"), std::string::npos) << f[3];
        }
        EXPECT_EQ(f[4], "True");
        EXPECT_EQ(f[5], "None");  // no guest CPU context in this process
        EXPECT_EQ(f[6], "dict");  // the stack scan finished
        EXPECT_EQ(f[7], c.access);
        EXPECT_EQ(f[8], c.fault_addr);
        // The fatal dump of the crash.
        const auto dumps = files_like(dir, "psx_freeze_dump_psx-runtime_");
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(json_fields(dumps[0], {"d['wedge_kind_name']"}), std::vector<std::string>{"fatal"});
        // No temporary is left behind.
        EXPECT_TRUE(files_like(dir, "psx_last_run_report.json.tmp").empty());
    }
}

TEST(CrashReportDeathTest, FatalHaltWritesItsReasonOnceAndTheExitHookKeepsIt) {
    const fs::path dir = fresh_dir("fatal");
    EXPECT_EXIT(
        {
            in_dir_with_handlers(dir);
            crash_set_exit_origin("sdl_window_close");
            crash_fatal_halt("GPU said \"no\" \\ here\nnext line");
        },
        ::testing::ExitedWithCode(1), "FATAL: GPU said");
    const auto f = json_fields(dir / kCrashReportPath, {"d['reason']", "d['exit_origin']", "d['frame']"});
    ASSERT_EQ(f.size(), 3u);
    // Quote and backslash kept through escaping, the newline dropped.
    EXPECT_EQ(f[0], "GPU said \"no\" \\ herenext line");
    EXPECT_EQ(f[1], "sdl_window_close");
    const auto dumps = files_like(dir, "psx_freeze_dump_psx-runtime_");
    ASSERT_EQ(dumps.size(), 1u);
    const auto dump = json_fields(dumps[0], {"d['wedge_kind']", "d['main_stack']", "d['main_stack_samples']"});
    EXPECT_EQ(dump, (std::vector<std::string>{"4", "[]", "[]"}));
}

// A fatal halt that meets the watchdog in the middle of a dump of its own
// (slow frames, as a loaded machine gives) still leaves its fatal dump.
// The main thread blocks the watchdog's stack-sample signal, so the
// watchdog's dump waits for each sample: the signal pending is the sign
// that dump is being written, and the halt comes then. A watchdog that went
// twice round the twenty rounds that find slow frames without that dump
// never began it (status 5).
TEST(CrashReportDeathTest, AFatalHaltDuringTheWatchdogsOwnDumpKeepsItsDump) {
    const fs::path dir = fresh_dir("fatal_meets_dump");
    EXPECT_EXIT(
        {
            in_dir_with_handlers(dir);
            sigset_t sample;
            sigemptyset(&sample);
            sigaddset(&sample, SIGRTMIN + 3);
            pthread_sigmask(SIG_BLOCK, &sample, nullptr);
            freeze_watchdog_reset_for_test();
            freeze_watchdog_start("psx-runtime");
            const auto end = std::chrono::steady_clock::now() + kEventDeadline;
            for (int rounds = 0; std::chrono::steady_clock::now() < end && rounds < 40; rounds = heartbeat_rounds()) {
                sigset_t pending;
                sigpending(&pending);
                if (sigismember(&pending, SIGRTMIN + 3)) crash_fatal_halt("halt during a slow-frames dump");
                // A frame every third round of the watchdog, however fast it
                // goes round: slow frames, not a hard freeze.
                host_frame_count = static_cast<uint64_t>(rounds / 3);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(1), "FATAL: halt during a slow-frames dump");
    std::vector<std::string> kinds;
    for (const fs::path& dump : files_like(dir, "psx_freeze_dump_psx-runtime_"))
        if (dump.extension() == ".json") kinds.push_back(json_fields(dump, {"d['wedge_kind_name']"}).at(0));
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "fatal"), kinds.end()) << testing::PrintToString(kinds);
}

// A run report that cannot be written (a file-size limit stands in for a
// full disk) says so once, with the step and errno's text, though both of
// its writes fail; no temporary is left.
TEST(CrashReportDeathTest, ARunReportThatCannotBeWrittenSaysWhyOnce) {
    const fs::path dir = fresh_dir("report_unwritten");
    auto run = [&] {
        in_dir_with_handlers(dir);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit cut{512, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &cut);
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                "^kelvane: run report " + dir.string() + "/psx_last_run_report\\.json not written: cannot write \\(" +
                    strerrordesc_np(EFBIG) + "\\)\n$");
    EXPECT_FALSE(fs::exists(dir / kCrashReportPath));
    EXPECT_TRUE(files_like(dir, "psx_last_run_report.json.tmp").empty());
}

// A FIFO at the report's name (or a link to one) is no file to replace:
// left as it is, and the line says what stands there.
TEST(CrashReportDeathTest, ARunReportNameWhereAFifoStandsIsLeftAsItIs) {
    const fs::path dir = fresh_dir("report_fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to a FIFO" : "a FIFO");
        const fs::path report = dir / kCrashReportPath;
        fs::remove(report);
        if (linked)
            fs::create_symlink("fifo", report);
        else
            ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
        EXPECT_EXIT(
            {
                in_dir_with_handlers(dir);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0),
            "^kelvane: run report " + dir.string() + "/psx_last_run_report\\.json not written: it is " +
                (linked ? "a link to " : "") + "a FIFO, not a regular file, so it is left as it is\n$");
        EXPECT_EQ(fs::symlink_status(report).type(), linked ? fs::file_type::symlink : fs::file_type::fifo);
        EXPECT_EQ(fs::status(report).type(), fs::file_type::fifo);
        EXPECT_TRUE(files_like(dir, "psx_last_run_report.json.tmp").empty());
    }
}

// A ring its switch armed is in the dump, written by its producer; the
// rings nothing armed are empty lists.
TEST(CrashReportDeathTest, TheFatalDumpHoldsTheFrameHistoryItsSwitchArmed) {
    const fs::path dir = fresh_dir("fatal_rings");
    EXPECT_EXIT(
        {
            in_dir_with_handlers(dir);
            dbg_frame_history_arm();
            for (uint32_t f = 0; f <= 4; ++f) {
                FrameHistoryRecord* r = dbg_frame_history_slot(f);
                if (!r) std::_Exit(3);
                *r = FrameHistoryRecord{};
                r->frame = f;
            }
            host_frame_count = 4;
            crash_fatal_halt("rings");
        },
        ::testing::ExitedWithCode(1), "FATAL: rings");
    const auto dumps = files_like(dir, "psx_freeze_dump_psx-runtime_");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(json_fields(dumps[0], {"[r['frame'] for r in d['frame_history']]", "d['wtrace']", "d['fn_entry']",
                                     "d['caps']['frames']"}),
              (std::vector<std::string>{"[0, 1, 2, 3, 4]", "[]", "[]", "3600"}));
}

TEST(CrashReportDeathTest, NormalExitWritesAnAtexitReportAndKeepsAPlantedLinkTarget) {
    const fs::path dir = fresh_dir("atexit");
    // A link planted where the temporary goes must not redirect the write.
    const fs::path victim = dir / "victim.txt";
    std::ofstream(victim) << "keep me";
    EXPECT_EXIT(
        {
            in_dir_with_handlers(dir);
            // The temporary's name carries the writer's pid.
            const std::string tmp = "psx_last_run_report.json.tmp." + std::to_string(::getpid()) + ".0";
            if (::symlink(victim.c_str(), tmp.c_str()) != 0) std::_Exit(98);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(victim), "keep me");
    const auto f = json_fields(dir / kCrashReportPath,
                               {"d['reason']", "d['exit_origin']", "d['native_stack']['runs_emitted']>=0"});
    EXPECT_EQ(f, (std::vector<std::string>{"atexit", "unknown", "True"}));
}

// A crash report, written in the fault's signal handler, carries the
// interpreter's hot-address histories as members of their own and the
// boundary probe's record as "xprobe", the host-stack profile as
// "ce_profile", and the whole file parses.
TEST(CrashReportDeathTest, CrashReportsEmbedTheHotAddressesAndTheBoundaryProbe) {
    const fs::path dir = fresh_dir("embedded");
    EXPECT_EXIT(
        {
            in_dir_with_handlers(dir);
            HotPcHistory* h = interp_hot_pc_history(kHotDispatch80046264);
            for (uint32_t frame : {7u, 7u, 7u, 8u}) {
                host_frame_count = frame;
                interp_hot_pc_count(h);
            }
            interp_xprobe_watch_set("0x80100000");
            interp_xprobe_record(0x80020004, kXpJalr, 0, 0x80100000, 0x11, 0x801FFF00, 0x80020008, 0);
            volatile uintptr_t address = 0x10;
            *reinterpret_cast<volatile int*>(address) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const auto f = json_fields(
        dir / kCrashReportPath,
        {"d['reason']", "d['dispatch_80046264']['history']", "d['dispatch_80046264']['cur_frame']",
         "d['dispatch_8001A954']['history']", "'reentry_interp_8001A954' in d", "d['xprobe']['tripped']",
         "[(w['op'], w['tgt'], w['ds'], w['ra']) for w in d['xprobe']['watched']]",
         "d['xprobe']['summary'][-1]['cr']", "list(d).index('xprobe') < list(d).index('native_stack')",
         "d['ce_profile']['cur_frame']", "d['ce_profile']['trip']['sp']", "d['ce_profile']['frames']"});
    EXPECT_EQ(f, (std::vector<std::string>{"seh", "[{'f': 7, 'n': 3, 'cyc': 0}]", "8", "[]", "True", "0",
                                           "[('JALR', '0x80100000', '0x00000011', '0x80020008')]", "1", "True",
                                           "4294967295", "0x0", "[]"}));
}

// A signal that asks the run to end is its reason and origin; a second one
// (the player insists, or the exit hangs) ends the process at once with
// status 0, its line and the report naming the one signal that ended the
// run. A second signal after the normal way out said its line only hurries
// that way: the line stays the only one, and the report names the first.
TEST(CrashReportDeathTest, ExitSignalsNameThemselvesInTheReport) {
    struct Case {
        const char* name;
        int first, second;  // second 0: the run leaves normally
        bool said;          // the normal way out says its line before the second
        const char* reason;
        const char* origin;
        const char* line;  // the whole of stderr
    } cases[] = {
        {"sigterm", SIGTERM, 0, false, "signal_15", "sigterm", "^$"},
        {"sigint_twice", SIGINT, SIGINT, false, "signal_2", "sigint", "^kelvane: SIGINT \\(signal 2\\) ended the run\n$"},
        {"sigint_then_sigterm", SIGINT, SIGTERM, false, "signal_15", "sigterm",
         "^kelvane: SIGTERM \\(signal 15\\) ended the run\n$"},
        {"sigusr1_then_sigpipe", SIGUSR1, SIGPIPE, false, "signal_13", "sigpipe",
         "^kelvane: SIGPIPE \\(signal 13\\) ended the run\n$"},
        {"sigint_said_then_sigterm", SIGINT, SIGTERM, true, "signal_2", "sigint",
         "^kelvane: SIGINT \\(signal 2\\) ended the run\n$"},
    };
    for (const Case& c : cases) {
        const fs::path dir = fresh_dir(c.name);
        auto run = [&] {
            in_dir_with_handlers(dir);
            host_install_quit_signals();
            raise(c.first);
            if (platform_stop_signal() != c.first) std::_Exit(3);
            if (c.said) host_report_stop_signal();
            if (c.second) {
                raise(c.second);
                std::_Exit(4);  // the second signal does not come back
            }
            std::exit(0);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), c.line) << c.name;
        const auto f = json_fields(dir / kCrashReportPath, {"d['reason']", "d['exit_origin']"});
        EXPECT_EQ(f, (std::vector<std::string>{c.reason, c.origin})) << c.name;
    }
}

// What the file-size limit's handler below needs: which case runs, and the
// thread that takes the second signal when it is not the writer.
std::atomic<bool> g_second_on_writer{false};
std::atomic<long> g_second_taker{0};
std::atomic<bool> g_second_go{false};

// Whether thread tid blocks sig now, read from /proc (async-signal-safe).
bool thread_blocks(long tid, int sig) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* at = std::strstr(text, "SigBlk:\t");
    if (!at) return false;
    const unsigned long long mask = std::strtoull(at + 8, nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

// A write of the report goes past the file-size limit: its signal comes on
// the writer's thread in the middle of the writing. The second stop signal
// is taken there, or, once the other thread is inside it, the writer goes
// on.
void on_file_limit(int) {
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &none);
    if (g_second_on_writer.load()) raise(SIGTERM);
    g_second_go.store(true);
    while (!g_second_taker.load() || !thread_blocks(g_second_taker.load(), SIGINT)) {
    }
}

// A second signal while the normal way out writes its report, taken on the
// writer's own thread or on another: the report left is that run's, whole
// (the stack scan and the members after it are in), never the previous
// run's or the first of its two writes.
//   on the writer's thread: the second signal comes during the last write,
//     which the writer never finishes;
//   on another thread: it comes before the first write is done.
TEST(CrashReportDeathTest, ASecondSignalDuringTheExitReportLeavesItWhole) {
    for (const bool on_writer : {true, false}) {
        SCOPED_TRACE(on_writer ? "on the writer's thread" : "on another thread");
        const fs::path dir = fresh_dir(on_writer ? "second_on_writer" : "second_beside_writer");
        auto run = [&] {
                in_dir_with_handlers(dir);
                // A report written whole once gives the size of the first
                // write (up to the stack scan). On the writer's thread the
                // limit lets that one through and cuts the last; beside it,
                // it cuts the first (the writer then goes on with the limit
                // lifted).
                crash_write_report_for("signal_2", nullptr, nullptr);
                const size_t first = read_file(kCrashReportPath).find("  \"native_stack\": {");
                if (first == std::string::npos) std::_Exit(6);
                std::ofstream(kCrashReportPath) << "{\"reason\": \"the previous run\"}\n";
                host_install_quit_signals();
                raise(SIGINT);
                host_report_stop_signal();
                g_second_on_writer.store(on_writer);
                sigset_t term;
                sigemptyset(&term);
                sigaddset(&term, SIGTERM);
                if (!on_writer) {
                    std::thread([] {
                        g_second_taker.store(static_cast<long>(syscall(SYS_gettid)));
                        while (!g_second_go.load()) {
                        }
                        kill(getpid(), SIGTERM);
                        for (;;) pause();
                    }).detach();
                    pthread_sigmask(SIG_BLOCK, &term, nullptr);
                }
                struct sigaction sa {};
                sa.sa_handler = on_file_limit;
                sigemptyset(&sa.sa_mask);
                sigaction(SIGXFSZ, &sa, nullptr);
                const rlimit cut{on_writer ? first + 64 : first / 2, RLIM_INFINITY};
                setrlimit(RLIMIT_FSIZE, &cut);
                std::exit(0);
        };
        // (The first write cut is said, as any failed write of the report.)
        const std::string cut_said = on_writer ? "" : "kelvane: run report " + dir.string() +
                                                          "/psx_last_run_report\\.json not written: cannot write "
                                                          "\\(" + strerrordesc_np(EFBIG) + "\\)\n";
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                    "^kelvane: SIGINT \\(signal 2\\) ended the run\n" + cut_said + "$");
        const auto f = json_fields(dir / kCrashReportPath, {"d['reason']", "d['exit_origin']",
                                                             "type(d['native_stack']).__name__",
                                                             "'unknown_dispatch_tail' in d"});
        EXPECT_EQ(f, (std::vector<std::string>{"signal_2", "sigint", "dict", "True"}));
    }
}

namespace {
std::atomic<bool> g_beside_go{false}, g_beside_done{false};
std::atomic<long> g_beside_tid{0};

// Whether thread tid sleeps now (its state in /proc is 'S').
bool thread_sleeps(long tid) {
    const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 1, 3, " S ") == 0;
}

// Called when the first write of the report meets the file-size limit: the
// limit goes, and the exit signal's thread is let in and seen waiting.
void on_limit_let_the_signal_in(int) {
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &none);
    g_beside_go.store(true);
    while (!g_beside_done.load() && !thread_sleeps(g_beside_tid.load())) {
    }
}
}  // namespace

// An exit signal taken on another thread while a report is being written
// waits for it and keeps it: the report left names the writer's reason, not
// the signal's.
TEST(CrashReportDeathTest, AnExitSignalBesideAFinishedReportKeepsIt) {
    const fs::path dir = fresh_dir("beside_finished");
    auto run = [&] {
        in_dir_with_handlers(dir);
        crash_write_report_for("signal_2", nullptr, nullptr);
        const size_t first = read_file(kCrashReportPath).find("  \"native_stack\": {");
        if (first == std::string::npos) std::_Exit(6);
        std::thread beside([] {
            g_beside_tid.store(static_cast<long>(syscall(SYS_gettid)));
            while (!g_beside_go.load()) {
            }
            crash_report_on_exit_signal(SIGTERM);
            g_beside_done.store(true);
        });
        while (!g_beside_tid.load()) {
        }
        struct sigaction sa {};
        sa.sa_handler = on_limit_let_the_signal_in;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGXFSZ, &sa, nullptr);
        const rlimit cut{first / 2, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &cut);
        crash_write_report_for("signal_2", nullptr, nullptr);
        beside.join();
        std::_Exit(g_beside_done.load() ? 0 : 7);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    const auto f = json_fields(dir / kCrashReportPath, {"d['reason']", "type(d['native_stack']).__name__"});
    EXPECT_EQ(f, (std::vector<std::string>{"signal_2", "dict"}));
}

// A second stop signal taken on the thread that writes a file of the
// normal way out (the exit trace) comes once that file is whole: the
// program then ends at once, its line and status as ever. (On another
// thread, the end waits for the file: the running program's tests.)
TEST(CrashReportDeathTest, ASecondStopSignalOnTheWritersThreadComesOnceItsFileIsWhole) {
    const fs::path dir = fresh_dir("second_on_the_trace_writer");
    auto run = [&] {
        in_dir_with_handlers(dir);
        host_install_quit_signals();
        raise(SIGINT);
        {
            const CrashWholeWrite whole;
            if (!whole.allowed()) std::_Exit(3);
            std::ofstream out("psx_cps_exit_trace.json");
            out << "{\n";
            raise(SIGTERM);
            out << "}\n";
        }
        std::_Exit(4);  // not reached: the second signal ends the program
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "^kelvane: SIGTERM \\(signal 15\\) ended the run\n$");
    EXPECT_EQ(read_file(dir / "psx_cps_exit_trace.json"), "{\n}\n");
}

// The run report keeps the newest 50 misses, oldest first.
TEST(CrashReportDeathTest, TheRunReportListsTheUnknownDispatchMisses) {
    struct Case {
        const char* name;
        uint32_t misses;
        std::vector<std::string> fields;  // total, count, first seq, last addr, last a0
    } cases[] = {
        {"misses_3", 3, {"3", "3", "0", "0x80123458", "0x00000002"}},
        {"misses_60", 60, {"60", "50", "10", "0x8012353C", "0x0000003B"}},
    };
    for (const Case& c : cases) {
        const fs::path dir = fresh_dir(c.name);
        EXPECT_EXIT(
            {
                in_dir_with_handlers(dir);
                dbg_init();
                for (uint32_t i = 0; i < c.misses; ++i)
                    dbg_note_unknown_dispatch(0x80123450u + 4 * i, 0x123450u + 4 * i, 0x80010000u, i, 0);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        const auto f = json_fields(dir / kCrashReportPath,
                                   {"d['unknown_dispatch_tail']['total']", "d['unknown_dispatch_tail']['count']",
                                    "d['unknown_dispatch_tail']['entries'][0]['seq']",
                                    "d['unknown_dispatch_tail']['entries'][-1]['addr']",
                                    "d['unknown_dispatch_tail']['entries'][-1]['a0']"});
        EXPECT_EQ(f, c.fields) << c.name;
    }
}

TEST(CrashReport, AppendAndGuestPeeksStayInBounds) {
    char buf[16];
    size_t pos = 0;
    EXPECT_EQ(crash_append(buf, sizeof buf, &pos, "%s", "0123456789"), 1);
    EXPECT_EQ(pos, 10u);
    // Six more would leave no room for the terminator: refused whole.
    EXPECT_EQ(crash_append(buf, sizeof buf, &pos, "%s", "abcdef"), 0);
    EXPECT_EQ(pos, 10u);
    EXPECT_EQ(crash_append(buf, sizeof buf, &pos, "%d", 12345), 1);
    EXPECT_STREQ(buf, "012345678912345");

    uint8_t out[64];
    struct Case {
        uint32_t address;
        int length;
        size_t copied;
    } cases[] = {
        {0x801FFFF0u, 64, 16},   // 16 bytes before the end of RAM
        {0x00000100u, 64, 64},   // RAM through KUSEG
        {0x1F8003F0u, 64, 16},   // the scratchpad's last 16 bytes
        {0x1F800400u, 64, 0},    // just past the scratchpad
        {0xBFC00000u, 64, 0},    // ROM is not a window
        {0x80000000u, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(crash_peek_guest(c.address, out, c.length), c.copied) << std::hex << c.address;

    CrashText t{buf, sizeof buf, 0};
    EXPECT_TRUE(t.escaped("a\"b\\c\nd", 100));
    EXPECT_STREQ(buf, "a\\\"b\\\\cd");
}

TEST(FreezeWatchdog, ClassifiesTheLastTwoSecondsOfHeartbeats) {
    enum Place { Moving, Same, SameAtBothEnds };
    struct Case {
        const char* what;
        uint64_t frames;          // frames over the 19 ticks
        uint64_t reentries;       // blocked re-entries over the same ticks
        Place place;
        uint64_t drawn;           // GP0 words over the same ticks
        int kind;
        uint64_t sectors = 0;     // CD-ROM sectors delivered over the same ticks
        bool booting = false;     // the game's code not entered yet
    } cases[] = {
        {"frozen", 0, 0, Moving, 0, FREEZE_HARD},
        {"9 frames", 9, 0, Moving, 0, FREEZE_SLOW_FRAMES},
        {"10 frames", 10, 0, Moving, 0, FREEZE_NONE},
        {"spinning in one place, drawing nothing", 100, 0, Same, 0, FREEZE_SPIN},
        // A game waiting for the vertical blank is sampled at its wait loop
        // most of the time: matching ends are chance, not a spin.
        {"same place at both ends only", 100, 0, SameAtBothEnds, 0, FREEZE_NONE},
        {"same place every tick but drawing", 100, 0, Same, 4000, FREEZE_NONE},
        {"same place every tick, drawing nothing, loading from the disc", 100, 0, Same, 0, FREEZE_NONE, 75},
        {"the BIOS boot waiting for the drive", 100, 0, Same, 0, FREEZE_NONE, 0, true},
        {"storm", 100, 2000100, Moving, 0, FREEZE_REENTRY_STORM},
        {"one re-entry short of a storm", 100, 2000099, Moving, 0, FREEZE_NONE},
    };
    for (const Case& c : cases) {
        std::vector<FreezeSnapshot> ring;
        for (int i = 0; i < 20; ++i) {
            const bool here = c.place == Same || (c.place == SameAtBothEnds && (i == 0 || i == 19));
            FreezeSnapshot s = snap(1000 + c.frames * i / 19, here ? 0x80010000u : 0x80010000u + i,
                                    c.reentries * i / 19);
            s.gp0_words = 500 + c.drawn * i / 19;
            s.cd_sectors = 20 + c.sectors * i / 19;
            s.in_game = c.booting ? 0 : 1;
            ring.push_back(s);
        }
        EXPECT_EQ(freeze_classify(ring.data(), 20), c.kind) << c.what;
        // Fewer than 20 ticks classify nothing.
        EXPECT_EQ(freeze_classify(ring.data() + 1, 19), FREEZE_NONE) << c.what;
    }
}

// The host's own loops (start-up, the save-state menu, the rewind strip, a
// dialog) stop the frames on purpose: no tick of a hold, nor the window
// that reaches back over one, is a freeze. A pause between two ticks
// counts too.
TEST(FreezeWatchdog, TheHostsOwnPausesAreNoFreeze) {
    const fs::path dir = fresh_dir("holds");
    const fs::path was = fs::current_path();
    fs::current_path(dir);
    freeze_watchdog_reset_for_test();
    uint32_t epoch = 0;
    auto tick = [&](uint64_t frame, bool held) {
        FreezeSnapshot s = snap(frame);
        s.gp0_words = frame * 100;  // a game that draws every frame
        s.held = held ? 1 : 0;
        s.hold_epoch = epoch;
        freeze_watchdog_tick_with(s);
    };
    for (int i = 0; i < 30; ++i) tick(0, true);  // a slow start-up
    ++epoch;
    for (int i = 0; i < 25; ++i) tick(i * 6, false);
    ++epoch;
    for (int i = 0; i < 40; ++i) tick(150, true);  // the menu, four seconds
    ++epoch;
    for (int i = 0; i < 19; ++i) tick(150 + i / 10, false);  // slow, but not for 20 ticks yet
    epoch += 2;  // a pause that opened and closed between two ticks
    for (int i = 0; i < 19; ++i) tick(152, false);
    EXPECT_EQ(freeze_policy().written, 0);
    EXPECT_EQ(freeze_policy().in_stall, 0);
    // The twentieth tick without frames since the last pause is a freeze.
    tick(152, false);
    EXPECT_EQ(freeze_policy().written, 1);
    EXPECT_EQ(files_like(dir, "psx_freeze_dump_psx-runtime_").size(), 1u);
    freeze_watchdog_reset_for_test();
    fs::current_path(was);
}

// The rollback self-check reloads its snapshot again and again, and with it
// the frame count it had: frames that went back are frames run again, no
// freeze. A guest that stops after them is still one.
TEST(FreezeWatchdog, AFrameCountSetBackIsNoFreeze) {
    const fs::path dir = fresh_dir("setback");
    const fs::path was = fs::current_path();
    fs::current_path(dir);
    freeze_watchdog_reset_for_test();
    uint64_t words = 0;
    auto tick = [&](uint64_t frame) {
        FreezeSnapshot s = snap(frame);
        s.gp0_words = (words += 100);  // drawing all along
        freeze_watchdog_tick_with(s);
    };
    for (int i = 0; i < 25; ++i) tick(600 + i * 4);  // playing
    // Two windows of four runs of 12 frames from their snapshot, a frame a
    // tick (a slow build): each run goes back to the snapshot's frame.
    for (int w = 0; w < 2; ++w)
        for (int pass = 0; pass < 4; ++pass)
            for (int i = 0; i < 12; ++i) tick(700 + w * 100 + i);
    for (int i = 0; i < 25; ++i) tick(860 + i * 4);  // playing on
    EXPECT_EQ(freeze_policy().written, 0);
    EXPECT_EQ(freeze_policy().in_stall, 0);
    EXPECT_TRUE(files_like(dir, "psx_freeze_dump_psx-runtime_").empty());
    for (int i = 0; i < 20; ++i) tick(960);  // then stops (slow, then hard)
    EXPECT_GT(freeze_policy().written, 0);
    EXPECT_EQ(freeze_policy().stall_kind, FREEZE_HARD);
    freeze_watchdog_reset_for_test();
    fs::current_path(was);
}

// After a stop signal the main thread is taken for stuck only once it ran
// on without coming back to the host: the guest's clock ran on, or the
// thread spent the time itself, on a CPU (a native loop charges no cycles)
// or asleep in the host, for the judgement's span, and never before 30
// ticks. A thread a busy machine starves (runnable, waiting for a CPU) or a
// tracer holds does neither however long it is away; a hold starts the
// count afresh. Anything unreadable leaves the wall time to judge.
TEST(FreezeWatchdog, AStopTakesTheMainThreadForStuckByItsOwnProgressNotTheWallClock) {
    constexpr int64_t kTick = kFreezeTickNs;
    constexpr int64_t kGuestTick = static_cast<int64_t>(PSX_CPU_CLOCK_HZ / 10);
    constexpr int R = FREEZE_MAIN_RUNNABLE, S = FREEZE_MAIN_ASLEEP, T = FREEZE_MAIN_STOPPED, U = FREEZE_MAIN_UNKNOWN;
    const struct {
        const char* what;
        int64_t cycles_per_tick;  // the guest clock's advance each tick
        int64_t run_per_tick;     // the main thread's CPU time each tick (-1: unreadable)
        int state;                // its state at each tick
        int asleep_every;         // but asleep at every n-th tick (0: never)
        bool signal;
        int hold_at;   // the tick at which a hold comes and goes (0: none)
        int fires_at;  // the first tick that ends the run (0: none in 200)
    } cases[] = {
        {"starved: no clock, no CPU", 0, 0, R, 0, true, 0, 0},
        {"starved: a little CPU", 0, kTick / 20, R, 0, true, 0, 0},
        {"starved: a clock set back", -kGuestTick, 0, R, 0, true, 0, 0},
        {"starved, asleep now and then", 0, kTick / 20, R, 25, true, 0, 0},
        {"held by a tracer", 0, 0, T, 0, true, 0, 0},
        {"a native loop with all of a core", 0, kTick, R, 0, true, 0, 30},
        {"a native loop with a quarter of one", 0, kTick / 4, R, 0, true, 0, 81},
        {"an interpreter loop with interrupts off", kGuestTick, kTick / 10, R, 0, true, 0, 30},
        {"a clock that skips ahead", 10 * kGuestTick, 0, R, 0, true, 0, 30},
        {"asleep in the host for good", 0, 0, S, 0, true, 0, 30},
        {"asleep every other tick, starved between", 0, 0, R, 2, true, 0, 40},
        {"a thread state that cannot be read", 0, 0, U, 0, true, 0, 30},
        {"a thread clock that cannot be read", 0, -1, R, 0, true, 0, 30},
        {"back in the host for a moment", 0, kTick, R, 0, true, 20, 50},
        {"no stop signal", kGuestTick, kTick, S, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreezeStopWatch w{};
        FreezeSnapshot s = snap(500);
        s.cycles = 1000 * static_cast<uint64_t>(kGuestTick);
        int64_t run = 5 * kTick;
        int fired = 0, again = 0;
        for (int tick = 1; tick <= 200 && !again; ++tick) {
            s.cycles = static_cast<uint64_t>(static_cast<int64_t>(s.cycles) + c.cycles_per_tick);
            run += c.run_per_tick < 0 ? 0 : c.run_per_tick;
            if (tick == c.hold_at) ++s.hold_epoch;
            const int state = c.asleep_every && tick % c.asleep_every == 0 ? S : c.state;
            if (freeze_stop_judge(&w, s, c.signal, c.run_per_tick < 0 ? -1 : run, state))
                (fired ? again : fired) = tick;
        }
        EXPECT_EQ(fired, c.fires_at);
        // A run that goes on being stuck is judged again from there.
        if (fired) {
            EXPECT_EQ(again - fired, c.fires_at - c.hold_at);
        }
    }
    // A hold that is open is the host's own way out: never stuck.
    FreezeStopWatch w{};
    FreezeSnapshot s = snap(500);
    s.held = 1;
    int64_t run = 0;
    for (int tick = 1; tick <= 100; ++tick) {
        s.cycles += static_cast<uint64_t>(kGuestTick);
        EXPECT_EQ(freeze_stop_judge(&w, s, true, run += kTick, S), 0) << tick;
    }
}

TEST(FreezeWatchdog, OneDumpPerFamilyAndFailuresGiveUpAtTheThird) {
    FreezeDumpPolicy p{};
    // A hard freeze asks once; staying frozen asks no more.
    EXPECT_EQ(freeze_policy_decide(&p, FREEZE_HARD, false), 1);
    freeze_policy_record(&p, true);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(freeze_policy_decide(&p, FREEZE_HARD, false), 0);
    // Recovering for 20 ticks ends the episode; a new freeze is suppressed
    // because the family is done.
    for (int i = 0; i < 20; ++i) freeze_policy_decide(&p, FREEZE_NONE, false);
    EXPECT_EQ(p.in_stall, 0);
    EXPECT_EQ(freeze_policy_decide(&p, FREEZE_HARD, false), 0);
    EXPECT_EQ(p.suppressed, 1);
    // A slow episode that escalates to a hard freeze: the other family
    // dumps, then the hard family is already done.
    for (int i = 0; i < 20; ++i) freeze_policy_decide(&p, FREEZE_NONE, false);
    EXPECT_EQ(freeze_policy_decide(&p, FREEZE_SLOW_FRAMES, false), 1);
    freeze_policy_record(&p, true);
    EXPECT_EQ(freeze_policy_decide(&p, FREEZE_HARD, false), 0);
    EXPECT_EQ(p.written, 2);
    // Nothing once a fatal reason is recorded.
    FreezeDumpPolicy q{};
    EXPECT_EQ(freeze_policy_decide(&q, FREEZE_HARD, true), 0);
    // Three failed dumps give the family up; each failure ends the episode.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(freeze_policy_decide(&q, FREEZE_SPIN, false), 1) << i;
        freeze_policy_record(&q, false);
    }
    EXPECT_EQ(q.failed, 3);
    EXPECT_EQ(freeze_policy_decide(&q, FREEZE_SPIN, false), 0);
    EXPECT_EQ(q.other_done, 1);

    char path[64];
    EXPECT_EQ(freeze_dump_path(path, sizeof path, "psx-runtime", 1700000000, 3), 1);
    EXPECT_STREQ(path, "psx_freeze_dump_psx-runtime_1700000000_3.json");
    EXPECT_EQ(freeze_dump_path(path, 20, "psx-runtime", 1700000000, 3), 0);
}

// One stop signal while the main thread runs guest code and never comes
// back to the host, or waits in the host for something that never comes:
// the watchdog has it end the program where it is, with the background
// overlay compile's process ended first (it leads a process group of its
// own, so nothing else would reach it). A main thread that came back to the
// host by the time the watchdog's signal reaches it takes its own way out
// instead.
TEST(FreezeWatchdogDeathTest, AStopSignalEndsARunStuckInTheGuestWithItsCompile) {
    enum class Away { Spins, Sleeps, BackInHost };
    const struct {
        const char* name;
        Away away;
        int code;
        const char* line;
    } cases[] = {
        {"stuck", Away::Spins, 0, "^kelvane: SIGINT \\(signal 2\\) ended the run\n$"},
        {"asleep_in_the_host", Away::Sleeps, 0, "^kelvane: SIGINT \\(signal 2\\) ended the run\n$"},
        {"back_in_host", Away::BackInHost, 7, "^$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir(std::string("stuck_") + c.name);
        auto run = [&] {
            in_dir_with_handlers(dir);
            host_install_quit_signals();
            overlay_autocompile_set_command("echo $$ > compile.pid; exec sleep 600", dir.string());
            if (!overlay_autocompile_start()) std::_Exit(3);
            while (read_file(dir / "compile.pid").find('\n') == std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            freeze_watchdog_reset_for_test();
            freeze_watchdog_start("psx-runtime");
            raise(SIGINT);
            if (c.away == Away::BackInHost) {
                // The watchdog's signal, as it arrives when the main thread
                // has just come back: the normal way out goes on.
                const FreezeHold back;
                pthread_kill(pthread_self(), SIGRTMIN + 4);
                std::exit(7);
            }
            if (c.away == Away::Sleeps) {
                // A wait in the host outside any hold that never ends: the
                // watchdog ends it 30 of its rounds after the stop; a full
                // ring of rounds says it let the run go on (status 9).
                while (heartbeat_rounds() < kFreezeRing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::_Exit(9);
            }
            // Guest code that never returns to the host (and charges no
            // cycles). The watchdog ends it after 30 of its rounds since the
            // stop in which this thread ran for 2 s: a full ring of rounds
            // with three times that run says it let the run go on (status 9).
            volatile uint64_t spins = 0;
            for (;;) {
                spins = spins + 1;
                if ((spins & 0xFFFF) == 0 && thread_run_ns() >= 3 * kFreezeStopRunNs &&
                    heartbeat_rounds() >= kFreezeRing)
                    std::_Exit(9);
            }
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(c.code), c.line);
        if (c.away != Away::BackInHost) {
            // The background work was stopped (the compile's state 0) before
            // the report was written, not only its children killed after.
            const auto f = json_fields(dir / kCrashReportPath, {"d['reason']", "d['exit_origin']",
                                                                 "d['overlay_loader']['autocompile']['state']"});
            EXPECT_EQ(f, (std::vector<std::string>{"signal_2", "sigint", "0"}));
        }
        const std::string pid = read_file(dir / "compile.pid");
        ASSERT_FALSE(pid.empty());
        EXPECT_TRUE(process_ends(static_cast<pid_t>(std::stol(pid)))) << pid;
    }
}

// No child the program started outlives it on the roads that leave without
// the exit hooks: a crash, and a second stop signal that ends the run at
// once. The child here is a plain one (not a compile, which the background
// stop ends on its own), in a process group of its own: a shell and the
// sleep it starts. Without its group's watcher (no descriptor was left for
// the watcher's pipe when it started), the program's own kill on the way
// out is what ends the sleep: by the program's end it is gone or dying of
// that kill, and one that is not fails the case at once. (With the watcher
// the group is ended once the program is gone: that end is waited for.)
// One that outlives the program is ended here, and no case is tried on
// top.
TEST(CrashReportDeathTest, NoChildOutlivesACrashOrAStopAtOnce) {
    const struct {
        const char* name;
        void (*end)();
    } roads[] = {
        {"crash",
         [] {
             volatile uintptr_t address = 0x10;
             *reinterpret_cast<volatile int*>(address) = 1;
         }},
        {"second_stop_signal",
         [] {
             host_install_quit_signals();
             raise(SIGINT);
             raise(SIGTERM);
             std::_Exit(5);  // not reached: the second signal ends the run
         }},
    };
    for (const auto& road : roads) {
        for (const bool watcher : {true, false}) {
            SCOPED_TRACE(std::string(road.name) + (watcher ? ", with its watcher" : ", without its watcher"));
            const fs::path dir = fresh_dir(std::string("child_") + road.name + (watcher ? "" : "_unwatched"));
            auto run = [&] {
                in_dir_with_handlers(dir);
                static ChildProcess child;
                ProcessOptions o;
                o.argv = {"/bin/sh", "-c",
                          "sleep 600 & echo \"$$ $!\" > child.pid.part; mv child.pid.part child.pid; wait"};
                o.output = ProcessOptions::Output::Null;
                if (!(watcher ? child.start(o) : test_child_start_without_watcher(child, o))) std::_Exit(3);
                while (read_file(dir / "child.pid").find('\n') == std::string::npos)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                road.end();
            };
            if (std::string(road.name) == "crash")
                EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGSEGV), "fatal signal SIGSEGV");
            else
                EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                            "^kelvane: SIGTERM \\(signal 15\\) ended the run\n$");
            std::istringstream in(read_file(dir / "child.pid"));
            pid_t shell = 0, sleeper = 0;
            ASSERT_TRUE(in >> shell >> sleeper) << read_file(dir / "child.pid");
            const bool ended = watcher ? process_ends(shell) && process_ends(sleeper)
                                       : ended_with_the_program(shell) && ended_with_the_program(sleeper);
            if (!ended) {
                ::kill(shell, SIGKILL);
                ::kill(sleeper, SIGKILL);
            }
            ASSERT_TRUE(ended) << "the child (pid " << shell << ") or the sleep it started (pid " << sleeper
                               << ") outlived the program";
        }
    }
}

TEST(FreezeWatchdogDeathTest, ARealFreezeOfTheMainThreadIsDumpedOnceWithStackSamples) {
    const fs::path dir = fresh_dir("freeze");
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0) std::_Exit(99);
            freeze_watchdog_reset_for_test();
            freeze_watchdog_start("psx-runtime");
            // The frame counter never moves while this thread spins: at its
            // twentieth round the watchdog calls it a hard freeze, and ten
            // rounds more write no second dump.
            const auto end = std::chrono::steady_clock::now() + kEventDeadline;
            volatile uint64_t spins = 0;
            while (heartbeat_rounds() < 30) {
                for (int i = 0; i < 0x10000; ++i) spins = spins + 1;
                if (std::chrono::steady_clock::now() > end) std::_Exit(3);
            }
            std::_Exit(freeze_policy().written == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    const auto dumps = files_like(dir, "psx_freeze_dump_psx-runtime_");
    ASSERT_EQ(dumps.size(), 1u);
    const auto f = json_fields(dumps[0], {"d['wedge_kind_name']", "len(d['main_stack'])>3",
                                          "any('test_host' in fr.get('module','') for fr in d['main_stack'])",
                                          "len(d['heartbeat_ring'])>=20"});
    EXPECT_EQ(f, (std::vector<std::string>{"hard_freeze", "True", "True", "True"}));
    const auto hb = json_fields(dir / "psx_freeze_heartbeat.json",
                                {"d['backend']", "d['automatic_freeze_dumps']", "d['fatal']"});
    EXPECT_EQ(hb, (std::vector<std::string>{"psx-runtime", "1", "None"}));
}

namespace {
// The roads out of the program while the watchdog is in the middle of a
// write, and what the handlers below see of them.
enum class EndRoad { Exit, SecondStopSignal, SecondStopSignalOnTheWatchdog, HaltOnTheWatchdog };
std::atomic<int> g_road{0};
std::atomic<long> g_writer_tid{0};  // the watchdog's thread, caught writing
std::atomic<long> g_ender_tid{0};   // the thread that ends the program
std::atomic<bool> g_end_begun{false};
std::atomic<bool> g_watchdog_came_round{false};

bool temporary_left(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp") != std::string::npos) return true;
    return false;
}

// The watchdog's write went past the file-size limit: it stays in the
// middle of it (its temporary there) until the end of the program waits
// for it (the ending thread sleeps), then the limit goes and the write
// ends. On the roads of the watchdog's own thread, it is that thread that
// ends the program here: a fatal halt, or a second stop signal sent to it.
void on_watchdog_write_cut(int) {
    g_writer_tid.store(static_cast<long>(syscall(SYS_gettid)));
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    if (static_cast<EndRoad>(g_road.load()) == EndRoad::HaltOnTheWatchdog) {
        setrlimit(RLIMIT_FSIZE, &none);
        crash_fatal_halt("a halt on the watchdog's thread");
    }
    if (static_cast<EndRoad>(g_road.load()) == EndRoad::SecondStopSignalOnTheWatchdog) {
        setrlimit(RLIMIT_FSIZE, &none);
        raise(SIGTERM);
        return;
    }
    while (!g_end_begun.load() || !thread_sleeps(g_ender_tid.load())) {
    }
    setrlimit(RLIMIT_FSIZE, &none);
}

// The first exit hook (registered last).
void end_begins() { g_end_begun.store(true); }

void on_watchdog_end_signal(int) { g_watchdog_came_round.store(true); }

// The exit hook that runs once the watchdog's end has run: no write of it
// is under way (3 otherwise), and none follows (4) while it goes round its
// loop: it is sent its stop road's signal after 30 rounds of a stop.
void after_the_watchdogs_end() {
    if (static_cast<EndRoad>(g_road.load()) == EndRoad::HaltOnTheWatchdog) _exit(0);
    if (temporary_left(".")) _exit(3);
    fs::remove("psx_freeze_heartbeat.json");
    struct sigaction sa {};
    sa.sa_handler = on_watchdog_end_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGRTMIN + 4, &sa, nullptr);
    platform_note_stop_signal(SIGINT);
    const auto end = std::chrono::steady_clock::now() + kEventDeadline;
    while (!g_watchdog_came_round.load()) {
        if (fs::exists("psx_freeze_heartbeat.json")) _exit(4);
        if (std::chrono::steady_clock::now() > end) _exit(6);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _exit(fs::exists("psx_freeze_heartbeat.json") ? 4 : 0);
}
}  // namespace

// The program ends while the watchdog is in the middle of a write: by its
// exit, by a second stop signal (which ends it at once) on the main thread
// or on the watchdog's, or by a fatal halt on the watchdog's thread. The end
// waits for the write under way (no temporary is left; the watchdog's own
// thread takes the signal once its write is done) and no write follows it;
// the watchdog's own thread never waits for itself (it would sleep in its
// own end).
TEST(FreezeWatchdogDeathTest, TheEndOfTheProgramWaitsForTheWatchdogsWriteAndEndsItsWrites) {
    const struct {
        const char* name;
        EndRoad road;
        const char* line;
    } cases[] = {
        {"exit", EndRoad::Exit, "^$"},
        {"second_stop_signal", EndRoad::SecondStopSignal, "^kelvane: SIGTERM \\(signal 15\\) ended the run\n$"},
        {"second_stop_signal_on_the_watchdog", EndRoad::SecondStopSignalOnTheWatchdog,
         "^kelvane: SIGTERM \\(signal 15\\) ended the run\n$"},
        {"halt_on_the_watchdog", EndRoad::HaltOnTheWatchdog, "^FATAL: a halt on the watchdog's thread\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir(std::string("end_writes_") + c.name);
        auto run = [&] {
            if (chdir(dir.c_str()) != 0) std::_Exit(99);
            g_road.store(static_cast<int>(c.road));
            g_ender_tid.store(static_cast<long>(syscall(SYS_gettid)));
            freeze_watchdog_reset_for_test();
            std::atexit(after_the_watchdogs_end);
            freeze_watchdog_start("psx-runtime");
            std::atexit(end_begins);
            const auto end = std::chrono::steady_clock::now() + kEventDeadline;
            while (!fs::exists("psx_freeze_heartbeat.json"))
                if (std::chrono::steady_clock::now() > end) std::_Exit(7);
            struct sigaction sa {};
            sa.sa_handler = on_watchdog_write_cut;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGXFSZ, &sa, nullptr);
            const rlimit cut{512, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &cut);
            if (c.road == EndRoad::HaltOnTheWatchdog) {
                // The halt's thread must not sleep in its own end.
                while (!g_end_begun.load() || !g_writer_tid.load() || !thread_sleeps(g_writer_tid.load()))
                    if (std::chrono::steady_clock::now() > end) std::_Exit(7);
                std::_Exit(5);
            }
            if (c.road == EndRoad::SecondStopSignalOnTheWatchdog) {
                host_install_quit_signals();
                raise(SIGINT);
                while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::_Exit(7);
            }
            while (!g_writer_tid.load())
                if (std::chrono::steady_clock::now() > end) std::_Exit(7);
            if (c.road == EndRoad::Exit) std::exit(0);
            host_install_quit_signals();
            raise(SIGINT);
            g_end_begun.store(true);
            raise(SIGTERM);
            std::_Exit(8);  // not reached: the second signal ends the program
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), c.line);
        // A halt on the watchdog's own thread ends the program in the middle
        // of that write: its temporary is for the next start to remove.
        if (c.road != EndRoad::HaltOnTheWatchdog) {
            EXPECT_FALSE(temporary_left(dir));
        }
    }
}

// An instruction the interpreter cannot run, met after one it ran, ends the
// run; the report names it with the run that reached it.
TEST(CrashReportDeathTest, TheReportNamesTheInstructionTheInterpreterCouldNotRun) {
    const fs::path dir = fresh_dir("unsupported");
    EXPECT_EXIT(
        {
            in_dir_with_handlers(dir);
            // Code the guest wrote itself: the interpreter's to run.
            mem_write32(0x80100000u, 0x24020001u);  // addiu v0, zero, 1
            mem_write32(0x80100004u, 0xFC000000u);  // no such primary opcode
            CpuContext ctx{};
            ctx.gpr[31] = 0x80104000u;
            ctx.gpr[29] = 0x801FFF00u;
            dispatch_fallback(&ctx, 0x80100000u, 0);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(1), "interpreter abort");
    const auto f = json_fields(dir / kCrashReportPath,
                               {"d['interp_unsupported']['midblock_count']", "d['interp_unsupported']['pc']",
                                "d['interp_unsupported']['insn']", "d['interp_unsupported']['reason']",
                                "d['interp_unsupported']['block_entry']", "d['interp_unsupported']['entry_ra']",
                                "d['interp_unsupported']['entry_sp']", "d['interp_unsupported']['insns_into_block']"});
    EXPECT_EQ(f, (std::vector<std::string>{"1", "0x80100004", "0xFC000000", "primary opcode", "0x80100000",
                                           "0x80104000", "0x801FFF00", "1"}));
}

// A runaway self-call trips the dispatcher's recursion guard; the report
// names the function it was asked to run then.
TEST(CrashReportDeathTest, TheReportNamesTheFunctionAtWhichTheRecursionGuardTripped) {
    const fs::path dir = fresh_dir("recursion");
    EXPECT_EXIT(
        {
            in_dir_with_handlers(dir);
            CpuContext ctx{};
            dispatch_set_depth(interp_recursion_limit() + 1);
            dispatch_fallback(&ctx, 0x80123450u, 0);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(1), "recursion guard tripped");
    const auto f = json_fields(dir / kCrashReportPath, {"d['recursion_func']"});
    EXPECT_EQ(f, (std::vector<std::string>{"0x80123450"}));
}
