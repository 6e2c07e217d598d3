// Decimal numbers in text that outside peers and operators write: digits only, no sign, no
// space, no base prefix.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

// The value of text, when it is 1 to max_digits digits and at most max.
inline std::optional<unsigned> parse_decimal(std::string_view text, size_t max_digits,
                                             unsigned max) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    if (text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end || value > max) return std::nullopt;
    return value;
}
