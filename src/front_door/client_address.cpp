/*
 * Reduces a socket address to a family and at most 64 bits, the value that equality and the hash
 * work on. ClientAddress::of fills both and text() turns them back into printable form. The hash
 * runs them through SipHash under one random key, drawn on first use and kept for the life of the
 * process.
 */
#include "front_door/client_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sodium.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace {

using HashKey = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

// The static is initialised once even when threads race here, so all hashes share one key. If
// sodium_init fails, the throw leaves it unset and the next call tries again.
const HashKey& hash_key() {
    static const HashKey key = [] {
        if (sodium_init() < 0) throw std::runtime_error{"sodium_init failed"};
        HashKey made;
        crypto_shorthash_keygen(made.data());
        return made;
    }();
    return key;
}

}  // namespace

size_t ClientAddress::hash() const {
    unsigned char input[9];
    // The family is hashed too, as equality compares it: equal bits under another family are
    // another address.
    input[0] = static_cast<unsigned char>(family_);
    for (int i = 0; i < 8; ++i) input[1 + i] = static_cast<unsigned char>(bits_ >> (56 - 8 * i));
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, input, sizeof input, hash_key().data());
    uint64_t value = 0;
    std::memcpy(&value, out, sizeof value);
    return static_cast<size_t>(value);
}

ClientAddress ClientAddress::of(const sockaddr_storage& peer) {
    ClientAddress address;
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        address.family_ = Family::ipv4;
        address.bits_ = ntohl(in.sin_addr.s_addr);
    } else if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        const unsigned char* bytes = in6.sin6_addr.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            address.family_ = Family::ipv4;
            for (int i = 12; i < 16; ++i) address.bits_ = address.bits_ << 8 | bytes[i];
        } else {
            address.family_ = Family::ipv6;
            for (int i = 0; i < 8; ++i) address.bits_ = address.bits_ << 8 | bytes[i];
        }
    }
    // A peer of another family stays unknown with zero bits, so all such peers compare equal.
    return address;
}

std::string ClientAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (family_ == Family::ipv4) {
        in_addr in{htonl(static_cast<uint32_t>(bits_))};
        inet_ntop(AF_INET, &in, buffer, sizeof buffer);
        return buffer;
    }
    if (family_ == Family::ipv6) {
        in6_addr in6{};
        for (int i = 0; i < 8; ++i)
            in6.s6_addr[i] = static_cast<unsigned char>(bits_ >> (56 - 8 * i));
        inet_ntop(AF_INET6, &in6, buffer, sizeof buffer);
        return std::string{buffer} + "/64";
    }
    return "unknown";
}
