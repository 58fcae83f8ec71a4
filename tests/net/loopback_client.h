// Raw loopback clients for the HTTP server tests: connections from any
// 127.0.0.x source address, sends that tolerate a closed peer, and reads
// bounded in time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace loopback {

using Clock = std::chrono::steady_clock;

// A TCP connection from `source` (a 127.0.0.x address) to 127.0.0.1:port,
// or -1.
inline int connect_from(const std::string& source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_text(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything the server sends on `fd` until it closes (closed = true) or
// `wait` passes.
inline std::string read_all(int fd, std::chrono::milliseconds wait, bool* closed = nullptr) {
    std::string text;
    auto deadline = Clock::now() + wait;
    if (closed) *closed = false;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c[4096];
        ssize_t n = recv(fd, c, sizeof c, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        text.append(c, static_cast<size_t>(n));
    }
    return text;
}

// True when the server has closed the connection within `wait`.
inline bool closed_within(int fd, std::chrono::milliseconds wait) {
    bool closed = false;
    read_all(fd, wait, &closed);
    return closed;
}

}  // namespace loopback
