// Reading manifest.toml into a ModManifest, refusing it with one message at
// the first rule it breaks.
#pragma once

#include "mods/mod_manifest.h"

#include <filesystem>
#include <string>

// manifest.toml is text of modest size; anything larger is refused unread.
constexpr uint64_t MOD_MANIFEST_MAX_BYTES = 4u << 20;

// True when the whole file is valid. Otherwise `error` is the manifest path,
// ": " and the message, and `manifest` holds whatever was read before the
// failing rule. `manifest` is reset first.
bool load_mod_manifest(const std::filesystem::path& manifest_path, ModManifest* manifest, std::string* error);
