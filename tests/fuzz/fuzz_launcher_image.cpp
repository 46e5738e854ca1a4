// Pictures from the launcher's image folder (and a player's box art):
// decoded through the launcher's capped loader, the pad picture's alpha
// test and the colour key.
#include "launcher/launcher_ui.h"

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::put_file("picture.tga", data, size);
    (void)image_is_tga32(path.c_str());
    int w = 0, h = 0;
    std::string why;
    // A smaller cap than the launcher's keeps each input quick.
    if (uint8_t* px = image_load_rgba_capped(path.c_str(), kLauncherImageFileCap, 512, &w, &h, &why)) {
        image_color_key(px, w, h, size ? data[0] % 32 : 0);
        image_free(px);
    }
    return 0;
}
