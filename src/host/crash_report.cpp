#include "host/crash_report.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/fallback.h"
#include "core/interp.h"
#include "core/interp_probe.h"
#include "core/memory.h"
#include "debug/dbg_rings.h"
#include "debug/services/dbg.h"
#include "host/crash_text.h"
#include "host/diag_rings.h"
#include "host/freeze_watchdog.h"
#include "host/machine.h"
#include "host/services/crash.h"
#include "host/services/diag.h"
#include "overlay/overlay_compile.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_message.h"
#include "overlay/overlay_runtime.h"
#include "platform/file_write.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "psx_runtime.h"

namespace {

constexpr size_t kReportSize = 8u << 20;
char g_report[kReportSize];
std::atomic<bool> g_in_report{false};
// The thread writing it (its kernel id), 0 when none.
std::atomic<long> g_report_writer{0};
// crash_write_report_for's body; take_over writes even while another
// writer holds the report.
void write_report(const char* reason, const ucontext_t* uc, const siginfo_t* info, bool take_over);
std::atomic<const char*> g_exit_origin{"unknown"};
bool g_installed = false;

// The newest jumps to addresses without compiled code that a report keeps.
constexpr uint64_t kUnknownDispatchTail = 50;

constexpr int kMaxModules = 256;
CrashModule g_modules[kMaxModules];
int g_module_count = 0;

struct ThreadStack {
    pthread_t thread;
    uintptr_t lo, hi;
};
constexpr int kMaxThreads = 8;
ThreadStack g_threads[kMaxThreads];
std::atomic<int> g_thread_count{0};

constexpr size_t kAltStackSize = 256 * 1024;

const char* const kBuild = "kelvane runtime (" __DATE__ " " __TIME__ ")";

int collect_module(dl_phdr_info* info, size_t, void*) {
    if (g_module_count >= kMaxModules) return 1;
    CrashModule m{};
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (start < lowest) lowest = start;
        if ((ph.p_flags & PF_X) && !m.exec_hi) {
            m.exec_lo = start;
            m.exec_hi = start + ph.p_memsz;
        }
    }
    if (!m.exec_hi || lowest == UINTPTR_MAX) return 0;
    m.base = lowest;
    const char* name = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : nullptr;
    if (!name && g_module_count == 0) name = platform_exe_path().c_str();
    std::snprintf(m.name, sizeof m.name, "%s", name ? name : "?");
    g_modules[g_module_count++] = m;
    return 0;
}

// Reads memory that may not be mapped without faulting: the kernel copies
// it or says it cannot.
bool safe_read(uintptr_t address, void* out, size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t n = syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL);
    return n == static_cast<ssize_t>(size);
}

// Seconds since the epoch as "%Y-%m-%dT%H:%M:%SZ" without the C library's
// time conversion (which may lock).
void utc_text(int64_t t, char out[24]) {
    int64_t days = t / 86400, rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    CrashText c{out, 24, 0};
    auto two = [&](int64_t v) {
        const char p[2] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
        c.raw(p, 2);
    };
    if (y < 0 || y > 9999) {
        out[0] = '\0';
        return;
    }
    two(y / 100);
    two(y % 100);
    c.str("-");
    two(m);
    c.str("-");
    two(d);
    c.str("T");
    two(rem / 3600);
    c.str(":");
    two(rem / 60 % 60);
    c.str(":");
    two(rem % 60);
    c.str("Z");
}

// A copy of the published context, read so that a stale pointer cannot
// fault the report.
const CpuContext* published_context() {
    static CpuContext copy;
    return crash_copy_context(&copy) ? &copy : nullptr;
}

void member(CrashText& t, const char* name) {
    t.str(",\n  \"");
    t.str(name);
    t.str("\": ");
}

void cpu_member(CrashText& t, const CpuContext* c) {
    member(t, "cpu");
    if (!c) {
        t.str("null");
        return;
    }
    crash_cpu_json(t, *c, false);
}

// Sent with kill(2) or its kin rather than raised by a faulting
// instruction: the kernel gives every fault a positive code.
bool sent_signal(const siginfo_t* info) { return info && info->si_code <= 0; }

void crash_object(CrashText& t, const ucontext_t* uc, const siginfo_t* info) {
    const greg_t* g = uc->uc_mcontext.gregs;
    const uintptr_t rip = static_cast<uintptr_t>(g[REG_RIP]);
    const uintptr_t rsp = static_cast<uintptr_t>(g[REG_RSP]);
    const int sig = info ? info->si_signo : 0;
    // A sent signal accessed nothing: its info holds the sender, not an
    // address, and the error code is not its own.
    const bool memory_fault = (sig == SIGSEGV || sig == SIGBUS) && !sent_signal(info);
    member(t, "seh");
    t.str("{\n    \"code\": \"");
    t.hex(static_cast<uint32_t>(sig), 8);
    t.str("\",\n    \"address\": ");
    t.qhex64(rip);
    t.str(",\n    \"access\": \"");
    if (sig == SIGSEGV && memory_fault) {
        const uint64_t err = static_cast<uint64_t>(g[REG_ERR]);
        t.str((err & 0x10) ? "execute" : (err & 0x2) ? "write" : "read");
    } else {
        t.str("?");
    }
    t.str("\",\n    \"fault_addr\": ");
    t.qhex64(memory_fault && info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    t.str(",\n    \"rip\": ");
    t.qhex64(rip);
    t.str(",\n    \"rsp\": ");
    t.qhex64(rsp);
    uintptr_t lo = 0, hi = 0;
    crash_thread_stack(&lo, &hi);
    t.str(",\n    \"stack_base\": ");
    t.qhex64(hi);
    t.str(",\n    \"stack_limit\": ");
    t.qhex64(lo);
    t.str(",\n    \"thread_id\": \"");
    t.dec(static_cast<uint64_t>(syscall(SYS_gettid)));
    t.str("\",\n    \"registers\": {\"rax\": ");
    t.qhex64(static_cast<uint64_t>(g[REG_RAX]));
    t.str(", \"rcx\": ");
    t.qhex64(static_cast<uint64_t>(g[REG_RCX]));
    t.str(", \"rdx\": ");
    t.qhex64(static_cast<uint64_t>(g[REG_RDX]));
    t.str(", \"r8\": ");
    t.qhex64(static_cast<uint64_t>(g[REG_R8]));
    t.str(", \"r9\": ");
    t.qhex64(static_cast<uint64_t>(g[REG_R9]));
    t.str("}");
    const CrashModule* m = crash_find_module(rip);
    t.str(",\n    \"module\": \"");
    if (m) t.escaped(m->name, 518);
    else t.str("?");
    t.str("\",\n    \"module_base\": ");
    t.qhex64(m ? m->base : 0);
    t.str(",\n    \"module_offset\": ");
    t.qhex64(m ? rip - m->base : rip);
    t.str(",\n    \"stack_scan\": [");
    int entries = 0;
    for (int i = 0; i < 512 && entries < 24; ++i) {
        uint64_t word = 0;
        if (!safe_read(rsp + 8u * static_cast<uintptr_t>(i), &word, 8)) break;
        if (word <= 0xFFFF) continue;
        const CrashModule* wm = crash_find_module(static_cast<uintptr_t>(word));
        if (!wm) continue;
        const char* base = wm->name;
        for (const char* p = wm->name; *p; ++p)
            if (*p == '/') base = p + 1;
        t.str(entries ? ",\n      {\"module\": \"" : "\n      {\"module\": \"");
        t.escaped(base, 518);
        t.str("\", \"offset\": ");
        t.qhex64(word - wm->base);
        t.str("}");
        ++entries;
    }
    t.str(entries ? "\n    ]\n  }" : "]\n  }");
}

void header(CrashText& t, const char* reason) {
    char stamp[24];
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    utc_text(now.tv_sec, stamp);
    t.str("{\n  \"reason\": \"");
    if (reason && reason[0]) t.escaped(reason, 382);
    else t.str("(unknown)");
    t.str("\"");
    member(t, "exit_origin");
    t.str("\"");
    t.escaped(crash_exit_origin(), 382);
    t.str("\"");
    const char* degraded = overlay_autocompile_degraded_reason();
    member(t, "autocompile_degraded");
    t.str(degraded ? "1" : "0");
    member(t, "autocompile_degraded_reason");
    t.str("\"");
    if (degraded) t.escaped(degraded, 600);
    t.str("\"");
    member(t, "build");
    t.str("\"");
    t.str(kBuild);
    t.str("\"");
    member(t, "timestamp");
    t.str("\"");
    t.str(stamp);
    t.str("\"");
    member(t, "frame");
    t.dec(__atomic_load_n(&host_frame_count, __ATOMIC_RELAXED));
    member(t, "dispatch_depth");
    t.sdec(dispatch_depth());
    member(t, "last_func_addr");
    t.qhex32(__atomic_load_n(&current_func, __ATOMIC_RELAXED));
    member(t, "last_store_pc");
    t.qhex32(__atomic_load_n(&last_store_pc, __ATOMIC_RELAXED));
    // The interpreter's last instruction it could not run after others of
    // its run had (that one ends the run with its own fatal text).
    const MidBlockAbort& m = g_interp.mid_block;
    member(t, "interp_unsupported");
    t.str("{\"midblock_count\": ");
    t.dec(__atomic_load_n(&g_interp.mid_block_aborts, __ATOMIC_RELAXED));
    t.str(", \"pc\": ");
    t.qhex32(m.abort_pc);
    t.str(", \"insn\": ");
    t.qhex32(m.abort_word);
    t.str(", \"reason\": \"");
    t.escaped(m.reason ? m.reason : "(none)", 64);
    t.str("\", \"block_entry\": ");
    t.qhex32(m.entry_pc);
    t.str(", \"entry_ra\": ");
    t.qhex32(m.ra);
    t.str(", \"entry_sp\": ");
    t.qhex32(m.sp);
    t.str(", \"insns_into_block\": ");
    t.dec(m.executed);
    t.str("}");
}

void overlay_loader(CrashText& t) {
    // Read without allocating or locking: the report may be written from a
    // signal handler.
    int active = 0, valid = 0, regions = 0, lazy = 0;
    uint32_t last_crc = 0;
    overlay_loader_summary(&active, &valid, &regions, nullptr, 0, nullptr, 0, nullptr, nullptr, &last_crc, &lazy);
    uint32_t loads = 0, invalidations = 0, revalidations = 0;
    uint64_t native = 0, interp = 0, stale = 0;
    overlay_loader_counts(&loads, &invalidations, nullptr, &native, &interp, &stale, nullptr, nullptr, nullptr,
                          nullptr, &revalidations);
    const int freeze = overlay_load_freeze_get();
    member(t, "overlay_loader");
    t.str("{\n    \"inprogress\": ");
    t.qhex32(overlay_native_in_progress());
    t.str(",\n    \"native_library\": \"");
    if (const char* library = overlay_native_library()) t.escaped(library, 1024);
    t.str("\"");
    t.str(",\n    \"load_freeze\": ");
    t.sdec(freeze);
    t.str(",\n    \"resimulating\": 0,\n    \"loads_allowed\": ");
    t.dec(freeze ? 0 : 1);
    t.str(",\n    \"active\": ");
    t.sdec(active);
    t.str(",\n    \"valid_count\": ");
    t.sdec(valid);
    t.str(",\n    \"regions_checked\": ");
    t.sdec(regions);
    t.str(",\n    \"registered\": ");
    t.sdec(overlay_valid_region_count());
    t.str(",\n    \"last_crc\": ");
    t.qhex32(last_crc);
    t.str(",\n    \"last_file_found\": ");
    t.sdec(lazy);
    t.str(",\n    \"loads\": ");
    t.dec(loads);
    t.str(",\n    \"invalidations\": ");
    t.dec(invalidations);
    t.str(",\n    \"revalidations\": ");
    t.dec(revalidations);
    t.str(",\n    \"stale_blocked\": ");
    t.dec(stale);
    t.str(",\n    \"disp_native\": ");
    t.dec(native);
    t.str(",\n    \"disp_interp\": ");
    t.dec(interp);
    t.str(",\n    \"candidates\": ");
    t.sdec(overlay_candidate_count());
    // The background compile runs and what they published.
    const OverlayCompileCounts ac = overlay_autocompile_counts();
    t.str(",\n    \"autocompile\": {\"configured\": ");
    t.sdec(overlay_autocompile_configured());
    t.str(", \"state\": ");
    t.sdec(ac.state);
    t.str(", \"runs\": ");
    t.dec(ac.runs);
    t.str(", \"fails\": ");
    t.dec(ac.fails);
    t.str(", \"published\": ");
    t.dec(ac.published);
    t.str(", \"registered\": ");
    t.dec(ac.registered);
    t.str(", \"last_exit\": ");
    t.sdec(ac.last_exit);
    t.str("}");
    t.str(",\n    \"last_message\": \"");
    t.escaped(overlay_last_message(), kOverlayMessageBytes, true);
    t.str("\"\n  }");
}

void recent_functions(CrashText& t) {
    member(t, "recursion_func");
    t.qhex32(interp_recursion_func());
    uint64_t total = 0;
    const RecentEntry* ring = dispatch_recent_entries(&total);
    const uint64_t count = ring ? (total < 64 ? total : 64) : 0;
    member(t, "recent_fn");
    t.str("{\"total\": ");
    t.dec(ring ? total : 0);
    t.str(", \"count\": ");
    t.dec(count);
    t.str(", \"addrs\": [");
    for (uint64_t k = 0; k < count; ++k) {
        if (k) t.str(", ");
        t.qhex32(ring[(total - count + k) % kRecentEntries].pc);
    }
    t.str("]}");
}

void stack_profile(CrashText& t) {
    char profile[24576];
    const size_t n = diag_mem_samples_json(profile, sizeof profile);
    if (n == 0) return;
    member(t, "stack_profile");
    t.raw(profile, n);
}

// The interpreter's hot-address histories (members of their own, each
// with its trailing separator), the stack profile, the boundary-probe
// record and the host-stack profile, each only when its producer writes
// something. Their writers
// format by hand: this may run in a signal handler.
void embedded_sub_reports(CrashText& t) {
    static char hot[8192];
    static char xprobe[1u << 20];
    size_t n = interp_hot_pc_json(hot, sizeof hot);
    // The report's members are separated before the next one begins.
    if (n >= 2 && hot[n - 2] == ',' && hot[n - 1] == '\n') n -= 2;
    if (n > 0 && n < sizeof hot) {
        t.str(",\n");
        t.raw(hot, n);
    }
    stack_profile(t);
    n = interp_xprobe_json(xprobe, sizeof xprobe);
    if (n > 0 && n < sizeof xprobe) {
        member(t, "xprobe");
        t.raw(xprobe, n);
    }
    static char ce[49152];
    n = dbg_stack_profile_json(ce, sizeof ce);
    if (n > 0 && n < sizeof ce) {
        member(t, "ce_profile");
        t.raw(ce, n);
    }
}

void tails(CrashText& t) {
    const uint64_t total = dbg_dispatch_tail_total();
    uint64_t count = total < 65536 ? total : 65536;
    if (count > 256) count = 256;
    member(t, "dispatch_tail");
    t.str("{\"total\": ");
    t.dec(total);
    t.str(", \"count\": ");
    t.dec(count);
    t.str(", \"addrs\": [");
    for (uint64_t k = 0; k < count; ++k) {
        if (k) t.str(", ");
        t.qhex32(dbg_dispatch_tail_at(total - count + k));
    }
    t.str("]}");
    // The debug interface's rings: jumps to addresses without compiled code,
    // and the dirty block, which nothing records in this build.
    const uint64_t misses = dbg_unknown_dispatch_total();
    uint64_t shown = misses < kUnknownDispatchRecords ? misses : kUnknownDispatchRecords;
    if (shown > kUnknownDispatchTail) shown = kUnknownDispatchTail;
    member(t, "unknown_dispatch_tail");
    t.str("{\"total\": ");
    t.dec(misses);
    t.str(", \"count\": ");
    t.dec(shown);
    t.str(", \"entries\": [");
    for (uint64_t k = 0; k < shown; ++k) {
        const UnknownDispatchRecord r = dbg_unknown_dispatch_at(misses - shown + k);
        t.str(k ? ", {\"seq\": " : "{\"seq\": ");
        t.dec(r.seq);
        const struct {
            const char* key;
            uint32_t value;
        } words[] = {{", \"addr\": ", r.addr}, {", \"phys\": ", r.phys}, {", \"ra\": ", r.ra},
                     {", \"a0\": ", r.a0},     {", \"a1\": ", r.a1}};
        for (const auto& w : words) {
            t.str(w.key);
            t.qhex32(w.value);
        }
        t.str(", \"frame\": ");
        t.dec(r.frame);
        t.str("}");
    }
    t.str("]}");
    member(t, "dirty_block_tail");
    t.str("{\"total\": 0, \"count\": 0, \"entries\": []}");
    t.str("\n}\n");
}

std::atomic<bool> g_in_crash_signal{false};

// The one line a fatal signal leaves on stderr: the signal, the report's
// file and, when a native overlay function faulted, its library (the file
// to remove when every start ends the same way). A signal another process
// sent names its sender instead: no library is to blame for it. write(2)
// only.
void say_fatal_signal(int sig, const siginfo_t* info) {
    static char line[2560];
    static char cwd[1024];
    CrashText t{line, sizeof line, 0};
    t.str("kelvane: fatal signal ");
    t.str(crash_signal_name(sig));
    t.str(" (");
    t.dec(static_cast<uint64_t>(sig));
    t.str(")");
    // An abort or a raise is sent by the program itself; another sender is
    // named where its number is known.
    const bool sent = sent_signal(info) && !(info->si_pid == syscall(SYS_getpid));
    if (sent && (info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE)) {
        t.str(" sent by process ");
        t.dec(static_cast<uint64_t>(info->si_pid));
    }
    const char* library = sent ? nullptr : overlay_native_library();
    if (library) {
        t.str(" while the overlay library ");
        t.str(library);
        t.str(" ran natively");
    }
    t.str("; crash report: ");
    if (kCrashReportPath[0] != '/' && syscall(SYS_getcwd, cwd, sizeof cwd) > 0) {
        t.str(cwd);
        t.str("/");
    }
    t.str(kCrashReportPath);
    if (library) t.str("; removing that library has its overlay compiled again");
    t.str("\n");
    crash_text_to_stderr(t);
}

void on_crash_signal(int sig, siginfo_t* info, void* context) {
    if (g_in_crash_signal.exchange(true)) {
        // A fault while reporting a fault: end the process the default way,
        // its children first.
        platform_kill_child_groups();
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    static char name[64];
    const char* reason = "seh";
    if (sig == SIGABRT) {
        CrashText n{name, sizeof name, 0};
        n.str("signal_");
        n.dec(static_cast<uint64_t>(sig));
        reason = name;
    }
    const ucontext_t* uc = sig == SIGABRT ? nullptr : static_cast<const ucontext_t*>(context);
    crash_write_report_for(reason, uc, info);
    crash_record_reason(reason);
    say_fatal_signal(sig, info);
    crash_freeze_dump_fatal();
    // No child the program started outlives it.
    platform_kill_child_groups();
    signal(sig, SIG_DFL);
    // A fault returns to the faulting instruction and ends the process
    // there; an abort is raised again, and so is a trap (it returns past
    // the trapping instruction) and a fault signal another process sent
    // (no instruction faults again).
    if (sig == SIGABRT || sig == SIGTRAP || sent_signal(info)) raise(sig);
}

std::atomic<int> g_exit_signal{0};

// "signal_<n>" in a buffer of its own (written from a signal handler).
const char* exit_signal_reason(int sig) {
    static char name[64];
    CrashText n{name, sizeof name, 0};
    n.str("signal_");
    n.dec(static_cast<uint64_t>(sig));
    return name;
}

void exit_hook() {
    if (crash_reason()) return;
    const int sig = g_exit_signal.load();
    crash_write_report_for(sig ? exit_signal_reason(sig) : "atexit", nullptr, nullptr);
}

void services_writer(const char* reason, const char*) { crash_write_report_for(reason, nullptr, nullptr); }

}  // namespace

bool crash_handling_signal() { return g_in_crash_signal.load(); }

bool crash_copy_context(CpuContext* out) {
    const CpuContext* c = machine_context();
    return c && safe_read(reinterpret_cast<uintptr_t>(c), out, sizeof *out);
}

void crash_set_exit_origin(const char* text) {
    if (text) g_exit_origin.store(text, std::memory_order_release);
}

const char* crash_exit_origin() { return g_exit_origin.load(std::memory_order_acquire); }

const char* crash_signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGUSR1: return "SIGUSR1";
        case SIGPIPE: return "SIGPIPE";
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        default: return "signal";
    }
}

namespace {
const char* exit_origin_of(int sig) {
    switch (sig) {
        case SIGINT: return "sigint";
        case SIGTERM: return "sigterm";
        case SIGHUP: return "sighup";
        case SIGUSR1: return "sigusr1";
        case SIGPIPE: return "sigpipe";
        default: return "signal";
    }
}

long this_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }
}  // namespace

void crash_note_exit_signal(int sig) {
    int none = 0;
    if (!g_exit_signal.compare_exchange_strong(none, sig)) return;
    crash_set_exit_origin(exit_origin_of(sig));
}

int crash_exit_signal() { return g_exit_signal.load(); }

namespace {
// How long an end at once waits for a write of the normal way out: a
// loaded machine's stack scan or sync may take seconds; a hung disk does
// not keep the program past this.
constexpr int kEndWaitMs = 20000;
std::atomic<int> g_whole_writes{0};
std::atomic<bool> g_ending_now{false};
}  // namespace

void crash_block_stop_signals(sigset_t* saved) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, saved);
}

CrashWholeWrite::CrashWholeWrite() {
    // Blocked before it counts: from here a stop signal is taken elsewhere,
    // or once the file is whole.
    crash_block_stop_signals(&saved_);
    g_whole_writes.fetch_add(1);
    allowed_ = !g_ending_now.load();
}

CrashWholeWrite::~CrashWholeWrite() {
    g_whole_writes.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void crash_report_on_exit_signal(int sig) {
    // Marked before the writes are looked at: a write either sees the end
    // and is not begun, or is seen here and waited for.
    g_ending_now.store(true);
    const timespec step{0, 5 * 1000 * 1000};
    for (int waited = 0; waited < kEndWaitMs && g_whole_writes.load() > 0; waited += 5) nanosleep(&step, nullptr);
    freeze_watchdog_end_writes();
    g_exit_signal.store(sig);
    crash_set_exit_origin(exit_origin_of(sig));
    if (crash_reason()) return;
    if (g_in_report.load() && g_report_writer.load() != this_thread_id()) {
        // The normal way out is writing its report: it is whole when that
        // ends, and is kept (past the wait the report is written here after
        // all).
        for (int waited = 0; waited < kEndWaitMs && g_in_report.load(); waited += 5) nanosleep(&step, nullptr);
        if (!g_in_report.load()) return;
    }
    write_report(exit_signal_reason(sig), nullptr, nullptr, true);
}

void crash_register_thread_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        const int i = g_thread_count.load();
        if (i < kMaxThreads) {
            g_threads[i] = {pthread_self(), reinterpret_cast<uintptr_t>(addr),
                            reinterpret_cast<uintptr_t>(addr) + size};
            g_thread_count.store(i + 1);
        }
    }
    pthread_attr_destroy(&attr);
}

bool crash_thread_stack(uintptr_t* lo, uintptr_t* hi) {
    const pthread_t self = pthread_self();
    const int n = g_thread_count.load();
    for (int i = 0; i < n; ++i) {
        if (pthread_equal(g_threads[i].thread, self)) {
            *lo = g_threads[i].lo;
            *hi = g_threads[i].hi;
            return true;
        }
    }
    return false;
}

void crash_thread_altstack() {
    // A stack set up already (the sanitizer runtime keeps its own, and
    // unmaps it when the thread ends) is kept.
    stack_t old{};
    if (sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE) && old.ss_size >= static_cast<size_t>(MINSIGSTKSZ)) return;
    void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = memory;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) munmap(memory, kAltStackSize);
}

const CrashModule* crash_find_module(uintptr_t address) {
    for (int i = 0; i < g_module_count; ++i)
        if (address >= g_modules[i].exec_lo && address < g_modules[i].exec_hi) return &g_modules[i];
    // Overlay libraries are loaded after the list was read; they are known
    // by their cache path (the loader knows them by a descriptor's name).
    static CrashModule late;
    uintptr_t base = 0;
    if (const char* library = overlay_library_at(address, &base)) {
        late = CrashModule{};
        late.base = base;
        CrashText name{late.name, sizeof late.name, 0};
        if (!name.str(library)) name.str("?");
        return &late;
    }
    return nullptr;
}

void crash_install_handlers() {
    if (g_installed) return;
    g_installed = true;
    g_module_count = 0;
    dl_iterate_phdr(collect_module, nullptr);
    crash_register_thread_stack();
    crash_thread_altstack();
    struct sigaction sa {};
    sa.sa_sigaction = on_crash_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) sigaction(sig, &sa, nullptr);
    crash_set_report_writer(services_writer);
    crash_set_fatal_dump(crash_freeze_dump_fatal);
    std::atexit(exit_hook);
}

int crash_append(char* buffer, size_t capacity, size_t* pos, const char* format, ...) {
    if (!buffer || !pos || *pos >= capacity) return 0;
    va_list args;
    va_start(args, format);
    const size_t room = capacity - *pos;
    const int n = std::vsnprintf(buffer + *pos, room, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        buffer[*pos] = '\0';
        return 0;
    }
    *pos += static_cast<size_t>(n);
    return 1;
}

size_t crash_peek_guest(uint32_t address, uint8_t* out, int length) {
    if (length <= 0 || !out) return 0;
    const uint32_t p = address & 0x1FFFFFFFu;
    const uint8_t* from = nullptr;
    size_t room = 0;
    if (p - 0x1F800000u <= 1023u) {
        if (!mem_scratchpad()) return 0;
        from = mem_scratchpad() + (p - 0x1F800000u);
        room = 1024 - (p - 0x1F800000u);
    } else if (p < 0x800000u) {
        if (!mem_ram()) return 0;
        const uint32_t offset = p & 0x1FFFFFu;
        from = mem_ram() + offset;
        room = 0x200000u - offset;
    } else {
        return 0;
    }
    const size_t n = static_cast<size_t>(length) < room ? static_cast<size_t>(length) : room;
    std::memcpy(out, from, n);
    return n;
}

size_t crash_native_stack_json(char* buffer, size_t capacity, size_t* pos, uintptr_t sp) {
    CrashText t{buffer, capacity, *pos};
    const CrashModule* main = g_module_count > 0 ? &g_modules[0] : nullptr;
    const uintptr_t base = main ? main->base : 0;
    const uintptr_t text_lo = main ? main->exec_lo : 0, text_hi = main ? main->exec_hi : 0;
    t.str("  \"native_stack\": {\"module_base\": ");
    t.qhex64(base);
    t.str(", \"text_lo_rva\": ");
    t.qhex64(text_lo - base);
    t.str(", \"text_hi_rva\": ");
    t.qhex64(text_hi - base);
    t.str(",\n    \"frames\": [");
    struct Bin {
        uint32_t rva, n;
    } histogram[24];
    int bins = 0;
    uint64_t total = 0, runs = 0;
    uint32_t run_rva = 0, run_n = 0;
    auto emit_run = [&] {
        if (!run_n || runs >= 256) return;
        t.str(runs ? ", {\"rva\": \"0x" : "{\"rva\": \"0x");
        t.hex(run_rva, 1, false);
        t.str("\", \"n\": ");
        t.dec(run_n);
        t.str("}");
        ++runs;
    };
    uintptr_t lo = 0, hi = 0;
    const bool known = crash_thread_stack(&lo, &hi);
    uintptr_t at = sp & ~static_cast<uintptr_t>(7);
    // Without known bounds the scan stops where the memory stops being
    // readable, and after 1 MiB at most.
    const uintptr_t end = known && hi > at ? hi : at + (1u << 20);
    static uint64_t chunk[512];
    while (at < end && total < 300000) {
        const size_t words = (end - at) / 8 < 512 ? (end - at) / 8 : 512;
        if (!words || !safe_read(at, chunk, words * 8)) break;
        for (size_t i = 0; i < words && total < 300000; ++i) {
            const uintptr_t r = static_cast<uintptr_t>(chunk[i]);
            if (!main || r < text_lo + 7 || r >= text_hi) continue;
            const uint8_t* b = reinterpret_cast<const uint8_t*>(r);
            const bool call = b[-5] == 0xE8 || (b[-3] == 0xFF && ((b[-2] >= 0xD0 && b[-2] <= 0xD7) ||
                                                                   (b[-2] >= 0x10 && b[-2] <= 0x17))) ||
                              (b[-6] == 0xFF && b[-5] == 0x15) ||
                              (b[-4] == 0xFF && b[-3] >= 0x50 && b[-3] <= 0x57);
            if (!call) continue;
            const uint32_t rva = static_cast<uint32_t>(r - base);
            ++total;
            int k = 0;
            while (k < bins && histogram[k].rva != rva) ++k;
            if (k < bins) ++histogram[k].n;
            else if (bins < 24) histogram[bins++] = {rva, 1};
            if (run_n && rva == run_rva) {
                ++run_n;
            } else {
                emit_run();
                run_rva = rva;
                run_n = 1;
            }
        }
        at += words * 8;
    }
    emit_run();
    t.str("],\n    \"total_frames\": ");
    t.dec(total);
    t.str(", \"runs_emitted\": ");
    t.dec(runs);
    t.str(",\n    \"histogram\": [");
    for (int k = 0; k < bins; ++k) {
        t.str(k ? ", {\"rva\": \"0x" : "{\"rva\": \"0x");
        t.hex(histogram[k].rva, 1, false);
        t.str("\", \"n\": ");
        t.dec(histogram[k].n);
        t.str("}");
    }
    t.str("]}");
    *pos = t.pos;
    return t.pos;
}

bool crash_write_file_atomic(const char* path, const char* data, size_t size, const char** failed_step,
                             const char* temporary) {
    auto fail = [&](const char* step) {
        if (failed_step) *failed_step = step;
        return false;
    };
    // What is no file to replace (a device, a FIFO, ...) is left alone.
    if (const char* refusal = platform_write_refusal(path)) {
        errno = 0;
        return fail(refusal);
    }
    char tmp[512];
    CrashText name{tmp, sizeof tmp, 0};
    errno = ENAMETOOLONG;
    // One name per process and file: a writer interrupted on its own
    // thread and written again whole reuses (and replaces) it.
    if (temporary ? !name.str(temporary)
                  : !name.str(path) || !name.str(".tmp.") || !name.dec(uint64_t(getpid())) || !name.str(".0"))
        return fail("its name is too long");
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        // A temporary left by an earlier run of the same pid, or the fixed
        // name's (or planted): it is only ever our own name, so it goes,
        // and a new file is made in its place.
        unlink(tmp);
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0) return fail("cannot create a temporary file");
    size_t done = 0;
    int error = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    const char* step = nullptr;
    if (done != size) step = "cannot write";
    if (close(fd) != 0 && !step) {
        error = errno;
        step = "cannot write";
    }
    if (!step && rename(tmp, path) != 0) {
        error = errno;
        step = "cannot rename its temporary file";
    }
    if (step) {
        unlink(tmp);
        errno = error;
        return fail(step);
    }
    return true;
}

int crash_remove_stale_temporaries() {
    static const char* const kWritten[] = {kCrashReportPath, "psx_freeze_heartbeat.json", "psx_cps_exit_trace.json",
                                           "psx_crash.txt", "event_ring.json"};
    const auto ours = [](const std::string& name) {
        for (const char* n : kWritten)
            if (name == n) return true;
        // Freeze dumps: "psx_freeze_dump_<tag>_<epoch>_<sequence>.json".
        return name.rfind("psx_freeze_dump_", 0) == 0 && name.size() > 21 &&
               name.compare(name.size() - 5, 5, ".json") == 0;
    };
    return platform_remove_stale_temporaries(".", ours, {kHeartbeatTemporary});
}

void crash_write_report_for(const char* reason, const ucontext_t* uc, const siginfo_t* info) {
    write_report(reason, uc, info, false);
}

namespace {
// Writes the report's file; the first failure of the run is said on
// stderr with the step and errno's text (write(2) only).
bool write_report_file(const char* data, size_t size) {
    const char* step = nullptr;
    if (crash_write_file_atomic(kCrashReportPath, data, size, &step)) return true;
    const int error = errno;
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return false;
    static char line[1600];
    static char cwd[1024];
    CrashText t{line, sizeof line, 0};
    t.str("kelvane: run report ");
    if (kCrashReportPath[0] != '/' && syscall(SYS_getcwd, cwd, sizeof cwd) > 0) {
        t.str(cwd);
        t.str("/");
    }
    t.str(kCrashReportPath);
    t.str(" not written: ");
    t.str(step ? step : "cannot write");
    if (error) {
        t.str(" (");
        const char* text = strerrordesc_np(error);
        t.str(text ? text : "unknown error");
        t.str(")");
    }
    t.str("\n");
    crash_text_to_stderr(t);
    return false;
}

void write_report(const char* reason, const ucontext_t* uc, const siginfo_t* info, bool take_over) {
    // One report at a time: a second writer (a fault on another thread)
    // leaves the first one whole. One that takes over ends the process
    // after it, so the writer it replaces never goes on.
    if (g_in_report.exchange(true) && !take_over) return;
    g_report_writer.store(this_thread_id());
    CrashText t{g_report, kReportSize, 0};
    const CpuContext* context = published_context();
    header(t, reason);
    if (uc) crash_object(t, uc, info);
    cpu_member(t, context);
    member(t, "ram_peeks");
    crash_guest_windows(t, context, true);
    overlay_loader(t);
    recent_functions(t);
    embedded_sub_reports(t);
    t.str(",\n");
    // First write: the report already ends with a null native stack, so a
    // fault during the scan below still leaves a whole file.
    const size_t mark = t.pos;
    static const char kProvisional[] = "  \"native_stack\": null\n}\n";
    CrashText ending{g_report, kReportSize, mark};
    ending.str(kProvisional);
    (void)write_report_file(g_report, ending.pos);
    g_report[mark] = '\0';
    uintptr_t sp = uc ? static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP])
                      : reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    size_t pos = mark;
    crash_native_stack_json(g_report, kReportSize, &pos, sp);
    t.pos = pos;
    tails(t);
    (void)write_report_file(g_report, t.pos);
    g_report_writer.store(0);
    g_in_report.store(false);
}
}  // namespace

namespace {

void window(CrashText& t, const char* name, uint32_t address, int length, bool first) {
    uint8_t bytes[1024];
    const size_t n = crash_peek_guest(address, bytes, length);
    if (!first) t.str(", ");
    t.str("\"");
    t.str(name);
    t.str("\": {\"addr\": ");
    t.qhex32(address);
    t.str(", \"len\": ");
    t.dec(n);
    t.str(", \"hex\": \"");
    t.bytes(bytes, n);
    t.str("\"}");
}

// The target of the J or JAL at ra - 8, when there is one.
bool jal_target(uint32_t ra, uint32_t* target) {
    const uint32_t aligned = ra & ~3u;
    if (aligned < 8) return false;
    uint8_t w[4];
    if (crash_peek_guest(aligned - 8, w, 4) != 4) return false;
    const uint32_t word = static_cast<uint32_t>(w[0]) | (static_cast<uint32_t>(w[1]) << 8) |
                          (static_cast<uint32_t>(w[2]) << 16) | (static_cast<uint32_t>(w[3]) << 24);
    const uint32_t op = word >> 26;
    if (op != 2 && op != 3) return false;
    *target = ((word << 2) & 0x0FFFFFFFu) | ((aligned - 8) & 0xF0000000u);
    return true;
}

}  // namespace

void crash_guest_windows(CrashText& t, const CpuContext* c, bool with_scratchpad) {
    const uint32_t ra = c ? c->gpr[31] & ~3u : 0;
    const uint32_t s0 = c ? c->gpr[16] & ~3u : 0;
    t.str("{");
    window(t, "ra", ra < 32 ? ra : ra - 32, 64, true);
    window(t, "s0", s0 < 16 ? s0 : s0 - 16, 48, false);
    uint32_t target = 0;
    const bool found = c && jal_target(c->gpr[31], &target);
    window(t, "jal_target", found ? target : 0, found ? 64 : 0, false);
    window(t, "overlay_80165000", 0x80165000u, 64, false);
    if (with_scratchpad) window(t, "scratchpad", 0x1F800000u, 1024, false);
    t.str("}");
}

void crash_cpu_json(CrashText& t, const CpuContext& c, bool one_line) {
    const char* sep = one_line ? ", " : ",\n    ";
    const uint32_t sr = c.cop0[PSX_COP0_SR];
    const struct {
        const char* name;
        uint32_t value;
    } words[] = {{"pc", c.pc}, {"hi", c.hi}, {"lo", c.lo}, {"sr", sr},
                 {"cause", c.cop0[PSX_COP0_CAUSE]}, {"epc", c.cop0[PSX_COP0_EPC]}};
    t.str(one_line ? "{" : "{\n    ");
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
        if (i) t.str(sep);
        t.str("\"");
        t.str(words[i].name);
        t.str("\": ");
        t.qhex32(words[i].value);
    }
    t.str(sep);
    t.str("\"iec\": ");
    t.dec(sr & 1);
    t.str(sep);
    t.str("\"im2\": ");
    t.dec((sr >> 10) & 1);
    t.str(sep);
    t.str("\"gpr\": [");
    for (int i = 0; i < 32; ++i) {
        if (i) t.str(", ");
        t.qhex32(c.gpr[i]);
    }
    t.str(one_line ? "]}" : "]\n  }");
}
