/*
 * Upper-cases a copy bytewise; the unsigned cast keeps toupper's argument in range.
 */
#include "config/services/setup_str.h"

#include <cctype>

std::string setup_str_upper(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}
