// A small strict JSON parser for checking the debug interface's replies:
// RFC 8259 values (no trailing commas, no bare words but true/false/null,
// escapes checked, control characters refused), surrounded by whitespace.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace json {

// Turns a text into a tree of values by recursive descent, with one character of lookahead
// choosing the rule at each step. A single read position moves forward through the text; each rule
// starts on its first character and leaves the position just past its last. The first failure
// records its reason and place, and false then travels up through the callers unchanged. Callers
// start from parse with a fresh value, because strings and lists are appended to and never
// cleared. Numbers stay as text until a reader asks for an integer.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    std::string text;  // the string, or the number's own text
    std::vector<Value> items;
    // An object's members in order: keys[i] names values[i].
    std::vector<std::string> keys;
    // Grows together with keys, so both have the same length and one index serves both.
    std::vector<Value> values;

    // Returns null for a missing key, so a test can check that a field is absent. If a key occurs
    // twice the first one wins. The pointer is into this value and lasts only as long as it does.
    const Value* get(const std::string& key) const {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return &values[i];
        return nullptr;
    }
    // Reads leading decimal digits only: 1.5 gives 1, and the string "0x02" gives 0, so hex fields
    // have to be compared as text. A value with no text also gives 0.
    long long integer() const { return std::strtoll(text.c_str(), nullptr, 10); }
    // For counts above the signed 64-bit range, where integer() would stop at the largest signed
    // value.
    unsigned long long unsigned_integer() const { return std::strtoull(text.c_str(), nullptr, 10); }
};

class Parser {
public:
    explicit Parser(const std::string& s) : s_(s) {}

    // The one value the text holds; false with error() set otherwise.
    bool parse(Value& out) {
        ws();
        if (!value(out, 0)) return false;
        ws();
        // The whole text must be used up, so "1 2" or a second object after the first is refused.
        if (p_ != s_.size()) return fail("text after the value");
        return true;
    }
    const std::string& error() const { return error_; }

private:
    // A reference and not a copy, so the text must outlive the parser.
    const std::string& s_;
    size_t p_ = 0;
    std::string error_;

    // Keeps the first reason only and always returns false, so a rule can report and leave in one
    // statement.
    bool fail(const char* why) {
        if (error_.empty()) error_ = std::string(why) + " at " + std::to_string(p_);
        return false;
    }
    void ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
    }
    bool lit(const char* word) {
        const std::string w(word);
        // Near the end compare takes just the characters that are left, so a cut-off "tru" is
        // unequal and nothing past the end is read.
        if (s_.compare(p_, w.size(), w) != 0) return fail("bad literal");
        p_ += w.size();
        return true;
    }
    bool value(Value& v, int depth) {
        // Bounds the recursion so deep nesting cannot exhaust the stack. The outermost value has
        // depth 0, so 201 arrays inside one another pass and the next one fails.
        if (depth > 200) return fail("too deep");
        if (p_ >= s_.size()) return fail("end of text");
        const char c = s_[p_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.kind = Value::String;
            return string(v.text);
        }
        if (c == 't') {
            v.kind = Value::Bool;
            v.boolean = true;
            return lit("true");
        }
        if (c == 'f') {
            v.kind = Value::Bool;
            return lit("false");
        }
        // The kind is already Null in a fresh value, so nothing needs setting.
        if (c == 'n') return lit("null");
        // Whatever is left must be a number. A stray "]" after a comma ends up here too and fails
        // as a bad number, which is how trailing commas are refused.
        return number(v);
    }
    bool digits() {
        const size_t start = p_;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        return p_ > start;
    }
    bool number(Value& v) {
        const size_t start = p_;
        if (s_[p_] == '-') ++p_;
        // A leading zero stands alone. For "012" the number ends after the 0, and the caller then
        // fails on the 1.
        if (p_ < s_.size() && s_[p_] == '0') {
            ++p_;
        } else if (!digits()) {
            return fail("bad number");
        }
        if (p_ < s_.size() && s_[p_] == '.') {
            ++p_;
            if (!digits()) return fail("bad fraction");
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            if (!digits()) return fail("bad exponent");
        }
        v.kind = Value::Number;
        v.text = s_.substr(start, p_ - start);
        return true;
    }
    bool string(std::string& out) {
        ++p_;  // the opening quote
        while (p_ < s_.size()) {
            // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values and
            // refused by the control character check below.
            const unsigned char c = static_cast<unsigned char>(s_[p_++]);
            if (c == '"') return true;
            if (c < 0x20) return fail("control character in a string");
            if (c != '\\') {
                out += char(c);
                continue;
            }
            // A backslash as the very last character leaves the loop and is reported as an
            // unterminated string.
            if (p_ >= s_.size()) break;
            const char e = s_[p_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Checked once here, so the four reads below stay inside the text.
                if (p_ + 4 > s_.size()) return fail("short \\u escape");
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    const char h = s_[p_++];
                    // Each digit moves the earlier ones up by four bits: 0041 goes 0, 0, 4, 0x41
                    // and gives "A".
                    code <<= 4;
                    if (h >= '0' && h <= '9') code |= unsigned(h - '0');
                    else if (h >= 'a' && h <= 'f') code |= unsigned(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') code |= unsigned(h - 'A' + 10);
                    else return fail("bad \\u escape");
                }
                if (code < 0x80) {
                    out += char(code);
                } else {
                    out += '?';  // enough for these checks
                }
                break;
            }
            default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    bool array(Value& v, int depth) {
        v.kind = Value::Array;
        ++p_;
        ws();
        // The empty array is handled before the loop, so inside the loop a value must follow every
        // comma.
        if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            ws();
            Value item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            ws();
            if (p_ >= s_.size()) return fail("unterminated array");
            if (s_[p_] == ']') {
                ++p_;
                return true;
            }
            if (s_[p_++] != ',') return fail("expected , or ]");
        }
    }
    bool object(Value& v, int depth) {
        v.kind = Value::Object;
        ++p_;
        ws();
        if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            ws();
            if (p_ >= s_.size() || s_[p_] != '"') return fail("expected a key");
            std::string key;
            if (!string(key)) return false;
            ws();
            if (p_ >= s_.size() || s_[p_++] != ':') return fail("expected :");
            ws();
            Value item;
            if (!value(item, depth + 1)) return false;
            // Key and value are added only once both have parsed, which keeps the two lists in
            // step even when a member fails.
            v.keys.push_back(std::move(key));
            v.values.push_back(std::move(item));
            ws();
            if (p_ >= s_.size()) return fail("unterminated object");
            if (s_[p_] == '}') {
                ++p_;
                return true;
            }
            if (s_[p_++] != ',') return fail("expected , or }");
        }
    }
};

// The value of text, or an empty optional-like pair (ok false, why set).
inline bool parse(const std::string& text, Value& out, std::string* why = nullptr) {
    // On failure out may hold the part read so far, so it is of use only when the result is true.
    Parser p(text);
    const bool ok = p.parse(out);
    if (!ok && why) *why = p.error();
    return ok;
}

}  // namespace json
