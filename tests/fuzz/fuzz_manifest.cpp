// A mod package's manifest.toml.
#include "mods/mod_manifest_load.h"

#include "fuzz_util.h"

// Loads the input from a scratch file into a fresh manifest and accepts either result, parsed or
// refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::put_file("manifest.toml", data, size);
    ModManifest manifest;
    std::string error;
    (void)load_mod_manifest(path, &manifest, &error);
    return 0;
}
