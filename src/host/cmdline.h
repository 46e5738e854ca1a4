// The command line: options, the path reader for paths split over several
// words, and the pad hotkey code check.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "host/netplay.h"

struct StartupOptions {
    std::string bios_path = "bios/SCPH1001.BIN";
    bool bios_given = false;
    std::optional<std::string> game_path;
    std::optional<std::string> disc_path;
    std::optional<std::string> memcard_dir;
    int renderer = -1;  // -1 none, 0 software, 1 opengl, 2 vulkan
    std::optional<std::string> window_title;
    bool force_launcher = false;
    bool no_launcher = false;
    bool headless = false;
    NetplayConfig netplay{};
};

// Reads the value of the path option at argv[cursor]: consecutive words
// joined with blanks (stopping before a word that begins with "--"); the
// longest join that names an existing file or directory wins, else the
// first word alone. Leaves cursor on the last word taken.
std::string host_take_path_argument(int argc, char** argv, int& cursor);

// One line of the usage text: the option, its value's name (null when it
// takes none) and what it does. The table lists every option the parser
// knows; the usage text, the parser's warnings and the players' page in the
// README all come from it.
struct HostOptionHelp {
    const char* name;
    const char* value;
    const char* text;
};
extern const HostOptionHelp kHostOptions[];
extern const size_t kHostOptionCount;
// The program's name and version ("psx-runtime 0.9.0").
extern const char* const kHostVersionText;

// What --help prints: how to start the program, every option one a line,
// and the two commands that build and run it from the source folder.
std::string host_usage_text();
// Whether the words ask for the usage text (--help, -h) or the version
// (--version) instead of a run: 1 help, 2 version, 0 neither. The first
// such word decides.
int host_wants_info(int argc, char** argv);

// Reads argv[1..argc-1] into opts (which holds the defaults and the netplay
// environment already). Messages go to err. PSX_HEADLESS is applied after.
void host_parse_command_line(int argc, char** argv, StartupOptions& opts, std::FILE* err);

// The code itself when it is one of the pad hotkey codes (0, 1..26,
// 100..111, 1001 and up), else fallback.
int host_validate_pad_code(int code, int fallback);
