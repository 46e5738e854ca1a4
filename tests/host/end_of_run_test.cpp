// How the running program ends when it is told to from outside: a fault
// signal another process sends ends it by that signal, as a fault does;
// stop signals at any moment of its way out leave its exit trace whole (or,
// where the run never returned, absent), never half-written.
#include <gtest/gtest.h>

#include "test_files.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "debug/json_check.h"
#include "deadline.h"
#include "platform/process.h"
#include "test_child.h"

namespace fs = std::filesystem;

namespace {

// A player's folder with the program, the BIOS and the demo.
fs::path place_demo(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("kelvane_end_of_run_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    place_program_and_bios(dir, KELVANE_RUNTIME, KELVANE_GUEST_BIOS);
    link_demo_files(dir, KELVANE_DEMO_TOML);
    write_file(dir / "game.toml", read_file(KELVANE_DEMO_TOML));
    return dir;
}

// A moment of the program's way out, told by what its folder shows: a name
// beginning with `prefix` created (IN_CREATE) or moved into place
// (IN_MOVED_TO). An empty prefix is the moment the first signal was sent.
struct Moment {
    std::string prefix;
    uint32_t mask = 0;
};

struct EndedRun {
    ProcessExit exit;
    bool ready = false;   // the run was under way when the first signal went
    bool second = false;  // the second signal was sent at its moment
    std::string output;
};

// Runs the program in `dir` until `ready` holds for its output, sends
// `first` (or has `send_first` send it), then `second` (0: none) at
// `moment`, and waits for its end. A
// run that misses an event by the deadline, or shows `went_on` in its
// output once the first signal went, is killed, and its output says so.
EndedRun run_and_end(const fs::path& dir, std::vector<std::pair<std::string, std::string>> env,
                     const std::function<bool(const std::string&)>& ready, int first, int second = 0,
                     const Moment& moment = {},
                     const std::function<bool(const std::string&)>& went_on = {},
                     const std::function<void(pid_t)>& send_first = {}) {
    EndedRun r;
    ChildProcess child;
    if (!child.start(test_child_options({(dir / "psx-runtime").string(), "--headless"}, dir, std::move(env)))) {
        r.output = "[test: the program did not start]\n";
        return r;
    }
    std::mutex lock;
    std::string output;
    auto text = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return output;
    };
    std::thread reader([&] {
        OutputLines lines(child);
        for (std::string line; lines.next(line);) {
            std::lock_guard<std::mutex> hold(lock);
            output += line + "\n";
        }
    });
    std::string note;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + kEventDeadline;
    while (!(r.ready = ready(text())) && std::chrono::steady_clock::now() < until)
        if ((ended = child.wait_for(50, &r.exit))) break;
    if (!ended && !r.ready) note = "[test: the run was not under way within the deadline]\n";
    if (!ended && r.ready) {
        // Watched from before the first signal: no moment is missed.
        const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (events >= 0 && moment.mask) ::inotify_add_watch(events, dir.c_str(), moment.mask);
        if (send_first)
            send_first(child.pid());
        else
            ::kill(child.pid(), first);
        if (second && moment.prefix.empty()) {
            ::kill(child.pid(), second);
            r.second = true;
        }
        const auto end_by = std::chrono::steady_clock::now() + kEventDeadline;
        const size_t before = text().size();
        while (!ended && note.empty()) {
            if (second && !r.second && events >= 0) {
                pollfd p{events, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) {
                    alignas(inotify_event) char buf[4096];
                    const ssize_t n = ::read(events, buf, sizeof buf);
                    for (ssize_t at = 0; at < n && !r.second;) {
                        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                        if (e->len && std::strncmp(e->name, moment.prefix.c_str(), moment.prefix.size()) == 0) {
                            ::kill(child.pid(), second);
                            r.second = true;
                        }
                        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    }
                }
                ended = child.wait_for(0, &r.exit);
            } else {
                ended = child.wait_for(50, &r.exit);
            }
            if (ended) break;
            if (went_on && went_on(text().substr(before)))
                note = "[test: the program went on after the signal; killed]\n";
            else if (std::chrono::steady_clock::now() > end_by)
                note = "[test: no end within the deadline of the signal; killed]\n";
        }
        if (events >= 0) ::close(events);
    }
    if (!ended) {
        child.kill_group(SIGKILL);
        r.exit = child.wait();
    }
    reader.join();
    r.output = output + note;
    return r;
}

bool under_way(const std::string& output) { return has(output, "kelvane runtime: executing from PC="); }

// The names in `dir` a write left behind: its temporaries.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
        if (has(e.path().filename().string(), ".tmp")) left.push_back(e.path().filename().string());
    return left;
}

// Whether the file parses as one JSON object with the member `key`.
bool whole_json(const fs::path& file, const std::string& key, std::string* why) {
    json::Value v;
    if (!json::parse(read_file(file), v, why)) return false;
    if (v.kind == json::Value::Object && v.get(key)) return true;
    *why = "no \"" + key + "\" in it";
    return false;
}

// The watchdog's rounds the heartbeat in `dir` shows from wall-clock
// seconds after `since` on, and whether the frame count moved over them.
struct Rounds {
    int count = 0;
    bool frames_moved = false;
};
Rounds heartbeat_rounds_after(const fs::path& dir, time_t since) {
    const std::string text = read_file(dir / "psx_freeze_heartbeat.json");
    static const std::string kEntry = "{\"wall\": ", kFrame = ", \"frame\": ";
    Rounds r;
    long long first = -1;
    for (size_t at = text.find(kEntry); at != std::string::npos; at = text.find(kEntry, at + 1)) {
        if (std::strtoll(text.c_str() + at + kEntry.size(), nullptr, 10) <= since) continue;
        ++r.count;
        const size_t f = text.find(kFrame, at);
        const long long frame = f == std::string::npos ? -1 : std::strtoll(text.c_str() + f + kFrame.size(), nullptr, 10);
        if (first < 0) first = frame;
        r.frames_moved |= frame != first;
    }
    return r;
}

// The thread of process `pid` that has run longest (its CPU time): the
// one that runs the game, once the game has run a while. 0 when none.
pid_t busiest_thread(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    pid_t busiest = 0;
    unsigned long long most = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tasks, ec)) {
        const std::string stat = read_file(e.path() / "stat");
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        // After the name: the state (field 3) ... utime (14) and stime (15).
        std::istringstream in(stat.substr(name_end + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 13 && in >> field; ++i) {
        }
        if (!(in >> utime >> stime)) continue;
        if (utime + stime >= most) {
            most = utime + stime;
            busiest = static_cast<pid_t>(std::stol(e.path().filename().string()));
        }
    }
    return busiest;
}

// Holds the thread that runs the game stopped while the program's other
// threads run, as a busy machine holds it back, sends `sig` to the program,
// and lets the thread go on once the watchdog has run 40 rounds since
// (longer than it waits for a run stuck in the game's code): the thread had
// no time to come back to the host. `note` says what failed.
void send_to_a_held_back_game(pid_t pid, int sig, const fs::path& dir, std::string* note) {
    const pid_t game = busiest_thread(pid);
    if (game <= 0 || ::ptrace(PTRACE_SEIZE, game, nullptr, nullptr) != 0) {
        *note = std::string("[test: cannot trace the game's thread: ") + std::strerror(errno) + "]\n";
        ::kill(pid, sig);
        return;
    }
    ::ptrace(PTRACE_INTERRUPT, game, nullptr, nullptr);
    for (int status = 0;;) {
        if (::waitpid(game, &status, __WALL) != game || !WIFSTOPPED(status)) {
            *note = "[test: the program ended while its game's thread was held]\n";
            return;
        }
        if ((status >> 16) == PTRACE_EVENT_STOP) break;
        // A signal on its way to the thread goes on to it, and the hold
        // is asked again.
        ::ptrace(PTRACE_CONT, game, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(WSTOPSIG(status))));
        ::ptrace(PTRACE_INTERRUPT, game, nullptr, nullptr);
    }
    const time_t sent = std::time(nullptr);
    ::kill(pid, sig);
    const auto until = std::chrono::steady_clock::now() + kEventDeadline;
    Rounds rounds;
    while ((rounds = heartbeat_rounds_after(dir, sent)).count < 40 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (rounds.count < 40)
        *note = "[test: the watchdog ran no 40 rounds while the game's thread was held]\n";
    else if (rounds.frames_moved)
        *note = "[test: the game went on while its thread was held: the wrong thread was held]\n";
    ::ptrace(PTRACE_DETACH, game, nullptr, nullptr);
}

// The state letter of thread `tid` of process `pid` ('?' when unreadable).
char thread_state(pid_t pid, pid_t tid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    const size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// As a busy machine holds a game back: the thread that runs the game shares
// one processor, at the lowest share the scheduler has, with eight threads
// of this test that spin there, so it stays runnable but gets (next to) no
// time. Once its frames have stood still for ten of the watchdog's rounds,
// `sig` goes to the program; the threads stop once the watchdog has run 40
// rounds since (longer than it waits for a run stuck in the game's code)
// with the game's thread seen runnable and its frames still. `note` says
// what failed.
void send_to_a_starved_game(pid_t pid, int sig, const fs::path& dir, std::string* note) {
    const pid_t game = busiest_thread(pid);
    cpu_set_t all;
    CPU_ZERO(&all);
    int cpu = -1;
    if (game > 0 && ::sched_getaffinity(game, sizeof all, &all) == 0)
        for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i)
            if (CPU_ISSET(i, &all)) cpu = i;
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0) CPU_SET(cpu, &one);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; cpu >= 0 && i < 8; ++i)
        busy.emplace_back([&] {
            ::sched_setaffinity(0, sizeof one, &one);
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    const sched_param lowest{};
    if (cpu < 0 || ::sched_setscheduler(game, SCHED_IDLE, &lowest) != 0 ||
        ::sched_setaffinity(game, sizeof one, &one) != 0) {
        *note = std::string("[test: cannot hold the game's thread back: ") + std::strerror(errno) + "]\n";
        ::kill(pid, sig);
    } else {
        const auto until = std::chrono::steady_clock::now() + kEventDeadline;
        // Held once its frames stand still (it may finish a slice first).
        time_t since = std::time(nullptr);
        Rounds rounds;
        while (std::chrono::steady_clock::now() < until && thread_state(pid, game) != '?') {
            rounds = heartbeat_rounds_after(dir, since);
            if (rounds.frames_moved) since = std::time(nullptr);
            if (!rounds.frames_moved && rounds.count >= 10) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const time_t sent = std::time(nullptr);
        ::kill(pid, sig);
        bool runnable = false;
        bool ended = false;
        while ((rounds = heartbeat_rounds_after(dir, sent)).count < 40 && std::chrono::steady_clock::now() < until) {
            const char state = thread_state(pid, game);
            runnable |= state == 'R';
            // (Gone, or the program a zombie: its threads show as such.)
            if ((ended = state == '?' || state == 'Z' || state == 'X')) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (ended)
            *note = "[test: the program ended while its game's thread was held back]\n";
        else if (rounds.count < 40)
            *note = "[test: the watchdog ran no 40 rounds while the game's thread was held back]\n";
        else if (rounds.frames_moved)
            *note = "[test: the game went on while its thread was held back]\n";
        else if (!runnable)
            *note = "[test: the game's thread was never seen runnable while held back]\n";
    }
    stop.store(true);
    for (auto& t : busy) t.join();
    ::sched_setaffinity(game, sizeof all, &all);
}

}  // namespace

// A stop signal to a game that goes on normally, while its main thread is
// kept from running for longer than the watchdog waits for a run stuck in
// the game's code: by a busy machine (runnable, with no processor to run
// on) or by a tracer. The game was not stuck (it made no progress at all),
// so it is left to reach its next frame and leaves the normal way, with its
// exit trace.
TEST(EndOfRun, AStopSignalToAGameABusyMachineHoldsBackLeavesTheNormalWay) {
    const struct {
        const char* name;
        void (*send)(pid_t, int, const fs::path&, std::string*);
    } holds[] = {
        {"starved", send_to_a_starved_game},
        {"traced", send_to_a_held_back_game},
    };
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.name);
        const fs::path dir = place_demo(std::string("held_back_") + hold.name);
        std::string note;
        const EndedRun r = run_and_end(
            dir, {{"PSX_FPS_TELEMETRY", "1"}}, [](const std::string& out) { return has(out, "[FPS] game:"); },
            SIGINT, 0, {}, {}, [&](pid_t pid) { hold.send(pid, SIGINT, dir, &note); });
        ASSERT_TRUE(r.ready) << r.output;
        ASSERT_EQ(note, "") << r.output;
        EXPECT_EQ(r.exit.signal, 0) << r.output;
        EXPECT_EQ(r.exit.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: SIGINT (signal 2) ended the run\n")) << r.output;
        std::string why;
        EXPECT_TRUE(whole_json(dir / "psx_cps_exit_trace.json", "final_pc", &why)) << why << "\n" << r.output;
        EXPECT_TRUE(has(read_file(dir / "psx_last_run_report.json"), "\"exit_origin\": \"sigint\""));
    }
}

// A fault signal sent to the running program with kill(2) ends it as a real
// fault does: the line and the report, its children ended, then the
// signal's own end (a handler that returned would leave the game running:
// nothing faults again). The compile step the game's code starts in the
// background is the child; that it runs is the sign that the game's code
// runs.
TEST(EndOfRun, AFaultSignalSentFromOutsideEndsTheRunByThatSignal) {
    for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        const std::string name = sigabbrev_np(sig);
        SCOPED_TRACE(name);
        const fs::path dir = place_demo("sent_" + name);
        const fs::path pid_file = dir / "compile.pid";
        const std::string compile = "echo $$ > '" + pid_file.string() + ".part' && mv '" + pid_file.string() +
                                    ".part' '" + pid_file.string() + "'; exec sleep 600";
        // Frames that go on being counted after the signal's line: the game
        // runs on (a few readouts: the report is written meanwhile).
        const auto frames_after_the_line = [](const std::string& since) {
            const size_t line = since.find("kelvane: fatal signal ");
            if (line == std::string::npos) return false;
            int readouts = 0;
            for (size_t at = since.find("[FPS] game:", line); at != std::string::npos; at = since.find("[FPS] game:", at + 1))
                ++readouts;
            return readouts >= 3;
        };
        const EndedRun r = run_and_end(
            dir, {{"PSX_OVERLAY_AUTOCOMPILE_CMD", compile}, {"PSX_FPS_TELEMETRY", "1"}},
            [&](const std::string&) { return fs::exists(pid_file); }, sig, 0, {}, frames_after_the_line);
        ASSERT_TRUE(r.ready) << r.output;
        EXPECT_EQ(r.exit.signal, sig) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: fatal signal SIG" + name + " (" + std::to_string(sig) +
                                      ") sent by process " + std::to_string(::getpid()) + "; crash report: " + (dir / "psx_last_run_report.json").string() + "\n"))
            << r.output;
        std::string why;
        EXPECT_TRUE(whole_json(dir / "psx_last_run_report.json", "seh", &why)) << why;
        EXPECT_TRUE(has(read_file(dir / "psx_last_run_report.json"), "\"reason\": \"seh\""));
        // No child outlives the program.
        const std::string pid = read_file(pid_file);
        ASSERT_FALSE(pid.empty());
        EXPECT_TRUE(process_ends(std::stoi(pid))) << "the compile step (pid " << pid << ") outlived the program";
    }
}

// Stop signals at any moment of the way out: the first asks the run to end,
// a second at the moment named ends the program at once. The exit trace is
// whole JSON wherever it was written (the run returned before the second
// came), the run report too, and no write of the program is left half
// (a temporary). A second that comes before the run returned leaves no
// trace at all.
TEST(EndOfRun, ASecondStopSignalAtAnyMomentOfTheWayOutLeavesTheFilesWhole) {
    const struct {
        const char* name;
        int first, second;
        Moment moment;
        bool trace;  // the exit trace is there
    } cases[] = {
        {"second_at_once", SIGINT, SIGTERM, {}, false},
        {"while_the_exit_trace_is_written", SIGINT, SIGTERM, {"psx_cps_exit_trace.json.tmp.", IN_CREATE}, true},
        {"once_the_exit_trace_is_in_place", SIGTERM, SIGHUP, {"psx_cps_exit_trace.json", IN_MOVED_TO}, true},
        {"while_the_run_report_is_written", SIGHUP, SIGINT, {"psx_last_run_report.json.tmp.", IN_CREATE}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = place_demo(c.name);
        const EndedRun r = run_and_end(dir, {}, under_way, c.first, c.second, c.moment);
        ASSERT_TRUE(r.ready) << r.output;
        EXPECT_TRUE(r.second) << r.output;
        EXPECT_EQ(r.exit.signal, 0) << r.output;
        EXPECT_EQ(r.exit.code, 0) << r.output;
        const fs::path trace = dir / "psx_cps_exit_trace.json";
        std::string why;
        if (c.trace || fs::exists(trace)) {
            EXPECT_TRUE(whole_json(trace, "final_pc", &why)) << why << "\n" << r.output;
        }
        EXPECT_TRUE(whole_json(dir / "psx_last_run_report.json", "native_stack", &why)) << why << "\n" << r.output;
        EXPECT_EQ(temporaries(dir), std::vector<std::string>{}) << r.output;
    }
}
