// How long a test waits for an event of a program or thread it watches (an
// output line, a file's change, a frame count, a child's end): what a
// sanitizer build on a busy 2-core machine meets. From this one place: the
// ctest TIMEOUT of each test program is a multiple of it (tests/CMakeLists.txt
// reads the number from this line), so a run that misses its event fails with
// its own output before ctest ends it.
#pragma once

#include <chrono>

#define KELVANE_TEST_EVENT_SECONDS 240

inline constexpr std::chrono::seconds kEventDeadline{KELVANE_TEST_EVENT_SECONDS};
// The same in milliseconds, for the calls that take them.
inline constexpr int kEventDeadlineMs = KELVANE_TEST_EVENT_SECONDS * 1000;
