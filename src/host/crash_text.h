// Text building for reports written from signal handlers: no allocation,
// no stdio, no locale; everything is bounded by the caller's buffer and a
// piece that does not fit entirely is left out.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <unistd.h>

struct CrashText {
    char* buf;
    size_t cap;
    size_t pos;

    // Appends len bytes when they fit with a terminator; false otherwise.
    bool raw(const char* s, size_t len) {
        if (!buf || pos >= cap || len >= cap - pos) return false;
        for (size_t i = 0; i < len; ++i) buf[pos + i] = s[i];
        pos += len;
        buf[pos] = '\0';
        return true;
    }
    bool str(const char* s) {
        size_t n = 0;
        while (s && s[n]) ++n;
        return raw(s ? s : "", n);
    }
    bool dec(uint64_t v) {
        char t[24];
        size_t n = 0;
        do {
            t[sizeof t - 1 - n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        return raw(t + sizeof t - n, n);
    }
    bool sdec(int64_t v) {
        if (v < 0) return str("-") && dec(static_cast<uint64_t>(-(v + 1)) + 1);
        return dec(static_cast<uint64_t>(v));
    }
    // Upper-case hex with at least `digits` digits, "0x" in front when asked.
    bool hex(uint64_t v, int digits, bool prefix = true) {
        char t[20];
        size_t n = 0;
        do {
            t[sizeof t - 1 - n++] = "0123456789ABCDEF"[v & 15];
            v >>= 4;
        } while (v || static_cast<int>(n) < digits);
        if (prefix && !raw("0x", 2)) return false;
        return raw(t + sizeof t - n, n);
    }
    // "0x%08X" in double quotes.
    bool qhex32(uint32_t v) { return str("\"") && hex(v, 8) && str("\""); }
    // "0x%llX" in double quotes.
    bool qhex64(uint64_t v) { return str("\"") && hex(v, 1) && str("\""); }
    // Lower-case hex pairs.
    bool bytes(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const char pair[2] = {"0123456789abcdef"[p[i] >> 4], "0123456789abcdef"[p[i] & 15]};
            if (!raw(pair, 2)) return false;
        }
        return true;
    }
    // Copies text for a JSON string: quote and backslash escaped, control
    // characters dropped (or turned into spaces), stopping once `limit`
    // characters are written.
    bool escaped(const char* s, size_t limit, bool controls_to_space = false) {
        size_t written = 0;
        for (; s && *s && written < limit; ++s) {
            const unsigned char c = static_cast<unsigned char>(*s);
            if (c < 0x20) {
                if (!controls_to_space) continue;
                if (!raw(" ", 1)) return false;
                ++written;
                continue;
            }
            if (c == '"' || c == '\\') {
                const char e[2] = {'\\', static_cast<char>(c)};
                if (!raw(e, 2)) return false;
                written += 2;
                continue;
            }
            if (!raw(reinterpret_cast<const char*>(&c), 1)) return false;
            ++written;
        }
        return true;
    }
};

// Writes what `t` holds to stderr with write(2) only (signal handlers).
inline void crash_text_to_stderr(const CrashText& t) {
    for (size_t done = 0; done < t.pos;) {
        const ssize_t n = write(STDERR_FILENO, t.buf + done, t.pos - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}
