// Bencode: the exact bytes the encoder writes, round trips, and what the decoder refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "quarnc/bencode.hpp"

namespace {

using namespace std::string_literals;
using quarnc::bt_deserialize;
using quarnc::bt_serialize;
using quarnc::bt_value;
using quarnc::BtDecodeError;
using quarnc::BtDict;
using quarnc::BtList;

// Decodes from a heap copy of exactly the input's size, so that a read past the end shows
// up under AddressSanitizer.
bt_value decode_exact(const std::string& input) {
    const auto copy = std::make_unique<char[]>(input.size());
    std::memcpy(copy.get(), input.data(), input.size());
    return bt_deserialize(std::string_view{copy.get(), input.size()});
}

// Dictionaries nested depth deep, the innermost holding an integer.
std::string nested_dicts(int depth) {
    std::string encoded;
    for (int i = 0; i < depth; ++i) encoded += "d1:k";
    encoded += "i0e";
    return encoded + std::string(depth, 'e');
}

TEST(Bencode, EncodesEachKindOfValue) {
    const std::string owned_with_nul = "a\0b"s;
    const struct {
        const char* what;
        bt_value value;
        std::string encoded;
    } cases[] = {
        {"empty string", bt_value{std::string{}}, "0:"},
        {"owned string", bt_value{std::string{"spam"}}, "4:spam"},
        {"literal", bt_value{"spam"}, "4:spam"},
        {"string view", bt_value{std::string_view{"eggs and"}.substr(0, 4)}, "4:eggs"},
        {"bytes with NUL", bt_value{owned_with_nul}, "3:a\0b"s},
        {"zero", bt_value{int64_t{0}}, "i0e"},
        {"negative", bt_value{int64_t{-42}}, "i-42e"},
        {"int64 min", bt_value{std::numeric_limits<int64_t>::min()}, "i-9223372036854775808e"},
        {"uint64 max", bt_value{std::numeric_limits<uint64_t>::max()}, "i18446744073709551615e"},
        {"true", bt_value{true}, "i1e"},
        {"false", bt_value{false}, "i0e"},
        {"empty list", bt_value{BtList{}}, "le"},
        {"list", bt_value{BtList{"spam", int64_t{42}, BtList{}}}, "l4:spami42elee"},
        {"empty dict", bt_value{BtDict{}}, "de"},
        {"nested", bt_value{BtDict{{"k", BtDict{{"l", BtList{uint64_t{7}}}}}}}, "d1:kd1:lli7eeee"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bt_serialize(c.value), c.encoded) << c.what;
    }
}

// Keys in ascending order of their bytes, taken as unsigned: a prefix before its
// extensions, 0x7f before 0x80, whatever order they were inserted in.
TEST(Bencode, WritesKeysInByteOrder) {
    BtDict dict;
    for (const std::string& key : {"\x80"s, "b"s, "ab"s, "a"s, ""s, "\x7f"s, "\xff"s, "a\0"s}) {
        dict[key] = int64_t(key.size());
    }
    EXPECT_EQ(bt_serialize(dict), "d0:i0e1:ai1e2:a\0i2e2:abi2e1:bi1e1:\x7fi1e1:\x80i1e1:\xffi1ee"s);
    EXPECT_EQ(bt_serialize(bt_value{dict}), bt_serialize(dict));
}

// A control message as the library reads it back: strings come back owned, integers as
// int64_t while they fit.
TEST(Bencode, RoundTripsAControlDictionary) {
    const std::string tag = "0123456789abcde";
    const BtDict control{
        {"conn_id", int64_t{1}},
        {"conn_route", std::string{}},
        {"request", true},
        {"request_callback", uint64_t{0x7f00deadbeef}},
        {"request_tag", std::string_view{tag}},
        {"send", BtList{std::string_view{"rpc.vns_resolve"}, std::string_view{tag}, "{}"}},
    };
    const std::string encoded = bt_serialize(control);
    const auto decoded = std::get<BtDict>(decode_exact(encoded));
    EXPECT_EQ(bt_serialize(decoded), encoded);
    EXPECT_EQ(std::get<std::string>(decoded.at("request_tag")), tag);
    EXPECT_EQ(std::get<int64_t>(decoded.at("request_callback")), 0x7f00deadbeef);
    const auto& send = std::get<BtList>(decoded.at("send"));
    ASSERT_EQ(send.size(), 3u);
    EXPECT_EQ(std::get<std::string>(send[0]), "rpc.vns_resolve");
}

TEST(Bencode, DecodesIntegersIntoTheNarrowestSignedness) {
    constexpr auto int64_max = std::numeric_limits<int64_t>::max();
    constexpr auto int64_min = std::numeric_limits<int64_t>::min();
    const struct {
        std::string encoded;
        bt_value expected;
    } cases[] = {
        {"i0e", int64_t{0}},
        {"i-1e", int64_t{-1}},
        {"i9223372036854775807e", int64_max},
        {"i-9223372036854775808e", int64_min},
        {"i9223372036854775808e", uint64_t{int64_max} + 1},
        {"i18446744073709551615e", std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& c : cases) {
        const bt_value decoded = decode_exact(c.encoded);
        EXPECT_EQ(decoded.index(), c.expected.index()) << c.encoded;
        EXPECT_EQ(static_cast<const quarnc::BtVariant&>(decoded),
                  static_cast<const quarnc::BtVariant&>(c.expected))
            << c.encoded;
    }
}

TEST(Bencode, AcceptsTheDeepestAllowedNesting) {
    for (const std::string& deepest :
         {std::string(64, 'l') + std::string(64, 'e'), nested_dicts(64)}) {
        EXPECT_EQ(bt_serialize(decode_exact(deepest)), deepest);
    }
}

TEST(Bencode, RefusesMalformedInput) {
    const struct {
        const char* what;
        std::string input;
    } cases[] = {
        {"empty input", ""},
        {"unknown type byte", "x"},
        {"lone end", "e"},
        {"integer without end", "i12"},
        {"integer without digits", "ie"},
        {"sign without digits", "i-e"},
        {"negative zero", "i-0e"},
        {"leading zero", "i03e"},
        {"negative leading zero", "i-03e"},
        {"plus sign", "i+1e"},
        {"double sign", "i--1e"},
        {"fraction", "i1.5e"},
        {"blank inside integer", "i 1e"},
        {"above uint64 max", "i18446744073709551616e"},
        {"below int64 min", "i-9223372036854775809e"},
        {"very long integer", "i" + std::string(400, '9') + "e"},
        {"string shorter than its length", "3:ab"},
        {"length without colon", "3abc"},
        {"length without string", "3:"},
        {"length leading zero", "03:abc"},
        {"negative length", "-1:a"},
        {"length beyond the input", "4294967296:x"},
        {"length overflowing uint64", "99999999999999999999999:x"},
        {"list without end", "l"},
        {"list element then end of input", "li1e"},
        {"dict without end", "d"},
        {"dict key without value", "d1:ae"},
        {"dict value then end of input", "d1:ai1e"},
        {"integer key", "di1ei2ee"},
        {"list key", "dlei2ee"},
        {"keys descending", "d1:bi1e1:ai2ee"},
        {"duplicate key", "d1:ai1e1:ai2ee"},
        {"key after its extension", "d2:abi1e1:ai2ee"},
        {"keys descending as unsigned bytes", "d1:\x80i1e1:\x7fi2ee"},
        {"trailing value", "i1ei2e"},
        {"trailing blank", "le "},
        {"trailing NUL", "0:\0"s},
        {"nested too deep", std::string(65, 'l') + std::string(65, 'e')},
        {"dicts nested too deep", nested_dicts(65)},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(decode_exact(c.input), BtDecodeError) << c.what;
    }
}

TEST(Bencode, AcceptsKeysAscendingAsUnsignedBytes) {
    const auto dict = std::get<BtDict>(decode_exact("d1:\x7fi1e1:\x80i2ee"));
    EXPECT_EQ(dict.size(), 2u);
}

TEST(Bencode, ErrorsSayWhereTheInputWentWrong) {
    try {
        decode_exact("l4:spami03ee");
        FAIL() << "decoded an integer with a leading zero";
    } catch (const BtDecodeError& e) {
        EXPECT_NE(std::string{e.what()}.find("leading zero"), std::string::npos) << e.what();
        EXPECT_NE(std::string{e.what()}.find("offset"), std::string::npos) << e.what();
    }
}

TEST(Bencode, GetIntChecksTheRange) {
    EXPECT_EQ(quarnc::bt_get_int<int>(bt_value{int64_t{-5}}), -5);
    EXPECT_EQ(quarnc::bt_get_int<uint64_t>(bt_value{int64_t{5}}), 5u);
    EXPECT_EQ(quarnc::bt_get_int<uint64_t>(bt_value{std::numeric_limits<uint64_t>::max()}),
              std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(quarnc::bt_get_int<int64_t>(bt_value{uint64_t{7}}), 7);
    EXPECT_EQ(quarnc::bt_get_int<int8_t>(bt_value{int64_t{-128}}), -128);
    EXPECT_EQ(quarnc::bt_get_int<uint8_t>(bt_value{uint64_t{255}}), 255);

    EXPECT_THROW(quarnc::bt_get_int<uint64_t>(bt_value{int64_t{-1}}), BtDecodeError);
    EXPECT_THROW(quarnc::bt_get_int<int64_t>(bt_value{std::numeric_limits<uint64_t>::max()}),
                 BtDecodeError);
    EXPECT_THROW(quarnc::bt_get_int<int8_t>(bt_value{int64_t{-129}}), BtDecodeError);
    EXPECT_THROW(quarnc::bt_get_int<uint8_t>(bt_value{int64_t{256}}), BtDecodeError);
    EXPECT_THROW(quarnc::bt_get_int<int>(bt_value{"12"}), BtDecodeError);
    EXPECT_THROW(quarnc::bt_get_int<int>(bt_value{BtList{}}), BtDecodeError);
}

}  // namespace
