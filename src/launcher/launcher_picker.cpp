#include "launcher/launcher_picker.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <SDL2/SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/toml_file.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_selection.h"
#include "launcher/message_box.h"
#include "platform/process.h"
#include "platform/stop_signal.h"

namespace {

bool g_program_override = false;
std::string g_program;  // the dialog program found (empty: none)
bool g_program_searched = false;
int g_pending_disc_slot = -1;

bool executable(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string find_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string dirs = path;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + name;
            if (executable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return {};
}

const std::string& dialog_program() {
    if (!g_program_override && !g_program_searched) {
        g_program_searched = true;
        g_program = find_on_path("zenity");
        if (g_program.empty()) g_program = find_on_path("kdialog");
    }
    return g_program;
}

bool is_kdialog(const std::string& program) {
    const size_t slash = program.find_last_of('/');
    return program.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "kdialog") == 0;
}

// The longest answer a dialog may give: a name of more bytes would have
// been cut, and a cut name is another file's.
constexpr size_t kMaxAnswer = 4095;

// Why a dialog's answer cannot be taken as the file the player picked
// (empty when it can): every byte of the answer is judged as it came, so a
// name cut short, or one a control character would change (a carriage
// return dropped, a line feed splitting it), is never read as another.
std::string answer_refusal(const std::string& raw, size_t limit, const char* kept_where) {
    std::string answer = raw;
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();  // the line end the dialog adds
    if (answer.size() > limit)
        return "The file dialog answered with a name of more than " + std::to_string(limit) +
               " bytes; cut short it would name another file than the one picked.";
    for (const char ch : answer) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", c);
            return std::string("The file dialog answered with a name holding the control character ") + code +
                   "; read as a path it would name another file than the one picked.";
        }
    }
    if (const std::string why = pick_name_refusal(answer, kept_where); !why.empty())
        return "The file dialog answered with a name that " + why;
    return {};
}

// A stop signal came while the dialog waited, or the program ended the
// dialog on its way out.
constexpr int kStopped = -2;

// Runs a dialog program once: 1 with its answer in *raw (every byte it
// wrote, up to one more than `limit` and its line end), 0 cancelled, -1
// failed, with the reason in *why.
int dialog_child(const std::vector<std::string>& argv, size_t limit, std::string* raw, std::string* why) {
    raw->clear();
    ChildProcess child;
    ProcessOptions o;
    o.argv = argv;
    o.output = ProcessOptions::Output::StdoutPipe;
    std::string start_error;
    if (!child.start(o, &start_error)) {
        *why = "could not be started (" + start_error + ")";
        return -1;
    }
    // Read as bytes, not as lines: the line reader drops carriage returns
    // and cuts long lines without a word.
    const size_t keep = limit + 2;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(child.output_fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw->append(buf, std::min(static_cast<size_t>(n), keep - std::min(keep, raw->size())));
    }
    child.close_output();
    const ProcessExit e = child.wait();
    if (e.signal != 0) {
        *why = "was ended by signal " + std::to_string(e.signal);
        return -1;
    }
    if (e.code == 1) return 0;  // both programs: the player cancelled
    if (e.code != 0) {
        *why = "ended with status " + std::to_string(e.code);
        return -1;
    }
    return raw->empty() || *raw == "\n" ? 0 : 1;
}

// The same on a thread of its own, so that a stop signal ends the program
// at once with the dialog still open (it goes with the program's
// children): kStopped then, and once a stop signal has come no dialog
// opens again. The thread may outlive this call: it owns what it uses.
// A dialog that failed hands the pick to the built-in browser, and the
// player is told why, once; not when the program itself ended the dialog
// (a stop, a fatal signal), as no browser opens then.
int run_dialog_once(const std::vector<std::string>& argv, size_t limit, std::string* raw) {
    struct Run {
        int result = -1;
        std::string raw;
        std::string why;
    };
    auto run = std::make_shared<Run>();
    if (!platform_wait_unless_stopped(
            [run, argv, limit] { run->result = dialog_child(argv, limit, &run->raw, &run->why); }))
        return kStopped;
    if (run->result == -1) {
        if (platform_stop_signal() || platform_child_groups_ended()) return kStopped;
        std::fprintf(stderr, "kelvane: the file dialog %s %s; the built-in browser is used instead.\n",
                     argv.empty() ? "" : argv[0].c_str(), run->why.c_str());
        std::fflush(stderr);
    }
    *raw = run->raw;
    return run->result;
}

// Tells the player why the answer was refused, before the dialog asks again.
void answer_box(const std::string& text) {
    static const char* const kCaption = "File Name Refused";
    const std::string line = text + " Pick the file again (or rename it).";
    std::fprintf(stderr, "%s: %s\n", kCaption, line.c_str());
    std::fflush(stderr);
    // Shown with or without the launcher's window (start-up asks before
    // there is one); a stop signal gives up waiting for the player.
    box_show(SDL_MESSAGEBOX_WARNING, kCaption, line);
}

// Runs a dialog program: 1 with the chosen path, 0 cancelled (or a stop
// signal), -1 failed. An answer that cannot be the file picked is refused
// with its reason, and the dialog asks again (not after a stop signal: the
// next run gives up before it starts).
int run_dialog_argv(const std::vector<std::string>& argv, std::string* chosen, size_t limit = kMaxAnswer,
                    const char* kept_where = kPickKeptInSettings) {
    chosen->clear();
    for (;;) {
        std::string raw;
        const int r = run_dialog_once(argv, limit, &raw);
        if (r == kStopped) return 0;
        if (r != 1) return r;
        const std::string why = answer_refusal(raw, limit, kept_where);
        if (why.empty()) {
            *chosen = raw;
            if (!chosen->empty() && chosen->back() == '\n') chosen->pop_back();
            return 1;
        }
        answer_box(why);
    }
}

// The same into a buffer of `size`.
int run_dialog(int mode, const char* title, const char* const* patterns, int count, const char* description,
               char* out, size_t size, const char* kept_where = kPickKeptInSettings) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!file_picker_native_available()) return -1;
    std::string chosen;
    const int r = run_dialog_argv(pick_dialog_argv(dialog_program(), mode, title, patterns, count, description),
                                  &chosen, std::min(kMaxAnswer, size - 1), kept_where);
    if (r != 1) return r;
    std::snprintf(out, size, "%s", chosen.c_str());
    return 1;
}


void refuse_box(const char* title) {
    const char* text =
        "That file type is not allowed for this picker.\nPlease choose a file matching the filter (for PlayStation "
        "discs, select the .cue sheet).";
    const char* t = title && title[0] ? title : "Select file";
    // A stop signal gives up waiting for the player; the launcher then
    // closes.
    int shown = -1;
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0 && !box_show(SDL_MESSAGEBOX_WARNING, t, text, &shown)) return;
    if (shown != 0) std::fprintf(stderr, "[launcher] %s: %s\n", t, text);
}

bool ieq(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

}  // namespace

std::string pick_name_refusal(const std::string& path, const char* kept_where) {
    if (!kept_where) return {};
    const std::string problem = cfg_toml_value_problem(path);
    if (problem.empty()) return {};
    return "is not valid UTF-8 (" + problem.substr(0, problem.find(" is not valid")) + "); " + kept_where;
}

// A desktop's dialogs need a display and a desktop session on it (a bare
// X server, as in unattended runs, has no one to answer them); then
// zenity or kdialog must be installed.
bool file_picker_native_available() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && v[0];
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
    if (!set("XDG_CURRENT_DESKTOP") && !set("DESKTOP_SESSION")) return false;
    return !dialog_program().empty();
}

void pick_set_dialog_program_for_test(const char* program) {
    g_program_override = program && program[0];
    g_program = g_program_override ? program : "";
    g_program_searched = false;
}

std::vector<std::string> pick_dialog_argv(const std::string& program, int mode, const char* title,
                                          const char* const* patterns, int count, const char* description) {
    PickFilter f;
    f.description = description && description[0] ? description : "Files";
    for (int i = 0; patterns && i < count; ++i)
        if (patterns[i]) f.patterns.emplace_back(patterns[i]);
    return pick_dialog_argv(program, mode, title, std::vector<PickFilter>{f});
}

std::vector<std::string> pick_dialog_argv(const std::string& program, int mode, const char* title,
                                          const std::vector<PickFilter>& filters) {
    std::vector<std::string> argv{program};
    const char* fallback = mode == PICK_MODE_FOLDER ? "Select folder" : mode == PICK_MODE_SAVE ? "Save file" : "Select file";
    const std::string t = title && title[0] ? title : fallback;
    // Each filter as its text and its patterns joined by spaces; "*.*"
    // means every file, as it does where those texts come from, and a
    // dialog program's glob of it would want a dot in the name.
    std::vector<std::pair<std::string, std::string>> lists;
    if (mode != PICK_MODE_FOLDER)
        for (const PickFilter& f : filters) {
            std::string globs;
            for (const std::string& p : f.patterns)
                if (!p.empty()) {
                    if (!globs.empty()) globs += ' ';
                    globs += p == "*.*" ? std::string("*") : p;
                }
            if (!globs.empty()) lists.emplace_back(f.description.empty() ? "Files" : f.description, globs);
        }
    if (is_kdialog(program)) {
        argv.push_back("--title");
        argv.push_back(t);
        if (mode == PICK_MODE_FOLDER) {
            argv.push_back("--getexistingdirectory");
            argv.push_back(".");
        } else {
            argv.push_back(mode == PICK_MODE_SAVE ? "--getsavefilename" : "--getopenfilename");
            argv.push_back(".");
            // One filter a line.
            std::string filter;
            for (const auto& [desc, globs] : lists) {
                if (!filter.empty()) filter += '\n';
                filter += globs + "|" + desc;
            }
            if (!filter.empty()) argv.push_back(filter);
        }
        return argv;
    }
    argv.push_back("--file-selection");
    argv.push_back("--title=" + t);
    if (mode == PICK_MODE_FOLDER) argv.push_back("--directory");
    if (mode == PICK_MODE_SAVE) {
        argv.push_back("--save");
        argv.push_back("--confirm-overwrite");
    }
    for (const auto& [desc, globs] : lists) argv.push_back("--file-filter=" + desc + " | " + globs);
    return argv;
}

bool pick_type_allowed(const char* path, const char* const* patterns, int count) {
    if (!patterns || count < 1) return true;
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    const char* dot = std::strrchr(name, '.');
    for (int i = 0; i < count; ++i) {
        const char* pat = patterns[i];
        if (!pat || !pat[0]) continue;
        if (std::strcmp(pat, "*") == 0 || std::strcmp(pat, "*.*") == 0) return true;
        if (dot && pat[0] == '*' && pat[1] == '.' && pat[2] && ieq(pat + 1, dot)) return true;
    }
    return false;
}

int pick_open_file_checked(const char* title, const char* const* patterns, int count, const char* description,
                           char* out, size_t size, const char* kept_where) {
    if (!out || size == 0) return -1;
    const int r = run_dialog(PICK_MODE_OPEN, title, patterns, count, description, out, size, kept_where);
    if (r != 1) return r;
    if (!pick_type_allowed(out, patterns, count)) {
        refuse_box(title);
        out[0] = '\0';
        return 0;
    }
    return 1;
}

int pick_open_file_filtered(const char* title, const std::vector<PickFilter>& filters, std::string* out,
                            const char* kept_where) {
    if (!out) return -1;
    out->clear();
    if (!file_picker_native_available()) return -1;
    std::string chosen;
    const int r = run_dialog_argv(pick_dialog_argv(dialog_program(), PICK_MODE_OPEN, title, filters), &chosen,
                                  kMaxAnswer, kept_where);
    if (r != 1) return r;
    std::vector<const char*> all;
    for (const PickFilter& f : filters)
        for (const std::string& p : f.patterns) all.push_back(p.c_str());
    if (!pick_type_allowed(chosen.c_str(), all.data(), static_cast<int>(all.size()))) {
        refuse_box(title);
        return 0;
    }
    *out = chosen;
    return 1;
}

bool pick_open_file(const char* title, const char* const* patterns, int count, const char* description, char* out,
                    size_t size) {
    return pick_open_file_checked(title, patterns, count, description, out, size) == 1;
}

bool pick_folder(const char* title, char* out, size_t size) {
    return run_dialog(PICK_MODE_FOLDER, title, nullptr, 0, nullptr, out, size) == 1;
}

bool pick_save_file(const char* title, const char* const* patterns, int count, const char* description, char* out,
                    size_t size) {
    return run_dialog(PICK_MODE_SAVE, title, patterns, count, description, out, size) == 1;
}

void picker_set_pending_disc_slot(int slot) { g_pending_disc_slot = slot; }
int picker_pending_disc_slot() { return g_pending_disc_slot; }

void picker_deliver(LauncherModel* m, const char* path) {
    if (!m || !path) return;
    BrowserState& b = browser_state();
    switch (b.kind) {
        case PICK_BIOS: bios_select(m, path); break;
        case PICK_TOOLCHAIN_ZIP:
            text_copy(m->toolchain_zip_path, sizeof m->toolchain_zip_path, path);
            m->job_error[0] = '\0';
            break;
        case PICK_DISC_SLOT:
            if (g_pending_disc_slot >= 0 && g_pending_disc_slot < kModelMaxDiscs) {
                disc_set_assign_path(m, g_pending_disc_slot, path);
                // The set's files are remembered at once, disc by disc, so
                // a restart finds every disc the player gave.
                selection_files_write(m);
            }
            g_pending_disc_slot = -1;
            break;
        case PICK_OTHER:
            if (b.deliver) b.deliver(b.deliver_user, m, path);
            break;
        default:
            media_select(m, path);
            m->media_picked = m->media_path_set;
            break;
    }
}

void pick_file_for(LauncherModel* m, int kind, const char* title, const char* const* patterns, int count,
                   const char* description, int embedded) {
    if (!m) return;
    char out[kLauncherPathBytes];
    const int r = pick_open_file_checked(title, patterns, count, description, out, sizeof out);
    if (r == 0) return;
    if (r == 1) {
        browser_state().kind = kind;
        picker_deliver(m, out);
        return;
    }
    browser_open(m, kind, title, patterns, count, description, embedded);
}

void pick_bios_file(LauncherModel* m, const char* title, int embedded) {
    static const char* const kBios[] = {"*.bin", "*.rom"};
    pick_file_for(m, PICK_BIOS, title, kBios, 2, "BIOS image (.bin .rom)", embedded);
}

void pick_with(LauncherModel* m, int mode, const char* title, const char* const* patterns, int count,
               const char* description, PickDeliverFn deliver, void* user, int embedded, const char* current,
               const char* kept_where) {
    if (!m || !deliver) return;
    char out[kLauncherPathBytes];
    int r;
    if (mode == PICK_MODE_FOLDER)
        r = run_dialog(PICK_MODE_FOLDER, title, nullptr, 0, nullptr, out, sizeof out, kept_where);
    else if (mode == PICK_MODE_SAVE)
        r = run_dialog(PICK_MODE_SAVE, title, patterns, count, description, out, sizeof out, kept_where);
    else r = pick_open_file_checked(title, patterns, count, description, out, sizeof out, kept_where);
    if (r == 0) return;
    if (r == 1) {
        deliver(user, m, out);
        return;
    }
    browser_open(m, PICK_OTHER, title, patterns, count, description, embedded, current);
    BrowserState& b = browser_state();
    b.mode = mode;
    b.deliver = deliver;
    b.deliver_user = user;
    b.kept_where = kept_where;
}
