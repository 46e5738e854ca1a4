// The GPU's save-state block, then what the machine reads from it.
#include "gpu/gpu.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Loads the input, cut or zero-padded to the block size, over a reset GPU and stops there if it is
// refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gpu_reset(0);
    const uint32_t block = gpu_state_size();
    // Rounds up to whole words: a 10-byte block gets 3 words.
    std::vector<uint32_t> state((block + 3) / 4, 0);
    std::memcpy(state.data(), data, std::min<size_t>(size, block));
    if (!gpu_load_state_blob(state.data(), block)) return 0;
    (void)gpu_read_status();
    DisplayArea area{};
    gpu_get_display_area(&area);
    gpu_vblank();
    (void)gpu_save_state_blob(state.data());
    return 0;
}
