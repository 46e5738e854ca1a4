// The generate run: the code generator's "generate" subcommand over the
// player's disc (and a chosen BIOS), reporting through JSON progress lines.
#include "codegen/codegen.h"

#include "codegen/codegen_internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Byte limits for text taken from a progress line. A longer value is cut at a character boundary,
// not refused; kBinChars equals the capacity named beside activated_bin in CodegenState.
constexpr size_t kEventChars = 63;
constexpr size_t kMessageChars = 239;
constexpr size_t kPhaseChars = 63;
constexpr size_t kBinChars = 1399;

void report(CodegenProgressFn progress, void* user, float fraction, const char* text) {
    if (progress) progress(user, fraction, text);
}

// A disc path that begins with '-' would read as an option to the
// generator; "./" in front names the same file.
std::string as_argument(const std::string& path) { return (!path.empty() && path[0] == '-') ? "./" + path : path; }

}  // namespace

// Finds the key by text search rather than by parsing JSON: the first match anywhere in the line
// wins, and no blank may stand between the colon and the opening quote. out is emptied first, so a
// caller that ignores the result reads an absent key as empty text.
bool progress_json_string(const char* line, const char* key, size_t max_chars, std::string* out) {
    out->clear();
    if (!line) return false;
    const std::string pattern = std::string("\"") + key + "\":\"";
    const char* p = std::strstr(line, pattern.c_str());
    if (!p) return false;
    p += pattern.size();
    std::string value;
    while (*p && *p != '"') {
        // The backslash is dropped and the character behind it copied unseen, so an escaped quote
        // lands in the value instead of ending it.
        if (*p == '\\' && p[1]) ++p;
        value.push_back(*p++);
        // Values far over the limit are not worth reading on.
        if (value.size() > max_chars + 4) break;
    }
    // With max_chars 63 the loop stops at 68 bytes at the latest; this cut leaves 63, or a few
    // less when a multi-byte character straddles the limit.
    codegen_cut_utf8(&value, max_chars);
    *out = value;
    return true;
}

// Accepts blanks after the colon, unlike the string form, and leaves out untouched on failure. A
// value of 0.25 followed by a comma gives 0.25, since strtod stops at the comma; null or a quoted
// value gives false.
bool progress_json_number(const char* line, const char* key, double* out) {
    if (!line) return false;
    const std::string pattern = std::string("\"") + key + "\":";
    const char* p = std::strstr(line, pattern.c_str());
    if (!p) return false;
    p += pattern.size();
    while (*p == ' ' || *p == '\t') ++p;
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) return false;
    // Decimal notation only: strtod would also take "nan", "inf" and hex
    // floats, which would hand the launcher a fraction it cannot draw.
    for (const char* q = p; q < end; ++q)
        if (!std::strchr("0123456789+-.eE", *q)) return false;
    // 1e999 passes the character check above yet overflows to infinity, so the range needs its own
    // test.
    if (!std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Turns one line of generator output into state or a callback. Lines that do not start with '{'
// are ignored, as are events with a name not handled below.
void progress_line_parse(const char* line, CodegenProgressFn progress, void* user) {
    if (!line || line[0] != '{') return;
    std::string event;
    progress_json_string(line, "event", kEventChars, &event);
    if (event == "result") {
        std::string bin;
        progress_json_string(line, "toolchain_bin", kBinChars, &bin);
        // A store-installed Python's private folder copy cannot occur on this
        // system; only the folder itself counts.
        if (!bin.empty() && path_is_dir(bin)) {
            codegen_state().activated_bin = bin;
            // "/opt/pack/bin" gives "/opt/pack": the variable names the pack folder, while
            // activated_bin keeps the bin folder inside it.
            const size_t sep = bin.find_last_of("/\\");
            const std::string parent = sep == std::string::npos ? std::string(".") : bin.substr(0, sep);
            ::setenv("KELVANE_TOOLCHAIN_DIR", parent.c_str(), 1);
        }
        return;
    }
    // Tested only after the result event, so that a run without a callback still records its
    // toolchain.
    if (!progress) return;
    if (event == "phase") {
        std::string message, phase;
        progress_json_string(line, "message", kMessageChars, &message);
        progress_json_string(line, "phase", kPhaseChars, &phase);
        double pct = -1;
        if (!progress_json_number(line, "pct", &pct)) pct = -1;
        // The message is preferred over the phase name; with neither, the callback receives a null
        // text and has to cope with it.
        const char* text = !message.empty() ? message.c_str() : (!phase.empty() ? phase.c_str() : nullptr);
        progress(user, static_cast<float>(pct), text);
    } else if (event == "log" || event == "error") {
        std::string message;
        progress_json_string(line, "message", kMessageChars, &message);
        if (!message.empty()) progress(user, -1.0f, message.c_str());
    }
}

// Hands the chosen discs to a Python script below the generator's folder. Python, cli and config
// must be set beforehand; a missing precondition ends it silently. It returns nothing, so a
// failure here does not stop the generate run.
void disc_set_record(CodegenProgressFn progress, void* user) {
    CodegenState& s = codegen_state();
    if (s.selected_disc_count < 2 || s.python.empty() || s.cli.empty() || s.config.empty()) return;
    const size_t sep = s.cli.find_last_of("/\\");
    const std::string folder = sep == std::string::npos ? std::string() : s.cli.substr(0, sep);
    const std::string tool = folder + "/tools/new_project_layout/update_disc_set.py";
    if (tool.size() > 1199 || !path_is_file(tool)) return;
    std::vector<std::string> argv = {s.python, tool, "--game-toml", s.config};
    // Estimates the command line: 20 for the option and separators, then 3 extra per disc. Python,
    // tool and config of 160 bytes together with two 100-byte discs make 160 + 20 + 206 = 386,
    // well below the 4096 at which the step is skipped.
    size_t length = s.python.size() + tool.size() + s.config.size() + 20;
    for (int i = 0; i < s.selected_disc_count; ++i) {
        // An empty slot between two discs gives up the whole set, because leaving it out would
        // move the later discs up one place.
        if (s.selected_discs[i].empty()) return;
        argv.push_back(as_argument(s.selected_discs[i]));
        length += s.selected_discs[i].size() + 3;
    }
    if (length >= 4096) return;
    report(progress, user, 0.03f, "Recording the disc set\xE2\x80\xA6");
    int code = 1;
    if (!run_and_wait(argv, &code) || code != 0)
        report(progress, user, 0.03f, "Could not record every disc \xE2\x80\x94 continuing with the boot disc.");
}

std::vector<std::string> codegen_generate_argv(const std::string& disc, const std::string& bios) {
    const CodegenState& s = codegen_state();
    std::vector<std::string> argv = {s.python, s.cli, "generate", "--project-root", s.project_root,
                                     "--config", s.config, "--disc", as_argument(disc)};
    if (!bios.empty()) {
        argv.push_back("--bios");
        argv.push_back(bios);
    }
    argv.push_back("--json-progress");
    return argv;
}

int codegen_generate(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                     CodegenProgressFn progress, void* user) {
    CodegenState& s = codegen_state();
    if (!s.tools_available) {
        codegen_copy_out(err, err_size, "Local codegen tools are not available.");
        return 0;
    }
    if (!disc || !*disc) {
        codegen_copy_out(err, err_size, "No disc selected.");
        return 0;
    }
    codegen_refresh_child_env();
    char py[512] = {};
    bool found = python_find(py, sizeof py);
    if (!found) {
        // A toolchain pack may bring its own Python.
        if (!toolchain_ensure_for_build(progress, user, err, err_size)) return 0;
        // Repeated so that the second search for Python sees the environment as it is with the
        // pack in place.
        codegen_refresh_child_env();
        found = python_find(py, sizeof py);
    }
    if (!found) {
        codegen_copy_out(err, err_size,
                         "No usable Python. Install the portable toolchain step (includes CPython under python/), "
                         "or set TOVRIN_PYTHON.");
        return 0;
    }
    // Must be stored before disc_set_record, which does nothing while python is empty;
    // codegen_generate_argv reads it as well.
    s.python = py;
    report(progress, user, 0.02f, "Starting kelvane generate\xE2\x80\xA6");
    disc_set_record(progress, user);

    if (!s.staged_bios.empty()) {
        char abs[1100];
        // A staged BIOS that has gone missing fails the run instead of quietly generating without
        // it.
        if (!resolve_media_path(abs, sizeof abs, s.staged_bios.c_str())) {
            codegen_copy_out(err, err_size, "Staged BIOS not found: " + s.staged_bios);
            return 0;
        }
        s.staged_bios = abs;
    } else if (!s.bios_chosen) {
        char adopted[1100];
        (void)bios_adopt_for_generate(adopted, sizeof adopted);
    }
    // A copy, because codegen_on_media_selected assigns staged_bios while it holds the pointer
    // passed to it.
    const std::string bios = s.staged_bios;
    codegen_on_media_selected(nullptr, disc, bios.c_str());

    char abs[1100];
    const bool have_bios = !s.staged_bios.empty() && resolve_media_path(abs, sizeof abs, s.staged_bios.c_str());
    const std::string bios_arg = have_bios ? std::string(abs) : std::string();
    codegen_log(std::string("generate disc=") + disc + " bios=" + (have_bios ? bios_arg : "(OpenBIOS)"));

    // run_generator leaves its own message in err; out is filled only after it succeeds.
    if (!run_generator(codegen_generate_argv(disc, bios_arg), progress, user, err, err_size, "kelvane generate"))
        return 0;
    codegen_copy_out(out, out_size, disc);
    report(progress, user, 1.0f, "Generate complete");
    return 1;
}
