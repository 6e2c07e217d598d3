/*
 * Parses a PROXY header that may arrive in pieces. Each read appends to held_ and hands the whole
 * of it to the reader whose signature still fits, which starts again from the first byte, so no
 * parsing state is kept between reads. Both readers end in Fail or Done, which fix the outcome and
 * empty held_, or ask for more. A header that names a client sets source_ just before Done.
 */
#include "front_door/proxy_header.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "front_door/decimal_text.hpp"

namespace {

constexpr std::string_view v1_signature = "PROXY ";
// The length is given because the literal holds a NUL, at which a view made from the pointer alone
// would end.
constexpr std::string_view v2_signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// Whether the bytes so far could still begin with signature.
bool may_begin(std::string_view held, std::string_view signature) {
    // Only the shorter length is compared, so a first read of "PRO" still fits v1 and the reader
    // asks for more.
    const size_t n = std::min(held.size(), signature.size());
    return held.compare(0, n, signature.substr(0, n)) == 0;
}

// A port as v1 writes it: 1 to 5 decimal digits, at most 65535.
bool parse_port(std::string_view text, uint16_t& port) {
    // Five digits can still spell 99999, so the value needs its own bound.
    const std::optional<unsigned> value = parse_decimal(text, 5, 65535);
    if (!value) return false;
    port = static_cast<uint16_t>(*value);
    return true;
}

// The next space-separated field of line, taken off it.
std::string_view next_field(std::string_view& line) {
    const size_t space = line.find(' ');
    std::string_view field = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    return field;
}

bool parse_address(int family, std::string_view text, void* into) {
    // The text must be shorter than the buffer, so that a zero byte stays after it: inet_pton
    // wants a terminated string, which a view is not.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    return inet_pton(family, buffer, into) == 1;
}

}  // namespace

ProxyHeader::Outcome ProxyHeader::read(const char* data, size_t count) {
    if (outcome_ != Outcome::more) return outcome_;
    const size_t before = held_.size();
    // While more is needed, held_ is shorter than v2_limit, so the subtraction cannot wrap. Bytes
    // beyond the limit are not copied; consumed() leaves them to the query.
    held_.append(data, std::min(count, v2_limit - before));
    if (may_begin(held_, v1_signature)) return ReadV1(before);
    if (may_begin(held_, v2_signature)) return ReadV2(before);
    return Fail("no PROXY signature");
}

ProxyHeader::Outcome ProxyHeader::Fail(const char* why) {
    // Only the pointer is kept, so why must outlive this object; the callers pass literals.
    fault_ = why;
    held_.clear();
    return outcome_ = Outcome::malformed;
}

ProxyHeader::Outcome ProxyHeader::Done(size_t length, size_t before) {
    // The length counts from the header's first byte, while the caller needs its share of the last
    // read: with 10 bytes held before and a header of 28, that is 18.
    consumed_ = length - before;
    held_.clear();
    return outcome_ = Outcome::done;
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n", TCP6 likewise, or "PROXY UNKNOWN...\r\n".
ProxyHeader::Outcome ProxyHeader::ReadV1(size_t before) {
    const size_t end = held_.find("\r\n");
    if (end == std::string::npos || end + 2 > v1_limit) {
        if (held_.size() >= v1_limit) return Fail("a v1 line longer than 107 bytes");
        // A lone CR or LF cannot be part of a v1 line but its end.
        const std::string_view seen{held_.data(), std::min(held_.size(), v1_limit)};
        // A CR as the last byte is let through, as its LF may come with the next read. A line end
        // that proves stray is caught once another byte follows it.
        const size_t stray = seen.find_first_of("\r\n");
        if (stray != std::string_view::npos && stray + 1 < seen.size())
            return Fail("a v1 line with a stray line end");
        if (held_.find('\0') != std::string::npos) return Fail("a v1 line with a NUL byte");
        return Outcome::more;
    }
    // When nothing is found, find gives npos, which is never below end. Only the line itself is
    // judged: what follows it is the query's.
    if (held_.find('\0') < end) return Fail("a v1 line with a NUL byte");
    if (held_.find_first_of("\r\n") < end) return Fail("a v1 line with a stray line end");
    // The signature has matched and holds no CR or LF, so end is at least its size and the
    // subtraction cannot wrap.
    std::string_view line{held_.data() + v1_signature.size(), end - v1_signature.size()};
    const std::string_view protocol = next_field(line);
    if (protocol == "UNKNOWN") return Done(end + 2, before);
    const bool v4 = protocol == "TCP4";
    if (!v4 && protocol != "TCP6") return Fail("a v1 line of an unknown protocol");
    const std::string_view source = next_field(line);
    const std::string_view destination = next_field(line);
    const std::string_view source_port = next_field(line);
    // The last field is whatever remains, so a space in it means one field too many. A doubled
    // space earlier yields an empty field, which the port or address check refuses.
    const std::string_view destination_port = line;
    if (destination_port.find(' ') != std::string_view::npos)
        return Fail("a v1 line with too many fields");
    sockaddr_storage address{};
    // The destination is checked for form and then dropped; an in6_addr has room for either
    // family.
    in6_addr unused{};
    uint16_t port = 0, unused_port = 0;
    if (!parse_port(source_port, port) || !parse_port(destination_port, unused_port))
        return Fail("a v1 line with a bad port");
    if (v4) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        if (!parse_address(AF_INET, source, &in.sin_addr) ||
            !parse_address(AF_INET, destination, &unused))
            return Fail("a v1 line with a bad IPv4 address");
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        if (!parse_address(AF_INET6, source, &in6.sin6_addr) ||
            !parse_address(AF_INET6, destination, &unused))
            return Fail("a v1 line with a bad IPv6 address");
    }
    source_ = address;
    return Done(end + 2, before);
}

// The signature, a version and command byte, a family and transport byte, the length of
// what follows (network order), the addresses, the TLVs.
ProxyHeader::Outcome ProxyHeader::ReadV2(size_t before) {
    if (held_.size() < v2_fixed) return Outcome::more;
    const auto* bytes = reinterpret_cast<const unsigned char*>(held_.data());
    const unsigned version = bytes[12] >> 4, command = bytes[12] & 0xf;
    const unsigned family = bytes[13] >> 4, transport = bytes[13] & 0xf;
    // Length bytes 0x00 and 0x0C give 16 + 12 = 28. The bytes are read as unsigned, so values
    // above 127 do not turn negative.
    const size_t length = v2_fixed + (size_t{bytes[14]} << 8 | bytes[15]);
    if (version != 2) return Fail("a v2 header of another version");
    if (command > 1) return Fail("a v2 header with an unknown command");
    if (family > 3 || transport > 2) return Fail("a v2 header with an unknown family");
    // Refused before waiting for the rest: held_ stops growing at v2_limit and could never reach
    // such a length.
    if (length > v2_limit) return Fail("a v2 header longer than 528 bytes");
    if (held_.size() < length) return Outcome::more;
    // LOCAL: the balancer's own connection, whatever the addresses say.
    if (command == 0) return Done(length, before);
    const unsigned char* body = bytes + v2_fixed;
    const size_t body_length = length - v2_fixed;
    sockaddr_storage address{};
    if (family == 1) {  // IPv4: source, destination, their ports
        // Two addresses of 4 bytes and two ports of 2. The source port is thus at offset 8,
        // already in network order as sockaddr_in keeps it, so it is copied unconverted. A longer
        // body is allowed, and Done skips the surplus.
        if (body_length < 12) return Fail("a v2 header too short for IPv4 addresses");
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, body, 4);
        std::memcpy(&in.sin_port, body + 8, 2);
    } else if (family == 2) {
        if (body_length < 36) return Fail("a v2 header too short for IPv6 addresses");
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, body, 16);
        std::memcpy(&in6.sin6_port, body + 32, 2);
    } else {
        // Unspecified or a local socket's: no client address to take.
        return Done(length, before);
    }
    // Checked only here, so that LOCAL headers and those without an IP family pass whichever known
    // transport they give.
    if (transport != 1) return Fail("a v2 header of a datagram or unknown transport");
    source_ = address;
    return Done(length, before);
}
