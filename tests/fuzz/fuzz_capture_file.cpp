// The capture file reader over any bytes: a capture the compile step left
// half-written or a file someone put in the store's place must be refused
// cleanly, and whatever it accepts must agree with itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "overlay/overlay_capture_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<OverlayCaptureRecord> records;
    std::string why;
    if (!overlay_capture_parse(text, &records, &why)) {
        if (why.empty() || !records.empty()) std::abort();
        return 0;
    }
    for (const OverlayCaptureRecord& r : records) {
        const uint64_t end = uint64_t(r.load_addr) + r.bytes.size();
        if (r.bytes.empty() || r.load_addr < 0x80000000u || end > 0x80200000u) std::abort();
        for (const auto* list : {&r.executed, &r.entries, &r.functions, &r.seeds})
            for (uint32_t pc : *list)
                if (pc < r.load_addr || pc >= end) std::abort();
    }
    return 0;
}
