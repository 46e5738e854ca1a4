// The window icon: a PNG file decoded to RGBA.
#include "host/window_icon.h"

#include "fuzz_util.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::put_file("kelvane.png", data, size);
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    (void)host_load_icon_rgba(path, &rgba, &w, &h);
    return 0;
}
