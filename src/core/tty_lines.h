// Text from the guest's serial console, cut into lines for the host's
// standard output. LF, CR, CR LF and LF CR each end one line, so a status
// line a program rewrites in place with a bare CR shows as a line of its
// own; a run of text with no line end is handed on in pieces of
// kPieceBytes rather than held back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "host/services/utf8.h"

class TtyLines {
public:
    static constexpr size_t kPieceBytes = 256;

    // Takes one byte; true when it completed a line (or a piece of a long
    // one), which line() then holds, without its end, until the next call.
    bool put(uint8_t byte) {
        if (ready_) {
            n_ = 0;
            ready_ = false;
        }
        if (byte == '\r' || byte == '\n') {
            if (absorb_ == byte || absorb_ == kEither) {
                // The second byte of a CR LF or LF CR pair, or the end of a
                // line whose last piece was just handed on: nothing new.
                absorb_ = absorb_ == kEither ? other_end(byte) : 0;
                return false;
            }
            absorb_ = other_end(byte);
            ready_ = true;
            return true;
        }
        absorb_ = 0;
        text_[n_++] = static_cast<char>(byte);
        if (n_ < kPieceBytes) return false;
        absorb_ = kEither;
        ready_ = true;
        return true;
    }

    // Text taken since the last line end, as a line of its own (at the end
    // of a run); false when there is none.
    bool flush() {
        if (ready_ || n_ == 0) return false;
        absorb_ = 0;
        ready_ = true;
        return true;
    }

    std::string_view line() const { return {text_, ready_ ? n_ : 0}; }

private:
    static constexpr uint8_t kEither = 1;
    static uint8_t other_end(uint8_t byte) { return byte == '\r' ? '\n' : '\r'; }

    char text_[kPieceBytes] = {};
    size_t n_ = 0;
    bool ready_ = false;
    uint8_t absorb_ = 0;  // a line end that, coming next, ends no new line
};

// What of the console's lines reaches the host's standard output. Text goes
// as it stands (ASCII, and UTF-8 sequences that are whole and well formed);
// control characters and every other byte are written escaped ("\x1B",
// "\xFF"), so the guest can neither drive the terminal nor put raw bytes
// into a log. Lines beyond a burst and a rate measured on the guest's clock
// are left out, so a runaway guest cannot flood the output; the next line
// that goes out is led by one that says how much was left out.
class TtyOutput {
public:
    static constexpr size_t kBurstBytes = 64 * 1024;
    static constexpr uint64_t kBytesPerSecond = 16 * 1024;
    static constexpr uint64_t kClockHz = PSX_CPU_CLOCK_HZ;

    // The text to write for one line (its end included) at guest cycle
    // `cycles`; empty when it is left out.
    std::string show(std::string_view line, uint64_t cycles) {
        refill(cycles);
        std::string out;
        for (size_t i = 0; i < line.size();) {
            const auto b = static_cast<unsigned char>(line[i]);
            if ((b >= 0x20 && b < 0x7F) || b == '\t') {
                out += line[i++];
            } else if (const size_t n = utf8_text(line, i)) {
                out.append(line.substr(i, n));
                i += n;
            } else {
                char esc[5];
                std::snprintf(esc, sizeof esc, "\\x%02X", unsigned(b));
                out += esc;
                ++i;
            }
        }
        out += '\n';
        if (out.size() > budget_) {
            left_out_ += out.size();
            return {};
        }
        budget_ -= out.size();
        return left_out_ ? left_out_line() + out : out;
    }

    // The line that says what was left out, when anything was and has not
    // been said (at the end of a run).
    std::string flush() { return left_out_ ? left_out_line() : std::string(); }

private:
    // The length of the well-formed UTF-8 sequence of a printable character
    // at `at` (not a C1 control, a surrogate or an overlong form), else 0.
    static size_t utf8_text(std::string_view s, size_t at) {
        uint32_t cp = 0;
        const size_t n = utf8_decode(reinterpret_cast<const unsigned char*>(s.data()) + at, s.size() - at, &cp);
        return n >= 2 && cp >= 0xA0 ? n : 0;
    }

    void refill(uint64_t cycles) {
        // The clock may be set back (a state loaded): no refill then.
        if (cycles > cycles_) {
            const uint64_t add = (cycles - cycles_) / (kClockHz / kBytesPerSecond);
            budget_ = add >= kBurstBytes - budget_ ? kBurstBytes : budget_ + size_t(add);
        }
        cycles_ = cycles;
    }

    std::string left_out_line() {
        char text[160];
        std::snprintf(text, sizeof text,
                      "kelvane: guest console: %llu bytes left out (more than %llu KiB a second of the game's clock)\n",
                      static_cast<unsigned long long>(left_out_),
                      static_cast<unsigned long long>(kBytesPerSecond / 1024));
        left_out_ = 0;
        return text;
    }

    size_t budget_ = kBurstBytes;
    uint64_t cycles_ = 0;
    uint64_t left_out_ = 0;
};
