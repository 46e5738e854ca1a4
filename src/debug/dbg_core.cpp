/*
 * Runs debug commands on the emulation thread: dbg_poll_now copies a pending request line out of
 * the shared slot, finds its handler by name in the command table, and marks the slot answered
 * once the handler returns. Handlers pull arguments from the raw line with a key search, not a
 * JSON parser, and write through dbg_reply into one growing buffer that accepts text only between
 * dbg_reply_begin and dbg_reply_end. The mutex guards the slot, not the reply buffer.
 * dbg_transport_attach must have created that mutex before a poll does anything.
 */
#include "debug/dbg_core.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/interp_probe.h"
#include "debug/dbg_guest_traces.h"
#include "debug/dbg_probes.h"
#include "debug/dbg_memtrace.h"
#include "debug/dbg_rings.h"
#include "debug/services/dbg.h"
#include "devices/sio_diag.h"
#include "host/services/diag.h"

namespace {

// dbg_reply formats on the stack up to 65535 characters, so each call needs this much stack on the
// calling thread; longer replies are formatted on the heap.
constexpr size_t kStackPiece = 65536;
constexpr uint64_t kFirstCapacity = 65536;
// Ten doublings of the first capacity land exactly on this limit.
constexpr uint64_t kMaxCapacity = 64ull * 1024 * 1024;
constexpr size_t kNameSize = 64;

DebugRequestSlot g_slot;
// Null means that no transport is attached. It points to the same mutex as g_slot.mutex, but being
// atomic it can be tested before there is a lock to take.
std::atomic<std::mutex*> g_mutex{nullptr};
DebugReplyBuffer g_reply{};
DbgHostHooks g_host{};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The position just after "key" (with its quotes) in line, or null.
const char* find_key(const char* line, const char* key) {
    // The quotes are part of the pattern, so the key "id" does not match inside "grid". Keys
    // longer than 93 characters do not fit and count as not found.
    char pattern[96];
    const int n = std::snprintf(pattern, sizeof pattern, "\"%s\"", key ? key : "");
    if (n < 0 || size_t(n) >= sizeof pattern) return nullptr;
    const char* at = std::strstr(line, pattern);
    return at ? at + n : nullptr;
}

const char* skip_separators(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == ':') ++p;
    return p;
}

// A signed number with automatic base at p (which begins with '-' or a
// digit), saturating at the 32-bit limits.
int32_t read_signed(const char* p) {
    errno = 0;
    // Base 0 reads 0x10 as 16 and 010 as 8. strtoll itself saturates on overflow, so the two tests
    // cover inputs of any length: 3000000000 becomes 2147483647. A lone minus sign yields 0.
    const long long v = std::strtoll(p, nullptr, 0);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool reserve(uint64_t piece) {
    // The two extra bytes are the newline and the terminator that append_piece adds. For an empty
    // buffer and a piece of 70000 bytes, 70002 are needed and the capacity goes from 65536 to
    // 131072.
    const uint64_t need = g_reply.length + piece + 2;
    if (need <= g_reply.capacity) return true;
    uint64_t cap = g_reply.capacity ? g_reply.capacity : kFirstCapacity;
    while (cap < need && cap <= kMaxCapacity) cap *= 2;
    if (cap > kMaxCapacity) return false;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated, and the text gathered so far must stay reachable.
    char* grown = static_cast<char*>(std::realloc(g_reply.text, cap));
    if (!grown) return false;
    g_reply.text = grown;
    g_reply.capacity = cap;
    return true;
}

void append_piece(const char* text, size_t n) {
    if (!reserve(n)) {
        // The flag is needed because a later, shorter piece may still fit, which would leave a
        // reply with a hole in it. dbg_reply_end checks the flag and replaces the whole text.
        g_reply.overflow = 1;
        return;
    }
    std::memcpy(g_reply.text + g_reply.length, text, n);
    g_reply.length += n;
    // Each piece ends its own line. The terminator is not counted in length, so the next piece
    // overwrites it.
    g_reply.text[g_reply.length++] = '\n';
    g_reply.text[g_reply.length] = '\0';
}

void reset_reply() {
    // The allocation is kept, so later replies reuse the capacity already reached.
    g_reply.length = 0;
    if (g_reply.text) g_reply.text[0] = '\0';
}

// A reply that lost pieces is not the command's answer: it is replaced by
// the failure shape, which always fits (the buffer already holds more).
void report_truncation(int32_t id) {
    char text[96];
    const int n = std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":false,\"error\":\"reply truncated\"}", id);
    reset_reply();
    append_piece(text, size_t(n));
}

void server_status(int* live, int* port) {
    if (live) *live = g_slot.listen_socket >= 0 ? 1 : 0;
    if (port) *port = g_slot.port;
}

uint32_t clients_dropped() { return g_slot.clients_dropped.load(); }
uint64_t send_stall_ms() { return g_slot.send_stall_ms.load(); }

void shutdown_transport() {
    // The stop flag is cleared before anything is closed or woken, so a thread that wakes up finds
    // it already down.
    g_slot.running.store(0);
    if (g_slot.listen_socket >= 0) {
        ::close(g_slot.listen_socket);
        g_slot.listen_socket = -1;
    }
    if (g_slot.thread) {
        if (std::mutex* m = g_mutex.load()) {
            // Taking the lock before notifying closes a gap: a thread that tested its condition
            // under this mutex is already waiting by the time the lock is obtained, so it cannot
            // miss the wake-up.
            std::lock_guard<std::mutex> lock(*m);
            if (g_slot.cond) g_slot.cond->notify_all();
        }
        // A thread cannot join itself, so a shutdown requested from the transport thread detaches
        // it instead. One of the two must happen, because deleting a std::thread that is still
        // joinable terminates the process.
        if (g_slot.thread->joinable() && g_slot.thread->get_id() != std::this_thread::get_id())
            g_slot.thread->join();
        else if (g_slot.thread->joinable())
            g_slot.thread->detach();
        delete g_slot.thread;
        g_slot.thread = nullptr;
    }
    if (g_slot.client_socket >= 0) {
        ::close(g_slot.client_socket);
        g_slot.client_socket = -1;
    }
}

}  // namespace

DebugRequestSlot* dbg_request_slot() { return &g_slot; }
const DebugReplyBuffer* dbg_reply_buffer() { return &g_reply; }

void dbg_transport_attach() {
    if (g_mutex.load()) return;
    g_slot.cond = new std::condition_variable;
    g_slot.mutex = new std::mutex;
    // Published last, so a poll that sees the mutex also finds the condition variable in place.
    // The test at the top makes a second attach a no-op.
    g_mutex.store(g_slot.mutex);
    dbg_guest_traces_arm(1);  // someone can now ask for the guest traces
}

void dbg_transport_detach() {
    dbg_guest_traces_arm(0);
    // The pointer is withdrawn before the mutex is destroyed, so later polls return at once. Polls
    // and waits already in progress must have ended by now, since the objects they use are deleted
    // here. A second call deletes null pointers, which does nothing.
    std::mutex* m = g_mutex.exchange(nullptr);
    delete m;
    delete g_slot.cond;
    g_slot.mutex = nullptr;
    g_slot.cond = nullptr;
    g_slot.state = DBG_REQ_IDLE;
}

// The table is copied, so the caller's struct need not outlive the call. Null resets every hook to
// empty, which is why users test a hook before calling it.
void dbg_set_host_hooks(const DbgHostHooks* hooks) { g_host = hooks ? *hooks : DbgHostHooks{}; }
const DbgHostHooks* dbg_host_hooks() { return &g_host; }

void dbg_init() {
    // Static storage keeps the table valid after dbg_init returns, and the initialiser runs on the
    // first call only.
    static const DbgHooks hooks = [] {
        DbgHooks h{};
        h.poll = dbg_poll_now;
        h.server_status = server_status;
        h.tcp_clients_dropped = clients_dropped;
        h.tcp_send_stall_ms = send_stall_ms;
        h.shutdown = shutdown_transport;
        dbg_rings_fill_hooks(&h);
        dbg_probes_fill_hooks(&h);
        dbg_memtrace_fill_hooks(&h);
        return h;
    }();
    dbg_install_hooks(&hooks);
    dbg_probes_install();
    dbg_guest_traces_install();
}

// ---- request parsing ---------------------------------------------------

void dbg_request_name(const char* line, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = '\0';
    if (!line) return;
    // Two request forms are accepted: an object with a "cmd" key, or a bare name filling the line.
    // For the bare form only trailing blanks and carriage returns are trimmed, so "ping \r"
    // becomes "ping".
    if (dbg_arg_str(line, "cmd", out, size)) return;
    size_t n = std::strlen(line);
    if (n > size - 1) n = size - 1;
    while (n > 0 && (line[n - 1] == '\r' || is_blank(line[n - 1]))) --n;
    std::memcpy(out, line, n);
    out[n] = '\0';
}

int32_t dbg_request_id(const char* line) {
    const char* p = line ? find_key(line, "id") : nullptr;
    if (!p) return 0;
    p = skip_separators(p);
    // A quoted number is accepted as well, so "7" and 7 give the same id. A request without a
    // numeric id is answered with id 0.
    if (*p == '"') ++p;
    return starts_number(*p) ? read_signed(p) : 0;
}

int32_t dbg_arg_int(const char* line, const char* key, int32_t fallback) {
    const char* p = line ? find_key(line, key) : nullptr;
    if (!p) return fallback;
    p = skip_separators(p);
    if (*p == '"') ++p;
    // A value that does not start like a number, such as true, gives the fallback, just as an
    // absent key does.
    return starts_number(*p) ? read_signed(p) : fallback;
}

char* dbg_arg_str(const char* line, const char* key, char* out, size_t size) {
    if (!out || size == 0) return nullptr;
    const char* p = line ? find_key(line, key) : nullptr;
    if (!p) return nullptr;
    p = skip_separators(p);
    size_t n = 0;
    // A quoted value is copied as it stands up to the next quote, without decoding escapes. A bare
    // one ends at a blank, comma or closing brace. Both are cut to size - 1 characters.
    if (*p == '"') {
        ++p;
        while (p[n] && p[n] != '"' && n < size - 1) ++n;
        std::memcpy(out, p, n);
        out[n] = '\0';
        return out;
    }
    while (p[n] && !is_blank(p[n]) && p[n] != ',' && p[n] != '}' && n < size - 1) ++n;
    std::memcpy(out, p, n);
    out[n] = '\0';
    bool digits = n > 0;
    for (size_t i = 0; i < n; ++i) digits = digits && out[i] >= '0' && out[i] <= '9';
    // A bare run of digits is a JSON number and so decimal; rewriting it in hex lets dbg_parse_hex
    // return the number meant. A bare 255 becomes 0xFF and is read as 255, whereas "255" in quotes
    // stays as it is and is read as 0x255, or 597.
    if (digits) {
        errno = 0;
        const unsigned long long v = std::strtoull(out, nullptr, 10);
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%llX", v);
        std::snprintf(out, size, "%s", hex);
    }
    return out;
}

uint32_t dbg_parse_hex(const char* text) {
    if (!text) return 0;
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    uint64_t v = 0;
    // Stops at the first character that is not a hex digit, so text without any gives 0.
    for (int d; (d = hex_digit(*p)) >= 0; ++p) {
        v = v * 16 + uint64_t(d);
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturated; keeps reading the digits
    }
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
}

uint32_t dbg_parse_any_base(const char* text) {
    if (!text) return 0;
    errno = 0;
    // The prefix decides the base here: 010 is 8, while dbg_parse_hex reads it as 16.
    const unsigned long long v = std::strtoull(text, nullptr, 0);
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
}

uint32_t dbg_arg_hex(const char* line, const char* key, size_t buffer_size, int* found) {
    char text[64];
    if (buffer_size > sizeof text) buffer_size = sizeof text;
    const bool present = dbg_arg_str(line, key, text, buffer_size) != nullptr;
    // The flag tells an absent key from a value of 0, as both return 0.
    if (found) *found = present ? 1 : 0;
    return present ? dbg_parse_hex(text) : 0;
}

// ---- reply -------------------------------------------------------------

void dbg_reply_text(const char* text) {
    if (!g_reply.in_command || !text) return;
    append_piece(text, std::strlen(text));
}

void dbg_reply(const char* fmt, ...) {
    char piece[kStackPiece];
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
    va_end(args);
    if (n >= 0 && size_t(n) < sizeof piece) {
        if (g_reply.in_command) append_piece(piece, size_t(n));
    } else if (n >= 0) {
        if (char* big = static_cast<char*>(std::malloc(size_t(n) + 1))) {
            std::vsnprintf(big, size_t(n) + 1, fmt, again);
            dbg_reply_text(big);
            std::free(big);
        }
    }
    va_end(again);
}

void dbg_reply_begin() {
    reset_reply();
    g_reply.overflow = 0;
    g_reply.in_command = 1;
}

void dbg_reply_end(int32_t id) {
    if (g_reply.overflow) report_truncation(id);
    g_reply.in_command = 0;
}

void dbg_reply_ok(int32_t id) { dbg_reply("{\"id\":%d,\"ok\":true}", id); }

int dbg_json_escape(char* out, size_t size, size_t* position, const char* text) {
    if (!out || size == 0 || !position) return 0;
    size_t at = *position < size ? *position : size - 1;
    int whole = 1;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        char esc[8];
        size_t n = 0;
        switch (*p) {
        case '"': n = 2, esc[0] = '\\', esc[1] = '"'; break;
        case '\\': n = 2, esc[0] = '\\', esc[1] = '\\'; break;
        case '\n': n = 2, esc[0] = '\\', esc[1] = 'n'; break;
        case '\r': n = 2, esc[0] = '\\', esc[1] = 'r'; break;
        case '\t': n = 2, esc[0] = '\\', esc[1] = 't'; break;
        default:
            if (*p < 0x20 || *p == 0x7F) {
                n = size_t(std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(*p)));
            } else {
                esc[0] = char(*p);
                n = 1;
            }
        }
        // One byte is held back for the terminator, and an escape goes in whole or not at all.
        // With size 8 and six characters written, a newline would need 6 + 2 > 7, so the text ends
        // at six and 0 is returned.
        if (at + n > size - 1) {
            whole = 0;
            break;
        }
        std::memcpy(out + at, esc, n);
        at += n;
    }
    out[at] = '\0';
    *position = at;
    return whole;
}

void dbg_reply_error(int32_t id, const char* text) {
    char escaped[512];
    size_t n = 0;
    dbg_json_escape(escaped, sizeof escaped, &n, text);
    dbg_reply("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, escaped);
}

// ---- the dispatcher ----------------------------------------------------

void dbg_poll_now() {
    std::mutex* m = g_mutex.load();
    // The second test stops a nested poll: if a handler reaches this function again, the slot is
    // still pending and the same command would start over inside itself.
    if (!m || g_reply.in_command) return;
    char line[kDebugLineSize];
    {
        // The lock covers only the copy. The handler then works on its own line and may run long
        // without blocking a thread that needs the slot.
        std::lock_guard<std::mutex> lock(*m);
        if (g_slot.state != DBG_REQ_PENDING) return;
        std::memcpy(line, g_slot.line, kDebugLineSize - 1);
        line[kDebugLineSize - 1] = '\0';
    }
    // The SIO port's large logs have no reader but a transport: they start
    // with its first request, on this (the emulation) thread.
    if (!sio_diag_armed()) sio_diag_arm(1);
    dbg_reply_begin();
    int32_t id = 0;
    // An empty line runs no handler but is still marked as answered, with an empty reply.
    if (line[0]) {
        char name[kNameSize];
        dbg_request_name(line, name, sizeof name);
        id = dbg_request_id(line);
        const DebugCommand* row = dbg_command_table;
        while (row->name && std::strcmp(row->name, name) != 0) ++row;
        if (row->name && row->handler) {
            // Reads and writes the commands make are the runtime's own:
            // neither traced nor checked against compiled code.
            interp_host_access_begin();
            row->handler(id, line);
            interp_host_access_end();
        } else {
            dbg_reply_error(id, "unknown command");
        }
    }
    dbg_reply_end(id);
    std::lock_guard<std::mutex> lock(*m);
    // The state is tested again because the lock was free while the handler ran; a request no
    // longer pending is not marked. The reply is complete before this point, so a woken reader
    // finds the whole text.
    if (g_slot.state == DBG_REQ_PENDING) {
        g_slot.state = DBG_REQ_ANSWERED;
        if (g_slot.cond) g_slot.cond->notify_all();
    }
}

// ---- the core's own commands -------------------------------------------

void dbg_cmd_quit(int32_t id, const char*) {
    dbg_reply_ok(id);
    // The hook is optional, and it is called before the shutdown because std::exit does not
    // return.
    if (g_host.exit_origin) g_host.exit_origin("tcp_quit");
    dbg_shutdown();
    std::exit(0);
}

void dbg_cmd_synth_recurse(int32_t, const char*) {}

void dbg_cmd_ping(int32_t id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%u,\"dispatch_miss_total\":%llu,\"dispatch_miss_unique\":%d}", id,
              uint32_t(host_frame_count), static_cast<unsigned long long>(dbg_unknown_dispatch_total()),
              static_cast<int>(dbg_unknown_dispatch_unique()));
}
