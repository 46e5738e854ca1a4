// A slot's .thumb file as the save-state menu reads it.
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"

#include "fuzz_util.h"

#include <vector>

// Configures the scratch folder once, then writes each input as slot 0's file and reads it as 128
// by 96 pixels.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        savestate_configure(fuzz::scratch().c_str(), 1, 0x80010000, nullptr, 0);
        return true;
    }();
    (void)ready;
    // Only the file name is passed, as put_file adds the scratch folder itself.
    fuzz::put_file(std::filesystem::path(savestate_thumb_path(0)).filename().string(), data, size);
    static std::vector<uint32_t> pixels(128 * 96);
    (void)savestate_read_thumb(0, pixels.data(), 128, 96);
    return 0;
}
