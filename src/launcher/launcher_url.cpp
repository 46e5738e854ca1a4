/*
 * Hands an accepted URL to a spawned opener as one argument and keeps the child's pid, so the
 * caller does not wait for the browser. A later reap call polls those pids without blocking and
 * forgets the ended ones, which would otherwise stay zombies. The pid list and the program name
 * are globals without a lock, so calls must not overlap.
 */
#include "launcher/launcher_url.h"

#include <cstring>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {
std::vector<pid_t> g_openers;
std::string g_opener = "xdg-open";
}  // namespace

bool launcher_url_allowed(const char* url) {
    if (!url) return false;
    size_t skip = 0;
    if (strncasecmp(url, "https://", 8) == 0) skip = 8;
    else if (strncasecmp(url, "http://", 7) == 0) skip = 7;
    else return false;
    if (url[skip] == '\0' || url[skip] == '/') return false;
    for (const char* p = url; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool launcher_open_url(const char* url) {
    if (!launcher_url_allowed(url)) return false;
    std::string program = g_opener, arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    g_openers.push_back(pid);
    return true;
}

void launcher_url_reap() {
    for (size_t i = 0; i < g_openers.size();) {
        int status = 0;
        const pid_t r = waitpid(g_openers[i], &status, WNOHANG);
        // Zero means still running; an error also drops the pid, or it would be polled forever.
        if (r == g_openers[i] || r < 0) g_openers.erase(g_openers.begin() + static_cast<long>(i));
        else ++i;
    }
}

void launcher_url_set_opener(const char* program) { g_opener = program && program[0] ? program : "xdg-open"; }
