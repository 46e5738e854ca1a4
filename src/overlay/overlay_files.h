// How the overlay runtime touches the file system: folders of the cache
// that nobody else can change, libraries opened once and loaded from that
// same open file, and their exported names read from the file's own
// dynamic symbol table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Empty when `dir` is a directory (not a symbolic link) owned by the
// effective user and writable by nobody else; else why not ("... is a
// symbolic link", "... does not exist", ...).
std::string overlay_dir_problem(const std::string& dir);
// Every existing folder from `root` down to `dir` (which lies below root or
// is root) passes overlay_dir_problem; a missing folder is a problem only
// when `need_all` is set. False with the first problem in `why`.
bool overlay_dir_chain_ok(const std::string& root, const std::string& dir, bool need_all, std::string* why);
// Creates `dir` and its missing parents, each 0700, below an existing
// `root` (root too when it is missing); then checks the chain.
bool overlay_make_private_dir(const std::string& root, const std::string& dir, std::string* why);
// A refused folder or file: one "kelvane: WARNING: " line on stderr per path
// and process, and the last-message text.
void overlay_warn_refused(const std::string& path, const std::string& why);
// A library the loader rejects for what it holds (it cannot be loaded, or
// its exports do not fit): the loader's message (printf-style) as the
// last-message text and, once per path and process (a path warned of by
// overlay_warn_refused included), as a "kelvane: WARNING: overlay cache: "
// line on stderr. The file stays: the compile step owns it.
void overlay_warn_rejected(const std::string& path, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The exported names of a shared object.
struct OverlayExports {
    bool has_table = false;                 // a dynamic symbol table is present
    std::vector<std::string> function_names;  // defined names "func_" + 8 characters
};
// Reads the dynamic symbol table of the ELF object open on fd.
bool overlay_read_exports(int fd, uint64_t size, OverlayExports* out, std::string* why);

// One loaded library. The descriptor it was loaded from stays open while the
// library is loaded at all: the dynamic loader knows the library by that
// descriptor's name ("/proc/self/fd/N"), which therefore must never name
// another file meanwhile.
struct OverlayModule {
    void* handle = nullptr;
    int fd = -1;
    OverlayExports exports;
};
// Opens `path` as a private file (platform_open_private_regular) in a folder
// chain below `root` that passes overlay_dir_chain_ok, reads its exports
// and loads it from the open descriptor (dlopen, RTLD_NOW | RTLD_LOCAL).
// False with the reason in `why` (and `refused` set when a safety check, not
// the loader, said no).
bool overlay_module_open(const std::string& root, const std::string& path, OverlayModule* out, std::string* why,
                         bool* refused);
void overlay_module_close(OverlayModule* module);
void* overlay_module_symbol(const OverlayModule& module, const char* name);
// Where a loaded module's image begins and its executable code lies; false
// when the loader does not say.
bool overlay_module_code(const OverlayModule& module, uintptr_t* base, uintptr_t* code_lo, uintptr_t* code_hi);

// Canonical form of an existing path (links and ".." resolved); empty when it
// cannot be resolved.
std::string overlay_canonical(const std::string& path);
// `path` (canonical) lies strictly inside `root` (canonical).
bool overlay_path_inside(const std::string& root, const std::string& path);
