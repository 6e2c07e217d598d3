#include "quarnd/encoding.hpp"

#include <array>
#include <cstdint>

#include <sodium.h>

#include "quarnc/base32z.hpp"
#include "quarnc/hex.hpp"

namespace quarnd {

namespace {

// Character code to 5-bit value, -1 for a character outside the encoder's alphabet.
constexpr std::array<int8_t, 256> make_base32z_values() {
    std::array<int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (unsigned i = 0; i < 32; ++i)
        values[static_cast<unsigned char>(quarnc::b32z_lut.to_b32z(i))] = static_cast<int8_t>(i);
    return values;
}

constexpr auto kBase32zValues = make_base32z_values();

}  // namespace

std::string to_hex(std::string_view bytes) {
    return quarnc::to_hex(bytes);
}

std::optional<std::string> from_hex(std::string_view text, size_t size) {
    if (text.size() != size * 2 || !quarnc::is_hex(text)) return std::nullopt;
    return quarnc::from_hex(text);
}

std::optional<std::string> from_base64(std::string_view text, size_t size) {
    std::string bytes(size, '\0');
    size_t decoded = 0;
    const char* end = nullptr;
    // The decoder stops at the first character it cannot take: all must have been taken.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &decoded, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || decoded != size)
        return std::nullopt;
    return bytes;
}

std::optional<std::string> from_base32z(std::string_view text, size_t size) {
    if (text.size() != (size * 8 + 4) / 5) return std::nullopt;
    std::string bytes;
    bytes.reserve(size);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = kBase32zValues[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        buffer = (buffer << 5) | static_cast<uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // Whatever is left are the zero bits that filled the last character.
    if (buffer != 0) return std::nullopt;
    return bytes;
}

}  // namespace quarnd
