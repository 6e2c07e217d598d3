// Non-blocking TCP client sockets towards one loopback target.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace loadgen {

// The one address every connection goes to. Only 127.0.0.0/8 is accepted: this tool
// generates heavy traffic and must never aim it off the machine.
inline sockaddr_in loopback_target(const std::string& host, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("--host " + host + ": not a dotted IPv4 address");
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error("--host " + host + ": only loopback (127.0.0.0/8) is allowed");
    if (port == 0) throw std::runtime_error("--port: a port from 1 to 65535 is required");
    return addr;
}

// Where every connection goes, and the loopback address it comes from: a source of its
// own gives a run its own ephemeral ports, which other loads on the machine (and the
// TIME_WAIT of an earlier run) cannot exhaust.
struct Route {
    sockaddr_in target{};
    sockaddr_in source{};  // sin_family 0: the kernel's choice
};

inline Route loopback_route(const std::string& host, uint16_t port, const std::string& source) {
    Route route{loopback_target(host, port), {}};
    if (!source.empty()) {
        route.source = loopback_target(source, 1);
        route.source.sin_port = 0;
    }
    return route;
}

// Owns one file descriptor; closes it when dropped.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

enum class ConnectStart { connected, in_progress, failed };

// Opens a non-blocking socket and starts connecting it. On `failed`, errno says why
// and `fd` is left empty.
inline ConnectStart start_connect(const Route& route, Fd& fd) {
    // Empties fd, keeping the errno of the call that failed.
    const auto failed = [&fd] {
        int saved = errno;
        fd.reset();
        errno = saved;
        return ConnectStart::failed;
    };
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return ConnectStart::failed;
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is chosen at connect, for the whole address pair, as without a bind.
    if (route.source.sin_family != 0 &&
        (::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0 ||
         ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&route.source), sizeof route.source) !=
             0))
        return failed();
    const sockaddr_in& target = route.target;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
        return ConnectStart::connected;
    if (errno == EINPROGRESS) return ConnectStart::in_progress;
    return failed();
}

// The outcome of a non-blocking connect once the socket has become writable: 0 or an errno.
inline int connect_result(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

}  // namespace loadgen
