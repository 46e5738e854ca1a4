// The settings operations, their labels and capture control: each rule as a
// table of value before -> value after, each label as a table of value ->
// text, and the gates that keep an operation from acting.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_settings_ops.h"

namespace {

// The index into this list is the renderer value itself, so the order matters. The label test
// passes a count of 2 with the same array to keep the third name out of reach.
const char* const kRenderers[] = {"Software", "OpenGL (Recommended)", "Vulkan"};
const char* const kLanguages[] = {"English", "Deutsch"};

// Builds a PlayStation model with every gate the settings tests need switched on, so a test that
// wants a gate closed clears it on the model afterwards. Four players open the multitap
// operations, which the default two keep shut.
std::unique_ptr<LauncherModel> psx(int players = 2) {
    LauncherDescriptor d{};
    d.console_name = "PLAYSTATION";
    d.system_id = "psx";
    d.player_ports = players;
    d.controller_caps[0] = d.controller_caps[1] = 1;
    d.offers_rewind = d.offers_vsync = d.offers_fmv_filter = 1;
    d.host_actions_enabled = 1;
    // Two host actions make 0 and 1 the valid hotkey chord indexes; the capture test counts on 2
    // being refused.
    d.host_action_count = 2;
    auto m = std::make_unique<LauncherModel>();
    model_init(m.get(), nullptr, &d, nullptr);
    return m;
}

// One table row: the value planted in the field and the value the operation must leave there.
struct Step {
    int before, after;
};

// Runs `op` on the field for each (before, after) pair.
void steps(LauncherModel* m, int32_t& field, void (*op)(LauncherModel*), std::initializer_list<Step> table,
           const char* name) {
    // `field` must belong to the settings of `m`, because `op` reaches it only through the model.
    // Each row plants its own start value, so rows don't depend on each other and can hold values
    // outside the normal range.
    for (const Step& s : table) {
        field = s.before;
        op(m);
        EXPECT_EQ(field, s.after) << name << " from " << s.before;
    }
}

struct Label {
    int value;
    const char* text;
};

// The same scheme for labels: plant a value, then compare the text by content. The label takes a
// const model, so it only reads what the row planted.
void labels(LauncherModel* m, int32_t& field, const char* (*label)(const LauncherModel*),
            std::initializer_list<Label> table, const char* name) {
    for (const Label& l : table) {
        field = l.value;
        EXPECT_STREQ(label(m), l.text) << name << " of " << l.value;
    }
}

}  // namespace

TEST(SettingsOps, CyclesAndToggles) {
    auto mp = psx();
    LauncherModel* m = mp.get();
    LauncherHostSettings& s = m->settings;
    // The scale runs from 1 to 6 and wraps. Values outside that range restart at 1: 0, -3 and 9
    // all give 1.
    steps(m, s.window_scale, model_cycle_window_scale, {{1, 2}, {5, 6}, {6, 1}, {0, 1}, {-3, 1}, {9, 1}}, "scale");
    // Out-of-range values act as the nearest end before the step: -1 counts as 0 and goes to 1, 7
    // counts as 2 and wraps to 0.
    steps(m, s.fullscreen, model_cycle_fullscreen, {{0, 1}, {1, 2}, {2, 0}, {-1, 1}, {7, 0}}, "fullscreen");
    steps(m, s.audio_frequency, model_cycle_sample_rate, {{22050, 32000}, {32040, 32000}, {44100, 48000}, {48000, 32040}},
          "rate");
    // Width 0 steps as 960 would, to 1280, which agrees with the size label showing 960 for a
    // width of 0.
    steps(m, s.window_width, model_cycle_window_width, {{1024, 1280}, {960, 1280}, {1920, 960}, {0, 1280}}, "width");
    // Anything below 1 counts as 1x and goes to 2. The in-between 3 moves up to 4, and 4 or 5
    // wraps to 1.
    steps(m, s.supersampling, model_cycle_supersampling, {{0, 2}, {-1, 2}, {1, 2}, {3, 4}, {4, 1}, {5, 1}}, "ssaa");
    // Here -1 counts as on and goes to 0, unlike fullscreen and the CRT filter, where a negative
    // value counts as 0 and goes to 1.
    steps(m, s.antialiasing, model_cycle_antialiasing, {{0, 1}, {1, 0}, {2, 0}, {-1, 0}}, "aa");
    steps(m, s.texture_filtering, model_toggle_texture_filter, {{0, 1}, {1, 0}, {5, 0}}, "texfilter");
    steps(m, s.crt_filter, model_cycle_crt_filter, {{0, 1}, {3, 0}, {-2, 1}}, "crt");
    steps(m, s.frame_interpolation_fps, model_cycle_interp_fps, {{0, 90}, {165, 240}, {240, 0}, {60, 90}}, "fps");
    // 75 is no step of the list, so it counts as 50 and moves to 100; the depth label likewise
    // shows 75 as "50". The interval does the same with 7, which counts as 15 and moves to 30.
    steps(m, s.rewind_depth, model_cycle_rewind_depth, {{50, 100}, {200, 50}, {75, 100}}, "depth");
    steps(m, s.rewind_interval, model_cycle_rewind_interval, {{15, 30}, {30, 1}, {1, 4}, {7, 30}}, "interval");
    // 0 counts as the last filter, 4, and so wraps to 1; the label shows "Bicubic" for both.
    steps(m, s.fmv_filter, model_cycle_fmv_filter, {{1, 2}, {3, 4}, {4, 1}, {0, 1}, {9, 1}}, "fmv");
    // Unknown modes count as 1 (on), so 0 and 4 both step to 2.
    steps(m, s.vsync_mode, model_cycle_vsync, {{1, 2}, {2, 3}, {3, 1}, {0, 2}, {4, 2}}, "vsync");
    steps(m, s.texture_filter_flag, model_toggle_linear_filter, {{0, 1}, {1, 0}}, "linear");
    steps(m, s.frame_interpolation, model_toggle_frame_interp, {{0, 1}, {1, 0}}, "fi");
    steps(m, s.spu_hq, model_toggle_spu_hq, {{0, 1}, {1, 0}}, "spu");
    steps(m, s.auto_skip_fmv, model_toggle_auto_skip_fmv, {{0, 1}, {1, 0}}, "skipfmv");
    steps(m, s.perspective_texturing, model_toggle_perspective, {{0, 1}, {1, 0}}, "persp");
    steps(m, s.rewind, model_toggle_rewind, {{0, 1}, {1, 0}}, "rewind");
    // Renderer: through the list when there is one, else 0 <-> 1.
    steps(m, s.renderer, model_cycle_renderer, {{0, 1}, {1, 0}, {4, 0}}, "renderer (no list)");
    m->renderer_names = kRenderers;
    m->renderer_count = 3;
    // With a list, a value outside it goes straight to 0 instead of being clamped and then
    // stepped: -5 clamped to 0 would have given 1.
    steps(m, s.renderer, model_cycle_renderer, {{0, 1}, {1, 2}, {2, 0}, {-5, 0}, {9, 0}}, "renderer");
    // Language: none without a list.
    s.language_index = 0;
    model_cycle_language(m);
    EXPECT_EQ(s.language_index, 0);
    m->language_names = kLanguages;
    m->language_count = 2;
    steps(m, s.language_index, model_cycle_language, {{0, 1}, {1, 0}, {7, 0}}, "language");
}

// The parts share one model and run in order: the gates cleared midway stay cleared for everything
// after them.
TEST(SettingsOps, StepsGatesAndConfirmations) {
    auto mp = psx();
    LauncherModel* m = mp.get();
    LauncherHostSettings& s = m->settings;
    // 97 + 5 would be 102 and is held at 100; 100 - 250 would be -150 and is held at 0.
    s.volume = 97;
    model_adjust_volume(m, 5);
    EXPECT_EQ(s.volume, 100);
    model_adjust_volume(m, -250);
    EXPECT_EQ(s.volume, 0);
    // Players count from 1 here, so player 8 is index 7 and -1 becomes player 1, index 0. The card
    // slots below count from 0.
    model_adjust_deadzone(m, 12, 30);  // player clamped to 8
    EXPECT_EQ(s.pad_deadzone_percent[7], 30);
    model_adjust_deadzone(m, -1, -50);
    EXPECT_EQ(s.pad_deadzone_percent[0], 0);
    model_toggle_card_enabled(m, 1);
    EXPECT_EQ(s.card_enabled[1], 0);
    model_toggle_card_enabled(m, 2);  // no third slot
    // Still 0 shows that slot 2 was ignored: clamped to slot 1, it would have switched that card
    // back on.
    EXPECT_EQ(s.card_enabled[1], 0);
    model_set_audio_device(m, "USB Headset");
    EXPECT_STREQ(label_audio_device(m), "USB Headset");
    model_set_audio_device(m, nullptr);
    EXPECT_STREQ(label_audio_device(m), "(system default)");

    // Skip launcher: turning it on asks first, off is at once.
    model_request_skip_launcher(m);
    // The request only opens the question; the setting stays 0 until the confirm call writes it.
    EXPECT_TRUE(m->skip_confirm_open);
    EXPECT_EQ(s.skip_launcher, 0);
    model_cancel_skip_launcher(m);
    EXPECT_FALSE(m->skip_confirm_open);
    EXPECT_EQ(s.skip_launcher, 0);
    model_request_skip_launcher(m);
    model_confirm_skip_launcher(m);
    EXPECT_EQ(s.skip_launcher, 1);
    EXPECT_FALSE(m->skip_confirm_open);
    model_request_skip_launcher(m);
    EXPECT_EQ(s.skip_launcher, 0);
    EXPECT_FALSE(m->skip_confirm_open);

    // Gates off: rewind, FMV filter and vsync do nothing.
    m->offers_rewind = m->offers_fmv_filter = m->offers_vsync = false;
    // Each start value is one the operation would change with its gate open, such as depth 50 to
    // 100 or vsync 1 to 2, so an unchanged value proves the gate held.
    s.rewind = 0, s.rewind_depth = 50, s.rewind_interval = 15, s.fmv_filter = 1, s.vsync_mode = 1;
    model_toggle_rewind(m);
    model_cycle_rewind_depth(m);
    model_cycle_rewind_interval(m);
    model_cycle_fmv_filter(m);
    model_cycle_vsync(m);
    EXPECT_EQ(s.rewind, 0);
    EXPECT_EQ(s.rewind_depth, 50);
    EXPECT_EQ(s.rewind_interval, 15);
    EXPECT_EQ(s.fmv_filter, 1);
    EXPECT_EQ(s.vsync_mode, 1);

    // Multitap: only with three or more ports; off pulls the player back.
    model_toggle_multitap(m);
    EXPECT_EQ(s.multitap, 0);
    auto four = psx(4);
    four->settings.multitap = 1;
    four->current_player = 3;
    model_toggle_multitap(four.get());
    EXPECT_EQ(four->settings.multitap, 0);
    EXPECT_EQ(four->current_player, 1);
    // The multitap was just switched off, yet this still toggles: the gate is the number of ports,
    // not the multitap setting.
    model_toggle_multitap_analog(four.get());
    EXPECT_EQ(four->settings.multitap_analog, 1);
    model_toggle_multitap_analog(m);  // two ports: not shown, not changed
    EXPECT_EQ(s.multitap_analog, 0);
    // Nothing crashes on a null model.
    model_cycle_fullscreen(nullptr);
    model_adjust_volume(nullptr, 5);
    model_toggle_multitap(nullptr);
}

// A label must also give sensible text for values no operation leaves behind, so most tables
// include some outside the range.
TEST(SettingsLabels, Table) {
    auto mp = psx();
    LauncherModel* m = mp.get();
    LauncherHostSettings& s = m->settings;
    labels(m, s.window_scale, label_window_scale, {{3, "3x"}, {0, "1x"}, {-2, "1x"}}, "scale");
    labels(m, s.fullscreen, label_fullscreen, {{0, "Off"}, {1, "Borderless"}, {2, "Exclusive"}, {-1, "Off"}, {5, "Exclusive"}},
           "fullscreen");
    labels(m, s.audio_frequency, label_sample_rate, {{44100, "44100 Hz"}}, "rate");
    labels(m, s.supersampling, label_supersampling, {{0, "1x"}, {1, "1x"}, {2, "2x"}, {4, "4x"}, {9, "4x"}}, "ssaa");
    labels(m, s.antialiasing, label_antialiasing, {{0, "Off"}, {1, "On"}, {4, "On"}}, "aa");
    labels(m, s.texture_filtering, label_texture_filter, {{0, "Nearest"}, {1, "Bilinear"}, {7, "Bilinear"}}, "tex");
    labels(m, s.crt_filter, label_crt_filter, {{0, "Raw"}, {1, "CRT"}, {2, "Composite"}, {3, "Trinitron"}, {-1, "Raw"}, {9, "Trinitron"}},
           "crt");
    labels(m, s.frame_interpolation_fps, label_interp_fps, {{0, "Display refresh"}, {144, "144 fps"}}, "fps");
    // An unlisted depth shows the default 50 and an unlisted interval 15, not the nearest entry:
    // -1 gives "15", not "1".
    labels(m, s.rewind_depth, label_rewind_depth, {{150, "150"}, {0, "50"}, {75, "50"}}, "depth");
    labels(m, s.rewind_interval, label_rewind_interval, {{30, "30"}, {7, "15"}, {-1, "15"}, {1, "1"}}, "interval");
    labels(m, s.fmv_filter, label_fmv_filter, {{1, "Nearest"}, {2, "Bilinear"}, {3, "Sharp"}, {4, "Bicubic"}, {0, "Bicubic"}},
           "fmv");
    labels(m, s.vsync_mode, label_vsync, {{1, "On"}, {2, "Off"}, {3, "Adaptive"}, {0, "On"}}, "vsync");
    labels(m, s.renderer, label_renderer, {{0, "Software"}, {1, "OpenGL"}, {2, "OpenGL"}}, "renderer (no list)");
    m->renderer_names = kRenderers;
    // The count sets the limit, not the array: with 2, value 2 shows the second name although a
    // third one follows it.
    m->renderer_count = 2;
    labels(m, s.renderer, label_renderer, {{1, "OpenGL (Recommended)"}, {2, "OpenGL (Recommended)"}, {-1, "Software"}},
           "renderer");
    EXPECT_STREQ(label_language(m), "");
    m->language_names = kLanguages;
    m->language_count = 2;
    labels(m, s.language_index, label_language, {{1, "Deutsch"}, {5, "Deutsch"}, {-1, "English"}}, "language");
    // Window size: width x height by the aspect, integer division.
    struct Size {
        // The aspect is held to 0..2, for 4:3, 16:9 and 21:9, so -1 acts as 0 and 7 as 2. For
        // example, 960 * 9 / 21 is 411.4, cut to 411, and 1600 * 9 / 21 is 685.7, cut to 685.
        int width, aspect;
        const char* text;
    } sizes[] = {{0, 2, "960 \xC3\x97 411"}, {1280, 0, "1280 \xC3\x97 960"}, {1920, 1, "1920 \xC3\x97 1080"},
                 {1600, -1, "1600 \xC3\x97 1200"}, {1600, 7, "1600 \xC3\x97 685"}};
    for (const Size& z : sizes) {
        s.window_width = z.width;
        s.aspect_choice = z.aspect;
        EXPECT_STREQ(label_window_size(m), z.text) << z.width << " " << z.aspect;
    }
    EXPECT_STREQ(label_hotkey_action(0), "Fullscreen");
    // Actions run from 0 to 15; this is the last valid one, and the values on either side of the
    // range give "?".
    EXPECT_STREQ(label_hotkey_action(15), "Save states menu");
    EXPECT_STREQ(label_hotkey_action(16), "?");
    EXPECT_STREQ(label_hotkey_action(-1), "?");
}

// Device kinds are 0 for none, 1 for keyboard and 2 for gamepad; pad modes are 1 for analog and 2
// for digital. Players count from 0 in these calls.
TEST(SettingsOps, PlayerDevicesAndPadModes) {
    auto mp = psx();
    LauncherModel* m = mp.get();
    LauncherHostSettings& s = m->settings;
    // Without a label the pad gets the generic "Gamepad", and label_device then prefers the last
    // argument, kept as the pad's name setting.
    model_set_player_device(m, 0, 2, 42, nullptr, "030000005e0400008e02000014010000");
    EXPECT_EQ(s.pad_device_kind[0], 2);
    EXPECT_EQ(m->pad_instance[0], 42);
    EXPECT_STREQ(m->pad_label[0], "Gamepad");
    EXPECT_EQ(s.pad_mode[0], 1);  // a gamepad plays analog
    // The label: a named pad, else the pad's name setting, else "Gamepad".
    EXPECT_STREQ(label_device(m, 0), "030000005e0400008e02000014010000");
    model_set_player_device(m, 0, 2, 42, "Xbox Controller", "");
    EXPECT_STREQ(label_device(m, 0), "Xbox Controller");
    model_set_player_device(m, 0, 2, 42, "Gamepad", nullptr);
    EXPECT_STREQ(label_device(m, 0), "Gamepad");
    model_set_player_device(m, 1, 7, 9, "Pad", "pad");  // kind clamped to 2
    EXPECT_EQ(s.pad_device_kind[1], 2);
    // Choosing the keyboard drops the instance, label and name even though all three are passed,
    // so nothing of the old gamepad lingers.
    model_set_player_device(m, 0, 1, 42, "X", "y");
    EXPECT_EQ(m->pad_instance[0], 0);
    EXPECT_STREQ(m->pad_label[0], "");
    EXPECT_STREQ(s.pad_device_name[0], "");
    EXPECT_EQ(s.pad_mode[0], 2);  // the keyboard is digital
    EXPECT_STREQ(label_device(m, 0), "Keyboard");
    // Player -4 is clamped to 0, which is why player 0 changes from "Keyboard" to "None".
    model_set_player_device(m, -4, 0, 0, nullptr, nullptr);
    EXPECT_STREQ(label_device(m, 0), "None");
    // A keyboard player takes only digital; others both.
    model_set_player_device(m, 0, 1, 0, nullptr, nullptr);
    model_set_pad_mode(m, 0, 1);
    EXPECT_EQ(s.pad_mode[0], 2);
    // Player 1 still has the gamepad set above, so the mode is only held to 1..2: 0 becomes 1 and
    // 5 becomes 2.
    model_set_pad_mode(m, 1, 0);
    EXPECT_EQ(s.pad_mode[1], 1);
    model_set_pad_mode(m, 1, 5);
    EXPECT_EQ(s.pad_mode[1], 2);
    EXPECT_EQ(model_binding_slot_count(m, 0), 24);
    auto bare = std::make_unique<LauncherModel>();
    model_init(bare.get(), nullptr, nullptr, nullptr);
    // Cleared by hand so that the fallback of 12 slots doesn't depend on what model_init chose.
    bare->profile = nullptr;
    EXPECT_EQ(model_binding_slot_count(bare.get(), 0), 12);
}

TEST(CaptureControl, ArmingEndingAndStoring) {
    auto mp = psx();
    LauncherModel* m = mp.get();
    // The return value is the number of slots, not the slot armed; that one is in capture_slot.
    EXPECT_EQ(capture_begin_key(m, 5), 24);
    EXPECT_TRUE(m->capture_active);
    EXPECT_FALSE(m->capture_pad);
    EXPECT_TRUE(m->capture_mouse_ok);
    EXPECT_EQ(m->capture_slot, 5);
    EXPECT_EQ(capture_begin_key_alt(m, 6, 1), 24);
    EXPECT_EQ(m->capture_alt, 1);
    // A new capture replaces the one still armed without capture_end, and resets capture_alt so
    // the alternate choice before it can't carry over.
    EXPECT_EQ(capture_begin_pad(m, 7), 24);
    EXPECT_TRUE(m->capture_pad);
    EXPECT_EQ(m->capture_alt, 0);
    capture_end(m);
    EXPECT_FALSE(m->capture_active || m->capture_pad || m->capture_walk || m->capture_hotkey);
    // Without a profile the limit is 12: slot 12 arms nothing.
    auto bare = std::make_unique<LauncherModel>();
    model_init(bare.get(), nullptr, nullptr, nullptr);
    bare->profile = nullptr;
    // The 12 returned is the slot limit, which a refused call returns too; only capture_active
    // tells whether anything was armed.
    EXPECT_EQ(capture_begin_key(bare.get(), 12), 12);
    EXPECT_FALSE(bare->capture_active);

    // Hotkey chords: within the host's count only; the codes go to the
    // hotkey tables the host takes back.
    capture_begin_hotkey_chord(m, 2, true);
    EXPECT_FALSE(m->capture_active);
    capture_begin_hotkey_chord(m, 1, true);
    ASSERT_TRUE(m->capture_active && m->capture_hotkey && m->capture_pad);
    capture_store_key_code(m, 44);  // a pad capture takes no key
    EXPECT_EQ(m->settings.hotkey_key[1], 0);
    // The code is stored whole, with its 1000 offset.
    capture_store_pad_code(m, 1000 + 0x41);
    EXPECT_EQ(m->settings.hotkey_pad[1], 1000 + 0x41);
    capture_begin_hotkey_chord(m, 0, false);
    capture_store_key_code(m, 44);
    EXPECT_EQ(m->settings.hotkey_key[0], 44);
    capture_end(m);
    capture_store_key_code(m, 55);  // nothing armed
    EXPECT_EQ(m->settings.hotkey_key[0], 44);

    // The hotkey key capture and the system key capture exclude the others.
    capture_begin_key(m, 3);
    // Starting this while slot 3 is armed shows that it ends the ordinary capture.
    capture_begin_hotkey_key(m, 15);
    EXPECT_TRUE(m->hotkey_key_capture);
    EXPECT_FALSE(m->capture_active);
    capture_begin_hotkey_key(m, 16);
    // The refused index 16 leaves the earlier capture of action 15 as it was.
    EXPECT_EQ(m->hotkey_key_index, 15);
    capture_begin_system_key(m, 11);
    EXPECT_TRUE(m->system_key_capture);
    EXPECT_FALSE(m->hotkey_key_capture);
    capture_end_system_key(m);
    EXPECT_FALSE(m->system_key_capture);
    capture_begin_hotkey_key(m, 2);
    capture_end_hotkey_key(m);
    EXPECT_FALSE(m->hotkey_key_capture);
}

// The walk binds the 24 slots in its order, one press each, and waits for
// the release between presses.
TEST(CaptureControl, TheWalkBindsEverySlotOnceInItsOrder) {
    auto mp = psx();
    LauncherModel* m = mp.get();
    capture_begin_walk(m);  // the player has no gamepad
    EXPECT_FALSE(m->capture_walk);
    model_set_player_device(m, 0, 2, 3, "Pad", "03000000aaaa");
    capture_begin_walk(m);
    ASSERT_TRUE(m->capture_walk && m->capture_pad && m->capture_active);
    // The first slot takes a press at once; only an advance to a further slot asks for a release
    // first.
    EXPECT_FALSE(m->capture_wait_release);
    std::string order;
    // One flag per slot: 24 presses without a repeat mean that each slot came up exactly once.
    bool seen[24] = {};
    for (int press = 0; press < 24; ++press) {
        // Assert, not expect: once the walk has stopped, capture_slot no longer names a slot to
        // check.
        ASSERT_TRUE(m->capture_active) << press;
        ASSERT_TRUE(m->capture_pad);
        EXPECT_FALSE(seen[m->capture_slot]) << "slot " << m->capture_slot << " twice";
        seen[m->capture_slot] = true;
        order += std::to_string(m->capture_slot) + ",";
        // Stands in for a press: the test moves the walk on without storing a code.
        capture_walk_advance(m);
        // The 24th advance ends the walk, so there is no next press to wait for.
        if (press < 23) {
            EXPECT_TRUE(m->capture_wait_release);
        }
    }
    // The order is not numeric: after 3 comes 16, and 4 follows 7. A deliberate change to the
    // walk's order has to be made here too.
    EXPECT_EQ(order, "0,1,2,3,16,17,18,19,6,5,7,4,20,21,22,23,8,9,10,11,14,15,12,13,");
    EXPECT_FALSE(m->capture_walk);
    EXPECT_FALSE(m->capture_active);
    // Back at 0, so the next walk begins with the first slot again.
    EXPECT_EQ(m->capture_walk_pos, 0);
}
