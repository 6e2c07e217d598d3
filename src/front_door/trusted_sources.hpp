// The sources whose PROXY headers are believed: IPv4 and IPv6 prefixes ("192.0.2.0/24",
// "2001:db8::/32"; a bare address is the one host). A peer matches by its address; an
// IPv4-mapped IPv6 peer is its IPv4 address. Empty unless told: then nobody is trusted.
// A plain value, any thread once built.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TrustedSources {
  public:
    // Adds one prefix; the reason it is not one when it is not (a bad address, a length
    // past the family's bits, bits set past the length).
    std::optional<std::string> Add(std::string_view cidr);

    bool contains(const sockaddr_storage& peer) const;
    bool empty() const { return prefixes_.empty(); }

  private:
    struct Prefix {
        bool v6;
        std::array<unsigned char, 16> bytes;  // the first 4 only for IPv4
        unsigned length;                      // in bits
    };
    std::vector<Prefix> prefixes_;
};
