// The deferred rebuild: a running program cannot replace itself, so the
// rebuild is written as a shell script into the build directory, started
// in a session of its own when this process ends, and the script waits for
// it, ensures the toolchain, rebuilds and starts the new program with
// "--launcher".
#include "codegen/codegen.h"

#include "codegen/codegen_internal.h"
#include "platform/file_write.h"
#include "platform/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// A fixed name inside the build directory, so each new schedule replaces the script of the one
// before.
constexpr const char* kScriptName = "recomp_deferred_rebuild.sh";

// The callback is optional; a null one is skipped here so callers need no test of their own.
void progress_say(CodegenProgressFn progress, void* user, float f, const char* text) {
    if (progress) progress(user, f, text);
}

}  // namespace

std::string shell_single_quote(const std::string& value) {
    // Inside single quotes nothing is special; a quote itself is closed,
    // escaped and reopened.
    std::string out = "'";
    // Example: it's becomes 'it'\''s'. An empty value becomes '', which the shell still reads as
    // one empty word.
    for (char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

// Builds the whole script from the current state, so python, build_dir and the other fields must
// be final before the call. Values enter only through set, quoted; the later commands use them as
// "$NAME", where blanks and quotes are not parsed again.
std::string rebuild_script_text(bool pgo, const char* disc, long parent_pid) {
    const CodegenState& s = codegen_state();
    std::string t;
    auto line = [&](const std::string& l) { t += l + "\n"; };
    auto set = [&](const char* name, const std::string& value) { line(std::string(name) + "=" + shell_single_quote(value)); };
    line("#!/bin/sh");
    line(pgo ? "# PGO optimize" : "# rebuilding");
    set("PARENT_PID", std::to_string(parent_pid));
    set("PYTHON", s.python);
    set("CLI", s.cli);
    set("ROOT", s.project_root);
    set("CONFIG", s.config);
    set("BUILD_DIR", s.build_dir);
    set("TARGET", s.cmake_target);
    set("EXE_BASE", s.exe_basename);
    set("EXE", s.exe_path);
    // The game's name for the messages; DISPLAY belongs to the window system
    // and is left as the relaunched program needs it.
    set("GAME_NAME", s.game_name);
    if (pgo && disc && *disc) set("DISC", disc);
    // Left out when no toolchain was found; the script reads it as ${TC_BIN:-} and then leaves
    // PATH alone.
    if (!s.toolchain_bin.empty()) set("TC_BIN", s.toolchain_bin);
    line("echo \"Waiting for $GAME_NAME to exit...\"");
    // kill -0 sends no signal and only tests whether the process exists. The loop ends once the
    // old program is gone, so its executable is free to be replaced.
    line("while kill -0 \"$PARENT_PID\" 2>/dev/null; do");
    line("  sleep 1");
    line("done");
    line("echo \"Ensuring toolchain...\"");
    line("cd \"$ROOT\" || exit 1");
    line("if [ -n \"${TC_BIN:-}\" ]; then PATH=\"$TC_BIN:$PATH\"; export PATH; fi");
    // Runs again at script time and stops before the build if it fails, so the messages name the
    // toolchain and not a compiler error.
    line("if ! \"$PYTHON\" \"$CLI\" ensure-toolchain --project-root \"$ROOT\"; then");
    line("  echo");
    line("  echo \"Toolchain missing. Install a cmake-clang-v1 pack or set\"");
    line("  echo \"TOVRIN_TOOLCHAIN_DIR / pass --toolchain-zip on rebuild.\"");
    line("  exit 1");
    line("fi");
    if (pgo) {
        line("echo \"PGO optimize (instrument + train + rebuild)...\"");
        // $DISC is expected to be set in this branch; codegen_schedule_build refuses such a build
        // without an existing disc file.
        line("if ! \"$PYTHON\" \"$CLI\" rebuild --project-root \"$ROOT\" --config \"$CONFIG\" --build-dir "
             "\"$BUILD_DIR\" --target \"$TARGET\" --exe-basename \"$EXE_BASE\" --disc \"$DISC\" --force-pgo "
             "--pgo-video; then");
    } else {
        line("echo \"Building...\"");
        line("if ! \"$PYTHON\" \"$CLI\" rebuild --project-root \"$ROOT\" --config \"$CONFIG\" --build-dir "
             "\"$BUILD_DIR\" --target \"$TARGET\" --exe-basename \"$EXE_BASE\" --no-pgo --prune-after "
             "build-intermediates; then");
    }
    line("  echo");
    line("  echo \"Build failed. Fix the errors above, then rebuild manually.\"");
    line("  exit 1");
    line("fi");
    line("echo \"Starting $GAME_NAME...\"");
    // exec replaces the shell, so no waiting script stays behind the new program.
    line("cd \"$ROOT\" && exec \"$EXE\" --launcher");
    return t;
}

bool rebuild_script_write(bool pgo, const char* disc, char* err, size_t err_size) {
    CodegenState& s = codegen_state();
    const std::string path = path_join(s.build_dir, kScriptName);
    // An empty build_dir is refused explicitly, since the joined path would otherwise be the bare
    // script name in the current folder.
    if (s.build_dir.empty() || !codegen_fits(path, 1099)) {
        codegen_copy_out(err, err_size, "Failed to form helper path.");
        return false;
    }
    // Recorded before the file exists, so a path here does not prove that a script was written;
    // rebuild_scheduled does.
    s.script_path = path;
    char msg[1600];
    if (s.build_dir.size() >= 1400 || !dir_create_all(s.build_dir)) {
        std::snprintf(msg, sizeof msg, "Failed to create build dir: %s", s.build_dir.c_str());
        codegen_copy_out(err, err_size, msg);
        return false;
    }
    // The script waits for this very process id, so it has to be written by the process that will
    // exit. It needs no execute permission, because it is started through /bin/sh.
    if (!platform_replace_file(path, rebuild_script_text(pgo, disc, static_cast<long>(::getpid())))) {
        std::snprintf(msg, sizeof msg, "Failed to write rebuild helper: %s", path.c_str());
        codegen_copy_out(err, err_size, msg);
        return false;
    }
    return true;
}

// Prepares everything for a rebuild but starts nothing: codegen_start_successor does that on exit.
// Returns 1 when the script is ready and its path is in out, or 0 with the reason in err.
int codegen_schedule_build(const char* disc, bool pgo, char* out, size_t out_size, char* err, size_t err_size,
                           CodegenProgressFn progress, void* user) {
    CodegenState& s = codegen_state();
    // Cleared first, so a failed attempt does not leave an earlier schedule active.
    s.rebuild_scheduled = 0;
    if (!s.tools_available || s.build_dir.empty()) {
        codegen_copy_out(err, err_size, "CMake build environment is not available.");
        return 0;
    }
    if (pgo) {
        if (codegen_setup_needed(s.project)) {
            codegen_copy_out(err, err_size,
                             "Generated game C is missing \xE2\x80\x94 finish Generate & rebuild in the setup wizard "
                             "first.");
            return 0;
        }
        if (!disc || !*disc || !path_is_file(disc)) {
            codegen_copy_out(err, err_size, "Select a playable disc image before optimizing FMV.");
            return 0;
        }
    }
    if (!toolchain_ensure_for_build(progress, user, err, err_size)) return 0;
    // Repeated after the toolchain step, which may have installed a pack, so that python_find can
    // see that pack's interpreter.
    codegen_refresh_child_env();
    char py[512];
    if (!python_find(py, sizeof py)) {
        codegen_copy_out(err, err_size,
                         "No usable Python. Install the portable toolchain step (includes CPython under python/), "
                         "or set TOVRIN_PYTHON.");
        return 0;
    }
    // Must be stored before the script is written, because the script text takes its PYTHON value
    // from the state.
    s.python = py;
    progress_say(progress, user, 0.40f,
                 pgo ? "Scheduling PGO optimize after exit\xE2\x80\xA6" : "Scheduling rebuild after exit\xE2\x80\xA6");
    if (!rebuild_script_write(pgo, disc, err, err_size)) return 0;
    // Set only after the script has been written; from here on codegen_successor_argv starts the
    // script and not the program.
    s.rebuild_scheduled = 1;
    codegen_copy_out(out, out_size, s.script_path);
    progress_say(progress, user, 1.0f,
                 pgo ? "Exiting so the PGO train + rebuild can run\xE2\x80\xA6"
                     : "Exiting so the rebuild can run safely\xE2\x80\xA6");
    return 1;
}

int codegen_schedule_rebuild(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                             CodegenProgressFn progress, void* user) {
    (void)disc;
    return codegen_schedule_build(nullptr, false, out, out_size, err, err_size, progress, user);
}

int codegen_fmv_optimize(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                         CodegenProgressFn progress, void* user) {
    return codegen_schedule_build(disc, true, out, out_size, err, err_size, progress, user);
}

std::vector<std::string> codegen_successor_argv(const std::string& relaunch_path) {
    if (codegen_state().rebuild_scheduled)
        // A session of its own, so the script outlives this process and its
        // terminal's job control.
        return {"setsid", "/bin/sh", relaunch_path};
    // The same argument the script passes at its end, so both ways back open the launcher.
    return {relaunch_path, "--launcher"};
}

[[noreturn]] void codegen_start_successor(const char* disc_path) {
    const CodegenState& s = codegen_state();
    // The script after a scheduled build, else this program again.
    std::string path = s.rebuild_scheduled ? s.script_path : (!s.exe_path.empty() ? s.exe_path : codegen_running_exe());
    // Ends the process with an error, since this function cannot return to its caller.
    if (path.empty() || path.size() > 511) {
        std::fputs("kelvane-codegen: relaunch requested but no path\n", stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    // Given the program's path whenever it is known, because path may be the rebuild script and
    // not the program that comes back.
    relaunch_persist_media(!s.exe_path.empty() ? s.exe_path.c_str() : path.c_str(), disc_path);
    if (s.rebuild_scheduled) codegen_log("starting deferred rebuild helper");
    else codegen_log("relaunching " + path);
    ProcessOptions opts;
    // The successor is started while this process still runs; in the rebuild case the script's
    // waiting loop covers the overlap.
    opts.argv = codegen_successor_argv(path);
    opts.cwd = s.project_root;
    opts.output = ProcessOptions::Output::Inherit;
    opts.ends_with_parent = false;  // it takes this program's place
    ChildProcess child;
    if (!child.start(opts)) {
        std::fputs("kelvane-codegen: could not start the successor\n", stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    // Gives up the child before leaving, as it has to go on running after this process ends.
    child.detach();
    // _Exit does not flush stdio buffers and runs no destructors or exit handlers, so pending
    // output must be written out here.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

// Null is turned into an empty string, so the code after this always has a valid pointer.
[[noreturn]] void codegen_relaunch(const char* disc_path) { codegen_start_successor(disc_path ? disc_path : ""); }
