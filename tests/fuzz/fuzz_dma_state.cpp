// The DMA controller's save-state block, then its channels stepped.
#include "devices/dma.h"

#include <algorithm>
#include <vector>

// Cuts or zero-pads the input to exactly one state block, loads it over a freshly reset
// controller, and steps, reads and saves the controller only if the load succeeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> ram(0x200000, 0);
    static const bool wired = [] {
        DmaHost h;
        h.ram = ram.data();
        h.ram_size = uint32_t(ram.size());
        dma_set_host(&h);
        return true;
    }();
    (void)wired;
    dma_reset();
    const size_t block = dma_state_size();
    std::vector<uint8_t> state(block, 0);
    std::copy_n(data, std::min(size, block), state.begin());
    if (!dma_load_state(state.data(), state.size())) return 0;
    // The cap keeps each advance to 65536 cycles at most, however far off the loaded state puts
    // the next step.
    for (int i = 0; i < 8; ++i) dma_advance(std::min<uint32_t>(dma_cycles_to_next_step(), 1u << 16));
    for (uint32_t reg = 0x1F801080u; reg < 0x1F801100u; reg += 4) (void)dma_read(reg);
    dma_save_state(state.data());
    return 0;
}
