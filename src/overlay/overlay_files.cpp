/*
 * Decides whether an overlay library and the folders above it qualify, and only then hands the
 * library to the dynamic loader. overlay_module_open drives most of it: it checks the folder chain
 * from the cache root down, opens the file once, asks /proc where that descriptor lies, reads the
 * exported names from the ELF tables and has dlopen load the same descriptor. Failures come back
 * as false with a reason string, which the two warn functions can turn into the last-message text
 * and a stderr line. An OverlayModule owns its handle and descriptor until overlay_module_close
 * gives them up.
 */
#include "overlay/overlay_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "overlay/overlay_message.h"
#include "platform/file_read.h"

namespace {

// Larger than any library the compile step makes; a bigger file is not one.
constexpr uint64_t kMaxLibraryBytes = 512ull << 20;
// Applies to the symbol table and to its string table, and is tested before any buffer is sized
// from numbers in the file.
constexpr uint64_t kMaxSymbolTableBytes = 64ull << 20;

// The size test keeps "/" itself, while "/a//" becomes "/a"; an empty string stays empty.
std::string trim_slashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Compares whole components between slashes, so "/a/../b" is caught and "/a/..b" is not.
bool has_dot_dot(const std::string& path) {
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (path.compare(at, end - at, "..") == 0 && end - at == 2) return true;
        at = end + 1;
    }
    return false;
}

// The folders from root down to dir, root first; empty when dir is not root
// or below it (compared as text, without "..").
std::vector<std::string> chain_of(const std::string& root_in, const std::string& dir_in) {
    const std::string root = trim_slashes(root_in);
    const std::string dir = trim_slashes(dir_in);
    std::vector<std::string> out;
    if (root.empty() || has_dot_dot(dir)) return out;
    // The character after the prefix must be a slash, otherwise root "/c/ov" would also accept
    // "/c/ov2". Indexing there is valid because a dir that differs from root yet starts with it is
    // longer.
    if (dir != root && (dir.compare(0, root.size(), root) != 0 || dir[root.size()] != '/')) return out;
    out.push_back(root);
    size_t at = root.size();
    while (at < dir.size()) {
        size_t next = dir.find('/', at + 1);
        if (next == std::string::npos) next = dir.size();
        // Empty components add no entry: root "/c" with dir "/c//a/b" gives "/c", "/c//a" and
        // "/c//a/b".
        if (next > at + 1) out.push_back(dir.substr(0, next));
        at = next;
    }
    return out;
}

template <typename T>
bool read_at(int fd, uint64_t size, uint64_t offset, T* out) {
    // Subtracting instead of adding keeps a huge offset from wrapping past the test; size - offset
    // is reached only when offset is not larger than size.
    if (offset > size || sizeof(T) > size - offset) return false;
    return platform_pread_all(fd, out, sizeof(T), offset) == static_cast<int64_t>(sizeof(T));
}

}  // namespace

std::string overlay_dir_problem(const std::string& dir) {
    struct stat st {};
    // lstat examines the link itself; stat would follow it and the symbolic link test below could
    // never match.
    if (::lstat(dir.c_str(), &st) != 0)
        return dir + (errno == ENOENT ? ": does not exist" : ": cannot be examined (" + std::string(std::strerror(errno)) + ")");
    if (S_ISLNK(st.st_mode)) return dir + ": a symbolic link";
    if (!S_ISDIR(st.st_mode)) return dir + ": not a folder";
    if (st.st_uid != ::geteuid()) return dir + ": owned by another user (uid " + std::to_string(st.st_uid) + ")";
    // Mode 0755 passes, while 0775 fails on the group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return dir + ": writable by group or others";
    return {};
}

bool overlay_dir_chain_ok(const std::string& root, const std::string& dir, bool need_all, std::string* why) {
    const std::vector<std::string> chain = chain_of(root, dir);
    if (chain.empty()) {
        if (why) *why = dir + ": not inside the overlay cache " + root;
        return false;
    }
    for (const std::string& d : chain) {
        struct stat st {};
        // Without need_all, the first missing folder ends the walk with success, since nothing can
        // exist below it. Other lstat errors fall through to overlay_dir_problem, which reports
        // them.
        if (!need_all && ::lstat(d.c_str(), &st) != 0 && errno == ENOENT) return true;
        const std::string problem = overlay_dir_problem(d);
        if (!problem.empty()) {
            if (why) *why = problem;
            return false;
        }
    }
    return true;
}

bool overlay_make_private_dir(const std::string& root, const std::string& dir, std::string* why) {
    const std::vector<std::string> chain = chain_of(root, dir);
    if (chain.empty()) {
        if (why) *why = dir + ": not inside the overlay cache " + root;
        return false;
    }
    // The order is root first, so each parent exists and has passed its check before a folder is
    // made inside it. The root's own parent is not created here.
    for (const std::string& d : chain) {
        // A name that already exists is no error yet; it may be a file or a link, which the check
        // after it finds out.
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
            if (why) *why = d + ": cannot be created (" + std::strerror(errno) + ")";
            return false;
        }
        const std::string problem = overlay_dir_problem(d);
        if (!problem.empty()) {
            if (why) *why = problem;
            return false;
        }
    }
    return true;
}

namespace {
// True the first time a path is named in this process.
bool first_warning(const std::string& path) {
    static std::mutex lock;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> hold(lock);
    // insert tells whether the path was new, so the test and the mark are one step under the lock
    // and two threads cannot both get true for one path.
    return warned.insert(path).second;
}
}  // namespace

void overlay_warn_refused(const std::string& path, const std::string& why) {
    // Set on each call; only the stderr line is limited to once per path.
    overlay_message_set("refused %s", why.c_str());
    if (first_warning(path)) std::fprintf(stderr, "kelvane: WARNING: overlay cache: refusing %s\n", why.c_str());
}

void overlay_warn_rejected(const std::string& path, const char* format, ...) {
    // Longer than the last-message text, which keeps what fits: the line
    // names the whole path.
    char text[2048];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 2047 characters and its terminator, and n is then the uncut
    // length. Only a negative n is an error, so a cut message still goes out.
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    overlay_message_set("%s", text);
    if (first_warning(path)) std::fprintf(stderr, "kelvane: WARNING: overlay cache: %s\n", text);
}

// Walks the section headers to the first SHT_DYNSYM section and reads it with the string table
// that its sh_link names. An ELF file without such a section also returns true, with has_table
// left false; that is how a missing table differs from a table without matching names.
bool overlay_read_exports(int fd, uint64_t size, OverlayExports* out, std::string* why) {
    *out = OverlayExports{};
    Elf64_Ehdr eh{};
    if (!read_at(fd, size, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_X86_64) {
        if (why) *why = "not an x86-64 ELF shared object";
        return false;
    }
    if (eh.e_shoff == 0 || eh.e_shnum == 0) return true;  // no sections: no table
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) {
        if (why) *why = "unexpected section header size";
        return false;
    }
    auto section = [&](uint32_t index, Elf64_Shdr* sh) {
        // The index needs its own test because sh_link is a number taken from the file, not a loop
        // counter.
        return index < eh.e_shnum && read_at(fd, size, eh.e_shoff + uint64_t{index} * sizeof(Elf64_Shdr), sh);
    };
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sym{};
        if (!section(i, &sym)) {
            if (why) *why = "truncated section headers";
            return false;
        }
        if (sym.sh_type != SHT_DYNSYM) continue;
        Elf64_Shdr str{};
        // Both tables must stay under the cap and end inside the file before memory is allocated
        // for them.
        if (!section(sym.sh_link, &str) || str.sh_type != SHT_STRTAB || sym.sh_size > kMaxSymbolTableBytes ||
            str.sh_size > kMaxSymbolTableBytes || sym.sh_offset > size || sym.sh_size > size - sym.sh_offset ||
            str.sh_offset > size || str.sh_size > size - str.sh_offset) {
            if (why) *why = "damaged dynamic symbol table";
            return false;
        }
        // The extra zero byte ends a name that runs up to the end of the string table, so strncmp
        // and strlen stay inside the buffer.
        std::vector<char> names(str.sh_size + 1, 0);
        // The division drops a partial entry at the end: with 24-byte symbols, 100 bytes give 4.
        std::vector<Elf64_Sym> syms(sym.sh_size / sizeof(Elf64_Sym));
        if (platform_pread_all(fd, names.data(), str.sh_size, str.sh_offset) != static_cast<int64_t>(str.sh_size) ||
            platform_pread_all(fd, syms.data(), syms.size() * sizeof(Elf64_Sym), sym.sh_offset) !=
                static_cast<int64_t>(syms.size() * sizeof(Elf64_Sym))) {
            if (why) *why = "unreadable dynamic symbol table";
            return false;
        }
        out->has_table = true;
        for (const Elf64_Sym& s : syms) {
            // SHN_UNDEF marks names the library imports rather than defines. The st_name test
            // keeps the name pointer inside the string table.
            if (s.st_shndx == SHN_UNDEF || s.st_name >= str.sh_size) continue;
            const unsigned bind = ELF64_ST_BIND(s.st_info);
            if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
            const char* name = names.data() + s.st_name;
            // 13 is the 5 characters of "func_" plus 8 more, as in "func_80012345"; what those 8
            // characters are is not checked here.
            if (std::strncmp(name, "func_", 5) == 0 && std::strlen(name) == 13) out->function_names.emplace_back(name);
        }
        return true;
    }
    return true;
}

std::string overlay_canonical(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out(real);
    std::free(real);
    return out;
}

// The path needs at least one character after the slash: root "/c" accepts "/c/a" but neither "/c"
// nor "/c/".
bool overlay_path_inside(const std::string& root_in, const std::string& path) {
    const std::string root = trim_slashes(root_in);
    return !root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
           (path[root.size()] == '/' || root == "/");
}

bool overlay_module_open(const std::string& root, const std::string& path, OverlayModule* out, std::string* why,
                         bool* refused) {
    *out = OverlayModule{};
    // Starts as true so that each early return below counts as a refusal, until the checks on the
    // file's place are done.
    if (refused) *refused = true;
    const size_t slash = path.rfind('/');
    std::string problem;
    if (path.empty() || path[0] != '/' || has_dot_dot(path) || slash == std::string::npos) {
        if (why) *why = path + ": not an absolute path without \"..\"";
        return false;
    }
    // need_all is set because the folder holding the library has to exist.
    if (!overlay_dir_chain_ok(root, path.substr(0, slash), true, &problem)) {
        if (why) *why = problem;
        return false;
    }
    uint64_t size = 0;
    PlatformFd fd(platform_open_private_regular(path, kMaxLibraryBytes, &size, &problem));
    if (!fd) {
        if (why) *why = problem;
        return false;
    }
    // What is open is checked, not the name: the descriptor's own path must
    // lie inside the cache.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    char real[PATH_MAX + 1];
    const ssize_t n = ::readlink(proc.c_str(), real, PATH_MAX);
    const std::string canonical_root = overlay_canonical(root);
    // readlink writes no terminator, so the string is built from n. The root is made canonical
    // first because the descriptor's link shows resolved names; a root reached through a link
    // would not match as text.
    if (n <= 0 || canonical_root.empty() || !overlay_path_inside(canonical_root, std::string(real, n))) {
        if (why) *why = path + ": does not lie inside the overlay cache " + root;
        return false;
    }
    // From here on a failure concerns what the file holds, not where it lies or who may change it.
    if (refused) *refused = false;
    if (!overlay_read_exports(fd.get(), size, &out->exports, &problem)) {
        if (why) *why = path + ": " + problem;
        return false;
    }
    // RTLD_NOW makes an unresolved function fail here instead of at its first call, and RTLD_LOCAL
    // keeps the library's names from resolving symbols in libraries loaded later.
    void* handle = ::dlopen(proc.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        if (why) *why = e ? e : "dlopen failed";
        return false;
    }
    out->handle = handle;
    out->fd = fd.release();  // kept open with the library
    return true;
}

// The module is reset at the end, so closing it a second time, or closing an empty one, does
// nothing.
void overlay_module_close(OverlayModule* module) {
    bool still_loaded = false;
    if (module->handle) {
        ::dlclose(module->handle);
        // Loaded again through another handle (a registration beside a
        // warm-up load): the loader may still find it under this
        // descriptor's name, so the descriptor stays open for good.
        if (module->fd >= 0) {
            const std::string name = "/proc/self/fd/" + std::to_string(module->fd);
            // RTLD_NOLOAD yields a handle only when the library is still loaded. That handle
            // counts as one more reference, which the dlclose below returns.
            if (void* again = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD)) {
                ::dlclose(again);
                still_loaded = true;
            }
        }
    }
    if (module->fd >= 0 && !still_loaded) ::close(module->fd);
    *module = OverlayModule{};
}

// Takes the library's link map from its handle, then searches the loader's list for the program
// headers that belong to it. The three outputs are written only on success.
bool overlay_module_code(const OverlayModule& module, uintptr_t* base, uintptr_t* code_lo, uintptr_t* code_hi) {
    link_map* map = nullptr;
    if (!module.handle || ::dlinfo(module.handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
    // dl_iterate_phdr takes a plain function pointer, so the lambda cannot capture and its input
    // and results travel through this struct.
    struct Found {
        const link_map* map;
        uintptr_t base, lo, hi;
    } found{map, 0, 0, 0};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* f = static_cast<Found*>(data);
            // Load address and name must both match. Returning 0 goes on to the next object, and
            // the 1 further down stops the search.
            if (info->dlpi_addr != f->map->l_addr || !info->dlpi_name || !f->map->l_name ||
                std::strcmp(info->dlpi_name, f->map->l_name) != 0)
                return 0;
            uintptr_t lowest = UINTPTR_MAX;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                lowest = std::min(lowest, start);
                // A nonzero hi means a range was found, so only the first executable segment
                // counts. Loaded at 0x10000 with segments at 0 and, executable, at 0x1000 with
                // size 0x500, the result is base 0x10000 and code 0x11000 to 0x11500.
                if ((ph.p_flags & PF_X) && !f->hi) {
                    f->lo = start;
                    f->hi = start + ph.p_memsz;
                }
            }
            f->base = lowest;
            return 1;
        },
        &found);
    // hi is still 0 when no object matched or when the matching one has no executable segment.
    if (!found.hi || found.base == UINTPTR_MAX) return false;
    *base = found.base;
    *code_lo = found.lo;
    *code_hi = found.hi;
    return true;
}

// The handle test matters because glibc takes a null handle as RTLD_DEFAULT and would search the
// whole process.
void* overlay_module_symbol(const OverlayModule& module, const char* name) {
    return module.handle ? ::dlsym(module.handle, name) : nullptr;
}
