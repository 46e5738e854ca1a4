// The overlay last-message text: loader, scan and switch messages of the
// native overlay side are not printed; each replaces one 256-byte buffer
// that the debug commands and the run report read.
#pragma once

#include <cstddef>

constexpr size_t kOverlayMessageBytes = 256;

// printf-style; the text is truncated to the buffer.
void overlay_message_set(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The last message ("" before any). The buffer is replaced in place, so a
// reader on another thread may see a torn text, never an unterminated one.
const char* overlay_last_message();
