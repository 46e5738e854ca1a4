#include "mods/mod_boot.h"

#include "mods/mod_manager.h"
#include "mods/services/mod_fingerprint.h"

bool mod_open(const std::filesystem::path& root, const std::string& game_id, uint32_t entry_pc,
              const std::filesystem::path& exe_path, std::string* error) {
    ModManager& m = mod_manager();
    m.active_plan = ModPlan{};
    m.last_plan = ModPlan{};
    m.patch_raw_index.clear();
    m.patch_user_index.clear();
    m.overlay_raw_index.clear();
    m.overlay_user_index.clear();
    m.last_error.clear();
    m.exe_fingerprint.clear();
    m.disc_fingerprint.clear();
    m.fingerprinted_disc.clear();
    m.boot_disc_path.clear();
    m.open = false;
    m.exe_patch_state = EXE_PATCH_PENDING;
    m.disc_patching_enabled = false;
    m.disc_patching_disabled = false;
    mod_reset_store(m, root);
    m.game_id = game_id;
    m.entry_pc = entry_pc & 0x1FFFFFFF;
    mod_clear_stale_staging(m);
    if (!mod_scan_packages(m, &m.last_error) || !mod_state_load(m, &m.last_error)) {
        if (error) *error = m.last_error;
        return false;
    }
    // An executable that cannot be read only leaves its fingerprint empty.
    if (!mod_image_fingerprint(exe_path, &m.exe_fingerprint, nullptr)) m.exe_fingerprint.clear();
    m.open = true;
    return true;
}
