/*
 * Parses a remote's URL by cutting pieces off its ends. The scheme is read first because it
 * decides the rest: curve forms lose their trailing key, then tcp forms are split into host and
 * port, while ipc forms keep what remains as the path. Every fault found goes through refuse,
 * which throws, so a constructor that fails leaves no half-filled address behind. zmq_address
 * joins the stored parts again.
 */
#include "quarnmq/address.hpp"

#include <stdexcept>

#include "quarnc/hex.hpp"

namespace quarnmq {

namespace {

constexpr std::string_view scheme_end = "://";
constexpr size_t pubkey_size = 32;

// Being noreturn, it lets callers go on as if the check had passed, and lets parse_scheme end
// without a return.
[[noreturn]] void refuse(std::string_view url, std::string_view fault) {
    std::string message{"invalid address \""};
    message.append(url).append("\": ").append(fault);
    throw std::invalid_argument{message};
}

bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_';
}

// The dot admits forms with an IPv4 tail, such as ::ffff:10.0.0.1.
bool is_ipv6_char(char c) {
    return quarnc::is_hex_digit(c) || c == ':' || c == '.';
}

// True for empty text, so callers test for that themselves.
template <typename Pred>
bool all_of(std::string_view text, Pred pred) {
    for (char c : text)
        if (!pred(c)) return false;
    return true;
}

// The 64 hex digits of a public key, decoded to its 32 raw bytes.
std::string parse_pubkey(std::string_view url, std::string_view hex) {
    if (hex.empty()) refuse(url, "missing pubkey");
    if (hex.size() != 2 * pubkey_size || !quarnc::is_hex(hex))
        refuse(url, "invalid pubkey (want 64 hex digits)");
    return quarnc::from_hex(hex);
}

// The bound is tested after each digit, so value never passes 655359 and cannot overflow however
// long the text is. For 70000 it grows 7, 70, 700, 7000, then is refused. Leading zeros are
// accepted: 0080 gives 80.
uint16_t parse_port(std::string_view url, std::string_view digits) {
    if (digits.empty()) refuse(url, "missing port");
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') refuse(url, "bad port (want a decimal number 1-65535)");
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) refuse(url, "bad port (want a decimal number 1-65535)");
    }
    if (value == 0) refuse(url, "bad port (want a decimal number 1-65535)");
    return static_cast<uint16_t>(value);
}

// Splits HOST:PORT, where HOST is a name, a dotted IPv4 address or [IPv6]; the host keeps
// its brackets.
void parse_host_port(std::string_view url, std::string_view text, address& into) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) refuse(url, "bad IPv6 brackets (no closing ])");
        const std::string_view inside = text.substr(1, close - 1);
        if (inside.empty() || !all_of(inside, is_ipv6_char) ||
            inside.find(':') == std::string_view::npos)
            refuse(url, "bad IPv6 address in brackets");
        // For [::1]:5000 the bracket closes at index 4, so host is [::1] and rest is :5000.
        host = text.substr(0, close + 1);
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) refuse(url, "missing port");
        if (rest.front() != ':') refuse(url, "bad IPv6 brackets (want [ADDRESS]:PORT)");
        port = rest.substr(1);
    } else {
        // The last colon is the split, so a colon left in the host means an IPv6 address without
        // brackets: ::1:5000 would give host ::1 and is refused below.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            if (text.empty()) refuse(url, "empty host");
            refuse(url, "missing port");
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.empty()) refuse(url, "empty host");
        if (host.find(':') != std::string_view::npos)
            refuse(url, "bad IPv6 brackets (an IPv6 host must be written [ADDRESS])");
        if (host.find(']') != std::string_view::npos) refuse(url, "bad IPv6 brackets (stray ])");
        if (!all_of(host, is_name_char)) refuse(url, "bad host");
    }
    into.host = std::string{host};
    into.port = parse_port(url, port);
}

// Splits the trailing /PUBKEY off a curve address.
std::string_view split_pubkey(std::string_view url, std::string_view text, address& into) {
    // The last slash, because an ipc path has slashes of its own: /run/q.sock/PUBKEY leaves
    // /run/q.sock as the path.
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) refuse(url, "missing pubkey");
    into.pubkey = parse_pubkey(url, text.substr(slash + 1));
    return text.substr(0, slash);
}

address::proto parse_scheme(std::string_view url, std::string_view scheme) {
    if (scheme == "tcp") return address::proto::tcp;
    if (scheme == "tcp+curve" || scheme == "curve") return address::proto::tcp_curve;
    if (scheme == "ipc") return address::proto::ipc;
    if (scheme == "ipc+curve") return address::proto::ipc_curve;
    refuse(url, "unknown scheme (want tcp, tcp+curve, curve, ipc or ipc+curve)");
}

}  // namespace

address::address(std::string_view url) {
    const size_t end = url.find(scheme_end);
    if (end == std::string_view::npos) refuse(url, "unknown scheme (no ://)");
    // Must be set before curve() and tcp() are asked, as both read it.
    protocol = parse_scheme(url, url.substr(0, end));
    std::string_view rest = url.substr(end + scheme_end.size());
    // The key goes first: left in place, its slash and digits would end up in the port or the
    // path.
    if (curve()) rest = split_pubkey(url, rest, *this);
    if (tcp()) {
        parse_host_port(url, rest, *this);
    } else {
        if (rest.empty()) refuse(url, "empty ipc path");
        path = std::string{rest};
    }
}

std::string address::zmq_address() const {
    if (tcp()) return "tcp://" + host + ":" + std::to_string(port);
    return "ipc://" + path;
}

}  // namespace quarnmq
