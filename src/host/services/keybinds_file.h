// keybinds.ini: the keyboard (and mouse button) bindings of five players,
// one table for the whole process, read and written by this one reader and
// writer. The game's input sampling (src/host) and the launcher's binding
// pages both work on these tables, so a key bound in the launcher is what
// the game reads after Play, and the file keeps it for the next start.
#pragma once

#include <cstdint>
#include <string>

constexpr int kKeybindPlayers = 5;
constexpr int kKeybindRows = 24;

struct KeybindRow {
    const char* name;  // the key in the file
    int column;        // index into a player's code arrays
    uint16_t mask;     // active-low pad button bit (0 for the stick rows)
};
// The 24 rows in the file's order (up, down, left, right, cross, circle,
// square, triangle, l1, r1, l2, r2, l3, r3, start, select, ls_*, rs_*).
const KeybindRow* keybind_rows();
// The column of a row name, -1 for none.
int keybind_column(const char* name);
// The default primary code of a column (its alternates default to 0).
int32_t keybind_default_code(int column);

// Codes: SDL scancodes 1..511, 513..517 for mouse buttons 1..5, 0 unbound.
// Codes of one player (1..5): primary and secondary per column; null
// outside 1..5.
int32_t* keybind_primary(int player);
int32_t* keybind_secondary(int player);
void keybind_reset_defaults();
void keybind_reset_player(int player);

int32_t keybind_parse_key(const char* text);
// The name a code is written with: "Mouse1".."Mouse5", SDL's scancode
// name, "None" for 0 and for codes SDL has no name for.
std::string keybind_code_name(int32_t code);

// The resolved keybinds.ini path for a program path (or a folder).
std::string keybind_resolve_path(const char* path);
// Reads the file into the tables (rows a file does not list keep their
// codes; a player left without any primary key gets the defaults again).
// Returns how many accepted lines bound a face button, L1, R1 or a stick
// direction (a file without any is not a binding file worth keeping), or
// -1 when the file could not be read.
int keybind_load(const char* path);
// Writes the whole file at once; false when it could not be written. When
// the file at `path` was the one last read and held lines the tables do not
// carry, that file is first kept as "<path>.bad" (".bad.1", ...) and named on
// stderr; when it cannot be kept aside nothing is written.
bool keybind_save(const char* path);
// Loads `file` (already resolved), creating it with the defaults when it
// is missing; a file that binds nothing gives the defaults and is left as it
// is. A file that was read is only rewritten by a change of a binding; a
// file that cannot be read is never overwritten (too large: moved aside).
void keybind_init_file(const std::string& file);
// keybind_init_file on keybind_resolve_path(path).
void keybind_init(const char* path);
// The file the tables were last read from or written to ("" before).
const std::string& keybind_loaded_path();
