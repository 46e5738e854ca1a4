#include "platform/process.h"

#include "platform/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <thread>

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

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);

    if (!opts.inherit_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    switch (opts.output) {
    case ProcessOptions::Output::MergedPipe:
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        break;
    case ProcessOptions::Output::StdoutPipe:
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        break;
    case ProcessOptions::Output::Inherit:
        break;
    case ProcessOptions::Output::Null:
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        break;
    }
    // Descriptors the caller opened without close-on-exec stay out of the
    // child: a stray copy of another pipe would keep that pipe from ending.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

    // Own process group, so the child and all it starts can be killed at once;
    // plain signal state, whatever handlers and masks this process uses.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = 0;
    if (opts.nice > 0) {
        // A task's nice value passes to what it starts, and on Linux it is
        // the calling thread's own: a helper thread lowers its priority and
        // spawns, so this thread keeps its own and the child starts low.
        std::thread helper([&] {
            errno = 0;
            const int base = getpriority(PRIO_PROCESS, 0);
            if (errno == 0) setpriority(PRIO_PROCESS, 0, std::min(19, base + opts.nice));
            rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argp.data(), envp.data());
        });
        helper.join();
    } else {
        rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argp.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (fds[1] >= 0) close(fds[1]);
    if (rc != 0) {
        if (fds[0] >= 0) close(fds[0]);
        std::string text = "cannot start \"" + argv[0] + "\": " + std::strerror(rc);
        if (!opts.cwd.empty() && rc == ENOENT) text += " (working directory \"" + opts.cwd + "\")";
        set_error(error, text);
        return false;
    }

    {
        std::lock_guard<std::mutex> lk(mu_);
        pid_ = pid;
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
    // Leftovers in the group go with the leader.
    kill(-pid_, SIGKILL);
    untrack_group(pid_);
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

void ChildProcess::detach() {
    close_output();
    std::lock_guard<std::mutex> lk(mu_);
    if (!reaped_ && pid_ > 0) untrack_group(pid_);
    reaped_ = true;
    pid_ = -1;
}

void platform_kill_child_groups() {
    for (auto& slot : g_child_groups) {
        const pid_t pgid = slot.load();
        if (pgid > 0) kill(-pgid, SIGKILL);
    }
}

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
