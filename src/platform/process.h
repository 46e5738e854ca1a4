// Child processes started from an argument vector, never through a shell
// (platform_shell_run and ChildProcess::start_shell are the one exception,
// for when running a configured command line is the job). Every child leads a
// process group of its own, so stopping it stops everything it started.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct ProcessOptions {
    // argv[0] is the program: a name without '/' is looked up on PATH (the
    // overridden PATH when env sets one); a relative path with '/' is taken
    // from the caller's working directory.
    std::vector<std::string> argv;
    // Working directory of the child; empty keeps the caller's.
    std::string cwd;
    // Variables added to, or replacing those of, the caller's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Variables of the caller's environment left out of the child's when
    // their names begin with one of these (those of env still go in).
    std::vector<std::string> env_drop_prefixes;

    enum class Output {
        MergedPipe,  // stdout and stderr both into one pipe the caller reads
        StdoutPipe,  // stdout into the pipe, stderr shared with the caller
        Inherit,     // both shared with the caller
        Null,        // both discarded
    };
    Output output = Output::MergedPipe;
    // Standard input shared with the caller; otherwise /dev/null.
    bool inherit_stdin = false;
    // Longest line handed out; the rest of a longer line is dropped.
    size_t max_line = 16383;
    // Added to the child's nice value (0: the caller's priority); what the
    // child starts inherits it.
    int nice = 0;
    // The child and its whole group end with this program however it ends,
    // kill -9 included (the parent-death signal, and a watcher in the group
    // that kills it once this process is gone). Off only for a successor
    // meant to outlive the program (see detach()).
    bool ends_with_parent = true;
};

struct ProcessExit {
    // Exit status, or 128 + signal number when a signal ended the child.
    int code = -1;
    // The signal that ended the child, 0 when it exited by itself.
    int signal = 0;
};

struct ProcessResult {
    bool started = false;    // false: the program could not be started
    bool timed_out = false;  // the time limit ran out and the group was killed
    ProcessExit exit{};
    std::string error;       // why it did not start
    // Ran to its end and exited with status 0.
    bool ok() const { return started && !timed_out && exit.signal == 0 && exit.code == 0; }
};

using ProcessLineFn = std::function<void(const std::string& line)>;

class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running is killed with its whole group and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts opts.argv. False (with a reason in *error when given) when the
    // program cannot be found or started; nothing runs then.
    bool start(const ProcessOptions& opts, std::string* error = nullptr);
    // Starts command_line through /bin/sh -c, with the rest of opts (its argv
    // is ignored). Only for configured command lines whose shell syntax is the
    // point; everything else goes through start().
    bool start_shell(const std::string& command_line, const ProcessOptions& opts, std::string* error = nullptr);

    pid_t pid() const { return pid_; }
    // Started and not yet waited for or detached.
    bool running() const;

    // Next output line, without its line feed and with carriage returns
    // dropped; a last line without a line feed counts. Blocks; false at the
    // end of the output (or without a pipe). One reader thread at a time; it
    // may run while another thread calls kill_group or wait.
    bool read_line(std::string& line);
    // Read end of the output pipe (-1 without one), for callers that poll.
    int output_fd() const { return out_fd_; }
    // Closes the pipe; not while another thread is inside read_line.
    void close_output();

    // Kills the child and everything in its process group. Safe from any
    // thread; does nothing once the child has been waited for.
    void kill_group(int sig = SIGKILL);

    // Waits for the child to end, kills what is left of its group, reaps it.
    // From one thread at a time; a second call returns code -1.
    ProcessExit wait();
    // As wait(), but gives up after timeout_ms (false, child untouched).
    bool wait_for(int timeout_ms, ProcessExit* exit);

    // Lets the child run on after this object is gone (a successor process,
    // started with ends_with_parent off: otherwise it still ends with the
    // program).
    void detach();

private:
    bool spawn(const std::vector<std::string>& argv, const ProcessOptions& opts, std::string* error);
    bool leader_exited_nowait();
    // Closes the watcher's pipe and reaps it; `quietly` kills it first, so
    // the group is left running.
    void end_watch(bool quietly);
    // One read() of the pipe: >0 bytes buffered, 0 end of output.
    long fill_chunk();
    // Completes a line from the buffered bytes, if they hold one.
    bool take_line(std::string& line);
    // At the end of output: the last line when it had no line feed.
    bool take_partial(std::string& line);

    pid_t pid_ = -1;
    pid_t watcher_ = -1;  // the group's watcher (-1: none)
    int life_fd_ = -1;    // its pipe's end held here
    int out_fd_ = -1;
    size_t max_line_ = 16383;
    std::string cur_;           // line being assembled (capped at max_line_)
    bool cur_started_ = false;  // bytes of an unfinished line were seen
    char chunk_[4096];
    size_t chunk_len_ = 0, chunk_pos_ = 0;
    mutable std::mutex mu_;  // pid_/reaped_ against kill_group racing the reap
    bool reaped_ = true;

    friend ProcessResult process_run_child(ChildProcess& child, const ProcessLineFn& on_line, int timeout_ms);
};

// Runs opts.argv to its end, handing each output line to on_line (may be
// empty). timeout_ms <= 0 waits without limit; otherwise the whole group is
// killed when it runs out. When the child itself ends, whatever it left
// running in its group is killed too.
ProcessResult platform_process_run(const ProcessOptions& opts, const ProcessLineFn& on_line, int timeout_ms = 0);

// Kills the process group of every child started here and not yet reaped
// or detached. Async-signal-safe (kill(2) over a fixed table), so every way
// out of the program calls it, a signal handler's too; the program's normal
// exit runs it as an exit handler. A child still waited for by a thread
// (a dialog the player had not answered) goes with the program.
void platform_kill_child_groups();
// True once platform_kill_child_groups has run: a child that dies of a
// signal then was ended by the program on its way out, not by a fault of
// its own, and nothing takes its place.
bool platform_child_groups_ended();

// The same for a configured command line run through /bin/sh -c.
ProcessResult platform_shell_run(const std::string& command_line, const ProcessOptions& opts,
                                 const ProcessLineFn& on_line, int timeout_ms = 0);
