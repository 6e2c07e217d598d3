// z-base-32: 5 bits per character, most significant first, never padded; the encoder and
// a strict decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarnc/detail/bit_groups.hpp"
#include "quarnc/detail/conversion_iterator.hpp"

namespace quarnc {

namespace detail {

// The 32-character alphabet, and a 256-entry decode table indexed by character code (-1
// for a character outside the alphabet).
struct b32z_table {
    char to_b32z_lut[32];
    int8_t from_b32z_lut[256];

    constexpr b32z_table() : to_b32z_lut{}, from_b32z_lut{} {
        constexpr std::string_view alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";
        for (auto& value : from_b32z_lut) value = -1;
        for (size_t i = 0; i < alphabet.size(); ++i) {
            to_b32z_lut[i] = alphabet[i];
            from_b32z_lut[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
        }
    }
    constexpr char to_b32z(unsigned value) const { return to_b32z_lut[value & 0x1f]; }
    constexpr int from_b32z(char c) const { return from_b32z_lut[static_cast<unsigned char>(c)]; }
};

}  // namespace detail

inline constexpr detail::b32z_table b32z_lut;

// The number of bits divided by 5, rounded up.
constexpr size_t to_base32z_size(size_t byte_count) {
    return (8 * byte_count + 4) / 5;
}

template <typename InputIt>
class base32z_encoder : public detail::conversion_iterator<base32z_encoder<InputIt>> {
  public:
    base32z_encoder(InputIt begin, InputIt end) : groups_{std::move(begin), std::move(end)} {}

    char operator*() const { return b32z_lut.to_b32z(groups_.front()); }
    base32z_encoder& operator++() {
        groups_.pop();
        return *this;
    }
    bool operator==(const base32z_encoder& other) const { return groups_ == other.groups_; }

  private:
    detail::bit_groups<InputIt, 5> groups_;
};

template <typename ForwardIt>
std::string to_base32z(ForwardIt begin, ForwardIt end) {
    return detail::convert<base32z_encoder>(begin, end, to_base32z_size);
}

inline std::string to_base32z(std::string_view bytes) {
    return to_base32z(bytes.begin(), bytes.end());
}

// Any contiguous range of bytes: std::string, std::array<unsigned char, N>, std::vector...
template <typename Bytes, typename = decltype(std::declval<const Bytes&>().data())>
std::string to_base32z(const Bytes& bytes) {
    return to_base32z(bytes.data(), bytes.data() + bytes.size());
}

// The bytes of a z-base-32 text (lower case, no padding) that must decode to exactly
// `size` bytes; no value for any other text, a last character whose fill bits are not
// zero included.
inline std::optional<std::string> from_base32z(std::string_view text, size_t size) {
    if (text.size() != to_base32z_size(size)) return std::nullopt;
    std::string bytes;
    bytes.reserve(size);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int value = b32z_lut.from_b32z(c);
        if (value < 0) return std::nullopt;
        buffer = (buffer << 5) | static_cast<uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // Whatever is left are the bits that filled the last character.
    if (buffer != 0) return std::nullopt;
    return bytes;
}

}  // namespace quarnc
