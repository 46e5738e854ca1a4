// KEY=VALUE files (.kelvane.env, .env) that say where the overlay capture
// store lives. Every '/' of the input becomes '_', so no value can name a
// folder outside the scratch folder: the store's folder is created.
#include "overlay/overlay_capture_store.h"

#include "fuzz_util.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        unsetenv("PSX_OVERLAY_CAPTURES");
        unsetenv("PSX_OVERLAY_CAPTURE_ROOT");
        std::filesystem::create_directories(fuzz::scratch() / "project" / "tree");
        std::filesystem::create_directories(fuzz::scratch() / "prog");
        return true;
    }();
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text)
        if (c == '/') c = '_';
    const auto root = fuzz::scratch() / "project" / "tree";
    for (const char* name : {".kelvane.env", ".env"}) {
        fuzz::put_file(std::string("project/tree/") + name, text);
        (void)overlay_capture_store_path(root.string(), (fuzz::scratch() / "prog").string(), "SLUS_000.00");
        std::filesystem::remove(root / name);
    }
    return 0;
}
