/*
 * Serves text commands, one per line, to up to four local TCP clients and answers them from the
 * debug menu's state. debug_gui_start opens the listening socket; each debug_gui_poll then accepts
 * waiting connections and, client by client, reads what has arrived, runs the complete lines and
 * sends the queued replies. Commands do not write to the socket themselves: reply appends to the
 * client's output string, and what the socket does not take waits there for the next poll. A
 * negative socket marks a free slot. Handling a line can close its client, so callers test the
 * socket again before going on.
 */
#include "mods/debug_gui.h"

#include "mods/debug_menu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kClients = 4;
constexpr int kLineMax = 510;           // bytes before the line feed
constexpr size_t kOutputMax = 65536;    // unsent replies per client
constexpr int kDefaultPort = 4371;

struct DebugGuiClient {
    int socket = -1;
    // Holds up to 511 received bytes, one more than the longest line, so that many bytes without a
    // line feed prove the line too long.
    char line[kLineMax + 2] = {};
    int line_length = 0;
    std::string output;
    // Bytes of output the socket has already taken; the unsent part starts here.
    size_t sent = 0;
};

int g_listen = -1;
bool g_started = false;
int g_port = 0;
DebugGuiClient g_clients[kClients];

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Frees the slot and drops output not sent yet. On a slot that is already free it only resets the
// buffers.
void close_client(DebugGuiClient& c) {
    if (c.socket >= 0) ::close(c.socket);
    c.socket = -1;
    c.line_length = 0;
    c.output.clear();
    c.output.shrink_to_fit();
    c.sent = 0;
}

__attribute__((format(printf, 2, 3))) void reply(DebugGuiClient& c, const char* format, ...) {
    char piece[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // A closed client swallows further replies, so the loop in CHOICES may run on after the limit
    // below has closed it.
    if (n <= 0 || c.socket < 0) return;
    const size_t len = std::strlen(piece);
    // Only the unsent part counts. With 65500 bytes waiting, a reply of 36 bytes still fits and
    // one of 37 closes the client, so a client that does not read cannot make the queue grow
    // without end.
    if (c.output.size() - c.sent + len > kOutputMax) {
        close_client(c);
        return;
    }
    c.output.append(piece, len);
}

// A decimal number in [lo, hi] at *p (leading blanks allowed); moves *p past
// it. Text after the number is left for the caller.
bool read_number(const char** p, long long lo, long long hi, long long* out) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success; an older ERANGE would make
    // a good number fail.
    errno = 0;
    const long long v = std::strtoll(*p, &end, 10);
    if (end == *p || errno == ERANGE || v < lo || v > hi) return false;
    *p = end;
    *out = v;
    return true;
}

// The int range keeps the callers' casts to int exact; the size of the table is the narrower
// limit.
bool read_index(const char** p, long long* index) {
    return read_number(p, INT_MIN, INT_MAX, index) && *index >= 0 && *index < debug_menu_cheat_total();
}

void list_line(DebugGuiClient& c, int i) {
    const DebugCheat& d = debug_menu_cheat(i);
    // Eleven fields parted by tabs. The value label may be empty, in which case the line ends with
    // a tab.
    reply(c, "%d\t%d\t%s\t%s\t%s\t%s\t%d\t%ld\t%ld\t%ld\t%s\n", i, debug_menu_is_enabled(i),
          debug_menu_kind_text(d.kind), d.group, d.label, d.id, d.value_type, static_cast<long>(debug_menu_value(i)),
          static_cast<long>(d.min), static_cast<long>(d.max), d.value_label ? d.value_label : "");
}

// Browsers and other HTTP clients reach loopback ports too (a web page can
// make the browser send a request line here): such lines are refused and the
// connection dropped, so a page cannot drive the menu.
bool looks_like_http(const char* line) {
    static const char* const kMethods[] = {"GET ", "POST ", "PUT ", "HEAD ", "OPTIONS ", "DELETE ", "PATCH ",
                                           "CONNECT ", "TRACE "};
    for (const char* m : kMethods)
        if (std::strncmp(line, m, std::strlen(m)) == 0) return true;
    // A request line with a method outside the list still carries its protocol version after a
    // blank.
    return std::strstr(line, " HTTP/") != nullptr || std::strncmp(line, "Host:", 5) == 0;
}

// Commands without arguments must match the whole line. The others match up to their blank and
// read numbers from there: for "SET 3 1", read_index takes 3 and leaves " 1", read_number takes 1,
// and cheat 3 goes on. Text after the last number is ignored.
void handle_line(DebugGuiClient& c, char* line) {
    while (*line == ' ') ++line;
    // Cuts the carriage return of clients that end lines with CR LF; it would break the exact
    // comparisons below.
    line[std::strcspn(line, "\r\n")] = '\0';
    if (!*line) return;
    // Tested before any command. Closing also discards the bytes that follow, as read_client stops
    // at a closed socket, so a command in a request body is not run.
    if (looks_like_http(line)) {
        close_client(c);
        return;
    }
    const int total = debug_menu_cheat_total();
    const char* p = nullptr;
    long long i = 0, v = 0;
    if (std::strcmp(line, "PING") == 0) {
        reply(c, "OK\n");
    } else if (std::strcmp(line, "STATUS") == 0) {
        reply(c, "OK %d %d\n", debug_menu_active_count(), total);
    } else if (std::strcmp(line, "CLEAR") == 0) {
        debug_menu_clear();
        reply(c, "OK\n");
    } else if (std::strcmp(line, "LIST") == 0) {
        reply(c, "OK %d\n", total);
        // reply closes the client when the list outgrows the output limit, which ends the loop
        // early.
        for (int n = 0; n < total && c.socket >= 0; ++n) list_line(c, n);
    } else if (std::strncmp(line, "SET ", 4) == 0) {
        p = line + 4;
        if (read_index(&p, &i) && read_number(&p, INT_MIN, INT_MAX, &v)) {
            debug_menu_set_enabled(static_cast<int>(i), v != 0);
            reply(c, "OK\n");
        } else {
            reply(c, "ERR bad SET\n");
        }
    } else if (std::strncmp(line, "SETVAL ", 7) == 0) {
        p = line + 7;
        if (read_index(&p, &i) && read_number(&p, INT32_MIN, INT32_MAX, &v)) {
            debug_menu_set_value(static_cast<int>(i), static_cast<int32_t>(v));
            // Answers with the value read back, since the menu may have clamped it: with a maximum
            // of 9, asking for 20 answers 9.
            reply(c, "OK %ld\n", static_cast<long>(debug_menu_value(static_cast<int>(i))));
        } else {
            reply(c, "ERR bad SETVAL\n");
        }
    } else if (std::strncmp(line, "CHOICES ", 8) == 0) {
        p = line + 8;
        if (read_index(&p, &i)) {
            const DebugCheat& d = debug_menu_cheat(static_cast<int>(i));
            // A cheat without choices is not an error; the answer is a count of 0 with no lines
            // after it.
            const int n = d.value_type == 2 ? d.choice_count : 0;
            reply(c, "OK %d\n", n);
            for (int k = 0; k < n; ++k) reply(c, "%s\n", debug_menu_choice_name(static_cast<int>(i), k));
        } else {
            reply(c, "ERR bad CHOICES\n");
        }
    } else if (std::strncmp(line, "TOGGLE ", 7) == 0) {
        p = line + 7;
        if (read_index(&p, &i)) {
            const int on = debug_menu_is_enabled(static_cast<int>(i)) ? 0 : 1;
            debug_menu_set_enabled(static_cast<int>(i), on);
            reply(c, "OK %d\n", on);
        } else {
            reply(c, "ERR bad TOGGLE\n");
        }
    } else {
        reply(c, "ERR unknown command\n");
    }
}

void read_client(DebugGuiClient& c) {
    while (c.socket >= 0 && c.line_length <= kLineMax) {
        // The loop condition leaves room for at least one byte. A request for 0 bytes would return
        // 0 and look like a connection closed by the peer.
        const ssize_t n = ::recv(c.socket, c.line + c.line_length, static_cast<size_t>(kLineMax + 1 - c.line_length), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close_client(c);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        c.line_length += static_cast<int>(n);
        // One read may bring several lines and part of another. Of the 12 bytes "PING\nLIST\nST",
        // the first pass leaves 7, the second 2, and "ST" waits at the start of the buffer for the
        // rest.
        while (c.socket >= 0) {
            char* lf = static_cast<char*>(std::memchr(c.line, '\n', static_cast<size_t>(c.line_length)));
            if (!lf) break;
            *lf = '\0';
            handle_line(c, c.line);
            // close_client has set line_length to 0, so the count of remaining bytes below would
            // be negative and memmove would get a huge size.
            if (c.socket < 0) return;
            const int rest = c.line_length - static_cast<int>(lf + 1 - c.line);
            std::memmove(c.line, lf + 1, static_cast<size_t>(rest));
            c.line_length = rest;
        }
        if (c.line_length > kLineMax) {
            close_client(c);  // 511 bytes without a line feed
            return;
        }
    }
}

void send_client(DebugGuiClient& c) {
    while (c.socket >= 0 && c.sent < c.output.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default. Here it is an error that closes just this client.
        const ssize_t n = ::send(c.socket, c.output.data() + c.sent, c.output.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full; sent keeps the place where the next poll goes on.
            return;
        } else {
            close_client(c);
            return;
        }
    }
    if (c.socket >= 0) {
        c.output.clear();
        c.output.shrink_to_fit();
        c.sent = 0;
    }
}

int port_from_environment() {
    const char* text = std::getenv("GRW2_DEBUG_GUI_PORT");
    if (!text || !*text) return kDefaultPort;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // The whole text must be a number from 1 to 65535. "4371x" or "70000" falls back to the
    // default port.
    if (end == text || *end != '\0' || errno == ERANGE || v < 1 || v > 65535) return kDefaultPort;
    return static_cast<int>(v);
}

}  // namespace

void debug_gui_start() {
    if (g_started) return;
    for (DebugGuiClient& c : g_clients) c.socket = -1;
    const int port = port_from_environment();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "grw2.debug: control socket unavailable\n");
        return;
    }
    const int one = 1;
    // Lets a restarted game bind the port while connections of the last run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listening socket must be non-blocking, because debug_gui_poll accepts until nothing is
    // waiting. On failure g_started stays false, so polling does nothing and a later start tries
    // again.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        !set_nonblocking(fd)) {
        std::fprintf(stderr, "grw2.debug: cannot listen on 127.0.0.1:%d (GUI will not connect)\n", port);
        ::close(fd);
        return;
    }
    g_listen = fd;
    g_started = true;
    g_port = port;
    std::printf("grw2.debug: control server on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
}

void debug_gui_poll() {
    if (!g_started) return;
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
        // asked for here; a blocking recv would hold up the frame.
        const int fd = ::accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        DebugGuiClient* slot = nullptr;
        for (DebugGuiClient& c : g_clients)
            if (c.socket < 0) {
                slot = &c;
                break;
            }
        // With all slots taken the connection is accepted and closed at once, so the client sees
        // an end instead of waiting in the backlog.
        if (!slot) {
            ::close(fd);
            continue;
        }
        close_client(*slot);
        slot->socket = fd;
    }
    for (DebugGuiClient& c : g_clients) {
        if (c.socket < 0) continue;
        // Reading first lets the replies to this poll's commands leave in the same poll. If
        // reading closed the client, send_client does nothing.
        read_client(c);
        send_client(c);
    }
}

int debug_gui_port() { return g_started ? g_port : 0; }
