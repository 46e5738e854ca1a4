// Whole save-state files: the header, the section walk, inflating and every
// device's block. The identity words are set to what this machine expects
// so the walk is reached; magic, version and count stay the input's.
#include "savestate/savestate.h"
#include "savestate/small_machine.h"

#include "fuzz_util.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint32_t kBios = 0x1234ABCD, kEntry = 0x80010000;
    static const bool ready = [] {
        reset_small_machine();
        return true;
    }();
    (void)ready;
    std::vector<uint8_t> blob(data, data + size);
    if (blob.size() >= kStateHeaderBytes) {
        const uint32_t words[5] = {kBios, kEntry, savestate_codegen_hash(), PSX_RUNTIME_ABI_TAG, PSX_CODEGEN_VERSION};
        std::memcpy(blob.data() + 8, words, sizeof words);
    }
    CpuContext ctx{};
    (void)savestate_apply_blob(blob.data(), blob.size(), kBios, kEntry, &ctx);
    // The same bytes as a slot file.
    const auto path = fuzz::put_file("slot.pst", blob.data(), blob.size());
    (void)boot_state(path.c_str(), kBios, kEntry, &ctx);
    return 0;
}
