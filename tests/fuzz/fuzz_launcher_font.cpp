// Font files from the launcher's font folder: the check, and for a font
// that passes it, the atlas Dear ImGui builds from it with the launcher's
// main and Japanese glyph ranges, as the launcher builds it.
#include "launcher/launcher_font_check.h"

#include <imgui.h>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        ImGui::CreateContext();
        return true;
    }();
    (void)ready;
    if (!font_data_usable(data, size, nullptr)) return 0;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    static const ImWchar kMain[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2190, 0x21FF, 0};
    ImFontConfig cfg;
    cfg.OversampleH = cfg.OversampleV = 2;
    void* copy = IM_ALLOC(size);
    std::memcpy(copy, data, size);
    atlas->AddFontFromMemoryTTF(copy, static_cast<int>(size), 18.0f, &cfg, kMain);
    ImFontConfig jp;
    jp.MergeMode = true;
    copy = IM_ALLOC(size);
    std::memcpy(copy, data, size);
    atlas->AddFontFromMemoryTTF(copy, static_cast<int>(size), 18.0f, &jp, atlas->GetGlyphRangesJapanese());
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas->GetTexDataAsAlpha8(&pixels, &w, &h);
    return 0;
}
