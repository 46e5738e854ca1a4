// Overlay range manifests (<library>.ranges beside each overlay library):
// the text parser, and the reader that takes the file through the checked
// file road.
#include "overlay/overlay_runtime.h"

#include "fuzz_util.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    OverlayManifest m;
    if (overlay_manifest_parse(text, &m))
        for (const OverlayManifestEntry& e : m.entries) (void)overlay_entry_ok(e);
    const auto path = fuzz::put_file("001E0000_00000001.ranges", data, size);
    (void)overlay_manifest_read(path.string(), &m);
    return 0;
}
