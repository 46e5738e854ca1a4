/*
 * A non-empty path fails with the hash emptied; an empty path succeeds without one.
 */
#include "mods/services/mod_fingerprint.h"

bool mod_image_fingerprint(const std::filesystem::path& path, std::string* hash, std::string* error) {
    if (hash) hash->clear();
    if (path.empty()) return true;
    if (error) *error = "image fingerprints are not available in this build";
    return false;
}
