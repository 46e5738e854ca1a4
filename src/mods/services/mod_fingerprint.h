// Content fingerprints of the game executable and disc images. Until they are
// built every fingerprint is empty, so targets that name one never match.
#pragma once

#include <filesystem>
#include <string>

bool mod_image_fingerprint(const std::filesystem::path& path, std::string* hash, std::string* error);
