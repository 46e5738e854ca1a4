// The plug-ins compiled into the program register here, before main runs.
// Their work comes with the plug-ins themselves; until then each has a boot
// callback that does nothing, so plans that name them resolve and run.
#include "mods/plugin_registry.h"

const char* const kBuiltinPluginIds[5] = {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel",
                                          "grw2.debug.menu"};

namespace {

void not_yet() {}

const bool g_registered = [] {
    for (const char* id : kBuiltinPluginIds) plugin_register_boot(id, not_yet);
    return true;
}();

}  // namespace

// Referenced by the registry so that the linker keeps this file, and with it
// the registrations above, in every program that looks plug-ins up.
void plugin_builtins_link() { (void)g_registered; }
