// Helpers shared by the code-generation units.
#pragma once

#include <cstddef>
#include <string>

// The text fits a field of `capacity` characters.
bool codegen_fits(const std::string& s, size_t capacity);
// Copies s into out, cut to size - 1 bytes and terminated.
void codegen_copy_out(char* out, size_t size, const std::string& s);
// One line on standard error with the "kelvane-codegen: " prefix.
void codegen_log(const std::string& line);
// Cuts s to at most max bytes without splitting a UTF-8 sequence.
void codegen_cut_utf8(std::string* s, size_t max);
