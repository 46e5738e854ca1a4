/*
 * Filters repeated stderr lines through a mutex-guarded set of those already told.
 */
#include "platform/tell_once.h"

#include <cstdio>
#include <mutex>
#include <set>

bool platform_tell_once(const std::string& line) {
    static std::mutex lock;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!told.insert(line).second) return false;
    }
    // The lock is already released, so a slow stderr delays no other thread's lookup.
    std::fprintf(stderr, "kelvane: %s\n", line.c_str());
    return true;
}
