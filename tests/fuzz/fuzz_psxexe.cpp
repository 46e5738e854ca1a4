// PS-X EXE boot executables: header checks and the text that follows.
#include "config/psxexe.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::string message;
    PsxExeImage image = psxexe_parse(bytes, message);
    if (image.valid) (void)psxexe_validate(image, message);
    (void)psxexe_validate_header(image.header, message);
    return 0;
}
