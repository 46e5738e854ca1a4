// A display that hangs up on chosen connections, as a busy X server now and
// then does right after accepting one: a listener where X clients look for
// display :N (the abstract socket "/tmp/.X11-unix/XN", which they try
// first) that forwards every other connection to a real server of the
// test's own (own_display.h), byte for byte and with the descriptors a
// client passes. It holds the lock file a server would, so no server takes
// its number while it lives.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HangupDisplay {
public:
    // `hang_up(n)`: whether the nth connection (counted from 1) is closed
    // as soon as it is accepted. `real` is the server's display (":M").
    HangupDisplay(std::string real, std::function<bool(int)> hang_up)
        : real_(std::move(real)), hang_up_(std::move(hang_up)) {}
    ~HangupDisplay() { stop(); }
    HangupDisplay(const HangupDisplay&) = delete;
    HangupDisplay& operator=(const HangupDisplay&) = delete;

    // Listens on a free display number; false when none could be had.
    bool start() {
        for (int n = 300 + ::getpid() % 400, tries = 0; tries < 200; ++n, ++tries) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
            if (fd < 0) continue;
            char pid[16];
            std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
            const bool written = ::write(fd, pid, 11) == 11;
            ::close(fd);
            if (written && listen_on(n)) {
                lock_ = lock;
                char name[16];
                std::snprintf(name, sizeof name, ":%d", n);
                name_ = name;
                accepter_ = std::thread([this] { accept_loop(); });
                return true;
            }
            ::unlink(lock.c_str());
        }
        return false;
    }
    // ":N", for the program's DISPLAY.
    const std::string& name() const { return name_; }
    // Connections accepted so far, and how many of them were hung up on.
    int accepted() const { return accepted_; }
    int hung_up() const { return hung_up_count_; }

private:
    bool listen_on(int n) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) return false;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        std::memcpy(a.sun_path + 1, path.data(), path.size());
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listener_, 64) == 0) return true;
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    int connect_real() const {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + real_.substr(real_.find(':') + 1);
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        ::close(s);
        return -1;
    }
    void accept_loop() {
        for (;;) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;  // stopped
            }
            if (stopping_) {
                ::close(c);
                return;
            }
            const int n = ++accepted_;
            if (hang_up_(n)) {
                ++hung_up_count_;
                ::close(c);
                continue;
            }
            const int s = connect_real();
            if (s < 0) {
                ::close(c);
                continue;
            }
            std::lock_guard<std::mutex> lock(mu_);
            sockets_.push_back(c);
            sockets_.push_back(s);
            pumps_.emplace_back([c, s] { pump(c, s); });
            pumps_.emplace_back([c, s] { pump(s, c); });
        }
    }
    // One direction: data and any descriptors passed with it; the end of
    // one side's sending ends the other's receiving.
    static void pump(int from, int to) {
        std::vector<char> buf(1 << 16);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)];
        for (;;) {
            iovec iov{buf.data(), buf.size()};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(from, &m, MSG_CMSG_CLOEXEC);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            std::vector<int> fds;
            for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
                if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
                    for (size_t i = 0; i < (h->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                        int fd;
                        std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
                        fds.push_back(fd);
                    }
            bool ok = true;
            size_t sent = 0;
            while (ok && sent < static_cast<size_t>(got)) {
                iovec out{buf.data() + sent, static_cast<size_t>(got) - sent};
                msghdr w{};
                w.msg_iov = &out;
                w.msg_iovlen = 1;
                alignas(cmsghdr) char wcontrol[CMSG_SPACE(sizeof(int) * 32)];
                if (sent == 0 && !fds.empty()) {
                    w.msg_control = wcontrol;
                    w.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
                    cmsghdr* h = CMSG_FIRSTHDR(&w);
                    h->cmsg_level = SOL_SOCKET;
                    h->cmsg_type = SCM_RIGHTS;
                    h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
                    std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
                }
                const ssize_t put = ::sendmsg(to, &w, MSG_NOSIGNAL);
                if (put < 0 && errno == EINTR) continue;
                ok = put > 0;
                if (ok) sent += static_cast<size_t>(put);
            }
            for (int fd : fds) ::close(fd);
            if (!ok) break;
        }
        ::shutdown(to, SHUT_WR);
        ::shutdown(from, SHUT_RD);
    }
    void stop() {
        if (listener_ < 0) return;
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (accepter_.joinable()) accepter_.join();
        ::close(listener_);
        listener_ = -1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
        }
        for (std::thread& t : pumps_) t.join();
        for (int s : sockets_) ::close(s);
        if (!lock_.empty()) ::unlink(lock_.c_str());
    }

    std::string real_;
    std::function<bool(int)> hang_up_;
    std::string name_, lock_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0}, hung_up_count_{0};
    std::thread accepter_;
    std::mutex mu_;
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
};
