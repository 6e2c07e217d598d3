#include "service/passed_socket.hpp"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <stdexcept>
#include <string>

std::optional<int> passed_listener() {
    const int count = sd_listen_fds(1);
    if (count < 0)
        throw std::runtime_error{std::string{"the passed sockets: "} + std::strerror(-count)};
    if (count == 0) return std::nullopt;
    if (count != 1)
        throw std::runtime_error{"expected one passed socket, got " + std::to_string(count)};
    const int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0)
        throw std::runtime_error{"the passed socket is not a listening TCP socket"};
    return fd;
}
