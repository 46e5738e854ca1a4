// The plug-ins compiled into the program register here, before main runs.
// The four enhancement plug-ins are boot callbacks only: they read their
// options once and hand the result to the host shell or the renderer, which
// keep it for the run. The debug and cheat menu lives in debug_menu.cpp.
#include "core/gte.h"
#include "gpu/gpu.h"
#include "host/services/host_mod.h"
#include "mods/debug_menu.h"
#include "mods/plugin_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const kBuiltinPluginIds[5] = {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel",
                                          "grw2.debug.menu"};

namespace {

// The options are those of the enhancement package whichever package listed
// the plug-in. A value that does not fit the buffer counts as absent.
template <size_t N>
bool option(const char* package, const char* feature, const char* id, char (&out)[N]) {
    std::memset(out, 0, N);
    return plugin_option_value(package, feature, id, out, N) == 1;
}

// A whole-text decimal integer above 0 (leading blanks and a sign allowed),
// else `fallback`.
uint32_t positive_or(const char* text, uint32_t fallback) {
    if (!*text) return fallback;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n <= 0 || n > 0xFFFFFFFFL) return fallback;
    return static_cast<uint32_t>(n);
}

void fast_loading_boot() {
    const char* pkg = "psx.enhancement.fast-loading";
    char uncapped[16];
    if (option(pkg, "fast-loading", "uncapped", uncapped) && std::strcmp(uncapped, "true") == 0) {
        host_mod_set_load_accel(0, 0);
        return;
    }
    char multiplier[32];
    option(pkg, "fast-loading", "multiplier", multiplier);
    host_mod_set_load_accel(positive_or(multiplier, 4), 0);
}

void cd_speed_boot() {
    const char* pkg = "psx.enhancement.cd-speed";
    char instant[16];
    if (option(pkg, "cd-speed", "instant", instant) && std::strcmp(instant, "true") == 0) {
        char budget[32];
        option(pkg, "cd-speed", "instant_budget", budget);
        host_mod_set_disc_speed(0, positive_or(budget, 32));
        return;
    }
    char multiplier[32];
    option(pkg, "cd-speed", "multiplier", multiplier);
    host_mod_set_disc_speed(positive_or(multiplier, 4), 0);
}

void pgxp_boot() {
    gte_set_precision(1);
    gpu_set_perspective_texturing(1);
    char cpu_mode[16];
    const bool on = option("psx.enhancement.pgxp", "pgxp", "cpu_mode", cpu_mode) && std::strcmp(cpu_mode, "true") == 0;
    gte_set_cpu_mode(on ? 1 : 0);
}

void bezel_boot() {
    char path[1024];
    std::memset(path, 0, sizeof path);
    if (plugin_resource_path("artwork", path, sizeof path) == 1) {
        host_mod_set_bezel(path);
        return;
    }
    std::printf("kelvane: bezel artwork enabled with no image selected\n");
}

const bool g_registered = [] {
    plugin_register_boot(kBuiltinPluginIds[0], fast_loading_boot);
    plugin_register_boot(kBuiltinPluginIds[1], cd_speed_boot);
    plugin_register_boot(kBuiltinPluginIds[2], pgxp_boot);
    plugin_register_boot(kBuiltinPluginIds[3], bezel_boot);
    plugin_register_boot(kBuiltinPluginIds[4], debug_menu_boot);
    plugin_register_frame(kBuiltinPluginIds[4], debug_menu_frame);
    return true;
}();

}  // namespace

// Referenced by the registry so that the linker keeps this file, and with it
// the registrations above, in every program that looks plug-ins up.
void plugin_builtins_link() { (void)g_registered; }
