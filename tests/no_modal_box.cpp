// Linked into the test programs that run the host or the launcher in their
// own process: a box the code under test would open waits for a click no
// one gives, so here it is refused at once, its text on standard error
// where the failing test's output shows it.
#include <SDL.h>

#include <cstdio>

extern "C" int SDL_ShowSimpleMessageBox(Uint32, const char* title, const char* message, SDL_Window*) {
    std::fprintf(stderr, "test: message box refused: %s: %s\n", title ? title : "", message ? message : "");
    std::fflush(stderr);
    return -1;
}

extern "C" int SDL_ShowMessageBox(const SDL_MessageBoxData* data, int* button) {
    if (button) *button = -1;
    return SDL_ShowSimpleMessageBox(0, data ? data->title : nullptr, data ? data->message : nullptr, nullptr);
}
