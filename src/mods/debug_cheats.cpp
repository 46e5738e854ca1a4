// The cheat table of the game this build runs (the demo): rows of data in
// the menu's record layout. Addresses are the demo's fixed variables
// (demo/README.md) and, for the merged code, its edge-test instruction.
#include "mods/debug_menu.h"

namespace {

constexpr uint8_t EXE = 1, RAM = 2;  // 0, below the text, is not used here
constexpr uint8_t NONE = 0, INTEGER = 1, CHOICE = 2;

// Codes, in cheat order without gaps.
const DebugCheatCode kCodes[] = {
    // 0 square-x, 1 square-y: the value is written.
    {0x801F0030, 0, CHEAT_WRITE16, RAM, 0, 0, {}},
    {0x801F0034, 0, CHEAT_WRITE16, RAM, 0, 0, {}},
    // 2 square-home: at the left edge, back to the middle.
    {0x801F0030, 0x0000, CHEAT_IF_EQUAL16, RAM, 0, 0, {}},
    {0x801F0030, 0x0096, CHEAT_WRITE16, RAM, 0, 0, {}},
    // 3 square-red (colour word 0x00BBGGRR), byte by byte.
    {0x801F0038, 0x00FF, CHEAT_WRITE8, RAM, 0, 0, {}},
    {0x801F0039, 0x0000, CHEAT_WRITE8, RAM, 0, 0, {}},
    {0x801F003A, 0x0000, CHEAT_WRITE16, RAM, 0, 0, {}},
    // 4 square-green
    {0x801F0038, 0xFF00, CHEAT_WRITE16, RAM, 0, 0, {}},
    {0x801F003A, 0x0000, CHEAT_WRITE16, RAM, 0, 0, {}},
    // 5 square-white
    {0x801F0038, 0xFFFF, CHEAT_WRITE16, RAM, 0, 0, {}},
    {0x801F003A, 0x00FF, CHEAT_WRITE16, RAM, 0, 0, {}},
    // 6 card-count, 7 card-start: the starts counted on the card.
    {0x801F0020, 0, CHEAT_WRITE16, RAM, 0, 0, {}},
    {0x801F0020, 0, CHEAT_WRITE16, RAM, 0, 0, {}},
    // 8 markers-past-edges: the edge test's "sltiu v0, v0, 330" at
    // 0x80010004 compares with 0x7FFF instead, so every floor marker is
    // drawn; the stock word comes back when the cheat is turned off.
    {0x80010004, 0x7FFF, CHEAT_WRITE16, EXE, 0x2C42014A, 1, {}},
};

const char* const kChoices[] = {"First start", "Second start", "Third start"};

const DebugCheat kCheats[] = {
    {"square-x", "Square X", "Player 1", 0, 1, RAM, INTEGER, "X", 0, 304, 0, 150, 0, 0},
    {"square-y", "Square Y", "Player 1", 1, 1, RAM, INTEGER, "Y", 0, 224, 0, 100, 0, 0},
    {"square-home", "Square back from the left edge", "Player 1", 2, 2, RAM, NONE, nullptr, 0, 0, 0, 0, 0, 0},
    {"square-red", "Red square", "Player", 4, 3, RAM, NONE, nullptr, 0, 0, 0, 0, 0, 0},
    {"square-green", "Green square", "Player", 7, 2, RAM, NONE, nullptr, 0, 0, 0, 0, 0, 0},
    {"square-white", "White square", "Player", 9, 2, RAM, NONE, nullptr, 0, 0, 0, 0, 0, 0},
    {"card-count", "Starts counted on the card", "Setup", 11, 1, RAM, INTEGER, "Starts", 0, 999, 0, 0, 0, 0},
    {"card-start", "Start shown as", "Setup", 12, 1, RAM, CHOICE, "Start", 0, 2, 1, 0, 0, 3},
    {"markers-past-edges", "Floor markers past the edges", "Misc", 13, 1, EXE, NONE, nullptr, 0, 0, 0, 0, 0, 0},
};

const DebugCheatTable kTable = {kCheats, static_cast<int>(sizeof kCheats / sizeof kCheats[0]),
                                kCodes,  static_cast<int>(sizeof kCodes / sizeof kCodes[0]),
                                kChoices, static_cast<int>(sizeof kChoices / sizeof kChoices[0])};

}  // namespace

const DebugCheatTable& debug_cheat_table_game() { return kTable; }
