// The one front door for TOML text (game.toml, settings.toml, game options
// and every later TOML reader): the file comes through the checked file
// road, and text that is not UTF-8, nests deeper than any configuration
// needs or is larger than any configuration could be is refused before the
// TOML library sees it (the library has no limits of its own: deep nesting
// exhausts the stack, and some malformed bytes make it read past its input).
#pragma once

#include "config/toml_read.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

// Largest configuration TOML file or text accepted; a reader of larger
// documents (translation tables) gives its own cap.
constexpr uint64_t kCfgTomlMaxBytes = 256u << 10;
// Deepest nesting of arrays, inline tables and dotted-key parts accepted.
constexpr int kCfgTomlMaxNesting = 64;
// The library reads an array or inline table in time that grows with its
// element count times its length in bytes; the sum of that product over
// all of them is capped (a few thousand short entries in a list pass,
// a list that would take the parser seconds does not).
constexpr uint64_t kCfgTomlMaxListWork = 100'000'000;

// Text refused at the front door; what() names the text and the reason.
class CfgTomlRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole file as bytes; nullopt (with the reason in `error`) when it is
// not a readable regular file of at most kCfgTomlMaxBytes.
std::optional<std::string> cfg_read_text_file(const std::filesystem::path& path, std::string* error = nullptr);

// Empty when `text` may be handed to the TOML parser, else why not
// ("not valid UTF-8 (TOML files must be UTF-8): byte 0x8B at line 1, column 2", ...).
std::string cfg_toml_text_problem(const std::string& text, uint64_t max_bytes = kCfgTomlMaxBytes);

// Empty when `value` can be written as a TOML string and read back as it is,
// else why not ("byte 0xE9 at byte 4 is not valid UTF-8"): TOML text must be
// UTF-8 and has no escape for a byte.
std::string cfg_toml_value_problem(const std::string& value);

// A TOML basic string that always reads back as `text`: quotes,
// backslashes and every control byte (below 0x20, and 0x7F) escaped.
std::string cfg_toml_quote(const std::string& text);

// Parses `text` as a TOML document named `name` in the library's messages.
// Throws CfgTomlRefused for text refused at the front door and
// toml::syntax_error on malformed input.
toml::value cfg_parse_toml_text(const std::string& text, const std::string& name,
                                uint64_t max_bytes = kCfgTomlMaxBytes);
