/*
 * Opens the SDL window with its OpenGL context and runs the launcher's frame loop on it until the
 * model holds an exit code or the player closes the window. Each pass offers SDL events to an
 * armed capture first, then sends the rest through a small input layer to ImGui, polls jobs and
 * pads, rebuilds the fonts when the display scale changes, and draws unless nothing has changed
 * for a while. The input layer and the pad flags are file-wide state, reset as a loop starts.
 * platform_open must have succeeded before the loop runs, and platform_close comes after it,
 * because the loop's clean-up still needs the GL context.
 */
#include "platform/stop_signal.h"
#include "launcher/launcher_platform.h"

#include "launcher/launcher_bindings.h"
#include "launcher/launcher_pads.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <GL/gl.h>
#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include "launcher/launcher_jobs.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_url.h"
#include "host/services/video_start.h"

void launcher_boot_mark(const char* label);

namespace {

// While false, a failed platform_open and platform_close leave SDL running for the host.
bool g_owns_sdl = true;

// ---- 1.86 input layer ----
struct InputCompat {
    std::vector<SDL_Event> held;           // key-ups for the next frame
    // Indexed by scancode: the keys whose press reached ImGui since input_compat_begin_frame last
    // cleared it.
    bool down_this_frame[SDL_NUM_SCANCODES];
    // False until a mouse event arrives and again once the pointer leaves the window; meanwhile
    // the backend's own position stands and mouse_x and mouse_y mean nothing.
    bool have_mouse = false;
    float mouse_x = 0, mouse_y = 0;
};
InputCompat g_input;

// Gamepad navigation stays off until the loop sees a first pad button press, so a pad that is
// merely connected, or has a drifting stick, cannot move the focus. A press taken by a capture
// does not count.
bool g_pad_button_seen = false;
bool g_nav_always = false;

}  // namespace

// The sense is inverted: a non-zero flag gives SDL to the host, zero gives it back to the
// launcher.
void launcher_set_host_sdl(int flag) { g_owns_sdl = flag == 0; }
bool launcher_owns_sdl() { return g_owns_sdl; }

// ---- window ------------------------------------------------------------------------

void platform_fit_to_usable(int uw, int uh, int* width, int* height) {
    // A side under 65 leaves nothing after the margin of 64, so the request is kept, as it is for
    // an unknown area of 0 x 0.
    if (uw <= 0 || uh <= 0 || uw < 65 || uh < 65) return;
    const int avail_w = uw - 64, avail_h = uh - 64;
    const int w = *width, h = *height;
    // A request that fits is left alone; nothing is enlarged to fill the screen.
    if (w <= avail_w && h <= avail_h) return;
    // The tighter side sets one factor for both, which keeps the aspect. With a usable area of
    // 1064 x 864, 1000 x 800 is available; a request of 2000 x 1000 gives factors 0.5 and 0.8, so
    // 0.5 wins and the size becomes 1000 x 500.
    const float f = std::min(static_cast<float>(avail_w) / w, static_cast<float>(avail_h) / h);
    if (f <= 0.0f || f >= 1.0f) return;
    int nw = static_cast<int>(w * f), nh = static_cast<int>(h * f);
    // A floor gives up the aspect for a workable size: the 1000 x 500 above becomes 1000 x 600. It
    // applies only where the available side can hold it, and the final minimum keeps the result
    // inside the area.
    if (avail_w >= 820 && nw < 820) nw = 820;
    if (avail_h >= 600 && nh < 600) nh = 600;
    *width = std::min(nw, avail_w);
    *height = std::min(nh, avail_h);
}

void platform_fit_window(int* width, int* height) {
    int uw = 0, uh = 0;
    const char* forced = SDL_getenv("LNG_FORCE_USABLE_BOUNDS");
    // The override counts only when both numbers parse and are positive; anything else falls back
    // to the display.
    if (!(forced && std::sscanf(forced, "%dx%d", &uw, &uh) == 2 && uw > 0 && uh > 0)) {
        // sscanf may have stored a first number before failing on the second, so both are cleared
        // before the display is asked.
        uw = uh = 0;
        SDL_Rect r{};
        // Needs SDL's video to be up, which is why platform_open calls this function after
        // video_start. When the query fails both sides stay 0 and the requested size is kept.
        if (SDL_GetDisplayUsableBounds(0, &r) == 0) {
            uw = r.w;
            uh = r.h;
        }
    }
    if (uw <= 0 || uh <= 0) return;
    platform_fit_to_usable(uw, uh, width, height);
}

bool platform_open(LauncherPlatform* p, const char* title, int width, int height) {
    // Null handles from the start let platform_close skip whatever was never created.
    std::memset(p, 0, sizeof *p);
    launcher_boot_mark("mgt:platform_open:begin");
    // Without this, SDL's initialisation can refuse to run on platforms where SDL expects to
    // supply the program's entry point.
    SDL_SetMainReady();
    // Set before the controller subsystem starts, so the hint is already in force when pads are
    // first detected.
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS5, "1");
    const VideoStart video = video_start(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR);
    if (!video.up) {
        if (video.driver.empty() && video.tries < 2)
            std::fprintf(stderr, "[launcher] SDL_Init failed: %s\n", video.error.c_str());
        else
            std::fprintf(stderr, "[launcher] no window can be shown: %s\n", video_start_failure(video).c_str());
        return false;
    }
    // The GL attributes are read when the window and its context are created, so they have to be
    // set before both.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // The interface is painted in order without depth testing, so no depth buffer is asked for.
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    platform_fit_window(&width, &height);
    p->window = SDL_CreateWindow(title ? title : "Launcher", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                 height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!p->window) {
        std::fprintf(stderr, "[launcher] SDL_CreateWindow failed: %s\n", SDL_GetError());
        if (g_owns_sdl) SDL_Quit();
        return false;
    }
    p->gl_context = SDL_GL_CreateContext(p->window);
    if (!p->gl_context) {
        std::fprintf(stderr, "[launcher] SDL_GL_CreateContext failed: %s\n", SDL_GetError());
        SDL_DestroyWindow(p->window);
        p->window = nullptr;
        if (g_owns_sdl) SDL_Quit();
        return false;
    }
    SDL_GL_MakeCurrent(p->window, p->gl_context);
    SDL_GL_SetSwapInterval(1);
    platform_refresh_metrics(p);
    launcher_boot_mark("mgt:platform_open:window+gl_ready");
    return true;
}

void platform_close(LauncherPlatform* p) {
    if (!p) return;
    // The context goes before the window it was made for. Both handles are cleared, so a repeated
    // call does not free them twice.
    if (p->gl_context) SDL_GL_DeleteContext(p->gl_context);
    p->gl_context = nullptr;
    if (p->window) SDL_DestroyWindow(p->window);
    p->window = nullptr;
    if (g_owns_sdl) SDL_Quit();
}

void platform_set_icon(LauncherPlatform* p, const char* path) {
    if (!p || !p->window || !path || !path[0]) return;
    int w = 0, h = 0;
    uint8_t* px = image_load_rgba(path, &w, &h);
    if (!px) return;
    // The surface borrows px instead of copying it, so image_free has to wait until the surface is
    // gone. SDL_SetWindowIcon keeps its own copy. On a little-endian machine ABGR8888 means the
    // bytes R, G, B, A in memory, with w * 4 bytes to a row.
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(px, w, h, 32, w * 4, SDL_PIXELFORMAT_ABGR8888);
    if (s) {
        SDL_SetWindowIcon(p->window, s);
        SDL_FreeSurface(s);
    }
    image_free(px);
}

void platform_refresh_metrics(LauncherPlatform* p) {
    if (!p || !p->window) return;
    // Window size is in points, the unit of layout and mouse positions; drawable size is in
    // pixels, the unit of the viewport and of screenshots. A window 1280 points wide with 2560
    // pixels has a scale of 2.
    SDL_GetWindowSize(p->window, &p->window_w, &p->window_h);
    SDL_GL_GetDrawableSize(p->window, &p->pixel_w, &p->pixel_h);
    // SDL2 has no display scale of its own: the drawable-to-window ratio.
    p->display_scale = p->window_w > 0 ? static_cast<float>(p->pixel_w) / p->window_w : 1.0f;
    // A drawable of zero width would give scale 0, and the fonts are built from this value.
    if (p->display_scale <= 0) p->display_scale = 1.0f;
}

void platform_swap(LauncherPlatform* p) {
    if (p && p->window) SDL_GL_SwapWindow(p->window);
}

// ---- 1.86 input layer ------------------------------------------------------------

void input_compat_reset() {
    // Releases left from an earlier loop must not reach the new ImGui context. The mouse position
    // needs no clearing, since have_mouse guards it.
    g_input.held.clear();
    std::memset(g_input.down_this_frame, 0, sizeof g_input.down_this_frame);
    g_input.have_mouse = false;
}

void input_compat_begin_frame() {
    std::memset(g_input.down_this_frame, 0, sizeof g_input.down_this_frame);
    std::vector<SDL_Event> held;
    // Swapping empties g_input.held for this frame's own releases. The old ones go straight to the
    // backend, so they cannot be held a second time: a key tapped within pass 5 is down for ImGui
    // in pass 5 and released at the start of pass 6.
    held.swap(g_input.held);
    for (const SDL_Event& e : held) ImGui_ImplSDL2_ProcessEvent(&e);
}

void input_compat_process(const SDL_Event* e) {
    switch (e->type) {
        case SDL_KEYDOWN:
            if (e->key.keysym.scancode < SDL_NUM_SCANCODES) g_input.down_this_frame[e->key.keysym.scancode] = true;
            break;
        case SDL_KEYUP:
            // Released in the frame it was pressed: 1.86 would never see the
            // press, so the release waits for the next frame.
            if (e->key.keysym.scancode < SDL_NUM_SCANCODES && g_input.down_this_frame[e->key.keysym.scancode]) {
                // The press has already been passed on; returning here keeps back only the
                // release. Several taps of one key within a frame therefore merge into one press.
                g_input.held.push_back(*e);
                return;
            }
            break;
        case SDL_MOUSEMOTION:
            g_input.have_mouse = true;
            g_input.mouse_x = static_cast<float>(e->motion.x);
            g_input.mouse_y = static_cast<float>(e->motion.y);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            // Button events carry their own position, so a click with no motion before it still
            // lands where it was made.
            g_input.have_mouse = true;
            g_input.mouse_x = static_cast<float>(e->button.x);
            g_input.mouse_y = static_cast<float>(e->button.y);
            break;
        case SDL_WINDOWEVENT:
            // Otherwise the last position would be forced on ImGui each frame and hover would
            // stick where the pointer went out.
            if (e->window.event == SDL_WINDOWEVENT_LEAVE) g_input.have_mouse = false;
            break;
        default:
            break;
    }
    ImGui_ImplSDL2_ProcessEvent(e);
}

void input_compat_after_backend_frame() {
    // The backend polls SDL's mouse state, which pushed events never change
    // and which it ignores while the window lacks keyboard focus.
    if (g_input.have_mouse) ImGui::GetIO().MousePos = ImVec2(g_input.mouse_x, g_input.mouse_y);
}

// ---- captures ----------------------------------------------------------------------

bool capture_event_filter(LauncherModel* m, const SDL_Event* e) { return binding_capture_event(m, e); }

// ---- frame loop ----------------------------------------------------------------------

void launcher_frame_ui(LauncherModel* model, const Theme* theme, float window_width) {
    ImGui::NewFrame();
    // LNG_NAV_ALWAYS: 1.86 hides the navigation cursor on every mouse move.
    if (g_nav_always) ImGui::GetCurrentContext()->NavDisableHighlight = false;
    launcher_draw_main_window(model, theme, window_width);
    // Only builds the draw data; the caller hands it to the renderer.
    ImGui::Render();
}

namespace {

// The pictures one loop run uses. load and unload both need the GL context current, so they stay
// between platform_open and platform_close.
struct LoopTextures {
    LauncherTexture boxart, pad, pad_analog, pad_digital, brand, brand2, verdict[4], memcard;
    void load(const LauncherModel* m) {
        auto img = [](const char* name) { return path_normalize((std::string("assets/img/") + name).c_str()); };
        // The model's own path is used as given; only the default name is looked up under
        // assets/img/.
        boxart = texture_load(m->boxart_path && m->boxart_path[0] ? m->boxart_path : img("boxart.tga").c_str());
        const SystemProfile* prof = m->profile;
        const std::string pad_path = img(prof && prof->pad_image ? prof->pad_image : "pad.tga");
        // A 32-bit TGA brings its own alpha; anything else is colour-keyed.
        pad = image_is_tga32(pad_path.c_str()) ? texture_load(pad_path.c_str()) : texture_load_keyed(pad_path.c_str(), 24);
        if (prof && prof->pad_analog_image) pad_analog = texture_load(img(prof->pad_analog_image).c_str());
        if (prof && prof->pad_digital_image) pad_digital = texture_load(img(prof->pad_digital_image).c_str());
        const char* brand_name = prof && prof->brand_image ? prof->brand_image : "brand_mark.tga";
        // An empty brand_image means no picture at all, while a null one picks the default.
        if (brand_name[0]) brand = texture_load(img(brand_name).c_str());
        if (prof && prof->brand_image2) brand2 = texture_load(img(prof->brand_image2).c_str());
        const char* verdicts[4] = {"verdict_ok.tga", "verdict_warn.tga", "verdict_bad.tga", "verdict_none.tga"};
        for (int i = 0; i < 4; ++i) verdict[i] = texture_load(img(verdicts[i]).c_str());
        memcard = texture_load(img("memcard.tga").c_str());
        launcher_texture_set("boxart", boxart);
        launcher_texture_set("pad", pad);
        // The fallback registers the plain pad's texture under the second name but leaves
        // pad_analog itself empty, so unload does not delete the same id twice.
        launcher_texture_set("pad_analog", pad_analog.id ? pad_analog : pad);
        launcher_texture_set("pad_digital", pad_digital.id ? pad_digital : pad);
        launcher_texture_set("memcard", memcard);
    }
    void unload() {
        for (LauncherTexture* t : {&boxart, &pad, &pad_analog, &pad_digital, &brand, &brand2, &verdict[0], &verdict[1],
                                   &verdict[2], &verdict[3], &memcard})
            texture_delete(&t->id);
        // The names are blanked as well, so a later lookup does not return a deleted texture id.
        for (const char* name : {"boxart", "pad", "pad_analog", "pad_digital", "memcard"})
            launcher_texture_set(name, {0, 0, 0});
    }
};

}  // namespace

int launcher_frame_loop(LauncherPlatform* platform, LauncherModel* model, const Theme* theme) {
    launcher_boot_mark("mgt:backend_run:begin");
    IMGUI_CHECKVERSION();  // the headers against the library this build links
    ImGui::CreateContext();
    g_pad_button_seen = false;
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // ImGui then neither reads nor writes a layout file of its own.
    io.IniFilename = nullptr;
    const char* nav_always = SDL_getenv("LNG_NAV_ALWAYS");
    g_nav_always = nav_always && nav_always[0] == '1';
    launcher_set_current_theme(theme);
    ImGui_ImplSDL2_InitForOpenGL(platform->window, platform->gl_context);
    ImGui_ImplOpenGL3_Init("#version 330");
    launcher_boot_mark("mgt:imgui_gl_ready");

    LoopTextures textures{};
    textures.load(model);
    launcher_boot_mark("mgt:textures_loaded");
    const std::string fonts[4] = {launcher_font_file(0), launcher_font_file(1), launcher_font_file(2),
                                  launcher_font_file(3)};
    script_load();
    input_compat_reset();

    const char* smoke = SDL_getenv("LNG_SMOKE_FRAMES");
    const int frame_limit = smoke ? std::atoi(smoke) : 0;
    const char* force_scale_env = SDL_getenv("LNG_FORCE_SCALE");
    // Works as a switch here: the value only has to exceed 1.0, and the scale applied still comes
    // from the platform's metrics.
    const bool force_scale = force_scale_env && force_scale_env[0] && std::atof(force_scale_env) > 1.0;

    PadListEntry pads[8];
    int pad_count = 0;
    bool quit = false;
    bool swapped = false;
    // No real scale is negative, so the first pass always builds the fonts.
    float fonts_scale = -1.0f;
    int frame = 0;
    // Where vsync does not hold the pace (a software GL driver, a virtual
    // display) every pass would draw in full. A pass with nothing new (no
    // event, no job, script, held pad or text field, and the last change
    // older than the tooltips' and notices' few seconds) skips the draw and
    // the swap: the window keeps its last picture.
    constexpr Uint64 kIdleAfterMs = 3000;
    Uint64 last_change = SDL_GetTicks64();
    int drawn = 0;
    while (model->exit_code == 0 && !quit) {
        ++frame;
        // With a limit of 3, passes 1 to 3 run in full and pass 4 only sets the exit code, which
        // is why the closing report subtracts one.
        if (frame_limit > 0 && frame == frame_limit + 1) {
            model->exit_code = 2;
            break;
        }
        // Runs ahead of the new events, so last pass's releases reach ImGui before any fresh press
        // of the same key.
        input_compat_begin_frame();
        SDL_Event e;
        bool changed = false;
        // The wait of up to 16 ms paces an idle loop at roughly 60 passes a second.
        if (SDL_WaitEventTimeout(&e, 16)) {
            changed = true;
            do {
                // Checked before the capture filter, so an armed capture cannot swallow a request
                // to close.
                if (e.type == SDL_QUIT ||
                    (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) quit = true;
                // In a do-while, continue jumps to the condition, so the next event is still
                // fetched.
                if (capture_event_filter(model, &e)) continue;
                if (e.type == SDL_CONTROLLERBUTTONDOWN || e.type == SDL_JOYBUTTONDOWN) g_pad_button_seen = true;
                input_compat_process(&e);
            } while (SDL_PollEvent(&e));
        }
        // A stop signal closes the launcher as its close button does; the
        // host then ends the program with the signal's line.
        if (platform_stop_signal()) quit = true;
        platform_refresh_metrics(platform);
        // The scale is read anew each pass, so moving the window to a screen with another scale
        // rebuilds the atlas. The GL texture made from the old atlas must be replaced before the
        // next draw.
        if (platform->display_scale != fonts_scale) {
            launcher_build_fonts(*theme, fonts[0].c_str(), fonts[1].c_str(), fonts[2].c_str(), fonts[3].c_str(),
                                 platform->display_scale);
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
            fonts_scale = platform->display_scale;
            if (!swapped) launcher_boot_mark("mgt:fonts_built");
        }
        launcher_jobs_poll();
        launcher_url_reap();
        // The pads stay open while listed, so their buttons reach navigation.
        const int pads_before = pad_count;
        pad_count = pad_poll(pads, 8, false);
        bindings_frame(model, pads, pad_count);
        changed = changed || pad_count != pads_before || model->job_running || script_active() || io.WantTextInput;
        // One busy pad is enough, and none is asked when something else has already changed.
        for (int i = 0; i < pad_count && !changed; ++i) changed = !pad_is_idle(pads[i].instance);
        const Uint64 now = SDL_GetTicks64();
        if (changed) last_change = now;
        // The first pass always draws because swapped is still false. Skipping also passes over
        // script_step, but an active script counts as a change and so keeps its turns.
        if (swapped && now - last_change > kIdleAfterMs) continue;
        ++drawn;
        ImGui_ImplOpenGL3_NewFrame();
        const bool capture_armed = model->capture_active || model->hotkey_key_capture || model->system_key_capture;
        // Decided before ImGui_ImplSDL2_NewFrame, which reads the pads only when this flag is set.
        // During a capture, the press being bound must not move the focus too.
        if (capture_armed || !g_pad_button_seen) io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
        else io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
        ImGui_ImplSDL2_NewFrame();
        input_compat_after_backend_frame();
        if (force_scale) {
            io.DisplaySize = ImVec2(static_cast<float>(platform->window_w), static_cast<float>(platform->window_h));
            io.DisplayFramebufferScale = ImVec2(platform->display_scale, platform->display_scale);
        }
        launcher_frame_ui(model, theme, static_cast<float>(platform->window_w));
        glViewport(0, 0, platform->pixel_w, platform->pixel_h);
        glClearColor(theme->bg.r, theme->bg.g, theme->bg.b, theme->bg.a);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        // Runs after drawing and before the swap, so a script's screenshot reads the picture just
        // drawn; after a swap the back buffer's content is undefined.
        script_step(platform, model);
        platform_swap(platform);
        if (!swapped) {
            swapped = true;
            launcher_boot_mark("mgt:first_swap");
        }
    }
    // An unattended smoke run reports how many passes drew.
    if (frame_limit > 0) std::fprintf(stderr, "[dbg] launcher loop: %d passes, %d frames drawn\n", frame - 1, drawn);
    // Play and relaunch keep the gamepad players' pads in input.ini.
    if (model->exit_code == 1 || model->exit_code == 3) bindings_save_pads(model, pads, pad_poll(pads, 8, false));
    pad_close_all();
    // Textures go first, while the GL context is alive, and the backends before DestroyContext,
    // because they keep their data in the ImGui context.
    textures.unload();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    launcher_set_current_theme(nullptr);
    // If a page chose play or relaunch in the very pass that saw the close, that choice stands.
    if (quit && model->exit_code == 0) model->exit_code = 2;
    return model->exit_code;
}
