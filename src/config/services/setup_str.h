// String helper of the configuration code that device code shares.
#pragma once

#include <string>

// Every byte upper-cased with the C library's toupper.
std::string setup_str_upper(const std::string& text);
