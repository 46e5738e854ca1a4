// The cheat menu's control server: the input arrives as one client's
// bytes on the loopback socket (command lines, over-long lines, lines cut
// anywhere, HTTP request lines) and the server reads and answers them.
#include "mods/debug_gui.h"
#include "mods/debug_menu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A loopback port nobody holds right now, for the server to listen on.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

int connect_client(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int port = [] {
        setenv("GRW2_DEBUG_GUI_PORT", std::to_string(free_port()).c_str(), 1);
        debug_gui_start();
        return debug_gui_port();
    }();
    if (port == 0) {
        std::fprintf(stderr, "fuzz_debug_control: the control server did not start\n");
        std::abort();
    }
    const int fd = connect_client(port);
    if (fd < 0) return 0;
    // Loopback takes a fuzzer input whole; the server reads what arrived.
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
        debug_gui_poll();
    }
    debug_gui_poll();
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
    debug_gui_poll();  // the server sees the end and frees the slot
    debug_menu_clear();
    return 0;
}
