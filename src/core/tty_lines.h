// Text from the guest's serial console, cut into lines for the host's
// standard output. LF, CR, CR LF and LF CR each end one line, so a status
// line a program rewrites in place with a bare CR shows as a line of its
// own; a run of text with no line end is handed on in pieces of
// kPieceBytes rather than held back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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
