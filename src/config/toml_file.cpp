#include "config/toml_file.h"

#include "host/services/utf8.h"
#include "platform/file_read.h"

#include <fmt/format.h>

#include <sstream>
#include <vector>

std::optional<std::string> cfg_read_text_file(const std::filesystem::path& path, std::string* error) {
    std::string text;
    if (!platform_read_text_file(path, kCfgTomlMaxBytes, &text, error)) return std::nullopt;
    return text;
}

namespace {

// The shape of the text as the parser will meet it. Nesting: open arrays
// and inline tables, plus the parts of the dotted key being read (each part
// is one more table level). List work: for every array and inline table, its
// element count times its length in bytes, summed. Strings and comments are
// skipped so that brackets and commas inside them do not count.
class ShapeScan {
public:
    explicit ShapeScan(const std::string& text) : s_(text) {}

    // Empty when the nesting stays within `limit` and the list work within
    // `max_work`; else the refusal, with `at` set to where it happened.
    std::string check(int limit, uint64_t max_work, size_t* at) {
        int worst = 0;
        uint64_t work = 0;
        bool in_key = true;  // a key may start at the beginning of the text
        int key_parts = 0;
        int value_parts = 0;  // dots of the key whose value is being read
        for (i_ = 0; i_ < s_.size(); ++i_) {
            const char c = s_[i_];
            if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
                --i_;
                continue;
            }
            if (c == '"' || c == '\'') {
                skip_string(c);
                continue;
            }
            if (c == '\n') {
                // A new line starts a key unless an array is still open.
                in_key = open_.empty() || open_.back().kind == '{';
                key_parts = value_parts = 0;
                continue;
            }
            if (c == '[' || c == '{') {
                // A table header's brackets hold a key.
                const bool header = (open_.empty() || open_.back().kind == 'h') && in_key && c == '[';
                // The parts of the key this value belongs to stay part of the
                // depth inside it.
                open_.push_back({header ? 'h' : c, i_, 1, base() + (header ? 0 : value_parts) + 1});
                in_key = c == '{' || header;
                key_parts = value_parts = 0;
            } else if (c == ']' || c == '}') {
                if (!open_.empty()) {
                    const Open o = open_.back();
                    open_.pop_back();
                    if (o.kind != 'h') work += o.elements * (i_ - o.start + 1);
                    if (work > max_work) {
                        if (at) *at = o.start;
                        return too_long(max_work);
                    }
                }
                in_key = false;
                key_parts = value_parts = 0;
            } else if (c == '=') {
                in_key = false;
                value_parts = key_parts;
                key_parts = 0;
            } else if (c == ',') {
                if (!open_.empty()) ++open_.back().elements;
                in_key = !open_.empty() && open_.back().kind == '{';
                key_parts = value_parts = 0;
            } else if (c == '.' && in_key) {
                ++key_parts;
            }
            const int depth = base() + key_parts + value_parts;
            if (depth > worst) worst = depth;
            if (worst > limit) {
                if (at) *at = i_;
                return fmt::format("nested more than {} levels deep", limit);
            }
        }
        // Lists left open are read up to the end before the parser fails.
        for (const Open& o : open_) {
            if (o.kind != 'h') work += o.elements * (s_.size() - o.start);
            if (work > max_work) {
                if (at) *at = o.start;
                return too_long(max_work);
            }
        }
        return {};
    }

private:
    int base() const { return open_.empty() ? 0 : open_.back().depth; }

    static std::string too_long(uint64_t max_work) {
        return fmt::format("arrays and inline tables too long to read: their element counts times their lengths "
                           "in bytes pass {}",
                           max_work);
    }

    void skip_string(char quote) {
        const bool multi = s_.compare(i_, 3, std::string(3, quote)) == 0;
        i_ += multi ? 3 : 1;
        for (; i_ < s_.size(); ++i_) {
            const char c = s_[i_];
            if (quote == '"' && c == '\\') {
                ++i_;
                continue;
            }
            if (!multi && c == '\n') {
                --i_;  // an unclosed string ends at the line; the parser reports it
                return;
            }
            if (c == quote && (!multi || s_.compare(i_, 3, std::string(3, quote)) == 0)) {
                if (multi) i_ += 2;
                return;
            }
        }
    }

    struct Open {
        char kind;  // '[' array, '{' inline table, 'h' table header
        size_t start;
        uint64_t elements;
        int depth;  // nesting inside it
    };
    const std::string& s_;
    size_t i_ = 0;
    std::vector<Open> open_;
};

std::string line_and_column(const std::string& text, size_t at) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("line {}, column {}", line, column);
}

}  // namespace

std::string cfg_toml_value_problem(const std::string& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    for (size_t i = 0; i < value.size();) {
        const size_t n = utf8_decode(p + i, value.size() - i, nullptr);
        if (n == 0) return fmt::format("byte 0x{:02X} at byte {} is not valid UTF-8", unsigned(p[i]), i + 1);
        i += n;
    }
    return {};
}

std::string cfg_toml_quote(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{:04X}", unsigned(c));
                else
                    out += char(c);
        }
    }
    return out + "\"";
}

std::string cfg_toml_text_problem(const std::string& text, uint64_t max_bytes) {
    if (text.size() > max_bytes)
        return fmt::format("{} bytes, more than the {} a TOML file may have", text.size(), max_bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_decode(p + i, text.size() - i, nullptr);
        if (n == 0)
            return fmt::format("not valid UTF-8 (TOML files must be UTF-8): byte 0x{:02X} at {}", unsigned(p[i]),
                               line_and_column(text, i));
        i += n;
    }
    size_t at = 0;
    if (std::string shape = ShapeScan(text).check(kCfgTomlMaxNesting, kCfgTomlMaxListWork, &at); !shape.empty())
        return shape + " at " + line_and_column(text, at);
    return {};
}

toml::value cfg_parse_toml_text(const std::string& text, const std::string& name, uint64_t max_bytes) {
    if (std::string problem = cfg_toml_text_problem(text, max_bytes); !problem.empty())
        throw CfgTomlRefused(name + ": " + problem);
    std::istringstream in(text, std::ios::binary);
    return toml::parse(in, name);
}
