// Fuzzes the escaping of outside text for log lines: the result holds no control byte,
// what it shows fits in the limit, and undoing the escapes gives back exactly the part of
// the input that is shown.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/log_text.hpp"
#include "fuzz/require.hpp"

namespace {

// Small, so that the fuzzer meets the cut often.
constexpr size_t limit = 64;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes that text stands for; a malformed escape breaks the invariant.
std::string unescape(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        require(i + 1 < text.size(), "a backslash starts an escape");
        if (text[i + 1] == '\\') {
            bytes += '\\';
            i += 1;
            continue;
        }
        require(text[i + 1] == 'x' && i + 3 < text.size(), "an escape is \\\\ or \\xHH");
        const int high = hex_digit(text[i + 2]), low = hex_digit(text[i + 3]);
        require(high >= 0 && low >= 0, "\\x takes two lower-case hex digits");
        bytes += static_cast<char>(high * 16 + low);
        i += 3;
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(data, data + size);
    const std::string whole = log_text(input, SIZE_MAX);
    for (unsigned char c : whole) require(c >= 0x20 && c != 0x7f, "no control byte is logged");
    require(unescape(whole) == input, "the escapes give back the text");

    std::string logged = log_text(input, limit);
    if (whole.size() <= limit) {
        require(logged == whole, "a text whose form fits is shown whole");
        return 0;
    }
    const std::string tail = "... (" + std::to_string(input.size()) + " bytes)";
    require(logged.size() > tail.size() &&
                logged.compare(logged.size() - tail.size(), tail.size(), tail) == 0,
            "a cut text ends with its full length");
    logged.resize(logged.size() - tail.size());
    // No form is longer than 4 bytes (an escape, a 4-byte character): the cut fills the
    // limit but for less than one form, and never splits one.
    require(logged.size() <= limit && logged.size() + 4 > limit, "the cut fills the limit");
    require(whole.compare(0, logged.size(), logged) == 0 &&
                unescape(logged) == input.substr(0, unescape(logged).size()),
            "what is shown is the start of the text's form, whole forms only");
    return 0;
}
