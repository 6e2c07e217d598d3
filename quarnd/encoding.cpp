/*
 * Wraps quarnc's hex functions and libsodium's base64 decoder so that malformed text or a wrong
 * size gives an empty optional.
 */
#include "quarnd/encoding.hpp"

#include <sodium.h>

#include "quarnc/hex.hpp"

namespace quarnd {

std::string to_hex(std::string_view bytes) {
    return quarnc::to_hex(bytes);
}

std::optional<std::string> from_hex(std::string_view text, size_t size) {
    // Checking first keeps quarnc::from_hex from throwing on bad digits.
    if (text.size() != size * 2 || !quarnc::is_hex(text)) return std::nullopt;
    return quarnc::from_hex(text);
}

std::optional<std::string> from_base64(std::string_view text, size_t size) {
    // Longer data does not fit this buffer and fails; shorter data is caught by decoded: for size
    // 3, "QUJD" passes and "QUI=" gives only 2.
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

}  // namespace quarnd
