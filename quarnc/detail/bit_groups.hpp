// Cuts a byte range into groups of a few bits each, most significant bit first: the shared
// core of the base64 and z-base-32 encoders.
#pragma once

#include <cstdint>
#include <utility>

namespace quarnc::detail {

template <typename InputIt, unsigned Width>
class bit_groups {
    static_assert(Width >= 1 && Width <= 8, "a group must fit within one refill of a byte");

  public:
    bit_groups(InputIt begin, InputIt end) : it_{std::move(begin)}, end_{std::move(end)} {
        if (it_ != end_) take_byte();
    }

    bool empty() const { return count_ == 0; }

    // The group at the front, below 2^Width.
    unsigned front() const { return (bits_ >> (count_ - Width)) & mask(Width); }

    // Drops the front group and refills from the input. A final group shorter than Width is
    // filled with zero bits at its low end; returns how many bits were filled (else 0).
    unsigned pop() {
        count_ -= Width;
        bits_ &= mask(count_);
        if (count_ >= Width) return 0;
        if (it_ != end_) {
            take_byte();
            return 0;
        }
        if (count_ == 0) return 0;
        const unsigned filled = Width - count_;
        bits_ <<= filled;
        count_ = Width;
        return filled;
    }

    bool operator==(const bit_groups& other) const {
        return it_ == other.it_ && count_ == other.count_;
    }

  private:
    InputIt it_, end_;
    uint32_t bits_ = 0;  // the low count_ bits are pending, oldest highest
    unsigned count_ = 0;

    static constexpr uint32_t mask(unsigned bits) { return (uint32_t{1} << bits) - 1; }

    void take_byte() {
        bits_ = (bits_ << 8) | static_cast<unsigned char>(*it_);
        count_ += 8;
        ++it_;
    }
};

}  // namespace quarnc::detail
