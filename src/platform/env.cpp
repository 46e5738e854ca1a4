/*
 * Turns environment text into switch values in two layers: pure parsers, and cached readers that
 * call getenv only while the cache holds its unread mark. Threads racing on the first read may
 * each parse the text and store the same result. Relaxed atomics are enough because no other data
 * is published through a cache.
 */
#include "platform/env.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

bool env_parse_bool(const char* value, EnvBool rule) {
    // Null and empty text both become '\0', which leaves OffIfZero on and the other three rules
    // off.
    const char c = value ? value[0] : '\0';
    switch (rule) {
    case EnvBool::Truthy: return c != '\0' && c != '0';
    case EnvBool::OnIfOne: return c == '1';
    case EnvBool::OffIfZero: return c != '0';
    // value[1] is read only after c matched '1', so value cannot be null or empty here. "10" fails
    // this rule but passes OnIfOne.
    case EnvBool::ExactlyOne: return c == '1' && value[1] == '\0';
    }
    return false;
}

int env_parse_tristate(const char* value) {
    if (!value || !value[0]) return -1;
    return value[0] == '0' ? 0 : 1;
}

int env_parse_int(const char* value, int def, int lo, int hi) {
    if (!value || !value[0]) return def;
    // strtol rather than atoi: same reading, but out-of-range text saturates
    // instead of being undefined.
    errno = 0;
    long v = std::strtol(value, nullptr, 10);
    // Where long is wider than int, 3000000000 survives strtol and must be cut to INT_MAX before
    // the narrowing.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    int r = int(v);
    if (r < lo) r = lo;
    if (r > hi) r = hi;
    return r;
}

uint32_t env_parse_u32(const char* value, uint32_t def, uint32_t lo, uint32_t hi, int base) {
    if (!value || !value[0]) return def;
    if (base != 0 && (base < 2 || base > 36)) base = 0;
    errno = 0;
    unsigned long long v = std::strtoull(value, nullptr, base);
    // A negated number wraps like strtoul does on a 32-bit unsigned long.
    const char* p = value;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // strtoull accepts a minus sign and returns the negated value in 64 bits, so the sign has to
    // be found again in the text.
    const bool negative = *p == '-';
    uint32_t r;
    if (errno == ERANGE) {
        r = UINT32_MAX;
    } else if (negative) {
        // "-1" arrives as 2^64 - 1, so mag is 1 and r becomes 0xFFFFFFFF; "-4294967296" has a mag
        // above UINT32_MAX and saturates.
        const unsigned long long mag = 0ull - v;  // magnitude of the negated value
        r = mag > UINT32_MAX ? UINT32_MAX : uint32_t(0u - uint32_t(mag));
    } else {
        r = v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
    }
    if (r < lo) r = lo;
    if (r > hi) r = hi;
    return r;
}

const char* env_raw(const char* name) { return std::getenv(name); }

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

bool env_bool(const char* name, EnvBool rule, int& cache) {
    std::atomic_ref<int> c(cache);
    int v = c.load(std::memory_order_relaxed);
    if (v < 0) {
        v = env_parse_bool(std::getenv(name), rule) ? 1 : 0;
        c.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

int env_tristate(const char* name, int& cache) {
    // Stored as 0, 1, or 2 for "unset or empty".
    std::atomic_ref<int> c(cache);
    int v = c.load(std::memory_order_relaxed);
    if (v < 0) {
        const int t = env_parse_tristate(std::getenv(name));
        // Storing -1 would look unread and repeat the getenv on every call.
        v = t < 0 ? 2 : t;
        c.store(v, std::memory_order_relaxed);
    }
    return v == 2 ? -1 : v;
}

int env_int(const char* name, int def, int lo, int hi, int64_t& cache) {
    std::atomic_ref<int64_t> c(cache);
    int64_t v = c.load(std::memory_order_relaxed);
    if (v == kEnvUnread) {
        v = env_parse_int(std::getenv(name), def, lo, hi);
        c.store(v, std::memory_order_relaxed);
    }
    return int(v);
}

uint32_t env_u32(const char* name, uint32_t def, uint32_t lo, uint32_t hi, int64_t& cache, int base) {
    std::atomic_ref<int64_t> c(cache);
    int64_t v = c.load(std::memory_order_relaxed);
    if (v == kEnvUnread) {
        v = env_parse_u32(std::getenv(name), def, lo, hi, base);
        c.store(v, std::memory_order_relaxed);
    }
    return uint32_t(v);
}
