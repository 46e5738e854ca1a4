// A command's reply assembled in a heap buffer of a fixed size before it is
// appended whole: formatted pieces go in only while they fit, so the text
// is always whole; the commands stop adding entries at their stop mark,
// which keeps room for the closing text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct DbgRawText {
    char* data = nullptr;
    size_t size = 0, length = 0;

    explicit DbgRawText(size_t bytes) : data(static_cast<char*>(std::malloc(bytes))), size(data ? bytes : 0) {
        if (data) data[0] = '\0';
    }
    ~DbgRawText() { std::free(data); }
    DbgRawText(const DbgRawText&) = delete;
    DbgRawText& operator=(const DbgRawText&) = delete;

    // False (and nothing added) when the piece does not fit whole.
    bool add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!data || length + 1 >= size) return false;
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(data + length, size - length, fmt, args);
        va_end(args);
        if (n < 0 || size_t(n) >= size - length) {
            data[length] = '\0';
            return false;
        }
        length += size_t(n);
        return true;
    }
};

inline uint64_t dbg_min3(uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t m = a < b ? a : b;
    return m < c ? m : c;
}
