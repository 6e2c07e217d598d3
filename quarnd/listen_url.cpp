/*
 * Takes a listen address from text to a bound endpoint and back. parse checks the syntax and fills
 * the fields without any lookup; resolved then swaps a host name for an address, bind_endpoint
 * writes the form the transport binds, and with_bound_endpoint restores the URL's own scheme on
 * what was bound. An IPv6 host keeps its brackets throughout, which is how later steps recognise
 * it.
 */
#include "quarnd/listen_url.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>
#include <memory>
#include <stdexcept>

namespace quarnd {

namespace {

constexpr std::string_view tcp_scheme = "tcp://";

// Leaves text untouched when the prefix does not match, so callers can try several prefixes in
// turn. substr clamps its length, so a text shorter than the prefix is simply no match.
bool consume_prefix(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

std::string_view scheme_of(const ListenUrl& url) {
    if (url.ipc) return "ipc://";
    return url.curve ? "tcp+curve://" : tcp_scheme;
}

// The host as an address the transport can bind; unchanged when it is one already or when
// it does not resolve (it may name an interface).
std::string bind_host(const std::string& host) {
    in_addr ipv4;
    // front() needs a non-empty host, which parse guarantees for tcp and curve addresses.
    if (host.front() == '[' || inet_pton(AF_INET, host.c_str(), &ipv4) == 1) return host;
    // One lookup per family, so a name with both kinds of address yields IPv4 even if the resolver
    // would prefer IPv6. Only the first result is used.
    for (int family : {AF_INET, AF_INET6}) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) continue;
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
        char text[INET6_ADDRSTRLEN] = {};
        const void* address =
            family == AF_INET ? static_cast<const void*>(
                                    &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
                              : static_cast<const void*>(
                                    &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
        inet_ntop(family, address, text, sizeof text);
        // The brackets keep the address's colons apart from the port's: ::1 with port 5000 becomes
        // [::1]:5000.
        return family == AF_INET ? std::string(text) : "[" + std::string(text) + "]";
    }
    return host;
}

}  // namespace

ListenUrl ListenUrl::parse(std::string_view text) {
    auto refuse = [text](const std::string& why) {
        return std::invalid_argument("listen address \"" + std::string(text) + "\": " + why);
    };
    ListenUrl url;
    std::string_view rest = text;
    if (consume_prefix(rest, "ipc://")) {
        if (rest.empty()) throw refuse("the socket path is empty");
        url.ipc = true;
        url.path = rest;
        return url;
    }
    url.curve = consume_prefix(rest, "tcp+curve://") || consume_prefix(rest, "curve://");
    if (!url.curve && !consume_prefix(rest, tcp_scheme))
        throw refuse("expected ipc://PATH, tcp://HOST:PORT or tcp+curve://HOST:PORT");
    // Cut before the port is sought, so host:5000/KEY leaves host:5000 and the ignored part cannot
    // affect the checks below.
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (!url.curve) throw refuse("a tcp address has no path");
        rest = rest.substr(0, slash);
    }

    // The last colon is the port's, since an IPv6 host has its own: [::1]:5000 splits into [::1]
    // and 5000. Without a port, [::1] splits into "[:" and "1]", which the host check refuses.
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) throw refuse("missing \":PORT\"");
    std::string_view host = rest.substr(0, colon);
    std::string_view port = rest.substr(colon + 1);
    bool bracketed = !host.empty() && host.front() == '[';
    // A bracketed host needs something between its brackets. An unbracketed one may hold no colon,
    // so ::1:5000 is refused rather than guessed at.
    if (host.empty() || (bracketed && (host.size() < 3 || host.back() != ']')) ||
        (!bracketed && host.find_first_of("[]:") != std::string_view::npos))
        throw refuse("bad host (expected a name, an IPv4 address or [IPv6])");
    unsigned value = 0;
    // Parsing into an unsigned refuses "-1", the end check refuses "80x", and the range check
    // refuses 70000 before the narrowing to uint16_t could wrap it.
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535)
        throw refuse("bad port (expected 0 to 65535)");
    url.host = host;
    url.port = static_cast<uint16_t>(value);
    return url;
}

ListenUrl ListenUrl::resolved() const {
    ListenUrl out = *this;
    if (!ipc) out.host = bind_host(host);
    return out;
}

std::string ListenUrl::bind_endpoint() const {
    if (ipc) return "ipc://" + path;
    return std::string(tcp_scheme) + host + ":" + (port == 0 ? "*" : std::to_string(port));
}

std::string ListenUrl::with_bound_endpoint(std::string_view endpoint) const {
    consume_prefix(endpoint, ipc ? "ipc://" : tcp_scheme);
    return std::string(scheme_of(*this)) + std::string(endpoint);
}

}  // namespace quarnd
