// Bencoded values: the value type, the encoder and a strict decoder.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quarnc {

struct bt_value;

using BtList = std::vector<bt_value>;
using BtDict = std::map<std::string, bt_value>;

using BtVariant = std::variant<std::string, std::string_view, int64_t, uint64_t, BtList, BtDict>;

// One bencoded value. A bool is stored as the unsigned integer 0 or 1. Its name, like
// bt_serialize's, is fixed by the original design (docs/architecture.md, Conventions).
struct bt_value : BtVariant {
    using BtVariant::BtVariant;
    bt_value(bool b) : BtVariant{uint64_t{b}} {}
    bt_value(const char* s) : BtVariant{std::string{s}} {}
};

// Raised by bt_deserialize for input that is not exactly one well-formed value.
struct BtDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bencodes a dictionary; entries are written in ascending byte order of their keys.
std::string bt_serialize(const BtDict& dict);
std::string bt_serialize(const bt_value& value);

// Encoding in one pass into a buffer of the exact size, without building a value: the
// caller runs the same calls first on a BtSizer, which counts the bytes, then on a
// BtWriter over a buffer of that many bytes. Dictionary keys are the caller's to write in
// ascending byte order, as bt_serialize does.
class BtSizer {
  public:
    void string(std::string_view s) { size_ += decimal_size(s.size()) + 1 + s.size(); }
    void integer(int64_t i) {
        size_ += 2 + (i < 0 ? 1 + decimal_size(0 - static_cast<uint64_t>(i))
                            : decimal_size(static_cast<uint64_t>(i)));
    }
    void integer(uint64_t i) { size_ += 2 + decimal_size(i); }
    void open_dict() { ++size_; }
    void open_list() { ++size_; }
    void close() { ++size_; }

    size_t size() const { return size_; }

  private:
    static size_t decimal_size(uint64_t n) {
        size_t digits = 1;
        for (; n >= 10; n /= 10) ++digits;
        return digits;
    }

    size_t size_ = 0;
};

class BtWriter {
  public:
    explicit BtWriter(char* out) : out_{out} {}

    void string(std::string_view s);
    void integer(int64_t i);
    void integer(uint64_t i);
    void open_dict() { *out_++ = 'd'; }
    void open_list() { *out_++ = 'l'; }
    void close() { *out_++ = 'e'; }

    // One past the last byte written.
    char* end() const { return out_; }

  private:
    char* out_;
};

// Decodes exactly one value that spans the whole input. Strings come back owned;
// integers as int64_t when they fit, else as uint64_t.
bt_value bt_deserialize(std::string_view data);

// The integer held by a value as a T, whichever of the two integer alternatives holds it.
// Throws BtDecodeError when the value is no integer or does not fit in T.
template <typename T>
T bt_get_int(const bt_value& value) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>,
                  "bt_get_int needs an integer type");
    using limits = std::numeric_limits<T>;
    if (const auto* s = std::get_if<int64_t>(&value)) {
        const bool fits = *s < 0
                              ? limits::is_signed && *s >= static_cast<int64_t>(limits::min())
                              : static_cast<uint64_t>(*s) <= static_cast<uint64_t>(limits::max());
        if (fits) return static_cast<T>(*s);
    } else if (const auto* u = std::get_if<uint64_t>(&value)) {
        if (*u <= static_cast<uint64_t>(limits::max())) return static_cast<T>(*u);
    } else {
        throw BtDecodeError{"bencode: value is not an integer"};
    }
    throw BtDecodeError{"bencode: integer out of range"};
}

}  // namespace quarnc
