/*
 * Runs the launcher window from opening to closing and hands the player's choices back to the
 * host. launcher_run opens the platform, fills the model and its bindings, and lets
 * launcher_frame_loop work on them. It then ends the jobs and closes the window before copying
 * results out. A path to relaunch goes into a file-wide buffer, which launcher_relaunch_path reads
 * after the run. launcher_boot_mark prints start-up timings to stderr when an environment variable
 * turns them on.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "launcher/launcher.h"
#include "launcher/launcher_bindings.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_url.h"

namespace {

char g_relaunch_path[512];

enum class Timing { Undecided, Off, On };
// The first launcher_boot_mark call settles this for the whole process, so later changes to the
// environment have no effect.
Timing g_timing = Timing::Undecided;
double g_first_ms = 0, g_prev_ms = 0;

double now_ms() {
    // The monotonic clock does not jump when the wall clock is set; 2 s and 500,000,000 ns give
    // 2500.0.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void print_mark(double since_prev, double total, const char* label) {
    std::fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", since_prev, total,
                 label && label[0] ? label : "?");
    std::fflush(stderr);
}

}  // namespace

void launcher_boot_mark(const char* label) {
    if (g_timing == Timing::Undecided) {
        const char* v = std::getenv("PSX_LAUNCHER_BOOT_TIMING");
        if (!v || !v[0]) v = std::getenv("LNG_BOOT_TIMING");
        // Only the first character counts: "0" and "0ms" both mean off, while "1" and "yes" mean
        // on.
        g_timing = !v || !v[0] || v[0] == '0' ? Timing::Off : Timing::On;
        if (g_timing == Timing::Off) return;
        // The first mark is the origin: one reading of the clock, so it
        // shows 0.0 however busy the machine is.
        g_first_ms = g_prev_ms = now_ms();
        print_mark(0.0, 0.0, label);
        return;
    }
    if (g_timing != Timing::On) return;
    const double t = now_ms();
    print_mark(t - g_prev_ms, t - g_first_ms, label);
    g_prev_ms = t;
}

int launcher_relaunch_path(char* buffer, size_t size) {
    if (!buffer || size == 0 || !g_relaunch_path[0]) return 0;
    text_copy(buffer, size, g_relaunch_path);
    return 1;
}

int launcher_run(const char* title, LauncherHostSettings* host_settings, const LauncherDescriptor* descriptor,
                 const char* extra_text, const char* default_media_path, char* out_media_path, size_t out_size) {
    (void)extra_text;
    // Cleared before anything can fail, so a path from an earlier run is not reported after this
    // one.
    g_relaunch_path[0] = '\0';
    launcher_boot_mark("mgt:run_window:enter");
    LauncherPlatform platform{};
    if (!platform_open(&platform, title ? title : "Launcher", 1100, 880)) return LAUNCHER_NO_WINDOW;
    launcher_image_budget_reset();
    if (descriptor) platform_set_icon(&platform, descriptor->icon_path);
    // The model is large (the settings twice, dozens of path buffers).
    auto model = std::make_unique<LauncherModel>();
    model_init(model.get(), host_settings, descriptor, default_media_path);
    bindings_load(model.get(), descriptor ? descriptor->hotkey_config_path : nullptr,
                  descriptor ? descriptor->keybinds_path : nullptr);
    launcher_boot_mark("mgt:model+binds_ready");
    const Theme theme = launcher_theme_for_system(descriptor ? descriptor->system_id : nullptr);
    const int code = launcher_frame_loop(&platform, model.get(), &theme);
    // No job thread or opener outlives the run: a job still working is
    // cancelled and joined before the model it reports to is gone.
    launcher_jobs_finish();
    launcher_url_reap();
    platform_close(&platform);
    // Code 1 is play and 3 is relaunch; with another code the settings and the media path are not
    // copied out.
    if (code != 1 && code != 3) return LAUNCHER_CLOSED;
    model_copy_settings_out(model.get(), host_settings);
    if (out_media_path && out_size > 0) {
        const char* media = model_result_media_path(model.get());
        // Without a chosen medium the caller gets its own default back, or an empty text when it
        // gave none.
        if (media[0]) text_copy(out_media_path, out_size, media);
        else text_copy(out_media_path, out_size, default_media_path ? default_media_path : "");
    }
    if (code == 1) return LAUNCHER_PLAY;
    // With no path in the model the buffer stays empty and launcher_relaunch_path returns 0.
    if (model->relaunch_path[0]) text_copy(g_relaunch_path, sizeof g_relaunch_path, model->relaunch_path);
    return LAUNCHER_RELAUNCH;
}
