/*
 * Parses the operator's prefixes and tests peer addresses against them. Add accepts a prefix only
 * in canonical form, with every bit past its length zero, and leaves the list untouched when it
 * returns a reason. contains reduces a peer to raw network-order bytes plus a family, then looks
 * for a prefix of that family whose leading bits agree.
 */
#include "front_door/trusted_sources.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "front_door/decimal_text.hpp"

namespace {

// Whether the first length bits of a and b agree.
bool same_prefix(const unsigned char* a, const unsigned char* b, unsigned length) {
    const unsigned whole = length / 8, rest = length % 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    // Returning here also keeps a length of 128 from reading a[16], one past the address.
    if (rest == 0) return true;
    // The top rest bits of the next byte: a length of 20 gives whole 2 and rest 4, hence a mask of
    // 0xf0.
    const unsigned mask = 0xffu << (8 - rest) & 0xffu;
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<std::string> TrustedSources::Add(std::string_view cidr) {
    const size_t slash = cidr.find('/');
    const std::string address{cidr.substr(0, slash)};
    // Zeroed because the comparison with masked covers all 16 bytes, of which an IPv4 address
    // fills only four.
    Prefix prefix{};
    if (inet_pton(AF_INET, address.c_str(), prefix.bytes.data()) == 1)
        prefix.v6 = false;
    else if (inet_pton(AF_INET6, address.c_str(), prefix.bytes.data()) == 1)
        prefix.v6 = true;
    else
        return "not an IPv4 or IPv6 address: " + address;
    const unsigned bits = prefix.v6 ? 128 : 32;
    prefix.length = bits;
    if (slash != std::string_view::npos) {
        const std::string_view length = cidr.substr(slash + 1);
        const std::optional<unsigned> value = parse_decimal(length, 3, 999);
        if (!value) return "not a prefix length: " + std::string{length};
        if (*value > bits)
            return "a prefix length past " + std::to_string(bits) + " bits: " + std::string{length};
        prefix.length = *value;
    }
    // Bits past the length say the operator meant another prefix than the one written.
    std::array<unsigned char, 16> masked{};
    const unsigned whole = prefix.length / 8, rest = prefix.length % 8;
    std::memcpy(masked.data(), prefix.bytes.data(), whole);
    if (rest != 0) masked[whole] = prefix.bytes[whole] & (0xffu << (8 - rest) & 0xffu);
    if (masked != prefix.bytes) return "bits set past the prefix length: " + std::string{cidr};
    prefixes_.push_back(prefix);
    return std::nullopt;
}

bool TrustedSources::contains(const sockaddr_storage& peer) const {
    const unsigned char* bytes = nullptr;
    bool v6 = false;
    if (peer.ss_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        // A mapped address carries its IPv4 address in its last four bytes, from offset 12, so it
        // is compared with IPv4 prefixes only.
        v6 = !IN6_IS_ADDR_V4MAPPED(&in6);
        bytes = v6 ? in6.s6_addr : in6.s6_addr + 12;
    } else {
        return false;
    }
    for (const Prefix& prefix : prefixes_)
        if (prefix.v6 == v6 && same_prefix(prefix.bytes.data(), bytes, prefix.length)) return true;
    return false;
}
