// Where the daemon binds: ipc://PATH, tcp://HOST:PORT or tcp+curve://HOST:PORT (also
// curve://HOST:PORT). A "/PUBKEY" after a curve address is accepted and ignored, so that
// the address a client is given also serves to bind. Port 0 asks for any free port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnd {

struct ListenUrl {
    bool ipc = false;
    bool curve = false;
    std::string host;  // tcp: a name, a dotted IPv4 address or [IPv6]
    uint16_t port = 0;
    std::string path;  // ipc

    // Throws std::invalid_argument naming the text and what is wrong with it.
    static ListenUrl parse(std::string_view text);

    // This URL with a host name replaced by its address (IPv4 first): the transport binds
    // to addresses and interface names only. A name that does not resolve stays as it is.
    ListenUrl resolved() const;

    bool ipv6() const { return !host.empty() && host.front() == '['; }
    // The transport endpoint to bind; "*" stands for port 0.
    std::string bind_endpoint() const;
    // The URL of an endpoint that the transport reports as bound, in this URL's scheme.
    std::string with_bound_endpoint(std::string_view endpoint) const;
};

}  // namespace quarnd
