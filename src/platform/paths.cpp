/*
 * Reads the /proc/self/exe link on first use and keeps the path, and the directory cut from it, in
 * function statics for later calls.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <climits>
#include <vector>

const std::string& platform_exe_path() {
    static const std::string path = [] {
        std::vector<char> buf(PATH_MAX);
        for (;;) {
            ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
            if (n < 0) return std::string();
            // readlink cuts silently, so a full buffer may hold a shortened path and is doubled.
            if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
            buf.resize(buf.size() * 2);
        }
    }();
    return path;
}

const std::string& platform_exe_dir() {
    static const std::string dir = [] {
        const std::string& p = platform_exe_path();
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) return std::string(".");
        // "/opt/app" gives "/opt", and "/app" gives "/" rather than an empty string.
        return slash == 0 ? std::string("/") : p.substr(0, slash);
    }();
    return dir;
}
