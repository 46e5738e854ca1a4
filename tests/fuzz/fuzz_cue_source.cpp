// A cue sheet as the fingerprint reads it: the first file its FILE lines
// name, beside the sheet.
#include "mods/mod_fingerprint.h"

#include "fuzz_util.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto cue = fuzz::put_file("game.cue", data, size);
    std::string error;
    (void)disc_cue_source_file(cue, &error);
    return 0;
}
