// The built-in plug-ins: the registry that maps their ids to callbacks, the
// runners that call those of the active plan, and the services plug-in code
// calls back into. A mod package only names plug-ins by id; it cannot bring
// code of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

using PluginCallback = void (*)();

struct PluginHooks {
    PluginCallback boot = nullptr;
    PluginCallback frame = nullptr;
};

// Plug-in id -> callbacks; filled by static initialisers before main runs.
using PluginRegistry = std::map<std::string, PluginHooks>;
const PluginRegistry& plugin_registry();

// False when `id` breaks the id rule, `callback` is null or the slot is
// already set (the first registration stays).
bool plugin_register_boot(const char* id, PluginCallback callback);
bool plugin_register_frame(const char* id, PluginCallback callback);
// Whether `id` has a boot or a frame callback.
bool plugin_is_registered(const char* id);

void plugin_call_boot(const char* id);
void plugin_call_frame(const char* id);

// The callbacks of the active plan's plug-ins, in plan order; nothing when
// the store is closed or the active plan is not valid.
void plugin_run_boot_hooks();
void plugin_run_active_frame_hooks();

// ---- services for plug-in code: integers, text pointers, caller buffers ----
// Text results are copied with their NUL when they fit whole: 1; otherwise 0
// with `out` emptied.
int plugin_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                        size_t size);
// Only inside a plug-in callback: a resource of the running plug-in's own
// package and feature.
int plugin_resource_path(const char* resource_id, char* out, size_t size);
int plugin_game_entered();
uint32_t plugin_read16(uint32_t address);
uint32_t plugin_read32(uint32_t address);
void plugin_write8(uint32_t address, uint32_t value);
void plugin_write16(uint32_t address, uint32_t value);
// Also tells the core that code may have changed at those four bytes.
void plugin_write32(uint32_t address, uint32_t value);

// The ids of the plug-ins compiled into the program.
extern const char* const kBuiltinPluginIds[5];
