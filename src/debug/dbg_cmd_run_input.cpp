// Watch and scripted-input commands: a table of watched guest addresses, a
// pad override (buttons and axes, held for a number of frames or until
// cleared) and an input route (pad words, each held for a number of
// frames). The host's frame step takes the override or the route once per
// frame (dbg_scripted_pad_frame) and drives port 1 with it through the
// pad's own input path; nothing else reads the watch table.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/memory.h"
#include "debug/dbg_cmd_run.h"
#include "debug/dbg_core.h"
#include "devices/sio.h"
#include "host/services/diag.h"

namespace {

// The text of the full-table error in dbg_cmd_watch repeats this number, so the two have to change
// together.
constexpr int kWatchSlots = 8;
constexpr uint32_t kRouteSteps = 4096;

// Whether a slot is taken is told by used and not by address, so address 0 can be watched. The
// byte is the value at the moment the watch was set and is not refreshed here.
struct WatchSlot {
    uint32_t address;
    uint8_t byte;
    int32_t used;
};

// The sign of buttons alone says whether an override exists. Stored words are masked to 16 bits,
// so -1 can't collide with one, and 0 is a real word that holds down every button of the
// active-low pad.
struct PadOverride {
    int32_t buttons = -1;  // -1: none
    int32_t frames = 0;    // 0: held until cleared
    uint8_t axes[4] = {0x80, 0x80, 0x80, 0x80};
    int32_t axes_valid = 0;
};

struct RouteStep {
    int32_t frames;
    uint32_t buttons;
};

// While active, remaining counts the frames steps[index] still has to drive, including the next
// one. The steps outlive a finished run, so the same route can be started again.
struct InputRoute {
    std::vector<RouteStep> steps;
    bool active = false;
    uint32_t index = 0;
    int32_t remaining = 0;
};

struct ScriptedInput {
    WatchSlot watch[kWatchSlots] = {};
    PadOverride over;
    InputRoute route;
    // The word the current frame took, for the pads' second reading.
    bool have_current = false;
    DbgPadDrive current{};
};

ScriptedInput g;

// An axis argument: absent or below 0 is the centre, above 255 is 255.
uint8_t axis_byte(int32_t v) { return v < 0 ? 0x80 : (v > 255 ? 255 : uint8_t(v)); }

// One axis given at 0 or above makes all four valid, with the others centred: lx=300 alone gives
// 255, 0x80, 0x80, 0x80. With no axis given, sticks left from an earlier override are centred and
// marked invalid.
void take_axes(const char* line) {
    static const char* const keys[4] = {"lx", "ly", "rx", "ry"};
    g.over.axes_valid = 0;
    for (int i = 0; i < 4; ++i) {
        const int32_t v = dbg_arg_int(line, keys[i], -1);
        g.over.axes[i] = axis_byte(v);
        if (v >= 0) g.over.axes_valid = 1;
    }
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

void dbg_run_reset() { g = ScriptedInput{}; }

// A route covered by an override stands still, because its count falls only on frames the route
// itself drives; it goes on from the same place once the override ends.
bool dbg_scripted_pad_frame(DbgPadDrive* out) {
    g.have_current = false;
    DbgPadDrive d{};
    if (g.over.buttons >= 0) {
        d.buttons = uint16_t(g.over.buttons);
        d.axes_valid = g.over.axes_valid != 0;
        for (int i = 0; i < 4; ++i) d.axes[i] = g.over.axes[i];
        // A counted override ends after its last frame.
        if (g.over.frames > 0 && --g.over.frames == 0) {
            // The word is already copied into d, so the last frame is still driven. With frames=2
            // the first call leaves 1, the second leaves 0 and ends the override here, and the
            // third can fall through to the route.
            g.over.buttons = -1;
            g.over.axes_valid = 0;
        }
        g.have_current = true;
    } else if (g.route.active && g.route.index < g.route.steps.size()) {
        d.buttons = uint16_t(g.route.steps[g.route.index].buttons);
        d.axes_valid = false;
        // Route steps carry no stick values, so the axes are centred and flagged as not valid.
        for (int i = 0; i < 4; ++i) d.axes[i] = 0x80;
        if (--g.route.remaining <= 0) {
            ++g.route.index;
            if (g.route.index < g.route.steps.size()) {
                // The next step's count is loaded on the last frame of the old one, so steps
                // follow each other without an idle frame. A step of 3 frames drives three calls,
                // counting 3, 2, 1.
                g.route.remaining = g.route.steps[g.route.index].frames;
            } else {
                g.route.active = false;
                g.route.remaining = 0;
            }
        }
        g.have_current = true;
    }
    if (!g.have_current) return false;
    // Kept for dbg_scripted_pad_current. On frames without scripted input the old word stays here,
    // hidden by have_current being false.
    g.current = d;
    if (out) *out = d;
    return true;
}

bool dbg_scripted_pad_current(DbgPadDrive* out) {
    if (!g.have_current) return false;
    if (out) *out = g.current;
    return true;
}

// ---- watches ----------------------------------------------------------------

void dbg_cmd_watch(int32_t id, const char* line) {
    int found = 0;
    const uint32_t addr = dbg_arg_hex(line, "addr", 32, &found);
    if (!found) return dbg_reply_error(id, "missing addr");
    // The first free slot is taken without looking for the same address, so watching an address
    // twice uses two slots, and each unwatch frees one of them.
    for (int i = 0; i < kWatchSlots; ++i) {
        if (g.watch[i].used) continue;
        g.watch[i] = WatchSlot{addr, uint8_t(mem_read8(addr)), 1};
        dbg_reply("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, i, addr);
        return;
    }
    dbg_reply_error(id, "all watchpoint slots full (max 8)");
}

void dbg_cmd_unwatch(int32_t id, const char* line) {
    int found = 0;
    const uint32_t addr = dbg_arg_hex(line, "addr", 32, &found);
    if (!found) return dbg_reply_error(id, "missing addr");
    for (WatchSlot& w : g.watch) {
        if (!w.used || w.address != addr) continue;
        w = WatchSlot{};
        return dbg_reply_ok(id);
    }
    dbg_reply_error(id, "watchpoint not found");
}

// ---- pad override -------------------------------------------------------------

void dbg_cmd_set_input(int32_t id, const char* line) {
    int found = 0;
    const uint32_t buttons = dbg_arg_hex(line, "buttons", 32, &found);
    if (!found) return dbg_reply_error(id, "missing buttons");
    // The mask keeps the stored value between 0 and 0xFFFF. Without it a 32-bit argument with its
    // top bit set would turn negative and read as no override.
    g.over.buttons = int32_t(buttons & 0xFFFFu);
    g.over.frames = 0;
    take_axes(line);
    dbg_reply_ok(id);
}

void dbg_cmd_press(int32_t id, const char* line) {
    const int32_t buttons = dbg_arg_int(line, "buttons", -1);
    if (buttons < 0) return dbg_reply_error(id, "missing buttons");
    g.over.buttons = buttons & 0xFFFF;
    // Without an argument the press lasts two frames. Zero or a negative count holds it until it
    // is cleared, since the frame step counts down only from values above 0.
    g.over.frames = dbg_arg_int(line, "frames", 2);
    take_axes(line);
    dbg_reply_ok(id);
}

void dbg_cmd_pad_status(int32_t id, const char*) {
    char slots[2][160];
    for (int p = 0; p < 2; ++p) {
        uint8_t axes[4];
        sio_get_pad_axes(p, axes);
        std::snprintf(slots[p], sizeof slots[p],
                      "{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"sticks\":[%u,%u,%u,%u]}",
                      unsigned(sio_get_pad_buttons(p)), boolean(sio_pad_connected(p) != 0),
                      boolean(sio_get_pad_analog_mode(p) != 0), axes[0], axes[1], axes[2], axes[3]);
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\",\"slot0\":%s,\"slot1\":%s,\"override\":%d,"
              "\"override_frames\":%d,\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s}\n",
              id, unsigned(sio_get_pad_buttons(0)), slots[0], slots[1], g.over.buttons, g.over.frames,
              g.over.axes[0], g.over.axes[1], g.over.axes[2], g.over.axes[3], boolean(g.over.axes_valid != 0));
}

void dbg_cmd_clear_input(int32_t id, const char*) {
    // Ends the override and rewinds the route but leaves its steps in place; input_route_clear is
    // the command that drops them.
    g.over = PadOverride{};
    g.route.active = false;
    g.route.index = 0;
    g.route.remaining = 0;
    dbg_reply_ok(id);
}

// ---- input route ----------------------------------------------------------------

void dbg_cmd_input_route_clear(int32_t id, const char*) {
    g.route = InputRoute{};
    dbg_reply_ok(id);
}

void dbg_cmd_input_route_append(int32_t id, const char* line) {
    const int32_t frames = dbg_arg_int(line, "frames", -1);
    const int32_t buttons = dbg_arg_int(line, "buttons", -1);
    // Steps are added only while the route stands, so its length can't change under a run in
    // progress.
    if (g.route.active) return dbg_reply_error(id, "input route is active");
    if (frames <= 0) return dbg_reply_error(id, "frames must be positive");
    // A missing or negative value becomes a huge unsigned number (-1 is 0xFFFFFFFF), so this one
    // comparison refuses it along with words that are too large.
    if (uint32_t(buttons) > 0xFFFFu) return dbg_reply_error(id, "buttons must be a 16-bit pad word");
    if (g.route.steps.size() >= kRouteSteps) return dbg_reply_error(id, "input route is full");
    g.route.steps.push_back(RouteStep{frames, uint32_t(buttons)});
    dbg_reply("{\"id\":%d,\"ok\":true,\"steps\":%u}\n", id, unsigned(g.route.steps.size()));
}

void dbg_cmd_input_route_start(int32_t id, const char*) {
    if (g.route.steps.empty()) return dbg_reply_error(id, "input route is empty");
    // A remaining override would win over the route in the frame step and keep it from starting,
    // so it is dropped first.
    g.over.buttons = -1;
    g.over.frames = 0;
    g.over.axes_valid = 0;
    g.route.index = 0;
    g.route.remaining = g.route.steps[0].frames;
    g.route.active = true;
    dbg_reply("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%u}\n", id, unsigned(g.route.steps.size()),
              uint32_t(host_frame_count));
}

void dbg_cmd_input_route_stop(int32_t id, const char*) {
    // The index stays where the run stopped, for the status reply; a later start begins at step 0
    // again.
    g.route.active = false;
    g.route.remaining = 0;
    dbg_reply_ok(id);
}

void dbg_cmd_input_route_status(int32_t id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}\n", id,
              boolean(g.route.active), unsigned(g.route.steps.size()), g.route.index,
              uint32_t(g.route.remaining < 0 ? 0 : g.route.remaining));
}
