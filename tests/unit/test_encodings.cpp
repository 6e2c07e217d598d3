// Hex, base64 and z-base-32 against published and hand-checked vectors.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarnc/base32z.hpp"
#include "quarnc/base64.hpp"
#include "quarnc/hex.hpp"

namespace {

using namespace std::string_literals;

// The tables are built by the compiler.
static_assert(quarnc::hex_lut.from_hex('F') == 15 && quarnc::hex_lut.to_hex(10) == 'a');
static_assert(quarnc::b64_lut.to_b64(63) == '/');
static_assert(quarnc::b32z_lut.to_b32z(0) == 'y' && quarnc::b32z_lut.to_b32z(31) == '9');

std::string all_bytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
}

struct EncodingCase {
    std::string bytes;
    std::string hex, base64, base64_unpadded, base32z;
};

const EncodingCase encoding_cases[] = {
    {"", "", "", "", ""},
    {"a", "61", "YQ==", "YQ", "cr"},
    {"ab", "6162", "YWI=", "YWI", "cfty"},
    {"abc", "616263", "YWJj", "YWJj", "cftgg"},
    {"foobar", "666f6f626172", "Zm9vYmFy", "Zm9vYmFy", "c3zs6aubqe"},
    {"\x00"s, "00", "AA==", "AA", "yy"},
    {"\xff", "ff", "/w==", "/w", "9h"},
    {"\xf0\xbf\xc7", "f0bfc7", "8L/H", "8L/H", "6n9hq"},
    {"\xd4\x7a\x04", "d47a04", "1HoE", "1HoE", "4t7ye"},
    {"\xfb\xff", "fbff", "+/8=", "+/8", "9x9o"},
};

TEST(Encodings, KnownVectors) {
    for (const auto& c : encoding_cases) {
        SCOPED_TRACE("input hex " + c.hex);
        EXPECT_EQ(quarnc::to_hex(c.bytes.begin(), c.bytes.end()), c.hex);
        EXPECT_EQ(quarnc::to_base64(c.bytes.begin(), c.bytes.end()), c.base64);
        EXPECT_EQ(quarnc::to_base64(c.bytes, false), c.base64_unpadded);
        EXPECT_EQ(quarnc::to_base32z(c.bytes.begin(), c.bytes.end()), c.base32z);
        EXPECT_EQ(quarnc::from_hex(c.hex), c.bytes);
    }
}

TEST(Encodings, OutputLengthsMatchTheSizeFunctions) {
    const std::string input = all_bytes();
    for (size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const std::string_view bytes{input.data(), n};
        EXPECT_EQ(quarnc::to_hex(bytes).size(), quarnc::to_hex_size(n));
        EXPECT_EQ(quarnc::to_hex_size(n), 2 * n);
        EXPECT_EQ(quarnc::to_base64(bytes).size(), quarnc::to_base64_size(n));
        EXPECT_EQ(quarnc::to_base64_size(n, true), 4 * ((n + 2) / 3));
        EXPECT_EQ(quarnc::to_base64(bytes, false).size(), quarnc::to_base64_size(n, false));
        EXPECT_EQ(quarnc::to_base64_size(n, false), (4 * n + 2) / 3);
        EXPECT_EQ(quarnc::to_base32z(bytes).size(), quarnc::to_base32z_size(n));
        EXPECT_EQ(quarnc::to_base32z_size(n), (8 * n + 4) / 5);
        const std::string hex = quarnc::to_hex(bytes);
        EXPECT_EQ(quarnc::from_hex(hex).size(), quarnc::from_hex_size(hex.size()));
    }
}

// A name hash in base64 and a network address in z-base-32: the shapes the answers rely on.
TEST(Encodings, ThirtyTwoByteValues) {
    const std::string input = all_bytes();
    for (size_t offset = 0; offset + 32 <= input.size(); offset += 7) {
        const std::string_view value{input.data() + offset, 32};
        const std::string b64 = quarnc::to_base64(value);
        ASSERT_EQ(b64.size(), 44u);
        EXPECT_EQ(b64.find('='), 43u) << b64;
        const std::string b32z = quarnc::to_base32z(value);
        ASSERT_EQ(b32z.size(), 52u);
        EXPECT_TRUE(b32z.back() == 'y' || b32z.back() == 'o') << b32z;
    }
    EXPECT_EQ(quarnc::to_base32z(std::string(32, '\xff')), std::string(51, '9') + "o");
}

TEST(Encodings, HexRoundTripsEveryByteInEitherCase) {
    const std::string bytes = all_bytes();
    const std::string hex = quarnc::to_hex(bytes);
    EXPECT_EQ(hex.substr(0, 6), "000102");
    EXPECT_EQ(hex.substr(hex.size() - 6), "fdfeff");
    EXPECT_EQ(quarnc::from_hex(hex), bytes);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(quarnc::from_hex(upper), bytes);
}

TEST(Encodings, FromHexAcceptsEitherCase) {
    for (const char* text : {"4a4b", "4A4B", "4A4b", "4a4B"}) {
        EXPECT_EQ(quarnc::from_hex(text), "JK") << text;
    }
}

// Every one of the 256 character codes: exactly the 22 hex digits pass, with their values.
// Codes of 0x80 and above must not index outside the table.
TEST(Encodings, HexDigitsAmongAllCharacters) {
    const std::string digits = "0123456789abcdefABCDEF";
    for (int code = 0; code < 256; ++code) {
        const char c = static_cast<char>(code);
        const size_t at = digits.find(c);
        SCOPED_TRACE("character code " + std::to_string(code));
        EXPECT_EQ(quarnc::is_hex_digit(c), at != std::string::npos);
        if (at != std::string::npos) {
            EXPECT_EQ(size_t(quarnc::from_hex_digit(c)), at < 16 ? at : at - 6);
        }
    }
    EXPECT_EQ(quarnc::from_hex_pair('f', '0'), '\xf0');
    EXPECT_EQ(quarnc::from_hex_pair('0', 'F'), '\x0f');
    EXPECT_EQ(quarnc::from_hex_pair('A', '5'), '\xa5');
}

TEST(Encodings, IsHex) {
    const struct {
        std::string text;
        bool hex;
    } cases[] = {
        {"", true},          {"00", true},    {"deadBEEF", true}, {"0", false},
        {"abc", false},      {"0g", false},   {"g0", false},      {"0 ", false},
        {" 00 ", false},     {"0x00", false}, {"\0\0"s, false},   {"a\0"s, false},
        {"\xb0\xb0", false}, {"12-4", false}, {"ff:f", false},    {"@`", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarnc::is_hex(c.text), c.hex) << '"' << c.text << '"';
    }
}

// Text that is not well-formed hex is refused, never decoded into something.
TEST(Encodings, FromHexRefusesMalformedText) {
    for (const std::string& text : {"abc"s, "0g"s, "zz"s, "6162 63"s, "a"s, "\0\0"s, "616"s}) {
        EXPECT_THROW(quarnc::from_hex(text), std::invalid_argument) << '"' << text << '"';
    }
}

// The conversions read their input once, front to back: a stream will do.
TEST(Encodings, EncodersWorkOnSinglePassInput) {
    using stream_it = std::istreambuf_iterator<char>;
    const auto encode = [](auto encoder_of) {
        std::istringstream in{"foobar"};
        std::string out;
        std::copy(encoder_of(stream_it{in}, stream_it{}), encoder_of(stream_it{}, stream_it{}),
                  std::back_inserter(out));
        return out;
    };
    EXPECT_EQ(encode([](stream_it b, stream_it e) {
                  return quarnc::hex_encoder{b, e};
              }),
              "666f6f626172");
    EXPECT_EQ(encode([](stream_it b, stream_it e) {
                  return quarnc::base64_encoder{b, e};
              }),
              "Zm9vYmFy");
    EXPECT_EQ(encode([](stream_it b, stream_it e) {
                  return quarnc::base32z_encoder{b, e};
              }),
              "c3zs6aubqe");
}

// Walking by post-increment yields what the string functions give, element by element.
TEST(Encodings, IteratorsStepByPostIncrement) {
    const std::string bytes = "foobar", digits = "666f6f626172";
    const auto walk = [](auto it, auto end) {
        std::string out;
        while (it != end) out += *it++;
        return out;
    };
    using It = std::string::const_iterator;
    EXPECT_EQ(walk(quarnc::hex_encoder<It>{bytes.begin(), bytes.end()},
                   quarnc::hex_encoder<It>{bytes.end(), bytes.end()}),
              digits);
    EXPECT_EQ(walk(quarnc::base64_encoder<It>{bytes.begin(), bytes.end()},
                   quarnc::base64_encoder<It>{bytes.end(), bytes.end()}),
              "Zm9vYmFy");
    EXPECT_EQ(walk(quarnc::base32z_encoder<It>{bytes.begin(), bytes.end()},
                   quarnc::base32z_encoder<It>{bytes.end(), bytes.end()}),
              "c3zs6aubqe");
    EXPECT_EQ(walk(quarnc::hex_decoder<It>{digits.begin(), digits.end()},
                   quarnc::hex_decoder<It>{digits.end(), digits.end()}),
              bytes);
}

TEST(Encodings, ContiguousByteRanges) {
    const std::array<unsigned char, 3> array{0x61, 0x62, 0x63};
    const std::vector<unsigned char> vector{array.begin(), array.end()};
    EXPECT_EQ(quarnc::to_hex(array), "616263");
    EXPECT_EQ(quarnc::to_base64(array), "YWJj");
    EXPECT_EQ(quarnc::to_base32z(array), "cftgg");
    EXPECT_EQ(quarnc::to_hex(vector), "616263");
    EXPECT_EQ(quarnc::to_base64(vector), "YWJj");
    EXPECT_EQ(quarnc::to_base32z(vector), "cftgg");
    // A literal is its characters, without the terminating NUL.
    EXPECT_EQ(quarnc::to_hex("abc"), "616263");
}

}  // namespace
