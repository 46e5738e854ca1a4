// Font files from the launcher's font folder: the check, and for a font
// that passes it, the atlas Dear ImGui builds from it with the launcher's
// main and Japanese glyph ranges, as the launcher builds it.
//
// Dear ImGui's library is not instrumented, so its reads past the font go
// unseen by the sanitizers: the font's bytes end right before a page that
// cannot be read, and such a read stops the harness.
#include "launcher/launcher_font_check.h"

#include <imgui.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

struct GuardedCopy {
    uint8_t* map = nullptr;
    size_t length = 0;
    uint8_t* data = nullptr;
    GuardedCopy(const uint8_t* bytes, size_t size) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t pages = (size + page - 1) / page;
        length = (pages + 1) * page;
        void* m = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        map = static_cast<uint8_t*>(m);
        ::mprotect(map + pages * page, page, PROT_NONE);
        data = map + pages * page - size;
        std::memcpy(data, bytes, size);
    }
    ~GuardedCopy() { ::munmap(map, length); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        ImGui::CreateContext();
        return true;
    }();
    (void)ready;
    if (!font_data_usable(data, size, nullptr)) return 0;
    const GuardedCopy font(data, size);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    static const ImWchar kMain[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2190, 0x21FF, 0};
    ImFontConfig cfg;
    cfg.OversampleH = cfg.OversampleV = 2;
    cfg.FontDataOwnedByAtlas = false;
    atlas->AddFontFromMemoryTTF(font.data, static_cast<int>(size), 18.0f, &cfg, kMain);
    ImFontConfig jp;
    jp.MergeMode = true;
    jp.FontDataOwnedByAtlas = false;
    atlas->AddFontFromMemoryTTF(font.data, static_cast<int>(size), 18.0f, &jp, atlas->GetGlyphRangesJapanese());
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas->GetTexDataAsAlpha8(&pixels, &w, &h);
    atlas->Clear();
    return 0;
}
