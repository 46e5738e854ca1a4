/*
 * Orders package versions, tests them against ranges and reads integers strictly, without shared
 * state. Range tests rest on compare_versions, which parses both texts and compares them number by
 * number, or as plain bytes if either does not parse. Malformed input is reported through a flag
 * or a false result, and sums that would overflow are refused beforehand.
 */
#include "mods/mod_version.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// One dot-separated part of a version: non-empty, digits only, fits int64.
bool parse_version_number(const std::string& text, size_t begin, size_t end, int64_t* out) {
    if (begin >= end) return false;
    int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580 the digit 7 still fits and gives INT64_MAX, while 8 lowers the bound
        // to 922337203685477579 and is refused.
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// Byte-wise unsigned comparison, the shorter first on a common prefix.
int compare_bytes(const std::string& a, const std::string& b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_numbers(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

SemVer parse_semver(const std::string& text) {
    SemVer v;
    std::string core = text;
    // The prerelease is cut off first so that its dots are not taken for version parts:
    // "1.2.3-rc.1" gives the core "1.2.3" and the prerelease "rc.1".
    const size_t dash = text.find('-');
    std::string prerelease;
    if (dash != std::string::npos) {
        prerelease = text.substr(dash + 1);
        core = text.substr(0, dash);
    }
    int64_t numbers[3] = {0, 0, 0};
    size_t begin = 0;
    for (int part = 0; part < 3; ++part) {
        size_t end = core.find('.', begin);
        if (part < 2) {
            // Three parts are required, so "1.2" stays invalid. The fields of v are filled only
            // after the loop, so an invalid result holds zeros.
            if (end == std::string::npos) return v;
        } else if (end != std::string::npos) {
            return v;  // a fourth part or a trailing dot
        } else {
            end = core.size();
        }
        if (!parse_version_number(core, begin, end, &numbers[part])) return v;
        begin = end + 1;
    }
    v.major = numbers[0];
    v.minor = numbers[1];
    v.patch = numbers[2];
    v.prerelease = prerelease;
    v.valid = true;
    return v;
}

int compare_versions(const std::string& a, const std::string& b) {
    const SemVer va = parse_semver(a);
    const SemVer vb = parse_semver(b);
    if (!va.valid || !vb.valid) return compare_bytes(a, b);
    // Numbers decide before text does, so 1.10.0 sorts after 1.9.0, which byte order would
    // reverse.
    if (int c = compare_numbers(va.major, vb.major)) return c;
    if (int c = compare_numbers(va.minor, vb.minor)) return c;
    if (int c = compare_numbers(va.patch, vb.patch)) return c;
    const bool pa = !va.prerelease.empty();
    const bool pb = !vb.prerelease.empty();
    // A prerelease comes before its release: "1.0.0-rc" sorts below "1.0.0".
    if (pa != pb) return pa ? -1 : 1;
    return compare_bytes(va.prerelease, vb.prerelease);
}

bool version_in_range(const std::string& version, const std::string& range) {
    if (range.empty() || range == "*") return true;
    // The two-character operators must be tested first; otherwise ">=1.0.0" would match ">" and
    // leave "=1.0.0" as the version.
    if (starts_with(range, ">=")) return compare_versions(version, range.substr(2)) >= 0;
    if (starts_with(range, "<=")) return compare_versions(version, range.substr(2)) <= 0;
    if (starts_with(range, ">")) return compare_versions(version, range.substr(1)) > 0;
    if (starts_with(range, "<")) return compare_versions(version, range.substr(1)) < 0;
    if (starts_with(range, "^")) {
        const std::string rest = range.substr(1);
        const SemVer v = parse_semver(version);
        const SemVer r = parse_semver(rest);
        // The same major number and no lower version: "^1.2.0" accepts 1.9.3 but refuses 1.1.9 and
        // 2.0.0. Unlike the other operators, this one has no byte-order fallback.
        return v.valid && r.valid && v.major == r.major && compare_versions(version, rest) >= 0;
    }
    return version == range;
}

bool parse_int64_exact(const std::string& text, int64_t* out) {
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    *out = static_cast<int64_t>(value);
    if (static_cast<size_t>(end - begin) != text.size()) return false;
    // strtoll skips leading blanks and accepts "+" and extra zeros. Printing the value again
    // exposes these: "05" becomes "5" and no longer matches.
    return std::to_string(value) == text;
}

bool safe_add_int64(int64_t a, int64_t b, int64_t* out) {
    // The limit is moved to the other side so that the test cannot overflow: for b = 1, only a =
    // INT64_MAX is refused.
    if ((b > 0 && a > INT64_MAX - b) || (b < 0 && a < INT64_MIN - b)) return false;
    *out = a + b;
    return true;
}
