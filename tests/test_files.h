// Whole-file reads and writes and a substring test, for the tests that run
// the program and look at what it printed and left behind.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "deadline.h"

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes `text` as the whole file, making its folder first.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The file's lines, without their ends; empty when it cannot be read.
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A text file's lines joined with one blank each: its prose as one line,
// for finding a sentence whatever its line breaks.
inline std::string read_prose(const std::filesystem::path& p) {
    std::string out;
    for (const std::string& line : read_lines(p)) out += (out.empty() ? "" : " ") + line;
    return out;
}

// Whether the process pid has ended (gone, or a zombie nobody reaps).
inline bool process_ended(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
}

// The same, waited for with the event deadline.
inline bool process_ends(int pid) {
    const auto end = std::chrono::steady_clock::now() + kEventDeadline;
    for (;;) {
        if (process_ended(pid)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// What a file holds once it is `want`, or what it holds when `limit` has
// passed: for a file a detached child writes at its own pace (a sanitizer
// build on a busy machine meets the limit).
inline std::string wait_for_file_text(const std::filesystem::path& p, const std::string& want,
                                      std::chrono::seconds limit = kEventDeadline) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string text = read_file(p);
    while (text != want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = read_file(p);
    }
    return text;
}

// Puts the program and the BIOS into `dir` (and its bios/ folder) as a
// player's folder holds them: hard links where the file system allows (the
// program finds its own folder through the link), else copies.
inline void place_program_and_bios(const std::filesystem::path& dir, const std::filesystem::path& program,
                                   const std::filesystem::path& bios) {
    std::filesystem::create_directories(dir / "bios");
    for (const auto& [from, to] : {std::pair{program, dir / "psx-runtime"}, std::pair{bios, dir / "bios" / "openbios.bin"}}) {
        std::error_code ec;
        std::filesystem::create_hard_link(from, to, ec);
        if (ec) std::filesystem::copy_file(from, to);
    }
}

// Links the folders a copy of the demo's game.toml written into `dir` names
// relative to itself (the demo's files, the translations) from beside the
// build's own, `demo_toml`: the copy then reads wherever `dir` is.
inline void link_demo_files(const std::filesystem::path& dir, const std::filesystem::path& demo_toml) {
    for (const char* sub : {"demo", "translations"}) {
        std::error_code ec;
        std::filesystem::create_directory_symlink(demo_toml.parent_path() / sub, dir / sub, ec);
    }
}

// Binds a Unix socket at `p` (the socket itself is closed again: the name
// stays). A socket's address holds 107 bytes, less than a test folder's
// path may take, so the folder is named through its descriptor. False when
// the bind failed.
inline bool make_unix_socket(const std::filesystem::path& p) {
    const int dir = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const std::string name = "/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string();
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    bool bound = false;
    if (name.size() < sizeof at.sun_path) {
        std::strcpy(at.sun_path, name.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        if (fd >= 0) ::close(fd);
    }
    ::close(dir);
    return bound;
}

// Names that are there but are no regular file, as they may stand in a
// player's folder, with the reason the checked read gives for each. `make`
// is false when the name could not be made.
struct NotARegularFile {
    const char* name;
    bool (*make)(const std::filesystem::path&);
    const char* reason;
};
inline const NotARegularFile kNotRegularFiles[] = {
    {"fifo", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
     "not a regular file (a pipe (FIFO))"},
    {"folder", [](const std::filesystem::path& p) { return std::filesystem::create_directories(p); },
     "not a regular file (a directory)"},
    {"socket", make_unix_socket, "not a regular file (a socket)"},
    {"zero",
     [](const std::filesystem::path& p) {
         std::error_code ec;
         std::filesystem::create_symlink("/dev/zero", p, ec);
         return !ec;
     },
     "not a regular file (a character device)"},
    {"dangling",
     [](const std::filesystem::path& p) {
         std::error_code ec;
         std::filesystem::create_symlink("gone", p, ec);
         return !ec;
     },
     "cannot open (No such file or directory)"},
};

// A name a write is given where something stands that is no file to
// replace, as InTheWay::make_all makes them in a test's own folder: a FIFO,
// a socket, a directory and, where the test runs as root, a character and
// a block device node (never one under /dev); each also behind a link.
// `refusal` is what the writer says of it.
struct InTheWay {
    std::string label;                   // "a FIFO", "a link to a FIFO", ...
    std::filesystem::path path;          // the name a write is given
    std::filesystem::file_type type;     // what stands there (at the link's end)
    bool linked;
    std::string refusal;                 // "it is a FIFO, not a regular file, so it is left as it is"

    // Whether it still stands as it was made.
    bool still_there() const {
        std::error_code ec;
        const auto at = std::filesystem::symlink_status(path, ec).type();
        return (linked ? at == std::filesystem::file_type::symlink : at == type) &&
               std::filesystem::status(path, ec).type() == type;
    }

    // Every kind, at "<dir>/<short name>" and "<dir>/link-<short name>";
    // what could not be made is named in `not_made`, for the test to fail.
    static std::vector<InTheWay> make_all(const std::filesystem::path& dir, std::string* not_made) {
        namespace fs = std::filesystem;
        struct Kind {
            const char* name;
            const char* what;
            fs::file_type type;
            bool (*make)(const fs::path&);
        };
        static const Kind kinds[] = {
            {"fifo", "a FIFO", fs::file_type::fifo, [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
            {"sock", "a socket", fs::file_type::socket, make_unix_socket},
            {"dir", "a directory", fs::file_type::directory,
             [](const fs::path& p) { return fs::create_directory(p); }},
            // The numbers of the machine's full and loop devices; only the
            // node is made here, nothing opens it.
            {"chr", "a character device", fs::file_type::character,
             [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0; }},
            {"blk", "a block device", fs::file_type::block,
             [](const fs::path& p) { return ::mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }},
        };
        std::vector<InTheWay> out;
        for (const Kind& k : kinds) {
            const bool device = k.type == fs::file_type::character || k.type == fs::file_type::block;
            if (device && ::geteuid() != 0) continue;
            const fs::path at = dir / k.name;
            if (!k.make(at)) {
                *not_made += std::string(k.what) + " at " + at.string() + " (" + std::strerror(errno) + ") ";
                continue;
            }
            const std::string what = k.what;
            out.push_back({what, at, k.type, false, "it is " + what + ", not a regular file, so it is left as it is"});
            const fs::path link = dir / (std::string("link-") + k.name);
            fs::create_symlink(k.name, link);
            out.push_back({"a link to " + what, link, k.type, true,
                           "it is a link to " + what + ", not a regular file, so it is left as it is"});
        }
        return out;
    }
};
