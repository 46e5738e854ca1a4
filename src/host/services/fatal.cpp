/*
 * Ends the process with status 1, after giving an installed handler the text before it is printed.
 */
#include "host/services/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace {
CrashFatalHandler g_handler = nullptr;
}

void crash_set_fatal_handler(CrashFatalHandler handler) { g_handler = handler; }

void crash_fatal_halt(const char* text) {
    const char* t = text ? text : "";
    if (g_handler) g_handler(t);
    std::fprintf(stderr, "FATAL: %s\n", t);
    std::fflush(stderr);
    std::exit(1);
}
