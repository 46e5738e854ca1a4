/*
 * Keeps one map from plug-in id to a boot and a frame callback, and calls those of the plug-ins
 * the active plan lists. Static initialisers fill the map through register_slot, and run_active
 * later looks up each id the plan names. While a callback runs, current_plugin tells
 * plugin_resource_path whose resources it may search. The text services share copy_out, and answer
 * only while the store is open with a valid plan.
 */
#include "mods/plugin_registry.h"

#include "core/codepage.h"
#include "core/entry_hook.h"
#include "core/memory.h"
#include "mods/mod_manager.h"
#include "mods/services/plugin_hooks.h"

#include <cstring>

void plugin_builtins_link();

namespace {

PluginRegistry& registry() {
    // Made on first use, so registrations from other files' static
    // initialisers find it whatever the order of initialisation.
    static PluginRegistry r;
    return r;
}

// The member pointer chooses the boot or the frame slot, so one body serves both kinds of
// registration. The id is checked before the map is touched, so a refused id leaves no entry
// behind.
bool register_slot(const char* id, PluginCallback callback, PluginCallback PluginHooks::*slot) {
    if (!id || !callback || !is_valid_package_id(id)) return false;
    PluginHooks& hooks = registry()[id];
    if (hooks.*slot) return false;
    hooks.*slot = callback;
    return true;
}

// Looks up with find, so an unknown id adds nothing to the map. A plug-in that registered only one
// of its two callbacks is passed over for the other.
void call_slot(const char* id, PluginCallback PluginHooks::*slot) {
    if (!id) return;
    const PluginRegistry& r = plugin_registry();
    auto it = r.find(id);
    if (it != r.end() && it->second.*slot) (it->second.*slot)();
}

void run_active(PluginCallback PluginHooks::*slot) {
    ModManager& m = mod_manager();
    if (!m.open || !m.active_plan.valid) return;
    // A copy: a callback may not end up reading a list it changes.
    const std::vector<ModPluginRef> plugins = m.active_plan.plugins;
    for (const ModPluginRef& p : plugins) {
        m.current_plugin = p;
        call_slot(p.plugin_id.c_str(), slot);
        // Cleared after each callback, so that plugin_resource_path answers 0 between callbacks
        // and after the run.
        m.current_plugin.reset();
    }
}

// The NUL must fit too: "true" needs 5 bytes, and a size of 4 gives 0. An empty text also gives 0,
// so callers cannot tell it from an absent one.
int copy_out(const std::string& text, char* out, size_t size) {
    if (text.empty() || size < text.size() + 1) return 0;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

bool plan_in_force() {
    const ModManager& m = mod_manager();
    return m.open && m.active_plan.valid;
}

}  // namespace

const PluginRegistry& plugin_registry() {
    plugin_builtins_link();
    return registry();
}

bool plugin_register_boot(const char* id, PluginCallback callback) {
    return register_slot(id, callback, &PluginHooks::boot);
}

bool plugin_register_frame(const char* id, PluginCallback callback) {
    return register_slot(id, callback, &PluginHooks::frame);
}

bool plugin_is_registered(const char* id) {
    if (!id) return false;
    const PluginRegistry& r = plugin_registry();
    auto it = r.find(id);
    return it != r.end() && (it->second.boot || it->second.frame);
}

void plugin_call_boot(const char* id) { call_slot(id, &PluginHooks::boot); }
void plugin_call_frame(const char* id) { call_slot(id, &PluginHooks::frame); }

void plugin_run_boot_hooks() {
    // The vertical-blank step calls the frame runner through the core's hook.
    plugin_set_frame_runner(plugin_run_active_frame_hooks);
    run_active(&PluginHooks::boot);
}

// The plan is checked again on every call, so frame callbacks stop once the store is closed or its
// plan is no longer valid.
void plugin_run_active_frame_hooks() { run_active(&PluginHooks::frame); }

int plugin_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                        size_t size) {
    // Emptied before the arguments are checked, so each failure below leaves a terminated string.
    if (out && size > 0) out[0] = '\0';
    if (!package_id || !feature_id || !option_id || !out || size == 0 || !plan_in_force()) return 0;
    return copy_out(mod_package_option_value(mod_manager(), package_id, feature_id, option_id), out, size);
}

int plugin_resource_path(const char* resource_id, char* out, size_t size) {
    if (out && size > 0) out[0] = '\0';
    if (!resource_id || !*resource_id || !out || size == 0 || !plan_in_force()) return 0;
    const ModManager& m = mod_manager();
    if (!m.current_plugin) return 0;
    for (const ModResourceRef& r : m.active_plan.resources) {
        // Package and feature must both match, so two packages may use the same resource id. The
        // first match decides, even when its path does not fit.
        if (r.package_id == m.current_plugin->package_id && r.feature_id == m.current_plugin->feature_id &&
            r.resource_id == resource_id)
            return copy_out(r.path.string(), out, size);
    }
    return 0;
}

int plugin_game_entered() { return dispatch_game_entered(); }
uint32_t plugin_read16(uint32_t address) { return mem_read16(address); }
uint32_t plugin_read32(uint32_t address) { return mem_read32(address); }
void plugin_write8(uint32_t address, uint32_t value) { mem_write8(address, value); }
void plugin_write16(uint32_t address, uint32_t value) { mem_write16(address, value); }

void plugin_write32(uint32_t address, uint32_t value) {
    mem_write32(address, value);
    mem_mark_code_written(address & 0x1FFFFFFF, 4);
}
