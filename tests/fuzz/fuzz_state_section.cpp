// One save-state section's payload handed to its owner, for every section
// type: the first byte picks the type (0 to 17), the rest is the payload.
#include "savestate/savestate.h"
#include "savestate/small_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        reset_small_machine();
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    CpuContext ctx{};
    (void)savestate_apply_section(data[0] % 18, data + 1, size - 1, &ctx);
    return 0;
}
