// Base64 encoding (RFC 4648, section 4): the standard alphabet, "=" padding by default.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "quarnc/detail/bit_groups.hpp"
#include "quarnc/detail/conversion_iterator.hpp"

namespace quarnc {

namespace detail {

struct b64_table {
    char to_b64_lut[64];

    constexpr b64_table() : to_b64_lut{} {
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < alphabet.size(); ++i) to_b64_lut[i] = alphabet[i];
    }
    constexpr char to_b64(unsigned value) const { return to_b64_lut[value & 0x3f]; }
};

}  // namespace detail

inline constexpr detail::b64_table b64_lut;

constexpr size_t to_base64_size(size_t byte_count, bool padded = true) {
    return padded ? 4 * ((byte_count + 2) / 3) : (4 * byte_count + 2) / 3;
}

// Yields one character per 6 input bits, then the padding that completes the last block.
template <typename InputIt>
class base64_encoder : public detail::conversion_iterator<base64_encoder<InputIt>> {
  public:
    base64_encoder(InputIt begin, InputIt end, bool padded = true)
        : groups_{std::move(begin), std::move(end)}, padded_{padded} {}

    char operator*() const { return groups_.empty() ? '=' : b64_lut.to_b64(groups_.front()); }
    base64_encoder& operator++() {
        if (groups_.empty()) {
            --padding_;
        } else if (const unsigned filled = groups_.pop(); filled != 0 && padded_) {
            // A short last group of 2 bits (1 byte left over) is followed by "==", of 4 by "=".
            padding_ = filled / 2;
        }
        return *this;
    }
    bool operator==(const base64_encoder& other) const {
        return groups_ == other.groups_ && padding_ == other.padding_;
    }

  private:
    detail::bit_groups<InputIt, 6> groups_;
    bool padded_;
    unsigned padding_ = 0;  // "=" still to write once the groups are used up
};

template <typename ForwardIt>
std::string to_base64(ForwardIt begin, ForwardIt end, bool padded = true) {
    const auto output_size = [padded](size_t byte_count) {
        return to_base64_size(byte_count, padded);
    };
    return detail::convert<base64_encoder>(begin, end, output_size, padded);
}

inline std::string to_base64(std::string_view bytes, bool padded = true) {
    return to_base64(bytes.begin(), bytes.end(), padded);
}

// Any contiguous range of bytes: std::string, std::array<unsigned char, N>, std::vector...
template <typename Bytes, typename = decltype(std::declval<const Bytes&>().data())>
std::string to_base64(const Bytes& bytes, bool padded = true) {
    return to_base64(bytes.data(), bytes.data() + bytes.size(), padded);
}

}  // namespace quarnc
