// The launcher in a real window (Xvfb, a display of its own) driven by an
// SDL virtual game controller: the pad's Start puts the focus on PLAY and
// A presses it, and on the controller page a binding button armed by a click takes
// the pad's next button into input.ini, under that pad's GUID.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "child_output.h"
#include "host/services/png_write.h"
#include "launcher/launcher.h"
#include "own_display.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Folder {
    fs::path dir;
    explicit Folder(const char* name) {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        dir = fs::path(base ? base : fs::temp_directory_path().string()) / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
};

// A virtual controller plugged in before the launcher starts.
SDL_JoystickID attach_pad() {
    SDL_VirtualJoystickDesc d;
    std::memset(&d, 0, sizeof d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = 15;
    d.vendor_id = 0x1234;
    d.product_id = 0x0060;
    d.button_mask = (1u << 15) - 1;
    d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    d.name = "kelvane virtual pad";
    const int index = SDL_JoystickAttachVirtualEx(&d);
    return index < 0 ? -1 : SDL_JoystickGetDeviceInstanceID(index);
}

// Holds a button for a moment, then lets it go (raw trigger axes rest at
// their low end, so the pad reads idle between presses).
void tap(SDL_JoystickID id, int button) {
    for (int pressed : {1, 0}) {
        SDL_LockJoysticks();
        if (SDL_Joystick* j = SDL_JoystickFromInstanceID(id)) {
            for (int a = SDL_CONTROLLER_AXIS_TRIGGERLEFT; a < SDL_CONTROLLER_AXIS_MAX; ++a)
                SDL_JoystickSetVirtualAxis(j, a, -32768);
            SDL_JoystickSetVirtualButton(j, button, static_cast<Uint8>(pressed));
        }
        SDL_UnlockJoysticks();
        std::this_thread::sleep_for(std::chrono::milliseconds(pressed ? 200 : 300));
    }
}

// Runs the launcher in a forked child on `display` with the virtual pad
// plugged in and `drive` pressing its buttons on a thread of its own until
// the launcher returns; the child exits with the launcher's result.
ChildOutput run_launcher(const std::string& display, const Folder& f, const std::string& script, int device_kind,
                         const char* bounds,
                         const std::function<void(SDL_JoystickID, const std::atomic<bool>&)>& drive) {
    return run_in_child(2, [&] {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("LNG_FORCE_USABLE_BOUNDS", bounds, 1);
        setenv("LNG_SCRIPT", script.c_str(), 1);
        if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) return 90;
        launcher_set_host_sdl(1);
        launcher_set_png_writer(png_write_file);
        const SDL_JoystickID id = attach_pad();
        if (id < 0) return 91;
        const std::string disc = (f.dir / "disc.bin").string();
        std::ofstream(disc, std::ios::binary) << std::string(4096, 'd');
        const std::string keys = (f.dir / "keybinds.ini").string(), config = (f.dir / "config.ini").string();
        LauncherDescriptor d{};
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.title = "Pad Test";
        d.player_ports = 2;
        d.keybinds_path = keys.c_str();
        d.hotkey_config_path = config.c_str();
        auto s = std::make_unique<LauncherHostSettings>();
        s->pad_device_kind[0] = device_kind;
        s->pad_device_kind[1] = 1;
        s->pad_mode[0] = s->pad_mode[1] = 1;
        std::atomic<bool> done{false};
        std::thread driver([&] { drive(id, done); });
        char out[512] = "";
        const int result = launcher_run("Pad Test", s.get(), &d, nullptr, disc.c_str(), out, sizeof out);
        done = true;
        driver.join();
        std::fprintf(stderr, "result %d guid %s\n", result, s->pad_device_name[0]);
        return result;
    });
}

}  // namespace

TEST(LauncherPadWindow, TheVirtualPadNavigatesToPlay) {
    OwnDisplay display;
    ASSERT_TRUE(display.start()) << "Xvfb (installed by the set-up) did not start";
    Folder f("pad_window_nav");
    // Without a pad the script quits after about a minute of frames.
    const ChildOutput r = run_launcher(display.name, f, "wait:3600", 1, "1280x720", [](SDL_JoystickID id, const std::atomic<bool>& done) {
        // Start puts the focus on PLAY, A presses it; again until the
        // launcher has ended.
        while (!done) {
            tap(id, SDL_CONTROLLER_BUTTON_START);
            if (!done) tap(id, SDL_CONTROLLER_BUTTON_A);
        }
    });
    EXPECT_EQ(r.status, LAUNCHER_PLAY) << r.text;
}

TEST(LauncherPadWindow, ABindingButtonTakesThePadsNextButton) {
    OwnDisplay display;
    ASSERT_TRUE(display.start()) << "Xvfb (installed by the set-up) did not start";
    Folder f("pad_window_bind");
    const fs::path shot = f.dir / "controller.png", armed = f.dir / "armed.png";
    const fs::path ini = f.dir / "input.ini";
    const ChildOutput r = run_launcher(
        display.name, f, "view:controller;wait:5;shot:" + shot.string() + ";click:528,407;wait:3;shot:" + armed.string() + ";wait:3600", 2, "1920x1080",
        [&](SDL_JoystickID id, const std::atomic<bool>& done) {
            // Once the script has armed the capture (and shot the page so),
            // B until input.ini holds it for Cross; then the window closes.
            while (!done && !fs::exists(armed)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            while (!done && !has(read_text(ini), "cross     = b\n")) tap(id, SDL_CONTROLLER_BUTTON_B);
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        });
    EXPECT_EQ(r.status, LAUNCHER_CLOSED) << r.text;
    const std::string text = read_text(ini);
    EXPECT_TRUE(has(text, "[mapping]\nup        = dpup\n")) << text;
    EXPECT_TRUE(has(text, "cross     = a\n")) << "the global mapping keeps its source\n" << text;
    EXPECT_TRUE(has(text, "]\ndeadzone  = 10\nname_custom = 0\n")) << text << r.text;
    EXPECT_TRUE(has(text, "cross     = b\n")) << text;
    EXPECT_TRUE(has(text, " = kelvane virtual pad\n")) << text;
}
