// A font file is checked before the font rasteriser inside Dear ImGui sees
// it: that rasteriser trusts every offset and count in the file, so a
// truncated or damaged font would make it read (and crash) outside the
// buffer. The check walks everything the rasteriser reads when the atlas
// is built: the table directory, the tables it uses, the character map for
// every code point below U+10000 and the outline of every glyph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Largest font file the launcher reads.
constexpr uint64_t kLauncherFontFileCap = 32u << 20;

// Whether the rasteriser can build glyphs from `data` without reading
// outside it; false with the reason ("table 'glyf' ends past the end of the
// file", ...).
bool font_data_usable(const uint8_t* data, size_t size, std::string* why);

// Reads a font file through the checked file road (regular file, size cap)
// and checks it; false with "<path>: <reason>" in `why`.
bool font_file_load(const std::string& path, std::vector<uint8_t>* bytes, std::string* why);
