// input.ini: which gamepad inputs press which pad button. One scanner knows
// the file's syntax for every reader (the game builds its source lists from
// it, the launcher its pad profiles); one writer writes the whole file from
// the pad-profile tables below, keeping the sections it does not own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// ---- syntax ----
// Calls `header` with every section name (trimmed, lower-cased) and
// `setting` with every "key = value" line (key trimmed and lower-cased,
// value trimmed) and its section, in file order. ';' and '#' start a
// comment anywhere on a line; a header is a line that starts with '[' and
// ends with ']'.
void input_ini_scan(const std::string& text, const std::function<void(const std::string& section)>& header,
                    const std::function<void(const std::string& section, const std::string& key,
                                             const std::string& value)>& setting);
// The whole file through the checked road; false when it cannot be read.
// A file that is there but refused (a FIFO, a device, too large) is named
// with the reason on stderr, once in a process, and `refused` is set.
bool input_ini_read_text(const std::string& path, std::string* text, bool* refused = nullptr);

// ---- the pad-profile tables ----
constexpr int kPadInputs = 24;
constexpr int kPadProfiles = 16;
// The file key of input 0..23 in the launcher's order (up, down, left,
// right, triangle, circle, cross, square, l1, l2, r1, r2, l3, r3, start,
// select, ls_*, rs_*); null outside.
const char* pad_input_key(int input);
// The default source of an input ("dpup", "y", "lefty-", ...).
const char* pad_default_source(int input);

struct PadMapping {
    char source[kPadInputs][48];  // "" = unbound
};
struct PadProfile {
    char guid[40];
    char name[64];
    int32_t name_custom;
    int32_t deadzone;  // percent
    PadMapping mapping;
    int32_t in_use;
};

// Loads the tables unless they are loaded from `path` already; may rewrite
// the file (no stick lines yet, or a repaired D-pad).
void input_ini_load(const char* path);
void input_ini_reload(const char* path);
// Writes the whole file from the tables; false when it cannot be written.
bool input_ini_write(const char* path);
// The file as the writer makes it from the default tables alone.
std::string input_ini_default_text();

PadProfile* pad_profile_find(const char* guid);
PadProfile* pad_profile_obtain(const char* guid);
int pad_profile_count();
bool pad_profile_at(int n, char* guid, size_t guid_size, char* name, size_t name_size);
void pad_profile_name(const char* guid, char* out, size_t size);
bool pad_profile_custom_named(const char* guid);
int pad_profile_deadzone(const char* guid);
void pad_binding_label(const char* guid, int input, char* out, size_t size);
const PadMapping& pad_global_mapping();
// Changing operations: nothing happens for an empty GUID or when no
// profile can be had (all 16 taken); else the file is rewritten.
void pad_binding_set(const char* guid, int input, int kind, int code, int sign);
void pad_profile_note_name(const char* guid, const char* name, int deadzone);
void pad_profile_rename(const char* guid, const char* name);
void pad_profile_store(const char* guid, const char* name, int custom, int deadzone);
void pad_profile_reset_mapping(const char* guid);
void pad_profile_forget(const char* guid);
// The D-pad repair of one mapping: true when something was reset.
bool pad_mapping_repair_dpad(PadMapping* mapping);
