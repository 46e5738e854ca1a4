// A reply under construction in a heap buffer of a fixed size: entries are
// appended whole or not at all below the entry limit, the closing text uses
// the room kept above it, so a long reply is cut between entries and is
// always one JSON object.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

class DbgText {
public:
    // size: the room for entries; tail: the room kept for the closing text.
    explicit DbgText(size_t size, size_t tail = 256) : limit_(size) {
        data_ = static_cast<char*>(std::malloc(size + tail));
        capacity_ = data_ ? size + tail : 0;
        if (data_) data_[0] = '\0';
    }
    ~DbgText() { std::free(data_); }
    DbgText(const DbgText&) = delete;
    DbgText& operator=(const DbgText&) = delete;

    bool ok() const { return data_ != nullptr; }
    const char* text() const { return data_ ? data_ : ""; }
    size_t length() const { return length_; }

    // An entry: appended only when it fits below the entry limit.
    bool add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, fmt);
        const bool r = append(limit_, fmt, args);
        va_end(args);
        return r;
    }
    // Closing text: may use the kept room.
    bool close(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, fmt);
        const bool r = append(capacity_, fmt, args);
        va_end(args);
        return r;
    }

private:
    bool append(size_t bound, const char* fmt, va_list args) {
        if (!data_ || length_ >= bound) return false;
        const int n = std::vsnprintf(data_ + length_, bound - length_, fmt, args);
        if (n < 0 || size_t(n) >= bound - length_) {
            data_[length_] = '\0';
            return false;
        }
        length_ += size_t(n);
        return true;
    }

    char* data_ = nullptr;
    size_t length_ = 0, capacity_ = 0, limit_ = 0;
};
