// Bencoded values: the value type, the encoder and a strict decoder.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarnc {

struct bt_value;

using bt_list = std::vector<bt_value>;
using bt_dict = std::map<std::string, bt_value>;

using bt_variant =
    std::variant<std::string, std::string_view, int64_t, uint64_t, bt_list, bt_dict>;

// One bencoded value. A bool is stored as the unsigned integer 0 or 1.
struct bt_value : bt_variant {
    using bt_variant::bt_variant;
    bt_value(bool b) : bt_variant{uint64_t{b}} {}
    bt_value(const char* s) : bt_variant{std::string{s}} {}
};

// Raised by bt_deserialize for input that is not exactly one well-formed value.
struct bt_decode_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bencodes a dictionary; entries are written in ascending byte order of their keys.
std::string bt_serialize(const bt_dict& dict);
std::string bt_serialize(const bt_value& value);

// Decodes exactly one value that spans the whole input. Strings come back owned;
// integers as int64_t when they fit, else as uint64_t.
bt_value bt_deserialize(std::string_view data);

}  // namespace quarnc
