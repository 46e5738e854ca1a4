// SDL's video started for a window a player can see: which starts are
// tried again, and what the program's lines say when none reaches a
// display. Each case runs in a child of its own (SDL and the environment
// are the process's).
#include <gtest/gtest.h>

#include <SDL.h>
#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/child_output.h"
#include "own_display.h"
#include "host/services/video_start.h"

namespace {

// A display number no server holds: every connection to it is refused.
const char* const kNobody = ":59999";

// The start in a child: "<up> <tries> <driver>|<failure>" on its stdout.
ChildOutput start_in_child(const char* display, const char* driver, bool video_up_before = false) {
    return run_in_child(1, [=] {
        if (video_up_before) {
            ::setenv("SDL_VIDEODRIVER", "dummy", 1);
            if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return 2;
            ::unsetenv("SDL_VIDEODRIVER");
        }
        if (display) ::setenv("DISPLAY", display, 1);
        if (driver) ::setenv("SDL_VIDEODRIVER", driver, 1);
        const VideoStart s = video_start(SDL_INIT_VIDEO);
        std::printf("%d %d %s|%s\n", s.up ? 1 : 0, s.tries, s.driver.c_str(), video_start_failure(s).c_str());
        std::fflush(stdout);
        // Not up: nothing of this start is left (video started before stays).
        if (!s.up && (SDL_WasInit(SDL_INIT_VIDEO) != 0) != video_up_before) return 3;
        if (s.up) SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return 0;
    });
}

}  // namespace

// Without a display named there is one try; a named display nobody answers
// on is tried again, whether SDL fell back to a driver without windows or,
// held to x11, failed; a driver without windows asked for by name, or video
// some other part started already, is taken as it is.
TEST(VideoStart, OnlyANamedDisplayThatDoesNotAnswerIsTriedAgain) {
    const struct {
        const char* display;
        const char* driver;
        bool video_up_before;
        const char* said;  // fnmatch pattern
    } cases[] = {
        {nullptr, nullptr, false, "0 1 *|no display (*)"},
        {kNobody, nullptr, false, "0 8 offscreen|display :59999 cannot be opened (SDL offers only its \"offscreen\" video driver; 8 tries)"},
        {kNobody, "x11", false, "0 8 |display :59999 cannot be opened (no video driver starts; 8 tries)"},
        {kNobody, "offscreen", false, "0 1 offscreen|display :59999 cannot be opened (SDL offers only its \"offscreen\" video driver)"},
        {kNobody, nullptr, true, "0 1 dummy|display :59999 cannot be opened (SDL offers only its \"dummy\" video driver)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "no DISPLAY") + ", SDL_VIDEODRIVER " +
                     (c.driver ? c.driver : "unset") + (c.video_up_before ? ", video up before" : ""));
        const ChildOutput r = start_in_child(c.display, c.driver, c.video_up_before);
        EXPECT_EQ(r.status, 0) << r.text;
        std::string line = r.text.substr(0, r.text.find('\n'));
        EXPECT_EQ(fnmatch(c.said, line.c_str(), 0), 0) << r.text;
    }
}

// A display that answers is started on at the first try, on a driver with
// windows.
TEST(VideoStart, ADisplayThatAnswersIsStartedOnAtOnce) {
    OwnDisplay x;
    ASSERT_TRUE(x.start()) << "Xvfb (installed by the set-up) did not start";
    const ChildOutput r = start_in_child(x.name.c_str(), nullptr);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text.substr(0, r.text.find('|')), "1 1 x11") << r.text;
}
