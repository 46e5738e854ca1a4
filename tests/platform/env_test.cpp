/*
 * Pins down how environment text becomes flags and numbers, and how long an answer lasts. The
 * parsing tests pass strings straight to the env_parse functions, so they touch no real variable
 * and can cover null, which stands for unset. The last test sets real variables and reads them
 * through caches, changing a variable after its first read to show that the old answer stays. Both
 * halves share one rule: unset and empty text give the default, and bounds apply only to text that
 * was parsed.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(EnvParse, BoolRulesLookOnlyAtTheFirstCharacter) {
    struct Case {
        const char* value;
        bool truthy, on_if_one, off_if_zero, exactly_one;
    };
    // "10" and "2" tell the modes apart: both are truthy, only "10" passes OnIfOne by its first
    // character, and neither passes ExactlyOne, which needs the whole text to be "1".
    const Case cases[] = {
        {nullptr, false, false, true, false},  // unset
        {"", false, false, true, false},       // empty
        {"0", false, false, false, false},
        {"00", false, false, false, false},
        {"0x10", false, false, false, false},
        {"1", true, true, true, true},
        {"10", true, true, true, false},
        {"2", true, false, true, false},
        {"yes", true, false, true, false},
        {" 1", true, false, true, false},  // no trimming: a blank is the first character
        {"false", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(env_parse_bool(c.value, EnvBool::Truthy), c.truthy);
        EXPECT_EQ(env_parse_bool(c.value, EnvBool::OnIfOne), c.on_if_one);
        EXPECT_EQ(env_parse_bool(c.value, EnvBool::OffIfZero), c.off_if_zero);
        EXPECT_EQ(env_parse_bool(c.value, EnvBool::ExactlyOne), c.exactly_one);
    }
}

// -1 covers empty as well as unset. Other text gives 0 or 1 by its first character, so "off"
// counts as 1.
TEST(EnvParse, TristateLeavesUnsetToTheCaller) {
    EXPECT_EQ(env_parse_tristate(nullptr), -1);
    EXPECT_EQ(env_parse_tristate(""), -1);
    EXPECT_EQ(env_parse_tristate("0"), 0);
    EXPECT_EQ(env_parse_tristate("1"), 1);
    EXPECT_EQ(env_parse_tristate("off"), 1);
}

TEST(EnvParse, IntegersReadLikeAtoiThenClamp) {
    struct Case {
        const char* value;
        int def, lo, hi, want;
    };
    // The default skips the clamp: empty text gives 1024 though the lower bound is 2048. Text that
    // is no number does not fall back to the default: "abc" reads as 0, which the bound 32 then
    // raises to 32, not 9.
    const Case cases[] = {
        {nullptr, 700, 64, 100000, 700},  // unset: default, even outside the bounds
        {"", 1024, 2048, 4096, 1024},
        {"12", 0, 0, 100, 12},
        {"  42xyz", 0, 0, 100, 42},  // leading blanks, stops at the first non-digit
        {"-5", 0, 0, 100, 0},
        {"+7", 0, 0, 100, 7},
        {"abc", 9, 0, 100, 0},  // not a number: 0 as atoi gives, then clamped
        {"abc", 9, 32, 100, 32},
        {"5000", 0, 0, 100, 100},
        {"99999999999999999999", 0, 0, 1 << 30, 1 << 30},  // saturates, no overflow
        {"-99999999999999999999", 0, -10, 10, -10},
        {"0x10", 0, 0, 100, 0},  // decimal only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(env_parse_int(c.value, c.def, c.lo, c.hi), c.want);
    }
}

TEST(EnvParse, UnsignedBase0ReadsAddresses) {
    struct Case {
        const char* value;
        int base;
        uint32_t lo, hi, want;
    };
    const Case cases[] = {
        {"0x80010000", 0, 0, 0xFFFFFFFFu, 0x80010000u},
        {"0X1f", 0, 0, 0xFFFFFFFFu, 0x1Fu},
        {"010", 0, 0, 0xFFFFFFFFu, 8u},  // leading 0: octal
        {"010", 10, 0, 0xFFFFFFFFu, 10u},
        {"123abc", 0, 0, 0xFFFFFFFFu, 123u},
        {"0x1FFFFFFFF", 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},  // past 32 bits saturates
        {"-1", 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},           // wraps as strtoul does
        {"-1", 0, 0, 100u, 100u},
        {"5", 0, 0x10000u, 0x1FFFFFFFu, 0x10000u},
        {"junk", 0, 0, 0xFFFFFFFFu, 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The default 77 is no row's expected result, so a row that wrongly fell back to it would
        // fail.
        EXPECT_EQ(env_parse_u32(c.value, 77u, c.lo, c.hi, c.base), c.want);
    }
    // Both defaults lie far above the upper bound of 10 and still come back whole.
    EXPECT_EQ(env_parse_u32(nullptr, 0xA000E35Cu, 0, 10), 0xA000E35Cu);
    EXPECT_EQ(env_parse_u32("", 0x800CD3F8u, 0, 10), 0x800CD3F8u);
}

// These set real variables; each uses a name of its own and a fresh cache.
TEST(EnvRead, ValuesAreReadOnceAndCached) {
    setenv("KELVANE_TEST_ENV_FLAG", "1", 1);
    EnvFlag flag{"KELVANE_TEST_ENV_FLAG", EnvBool::OnIfOne};
    EXPECT_TRUE(flag.get());
    setenv("KELVANE_TEST_ENV_FLAG", "0", 1);
    EXPECT_TRUE(flag.get());  // cached
    // The cache belongs to the object, not to the variable's name, so a second object sees the new
    // "0".
    EnvFlag fresh{"KELVANE_TEST_ENV_FLAG", EnvBool::OnIfOne};
    EXPECT_FALSE(fresh.get());

    setenv("KELVANE_TEST_ENV_INT", "20", 1);
    EnvInt limit{"KELVANE_TEST_ENV_INT", 256, 32, 1 << 20};
    EXPECT_EQ(limit.get(), 32);
    setenv("KELVANE_TEST_ENV_INT", "500", 1);
    // A second read would give 500, which is within the bounds, so 32 can only be the kept answer.
    EXPECT_EQ(limit.get(), 32);

    // -1 is a value a numeric switch may legitimately cache.
    setenv("KELVANE_TEST_ENV_NEG", "-1", 1);
    // The caller owns this cache and must start it at kEnvUnread. If -1 meant "unread", the second
    // call would read the variable again and return 8.
    int64_t cache = kEnvUnread;
    EXPECT_EQ(env_int("KELVANE_TEST_ENV_NEG", 4, -1, 16, cache), -1);
    setenv("KELVANE_TEST_ENV_NEG", "8", 1);
    EXPECT_EQ(env_int("KELVANE_TEST_ENV_NEG", 4, -1, 16, cache), -1);

    setenv("KELVANE_TEST_ENV_ADDR", "0x801FFFF0", 1);
    EnvU32 addr{"KELVANE_TEST_ENV_ADDR", 0, 0, 0xFFFFFFFFu};
    EXPECT_EQ(addr.get(), 0x801FFFF0u);

    unsetenv("KELVANE_TEST_ENV_TRI");
    // Here the caller's cache starts at -1, the same number as the unset answer, so the first call
    // has to leave some other value in it to remember that it has looked.
    int tri = -1;
    EXPECT_EQ(env_tristate("KELVANE_TEST_ENV_TRI", tri), -1);
    setenv("KELVANE_TEST_ENV_TRI", "1", 1);
    EXPECT_EQ(env_tristate("KELVANE_TEST_ENV_TRI", tri), -1);  // the unset answer is cached too
    int tri2 = -1;
    EXPECT_EQ(env_tristate("KELVANE_TEST_ENV_TRI", tri2), 1);

    // Unlike the parsers, env_is_set and env_raw tell empty from unset, and they follow a change
    // to the variable at once.
    setenv("KELVANE_TEST_ENV_EMPTY", "", 1);
    EXPECT_TRUE(env_is_set("KELVANE_TEST_ENV_EMPTY"));
    EXPECT_STREQ(env_raw("KELVANE_TEST_ENV_EMPTY"), "");
    unsetenv("KELVANE_TEST_ENV_EMPTY");
    EXPECT_FALSE(env_is_set("KELVANE_TEST_ENV_EMPTY"));
    EXPECT_EQ(env_raw("KELVANE_TEST_ENV_EMPTY"), nullptr);
    EnvFlag default_on{"KELVANE_TEST_ENV_EMPTY", EnvBool::OffIfZero};
    EXPECT_TRUE(default_on.get());

    for (const char* n : {"KELVANE_TEST_ENV_FLAG", "KELVANE_TEST_ENV_INT", "KELVANE_TEST_ENV_NEG",
                          "KELVANE_TEST_ENV_ADDR", "KELVANE_TEST_ENV_TRI"})
        unsetenv(n);
}

}  // namespace
