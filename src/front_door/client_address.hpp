// The client address that admission shares room by: an IPv4 address, or the /64 network
// of an IPv6 one (one host's interface picks its own addresses inside its /64, so a
// finer key would let one host count as many). An IPv4-mapped IPv6 address is the IPv4
// address. A plain value, any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

class ClientAddress {
  public:
    enum class Family : uint8_t { unknown, ipv4, ipv6 };

    // The unknown address: a peer whose address could not be had (it left at once).
    ClientAddress() = default;
    static ClientAddress of(const sockaddr_storage& peer);

    // "192.0.2.1", "2001:db8:1:2::/64", or "unknown".
    std::string text() const;
    // The site it belongs to, which shares room among its addresses: an IPv4 address is
    // its own; the /64s of one /48 are one site (one site may hold 65,536 /64s).
    ClientAddress site() const {
        ClientAddress site = *this;
        if (family_ == Family::ipv6) site.bits_ &= ~uint64_t{0xffff};
        return site;
    }

    bool operator==(const ClientAddress& other) const {
        return family_ == other.family_ && bits_ == other.bits_;
    }
    // Keyed (SipHash, with a key drawn at the first use): the addresses are the client's
    // to choose, so collisions must not be theirs to make.
    size_t hash() const;

  private:
    Family family_ = Family::unknown;
    uint64_t bits_ = 0;  // the IPv4 address, or the first 64 bits of the IPv6 one
};

struct ClientAddressHash {
    size_t operator()(const ClientAddress& address) const { return address.hash(); }
};
