// The game's debug and cheat menu, the built-in plug-in "grw2.debug.menu":
// a fixed table of memory codes the player switches on and off with keys
// (F1 opens the menu) or through the loopback control server, written to
// guest RAM once per vertical blank. Main thread only.
#pragma once

#include <cstdint>
#include <string>

// One cheat. Its codes are codes[first_code .. first_code + code_count).
struct DebugCheat {
    const char* id;     // lower-case letters, digits and '-'; GRW2_DEBUG_CHEATS names it
    const char* label;  // shown in the menu and by the control server
    const char* group;  // "Player 1", "Player 2", "Player", "Enemies", "Setup", "Misc", "Unlocks", "Boot"
    uint16_t first_code;
    uint8_t code_count;   // 1 to 6
    uint8_t kind;         // 0 "LVL", 1 "EXE", 2 "RAM": below, inside or above the game's text
    uint8_t value_type;   // 0 the codes' own values, 1 integer, 2 choice
    const char* value_label;  // or null
    int32_t min;
    int32_t max;
    int32_t bias;  // added to the value when written
    int32_t default_value;
    uint16_t first_choice;
    uint16_t choice_count;
};

enum DebugCheatOp : uint8_t { CHEAT_WRITE8 = 0, CHEAT_WRITE16 = 1, CHEAT_IF_EQUAL16 = 2 };

struct DebugCheatCode {
    uint32_t address;  // KSEG0
    uint16_t value;
    uint8_t operation;  // DebugCheatOp
    uint8_t region;     // like DebugCheat::kind, for the code's own address
    uint32_t saved_word;  // the aligned word in the stock game (merged codes)
    uint8_t merge32;      // the value goes into half of the aligned word; saved_word comes back when off
    uint8_t reserved[3];
};

struct DebugCheatTable {
    const DebugCheat* cheats;
    int cheat_count;
    const DebugCheatCode* codes;
    int code_count;
    const char* const* choices;
    int choice_count;
};

// The table of the game this build runs (debug_cheats.cpp).
const DebugCheatTable& debug_cheat_table_game();
// Replaces the table the menu works on; null goes back to the game's. The
// next boot callback resets the state for it.
void debug_menu_use_table(const DebugCheatTable* table);

// The plug-in's callbacks.
void debug_menu_boot();
void debug_menu_frame();

// Queries and commands (the keys and the control server use them).
int debug_menu_cheat_total();
const DebugCheat& debug_menu_cheat(int index);  // record 0 outside the table
int debug_menu_is_enabled(int index);
int32_t debug_menu_value(int index);
const char* debug_menu_choice_name(int index, int n);  // "" when none
int debug_menu_active_count();
void debug_menu_set_enabled(int index, int on);
void debug_menu_set_value(int index, int32_t value);  // clamped; none for value_type 0
void debug_menu_clear();
const char* debug_menu_kind_text(int kind);

// The keys' pass of one frame, over the keyboard state the host shell gives.
void debug_menu_keys();
// The status line as last written ("" when cleared), and the menu's
// selection and open flag.
const std::string& debug_menu_status_text();
int debug_menu_selection();
bool debug_menu_open();
