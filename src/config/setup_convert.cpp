/*
 * Converts a disc dump by running a Python script found near the executable, then reports the path
 * of the image it wrote. Success takes both a clean exit and an output file on disk. Since that
 * file serves as proof, earlier outputs have to be removed before the script starts.
 */
#include "config/setup_convert.h"

#include "config/setup_disc.h"
#include "config/setup_paths.h"
#include "platform/process.h"

#include <cstdio>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kScript = "tools/prepare_disc.py";
// This name is not passed to the script, so it has to equal the one the script gives its outputs;
// otherwise a good run counts as having written nothing.
constexpr const char* kOutStem = "Kyrith Arena - Duel of Ages (USA)";

void set_error(char* out, size_t size, const std::string& text) {
    // Callers may pass no error buffer; longer text is cut to fit.
    if (out && size > 0) std::snprintf(out, size, "%s", text.c_str());
}

bool is_project_top(const fs::path& d) {
    for (const char* marker : {".git", ".gitignore", "CMakeLists.txt"})
        if (setup_path_exists(d / marker)) return true;
    return false;
}

}  // namespace

fs::path setup_find_convert_root(const char* argv0) {
    // Only a script that belongs to this program is run: the walk upward
    // stops at the project's top folder, so a tools folder somewhere above
    // it (a shared temporary or home folder) is never used.
    fs::path d = setup_absolute(setup_exe_dir(argv0)).lexically_normal();
    if (d.has_relative_path() && !d.has_filename()) d = d.parent_path();
    while (!d.empty()) {
        std::error_code ec;
        // Tested before the project markers, because the top folder is itself the usual holder of
        // the script. From proj/build-release the first pass finds neither, and the second returns
        // proj.
        if (fs::is_regular_file(d / kScript, ec)) return d;
        if (is_project_top(d)) return {};
        fs::path parent = d.parent_path();
        if (parent.empty() || parent == d) return {};
        d = parent;
    }
    return {};
}

int setup_convert_dump(const char* source, char* out_path, size_t out_size, char* out_error, size_t error_size) {
    if (!source || !*source || !out_path || out_size == 0) return 0;
    // Emptied before any work, so the later failure returns need not touch it.
    out_path[0] = '\0';
    set_error(out_error, error_size, "");

    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
        set_error(out_error, error_size, "Source dump not found.");
        return 0;
    }
    const fs::path root = setup_find_convert_root(setup_host_argv0.c_str());
    if (root.empty()) {
        set_error(out_error, error_size, "tools/prepare_disc.py not found near the executable.");
        return 0;
    }
    const fs::path script = root / kScript;
    const fs::path out_dir = root / "kyar";
    fs::create_directories(out_dir, ec);

    // Outputs of an earlier run are cleared first, so that only what this run
    // writes can count as its result.
    const fs::path cue = out_dir / (std::string(kOutStem) + ".cue");
    const fs::path bin = out_dir / (std::string(kOutStem) + ".bin");
    for (const fs::path& old : {cue, bin}) {
        // Removing a file that is not there sets no error, so a first run passes.
        fs::remove(old, ec);
        if (ec) {
            set_error(out_error, error_size, "Could not remove the earlier result " + old.string() + ": " + ec.message());
            return 0;
        }
    }

    ProcessOptions opts;
    opts.argv = {"python", script.string(), source, "--out-dir", out_dir.string()};
    opts.output = ProcessOptions::Output::Inherit;
    ProcessResult run = platform_process_run(opts, nullptr);
    // Only a failure to start leads to the second name; a script that ran and failed is not run
    // again.
    if (!run.started) {
        // Debian names the interpreter python3 only.
        opts.argv[0] = "python3";
        run = platform_process_run(opts, nullptr);
    }
    if (!run.started) {
        set_error(out_error, error_size, "Python could not be started (" + run.error + ").");
        return 0;
    }
    if (run.exit.code != 0 || run.exit.signal != 0) {
        char text[160];
        std::snprintf(text, sizeof text, "prepare_disc.py failed (exit %d). Check the dump is 2448 bytes/sector.",
                      run.exit.code);
        set_error(out_error, error_size, text);
        return 0;
    }
    // The .cue is preferred and the .bin is the fallback; the existence test below covers both.
    fs::path result = setup_path_exists(cue) ? cue : bin;
    if (!setup_path_exists(result)) {
        set_error(out_error, error_size, "prepare_disc finished but no .cue/.bin was written.");
        return 0;
    }
    result = setup_cue_to_bin_path(result);
    // A path longer than the buffer is cut, and the result is still 1.
    std::snprintf(out_path, out_size, "%s", result.string().c_str());
    return 1;
}
