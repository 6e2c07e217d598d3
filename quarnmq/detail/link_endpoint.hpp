// Where a link connects: a tcp://HOST:PORT or ipc://PATH address turned into a socket
// address, the host name looked up at each attempt.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace quarnmq::detail {

// Whether a tcp:// address is to be reached over IPv6: a bracketed IPv6 address, or a host
// name that resolves to IPv6 addresses only. Looks the name up (blocking).
bool wants_ipv6(const std::string& zmq_address);

struct LinkEndpoint {
    sockaddr_storage address{};
    socklen_t size = 0;
};

// Throws std::invalid_argument when the address has no form a link can connect to.
void check_link_address(const std::string& zmq_address);
// The socket address to try now; nothing when the host name does not resolve (yet).
std::optional<LinkEndpoint> resolve_link_address(const std::string& zmq_address);

}  // namespace quarnmq::detail
