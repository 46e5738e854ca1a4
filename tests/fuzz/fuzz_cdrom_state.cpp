// The CD-ROM drive's save-state block, then commands on the loaded drive:
// the input's first bytes are the block (zero-padded), the rest a script of
// register writes (two bytes each: register, value) and clock steps (0xFF).
#include "devices/cdrom.h"

#include <algorithm>
#include <vector>

namespace {

uint64_t g_now = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool wired = [] {
        CdromHost h;
        h.cycles_now = [] { return g_now; };
        h.frame_number = [] { return uint32_t(g_now / 564480); };
        h.host_ms = [] { return g_now / 33869; };
        cdrom_set_host(&h);
        return true;
    }();
    (void)wired;
    cdrom_reset_and_mount(nullptr);
    const size_t block = cdrom_state_size();
    std::vector<uint8_t> state(block, 0);
    std::copy_n(data, std::min(size, block), state.begin());
    if (!cdrom_load_state(state.data(), state.size())) return 0;
    for (size_t i = block; i < size; ++i) {
        if (data[i] == 0xFF) {
            const uint32_t step = std::min<uint32_t>(cdrom_cycles_to_next_event(1u << kCdromIrqLine), 1u << 20);
            g_now += step;
            cdrom_advance(step);
        } else if (i + 1 < size) {
            const uint32_t reg = 0x1F801800u + (data[i] & 3);
            if (data[i] & 4)
                (void)cdrom_read(reg);
            else
                cdrom_write(reg, data[i + 1]);
            ++i;
        }
    }
    (void)cdrom_save_state(state.data());
    return 0;
}
