// Controller slots against SDL virtual game controllers (no display needed):
// hot-plug, pad reports in analog and digital mode, rumble from the motor
// values the game sends, and the controller hotkey codes.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

#include "devices/sio.h"
#include "host/input.h"

namespace {

struct RumbleCall {
    Uint16 low, high;
};

// One virtual controller as the tests see it: its SDL instance id, -1 until attached, and the
// rumble requests that reached it. SDL holds its address as callback data, so it must not move
// while attached.
struct VirtualPad {
    SDL_JoystickID id = -1;
    std::vector<RumbleCall> rumbles;
};

// SDL calls this for a rumble request on the virtual device; user is the VirtualPad given at
// attach time. Returning 0 reports success.
int SDLCALL on_rumble(void* user, Uint16 low, Uint16 high) {
    static_cast<VirtualPad*>(user)->rumbles.push_back({low, high});
    return 0;
}

// Stays all zero, so no key of a real keyboard can get into the reports.
uint8_t g_no_keys[SDL_NUM_SCANCODES];

// Starts SDL's controller support for each test with no key held and the input settings reset.
// Tests plug pads in with attach(), put them in a state with set() and read the result through
// report(). Slots have to be opened before set() can reach a pad.
class Controllers : public testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        input_set_keyboard_state_source([]() -> const uint8_t* { return g_no_keys; });
        // Bindings, per-GUID tables and the deadzone are globals that outlive a test. Without
        // these resets, a row bound in one test, such as ls_left, would change the reports of the
        // next.
        input_reset_bindings();
        input_guid_tables().clear();
        input_global_deadzone() = 3277;
        sio_reset();
    }
    void TearDown() override {
        // The slots let go of their controllers first, then the virtual devices are detached, and
        // SDL ends last. The pads themselves are destroyed after this, so the callback data stays
        // valid throughout.
        input_close_gamepads();
        for (int i = 0; i < 2; ++i) input_slot_configure(i, "none", 1);
        while (SDL_NumJoysticks() > 0) SDL_JoystickDetachVirtual(0);
        SDL_Quit();
        input_set_keyboard_state_source(nullptr);
    }
    // Plugs a virtual controller in; product ids make the GUIDs differ. The
    // fixture owns it: SDL may call back into it until the slots close.
    VirtualPad& attach(Uint16 product) {
        VirtualPad& p = pads.emplace_back();
        attach_to(p, product);
        return p;
    }
    // Returns void because the ASSERT macros leave the function with a bare return, which
    // attach(), returning a reference, could not use.
    void attach_to(VirtualPad& p, Uint16 product) {
        SDL_VirtualJoystickDesc d;
        std::memset(&d, 0, sizeof d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = 15;
        d.vendor_id = 0x1234;
        d.product_id = product;
        // Declares buttons 0 to 14 and all the axes present, so raw numbers match SDL's controller
        // numbers. That is why tests can pass SDL_CONTROLLER_BUTTON_A straight to the virtual
        // joystick calls.
        d.button_mask = (1u << 15) - 1;
        d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
        d.name = "kelvane virtual pad";
        d.userdata = &p;
        d.Rumble = on_rumble;
        const int index = SDL_JoystickAttachVirtualEx(&d);
        ASSERT_GE(index, 0) << SDL_GetError();
        ASSERT_TRUE(SDL_IsGameController(index));
        // The device index shifts as controllers come and go; the instance id stays with this one
        // while it is plugged in.
        p.id = SDL_JoystickGetDeviceInstanceID(index);
        // Passes the arrival events to the host at once, so a test can check the slots right after
        // attaching.
        pump();
    }
    // Looks up the current device index by instance id, then passes on the removal events, so the
    // slots are up to date on return.
    void detach(const VirtualPad& p) {
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == p.id) SDL_JoystickDetachVirtual(i);
        pump();
    }
    // The frame step's event loop.
    static void pump() {
        SDL_Event e;
        while (SDL_PollEvent(&e)) host_input_event(e);
    }
    // A deque because adding a pad at its end leaves references to the earlier ones valid. Tests
    // hold such references, and SDL holds the pads' addresses.
    std::deque<VirtualPad> pads;
    // SDL finds a joystick by instance id only while it is open, so this gives null until a slot
    // has opened the pad.
    static SDL_Joystick* js(const VirtualPad& p) { return SDL_JoystickFromInstanceID(p.id); }
    // Sets the pad's whole state, not a change to it: buttons not listed are released and axes
    // return to rest before the given ones apply. An axis of -1 moves none.
    static void set(const VirtualPad& p, std::initializer_list<int> buttons, int axis = -1, int value = 0) {
        SDL_Joystick* j = js(p);
        ASSERT_NE(j, nullptr);
        for (int b = 0; b < 15; ++b) SDL_JoystickSetVirtualButton(j, b, 0);
        // Raw trigger axes rest at their low end.
        for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a)
            SDL_JoystickSetVirtualAxis(j, a, a >= SDL_CONTROLLER_AXIS_TRIGGERLEFT ? -32768 : 0);
        for (int b : buttons) SDL_JoystickSetVirtualButton(j, b, 1);
        if (axis >= 0) SDL_JoystickSetVirtualAxis(j, axis, static_cast<Sint16>(value));
        // The values set above become visible to readers at this update.
        SDL_JoystickUpdate();
    }
    static PadReport report(int player) {
        PadReport r{};
        EXPECT_EQ(input_pad_report(player, &r), 1);
        return r;
    }
};

TEST_F(Controllers, HotPlugFillsSlotsInOrderAndKeepsEachSlotsController) {
    input_slot_configure(0, "gamepad", 1);
    input_slot_configure(1, "auto", 1);
    input_open_gamepads();
    EXPECT_EQ(input_slot(0)->gamepad, nullptr);
    EXPECT_TRUE(sio_pad_connected(0)) << "a controller slot is a connected port even before a controller";

    VirtualPad& a = attach(0x0001);
    VirtualPad& b = attach(0x0002);
    ASSERT_NE(input_slot(0)->gamepad, nullptr);
    ASSERT_NE(input_slot(1)->gamepad, nullptr);
    EXPECT_EQ(input_slot(0)->joystick_id, a.id);
    EXPECT_EQ(input_slot(1)->joystick_id, b.id);
    // Once a controller is taken, the slot's selector holds its GUID in place of "gamepad" or
    // "auto". Strings are kept here to compare with the selector after the unplugging.
    const std::string guid_a = input_slot(0)->selector, guid_b = input_slot(1)->selector;
    EXPECT_EQ(guid_a.size(), 32u);
    EXPECT_NE(guid_a, guid_b);

    detach(b);
    EXPECT_EQ(input_slot(0)->joystick_id, a.id) << "slot 1 keeps the controller its GUID names";
    EXPECT_EQ(input_slot(1)->gamepad, nullptr);
    // The GUID stays in the empty slot, which is how the controller finds its way back.
    EXPECT_EQ(std::string(input_slot(1)->selector), guid_b);

    // The same product id gives the same GUID but a new instance id, so it is the GUID that brings
    // it back to slot 1.
    VirtualPad& b2 = attach(0x0002);
    EXPECT_EQ(input_slot(1)->joystick_id, b2.id) << "plugged back in, it returns to its slot";
}

TEST_F(Controllers, ConfiguredGuidWinsOverListOrder) {
    attach(0x0011);
    VirtualPad& b = attach(0x0012);
    input_slot_configure(0, "gamepad", 1);
    input_open_gamepads();
    // Slot 0 already asks for a controller, so slot 1 gets the second one, and its selector then
    // reads as that controller's GUID.
    const std::string guid_b = [&] {
        input_slot_configure(1, "gamepad", 1);
        input_open_gamepads();
        return std::string(input_slot(1)->selector);
    }();
    // Frees both controllers, so slot 0 can claim the second one by its GUID although the first
    // stands earlier in the list.
    input_close_gamepads();
    input_slot_configure(0, guid_b, 1);
    input_slot_configure(1, "none", 1);
    input_open_gamepads();
    EXPECT_EQ(input_slot(0)->joystick_id, b.id);
    EXPECT_FALSE(sio_pad_connected(1)) << "player 2 \"none\": no port";
    PadReport r{};
    EXPECT_EQ(input_pad_report(1, &r), 0);
}

TEST_F(Controllers, ReportsInAnalogAndDigitalMode) {
    VirtualPad& a = attach(0x0021);
    // Button words are active low: 0xFFFF is nothing pressed, and a press clears its bit. Start
    // and up clear 0x0008 and 0x0010, giving 0xFFE7. In mode 2 the stick pushed right clears the
    // d-pad's right bit, 0x0020, giving 0xFFDF, and lx stays 0x80. A deflection of 3277, exactly
    // the deadzone, still reads as centred.
    struct Case {
        int mode;
        std::vector<int> buttons;
        int axis, value;
        uint16_t want_buttons;
        uint8_t lx, analog;
    } cases[] = {
        {1, {}, SDL_CONTROLLER_AXIS_LEFTX, 32767, 0xFFFF, 255, 1},
        {2, {}, SDL_CONTROLLER_AXIS_LEFTX, 32767, 0xFFDF, 0x80, 0},
        {1, {SDL_CONTROLLER_BUTTON_A}, SDL_CONTROLLER_AXIS_LEFTX, 3277, 0xBFFF, 0x80, 1},
        {1, {}, SDL_CONTROLLER_AXIS_LEFTX, -32768, 0xFFFF, 0, 1},
        {1, {}, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767, 0xFEFF, 0x80, 1},
        {2, {SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_START}, -1, 0, 0xFFE7, 0x80, 0},
    };
    for (const Case& c : cases) {
        input_close_gamepads();
        input_slot_configure(0, "gamepad", c.mode);
        input_open_gamepads();
        EXPECT_EQ(sio_get_pad_analog_mode(0), c.mode == 1);
        set(a, {}, -1);
        // set() takes an initializer list, which cannot be made from a vector at run time. It
        // clears the pad first, and the row's buttons are added here.
        for (int btn : c.buttons) SDL_JoystickSetVirtualButton(js(a), btn, 1);
        if (c.axis >= 0) SDL_JoystickSetVirtualAxis(js(a), c.axis, static_cast<Sint16>(c.value));
        SDL_JoystickUpdate();
        const PadReport r = report(0);
        EXPECT_EQ(r.buttons, c.want_buttons) << c.mode << " axis " << c.axis << "=" << c.value;
        EXPECT_EQ(r.lx, c.lx) << c.mode << " axis " << c.axis << "=" << c.value;
        EXPECT_EQ(r.analog, c.analog);
        EXPECT_EQ(r.valid, 1);
    }
}

TEST_F(Controllers, StickRowBoundToAButtonBuildsTheBytesDigitally) {
    VirtualPad& a = attach(0x0031);
    // Replaces the stick's left direction with the X button, so that direction now comes from a
    // button with no travel of its own.
    input_set_binding(input_global_table(), "ls_left", "x");
    input_slot_configure(0, "gamepad", 1);
    input_open_gamepads();
    set(a, {SDL_CONTROLLER_BUTTON_X});
    EXPECT_EQ(report(0).lx, 0);
    set(a, {SDL_CONTROLLER_BUTTON_X}, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    EXPECT_EQ(report(0).lx, 255) << "right wins";
    set(a, {});
    EXPECT_EQ(report(0).lx, 0x80);
}

// The game's motor bytes through the pad protocol: config mode, mapping
// 00 01, then a read that sends the two motor values.
void game_sets_motors(uint8_t small, uint8_t large) {
    // One exchange with the pad: select it, send the bytes one at a time, deselect. The clock has
    // to run through both the byte and its acknowledge before the next byte goes out.
    auto session = [](std::initializer_list<uint8_t> bytes) {
        sio_write(0x1F80104A, 0x0003);
        for (uint8_t b : bytes) {
            sio_write(0x1F801040, b);
            sio_advance(kSioByteCycles);
            sio_advance(kSioAckCycles);
        }
        sio_write(0x1F80104A, 0);
    };
    session({0x01, 0x43, 0x00, 0x01, 0x00});
    session({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    // Leaves config mode again, so the read below is an ordinary poll whose two bytes drive the
    // motors as mapped.
    session({0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0});
    session({0x01, 0x42, 0x00, small, large});
}

TEST_F(Controllers, RumbleFollowsTheMotorsAndStopsWithOneZeroCall) {
    VirtualPad& a = attach(0x0041);
    input_slot_configure(0, "gamepad", 1);
    input_open_gamepads();
    input_rumble_update();
    EXPECT_TRUE(a.rumbles.empty()) << "motors off from the start: nothing sent";

    // SDL passes a repeated identical request on only as a longer duration,
    // so the controller sees each change once.
    game_sets_motors(1, 0x80);
    input_rumble_update();
    // The motors have not changed since the call before, so this must not reach the pad as a
    // second request.
    input_rumble_update();
    ASSERT_EQ(a.rumbles.size(), 1u);
    // The large motor's byte is spread over SDL's 16 bits: 0x80 * 257 is 0x8080, and 255 * 257
    // would be 65535. The small motor is on or off, so its 1 becomes 0xFFFF.
    EXPECT_EQ(a.rumbles[0].low, 0x80 * 257);
    EXPECT_EQ(a.rumbles[0].high, 0xFFFF);

    game_sets_motors(0, 0x40);
    input_rumble_update();
    ASSERT_EQ(a.rumbles.size(), 2u);
    EXPECT_EQ(a.rumbles[1].low, 0x40 * 257);
    EXPECT_EQ(a.rumbles[1].high, 0);

    game_sets_motors(0, 0);
    input_rumble_update();
    // With the motors already stopped, a further update sends nothing; the count below stays at
    // three.
    input_rumble_update();
    ASSERT_EQ(a.rumbles.size(), 3u) << "one release call";
    EXPECT_EQ(a.rumbles[2].low, 0);
    EXPECT_EQ(a.rumbles[2].high, 0);
}

TEST_F(Controllers, ControllerHotkeyCodes) {
    VirtualPad& a = attach(0x0051);
    input_slot_configure(0, "gamepad", 1);
    input_open_gamepads();
    const int back = SDL_CONTROLLER_BUTTON_BACK, rstick = SDL_CONTROLLER_BUTTON_RIGHTSTICK;
    // Code 1272 needs back and the right stick button together; either alone is not enough. Code 5
    // is back by itself. Codes 103 and 104 need back held as well as a stick pushed the right way:
    // 104 answers to -20000 on the right stick's x axis, not to 20000. Codes 0 and 1000 are not
    // held even with back down.
    struct Case {
        int code;
        std::vector<int> buttons;
        int axis, value;
        bool held;
    } cases[] = {
        {1272, {back, rstick}, -1, 0, true},
        {1272, {back}, -1, 0, false},
        {1272, {rstick}, -1, 0, false},
        {5, {back}, -1, 0, true},
        {5, {}, -1, 0, false},
        {103, {back}, SDL_CONTROLLER_AXIS_LEFTY, 20000, true},
        {103, {}, SDL_CONTROLLER_AXIS_LEFTY, 20000, false},
        {104, {back}, SDL_CONTROLLER_AXIS_RIGHTX, -20000, true},
        {104, {back}, SDL_CONTROLLER_AXIS_RIGHTX, 20000, false},
        {0, {back}, -1, 0, false},
        {1000, {back}, -1, 0, false},
    };
    for (const Case& c : cases) {
        set(a, {}, -1);
        for (int btn : c.buttons) SDL_JoystickSetVirtualButton(js(a), btn, 1);
        if (c.axis >= 0) SDL_JoystickSetVirtualAxis(js(a), c.axis, static_cast<Sint16>(c.value));
        SDL_JoystickUpdate();
        EXPECT_EQ(input_pad_chord_held(c.code), c.held ? 1 : 0) << c.code;
    }
}

TEST(RadialDeadzone, EdgesAndFullDeflection) {
    // Receives the x byte, then the y byte, with 0x80 as the centre.
    uint8_t o[2];
    // A deflection equal to the deadzone still counts as inside it.
    input_radial_deadzone(3277, 0, 3277, 0, o);
    EXPECT_EQ(o[0], 0x80);
    input_radial_deadzone(3278, 0, 3277, 8000, o);
    // (8000 + 32768) >> 8 is 159: one step past the deadzone, the output jumps to the
    // anti-deadzone instead of creeping up from 128.
    EXPECT_EQ(o[0], (8000 + 32768) >> 8) << "just past the deadzone: about the anti-deadzone";
    input_radial_deadzone(32767, 0, 3277, 0, o);
    EXPECT_EQ(o[0], 255);
    input_radial_deadzone(0, -32768, 3277, 0, o);
    EXPECT_EQ(o[1], 0);
    EXPECT_EQ(o[0], 0x80);
    // This corner is about 46340 from the centre, beyond the deadzone, but a deadzone of the full
    // range leaves no span to scale over.
    input_radial_deadzone(32767, 32767, 32767, 0, o);
    EXPECT_EQ(o[0], 0x80) << "a full deadzone leaves the stick centred";
}

TEST(KeyboardSlot, DigitalReportWithoutDualShock) {
    // Static so that the lambda below can use it without a capture.
    static uint8_t keys[SDL_NUM_SCANCODES];
    std::memset(keys, 0, sizeof keys);
    keys[SDL_SCANCODE_X] = 1;
    keys[SDL_SCANCODE_RIGHT] = 1;
    input_set_keyboard_state_source([]() -> const uint8_t* { return keys; });
    keybind_reset_defaults();
    sio_reset();
    // The device name is accepted with spaces around it and in another case. Mode 1 is asked for,
    // yet the checks below expect a digital pad.
    input_slot_configure(0, " Keyboard ", 1);
    input_open_gamepads();
    EXPECT_TRUE(sio_pad_connected(0));
    EXPECT_EQ(sio_get_pad_analog_mode(0), 0);
    PadReport r{};
    ASSERT_EQ(input_pad_report(0, &r), 1);
    EXPECT_EQ(r.analog, 0);
    // X is cross (0x4000) and the right arrow is d-pad right (0x0020), so the word is 0xBFDF.
    EXPECT_EQ(r.buttons, uint16_t(0xFFFF & ~0x4000 & ~0x0020));
    EXPECT_EQ(r.lx, 0x80);
    // Held inputs keep reports neutral during the hold-off after a menu.
    const uint32_t now = SDL_GetTicks();
    // The end lies 100 seconds ahead, so the hold-off cannot run out during the test.
    input_set_holdoff(now, now + 100000);
    ASSERT_EQ(input_pad_report(0, &r), 1);
    EXPECT_EQ(r.buttons, 0xFFFF) << "cross is still held";
    keys[SDL_SCANCODE_X] = keys[SDL_SCANCODE_RIGHT] = 0;
    ASSERT_EQ(input_pad_report(0, &r), 1);
    // This test has no fixture to clean up after it, so it undoes the hold-off, the slot and the
    // key source itself.
    input_set_holdoff(0, 0);
    input_slot_configure(0, "none", 1);
    input_set_keyboard_state_source(nullptr);
}

}  // namespace

namespace {

TEST(InjectedWord, DrivesPort1AndItsDpadTheStickInAnalogMode) {
    sio_reset();
    struct Case {
        const char* device;
        int mode;
        // The injected buttons, active low. 0xFF1F clears 0x0020, 0x0040 and 0x0080, so right,
        // down and left are held together.
        uint16_t word;
        uint8_t lx, ly;
        int analog;
    } cases[] = {
        {"gamepad", 1, 0xFFDF, 255, 0x80, 1},   // right
        {"gamepad", 1, 0xFFEF, 0x80, 0, 1},     // up
        {"gamepad", 1, 0xFF1F, 255, 255, 1},    // right beats left; down
        {"gamepad", 2, 0xFFDF, 0x80, 0x80, 0},  // digital: no stick
        {"keyboard", 1, 0xFFDF, 0x80, 0x80, 0}, // a keyboard slot is digital
    };
    for (const Case& c : cases) {
        input_slot_configure(0, c.device, c.mode);
        sio_set_pad_connected(0, 1);
        // Centres the stick bytes, so a position left by the row before cannot pass for this row's
        // result.
        sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
        input_inject_word(c.word);
        // The word goes through unchanged: in analog mode the d-pad moves the stick and its own
        // bits stay pressed too.
        EXPECT_EQ(sio_get_pad_buttons(0), c.word);
        uint8_t a[4];
        sio_get_pad_axes(0, a);
        EXPECT_EQ(a[0], c.lx) << std::hex << c.word;
        EXPECT_EQ(a[1], c.ly) << std::hex << c.word;
        // The mode request applies at the pad's next select byte.
        sio_write(0x1F80104A, 0x0003);
        sio_write(0x1F801040, 0x01);
        sio_advance(kSioByteCycles);
        sio_write(0x1F80104A, 0);
        EXPECT_EQ(sio_get_pad_analog_mode(0), c.analog) << c.device << c.mode;
    }
    // Leaves port 1 without a device for the tests that follow, as there is no fixture here to do
    // it.
    input_slot_configure(0, "none", 1);
}

}  // namespace
