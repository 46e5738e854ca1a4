// Shared helpers of the device command files: count clamps, 64-bit
// arguments, a growing reply text and the host hooks.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "debug/dbg_cmd_devices.h"

namespace dbg_dev {

extern DbgDeviceHostHooks g_host;

// Values of 0 or below give 1, values above limit give limit.
inline int32_t clamp_count(int32_t value, int32_t limit) {
    if (value < 1) return 1;
    return value > limit ? limit : value;
}

// A 64-bit argument read with the text getter in any base (decimal, 0x
// hex, leading-0 octal); negative texts read as signed. Absent or not a
// number gives fallback; found (may be null) tells whether it was read.
int64_t arg_i64(const char* line, const char* key, int64_t fallback, int* found = nullptr);

// A reply text built in memory and appended once.
struct Text {
    std::string s;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void hex(const uint8_t* bytes, size_t n, bool upper);
    size_t size() const { return s.size(); }
};

const char* yes_no(bool b);

// A path as the inside of a JSON string: '"' and '\\' get a backslash,
// bytes below 0x20 become \u00XX (upper-case hex), others are copied; an
// escape that would pass 1,023 characters ends the text. Null reads as
// `absent`.
std::string quote_path(const char* path, const char* absent);

}  // namespace dbg_dev
