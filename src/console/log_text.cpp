#include "console/log_text.hpp"

#include <algorithm>
#include <utility>

namespace {

// The length of the printable multi-byte UTF-8 sequence that starts text, or 0 when it is
// not one: a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut
// short, or a C1 control (U+0080 to U+009F).
size_t printable_utf8(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // overlong
        if (lead == 0xed) high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;   // overlong
        if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    if (lead == 0xc2 && byte(1) < 0xa0) return 0;
    return length;
}

// The form of the byte or UTF-8 sequence that starts text, and how many bytes it stands for.
std::pair<std::string_view, size_t> shown_form(std::string_view text, char (&escape)[4]) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte == '\\') return {"\\\\", 1};
    if (byte >= 0x20 && byte < 0x7f) return {text.substr(0, 1), 1};
    if (size_t length = byte >= 0x80 ? printable_utf8(text) : 0; length != 0)
        return {text.substr(0, length), length};
    constexpr char digits[] = "0123456789abcdef";
    escape[0] = '\\';
    escape[1] = 'x';
    escape[2] = digits[byte >> 4];
    escape[3] = digits[byte & 0xf];
    return {std::string_view{escape, 4}, 1};
}

}  // namespace

std::string log_text(std::string_view bytes, size_t limit) {
    std::string out;
    append_log_text(out, bytes, limit);
    return out;
}

void append_log_text(std::string& out, std::string_view bytes, size_t limit) {
    const size_t start = out.size();
    out.reserve(start + std::min(bytes.size(), limit) + 32);
    for (size_t i = 0; i < bytes.size();) {
        char escape[4];
        const auto [form, length] = shown_form(bytes.substr(i), escape);
        // An escape or a character is shown whole or not at all.
        if (out.size() - start + form.size() > limit) {
            out += "... (";
            out += std::to_string(bytes.size());
            out += " bytes)";
            return;
        }
        out += form;
        i += length;
    }
}
