// A debug command's reply parsed for a test: a reply that is not JSON fails
// the test where it was asked for, with the text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json_check.h"

inline json::Value parse_reply(const std::string& text) {
    json::Value v;
    std::string why;
    EXPECT_TRUE(json::parse(text, v, &why)) << why << "\n" << text;
    return v;
}
