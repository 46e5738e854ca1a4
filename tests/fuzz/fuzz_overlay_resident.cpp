// The marker beside an overlay library (<library>.resident) that says the
// library is a resident shard of the BIOS.
#include "overlay/overlay_runtime.h"

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::put_file("001E0000_00000001.resident", data, size);
    (void)overlay_is_resident((fuzz::scratch() / "001E0000_00000001.so").string());
    return 0;
}
