// The built-in browser in a window of its own: what start-up shows for its
// file prompt where no desktop dialog can be run and no launcher window is
// open. The browser's state, listing and checks are the launcher's; this
// only gives it a window, an ImGui context and a frame loop.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <GL/gl.h>
#include <SDL2/SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_picker.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_ui.h"
#include "host/services/video_start.h"
#include "platform/stop_signal.h"

int browser_window_pick(const char* title, const std::vector<PickFilter>& filters, std::string* out,
                        const char* kept_where) {
    if (!out) return -1;
    out->clear();
    const char* shown_title = title && title[0] ? title : "Select file";
    // SDL falls back to a driver without windows when it cannot reach the
    // display; a browser there would wait for a player who cannot see it.
    // Asked before a window is made, as some such drivers cannot make one;
    // the video so started is the window's (held until the window closes).
    const VideoStart video = video_start(SDL_INIT_VIDEO);
    if (!video.up) {
        // Stopped: the caller ends the program with the stop's line.
        if (video.stopped) return -1;
        if (video.display.empty() || video.tries < 2)
            std::fprintf(stderr, "kelvane: the built-in browser has no window to show on (%s).\n",
                         video.driver.empty() ? "no video driver starts"
                                              : ("video driver \"" + video.driver + "\"").c_str());
        else
            std::fprintf(stderr, "kelvane: %s; the built-in browser is not shown.\n",
                         video_start_failure(video).c_str());
        return -1;
    }
    struct VideoHold {
        ~VideoHold() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
    } video_hold;
    LauncherPlatform platform{};
    if (!platform_open(&platform, shown_title, 900, 640)) return -1;

    // The browser delivers through a model; this one only carries the result.
    auto model = std::make_unique<LauncherModel>();
    model_init(model.get(), nullptr, nullptr, nullptr);
    // Every filter's files are listed, as a dialog set to any of its
    // filters would let the player pick them.
    std::vector<const char*> patterns;
    std::string description;
    for (const PickFilter& f : filters) {
        for (const std::string& p : f.patterns) patterns.push_back(p.c_str());
        if (f.description.empty()) continue;
        if (!description.empty()) description += ", ";
        description += f.description;
    }
    browser_open(model.get(), PICK_OTHER, shown_title, patterns.data(), static_cast<int>(patterns.size()),
                 description.c_str(), 0);
    BrowserState& b = browser_state();
    b.deliver = [](void* user, LauncherModel*, const char* path) { *static_cast<std::string*>(user) = path; };
    b.deliver_user = out;
    b.kept_where = kept_where;

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.IniFilename = nullptr;
    const Theme theme = launcher_theme_for_system("psx");
    launcher_set_current_theme(&theme);
    ImGui_ImplSDL2_InitForOpenGL(platform.window, platform.gl_context);
    ImGui_ImplOpenGL3_Init("#version 330");
    const std::string fonts[4] = {launcher_font_file(0), launcher_font_file(1), launcher_font_file(2),
                                  launcher_font_file(3)};
    input_compat_reset();

    float fonts_scale = -1.0f;
    bool closed = false;
    while (b.open && !closed) {
        input_compat_begin_frame();
        SDL_Event e;
        bool more = SDL_WaitEventTimeout(&e, 16) != 0;
        while (more) {
            if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE))
                closed = true;
            input_compat_process(&e);
            more = SDL_PollEvent(&e) != 0;
        }
        // A stop signal closes the window as its close button does; the
        // caller ends the program.
        if (platform_stop_signal()) closed = true;
        platform_refresh_metrics(&platform);
        if (platform.display_scale != fonts_scale) {
            launcher_build_fonts(theme, fonts[0].c_str(), fonts[1].c_str(), fonts[2].c_str(), fonts[3].c_str(),
                                 platform.display_scale);
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
            fonts_scale = platform.display_scale;
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        input_compat_after_backend_frame();
        ImGui::NewFrame();
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(vp->Pos);
        ImGui::SetNextWindowSize(vp->Size);
        ImGui::Begin("##builtin_browser_window", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        browser_draw(model.get(), theme, false);
        ImGui::End();
        ImGui::Render();
        glViewport(0, 0, platform.pixel_w, platform.pixel_h);
        glClearColor(theme.bg.r, theme.bg.g, theme.bg.b, theme.bg.a);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        platform_swap(&platform);
    }
    // A closed window is a cancel: nothing is delivered after it.
    b = BrowserState{};
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    launcher_set_current_theme(nullptr);
    platform_close(&platform);
    return out->empty() ? 0 : 1;
}
