/*
 * Fixes how version texts are parsed, ordered and matched against ranges, and how integers are
 * read strictly and added without overflow. Ordering works on the parsed parts and falls back to
 * plain byte order when a text does not parse; the range rows show the same fallback inside range
 * checks. The rows therefore include malformed texts whose result follows from that fallback.
 */
#include "mods/mod_version.h"

#include <climits>
#include <gtest/gtest.h>

namespace {

// Leading zeros are accepted, and the first hyphen starts the prerelease, so "1.2.3-a-b.c" keeps
// "a-b.c" whole and "1.2.3-" leaves it empty. A plus sign is allowed only inside the prerelease. A
// part may reach INT64_MAX, and one more is refused.
TEST(ModVersion, ParsesOnlyThreeDecimalPartsWithOptionalPrerelease) {
    struct Row {
        const char* text;
        bool valid;
        int64_t major, minor, patch;
        const char* prerelease;
    } rows[] = {
        {"1.2.3", true, 1, 2, 3, ""},
        {"0.0.0", true, 0, 0, 0, ""},
        {"1.2.3-rc.1", true, 1, 2, 3, "rc.1"},
        {"1.2.3-", true, 1, 2, 3, ""},
        {"01.002.3", true, 1, 2, 3, ""},
        {"1.2.3-rc+5", true, 1, 2, 3, "rc+5"},
        {"1.2.3-a-b.c", true, 1, 2, 3, "a-b.c"},
        {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
        {"1.2", false, 0, 0, 0, ""},
        {"1.2.3.4", false, 0, 0, 0, ""},
        {"1.2.3.", false, 0, 0, 0, ""},
        {"1..3", false, 0, 0, 0, ""},
        {"v1.2.3", false, 0, 0, 0, ""},
        {"1.2.3+build", false, 0, 0, 0, ""},
        {"-1.2.3", false, 0, 0, 0, ""},
        {"1.2. 3", false, 0, 0, 0, ""},
        {"99999999999999999999.0.0", false, 0, 0, 0, ""},
        {"9223372036854775808.0.0", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const SemVer v = parse_semver(r.text);
        EXPECT_EQ(v.valid, r.valid);
        // The number fields are not part of the contract when the text is refused.
        if (!r.valid) continue;
        EXPECT_EQ(v.major, r.major);
        EXPECT_EQ(v.minor, r.minor);
        EXPECT_EQ(v.patch, r.patch);
        EXPECT_EQ(v.prerelease, r.prerelease);
    }
}

// A release ranks above its own prereleases. The text "x" does not parse, so it is compared by
// bytes and 'x' sorts after '1'.
TEST(ModVersion, OrdersNumbersThenPrereleaseBytes) {
    struct Row {
        const char* a;
        const char* b;
        int sign;
    } rows[] = {
        {"1.10.0", "1.9.0", 1},
        {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0", "1.0.0-alpha", 1},
        {"1.0.0-rc.10", "1.0.0-rc.2", -1},  // bytes, not numbers
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0", "1.0.0", -1},               // 1.0 does not parse: byte order, prefix first
        {"2.0.0", "10.0.0", -1},
        {"01.0.0", "1.0.0", 0},
        {"1.2.3", "1.2.3", 0},
        {"x", "1.0.0", 1},
        {"0.0.1", "0.0.2", -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        const int c = compare_versions(r.a, r.b);
        // Only the sign of the result is compared, so its size may change freely.
        EXPECT_EQ((c > 0) - (c < 0), r.sign);
    }
}

TEST(ModVersion, RangesTakeTheFirstMatchingOperator) {
    struct Row {
        const char* version;
        const char* range;
        bool in;
    } rows[] = {
        {"0.0.1", "", true},
        {"0.0.1", "*", true},
        {"junk", "*", true},
        {"1.5.0", "^1.2.0", true},
        {"2.0.0", "^1.2.0", false},
        {"1.1.9", "^1.2.0", false},
        {"0.9.1", "^0.2.0", true},   // 0.x is not special
        {"0.1.9", "^0.2.0", false},
        {"1.0.0", "^x", false},
        {"1.0.0-beta", ">=1.0.0", false},
        {"1.0.0", ">=1.0.0", true},
        {"1.0.0", ">1.0.0-beta", true},
        {"1.0.0", ">1.0.0", false},
        {"0.9.0", "<1.0.0", true},
        {"1.0.0", "<=1.0.0", true},
        {"1.0.1", "<=1.0.0", false},
        {"1.2.3", "1.2.3", true},
        {"1.2.4", "1.2.3", false},
        {"1.0.0", "01.0.0", false},
        {"1.0.0", "=1.0.0", false},
        {"2.0.0", ">= 1.0.0", true},  // " 1.0.0" does not parse: "2" > " " in byte order
        {"1.0.0", "~1.0.0", false},   // no tilde operator: exact text only
        {"0.2.5", "~0.2.0", false},
        {"~0.2.0", "~0.2.0", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.version) + " in " + r.range);
        EXPECT_EQ(version_in_range(r.version, r.range), r.in);
    }
}

// A refused text can still write to out: "05" returns false but stores 5. Callers must go by the
// return value and not by the stored number.
TEST(ModVersion, StrictIntegersAreCanonicalDecimal) {
    struct Row {
        const char* text;
        bool ok;
        bool converted;  // whether out receives a value
        int64_t value;
    } rows[] = {
        {"0", true, true, 0},
        {"-5", true, true, -5},
        {"9223372036854775807", true, true, INT64_MAX},
        {"-9223372036854775808", true, true, INT64_MIN},
        {"+5", false, true, 5},
        {"05", false, true, 5},
        {"-0", false, true, 0},
        {" 5", false, true, 5},
        {"5 ", false, true, 5},
        {"5.0", false, true, 5},
        {"", false, false, 0},
        {"x", false, false, 0},
        {"9223372036854775808", false, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // 777 marks an output that was never written, as when no number could be converted.
        int64_t out = 777;
        EXPECT_EQ(parse_int64_exact(r.text, &out), r.ok);
        EXPECT_EQ(out, r.converted ? r.value : 777);
    }
}

// Operands of opposite sign cannot overflow: INT64_MAX plus INT64_MIN is -1.
TEST(ModVersion, SafeAddRefusesExactlyTheOverflows) {
    struct Row {
        int64_t a, b;
        bool ok;
    } rows[] = {
        {INT64_MAX, 0, true},       {INT64_MAX - 1, 1, true}, {INT64_MAX, 1, false},
        {INT64_MIN, 0, true},       {INT64_MIN + 1, -1, true}, {INT64_MIN, -1, false},
        {INT64_MAX, INT64_MIN, true}, {-5, 3, true},
    };
    for (const Row& r : rows) {
        int64_t out = 42;
        EXPECT_EQ(safe_add_int64(r.a, r.b, &out), r.ok) << r.a << " + " << r.b;
        // The sum is computed here only for rows that fit, because signed overflow in the test
        // itself would be undefined. On a refusal the output must keep its 42.
        EXPECT_EQ(out, r.ok ? r.a + r.b : 42);
    }
}

}  // namespace
