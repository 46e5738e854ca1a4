// The compile provider: configuration and its checks, starting and stopping
// runs, back-off after failures, the status object, and the default command
// line of the local overlay toolchain.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "overlay/overlay_compile_state.h"
#include "platform/clock.h"

namespace {

constexpr size_t kCommandMax = 4095;
constexpr size_t kDirMax = 511;
constexpr size_t kReasonMax = 599;
// The count of consecutive failures saturates here; the back-off is already at its cap from the
// tenth failure on.
constexpr uint32_t kConsecutiveMax = 31;
constexpr uint64_t kRetryCapMs = 300000;
// Below-normal priority for the step and everything it starts.
constexpr int kChildNice = 10;

// Null selects platform_ticks_ms; see overlay_autocompile_now_ms.
uint64_t (*g_now_ms)() = nullptr;

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// The regular-file test matters because access with X_OK also succeeds on a directory that can be
// searched.
bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Accepts directories as well as files, since --runtime-include names a folder. A stat that fails
// for whatever reason counts as missing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// One word as /bin/sh reads it from `text` at *at: single quotes, double
// quotes (with \" \\ \$ \` escapes) and backslashes outside quotes. At most
// `max` characters are kept.
std::string shell_word(const std::string& text, size_t* at, size_t max) {
    // Quoted and unquoted pieces that touch form one word: 'a b'c gives a bc. Only a blank outside
    // quotes ends it.
    std::string out;
    size_t i = *at;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
        const char c = text[i];
        if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            // An unclosed single quote takes the rest of the text.
            const size_t stop = end == std::string::npos ? text.size() : end;
            out.append(text, i + 1, stop - i - 1);
            i = end == std::string::npos ? stop : end + 1;
        } else if (c == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                // The backslash is skipped only before one of the four escapable characters;
                // before others it stays in the word, so "a\n" keeps both characters.
                if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\"\\$`", text[i + 1])) ++i;
                out.push_back(text[i++]);
            }
            if (i < text.size()) ++i;
        } else if (c == '\\' && i + 1 < text.size()) {
            out.push_back(text[i + 1]);
            i += 2;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    *at = i;
    // Cut only after the whole word has been consumed, so *at ends up behind the word even when
    // its text was shortened.
    return cut(out, max);
}

// Finds the command's first word the way a shell would and reports when it can't be found. It only
// diagnoses: the command stays configured and runs are still attempted.
void check_interpreter(const std::string& command) {
    size_t at = 0;
    while (at < command.size() && (command[at] == ' ' || command[at] == '\t')) ++at;
    const std::string token = shell_word(command, &at, 259);
    if (token.empty()) return;
    std::string found;
    // A word with a slash is a path already, so PATH is not searched.
    if (token.find('/') != std::string::npos) {
        if (executable_file(token)) found = token;
    } else {
        const char* path = std::getenv("PATH");
        const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
        size_t start = 0;
        while (found.empty()) {
            const size_t colon = dirs.find(':', start);
            const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            // An empty PATH entry means the current directory, by POSIX convention.
            const std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + token;
            if (executable_file(cand)) found = cand;
            // Without a further colon this was the last entry; the loop also ends once a candidate
            // is found.
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    if (found.empty() || found.size() >= 260) {
        overlay_autocompile_degrade("overlay autocompile interpreter \"" + token +
                                    "\" does not resolve on PATH; every compile run will fail and overlay execution "
                                    "will stay in the interpreter.");
        std::printf("kelvane: overlay autocompile interpreter '%s' does not resolve on PATH \u2014 every compile run "
                    "will fail.\n",
                    token.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf("kelvane: overlay autocompile interpreter: %s\n", found.c_str());
}

// Looks for the first occurrence of each option in the command text and checks that its value
// exists. Both options are checked even if the first fails, but overlay_autocompile_degrade keeps
// just the earliest reason, so the console may show more than the status does.
void check_paths(const std::string& command, const std::string& cwd) {
    for (const char* option : {"--recompiler", "--runtime-include"}) {
        size_t at = command.find(option);
        if (at == std::string::npos) continue;
        at += std::strlen(option);
        while (at < command.size() && (command[at] == ' ' || command[at] == '=')) ++at;
        const std::string value = shell_word(command, &at, 259);
        if (value.empty()) continue;
        // The child is started in cwd, so a relative value is tested from there: cwd /t and value
        // include give /t/include.
        const std::string resolved = value[0] == '/' || cwd.empty() ? value : cwd + "/" + value;
        if (exists(resolved)) continue;
        overlay_autocompile_degrade(std::string("overlay autocompile cannot start: ") + option + " \"" + value +
                                    "\" does not exist (resolved to \"" + resolved +
                                    "\"). Every compile will fail and overlay execution will stay in the interpreter. "
                                    "Fix the path in [runtime] overlay_autocompile_cmd, or build the recompiler where "
                                    "it points.");
        std::printf("kelvane: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
                    "  Every overlay compile will fail and execution will stay in the interpreter.\n"
                    "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a "
                    "console.\n",
                    option, value.c_str(), resolved.c_str());
        std::fflush(stdout);
    }
}

// Gives its warning once, at the third failure in a row. A later success does not clear warned, so
// a second series of failures stays silent. It takes s.lock, so the caller must not hold it.
void warn_failures() {
    OverlayCompileState& s = overlay_compile_state();
    if (s.warned || s.consecutive < 3) return;
    s.warned = true;
    const int last = s.last_exit.load();
    char reason[kReasonMax + 1];
    std::snprintf(reason, sizeof reason,
                  "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native "
                  "code, so overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in "
                  "game.toml: every path in it must resolve from the process working directory.",
                  s.consecutive, last);
    // Has no effect when an earlier check has already recorded a reason.
    overlay_autocompile_degrade(reason);
    std::string tail;
    {
        // The tail is copied under the lock and printed after its release, so slow console output
        // does not hold up threads that need the lock.
        std::lock_guard<std::mutex> hold(s.lock);
        tail = s.tail.size() > 8191 ? s.tail.substr(s.tail.size() - 8191) : s.tail;
    }
    std::printf("kelvane: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
                "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
                "  frame times will be far worse than this build is capable of.\n"
                "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
                "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
                "  Last compiler output:\n%s%s",
                s.consecutive, last, tail.empty() ? "    (no output captured)\n" : tail.c_str(),
                !tail.empty() && tail.back() != '\n' ? "\n" : "");
    std::fflush(stdout);
}

// Into a buffer of `size` bytes: no input byte is taken once the output has
// reached size - 8; always terminated.
void json_escape(const std::string& in, char* out, size_t size) {
    size_t n = 0;
    for (unsigned char c : in) {
        // The longest escape takes six bytes and the terminator one, so eight spare bytes mean
        // that an escape is never split. With a size of 8 or less the result is empty.
        if (n + 8 >= size) break;
        if (c == '"' || c == '\\') {
            out[n++] = '\\';
            out[n++] = static_cast<char>(c);
        } else if (c == '\n') {
            out[n++] = '\\';
            out[n++] = 'n';
        } else if (c == '\t') {
            out[n++] = '\\';
            out[n++] = 't';
        } else if (c == '\r') {
        } else if (c < 0x20 || c >= 0x80) {
            n += static_cast<size_t>(std::snprintf(out + n, size - n, "\\u%04x", c));
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = '\0';
}

// Ends a run from the calling thread. Call it without s.lock, which it takes itself. The joinable
// tests and the child test let it serve a half-started run or none at all, so repeated calls do no
// harm.
void kill_child_and_join(OverlayCompileState& s) {
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // The flag is set under the lock before the notify, so a thread that checks it under the
        // same lock can't miss the wake-up.
        s.stop = true;
        s.cond.notify_all();
        if (s.child) s.child->kill_group(SIGKILL);
    }
    // The joins come after the lock is released, because the reader handles output under that lock
    // and could not finish otherwise.
    if (s.loader.joinable()) s.loader.join();
    if (s.reader.joinable()) s.reader.join();
    // The child object goes last, once neither thread can still be using it.
    s.child.reset();
}

void stop_at_exit() { overlay_autocompile_stop(); }

// The per-run state: failure counts, pipeline statistics, flags, the line
// buffer, the tail and the result line.
void reset_run() {
    // Must run before the threads of a new run exist: it also clears stop, which an earlier stop
    // leaves set. Totals such as runs, failures and shard_fail_total are left alone, as they span
    // runs.
    OverlayCompileState& s = overlay_compile_state();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.queue_failures = s.load_failures = s.dropped_lines = 0;
        s.ready_highwater = 0;
        s.preparing = s.registering = s.reader_done = s.stop = false;
        s.prep_count = s.prep_failures = s.prep_retries = s.prep_giveups = 0;
        s.prep_total_us = s.prep_max_us = s.prep_last_us = 0;
        s.line.clear();
        s.overlong = false;
        s.tail.clear();
        s.shard_ok = s.shard_failed = s.shard_skipped = 0;
        s.result_seen = false;
    }
    // -1 stands until a run has reported an exit status.
    s.last_exit.store(-1);
}

// The entries are matched by position. configured, start and busy have the same type, so swapping
// them would still compile.
const OverlayCompileProvider kProvider = {"gcc", overlay_autocompile_configured, overlay_autocompile_start,
                                          overlay_autocompile_busy, overlay_autocompile_pump};

}  // namespace

OverlayCompileState& overlay_compile_state() {
    // Built on first use, so there is no dependence on initialization order between source files.
    static OverlayCompileState state;
    return state;
}

uint64_t overlay_autocompile_now_ms() { return g_now_ms ? g_now_ms() : platform_ticks_ms(); }
void overlay_autocompile_set_clock(uint64_t (*now_ms)()) { g_now_ms = now_ms; }

// ---- backends ----

int overlay_backend_parse(const char* text, int fallback) {
    // Null and empty both mean "not set", which lets an unset environment variable pass straight
    // through.
    if (!text || !*text) return fallback;
    if (!std::strcmp(text, "gcc")) return kBackendGcc;
    if (!std::strcmp(text, "tcc")) return kBackendTcc;
    if (!std::strcmp(text, "auto-no-gcc")) return kBackendAutoNoGcc;
    if (!std::strcmp(text, "auto")) return kBackendAuto;
    return fallback;
}

const char* overlay_backend_name(int kind) {
    switch (kind) {
        case kBackendGcc: return "gcc";
        case kBackendTcc: return "tcc";
        case kBackendAutoNoGcc: return "auto-no-gcc";
        default: return "auto";
    }
}

int overlay_resolve_backend(const std::string& configured, bool gcc_toolchain) {
    int want = overlay_backend_parse(configured.c_str(), kBackendAuto);
    // The configured choice is the fallback here, so an unset or unknown environment value leaves
    // it in force. With "tcc" configured and "gcc" in the environment, the result is 1.
    want = overlay_backend_parse(std::getenv("PSX_OVERLAY_BACKEND"), want);
    // Both automatic kinds are settled here, so callers receive only gcc or tcc.
    if (want == kBackendAuto) return gcc_toolchain ? kBackendGcc : kBackendTcc;
    if (want == kBackendAutoNoGcc) return kBackendTcc;
    return want;
}

int overlay_gcc_on_path_in(const char* path_value) {
    const std::string dirs = path_value ? path_value : "";
    size_t start = 0;
    // The comparison includes size() so that the last entry is handled; start then becomes size()
    // + 1 and the loop ends. A null or empty value gives one empty entry and the answer 0.
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        const size_t len = colon - start;
        // Empty entries are skipped here, so the current directory is not searched, and so are
        // entries longer than 479 characters.
        if (len >= 1 && len <= 479) {
            for (const char* name : {"gcc", "cc", "clang"})
                if (executable_file(dirs.substr(start, len) + "/" + name)) return 1;
        }
        start = colon + 1;
    }
    return 0;
}

int overlay_gcc_on_path() {
    // Evaluated on the first call; later changes to PATH are not noticed.
    static const int answer = overlay_gcc_on_path_in(std::getenv("PATH"));
    return answer;
}

// ---- configuration ----

const OverlayCompileProvider* overlay_compile_ops() { return &kProvider; }

void overlay_compile_configure(const std::string& backend, bool gcc_toolchain) {
    overlay_compile_state().backend = overlay_resolve_backend(backend, gcc_toolchain);
}

int overlay_compile_backend() { return overlay_compile_state().backend; }

void overlay_autocompile_degrade(const std::string& reason) {
    OverlayCompileState& s = overlay_compile_state();
    // Serializes writers, so two threads can't both find the flag clear and write the text.
    std::lock_guard<std::mutex> hold(s.reason_lock);
    // The first reason wins and holds until overlay_autocompile_reset_for_test, since later
    // failures are often only its consequences.
    if (s.degraded.load()) return;
    std::snprintf(s.degraded_reason, sizeof s.degraded_reason, "%s", cut(reason, kReasonMax).c_str());
    // Stored after the text. With the acquire load in overlay_autocompile_degraded_reason, a
    // reader that sees the flag also sees the complete reason without taking the lock.
    s.degraded.store(true, std::memory_order_release);
}

const char* overlay_autocompile_degraded_reason() {
    OverlayCompileState& s = overlay_compile_state();
    // The pointer leads into the shared state, so callers must neither free it nor keep it across
    // a reset.
    return s.degraded.load(std::memory_order_acquire) ? s.degraded_reason : nullptr;
}

void overlay_autocompile_set_child_env(const std::string& cache_root, const std::string& captures) {
    OverlayCompileState& s = overlay_compile_state();
    // Takes effect with the next start, which copies these values into the child's environment.
    s.child_cache_dir = cut(cache_root, kDirMax);
    s.child_captures = cut(captures, kDirMax);
}

void overlay_autocompile_set_command(const std::string& command, const std::string& cwd) {
    OverlayCompileState& s = overlay_compile_state();
    s.command = cut(command, kCommandMax);
    s.cwd = cut(cwd, kDirMax);
    if (!s.lock_created) {
        s.lock_created = true;
        // Registered once, and after the state object was constructed above, so the handler runs
        // before that object is destroyed. Destroying a std::thread that is still joinable would
        // terminate the process.
        std::atexit(stop_at_exit);
    }
    // An empty command switches the provider off: configured reports 0 and start refuses.
    if (s.command.empty()) return;
    check_interpreter(s.command);
    check_paths(s.command, s.cwd);
}

int overlay_autocompile_configured() { return overlay_compile_state().command.empty() ? 0 : 1; }
int overlay_autocompile_busy() { return overlay_compile_state().run_state.load() != 0 ? 1 : 0; }

// ---- runs ----

void overlay_autocompile_note_failure() {
    OverlayCompileState& s = overlay_compile_state();
    ++s.failures;
    if (s.consecutive < kConsecutiveMax) ++s.consecutive;
    const uint32_t n = s.consecutive;
    // n is at least 1 here, so the shift can't go negative. The delay doubles from 1000 ms: the
    // third failure gives 4000, the ninth 256000, and from the tenth it is 300000.
    const uint64_t delay = n >= 10 ? kRetryCapMs : std::min<uint64_t>(1000ull << (n - 1), kRetryCapMs);
    s.retry_not_before = overlay_autocompile_now_ms() + delay;
    // Zero means "no wait", so a sum that wraps to exactly zero is moved to 1.
    if (s.retry_not_before == 0) s.retry_not_before = 1;
    warn_failures();
}

// Clears only the back-off. The failure total, the warned flag and any degraded reason remain.
void overlay_autocompile_note_success() {
    OverlayCompileState& s = overlay_compile_state();
    s.consecutive = 0;
    s.retry_not_before = 0;
}

// Returns 1 once the child and both threads are running, else 0. Refusals up to the queue reset
// count as no failure; a child or thread that can't be started does, and so lengthens the
// back-off.
int overlay_autocompile_start() {
    OverlayCompileState& s = overlay_compile_state();
    // State 2, done, refuses as well: a finished run must be brought back to 0 before the next one
    // can start.
    if (s.command.empty() || s.run_state.load() != 0) return 0;
    if (s.retry_not_before && overlay_autocompile_now_ms() < s.retry_not_before) return 0;
    if (!overlay_autocompile_reset_queues()) return 0;
    reset_run();

    // The child's whole environment is built here; nothing is set in this
    // process's own.
    ProcessOptions o;
    o.cwd = s.cwd;
    // An empty setting adds no entry at all, rather than an empty variable.
    if (!s.child_cache_dir.empty()) o.env.emplace_back("PSX_OVERLAY_CACHE_DIR", s.child_cache_dir);
    if (!s.child_captures.empty()) o.env.emplace_back("PSX_OVERLAY_CAPTURES", s.child_captures);
    o.env.emplace_back("PSX_OVERLAY_LIVE_AUTOCOMPILE", "1");
    o.env.emplace_back("PSX_OVERLAY_FLAVOR", "0");
    o.output = ProcessOptions::Output::MergedPipe;
    o.nice = kChildNice;
    auto child = std::make_unique<ChildProcess>();
    std::string why;
    if (!child->start_shell(s.command, o, &why)) {
        std::fprintf(stderr, "kelvane: ERROR: overlay autocompile cannot start: %s\n", why.c_str());
        overlay_autocompile_note_failure();
        return 0;
    }
    s.child = std::move(child);
    // Set before the threads are created, so they begin with the run already marked as running.
    s.run_state.store(1);
    ++s.runs;
    try {
        // Assigning to a std::thread that is still joinable terminates the process, so the
        // previous run's threads must be joined before run_state returns to 0.
        s.loader = std::thread(overlay_autocompile_loader_main);
    } catch (...) {
        // No thread exists yet, so the child is killed and waited for right here.
        s.child->kill_group(SIGKILL);
        s.child->close_output();
        s.child->wait();
        s.child.reset();
        s.run_state.store(0);
        overlay_autocompile_note_failure();
        return 0;
    }
    try {
        s.reader = std::thread(overlay_autocompile_reader_main);
    } catch (...) {
        // The loader is already running at this point, so it has to be told to stop and be joined
        // as well.
        kill_child_and_join(s);
        s.run_state.store(0);
        overlay_autocompile_note_failure();
        return 0;
    }
    return 1;
}

void overlay_autocompile_stop() {
    OverlayCompileState& s = overlay_compile_state();
    // Set only by overlay_autocompile_set_command, without which no run can have started.
    if (!s.lock_created) return;
    kill_child_and_join(s);
    overlay_autocompile_reset_queues();
    // Comes last, so start keeps refusing until the threads are gone and the queues are reset. A
    // run stopped this way is not counted as a failure.
    s.run_state.store(0);
}

size_t overlay_autocompile_status_json(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    OverlayCompileState& s = overlay_compile_state();
    char tail[2048];
    uint32_t ok, failed, skipped, fail_total, ready, highwater, preparing, count, pfail, retry, giveup;
    uint64_t total_us, max_us, last_us;
    int seen;
    {
        // The parse and publish figures are copied in one locked block so that they belong
        // together; formatting happens after it.
        std::lock_guard<std::mutex> hold(s.lock);
        // The last 900 bytes are kept, as the end of the output tells most about a failure.
        // Escaping may still shorten them to fit the buffer.
        const std::string t = s.tail.size() > 900 ? s.tail.substr(s.tail.size() - 900) : s.tail;
        json_escape(t, tail, sizeof tail);
        ok = s.shard_ok;
        failed = s.shard_failed;
        skipped = s.shard_skipped;
        fail_total = s.shard_fail_total;
        seen = s.result_seen ? 1 : 0;
        ready = static_cast<uint32_t>(s.ready.count);
        highwater = s.ready_highwater;
        preparing = s.preparing ? 1 : 0;
        count = s.prep_count;
        pfail = s.prep_failures;
        retry = s.prep_retries;
        giveup = s.prep_giveups;
        total_us = s.prep_total_us;
        max_us = s.prep_max_us;
        last_us = s.prep_last_us;
    }
    const uint64_t now = overlay_autocompile_now_ms();
    // The comparison guards the unsigned subtraction, which would wrap to a huge wait once the
    // time has passed.
    const uint64_t retry_ms = s.retry_not_before > now ? s.retry_not_before - now : 0;
    const char* reason_text = overlay_autocompile_degraded_reason();
    char reason[720];
    json_escape(reason_text ? reason_text : "", reason, sizeof reason);
    static const char* const kStates[] = {"idle", "running", "done"};
    const int state = s.run_state.load();
    const int n = std::snprintf(
        buffer, size,
        "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
        "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
        "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,\"publish_ready\":%u,"
        "\"publish_ready_highwater\":%u,\"publish_preparing\":%u,\"publish_prepare_count\":%u,"
        "\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,\"publish_prepare_giveup\":%u,"
        "\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,\"publish_prepare_last_us\":%llu,"
        "\"output_tail\":\"%s\"}",
        reason_text ? 1 : 0, reason, overlay_autocompile_configured(), kStates[state >= 0 && state <= 2 ? state : 0],
        s.runs.load(), s.failures.load(), s.rescans.load(), s.last_exit.load(), s.consecutive, static_cast<unsigned long long>(retry_ms),
        ok, failed, skipped, fail_total, seen, ready, highwater, preparing, count, pfail, retry, giveup,
        static_cast<unsigned long long>(total_us), static_cast<unsigned long long>(max_us),
        static_cast<unsigned long long>(last_us), tail);
    if (n < 0) return 0;
    // snprintf returns the length it wanted, not what it wrote: 1500 wanted with a size of 1000
    // gives 999. An object cut like this is not complete JSON.
    return std::min(static_cast<size_t>(n), size - 1);
}

OverlayCompileCounts overlay_autocompile_counts() {
    OverlayCompileState& s = overlay_compile_state();
    OverlayCompileCounts c{};
    c.state = s.run_state.load();
    // Runs, fails, rescans and the two totals add up across runs, while last_exit is set back to
    // -1 at each start.
    c.runs = s.runs;
    c.fails = s.failures;
    c.rescans = s.rescans;
    c.last_exit = s.last_exit.load();
    c.published = s.published_total;
    c.registered = s.registered_total;
    return c;
}

void overlay_autocompile_reset_for_test() {
    OverlayCompileState& s = overlay_compile_state();
    // Comes first, so that no thread of a run is still working on the fields cleared below.
    overlay_autocompile_stop();
    // Needed because stop returns early, before its own queue reset, if no command was ever set.
    // lock_created is left as it is, so the exit handler is not registered twice.
    overlay_autocompile_reset_queues();
    reset_run();
    s.command.clear();
    s.cwd.clear();
    s.child_cache_dir.clear();
    s.child_captures.clear();
    s.runs = 0;
    s.failures = 0;
    s.rescans = 0;
    s.consecutive = 0;
    s.retry_not_before = 0;
    s.warned = false;
    s.published_total = 0;
    s.registered_total = 0;
    s.last_exit.store(-1);
    s.shard_fail_total = 0;
    std::lock_guard<std::mutex> hold(s.reason_lock);
    s.degraded.store(false);
    s.degraded_reason[0] = '\0';
}

// ---- the toolchain's command line ----

std::string overlay_quote_arg(const std::string& text) {
    // The shell has no escape inside single quotes, so the quote is closed, an escaped one added
    // and the quote reopened: it's becomes 'it'\''s'. Empty text gives '', which is still one
    // argument.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

std::string overlay_default_compile_command(const OverlayCommandParts& p, const char* compiler) {
    const std::string& t = p.toolchain;
    std::string cmd = overlay_quote_arg(t + "/python/python");
    // Quoting each value keeps paths with blanks whole, and shell_word undoes it when check_paths
    // reads the options back.
    auto option = [&cmd](const char* name, const std::string& value) {
        cmd.append(" ").append(name).append(" ").append(overlay_quote_arg(value));
    };
    cmd.append(" ").append(overlay_quote_arg(t + "/compile_overlays.py"));
    option("--captures", p.captures);
    // The default is a relative name, so it is looked up in the directory the command runs in.
    option("--game-toml", p.game_toml.empty() ? std::string("game.toml") : p.game_toml);
    option("--recompiler", t + "/kelvane-game");
    option("--runtime-include", t + "/include");
    option("--out-dir", p.cache_root);
    if (p.cps) cmd.append(" --cps");
    // compiler is appended unquoted, so it must be a plain word such as gcc or tcc.
    cmd.append(" --compiler ").append(compiler);
    if (std::strcmp(compiler, "tcc") == 0) option("--tcc", t + "/tcc/tcc");
    return cmd;
}
