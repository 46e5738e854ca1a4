// The debug command core: the request slot a transport fills, the
// dispatcher that answers one request at a poll point, the command table,
// the argument getters and the reply buffer with its writers.
//
// A request is one text line naming a command ("cmd") and carrying its
// arguments as JSON-like key/value pairs; the reply is one JSON object,
// written in pieces that each end with a line feed. Replies start with
// {"id":N,"ok":true or are exactly {"id":N,"ok":false,"error":"text"}.
//
// The transport (a line server) is not part of the program. Its contract:
// it creates the slot's mutex and condition variable (dbg_transport_attach)
// and its thread; for each request line it takes the mutex, writes the line
// (no line feed, NUL-terminated, at most 8,191 characters) into the slot,
// sets the state to pending and waits on the condition until the state is
// answered; then it sends the reply text (length bytes) and moves the slot
// back to idle or to the next request. It must leave its wait when the
// running flag is clear: dbg_shutdown signals the condition once and then
// waits for its thread. While the listen socket is open the server reports
// itself live.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

struct CpuContext;

using DebugHandler = void (*)(int32_t id, const char* line);

struct DebugCommand {
    const char* name;
    DebugHandler handler;  // null: the command's family is not built yet
};

// 297 rows in their fixed order, ended by a row whose name is null.
extern const DebugCommand dbg_command_table[];
constexpr int kDebugCommandCount = 297;

constexpr size_t kDebugLineSize = 8192;
constexpr int kDebugDefaultPort = 4370;

enum DebugRequestState : int32_t { DBG_REQ_IDLE = 0, DBG_REQ_PENDING = 1, DBG_REQ_ANSWERED = 2 };

struct DebugRequestSlot {
    char line[kDebugLineSize] = {};
    int32_t state = DBG_REQ_IDLE;  // under the mutex
    // Created by the transport; a missing mutex means there is none.
    std::mutex* mutex = nullptr;
    std::condition_variable* cond = nullptr;
    std::thread* thread = nullptr;
    std::atomic<int32_t> running{0};
    int listen_socket = -1;  // closed
    int client_socket = -1;  // closed
    int32_t port = kDebugDefaultPort;
    // Kept by the transport for the freeze dump.
    std::atomic<uint32_t> clients_dropped{0};
    std::atomic<uint64_t> send_stall_ms{0};
};

struct DebugReplyBuffer {
    char* text;  // NUL-terminated; survives between requests, never shrinks
    uint64_t length;
    uint64_t capacity;  // 0 before the first append
    int32_t overflow;   // pieces were dropped in this request
    int32_t in_command;
};

DebugRequestSlot* dbg_request_slot();
const DebugReplyBuffer* dbg_reply_buffer();

// Gives the slot a mutex and a condition variable (the transport's first
// step) and takes them away again; detach only after dbg_shutdown.
void dbg_transport_attach();
void dbg_transport_detach();

// Plugs the dispatcher, the rings and the probes into the machine's hooks.
void dbg_init();

// What the debug commands need of the host shell. exit_origin records the
// run report's exit origin (for "quit").
struct PresentRingEntry;
struct DbgHostHooks {
    void (*exit_origin)(const char* origin);
    // The host's diagnostic event ring: written whole to a resolved path
    // (entries, or -1 on failure), its newest n events as one object into
    // a buffer (length), emptied.
    long (*event_ring_dump)(const char* path);
    size_t (*event_ring_tail)(char* buffer, size_t size, int n);
    void (*event_ring_clear)();
    // The present ring: records ever pushed, and one still held.
    uint64_t (*present_count)();
    bool (*present_read)(uint64_t seq, PresentRingEntry* out);
};
// The hooks the host registered (all null before).
const DbgHostHooks* dbg_host_hooks();
void dbg_set_host_hooks(const DbgHostHooks* hooks);

// The dispatcher itself (dbg_poll reaches it through the hooks).
void dbg_poll_now();

// ---- request parsing ---------------------------------------------------

// The command name (at most 63 characters): the "cmd" value, or the line
// itself without its trailing carriage returns and blanks.
void dbg_request_name(const char* line, char* out, size_t size);
// The request id: the number after "id", 0 when absent or not a number.
int32_t dbg_request_id(const char* line);

// The signed 32-bit value after "key" (any base, saturating), or fallback.
int32_t dbg_arg_int(const char* line, const char* key, int32_t fallback);
// The text after "key" into out (size bytes); null when the key is absent.
// A bare all-digit token is turned into 0x-hex of its decimal value.
char* dbg_arg_str(const char* line, const char* key, char* out, size_t size);
// Address and mask arguments: dbg_arg_str into a buffer of buffer_size
// (32 or 64) bytes, then read as hex after an optional 0x. found (may be
// null) tells whether the key was there; absent keys read 0.
uint32_t dbg_arg_hex(const char* line, const char* key, size_t buffer_size, int* found);
// Hex text as dbg_arg_hex reads it: optional 0x, stops at the first
// non-hex digit, saturates at 0xFFFFFFFF.
uint32_t dbg_parse_hex(const char* text);
// Text in any base (0x hex, leading 0 octal, else decimal), read as
// unsigned 32-bit and saturating; used where a command takes any base.
uint32_t dbg_parse_any_base(const char* text);

// ---- reply -------------------------------------------------------------

// One request's reply: begin empties the buffer and lets the writers
// append; end closes it. A reply that lost pieces (64 MiB reached, or out
// of memory) is replaced by {"id":N,"ok":false,"error":"reply truncated"}
// with the overflow flag left set: a cut reply is never reported as ok.
void dbg_reply_begin();
void dbg_reply_end(int32_t id);

void dbg_reply(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dbg_reply_text(const char* text);
void dbg_reply_ok(int32_t id);
// The failure shape, with the text escaped.
void dbg_reply_error(int32_t id, const char* text);

// Writes text as the inside of a JSON string (quotes, backslashes and
// control characters escaped) at out + *position, never past size - 1, and
// keeps the text NUL-terminated. A character whose escape does not fit is
// left out with everything after it; returns 0 then, else 1.
int dbg_json_escape(char* out, size_t size, size_t* position, const char* text);
