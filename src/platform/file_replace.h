// Replacing a whole file so that readers see either the old or the new
// content, never a torn one: a crash or a full disk during the write leaves
// the old file as it was.
#pragma once

#include <cstddef>
#include <filesystem>

// Writes `size` bytes to a fresh temporary file beside `path`, flushes it to
// disk and renames it over `path`. Returns false (and leaves `path` as it
// was) when any step fails.
bool platform_replace_file(const std::filesystem::path& path, const void* data, size_t size);
