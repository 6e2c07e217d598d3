/*
 * Encodes bencode by two routes and decodes it by one. bt_serialize grows a string recursively:
 * append_value dispatches on the variant's alternative, and lists and dictionaries call it again
 * for their items. BtWriter instead writes through a raw pointer that each call advances. Both
 * routes get their digits from write_decimal, so they agree on numbers. Decoding walks one Decoder
 * over a view of the input; its pos_ only moves forward, and a refusal is thrown as BtDecodeError
 * with that offset.
 */
#include "quarnc/bencode.hpp"

#include <charconv>
#include <cstring>
#include <limits>

namespace quarnc {

namespace {

// Bounds the recursion through next, list and dict, and so the stack that input can use. The
// outermost value has depth 0, so 64 nested containers decode and a 65th is refused.
constexpr int max_depth = 64;

// Writes value's digits at out, which has room for them; returns the end of what it wrote.
template <typename Int>
char* write_decimal(char* out, Int value) {
    // The longest 64-bit values take 20 characters (-9223372036854775808 counts its sign), so
    // to_chars cannot run out of room and its error code needs no check. Staging the digits here
    // lets out have exactly the room needed.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    const size_t length = static_cast<size_t>(result.ptr - digits);
    std::memcpy(out, digits, length);
    return out + length;
}

template <typename Int>
char* write_integer(char* out, Int value) {
    *out++ = 'i';
    out = write_decimal(out, value);
    *out++ = 'e';
    return out;
}

template <typename Int>
void append_decimal(std::string& out, Int value) {
    char digits[24];
    out.append(digits, write_decimal(digits, value));
}

void append_string(std::string& out, std::string_view s) {
    // The prefix counts bytes, not characters: "spam" becomes 4:spam.
    append_decimal(out, s.size());
    out += ':';
    out.append(s);
}

template <typename Int>
void append_int(std::string& out, Int value) {
    out += 'i';
    append_decimal(out, value);
    out += 'e';
}

void append_value(std::string& out, const bt_value& value);

void append_list(std::string& out, const BtList& list) {
    out += 'l';
    for (const auto& item : list) append_value(out, item);
    out += 'e';
}

void append_dict(std::string& out, const BtDict& dict) {
    // std::map<std::string> orders keys with char_traits<char>, which compares as unsigned
    // char: ascending byte order, a prefix first. Iterating it is already the encoding order.
    out += 'd';
    for (const auto& [key, item] : dict) {
        append_string(out, key);
        append_value(out, item);
    }
    out += 'e';
}

// Both string alternatives reach the string_view overload, so an owned string and a view encode
// alike. The two integer overloads keep values above the int64_t range unsigned.
struct value_writer {
    std::string& out;
    void operator()(std::string_view s) const { append_string(out, s); }
    void operator()(int64_t i) const { append_int(out, i); }
    void operator()(uint64_t i) const { append_int(out, i); }
    void operator()(const BtList& list) const { append_list(out, list); }
    void operator()(const BtDict& dict) const { append_dict(out, dict); }
};

void append_value(std::string& out, const bt_value& value) {
    // The cast hands std::visit the variant base itself, so this does not depend on library
    // support for types derived from std::variant.
    std::visit(value_writer{out}, static_cast<const BtVariant&>(value));
}

// Reads one value at a time from the front of the input; refuses anything that is not the
// one canonical encoding of a value. Never looks past the end of the input.
class Decoder {
  public:
    explicit Decoder(std::string_view data) : data_{data} {}

    bt_value whole() {
        bt_value value = next(0);
        if (pos_ != data_.size()) fail("trailing bytes after the value");
        return value;
    }

  private:
    // Not owned: the input must outlive the decoder. pos_ never exceeds its size, which string()
    // relies on.
    std::string_view data_;
    size_t pos_ = 0;

    [[noreturn]] void fail(const char* what) const {
        throw BtDecodeError{"bencode: " + std::string{what} + " at offset " + std::to_string(pos_)};
    }

    char peek() const {
        if (pos_ >= data_.size()) fail("input ends inside a value");
        return data_[pos_];
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bt_value next(int depth) {
        const char c = peek();
        if (c == 'i') return integer();
        // The copy matters: bt_value can also hold a string_view, which would point into the
        // caller's input.
        if (is_digit(c)) return std::string{string()};
        if (c == 'l' || c == 'd') {
            if (depth >= max_depth) fail("lists and dictionaries nested too deep");
            return c == 'l' ? bt_value{list(depth + 1)} : bt_value{dict(depth + 1)};
        }
        fail("unexpected byte where a value should start");
    }

    // Digits up to (not including) the terminator; no sign, no leading zero, fits uint64_t.
    uint64_t magnitude(char terminator) {
        // peek throws at the end of the input, so once the loop ends data_[pos_] is a readable
        // byte. "0" passes, while "00" and "07" are leading zeros.
        const size_t start = pos_;
        while (is_digit(peek())) ++pos_;
        if (pos_ == start) fail("missing digits");
        if (data_[pos_] != terminator) fail("unexpected byte after digits");
        if (data_[start] == '0' && pos_ - start > 1) fail("leading zero");
        uint64_t value = 0;
        // The range holds at least one digit and nothing else, so overflow is the only possible
        // error: 18446744073709551615 fits, one more does not.
        const auto result = std::from_chars(data_.data() + start, data_.data() + pos_, value);
        if (result.ec != std::errc{}) fail("number too large");
        ++pos_;  // the terminator
        return value;
    }

    bt_value integer() {
        ++pos_;  // 'i'
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        const uint64_t m = magnitude('e');
        if (!negative) {
            if (m <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(m);
            return m;
        }
        if (m == 0) fail("negative zero");
        // This is 2^63, whose negation is the lowest int64_t but which has no positive int64_t
        // form. It is therefore mapped to min() directly instead of being cast and negated.
        constexpr uint64_t min_magnitude = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
        if (m > min_magnitude) fail("negative integer too small");
        return m == min_magnitude ? std::numeric_limits<int64_t>::min() : -int64_t(m);
    }

    std::string_view string() {
        const uint64_t length = magnitude(':');
        // Compares with the bytes left rather than testing pos_ + length, which could wrap around
        // for a huge length.
        if (length > data_.size() - pos_) fail("string runs past the end of the input");
        const std::string_view s = data_.substr(pos_, length);
        pos_ += length;
        return s;
    }

    BtList list(int depth) {
        ++pos_;  // 'l'
        BtList items;
        while (peek() != 'e') items.push_back(next(depth));
        ++pos_;
        return items;
    }

    BtDict dict(int depth) {
        ++pos_;  // 'd'
        BtDict entries;
        // Views the input rather than the map's copy of the key, so remembering it allocates
        // nothing.
        std::string_view previous;
        // An empty key is valid in first place, but would compare equal to the initial previous
        // and be refused without this flag.
        bool first = true;
        while (peek() != 'e') {
            if (!is_digit(peek())) fail("dictionary key is not a byte string");
            const std::string_view key = string();
            // Refusing equality also rejects duplicate keys. The comparison is by unsigned byte,
            // the same order the map uses.
            if (!first && key <= previous) fail("dictionary keys not in strictly ascending order");
            // Keys arrive ascending, so the end is the right hint and insertion needs no search.
            // The key has already been consumed above, so the order in which these arguments are
            // evaluated does not matter.
            entries.emplace_hint(entries.end(), std::string{key}, next(depth));
            previous = key;
            first = false;
        }
        ++pos_;
        return entries;
    }
};

}  // namespace

std::string bt_serialize(const BtDict& dict) {
    std::string out;
    append_dict(out, dict);
    return out;
}

std::string bt_serialize(const bt_value& value) {
    std::string out;
    append_value(out, value);
    return out;
}

void BtWriter::string(std::string_view s) {
    out_ = write_decimal(out_, s.size());
    *out_++ = ':';
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!s.empty()) std::memcpy(out_, s.data(), s.size());
    out_ += s.size();
}

void BtWriter::integer(int64_t i) {
    out_ = write_integer(out_, i);
}

void BtWriter::integer(uint64_t i) {
    out_ = write_integer(out_, i);
}

bt_value bt_deserialize(std::string_view data) {
    return Decoder{data}.whole();
}

}  // namespace quarnc
