// The project descriptor of this build, the process-wide state, the
// discovery of the project root and build directory, and the hooks that
// offer code generation to the launcher.
#include "codegen/codegen.h"

#include "codegen/codegen_internal.h"
#include "platform/env.h"
#include "platform/file_read.h"
#include "platform/paths.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// In this build the configured build tree is the project tree: game.toml
// lies beside the program and the build links the generator in, so the
// build directory is the root itself.
const CodegenProject kBuiltinProject = {
    "Gravewheel2",
    "GRAVEWHEEL2RECOMP_PROJECT_ROOT",
    "GRAVEWHEEL2RECOMP_BUILD_DIR",
    "GRAVEWHEEL2RECOMP_FORCE_SETUP",
    "kelvane/kelvane_cli.py",
    "game.toml",
    "game.toml",
    "generated/kelvane_tables.cpp",
    ".",
    "psx-runtime",
    "psx-runtime",
    "Uses your legal disc with the local kelvane SDK to generate BIOS + game C, then cmake --build. The product "
    "lives under build-release/; reopening this setup exe forwards there.",
    "Uses your legal disc with the local kelvane SDK to generate BIOS + game C, then quits and rebuilds via a "
    "helper. Afterward, this setup exe forwards to build-release/ (bios, mods, settings).",
    "Uses your legal disc with the local kelvane SDK to generate BIOS + game C. Rebuild into build-release/, then "
    "relaunch this setup exe (it forwards to the product build).",
};

// Used when a descriptor names no generator script, and also tried as a second location when it
// names one that is not there.
const char* const kDefaultCli = "kelvane/kelvane_cli.py";

// The one state object of the process, handed out by reference through codegen_state. No lock
// guards it in this file.
CodegenState g_state;
// Empty means the real path of the running program is used; see codegen_running_exe.
std::string g_exe_override;

// Treats null and the empty string alike, so a descriptor may leave a field unset in either way.
const char* or_default(const char* v, const char* def) { return (v && *v) ? v : def; }

// Both slash kinds separate components on every system, so a backslash inside a file name also
// splits it.
bool is_sep(char c) { return c == '/' || c == '\\'; }

// The last path component, without trailing separators.
std::string base_name(const std::string& p) {
    // "a/b//" gives "b"; a path of separators only gives an empty string.
    size_t end = p.size();
    while (end > 0 && is_sep(p[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !is_sep(p[start - 1])) --start;
    return p.substr(start, end - start);
}

bool iequals(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    // The lengths are equal by now, so b can be indexed up to a.size(). Comparison is byte by
    // byte.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string current_dir() {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    return ec ? std::string(".") : p.string();
}

// `start` and up to `levels - 1` parents; the first for which `test` holds.
template <typename Test>
bool walk_up(const std::string& start, int levels, Test test, std::string* out) {
    // With levels 3 and "/a/b/c" it tests "/a/b/c", "/a/b" and "/a". The test writes out itself,
    // and only when it succeeds.
    std::string dir = start;
    for (int i = 0; i < levels; ++i) {
        if (test(dir, out)) return true;
        std::string parent = path_parent(dir);
        // path_parent returns "/" for "/" and "." for ".", so an unchanged folder means the top is
        // reached.
        if (parent == dir) break;
        dir = parent;
    }
    return false;
}

bool root_candidate(const std::string& dir, std::string* out) {
    // out is written only on success, so walk_up can pass the same string at every level.
    if (!project_root_check(dir)) return false;
    *out = dir;
    return true;
}

}  // namespace

CodegenState& codegen_state() { return g_state; }

void codegen_state_reset() {
    // The object is destroyed and rebuilt in place, so references from codegen_state stay usable.
    // Pointers into its old strings, such as from c_str(), do not.
    g_state.~CodegenState();
    new (&g_state) CodegenState();
}

const CodegenProject& codegen_builtin_project() { return kBuiltinProject; }

void codegen_set_exe_path_for_test(const std::string& exe) { g_exe_override = exe; }

std::string codegen_running_exe() { return g_exe_override.empty() ? platform_exe_path() : g_exe_override; }

// ---- paths -----------------------------------------------------------------

std::string path_join(const std::string& a, const std::string& b) {
    // An empty first part adds no slash, so the result stays relative. An absolute second part
    // does not replace the first: "/a" and "/b" give "/a//b".
    if (a.empty() || is_sep(a.back())) return a + b;
    return a + "/" + b;
}

std::string path_parent(const std::string& p) {
    // Drops trailing separators, then the last component, then the separators before it: "/a/b/"
    // gives "/a", "/a" gives "/", and "a" gives ".".
    size_t end = p.size();
    while (end > 0 && is_sep(p[end - 1])) --end;
    while (end > 0 && !is_sep(p[end - 1])) --end;
    size_t keep = end;
    while (keep > 0 && is_sep(p[keep - 1])) --keep;
    if (keep == 0) {
        // The root folder is its own parent, so upward walks from an
        // absolute path end there and never fall back to the current folder.
        return (!p.empty() && is_sep(p[0])) ? p.substr(0, 1) : std::string(".");
    }
    return p.substr(0, keep);
}

bool path_is_absolute(const std::string& p) {
    if (p.empty()) return false;
    // A drive prefix such as "C:" counts as absolute too, whatever follows the colon.
    return is_sep(p[0]) || (p.size() > 1 && p[1] == ':');
}

bool path_is_file(const std::string& p) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as a file; a dangling link
    // does not.
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_is_dir(const std::string& p) {
    struct stat st;
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool dir_create_all(const std::string& p) {
    if (path_is_dir(p)) return true;
    std::error_code ec;
    fs::create_directories(p, ec);
    // The result is judged by whether the folder exists now, not by the error code, so it also
    // succeeds when something else created the folder meanwhile.
    return path_is_dir(p);
}

// The limit is inclusive and leaves out the terminator: a capacity of 1099 matches a 1100-byte
// buffer.
bool codegen_fits(const std::string& s, size_t capacity) { return s.size() <= capacity; }

// Always terminates a buffer of nonzero size and cuts text that is too long: "abcdef" into 4 bytes
// gives "abc". The cut is by bytes and may split a UTF-8 character.
void codegen_copy_out(char* out, size_t size, const std::string& s) {
    if (!out || size == 0) return;
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

void codegen_cut_utf8(std::string* s, size_t max) {
    if (s->size() <= max) return;
    // n is the first byte to be dropped. If that is a continuation byte, the cut would split a
    // character, so it moves back to the lead byte. "a\xC3\xA9" with max 2 starts at A9, steps to
    // C3 and keeps only "a".
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>((*s)[n]) & 0xC0) == 0x80) --n;
    s->resize(n);
}

void codegen_log(const std::string& line) {
    std::fprintf(stderr, "kelvane-codegen: %s\n", line.c_str());
    // Flushed at once so the lines keep their order with children that write to the same terminal.
    std::fflush(stderr);
}

// ---- project root and build directory --------------------------------------

bool project_root_check(const std::string& dir) {
    // Reads the installed project, so the answer depends on g_state.project; before one is
    // installed the built-in descriptor applies.
    const CodegenProject* p = g_state.project ? g_state.project : &kBuiltinProject;
    // Both the marker and a generator script are needed, so a stray game.toml alone does not make
    // a folder a root.
    if (!path_is_file(path_join(dir, or_default(p->root_marker, "game.toml")))) return false;
    return path_is_file(path_join(dir, or_default(p->cli_path, kDefaultCli))) ||
           path_is_file(path_join(dir, kDefaultCli));
}

bool project_root_from_releases(const std::string& start, std::string* out) {
    // For a program in a release folder beside the sources: from "/w/releases/v1" the parent is
    // named "releases", so "/w/src/current" is tried. Starting in "/w/releases" itself leads to
    // the same candidate.
    auto test = [](const std::string& dir, std::string* o) {
        std::string candidate;
        const std::string parent = path_parent(dir);
        if (iequals(base_name(dir), "releases"))
            candidate = path_join(parent, "src/current");
        else if (iequals(base_name(parent), "releases"))
            candidate = path_join(path_parent(parent), "src/current");
        else
            return false;
        // A candidate that is no project root counts as a miss, and walk_up goes on with the
        // folder above.
        return root_candidate(candidate, o);
    };
    return walk_up(start, 8, test, out);
}

// Search order: environment variable, current folder and its parents, a releases layout there,
// then the same two searches from the program's folder. The first root found wins.
bool project_root_discover(char* out, size_t size) {
    const CodegenProject* p = g_state.project ? g_state.project : &kBuiltinProject;
    std::string root;
    bool found = false;
    const char* env = env_raw(or_default(p->root_env, "KELVANE_PROJECT_ROOT"));
    // A variable naming a folder that fails the check is ignored, and the search goes on as if it
    // were unset.
    if (env && *env && project_root_check(env)) {
        root = env;
        found = true;
    }
    const std::string cwd = current_dir();
    if (!found) found = walk_up(cwd, 10, root_candidate, &root);
    if (!found) found = project_root_from_releases(cwd, &root);
    const std::string exe = codegen_running_exe();
    if (!found && !exe.empty()) {
        const std::string exe_dir = path_parent(exe);
        found = walk_up(exe_dir, 10, root_candidate, &root) || project_root_from_releases(exe_dir, &root);
    }
    // A root that does not fit is refused, not shortened, since a cut path would name another
    // folder.
    if (!found || root.size() >= size || root.size() > 1023) return false;
    codegen_copy_out(out, size, root);
    return true;
}

// Fills build_dir and exe_path together. Both are stored only after every length check has passed,
// so a failure leaves the earlier values as they were.
bool build_dir_resolve() {
    const CodegenProject* p = g_state.project ? g_state.project : &kBuiltinProject;
    std::string dir;
    const char* env = env_raw(or_default(p->build_dir_env, "KELVANE_BUILD_DIR"));
    if (env && *env) {
        // An explicit setting is taken without checking that the folder exists;
        // rebuild_script_write creates it when needed.
        dir = env;
    } else {
        const std::string& root = g_state.project_root;
        // The descriptor's name comes first, the usual names after it. With the built-in "." the
        // first test already matches, because the root itself is a folder.
        const char* names[] = {or_default(p->build_dir_name, "build"), "build-release", "build", "build-ci"};
        for (const char* n : names) {
            if (path_is_dir(path_join(root, n))) {
                dir = path_join(root, n);
                break;
            }
        }
        // No folder exists yet, so one is only named here for later creation.
        if (dir.empty()) dir = path_join(root, or_default(p->build_dir_name, "build-release"));
    }
    if (!codegen_fits(dir, 1099)) return false;

    std::string base = g_state.exe_basename;
    // Room enough: the target is capped at 255 bytes on installation, and the fixed text adds 21
    // bytes and the terminator.
    char name_file[320];
    std::snprintf(name_file, sizeof name_file, "kelvane_exe_name-%s.txt", g_state.cmake_target.c_str());
    std::string text;
    if (platform_read_text_file(path_join(dir, name_file), 64 * 1024, &text, nullptr)) {
        // If there is no newline, find returns npos and the whole text is the line. Trailing
        // blanks and a carriage return would otherwise become part of the file name.
        std::string line = text.substr(0, text.find('\n'));
        while (!line.empty() && (line.back() == '\r' || line.back() == '\t' || line.back() == ' ')) line.pop_back();
        // A blank first line keeps the descriptor's name, so the executable path never ends in a
        // bare folder.
        if (!line.empty()) base = line.substr(0, 255);
    }
    // Executables carry no extension on this system.
    const std::string exe = path_join(dir, base);
    if (!codegen_fits(exe, 1099)) return false;
    g_state.build_dir = dir;
    g_state.exe_path = exe;
    return true;
}

// True means the generated sources are missing or incomplete. False also covers the case of no
// project root, where there is nothing to set up.
bool codegen_setup_needed(const CodegenProject* p) {
    if (!p || !p->cmake_target || !p->exe_basename) return false;
    if (g_state.project_root.empty()) {
        char root[1024];
        if (!project_root_discover(root, sizeof root)) return false;
        // Stored for later calls, so the search runs once per installed project as long as it
        // succeeds.
        g_state.project_root = root;
    }
    const std::string dispatch =
        path_join(g_state.project_root, or_default(p->game_dispatch, "generated/SLUS_072.44_dispatch.c"));
    // A path over the limit counts as missing sources, the same as an absent file.
    if (!codegen_fits(dispatch, 1099) || !path_is_file(dispatch)) return true;
    // Either BIOS file is enough; the larger tables file is then not read at all.
    if (path_is_file(path_join(g_state.project_root, "kelvane/generated/OpenBIOS_dispatch.c")) ||
        path_is_file(path_join(g_state.project_root, "kelvane/generated/SCPH1001_dispatch.c")))
        return false;
    // This build's generator writes the BIOS's table into the game's own
    // tables file: a generated BIOS is one whose table is there.
    std::string tables;
    // If the tables cannot be read within 64 MiB (64 << 20 bytes), the BIOS counts as not
    // generated and setup is asked for.
    return !(platform_read_text_file(dispatch, 64u << 20, &tables, nullptr) &&
             tables.find("const BiosDispatchEntry bios_dispatch_[]") != std::string::npos);
}

// ---- hooks -----------------------------------------------------------------

void codegen_startup_hook(int argc, char** argv) {
    // Nothing to do at start-up in this build.
    (void)argc;
    (void)argv;
}

namespace {

// The descriptor's slots carry no disc, mode or zip: the FMV build takes the
// disc recorded for generation, and the toolchain operation takes the zip
// the player picked from its out buffer (empty: no zip).
int op_schedule_rebuild(char* out, size_t out_size, char* err, size_t err_size, CodegenProgressFn progress,
                        void* user) {
    return codegen_schedule_rebuild(nullptr, out, out_size, err, err_size, progress, user);
}

int op_toolchain_ensure(char* out, size_t out_size, char* err, size_t err_size, CodegenProgressFn progress,
                        void* user) {
    // The out buffer is input first: the zip path is copied out of it before it is cleared below.
    // strnlen keeps the read inside the buffer if no terminator is there.
    const std::string zip = (out && out_size > 0) ? std::string(out, strnlen(out, out_size)) : std::string();
    const int r = codegen_toolchain_ensure(0, zip.c_str(), err, err_size, progress, user);
    if (out && out_size > 0) out[0] = '\0';
    return r;
}

int query_toolchain_status(char*, size_t) { return codegen_toolchain_status(); }

int query_update_check(char* out, size_t size) {
    // Receives a second result that the launcher's hook has no slot for; it is dropped on return.
    char latest[64];
    return codegen_update_check(out, size, latest, sizeof latest);
}

int query_toolchain_notice(char* out, size_t size) {
    const char* n = codegen_toolchain_notice();
    codegen_copy_out(out, size, n ? n : "");
    // The return value tells a missing notice (0) from one that is present (1), even though both
    // may leave text empty.
    return n ? 1 : 0;
}

}  // namespace

void codegen_install_hooks(LauncherDescriptor* d) { codegen_install_project_hooks(d, &kBuiltinProject); }

// Fills the launcher descriptor step by step: project root, then generator and configuration, then
// build directory. Each missing step leaves later offers out, so the launcher shows only what can
// be carried out. Without a target or executable name nothing is touched.
void codegen_install_project_hooks(LauncherDescriptor* d, const CodegenProject* p) {
    if (!d || !p || !p->cmake_target || !p->exe_basename) return;
    CodegenState& s = g_state;
    // Clears the paths left from an earlier project, so a lookup that fails below cannot leave a
    // stale path in use.
    for (std::string* f : {&s.project_root, &s.cli, &s.config, &s.python, &s.cmake, &s.build_dir, &s.exe_path,
                           &s.script_path, &s.toolchain_bin, &s.activated_bin})
        f->clear();
    // Must be set before the discovery below, since project_root_check and build_dir_resolve read
    // it from the state.
    s.project = p;
    s.tools_available = 0;
    s.rebuild_scheduled = 0;
    s.game_name = std::string(or_default(p->game_name, "Game")).substr(0, 127);
    s.cmake_target = std::string(p->cmake_target).substr(0, 255);
    s.exe_basename = std::string(p->exe_basename).substr(0, 255);

    const bool forced = env_parse_bool(env_raw(or_default(p->force_setup_env, "KELVANE_FORCE_SETUP")),
                                       EnvBool::Truthy);
    d->codegen_present = 1;
    d->bios_required = 1;

    char root[1024];
    if (!project_root_discover(root, sizeof root)) {
        // Without a root the wizard opens only on demand, as there is no generator to run.
        if (forced) {
            d->force_wizard = 1;
            d->setup_forced = 1;
        }
        return;
    }
    s.project_root = root;

    bool cli_found = false;
    // The descriptor's script first, then the default location. If both are the same, the second
    // pass repeats a failed check.
    for (const char* name : {or_default(p->cli_path, kDefaultCli), kDefaultCli}) {
        const std::string cli = path_join(s.project_root, name);
        if (!codegen_fits(cli, 1099) || !path_is_file(cli)) continue;
        const std::string config = path_join(s.project_root, or_default(p->config_name, "game.toml"));
        if (!codegen_fits(config, 1099) || !path_is_file(config)) {
            // A tree with the generator but no configuration offers nothing,
            // not even the wizard.
            s.cli.clear();
            return;
        }
        s.cli = cli;
        s.config = config;
        cli_found = true;
        break;
    }

    if (cli_found) {
        s.tools_available = 1;
        // Comes before python_find, which reads the PATH and TOVRIN_PYTHON that this call may set.
        codegen_refresh_child_env();
        char py[512];
        // A missing interpreter does not withdraw the offer: s.python stays empty here, and
        // codegen_schedule_build looks again later.
        if (python_find(py, sizeof py)) s.python = py;

        d->on_media_selected = codegen_on_media_selected;
        d->media_user_data = nullptr;
        disc_set_load();
        // A choice is offered from two discs up; with a single one there is nothing to select.
        if (s.disc_set_count >= 2) {
            d->disc_set_count = s.disc_set_count;
            d->disc_set = s.disc_set;
            d->select_disc_set = codegen_select_disc_set;
        }

        d->generate_offered = 1;
        d->generate = codegen_generate;
        d->generate_label = "Generate BIOS + game C & rebuild";
        d->generate_progress_text = "Generating BIOS + game sources\xE2\x80\xA6";
        d->generate_done_text = "Sources ready \xE2\x80\x94 building\xE2\x80\xA6";

        // Decides between the full offer with a rebuild and generation only. The second branch
        // also replaces the done text set above, since no build follows there.
        if (build_dir_resolve()) {
            d->action_label = "Generate & rebuild\xE2\x80\xA6";
            d->build_after_generate = 1;
            d->restart_after_build = 1;
            d->rebuild_progress_text = "Scheduling rebuild\xE2\x80\xA6";
            d->rebuild_done_text = "Exiting for rebuild \xE2\x80\x94 a console will finish the build\xE2\x80\xA6";
            d->schedule_rebuild = op_schedule_rebuild;
            // No "Optimize FMV Playback": the generator here builds without
            // profile-guided optimisation (its rebuild takes --force-pgo and
            // --pgo-video and ignores them), and the launcher shows the
            // action only when the descriptor supplies it.
            d->toolchain_managed = 1;
            d->toolchain_status = query_toolchain_status;
            d->toolchain_ensure = op_toolchain_ensure;
            d->update_check = query_update_check;
            d->toolchain_notice = query_toolchain_notice;
            d->action_help = or_default(p->help_rebuild,
                                        "Uses your disc with the local kelvane SDK to regenerate generated/, then "
                                        "quits and rebuilds via a helper so the running .exe is not locked.");
        } else {
            d->action_label = "Generate sources\xE2\x80\xA6";
            d->generate_done_text = "Sources generated. Rebuild manually, then relaunch.";
            d->action_help = or_default(p->help_manual,
                                        "Regenerates generated/ with the local kelvane SDK. Build dir could not be "
                                        "resolved \xE2\x80\x94 rebuild manually, then relaunch.");
        }
        // Set for any tree that gets this far, so a disc choice is still reported when no
        // generator script was found.
        d->on_media_selected = codegen_on_media_selected;
        d->media_user_data = nullptr;
    }

    // Either condition alone opens the wizard. The check runs even when forced, because it is
    // evaluated first.
    if (!codegen_setup_needed(p) && !forced) return;
    d->force_wizard = 1;
    d->setup_forced = 1;
}
