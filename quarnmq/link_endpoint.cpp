#include "quarnmq/detail/link_endpoint.hpp"

#include <netdb.h>
#include <sys/un.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace quarnmq::detail {

namespace {

constexpr std::string_view tcp_scheme = "tcp://";
constexpr std::string_view ipc_scheme = "ipc://";

struct HostPort {
    std::string host;
    std::string port;
    bool bracketed = false;
};

std::optional<HostPort> split_tcp(std::string_view rest) {
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size())
        return std::nullopt;
    HostPort out{std::string{rest.substr(0, colon)}, std::string{rest.substr(colon + 1)}};
    if (out.host.front() == '[') {
        if (out.host.size() < 3 || out.host.back() != ']') return std::nullopt;
        out.host = out.host.substr(1, out.host.size() - 2);
        out.bracketed = true;
    }
    return out;
}

using AddrInfo = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddrInfo look_up(const std::string& host, const char* port, int family) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = family;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port, &hints, &found) != 0) found = nullptr;
    return AddrInfo{found, &freeaddrinfo};
}

}  // namespace

// IPv4 is preferred, and IPv6 taken when the name has no IPv4 address at all.
bool wants_ipv6(const std::string& zmq_address) {
    if (zmq_address.rfind(tcp_scheme, 0) != 0) return false;
    const std::string_view rest = std::string_view{zmq_address}.substr(tcp_scheme.size());
    if (!rest.empty() && rest.front() == '[') return true;
    const std::string host{rest.substr(0, rest.rfind(':'))};
    const AddrInfo found = look_up(host, nullptr, AF_UNSPEC);
    bool ipv4 = false, ipv6 = false;
    for (const addrinfo* entry = found.get(); entry != nullptr; entry = entry->ai_next) {
        ipv4 = ipv4 || entry->ai_family == AF_INET;
        ipv6 = ipv6 || entry->ai_family == AF_INET6;
    }
    return ipv6 && !ipv4;
}

void check_link_address(const std::string& zmq_address) {
    const std::string_view text = zmq_address;
    if (text.rfind(tcp_scheme, 0) == 0) {
        if (!split_tcp(text.substr(tcp_scheme.size())))
            throw std::invalid_argument{"no HOST:PORT in " + zmq_address};
        return;
    }
    if (text.rfind(ipc_scheme, 0) == 0) {
        const size_t length = text.size() - ipc_scheme.size();
        if (length == 0 || length >= sizeof(sockaddr_un::sun_path))
            throw std::invalid_argument{"the ipc path is empty or too long: " + zmq_address};
        return;
    }
    throw std::invalid_argument{"not a tcp:// or ipc:// address: " + zmq_address};
}

std::optional<LinkEndpoint> resolve_link_address(const std::string& zmq_address) {
    LinkEndpoint out;
    const std::string_view text = zmq_address;
    if (text.rfind(ipc_scheme, 0) == 0) {
        const std::string_view path = text.substr(ipc_scheme.size());
        sockaddr_un unix_address{};
        unix_address.sun_family = AF_UNIX;
        if (path.size() >= sizeof unix_address.sun_path) return std::nullopt;
        std::memcpy(unix_address.sun_path, path.data(), path.size());
        std::memcpy(&out.address, &unix_address, sizeof unix_address);
        out.size = static_cast<socklen_t>(sizeof unix_address);
        return out;
    }
    const auto parts = split_tcp(text.substr(tcp_scheme.size()));
    if (!parts) return std::nullopt;
    const int family = parts->bracketed || wants_ipv6(zmq_address) ? AF_INET6 : AF_INET;
    const AddrInfo found = look_up(parts->host, parts->port.c_str(), family);
    if (!found || found->ai_addrlen > sizeof out.address) return std::nullopt;
    std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
    out.size = found->ai_addrlen;
    return out;
}

}  // namespace quarnmq::detail
