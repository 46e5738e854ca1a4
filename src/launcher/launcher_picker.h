// Asking the player for a file or a folder. The desktop's own dialog comes
// first: zenity or kdialog, run as a child process from an argument vector
// (nothing the player or a file name holds reaches a shell). Without one,
// or when it fails, the launcher's built-in browser takes its place, drawn
// in the main window's popup or inside the setup wizard.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct LauncherModel;
struct Theme;

// Picker kinds: how a browser result is delivered. PICK_OTHER hands it to
// the callback given at opening (memory cards, mod packages, resources,
// save files, folders).
enum PickKind { PICK_GAME = 0, PICK_BIOS = 1, PICK_TOOLCHAIN_ZIP = 2, PICK_DISC_SLOT = 3, PICK_OTHER = 4 };
// What the browser asks for.
enum PickMode { PICK_MODE_OPEN = 0, PICK_MODE_SAVE = 1, PICK_MODE_FOLDER = 2 };
// Where a picked name is kept, and what a name that is not valid UTF-8
// would do there: the clause a name refusal ends with. Null: the name is
// kept nowhere (a package archive is read once, then only its contents
// are kept), so any name the file system holds is taken.
inline constexpr const char* kPickKeptInSettings =
    "settings.toml can only hold UTF-8, so the choice would be lost at the next start.";
inline constexpr const char* kPickKeptInModState =
    "mods/state.toml, which keeps the choice, can only hold UTF-8, so no mod could be opened at the next start.";
// Start-up's own prompts keep the pick in a choice file, which the launcher
// carries into settings.toml at PLAY.
inline constexpr const char* kPickKeptInBiosCfg =
    "bios.cfg keeps the choice, and the launcher's PLAY keeps it in settings.toml, which can only hold UTF-8, so "
    "PLAY could not keep it.";
inline constexpr const char* kPickKeptInDiscCfg =
    "disc.cfg keeps the choice, and the launcher's PLAY keeps it in settings.toml, which can only hold UTF-8, so "
    "PLAY could not keep it.";

using PickDeliverFn = void (*)(void* user, LauncherModel* m, const char* path);

struct BrowserEntry {
    std::string name;
    std::string path;
    bool folder;
};

struct BrowserState {
    bool open;
    bool focus_file;
    int kind;
    int mode;
    int embedded;  // non-zero: drawn inside the setup wizard
    char title[256];
    char folder[4096];
    char selected[4096];
    char error[256];
    std::vector<std::string> patterns;
    std::string description;
    PickDeliverFn deliver;
    void* deliver_user;
    const char* kept_where = kPickKeptInSettings;  // where the chosen name is kept
    // The listing of `listed_folder`, read once when the folder changes
    // rather than every frame, so a folder of thousands of entries stays
    // responsive.
    std::string listed_folder;
    std::vector<BrowserEntry> entries;
    bool list_failed;
    int list_count;  // listings made since opening (tests)
};

BrowserState& browser_state();

// One entry of a dialog's filter list: the text shown and its patterns
// ("*.cue", ...).
struct PickFilter {
    std::string description;
    std::vector<std::string> patterns;
};

// The disc images the program takes, as start-up's prompt lists them: every
// picker of a disc offers the same.
inline constexpr const char* kPickDiscPatterns[] = {"*.cue", "*.bin", "*.img", "*.iso", "*.car", "*.chd"};
inline constexpr int kPickDiscPatternCount = 6;
// Those kinds as the pickers' headings name them.
inline constexpr const char* kPickDiscKinds = ".cue/.bin/.img/.iso/.car/.chd";
inline constexpr const char* kPickDiscDescription = "PlayStation disc (.cue/.bin/.img/.iso/.car/.chd)";

// ---- native dialogs ----
bool file_picker_native_available();
// 1 chosen (passing the file-type rule), 0 cancelled or refused (the
// warning has been shown), -1 no dialog could be shown (null out, no
// dialog program, or it failed): the caller opens the built-in browser.
int pick_open_file_checked(const char* title, const char* const* patterns, int count, const char* description,
                           char* out, size_t size, const char* kept_where = kPickKeptInSettings);
bool pick_open_file(const char* title, const char* const* patterns, int count, const char* description, char* out,
                    size_t size);
bool pick_folder(const char* title, char* out, size_t size);
bool pick_save_file(const char* title, const char* const* patterns, int count, const char* description, char* out,
                    size_t size);
// The native rule: the extension (from the last '.' of the file name)
// equals a "*.ext" pattern ignoring case, or a pattern is "*" / "*.*".
bool pick_type_allowed(const char* path, const char* const* patterns, int count);
// The desktop dialog offering several filters, the first one shown
// first: 1 chosen (*out set; it passes the file-type rule for the patterns
// of every filter), 0 cancelled or refused, -1 no dialog could be shown.
int pick_open_file_filtered(const char* title, const std::vector<PickFilter>& filters, std::string* out,
                            const char* kept_where = kPickKeptInSettings);
// Why a picked name cannot be kept as the player's choice (empty when it
// can), a sentence following "... name that ": a name that is not valid
// UTF-8 cannot be written where `kept_where` says and read back.
std::string pick_name_refusal(const std::string& path, const char* kept_where = kPickKeptInSettings);
// The argument vector each dialog program is run with (tests).
std::vector<std::string> pick_dialog_argv(const std::string& program, int mode, const char* title,
                                          const char* const* patterns, int count, const char* description);
std::vector<std::string> pick_dialog_argv(const std::string& program, int mode, const char* title,
                                          const std::vector<PickFilter>& filters);
// Use `program` (a path; empty: look on PATH again) as the dialog program
// (tests).
void pick_set_dialog_program_for_test(const char* program);

// ---- pickers the pages call ----
// Native first, else the built-in browser with the same title, patterns
// and description; the result reaches the model through picker_deliver.
void pick_file_for(LauncherModel* m, int kind, const char* title, const char* const* patterns, int count,
                   const char* description, int embedded);
void pick_bios_file(LauncherModel* m, const char* title, int embedded);
// Any other file or folder: `deliver` receives the chosen path.
// `current`: the opener's present choice (a file or a folder), where the
// built-in browser starts when it exists; `kept_where`: where the chosen
// name is kept (see pick_name_refusal).
void pick_with(LauncherModel* m, int mode, const char* title, const char* const* patterns, int count,
               const char* description, PickDeliverFn deliver, void* user, int embedded,
               const char* current = nullptr, const char* kept_where = kPickKeptInSettings);
// The disc slot a PICK_DISC_SLOT result goes to (-1: none).
void picker_set_pending_disc_slot(int slot);
int picker_pending_disc_slot();

// ---- the built-in browser ----
void browser_open(LauncherModel* m, int kind, const char* title, const char* const* patterns, int count,
                  const char* description, int embedded, const char* current = nullptr);
// One frame of the browser; `modal`: it sits in a popup that closes with it.
void browser_draw(LauncherModel* m, const Theme& theme, bool modal);
// The built-in browser in a window of its own, for a caller with no
// launcher window (the start-up file prompt); it lists the files of every
// filter. 1 chosen (*out set), 0 cancelled or the window closed (or a stop
// signal), -1 no window could be opened.
int browser_window_pick(const char* title, const std::vector<PickFilter>& filters, std::string* out,
                        const char* kept_where = kPickKeptInSettings);
bool browser_entry_matches(const char* path);
bool browser_entry_less(const BrowserEntry& a, const BrowserEntry& b);
// Where the browser starts: `current` when it names a file or folder, the
// kind's own choice, the packaged program's folder, the program's folder,
// HOME, the working folder.
std::string picker_default_path(const LauncherModel* m, int kind, const char* current = nullptr);
void picker_deliver(LauncherModel* m, const char* path);
// Lists `folder` into state.entries (folders, then matching files; "." and
// "..", and entries whose status cannot be read, are left out). False
// when the folder cannot be opened.
bool browser_list(BrowserState& state, const std::string& folder);
