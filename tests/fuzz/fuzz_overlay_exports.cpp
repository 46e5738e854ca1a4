// The dynamic symbol table of an overlay library, read from the ELF file
// before the library is loaded.
#include "overlay/overlay_files.h"
#include "platform/file_read.h"

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::put_file("001E0000_00000001.so", data, size);
    uint64_t length = 0;
    PlatformFd fd(platform_open_regular(path, uint64_t(1) << 30, &length, nullptr));
    if (!fd) return 0;
    OverlayExports exports;
    std::string why;
    (void)overlay_read_exports(fd.get(), length, &exports, &why);
    return 0;
}
