/*
 * Shows the save-state slots as a list of cards and turns keyboard and gamepad input into slot
 * changes, saves and loads. Opening, closing and slot changes go through osd_menu_set, which marks
 * the canvas dirty, and the picture is redrawn when a presenter next fetches it. Save and load are
 * requests: an accepted one closes the menu, and the outcome arrives later as a toast through
 * osd_savestate_result. The input that opened the menu is remembered until it is released, so that
 * it does not close the menu again at once.
 */
#include "host/osd_menu.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include "host/osd.h"
#include "savestate/savestate_api.h"

namespace {

constexpr int kSlots = 12;
constexpr int kW = 640, kH = 480;
constexpr int kThumbW = 128, kThumbH = 96;
// Characters of the date line that fit in a card (x 306 to its frame).
constexpr int kCardChars = (611 - 306) / 8;

bool default_hotkey(int keycode, int, int) { return keycode == SDLK_F7; }
const char* default_label() { return "F7"; }

// The canvas and thumbnails live in the state itself, so an unchanged menu can be presented
// repeatedly without reading the slots again.
struct Menu {
    bool open = false;
    int slot = 0;
    bool dirty = true;
    uint32_t canvas[kW * kH];
    uint32_t thumbs[kSlots][kThumbW * kThumbH];
    bool has_thumb[kSlots] = {};
    // While this is not 0, osd_menu_key ignores that key.
    int opening_key = 0;
    // Set on opening and cleared by the first pad poll without the chord; until then the chord
    // cannot close the menu.
    bool chord_hold = false;
    // Buttons as of the previous poll. An action needs a change from released to pressed, so
    // holding a button acts once.
    bool last_south = false, last_west = false, last_east = false, last_chord = false;
    int last_dir = 0;
    uint32_t last_step = 0;
    void (*pad_reader)(OsdPadState*) = nullptr;
    bool (*hotkey)(int, int, int) = default_hotkey;
    const char* (*label)() = default_label;
    void (*holdoff)(uint32_t, uint32_t) = nullptr;
} g_menu;

// The change of open state marks the canvas dirty, so the slots are read afresh at the next
// opening.
void close_menu(bool toast) {
    osd_menu_set(0, g_menu.slot);
    if (toast) osd_toast("Save states closed", 800);
}

// Hands over absolute deadlines on the OSD clock, not durations. Without an installed sink nothing
// happens.
void holdoff_now() {
    const uint32_t now = osd_now();
    if (g_menu.holdoff) g_menu.holdoff(now + 90, now + 700);
}

// Reads thumbnail, time and problem of the three visible slots from the save-state code each time,
// which is why it runs just for a dirty canvas.
void render() {
    const OsdCanvas c{g_menu.canvas, kW, kH};
    char text[64];
    osd_fill_rect(c, 0, 0, kW, kH, 0xFF0F1118u);
    osd_fill_rect(c, 0, 0, kW, 46, 0xFF171B25u);
    osd_draw_text(c, 24, 14, "SAVE STATES", 0xFFFFD24Du, 2, true);
    std::snprintf(text, sizeof text, "%s MENU", g_menu.label ? g_menu.label() : "F7");
    osd_draw_text(c, 432, 18, text, 0xFFB8BDC8u, 1, true);
    // Keeps the selected slot in the middle card except at the ends: slot 5 shows 4 to 6, slot 0
    // shows 0 to 2, and slot 11 shows 9 to 11.
    const int first = std::clamp(g_menu.slot - 1, 0, kSlots - 3);
    std::snprintf(text, sizeof text, "%02d-%02d / %02d", first + 1, first + 3, kSlots);
    osd_draw_text(c, 24, 42, text, 0xFF7F8796u, 1, true);
    for (int k = 0; k < 3; ++k) {
        const int slot = first + k;
        const bool selected = slot == g_menu.slot;
        // Cards are 108 rows high with gaps of 6, starting at 58, 172 and 286. The last ends
        // before row 394, clear of the footer at 410.
        const int y0 = 58 + 114 * k;
        osd_fill_rect(c, 28, y0, 584, 108, selected ? 0xFF2B2830u : 0xFF191D27u);
        const uint32_t frame = selected ? 0xFFFFD24Du : 0xFF303746u;
        osd_fill_rect(c, 28, y0, 584, 1, frame);
        osd_fill_rect(c, 28, y0 + 107, 584, 1, frame);
        osd_fill_rect(c, 28, y0, 1, 108, frame);
        osd_fill_rect(c, 611, y0, 1, 108, frame);
        std::snprintf(text, sizeof text, "SLOT %02d", slot + 1);
        osd_draw_text(c, 46, y0 + 18, text, selected ? 0xFFFFD24Du : 0xFFE2E5EBu, 1, true);
        g_menu.has_thumb[slot] = savestate_read_thumb(slot, g_menu.thumbs[slot], kThumbW, kThumbH);
        if (g_menu.has_thumb[slot]) {
            // Nearest-pixel enlargement from 128 x 96 to 136 x 102. The last column reads 135 *
            // 128 / 136 = 127 and the last row 101 * 96 / 102 = 95, so the source is not overrun.
            // The alpha bits are forced on because the canvas is blended when drawn.
            for (int r = 0; r < 102; ++r)
                for (int col = 0; col < 136; ++col)
                    c.pixels[(y0 + 3 + r) * kW + 146 + col] =
                        g_menu.thumbs[slot][(r * kThumbH / 102) * kThumbW + col * kThumbW / 136] | 0xFF000000u;
        } else {
            osd_fill_rect(c, 146, y0 + 3, 136, 102, 0xFF242A35u);
            osd_fill_rect(c, 146, y0 + 3, 136, 1, 0xFF3A4352u);
            osd_fill_rect(c, 146, y0 + 104, 136, 1, 0xFF3A4352u);
            osd_fill_rect(c, 146, y0 + 3, 1, 102, 0xFF3A4352u);
            osd_fill_rect(c, 281, y0 + 3, 1, 102, 0xFF3A4352u);
            osd_draw_text(c, 197, y0 + 46, "NEW", 0xFF707887u, 1, true);
        }
        std::time_t when = 0;
        std::tm local{};
        // The order matters: a readable time wins, then a reason why the slot cannot load, and a
        // slot with neither counts as new.
        if (savestate_slot_mtime(slot, &when) && localtime_r(&when, &local)) {
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
        } else if (const std::string why = savestate_slot_problem(slot); !why.empty()) {
            // Something is there that no load can take: what it is, not
            // "NEW SLOT", cut to the card's width.
            std::snprintf(text, kCardChars + 1, "CANNOT LOAD: %s", why.c_str());
        } else {
            std::snprintf(text, sizeof text, "NEW SLOT");
        }
        osd_draw_text(c, 306, y0 + 42, text, selected ? 0xFFFFFFFFu : 0xFFB2B8C2u, 1, true);
        if (selected) osd_draw_text(c, 524, y0 + 82, "SELECT", 0xFFFFD24Du, 1, true);
    }
    osd_fill_rect(c, 0, 410, kW, 70, 0xFF171B25u);
    // Footer hints: d-pad, Cross, Square and Circle glyphs with their words.
    osd_fill_rect(c, 39, 426, 5, 15, 0xFFD7DCE6u);
    osd_fill_rect(c, 34, 431, 15, 5, 0xFFD7DCE6u);
    osd_draw_text(c, 56, 428, "SLOT", 0xFFE2E5EBu, 1, true);
    for (int i = 0; i <= 10; ++i) {
        osd_fill_rect(c, 136 + i, 427 + i, 2, 1, 0xFF5FA8FFu);
        osd_fill_rect(c, 145 - i, 427 + i, 2, 1, 0xFF5FA8FFu);
    }
    osd_draw_text(c, 156, 428, "LOAD", 0xFFE2E5EBu, 1, true);
    osd_fill_rect(c, 233, 427, 13, 2, 0xFFFF7EB6u);
    osd_fill_rect(c, 233, 438, 13, 2, 0xFFFF7EB6u);
    osd_fill_rect(c, 233, 427, 2, 13, 0xFFFF7EB6u);
    osd_fill_rect(c, 244, 427, 2, 13, 0xFFFF7EB6u);
    osd_draw_text(c, 254, 428, "SAVE", 0xFFE2E5EBu, 1, true);
    osd_draw_circle(c, 337, 433, 8, 0xFFFF6B6Bu);
    // A smaller disc in the footer's colour turns the filled circle into a ring.
    osd_draw_circle(c, 337, 433, 5, 0xFF171B25u);
    osd_draw_text(c, 352, 428, "BACK", 0xFFE2E5EBu, 1, true);
    osd_draw_text(c, 32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", 0xFFB8BDC8u, 1, true);
    g_menu.dirty = false;
}

}  // namespace

bool osd_menu_open() { return g_menu.open; }
int osd_menu_slot() { return g_menu.slot; }

int osd_menu_set(int open, int slot) {
    slot = std::clamp(slot, 0, kSlots - 1);
    // Setting the same state and slot again costs no redraw.
    if ((open != 0) != g_menu.open || slot != g_menu.slot) g_menu.dirty = true;
    g_menu.open = open != 0;
    g_menu.slot = slot;
    return slot;
}

void osd_menu_mark_dirty() { g_menu.dirty = true; }

// The pixels are lent from the menu's own canvas; a closed menu gives null and zeros.
bool osd_menu_image(const uint32_t** pixels, int* width, int* height) {
    if (g_menu.open && g_menu.dirty) render();
    if (pixels) *pixels = g_menu.open ? g_menu.canvas : nullptr;
    if (width) *width = g_menu.open ? kW : 0;
    if (height) *height = g_menu.open ? kH : 0;
    return g_menu.open;
}

// Does nothing while the rewind view is open. The chord hold is set for a keyboard opening too,
// and the next pad poll without the chord lifts it.
void osd_menu_toggle(int keycode) {
    if (rewind_view_open()) return;
    if (!g_menu.open) {
        osd_menu_set(1, g_menu.slot);
        g_menu.chord_hold = true;
        g_menu.opening_key = keycode;
    } else {
        close_menu(true);
    }
}

int osd_menu_opening_key() { return g_menu.opening_key; }
void osd_menu_forget_opening_key() { g_menu.opening_key = 0; }

void osd_menu_step(int delta) {
    // Wraps round both ends, so -1 from slot 0 gives 11 and +1 from slot 11 gives 0. osd_menu_set
    // would clamp instead, so the wrap has to come first.
    int slot = g_menu.slot + delta;
    while (slot < 0) slot += kSlots;
    while (slot >= kSlots) slot -= kSlots;
    osd_menu_set(g_menu.open, slot);
}

void osd_menu_confirm(bool save) {
    bool accepted;
    if (save) {
        accepted = savestate_request_save(g_menu.slot);
    } else {
        // A name that holds no state that can load goes to the loader all
        // the same, which names the file and why, as a start-up load does.
        if (!savestate_slot_exists(g_menu.slot) && savestate_slot_problem(g_menu.slot).empty()) {
            char text[32];
            std::snprintf(text, sizeof text, "Slot %d is empty", g_menu.slot + 1);
            // The menu stays open so another slot can be picked.
            osd_toast(text, 1200);
            return;
        }
        // Starts before the request, so the deadlines are in place even if the load is refused.
        holdoff_now();
        accepted = savestate_request_load(g_menu.slot);
    }
    // No closing toast here, since the result brings its own. A refused request leaves the menu
    // open.
    if (accepted && g_menu.open) close_menu(false);
}

void osd_menu_key(int keycode, int scancode, int modifiers, bool repeat) {
    // Key repeat is dropped, so a held arrow key moves one slot.
    if (!g_menu.open || repeat) return;
    if (g_menu.opening_key != 0 && keycode == g_menu.opening_key) return;
    // Number keys come before the hotkey test, so inside the menu they select a slot even if one
    // of them is the hotkey. '1' to '9' give slots 0 to 8.
    if (keycode >= '1' && keycode <= '9') {
        osd_menu_set(1, keycode - '1');
        return;
    }
    // The next keys along the number row continue with slots 9, 10 and 11.
    if (keycode == '0' || keycode == '-' || keycode == '=') {
        osd_menu_set(1, keycode == '0' ? 9 : keycode == '-' ? 10 : 11);
        return;
    }
    if ((g_menu.hotkey && g_menu.hotkey(keycode, scancode, modifiers)) || keycode == SDLK_ESCAPE ||
        keycode == SDLK_BACKSPACE) {
        close_menu(true);
        return;
    }
    if (keycode == SDLK_LEFT || keycode == SDLK_UP) {
        osd_menu_step(-1);
        return;
    }
    if (keycode == SDLK_RIGHT || keycode == SDLK_DOWN) {
        osd_menu_step(+1);
        return;
    }
    if (keycode == 's') {
        if (savestate_request_save(g_menu.slot) && g_menu.open) close_menu(false);
        return;
    }
    if (keycode == 'l') {
        osd_menu_confirm(false);
        return;
    }
    // The low two modifier bits are SDL's left and right Shift; either one turns the load into a
    // save.
    if (keycode == SDLK_RETURN || keycode == SDLK_SPACE) osd_menu_confirm((modifiers & 0x0003) != 0);
}

void osd_menu_pad(uint32_t ticks) {
    // Zeroed first, so without a reader the pad counts as absent with nothing pressed.
    OsdPadState p{};
    if (g_menu.pad_reader) g_menu.pad_reader(&p);
    bool close = false;
    if (g_menu.chord_hold) {
        // The chord is handled before the test for a present pad, and the poll that sees its
        // release just arms it for the next press.
        if (!p.chord) g_menu.chord_hold = false;
    } else if (p.chord && !g_menu.last_chord) {
        close = true;
    }
    g_menu.last_chord = p.chord;
    if (!p.present) {
        if (close && g_menu.open) close_menu(true);
        return;
    }
    if (p.south && !g_menu.last_south) osd_menu_confirm(false);
    // Load goes first. If it closed the menu, a save pressed in the same poll is ignored.
    if (p.west && !g_menu.last_west && g_menu.open) osd_menu_confirm(true);
    if (p.east && !g_menu.last_east) close = true;
    if (close && g_menu.open) close_menu(true);
    // Stored before the return for a closed menu, so a button still held is not taken for a new
    // press by the next call.
    g_menu.last_south = p.south;
    g_menu.last_west = p.west;
    g_menu.last_east = p.east;
    if (!g_menu.open) return;
    if (!p.up && !p.down) {
        g_menu.last_dir = 0;
        return;
    }
    // Down wins if both directions are set.
    const int dir = p.down ? +1 : -1;
    // A new direction steps at once, a held one every 160 ms at most: after a step at 1000, a poll
    // at 1100 waits and one at 1160 steps. The unsigned difference survives a wrap of the tick
    // counter.
    if (dir == g_menu.last_dir && ticks - g_menu.last_step < 160) return;
    osd_menu_step(dir);
    g_menu.last_dir = dir;
    g_menu.last_step = ticks;
}

void osd_savestate_result(int is_load, int slot, int ok) {
    char text[64];
    std::snprintf(text, sizeof text, is_load ? (ok ? "Loaded slot %d" : "Load failed slot %d")
                                             : (ok ? "Saved slot %d" : "Save failed slot %d"),
                  slot + 1);
    osd_toast(text, 2000);
    // The toast counts slots from 1, the save-state lines from 0 as their
    // file names do: one line ties the two together.
    std::fprintf(stderr, "kelvane: \"%s\" is save-state slot %d (%s)\n", text, slot,
                 savestate_slot_path(slot).c_str());
    // A finished save changes the slot's picture and date, so an open menu must read them again.
    if (!is_load && ok) osd_menu_mark_dirty();
    // Counts the hold-off anew from the end of the load, as the one begun with the request may
    // have run out.
    if (is_load && ok) holdoff_now();
}

void osd_menu_set_pad_reader(void (*read)(OsdPadState*)) { g_menu.pad_reader = read; }
void osd_menu_set_hotkey(bool (*matches)(int, int, int), const char* (*label)()) {
    // Null brings back the F7 defaults, for the test and the label separately.
    g_menu.hotkey = matches ? matches : default_hotkey;
    g_menu.label = label ? label : default_label;
}
void osd_menu_set_holdoff_sink(void (*sink)(uint32_t, uint32_t)) { g_menu.holdoff = sink; }
void osd_menu_release_input() { holdoff_now(); }

// Returns to a closed menu on slot 0 but keeps the installed callbacks. Rebuilding in place avoids
// a temporary of about 1.8 MB on the stack.
void osd_menu_reset() {
    auto reader = g_menu.pad_reader;
    auto hotkey = g_menu.hotkey;
    auto label = g_menu.label;
    auto holdoff = g_menu.holdoff;
    g_menu.~Menu();
    new (&g_menu) Menu();
    g_menu.pad_reader = reader;
    g_menu.hotkey = hotkey;
    g_menu.label = label;
    g_menu.holdoff = holdoff;
}
