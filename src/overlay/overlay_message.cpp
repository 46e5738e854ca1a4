/*
 * Formats on the caller's stack first and then copies over the one shared buffer, so a format that
 * fails leaves the previous message standing.
 */
#include "overlay/overlay_message.h"

#include <cstdarg>
#include <cstdio>

namespace {
char g_message[kOverlayMessageBytes];
}

void overlay_message_set(const char* format, ...) {
    char text[kOverlayMessageBytes];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    for (size_t i = 0; i < sizeof g_message; ++i) {
        g_message[i] = text[i];
        if (!text[i]) break;
    }
    // Keeps the last byte zero whatever the copy did.
    g_message[sizeof g_message - 1] = 0;
}

const char* overlay_last_message() { return g_message; }
