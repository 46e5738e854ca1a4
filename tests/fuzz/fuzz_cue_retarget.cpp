// The cue sheet of a derived disc: a player's sheet rewritten to name the
// derived image in place of its first file and its other files by full
// paths.
#include "mods/mod_fingerprint.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)disc_cue_retarget(text, "/home/player/discs", "/home/player/.derived/game (patched).bin");
    (void)disc_cue_retarget(text, "", "derived.bin");
    return 0;
}
