// Package versions, version ranges and the strict integer form of option
// values: pure computation over texts and numbers.
#pragma once

#include <cstdint>
#include <string>

// A parsed version text: three numbers and everything after the first '-'.
struct SemVer {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    std::string prerelease;
    bool valid = false;
};

SemVer parse_semver(const std::string& text);

// Negative when a sorts before b, zero when equal, positive after. Texts that
// do not parse fall back to plain byte order.
int compare_versions(const std::string& a, const std::string& b);

// One optional operator (>=, <=, >, <, ^) and a version, "*" or empty for
// any version, anything else an exact text match.
bool version_in_range(const std::string& version, const std::string& range);

// Canonical base-10 signed 64-bit text only ("-5" yes; "+5", "05", "-0",
// " 5" no). `out` receives the converted value whenever the conversion itself
// succeeded, also when the result is false.
bool parse_int64_exact(const std::string& text, int64_t* out);

// False exactly when a + b overflows; `out` is written only on success.
bool safe_add_int64(int64_t a, int64_t b, int64_t* out);
