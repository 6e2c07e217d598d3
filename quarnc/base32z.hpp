// z-base-32 encoding: 5 bits per character, most significant first, never padded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "quarnc/detail/bit_groups.hpp"
#include "quarnc/detail/conversion_iterator.hpp"

namespace quarnc {

namespace detail {

struct b32z_table {
    char to_b32z_lut[32];

    constexpr b32z_table() : to_b32z_lut{} {
        constexpr std::string_view alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";
        for (size_t i = 0; i < alphabet.size(); ++i) to_b32z_lut[i] = alphabet[i];
    }
    constexpr char to_b32z(unsigned value) const { return to_b32z_lut[value & 0x1f]; }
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

}  // namespace quarnc
