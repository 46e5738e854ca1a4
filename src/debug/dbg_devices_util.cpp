/*
 * Reads 64-bit numbers out of request lines and builds JSON reply fragments in memory. Text
 * gathers formatted pieces and hex digits in one growing string, while the path quoting works on
 * its own, capped string. The host hooks are one shared struct that is replaced as a whole.
 */
#include "debug/dbg_devices_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/dbg_core.h"

namespace dbg_dev {

DbgDeviceHostHooks g_host{};

// Clearing found first lets both early returns, for an absent or empty value and for text that
// starts with no number, report "not read". Parsing stops at the first character that does not
// fit, so "12x" gives 12.
int64_t arg_i64(const char* line, const char* key, int64_t fallback, int* found) {
    if (found) *found = 0;
    char text[64];
    if (!dbg_arg_str(line, key, text, sizeof text) || !text[0]) return fallback;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 0);
    if (end == text) return fallback;
    if (found) *found = 1;
    return int64_t(v);
}

void Text::add(const char* fmt, ...) {
    char stack[1024];
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(stack, sizeof stack, fmt, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (size_t(n) < sizeof stack) {
        s.append(stack, size_t(n));
    } else {
        const size_t at = s.size();
        // The extra byte is room for the NUL that vsnprintf writes; the last resize drops it. A
        // text of exactly 1,024 characters already comes here, since the stack buffer holds 1,023
        // plus the NUL.
        s.resize(at + size_t(n) + 1);
        std::vsnprintf(&s[at], size_t(n) + 1, fmt, again);
        s.resize(at + size_t(n));
    }
    va_end(again);
}

void Text::hex(const uint8_t* bytes, size_t n, bool upper) {
    static const char lower_digits[] = "0123456789abcdef";
    static const char upper_digits[] = "0123456789ABCDEF";
    const char* d = upper ? upper_digits : lower_digits;
    s.reserve(s.size() + 2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[bytes[i] >> 4]);
        s.push_back(d[bytes[i] & 15]);
    }
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string quote_path(const char* path, const char* absent) {
    constexpr size_t kMax = 1023;
    std::string out;
    for (const char* p = path ? path : absent; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        char piece[8];
        if (c < 0x20)
            std::snprintf(piece, sizeof piece, "\\u%04X", unsigned(c));
        else if (c == '"' || c == '\\')
            std::snprintf(piece, sizeof piece, "\\%c", c);
        else
            std::snprintf(piece, sizeof piece, "%c", c);
        if (out.size() + std::strlen(piece) > kMax) break;
        out += piece;
    }
    return out;
}

}  // namespace dbg_dev

void dbg_set_device_host_hooks(const DbgDeviceHostHooks* hooks) {
    // The struct is copied, so the caller's need not outlive this call; null empties every hook.
    dbg_dev::g_host = hooks ? *hooks : DbgDeviceHostHooks{};
}
