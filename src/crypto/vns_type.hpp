// The record type of the name service, and the numbers of its types, named here once.
#pragma once

#include <cstdint>

using VNSType = int32_t;

namespace vns {

inline constexpr VNSType zorvel = 0;         // a zorvel account id (33-byte value)
inline constexpr VNSType vesknet = 2;        // a vesknet network address (32-byte value)
inline constexpr VNSType unresolvable = -1;  // no value, and the daemon is not asked for one

}  // namespace vns
