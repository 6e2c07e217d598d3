// Hexadecimal: lower-case encoding of bytes and decoding of either case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quarnc/detail/conversion_iterator.hpp"

namespace quarnc {

namespace detail {

// A 256-entry decode table indexed by character code (0 for every non-digit, so "0" and
// a non-digit share a value), then the 16-digit alphabet.
struct hex_table {
    char from_hex_lut[256];
    char to_hex_lut[16];

    constexpr hex_table() : from_hex_lut{}, to_hex_lut{} {
        for (int i = 0; i < 10; ++i) {
            from_hex_lut['0' + i] = static_cast<char>(i);
            to_hex_lut[i] = static_cast<char>('0' + i);
        }
        for (int i = 0; i < 6; ++i) {
            from_hex_lut['a' + i] = from_hex_lut['A' + i] = static_cast<char>(10 + i);
            to_hex_lut[10 + i] = static_cast<char>('a' + i);
        }
    }
    constexpr char from_hex(char c) const { return from_hex_lut[static_cast<unsigned char>(c)]; }
    constexpr char to_hex(unsigned char value) const { return to_hex_lut[value & 0x0f]; }
};

}  // namespace detail

inline constexpr detail::hex_table hex_lut;

constexpr bool is_hex_digit(char c) {
    return hex_lut.from_hex(c) != 0 || c == '0';
}

constexpr char from_hex_digit(char c) {
    return hex_lut.from_hex(c);
}

// The byte whose high half is the first digit and whose low half is the second.
constexpr char from_hex_pair(char first, char second) {
    return static_cast<char>((from_hex_digit(first) << 4) | from_hex_digit(second));
}

constexpr size_t to_hex_size(size_t byte_count) {
    return byte_count * 2;
}
constexpr size_t from_hex_size(size_t digit_count) {
    return digit_count / 2;
}

// Yields two digits per input byte, high half first. The position stays on the byte being
// written, so single-pass input works.
template <typename InputIt>
class hex_encoder : public detail::conversion_iterator<hex_encoder<InputIt>> {
  public:
    hex_encoder(InputIt begin, InputIt end) : it_{std::move(begin)}, end_{std::move(end)} {
        load();
    }

    char operator*() const { return hex_lut.to_hex(low_half_next_ ? byte_ & 0x0f : byte_ >> 4); }
    hex_encoder& operator++() {
        if (!low_half_next_) {
            low_half_next_ = true;
        } else {
            low_half_next_ = false;
            ++it_;
            load();
        }
        return *this;
    }
    bool operator==(const hex_encoder& other) const {
        return it_ == other.it_ && low_half_next_ == other.low_half_next_;
    }

  private:
    InputIt it_, end_;
    unsigned char byte_ = 0;
    bool low_half_next_ = false;

    void load() {
        if (it_ != end_) byte_ = static_cast<unsigned char>(*it_);
    }
};

// Yields one byte per pair of digits. Reads each pair ahead of its position, so the input
// must be a forward range of well-formed hex (see is_hex).
template <typename ForwardIt>
class hex_decoder : public detail::conversion_iterator<hex_decoder<ForwardIt>> {
  public:
    hex_decoder(ForwardIt begin, ForwardIt end) : it_{std::move(begin)}, end_{std::move(end)} {
        load();
    }

    char operator*() const { return byte_; }
    hex_decoder& operator++() {
        std::advance(it_, 2);
        load();
        return *this;
    }
    bool operator==(const hex_decoder& other) const { return it_ == other.it_; }

  private:
    ForwardIt it_, end_;
    char byte_ = 0;

    void load() {
        if (it_ == end_) return;
        const char first = *it_;
        byte_ = from_hex_pair(first, *std::next(it_));
    }
};

// The string functions take forward ranges: they measure the input to reserve the output.
template <typename ForwardIt>
std::string to_hex(ForwardIt begin, ForwardIt end) {
    return detail::convert<hex_encoder>(begin, end, to_hex_size);
}

inline std::string to_hex(std::string_view bytes) {
    return to_hex(bytes.begin(), bytes.end());
}

// Any contiguous range of bytes: std::string, std::array<unsigned char, N>, std::vector...
template <typename Bytes, typename = decltype(std::declval<const Bytes&>().data())>
std::string to_hex(const Bytes& bytes) {
    return to_hex(bytes.data(), bytes.data() + bytes.size());
}

template <typename ForwardIt>
bool is_hex(ForwardIt begin, ForwardIt end) {
    return std::distance(begin, end) % 2 == 0 && std::all_of(begin, end, is_hex_digit);
}

inline bool is_hex(std::string_view text) {
    return is_hex(text.begin(), text.end());
}

// The bytes of a hex text. Throws std::invalid_argument for text that fails is_hex.
template <typename ForwardIt>
std::string from_hex(ForwardIt begin, ForwardIt end) {
    if (!is_hex(begin, end))
        throw std::invalid_argument{"from_hex: input is not an even number of hex digits"};
    return detail::convert<hex_decoder>(begin, end, from_hex_size);
}

inline std::string from_hex(std::string_view text) {
    return from_hex(text.begin(), text.end());
}

}  // namespace quarnc
