// The ZMTP 3.1 greeting each side sends first: signature, version, security mechanism.
#pragma once

#include <string>
#include <string_view>

namespace quarnmq::detail::zmtp {

constexpr size_t greeting_size = 64;

// This side's greeting, as a client ("NULL" or "CURVE").
std::string greeting(std::string_view mechanism);

// Whether a peer's greeting is a ZMTP 3 one, for this mechanism.
bool greeting_fits(std::string_view peer, std::string_view mechanism);

}  // namespace quarnmq::detail::zmtp
