// Fuzzes the strict bencode decoder: it refuses with BtDecodeError only, and what it
// accepts is the one canonical encoding of its value, so encoding gives the input back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.hpp"
#include "quarnc/bencode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    quarnc::bt_value value;
    try {
        value = quarnc::bt_deserialize(input);
    } catch (const quarnc::BtDecodeError&) {
        return 0;
    }
    require(quarnc::bt_serialize(value) == input, "bt_serialize(bt_deserialize(x)) is x");
    return 0;
}
