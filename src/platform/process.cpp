#include "platform/process.h"

#include "platform/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <mutex>

extern char** environ;

namespace {

// After the leader has gone (or was killed), what is left writing into the
// pipe has been killed with it; anything still holding the pipe escaped the
// group and is not waited for longer than this.
constexpr int kDrainGraceMs = 2000;

bool is_executable_file(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Resolves argv[0] as the shell would, but without one. Empty on failure,
// with errno-style text in *why.
std::string resolve_program(const std::string& prog, const char* path_var, std::string* why) {
    if (prog.empty()) {
        *why = "empty program name";
        return {};
    }
    if (prog.find('/') != std::string::npos) {
        std::string p = prog;
        if (p[0] != '/') {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) {
                *why = std::strerror(errno);
                return {};
            }
            std::string abs = cwd;
            abs += '/';
            abs += p;
            p.swap(abs);
        }
        if (!is_executable_file(p)) {
            *why = std::strerror(errno ? errno : ENOENT);
            return {};
        }
        return p;
    }
    const std::string_view dirs = path_var ? path_var : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t colon = dirs.find(':', start);
        const std::string_view dir = dirs.substr(start, colon == std::string_view::npos ? dirs.npos : colon - start);
        // An empty PATH entry means the current directory.
        std::string cand(dir.empty() ? std::string_view(".") : dir);
        cand += '/';
        cand += prog;
        if (is_executable_file(cand)) return cand;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    *why = "not found on PATH";
    return {};
}

std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& extra,
                                   const std::vector<std::string>& drop_prefixes) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        const size_t klen = eq ? size_t(eq - *e) : std::strlen(*e);
        bool overridden = false;
        for (const std::string& prefix : drop_prefixes)
            if (klen >= prefix.size() && std::memcmp(prefix.data(), *e, prefix.size()) == 0) overridden = true;
        for (const auto& kv : extra) {
            if (kv.first.size() == klen && std::memcmp(kv.first.data(), *e, klen) == 0) {
                overridden = true;
                break;
            }
        }
        if (!overridden) out.emplace_back(*e);
    }
    for (const auto& kv : extra) out.push_back(kv.first + "=" + kv.second);
    return out;
}

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// The groups of the children alive now. A slot is taken at the start and
// given back before the reap, while the leader's pid still holds the group
// id, so a kill from the table never reaches a group id used again. More
// children than slots at once go untracked (their objects still end them).
constexpr int kChildSlots = 64;
std::atomic<pid_t> g_child_groups[kChildSlots];
std::atomic<bool> g_child_groups_ended{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from signal handlers");

void track_group(pid_t pgid) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(platform_kill_child_groups); });
    for (auto& slot : g_child_groups) {
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, pgid)) return;
    }
}

void untrack_group(pid_t pgid) {
    for (auto& slot : g_child_groups) {
        pid_t mine = pgid;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}


// What the forked child needs, all made before the fork: between fork and
// exec only async-signal-safe calls run (other threads may hold locks).
struct SpawnPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    bool stdin_null = true;
    ProcessOptions::Output output = ProcessOptions::Output::MergedPipe;
    int pipe_w = -1;
    int report_w = -1;
    const char* cwd = nullptr;
    int nice = 0;
    bool death_signal = true;
    pid_t parent = -1;
};

struct SpawnFailure {
    enum Step : int { Chdir = 1, Exec = 2 };
    int step;
    int err;
};

[[noreturn]] void child_fail(const SpawnPlan& p, int step) {
    const SpawnFailure f{step, errno};
    ssize_t n;
    do {
        n = write(p.report_w, &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    _exit(127);
}

// Every signal back to its default action, for a child about to exec: a
// signal ignored here would stay ignored in the program run. Through the
// system call itself, as the C library refuses to touch the two signals it
// keeps for its own threads, which a parent may have left ignored (make
// runs its commands so).
void reset_signal_actions() {
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
}

// Every descriptor from 3 up but `keep` is closed.
void close_others(int keep) {
    if (keep < 0) keep = 2;
    if (keep > 3) close_range(3, unsigned(keep) - 1, 0);
    close_range(unsigned(keep) + 1, ~0U, 0);
}

[[noreturn]] void child_main(const SpawnPlan& p) {
    // Its own process group, so the child and all it starts can be killed
    // at once.
    setpgid(0, 0);
    if (p.death_signal) {
        // Ends with the program however the program ends; a parent gone
        // before this line ran is seen by the parent the child now has.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != p.parent) _exit(127);
    } else {
        // Not tied to the thread that forked (a fork handler may have).
        prctl(PR_SET_PDEATHSIG, 0);
    }
    // Plain signal state, whatever handlers this process uses (the mask,
    // all blocked around the fork, is cleared just before the exec).
    reset_signal_actions();
    if (p.stdin_null) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd >= 0 && fd != 0) {
            dup2(fd, 0);
            close(fd);
        }
    }
    switch (p.output) {
        case ProcessOptions::Output::MergedPipe:
            dup2(p.pipe_w, 1);
            dup2(p.pipe_w, 2);
            break;
        case ProcessOptions::Output::StdoutPipe: dup2(p.pipe_w, 1); break;
        case ProcessOptions::Output::Inherit: break;
        case ProcessOptions::Output::Null: {
            const int fd = open("/dev/null", O_WRONLY);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                if (fd > 2) close(fd);
            }
            break;
        }
    }
    if (p.nice > 0) {
        // The child's own priority; the thread that forked keeps its own.
        errno = 0;
        const int base = getpriority(PRIO_PROCESS, 0);
        if (errno == 0) setpriority(PRIO_PROCESS, 0, std::min(19, base + p.nice));
    }
    if (p.cwd && chdir(p.cwd) != 0) child_fail(p, SpawnFailure::Chdir);
    // Descriptors the caller opened without close-on-exec stay out of the
    // child: a stray copy of another pipe would keep that pipe from ending.
    close_others(p.report_w);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(p.program, p.argv, p.envp);
    child_fail(p, SpawnFailure::Exec);
}

// A small shell in the child's group that waits for this process to be
// gone (the end of `life`) and then kills the whole group: the
// parent-death signal reaches only the child itself, not what it started.
// A shell, not a copy of this process, so no memory is held meanwhile.
pid_t start_watcher(pid_t group, int life_r, pid_t parent) {
    static const char* const kArgv0 = "/bin/sh";
    static const char* const kScript = "read -r _; kill -s KILL -- \"-$0\"";
    char number[24];
    std::snprintf(number, sizeof number, "%d", int(group));
    char* const argv[] = {const_cast<char*>(kArgv0), const_cast<char*>("-c"), const_cast<char*>(kScript), number,
                          nullptr};
    char* const envp[] = {nullptr};
    const pid_t w = fork();
    if (w != 0) {
        if (w > 0) setpgid(w, group);
        return w;
    }
    if (setpgid(0, group) != 0) setpgid(0, 0);
    // This one has to outlive the parent: no parent-death signal, whatever
    // a fork handler set.
    prctl(PR_SET_PDEATHSIG, 0);
    // Gone already: the group goes now.
    if (getppid() != parent) {
        kill(-group, SIGKILL);
        _exit(0);
    }
    reset_signal_actions();
    dup2(life_r, 0);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
    }
    close_others(-1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(kArgv0, argv, envp);
    // No shell: the watch is kept by this copy instead.
    char byte;
    while (read(0, &byte, 1) != 0 && errno == EINTR) {
    }
    kill(-group, SIGKILL);
    _exit(0);
}

void reap(pid_t pid) {
    if (pid <= 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

ChildProcess::~ChildProcess() {
    close_output();
    if (running()) {
        kill_group();
        wait();
    }
}

bool ChildProcess::running() const {
    std::lock_guard<std::mutex> lk(mu_);
    return !reaped_;
}

bool ChildProcess::start(const ProcessOptions& opts, std::string* error) {
    if (opts.argv.empty()) {
        set_error(error, "no program given");
        return false;
    }
    return spawn(opts.argv, opts, error);
}

bool ChildProcess::start_shell(const std::string& command_line, const ProcessOptions& opts, std::string* error) {
    return spawn({"/bin/sh", "-c", command_line}, opts, error);
}

bool ChildProcess::spawn(const std::vector<std::string>& argv, const ProcessOptions& opts, std::string* error) {
    if (running()) {
        set_error(error, "a child is already running");
        return false;
    }
    close_output();
    for (const auto& kv : opts.env) {
        if (kv.first.empty() || kv.first.find('=') != std::string::npos) {
            set_error(error, "invalid environment variable name \"" + kv.first + "\"");
            return false;
        }
    }

    const char* path_var = std::getenv("PATH");
    for (const auto& kv : opts.env)
        if (kv.first == "PATH") path_var = kv.second.c_str();
    std::string why;
    const std::string program = resolve_program(argv[0], path_var, &why);
    if (program.empty()) {
        set_error(error, "cannot start \"" + argv[0] + "\": " + why);
        return false;
    }

    std::vector<std::string> env_strings = build_env(opts.env, opts.env_drop_prefixes);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    const bool want_pipe =
        opts.output == ProcessOptions::Output::MergedPipe || opts.output == ProcessOptions::Output::StdoutPipe;
    int fds[2] = {-1, -1};
    if (want_pipe && pipe2(fds, O_CLOEXEC) != 0) {
        set_error(error, std::string("cannot create pipe: ") + std::strerror(errno));
        return false;
    }
    // The child tells a failed start (its step and errno) through this pipe;
    // a successful exec closes it.
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        set_error(error, std::string("cannot create pipe: ") + std::strerror(errno));
        for (int fd : fds)
            if (fd >= 0) close(fd);
        return false;
    }
    // The watcher's line to this process: its end of the pipe sees the end
    // of the file when this process is gone, however it went.
    int life[2] = {-1, -1};
    if (opts.ends_with_parent && pipe2(life, O_CLOEXEC) != 0) life[0] = life[1] = -1;

    SpawnPlan plan;
    plan.program = program.c_str();
    plan.argv = argp.data();
    plan.envp = envp.data();
    plan.stdin_null = !opts.inherit_stdin;
    plan.output = opts.output;
    plan.pipe_w = fds[1];
    plan.report_w = report[1];
    plan.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    plan.nice = opts.nice;
    // The parent-death signal comes when the thread that forked ends, not
    // the process: only the main thread, whose end is the program's, sets
    // it. Whatever thread starts the child, the watcher ends its group when
    // the process is gone.
    plan.death_signal = opts.ends_with_parent && gettid() == getpid();
    plan.parent = getpid();

    pid_t pid = -1, watcher = -1;
    int fork_errno = 0;
    {
        // No signal handler of this process may run in the child before
        // its own are put back to the defaults.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pid = fork();
        if (pid == 0) child_main(plan);  // never returns
        if (pid < 0) fork_errno = errno;
        if (pid > 0) {
            // Both sides set the group, so it exists whichever runs first.
            setpgid(pid, pid);
            if (life[0] >= 0) watcher = start_watcher(pid, life[0], plan.parent);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (fds[1] >= 0) close(fds[1]);
    close(report[1]);
    if (life[0] >= 0) close(life[0]);
    int rc = fork_errno;
    const char* step = "";
    if (pid > 0) {
        SpawnFailure f{};
        ssize_t n;
        while ((n = read(report[0], &f, sizeof f)) < 0 && errno == EINTR) {
        }
        if (n == ssize_t(sizeof f)) {
            rc = f.err;
            step = f.step == SpawnFailure::Chdir ? "chdir" : "exec";
        }
    }
    close(report[0]);
    if (rc != 0) {
        if (pid > 0) {
            // Nothing of the child is left: the watcher goes first, then the
            // child that never ran.
            if (life[1] >= 0) close(life[1]);
            life[1] = -1;
            reap(watcher);
            reap(pid);
        }
        if (life[1] >= 0) close(life[1]);
        if (fds[0] >= 0) close(fds[0]);
        std::string text = "cannot start \"" + argv[0] + "\": " + std::strerror(rc);
        if (!opts.cwd.empty() && (rc == ENOENT || std::strcmp(step, "chdir") == 0))
            text += " (working directory \"" + opts.cwd + "\")";
        set_error(error, text);
        return false;
    }

    {
        std::lock_guard<std::mutex> lk(mu_);
        pid_ = pid;
        watcher_ = watcher;
        life_fd_ = life[1];
        reaped_ = false;
        track_group(pid);
    }
    out_fd_ = fds[0];
    max_line_ = opts.max_line ? opts.max_line : 1;
    cur_.clear();
    cur_started_ = false;
    chunk_len_ = chunk_pos_ = 0;
    return true;
}

long ChildProcess::fill_chunk() {
    if (out_fd_ < 0) return 0;
    for (;;) {
        const ssize_t n = read(out_fd_, chunk_, sizeof chunk_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        chunk_len_ = size_t(n);
        chunk_pos_ = 0;
        return long(n);
    }
}

bool ChildProcess::take_line(std::string& line) {
    while (chunk_pos_ < chunk_len_) {
        const char c = chunk_[chunk_pos_++];
        if (c == '\n') {
            line.swap(cur_);
            cur_.clear();
            cur_started_ = false;
            return true;
        }
        cur_started_ = true;
        if (c == '\r') continue;
        if (cur_.size() < max_line_) cur_.push_back(c);
    }
    return false;
}

bool ChildProcess::take_partial(std::string& line) {
    if (!cur_started_) return false;
    line.swap(cur_);
    cur_.clear();
    cur_started_ = false;
    return true;
}

bool ChildProcess::read_line(std::string& line) {
    for (;;) {
        if (take_line(line)) return true;
        if (fill_chunk() == 0) {
            close_output();
            return take_partial(line);
        }
    }
}

void ChildProcess::close_output() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
    chunk_len_ = chunk_pos_ = 0;
}

void ChildProcess::kill_group(int sig) {
    std::lock_guard<std::mutex> lk(mu_);
    // Only before the reap: until then the leader's pid keeps the group id
    // from being reused by an unrelated process.
    if (!reaped_ && pid_ > 0) kill(-pid_, sig);
}

bool ChildProcess::leader_exited_nowait() {
    siginfo_t info{};
    for (;;) {
        if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid_;
        if (errno != EINTR) return true;  // nothing to wait for: treat as gone
    }
}

ProcessExit ChildProcess::wait() {
    ProcessExit ex;
    if (!running()) return ex;
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lk(mu_);
    // Leftovers in the group go with the leader (the watcher too).
    kill(-pid_, SIGKILL);
    untrack_group(pid_);
    end_watch(false);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (r == pid_) {
        if (WIFEXITED(status)) {
            ex.code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            ex.signal = WTERMSIG(status);
            ex.code = 128 + ex.signal;
        }
    }
    return ex;
}

bool ChildProcess::wait_for(int timeout_ms, ProcessExit* exit) {
    if (!running()) {
        if (exit) *exit = ProcessExit{};
        return true;
    }
    const uint64_t deadline = platform_ticks_ms() + uint64_t(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        if (leader_exited_nowait()) {
            ProcessExit ex = wait();
            if (exit) *exit = ex;
            return true;
        }
        if (platform_ticks_ms() >= deadline) return false;
        platform_sleep_ms(5);
    }
}

void ChildProcess::end_watch(bool quietly) {
    // Killed before its pipe closes, a watcher leaves the group alone.
    if (quietly && watcher_ > 0) kill(watcher_, SIGKILL);
    if (life_fd_ >= 0) close(life_fd_);
    life_fd_ = -1;
    reap(watcher_);
    watcher_ = -1;
}

void ChildProcess::detach() {
    close_output();
    std::lock_guard<std::mutex> lk(mu_);
    if (!reaped_ && pid_ > 0) untrack_group(pid_);
    end_watch(true);
    reaped_ = true;
    pid_ = -1;
}

void platform_kill_child_groups() {
    // Before the kills, so whoever sees a child die of them finds it set.
    g_child_groups_ended.store(true);
    for (auto& slot : g_child_groups) {
        const pid_t pgid = slot.load();
        if (pgid > 0) kill(-pgid, SIGKILL);
    }
}

bool platform_child_groups_ended() { return g_child_groups_ended.load(); }

ProcessResult process_run_child(ChildProcess& child, const ProcessLineFn& on_line, int timeout_ms) {
    ProcessResult res;
    res.started = true;
    const bool limited = timeout_ms > 0;
    const uint64_t deadline = limited ? platform_ticks_ms() + uint64_t(timeout_ms) : 0;
    uint64_t drain_until = 0;  // set once the group is gone or killed
    bool leader_gone = false;
    std::string line;

    auto emit = [&](const std::string& l) {
        if (on_line) on_line(l);
    };

    while (child.out_fd_ >= 0) {
        const uint64_t now = platform_ticks_ms();
        if (!leader_gone && child.leader_exited_nowait()) {
            leader_gone = true;
            child.kill_group();
            drain_until = now + kDrainGraceMs;
        }
        if (limited && !res.timed_out && now >= deadline && !leader_gone) {
            res.timed_out = true;
            child.kill_group();
            drain_until = now + kDrainGraceMs;
        }
        if (drain_until && now >= drain_until) break;

        // Short slices so the leader's exit and the time limit are noticed even
        // while something keeps the pipe open.
        int slice = 50;
        if (limited && !res.timed_out) {
            const uint64_t left = deadline > now ? deadline - now : 0;
            if (left < uint64_t(slice)) slice = int(left);
        }
        pollfd pfd{child.out_fd_, POLLIN, 0};
        const int pr = poll(&pfd, 1, slice);
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        if (child.fill_chunk() == 0) break;
        while (child.take_line(line)) emit(line);
    }
    if (child.take_partial(line)) emit(line);
    child.close_output();

    // The output has ended; the leader may still be running.
    while (!res.timed_out && limited) {
        ProcessExit ex;
        const uint64_t now = platform_ticks_ms();
        const int left = deadline > now ? int(deadline - now) : 0;
        if (child.wait_for(left, &ex)) {
            res.exit = ex;
            return res;
        }
        res.timed_out = true;
        child.kill_group();
    }
    res.exit = child.wait();
    return res;
}

ProcessResult platform_process_run(const ProcessOptions& opts, const ProcessLineFn& on_line, int timeout_ms) {
    ChildProcess child;
    ProcessResult res;
    if (!child.start(opts, &res.error)) return res;
    return process_run_child(child, on_line, timeout_ms);
}

ProcessResult platform_shell_run(const std::string& command_line, const ProcessOptions& opts,
                                 const ProcessLineFn& on_line, int timeout_ms) {
    ChildProcess child;
    ProcessResult res;
    if (!child.start_shell(command_line, opts, &res.error)) return res;
    return process_run_child(child, on_line, timeout_ms);
}
