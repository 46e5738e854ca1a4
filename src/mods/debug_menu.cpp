/*
 * Keeps an on/off state and a value for each cheat of a table and carries the enabled ones into
 * guest memory every frame. Boot resets that state, sizes it for the table, reads the environment
 * and starts the control server. A frame takes the server's commands first, then the keys; both
 * only change g_menu and what the host displays. One pass over the table then writes the codes of
 * enabled cheats and restores those switched off. The vectors share the table's index, while
 * active_count and the status text are derived from them and must be renewed after a change.
 */
#include "mods/debug_menu.h"

#include "mods/debug_gui.h"
#include "mods/plugin_registry.h"
#include "mods/services/plugin_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Scan codes of the watched keys (the USB usage numbers SDL uses).
constexpr int kKeyF1 = 58;
constexpr int kKeyInsert = 73;
constexpr int kKeyHome = 74;
constexpr int kKeyPageUp = 75;
constexpr int kKeyDelete = 76;
constexpr int kKeyEnd = 77;
constexpr int kKeyPageDown = 78;

struct DebugMenuState {
    std::vector<uint8_t> enabled;
    // Set once a cheat's codes have been run and cleared by restore_cheat. It tells the frame pass
    // which disabled cheats still have something to undo.
    std::vector<uint8_t> applied;
    std::vector<int32_t> values;
    bool menu_open = false;
    int selection = 0;
    int active_count = 0;
    // State of the watched keys at the last pass, indexed by scan code, so that a held key acts
    // once.
    uint8_t key_was_down[512] = {};
    std::string status;
};

const DebugCheatTable* g_table = nullptr;
DebugMenuState g_menu;

const DebugCheatTable& table() { return g_table ? *g_table : debug_cheat_table_game(); }
int total() { return table().cheat_count; }
bool in_range(int index) { return index >= 0 && index < total(); }

// Has to follow a change to enabled and come before write_status, which shows the count.
void recount() {
    int n = 0;
    for (uint8_t e : g_menu.enabled) n += e ? 1 : 0;
    g_menu.active_count = n;
}

void toast(const char* text, int ms) {
    if (plugin_host_calls().toast) plugin_host_calls().toast(text, ms);
}

// Every state vector sized for the table in use.
void size_state() {
    const size_t n = static_cast<size_t>(total());
    g_menu.enabled.assign(n, 0);
    g_menu.applied.assign(n, 0);
    g_menu.values.assign(n, 0);
    for (size_t i = 0; i < n; ++i) g_menu.values[i] = table().cheats[i].default_value;
}

// The open menu takes precedence over the count of active cheats. When neither applies, the line
// stays empty and the host gets null instead of an empty string.
void write_status() {
    char line[64];
    line[0] = '\0';
    if (g_menu.menu_open && total() > 0) {
        const DebugCheat& c = table().cheats[g_menu.selection];
        // The position is shown from 1, and the label is padded or cut to 28 characters so that
        // the mark after it keeps its column.
        std::snprintf(line, sizeof line, "%3d/%d %s %-28.28s %s", g_menu.selection + 1, total(),
                      debug_menu_kind_text(c.kind), c.label, g_menu.enabled[g_menu.selection] ? "[ON]" : "[  ]");
    } else if (g_menu.active_count >= 1) {
        std::snprintf(line, sizeof line, "F1  %d cheat%s active", g_menu.active_count,
                      g_menu.active_count == 1 ? "" : "s");
    }
    g_menu.status = line;
    if (plugin_host_calls().set_status) plugin_host_calls().set_status(line[0] ? line : nullptr);
}

// GRW2_DEBUG_CHEATS: ids separated by commas; unknown ids are reported.
void enable_from_environment() {
    const char* list = std::getenv("GRW2_DEBUG_CHEATS");
    if (!list || !*list) return;
    int matched = 0;
    const char* p = list;
    while (*p) {
        while (*p == ' ' || *p == ',') ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ',') ++p;
        // Blanks inside an entry stay, those at its end go: the list "fly , big" gives "fly" and
        // "big".
        size_t len = static_cast<size_t>(p - start);
        while (len > 0 && start[len - 1] == ' ') --len;
        if (len == 0) continue;
        bool found = false;
        for (int i = 0; i < total(); ++i) {
            const char* id = table().cheats[i].id;
            // The entry is not NUL-terminated, so the lengths must agree before the bytes are
            // compared; otherwise "speed" would match a prefix of "speed-2".
            if (std::strlen(id) == len && std::memcmp(id, start, len) == 0) {
                g_menu.enabled[i] = 1;
                found = true;
                break;
            }
        }
        if (found)
            ++matched;
        else
            std::fprintf(stderr, "grw2.debug: no cheat with id '%.*s'\n", static_cast<int>(len), start);
    }
    recount();
    std::printf("grw2.debug: %d cheat(s) enabled from GRW2_DEBUG_CHEATS\n", matched);
}

// The aligned word at `address` with one half replaced by `half`.
uint32_t merged_word(uint32_t address, uint32_t half) {
    const uint32_t word = plugin_read32(address & ~3u);
    // Bit 1 of the address picks the half, the upper one at offset 2. With the word 0x11112222 and
    // the half 0xABCD, offset 2 gives 0xABCD2222 and offset 0 gives 0x1111ABCD. The half must fit
    // in 16 bits, as it is not masked here.
    return (address & 2) ? (word & 0x0000FFFFu) | (half << 16) : (word & 0xFFFF0000u) | half;
}

void apply_cheat(int index) {
    const DebugCheat& c = table().cheats[index];
    // The bias turns the value shown into the value stored: with a bias of -1, a shown 1 writes 0.
    // Negative sums wrap to 16 bits, so -1 becomes 0xFFFF.
    const uint16_t v = static_cast<uint16_t>(c.bias + g_menu.values[index]);
    const int end = c.first_code + c.code_count;
    for (int h = c.first_code; h < end; ++h) {
        const DebugCheatCode& code = table().codes[h];
        // With a chosen value, every write code of the cheat gets that same value and its own is
        // ignored.
        const uint32_t value = c.value_type != 0 ? v : code.value;
        switch (code.operation) {
            // The comparison uses the code's own value, even in a cheat with a chosen one. When it
            // fails at h = 3, this step and the loop's own lead to code 5.
            case CHEAT_IF_EQUAL16:
                // A failing condition skips exactly the next code.
                if (plugin_read16(code.address) != code.value) ++h;
                break;
            case CHEAT_WRITE8: plugin_write8(code.address, value & 0xFF); break;
            case CHEAT_WRITE16:
                if (!code.merge32) {
                    plugin_write16(code.address, value & 0xFFFF);
                } else {
                    const uint32_t word = merged_word(code.address, value & 0xFFFF);
                    // The pass repeats every frame, so the word is written only when it differs;
                    // an instruction already patched is left alone.
                    if (word != plugin_read32(code.address & ~3u)) plugin_write32(code.address & ~3u, word);
                }
                break;
            default: break;
        }
    }
    g_menu.applied[index] = 1;
}

// Only merged words come back: they are instructions of the game, while
// plain writes are data the game itself rewrites.
void restore_cheat(int index) {
    const DebugCheat& c = table().cheats[index];
    for (int h = c.first_code; h < c.first_code + c.code_count; ++h) {
        const DebugCheatCode& code = table().codes[h];
        if (!code.merge32 || code.operation == CHEAT_IF_EQUAL16) continue;
        // Conditions are not evaluated again. A code whose condition never held still has its
        // stock word, and the comparison then finds nothing to write.
        if (plugin_read32(code.address & ~3u) != code.saved_word) plugin_write32(code.address & ~3u, code.saved_word);
    }
    g_menu.applied[index] = 0;
}

}  // namespace

// Only the pointer changes. The state vectors keep their old size until debug_menu_boot runs, and
// the table must outlive its use here.
void debug_menu_use_table(const DebugCheatTable* t) { g_table = t; }

const char* debug_menu_kind_text(int kind) {
    switch (kind) {
        case 0: return "LVL";
        case 1: return "EXE";
        default: return "RAM";
    }
}

void debug_menu_boot() {
    g_menu = DebugMenuState{};
    // The vectors must have their size before enable_from_environment sets entries in them.
    size_state();
    std::printf("grw2.debug: debug menu active (%d cheats); press F1\n", total());
    enable_from_environment();
    debug_gui_start();
    toast("Debug menu: F1", 2500);
    write_status();
}

void debug_menu_keys() {
    // The steps below divide by the number of cheats, so an empty table must stop here.
    if (total() == 0) return;
    int count = 0;
    const uint8_t* keys = plugin_host_calls().keyboard ? plugin_host_calls().keyboard(&count) : nullptr;
    auto pressed = [&](int scancode) {
        // Without a keyboard state, or with one too short for the scan code, the key counts as
        // released.
        const uint8_t down = keys && scancode < count && keys[scancode] ? 1 : 0;
        const bool edge = down && !g_menu.key_was_down[scancode];
        g_menu.key_was_down[scancode] = down;
        return edge;
    };
    bool changed = false;
    if (pressed(kKeyF1)) {
        g_menu.menu_open = !g_menu.menu_open;
        changed = true;
    }
    // Every edge is taken each frame so a key held while the menu was shut
    // does not act when it opens.
    const bool page_down = pressed(kKeyPageDown), page_up = pressed(kKeyPageUp), end = pressed(kKeyEnd),
               home = pressed(kKeyHome), insert = pressed(kKeyInsert), del = pressed(kKeyDelete);
    if (g_menu.menu_open) {
        const int n = total();
        int& sel = g_menu.selection;
        // Accepts positions past either end, because % keeps the sign: with n = 5, -1 gives -1,
        // then 4, the last entry.
        auto group_of = [&](int i) { return table().cheats[(i % n + n) % n].group; };
        auto same = [&](int a, int b) { return std::strcmp(group_of(a), group_of(b)) == 0; };
        if (page_down) {
            sel = (sel + 1) % n;
            changed = true;
        }
        if (page_up) {
            sel = (sel + n - 1) % n;
            changed = true;
        }
        if (end) {
            // Goes to the first later entry of another group, wrapping at the end. With the groups
            // A A B B C, entry 1 leads to 2 and entry 4 to 0. A table with a single group leaves
            // the selection where it is.
            for (int step = 1; step < n; ++step) {
                if (!same(sel + step, sel)) {
                    sel = (sel + step) % n;
                    changed = true;
                    break;
                }
            }
        }
        if (home) {
            // Finds the last entry of the group before, then walks back to its first. With A A B B
            // C and entry 3 selected, step 2 reaches entry 1, the inner loop moves on to 0 and
            // stops there, because entry -1 wraps to C. The position may be negative until the
            // final wrap.
            for (int step = 1; step < n; ++step) {
                if (!same(sel - step, sel)) {
                    int at = sel - step;
                    for (int back = 1; back < n && same(at - 1, at); ++back) --at;
                    sel = (at % n + n) % n;
                    changed = true;
                    break;
                }
            }
        }
        if (insert) {
            g_menu.enabled[sel] = !g_menu.enabled[sel];
            recount();
            changed = true;
        }
        // Clears only enabled; applied stays set, so the pass in debug_menu_frame still restores
        // the merged words.
        if (del) {
            std::fill(g_menu.enabled.begin(), g_menu.enabled.end(), 0);
            recount();
            toast("All cheats off", 1200);
            write_status();
            return;
        }
    }
    if (changed) write_status();
}

void debug_menu_frame() {
    // Commands and keys come before the pass over the cheats, so a switch takes effect in the same
    // frame.
    debug_gui_poll();
    debug_menu_keys();
    // Guest memory is left alone until the game has been entered. Cheats enabled earlier wait in
    // g_menu and are written from then on.
    if (!plugin_game_entered()) return;
    for (int i = 0; i < total(); ++i) {
        if (g_menu.enabled[i])
            apply_cheat(i);
        else if (g_menu.applied[i])
            restore_cheat(i);
    }
}

int debug_menu_cheat_total() { return total(); }

const DebugCheat& debug_menu_cheat(int index) { return table().cheats[in_range(index) ? index : 0]; }

int debug_menu_is_enabled(int index) {
    // The size is tested besides the range, because a newly set table may be longer than the
    // vectors until the next boot.
    return in_range(index) && static_cast<size_t>(index) < g_menu.enabled.size() && g_menu.enabled[index] ? 1 : 0;
}

int32_t debug_menu_value(int index) {
    return in_range(index) && static_cast<size_t>(index) < g_menu.values.size() ? g_menu.values[index] : 0;
}

const char* debug_menu_choice_name(int index, int n) {
    if (!in_range(index)) return "";
    const DebugCheat& c = table().cheats[index];
    if (c.value_type != 2 || n < 0 || n >= c.choice_count) return "";
    return table().choices[c.first_choice + n];
}

int debug_menu_active_count() { return g_menu.active_count; }

void debug_menu_set_enabled(int index, int on) {
    if (!in_range(index) || static_cast<size_t>(index) >= g_menu.enabled.size()) return;
    g_menu.enabled[index] = on ? 1 : 0;
    recount();
    write_status();
}

void debug_menu_set_value(int index, int32_t value) {
    if (!in_range(index) || static_cast<size_t>(index) >= g_menu.values.size()) return;
    const DebugCheat& c = table().cheats[index];
    if (c.value_type == 0) return;
    // The status line does not show values, so it needs no renewal. An enabled cheat writes the
    // new value in its next pass.
    g_menu.values[index] = value < c.min ? c.min : (value > c.max ? c.max : value);
}

void debug_menu_clear() {
    std::fill(g_menu.enabled.begin(), g_menu.enabled.end(), 0);
    recount();
    write_status();
}

const std::string& debug_menu_status_text() { return g_menu.status; }
int debug_menu_selection() { return g_menu.selection; }
bool debug_menu_open() { return g_menu.menu_open; }
