// Children of the code-generation steps: started from argument vectors (a
// disc path with blanks, quotes or ';' stays one argument and runs nothing),
// the generator's output read line by line, the child environment and the
// choice of a Python interpreter.
#include "codegen/codegen.h"

#include "codegen/codegen_internal.h"
#include "platform/env.h"
#include "platform/process.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Cap on the message text kept from each output line. It bounds what run_generator can append to
// its final error message.
constexpr size_t kTrackChars = 479;
constexpr size_t kMaxLine = 16383;

// Guards g_running and g_cancelled, which codegen_cancel and run_generator both touch. Hold it for
// every access to either one.
std::mutex g_run_mu;
ChildProcess* g_running = nullptr;  // the generator run in progress
bool g_cancelled = false;

// Folders this process put in front of PATH (a pack's bin and python).
std::mutex g_added_mu;
std::vector<std::string> g_added_path;

// Case-sensitive substring search that stops at the first hit, so callers can pass word fragments
// to cover several spellings.
bool contains_any(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (s.find(w) != std::string::npos) return true;
    return false;
}

// Sets a variable of the process environment, so later children inherit it.
void env_set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Accepts null, which getenv returns for an unset variable. The tests run left to right, so path
// is read and converted to a string only after the null check.
bool usable_python_file(const char* path) {
    return path && *path && path_is_file(path) && !python_is_store_alias(path);
}

}  // namespace

// ---- starting children -----------------------------------------------------

bool run_and_wait(const std::vector<std::string>& argv, int* exit_code) {
    ProcessOptions opts;
    opts.argv = argv;
    opts.output = ProcessOptions::Output::Inherit;
    opts.inherit_stdin = true;
    ProcessResult r = platform_process_run(opts, nullptr);
    if (!r.started) return false;
    // The return value tells only whether the child started; a failing child still gives true and
    // shows up in exit_code. Negative codes become 1, so a caller that tests for zero cannot take
    // them for success.
    if (exit_code) *exit_code = r.exit.code < 0 ? 1 : r.exit.code;
    return true;
}

// Gives true only when the first line has text: a blank first line gives false even if more output
// follows. The exit status is not looked at, so the caller has to judge the text itself, as
// python_find does.
bool capture_first_line(const std::vector<std::string>& argv, char* out, size_t size) {
    if (!out || size == 0) return false;
    out[0] = '\0';
    ProcessOptions opts;
    opts.argv = argv;
    opts.output = ProcessOptions::Output::StdoutPipe;
    opts.inherit_stdin = true;
    bool have = false;
    std::string first;
    (void)platform_process_run(
        opts,
        [&](const std::string& line) {
            // Later lines are received and dropped, so the child's remaining output cannot
            // overwrite the first line.
            if (have) return;
            have = true;
            first = line;
        },
        8000);
    codegen_copy_out(out, size, first);
    return out[0] != '\0';
}

bool where_find(const char* name, char* out, size_t size) {
    if (!name || !*name) return false;
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string list = path;
    size_t start = 0;
    // The test is <= so that an empty entry after a trailing colon is visited too. With "/a:" the
    // first pass ends at 2, start becomes 3, which equals the size, and the second pass checks the
    // current folder.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        // An empty entry means the current folder.
        const std::string dir = end > start ? list.substr(start, end - start) : std::string(".");
        const std::string cand = path_join(dir, name);
        // Both tests are needed: a folder can carry the execute bit, and a regular file may lack
        // it.
        if (path_is_file(cand) && ::access(cand.c_str(), X_OK) == 0) {
            // The bare name: the child is started by name and found on PATH.
            codegen_copy_out(out, size, name);
            return true;
        }
        start = end + 1;
    }
    return false;
}

// ---- the generator run -----------------------------------------------------

void child_output_track_reset(ChildOutputTrack* t) {
    t->last_output.clear();
    t->last_error.clear();
}

// Keeps the latest usable text in last_output and the latest one that looks like an error in
// last_error. run_generator prefers last_error, so ordinary lines printed after a failure do not
// hide its cause.
void child_output_track_error(ChildOutputTrack* t, const std::string& line) {
    std::string text;
    bool is_error = false;
    if (!line.empty() && line[0] == '{') {
        // A JSON event without a message is skipped entirely, so it does not replace an earlier,
        // more useful text.
        if (!progress_json_string(line.c_str(), "message", kTrackChars, &text) || text.empty()) return;
        // The match is on the exact bytes, so an event written with a blank after the colon is not
        // recognised here and depends on the word test below.
        is_error = line.find("\"event\":\"error\"") != std::string::npos;
    } else {
        text = line;
        codegen_cut_utf8(&text, kTrackChars);
    }
    if (text.empty()) return;
    t->last_output = text;
    // The clipped words match both cases of the first letter: "rror" finds "Error" and "error",
    // "ailed" finds "Failed" and "failed".
    if (is_error || contains_any(text, {"rror", "ailed", "FAILED", "Traceback", "fatal", "Fatal"}))
        t->last_error = text;
}

void codegen_cancel() {
    // The lock stays held during the kill. run_generator clears g_running under the same lock
    // before its local ChildProcess goes out of scope, so the pointer is valid here.
    std::lock_guard<std::mutex> lock(g_run_mu);
    // With no run registered the flag is left alone, so a late cancel does not carry over to the
    // next run.
    if (!g_running) return;
    g_cancelled = true;
    g_running->kill_group(SIGKILL);
}

// Runs the generator to its end on the calling thread, passing each line to the progress parser
// and to the error tracker. Returns true only for exit code 0 without a cancel; otherwise err
// receives one message built from label.
bool run_generator(const std::vector<std::string>& argv, CodegenProgressFn progress, void* user, char* err,
                   size_t err_size, const char* label) {
    ChildProcess child;
    ProcessOptions opts;
    opts.argv = argv;
    opts.cwd = codegen_state().project_root;
    opts.output = ProcessOptions::Output::MergedPipe;
    opts.inherit_stdin = true;
    opts.max_line = kMaxLine;
    char msg[512];
    if (!child.start(opts)) {
        std::snprintf(msg, sizeof msg, "Failed to spawn %s.", label);
        codegen_copy_out(err, err_size, msg);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_run_mu);
        // Points at a local object, so every return after this must first clear it under the lock.
        g_running = &child;
        g_cancelled = false;
    }
    ChildOutputTrack track;
    child_output_track_reset(&track);
    std::string line;
    // Reading goes on until the output ends, and only then is the child waited for. Waiting first
    // could block forever once a child has filled its pipe.
    while (child.read_line(line)) {
        progress_line_parse(line.c_str(), progress, user);
        child_output_track_error(&track, line);
    }
    const ProcessExit exit = child.wait();
    bool cancelled;
    {
        std::lock_guard<std::mutex> lock(g_run_mu);
        g_running = nullptr;
        cancelled = g_cancelled;
        g_cancelled = false;
    }
    // Checked before the exit code, so a run stopped by the user is reported as cancelled and not
    // as a generator failure.
    if (cancelled) {
        std::snprintf(msg, sizeof msg, "%s cancelled.", label);
        codegen_copy_out(err, err_size, msg);
        return false;
    }
    const long code = exit.code < 0 ? 1 : exit.code;
    if (code == 0) return true;
    const std::string& detail = track.last_error.empty() ? track.last_output : track.last_error;
    std::string text;
    // Exit code 3 has its own fixed text, and the tracked output is ignored for it. Other codes
    // append the detail: code 2 with "error: no config" ends in "failed (exit 2): error: no
    // config".
    if (code == 3) {
        text = "Disc verification failed (wrong dump).";
    } else if (!detail.empty()) {
        std::snprintf(msg, sizeof msg, "%s failed (exit %ld): ", label, code);
        text = msg + detail;
    } else {
        std::snprintf(msg, sizeof msg, "%s failed (exit %ld).", label, code);
        text = msg;
    }
    codegen_copy_out(err, err_size, text);
    return false;
}

// ---- child environment and Python ------------------------------------------

void codegen_refresh_child_env() {
    CodegenState& s = codegen_state();
    s.toolchain_bin.clear();
    std::string bin;
    // Without a toolchain the environment stays as it was; only the recorded toolchain_bin has
    // been cleared.
    if (!toolchain_find_bin(&bin)) return;
    s.toolchain_bin = bin.substr(0, 1399);
    // The pack is the folder above bin: "/opt/pack/bin" gives "/opt/pack", and its interpreter is
    // looked for in "/opt/pack/python".
    const std::string pack = path_parent(bin);
    std::string py;
    const bool own_python = python_find_in_dir(path_join(pack, "python"), &py);

    const char* old_path = std::getenv("PATH");
    // System folders are not recorded, so codegen_path_entry_added does not claim one because of
    // this call.
    if (!toolchain_is_system_bin(bin)) {
        std::lock_guard<std::mutex> lock(g_added_mu);
        for (const std::string& d : {bin, path_join(pack, "python")})
            if (std::find(g_added_path.begin(), g_added_path.end(), d) == g_added_path.end())
                g_added_path.push_back(d);
    }
    std::string path = own_python ? path_join(pack, "python") + ":" + bin : bin;
    if (old_path) path += std::string(":") + old_path;
    // New folders stand in front and the cut removes the tail, so an overlong PATH loses its
    // oldest entries and not the toolchain.
    env_set("PATH", path.substr(0, 8191));
    if (own_python) env_set("TOVRIN_PYTHON", py);
    env_set("TOVRIN_TOOLCHAIN_DIR", pack);
    env_set("ZLIB_ROOT", pack);
    const char* prefix = std::getenv("CMAKE_PREFIX_PATH");
    if (!prefix || !*prefix)
        env_set("CMAKE_PREFIX_PATH", pack);
    else if (std::strstr(prefix, pack.c_str()) == nullptr)
        env_set("CMAKE_PREFIX_PATH", pack + ":" + prefix);
}

bool codegen_path_entry_added(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_added_mu);
    return std::find(g_added_path.begin(), g_added_path.end(), dir) != g_added_path.end();
}

// Recognises the Windows store's placeholder interpreters by their folder names, ignoring case, so
// that they are not taken for a working Python.
bool python_is_store_alias(const std::string& path) {
    std::string lower = path.substr(0, 1099);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("windowsapps") != std::string::npos ||
           lower.find("pythonsoftwarefoundation") != std::string::npos;
}

bool python_find_in_dir(const std::string& dir, std::string* out) {
    if (!path_is_dir(dir)) return false;
    for (const char* name : {"python3", "python"}) {
        const std::string cand = path_join(dir, name);
        if (usable_python_file(cand.c_str())) {
            *out = cand;
            return true;
        }
    }
    // Second choice, for trees laid out like an installation prefix with the interpreter under
    // bin.
    for (const char* name : {"bin/python3", "bin/python"}) {
        const std::string cand = path_join(dir, name);
        if (path_is_file(cand)) {
            *out = cand;
            return true;
        }
    }
    return false;
}

// Tries the environment variables, then the pack's Python, then asks the interpreters on PATH for
// their own location. The first hit wins, so a user's setting overrides the rest.
bool python_find(char* out, size_t size) {
    for (const char* var : {"TOVRIN_PYTHON", "PYTHON"}) {
        const char* v = std::getenv(var);
        if (usable_python_file(v)) {
            codegen_copy_out(out, size, v);
            return true;
        }
    }
    std::string bin, py;
    if (toolchain_find_bin(&bin) && python_find_in_dir(path_join(path_parent(bin), "python"), &py)) {
        codegen_copy_out(out, size, py);
        return true;
    }
    // python3 is this system's name for the interpreter; python comes second.
    for (const char* name : {"python3", "python"}) {
        char line[1100];
        // The interpreter prints its own full path. One that fails to start or prints something
        // other than a file is passed over.
        if (capture_first_line({name, "-c", "import sys; print(sys.executable)"}, line, sizeof line) &&
            usable_python_file(line)) {
            codegen_copy_out(out, size, line);
            return true;
        }
    }
    // Last resort: out receives a bare name here, not a path, so callers must not assume it is
    // absolute.
    for (const char* name : {"python3", "python"})
        if (where_find(name, out, size)) return true;
    return false;
}
