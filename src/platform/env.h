// Environment switches. Each is read once, on first use, and cached by the
// caller: boolean ones in an int that starts at -1 (unread), numeric ones in
// an int64_t that starts at kEnvUnread. The parse functions are pure so
// the rules can be checked without touching the real environment.
#pragma once

#include <cstdint>

// How a boolean switch turns its text into on/off. Only the first character
// matters.
enum class EnvBool {
    // Off when unset, empty or beginning with '0'; on for anything else.
    // Also the rule of default-off switches turned on by any non-empty value
    // not beginning with '0'.
    Truthy,
    // Default off; on only when the value begins with '1'.
    OnIfOne,
    // Default on; off only when the value begins with '0'.
    OffIfZero,
    // Default off; on only when the value is exactly "1".
    ExactlyOne,
};

// --- pure parsing (value may be null = unset) -------------------------------

bool env_parse_bool(const char* value, EnvBool rule);

// -1 when unset or empty (the caller's own default applies), else 0 when the
// value begins with '0' and 1 otherwise.
int env_parse_tristate(const char* value);

// Decimal integer as atoi reads it (leading blanks, a sign, digits up to the
// first other character; no digits gives 0), saturated instead of overflowing,
// then clamped to [lo, hi]. Unset or empty gives def unclamped.
int env_parse_int(const char* value, int def, int lo, int hi);

// Unsigned number as strtoul reads it in the given base (0: decimal, "0x" hex
// or leading-0 octal), saturated to 32 bits, then clamped to [lo, hi]. A
// leading '-' wraps as strtoul does, which the clamp then bounds. Unset or
// empty gives def unclamped. A base outside 2..36 reads as base 0.
uint32_t env_parse_u32(const char* value, uint32_t def, uint32_t lo, uint32_t hi, int base = 0);

// --- reading the process environment ----------------------------------------

// The raw value, or null when the variable is not set. Not cached.
const char* env_raw(const char* name);
// Set at all (even to the empty string).
bool env_is_set(const char* name);

// Cached reads. cache starts at -1 and is filled on the first call; it is
// accessed atomically so switches may be read from any thread.
bool env_bool(const char* name, EnvBool rule, int& cache);
// -1 unset/empty, 0 or 1 otherwise (see env_parse_tristate), cached. The
// cache starts at -1 like the others; what is stored in it is opaque.
int env_tristate(const char* name, int& cache);

// Numeric switches keep their value in a 64-bit cache so any int or u32 value
// can be stored alongside the "unread" mark.
inline constexpr int64_t kEnvUnread = INT64_MIN;
int env_int(const char* name, int def, int lo, int hi, int64_t& cache);
uint32_t env_u32(const char* name, uint32_t def, uint32_t lo, uint32_t hi, int64_t& cache, int base = 0);

// One-line call sites:
//   static EnvFlag icache{"PSX_ICACHE", EnvBool::OffIfZero};
//   if (icache.get()) ...
struct EnvFlag {
    const char* name;
    EnvBool rule;
    int cache = -1;
    bool get() { return env_bool(name, rule, cache); }
};

struct EnvInt {
    const char* name;
    int def, lo, hi;
    int64_t cache = kEnvUnread;
    int get() { return env_int(name, def, lo, hi, cache); }
};

struct EnvU32 {
    const char* name;
    uint32_t def, lo, hi;
    int base = 0;
    int64_t cache = kEnvUnread;
    uint32_t get() { return env_u32(name, def, lo, hi, cache, base); }
};
