#include "quarnmq/detail/zmtp_greeting.hpp"

#include <cstdint>

namespace quarnmq::detail::zmtp {

namespace {

constexpr size_t mechanism_at = 12;
constexpr size_t mechanism_size = 20;

}  // namespace

// Signature (0xFF, eight bytes of padding, 0x7F), version 3.1, the mechanism padded with
// zeros, as-server 0, filler.
std::string greeting(std::string_view mechanism) {
    std::string out(greeting_size, '\0');
    out[0] = '\xff';
    out[9] = '\x7f';
    out[10] = 3;
    out[11] = 1;
    out.replace(mechanism_at, mechanism.size(), mechanism);
    return out;
}

bool greeting_fits(std::string_view peer, std::string_view mechanism) {
    if (peer.size() != greeting_size || static_cast<uint8_t>(peer[0]) != 0xff ||
        (static_cast<uint8_t>(peer[9]) & 1) == 0 || static_cast<uint8_t>(peer[10]) < 3)
        return false;
    std::string_view theirs = peer.substr(mechanism_at, mechanism_size);
    return theirs.substr(0, theirs.find('\0')) == mechanism;
}

}  // namespace quarnmq::detail::zmtp
