// The start-up dialogs: information and warning boxes and the open-file
// prompt. The "caption: text" line always goes to stderr; a box or a file
// picker appears only when the host has installed one and the run is not
// headless. Configuration code never depends on the window system itself.
#pragma once

#include <string>

enum class SetupBoxKind { Info, Warning };

// One entry of a file picker's filter list; the list ends with {nullptr, nullptr}.
struct SetupFileFilter {
    const char* text;     // shown to the player
    const char* pattern;  // e.g. "*.cue;*.bin"
};

// What the host offers for dialogs. Either function may be null.
struct SetupDialogSink {
    void* user;
    // Shows a modal box and returns when the player closes it.
    void (*show_box)(void* user, SetupBoxKind kind, const char* caption, const char* text);
    // Asks for an existing file; true with *out set when one was chosen.
    // `kept_in`: the file the choice is written to ("bios.cfg", "disc.cfg").
    bool (*open_file)(void* user, const char* title, const SetupFileFilter* filters, const char* kept_in,
                      std::string* out);
};

// Installs the host's dialogs (copied); null removes them, leaving the
// stderr lines and the headless hint.
void setup_set_dialog_sink(const SetupDialogSink* sink);

// The headless switch: while on, no box or picker is ever shown.
void setup_set_headless(bool on);
bool setup_headless();
// Whether an open-file window can be shown (not headless, and the host has
// a picker).
bool setup_can_prompt();

void setup_info_box(const std::string& caption, const std::string& text);
void setup_warn_box(const std::string& caption, const std::string& text);
// The warning box alone, for a refusal whose lines are printed already in
// words of their own: nothing more goes to stderr, and headless shows none.
void setup_warn_box_only(const std::string& caption, const std::string& text);

// Headless, or with no picker installed: prints how to give the file on the
// command line (`option`, e.g. "--bios") and returns false. `kept_in`: the
// file a chosen one is written to.
bool setup_prompt_open_file(const std::string& title, const SetupFileFilter* filters, std::string* out,
                            const char* option, const char* kept_in);
