// Text encodings of the daemon's records file and wire bodies. Decoders are strict:
// they return no value for anything but the exact, canonical form asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarnc/base32z.hpp"

namespace quarnd {

// Lower-case hex of a byte string.
std::string to_hex(std::string_view bytes);

// The bytes of a hex text (either case) that must decode to exactly `size` bytes.
std::optional<std::string> from_hex(std::string_view text, size_t size);

// The bytes of a padded standard base64 text that must decode to exactly `size` bytes.
std::optional<std::string> from_base64(std::string_view text, size_t size);

// The bytes of a z-base-32 text (lower case, no padding) that must decode to exactly
// `size` bytes; the fill bits of the last character must be zero. It lives beside its
// encoder.
using quarnc::from_base32z;

}  // namespace quarnd
