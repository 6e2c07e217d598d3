// The daemon's strict decoders: only the exact, canonical text of the asked size decodes.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quarnd/encoding.hpp"

namespace {

using Decoder = std::optional<std::string> (*)(std::string_view, size_t);

struct DecodeCase {
    const char* label;
    Decoder decode;
    std::string text;
    size_t size;
    std::optional<std::string> expected;
};

const DecodeCase cases[] = {
    {"hex", quarnd::from_hex, "616263", 3, "abc"},
    {"hex either case", quarnd::from_hex, "4A4b", 2, "JK"},
    {"hex empty", quarnd::from_hex, "", 0, ""},
    {"hex odd length", quarnd::from_hex, "61626", 3, std::nullopt},
    {"hex too short", quarnd::from_hex, "6162", 3, std::nullopt},
    {"hex too long", quarnd::from_hex, "61626364", 3, std::nullopt},
    {"hex non-digit", quarnd::from_hex, "61g263", 3, std::nullopt},
    {"hex blank", quarnd::from_hex, "61 263", 3, std::nullopt},

    {"base64", quarnd::from_base64, "YWJj", 3, "abc"},
    {"base64 padded", quarnd::from_base64, "YWI=", 2, "ab"},
    {"base64 unpadded", quarnd::from_base64, "YWI", 2, std::nullopt},
    {"base64 fill bits set", quarnd::from_base64, "YWJ=", 2, std::nullopt},
    {"base64 wrong size", quarnd::from_base64, "YWJj", 2, std::nullopt},
    {"base64 longer", quarnd::from_base64, "YWJjZA==", 3, std::nullopt},
    {"base64 blank", quarnd::from_base64, "YW Jj", 3, std::nullopt},
    {"base64 url alphabet", quarnd::from_base64, "-_-_", 3, std::nullopt},

    {"base32z", quarnd::from_base32z, "cftgg", 3, "abc"},
    {"base32z one byte", quarnd::from_base32z, "cr", 1, "a"},
    {"base32z empty", quarnd::from_base32z, "", 0, ""},
    {"base32z 32 zero bytes", quarnd::from_base32z, std::string(52, 'y'), 32,
     std::string(32, '\0')},
    {"base32z last bit set", quarnd::from_base32z, std::string(51, 'y') + "o", 32,
     std::string(31, '\0') + "\x01"},
    {"base32z fill bits set", quarnd::from_base32z, std::string(51, 'y') + "e", 32, std::nullopt},
    {"base32z fill bits of one byte", quarnd::from_base32z, "cn", 1, std::nullopt},
    {"base32z wrong length", quarnd::from_base32z, "cftgg", 2, std::nullopt},
    {"base32z upper case", quarnd::from_base32z, "cftgG", 3, std::nullopt},
    {"base32z outside alphabet", quarnd::from_base32z, "cftgl", 3, std::nullopt},
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesTheBytesOrNothing) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(c.decode(c.text, c.size), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, Decoding, ::testing::ValuesIn(cases), [](const auto& test) {
    std::string name = test.param.label;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST(Encoding, HexIsLowerCase) {
    EXPECT_EQ(quarnd::to_hex("\x4a\xff"), "4aff");
}

}  // namespace
