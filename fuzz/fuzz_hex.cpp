// Fuzzes hex decoding against a plain reading of what hex text is, and the round trips
// between bytes and text in both directions.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/require.hpp"
#include "quarnc/hex.hpp"

namespace {

bool is_digit_of_either_case(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool plainly_hex(const std::string& text) {
    if (text.size() % 2 != 0) return false;
    for (char c : text)
        if (!is_digit_of_either_case(c)) return false;
    return true;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(data, data + size);

    const bool hex = quarnc::is_hex(input);
    require(hex == plainly_hex(input), "is_hex accepts exactly even runs of hex digits");
    try {
        const std::string bytes = quarnc::from_hex(input);
        require(hex, "from_hex decodes only what is_hex accepts");
        require(bytes.size() == input.size() / 2, "one byte per two digits");
        require(quarnc::to_hex(bytes) == lower(input), "to_hex(from_hex(x)) is x in lower case");
    } catch (const std::invalid_argument&) {
        require(!hex, "from_hex refuses only what is_hex refuses");
    }

    const std::string text = quarnc::to_hex(input);
    require(text.size() == 2 * input.size() && quarnc::is_hex(text), "to_hex gives hex");
    require(quarnc::from_hex(text) == input, "from_hex(to_hex(x)) is x");
    return 0;
}
