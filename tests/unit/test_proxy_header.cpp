// The PROXY header read before a forwarded client's bytes: both versions, their commands
// and families, split across reads, and the headers that are refused.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front_door/proxy_header.hpp"

namespace {

using Outcome = ProxyHeader::Outcome;
using namespace std::string_literals;

const std::string v2_signature = "\r\n\r\n\0\r\nQUIT\n"s;

std::string be16(size_t value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

// A v2 header: version and command byte, family and transport byte, then body.
std::string v2(unsigned char command, unsigned char family, const std::string& body) {
    return v2_signature + static_cast<char>(command) + static_cast<char>(family) +
           be16(body.size()) + body;
}

const std::string v4_body = "\xc0\x00\x02\x07"s + "\xc6\x33\x64\x01"s + be16(51234) + be16(43);
const std::string v6_body = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x05"s +
                            "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s + be16(40000) +
                            be16(43);
// A TLV of type 0x04 (no-op) and one of 0x05 (unique id), both to be skipped.
const std::string tlvs = "\x04"s + be16(3) + "abc" + "\x05"s + be16(4) + "wxyz";

struct Case {
    const char* what;
    std::vector<std::string> reads;
    Outcome outcome;     // after the last read
    std::string source;  // "ADDRESS PORT", "" for none (the balancer's own)
    std::string rest;    // of the last read, past the header
};

std::string text_of(const sockaddr_storage& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer);
        return std::string{buffer} + " " + std::to_string(ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer);
    return std::string{buffer} + " " + std::to_string(ntohs(in6.sin6_port));
}

class Reading : public testing::TestWithParam<Case> {};

TEST_P(Reading, TellsTheHeaderAndItsEnd) {
    const Case& c = GetParam();
    ProxyHeader header;
    for (size_t i = 0; i + 1 < c.reads.size(); ++i)
        ASSERT_EQ(header.read(c.reads[i].data(), c.reads[i].size()), Outcome::more)
            << c.what << ", read " << i;
    const std::string& last = c.reads.back();
    ASSERT_EQ(header.read(last.data(), last.size()), c.outcome) << c.what;
    if (c.outcome == Outcome::malformed) {
        EXPECT_STRNE(header.fault(), "") << c.what;
    }
    if (c.outcome != Outcome::done) return;
    ASSERT_LE(header.consumed(), last.size()) << c.what;
    EXPECT_EQ(last.substr(header.consumed()), c.rest) << c.what;
    EXPECT_EQ(header.source() ? text_of(*header.source()) : "", c.source) << c.what;
    // Once done, more bytes change nothing: they are the query's.
    EXPECT_EQ(header.read("x", 1), Outcome::done) << c.what;
}

const std::string v1_tcp4 = "PROXY TCP4 192.0.2.7 198.51.100.1 51234 43\r\n";
const std::string v2_tcp4 = v2(0x21, 0x11, v4_body);

INSTANTIATE_TEST_SUITE_P(
    ProxyHeader, Reading,
    testing::Values(
        Case{"v1 TCP4",
             {v1_tcp4 + "alice.vesk\r\n"},
             Outcome::done,
             "192.0.2.7 51234",
             "alice.vesk\r\n"},
        Case{"v1 TCP6",
             {"PROXY TCP6 2001:db8::5 2001:db8::1 40000 43\r\nq\n"},
             Outcome::done,
             "2001:db8::5 40000",
             "q\n"},
        Case{"v1 UNKNOWN", {"PROXY UNKNOWN\r\n"}, Outcome::done, "", ""},
        Case{"v1 UNKNOWN with addresses",
             {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\nq\n"},
             Outcome::done,
             "",
             "q\n"},
        Case{"v1 of the longest length",
             {"PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n"},
             Outcome::done,
             "",
             ""},
        Case{"v2 PROXY IPv4",
             {v2_tcp4 + "alice.vesk\n"},
             Outcome::done,
             "192.0.2.7 51234",
             "alice.vesk\n"},
        Case{"v2 PROXY IPv6", {v2(0x21, 0x21, v6_body)}, Outcome::done, "2001:db8::5 40000", ""},
        Case{"v2 PROXY IPv4 with TLVs",
             {v2(0x21, 0x11, v4_body + tlvs) + "q\r\n"},
             Outcome::done,
             "192.0.2.7 51234",
             "q\r\n"},
        Case{"v2 LOCAL", {v2(0x20, 0x00, "") + "q\n"}, Outcome::done, "", "q\n"},
        Case{"v2 LOCAL with addresses", {v2(0x20, 0x11, v4_body)}, Outcome::done, "", ""},
        Case{"v2 PROXY of no IP family", {v2(0x21, 0x00, tlvs)}, Outcome::done, "", ""},
        Case{"v2 of the longest length",
             {v2(0x21, 0x11, v4_body + std::string(500, 'x'))},
             Outcome::done,
             "192.0.2.7 51234",
             ""},
        Case{"v1 a byte at a time, then the query",
             [] {
                 std::vector<std::string> reads;
                 for (char c : v1_tcp4) reads.emplace_back(1, c);
                 reads.back() += "q\n";
                 return reads;
             }(),
             Outcome::done, "192.0.2.7 51234", "q\n"},
        Case{"v2 split inside the signature, the length and the addresses",
             {v2_tcp4.substr(0, 5), v2_tcp4.substr(5, 10), v2_tcp4.substr(15, 6),
              v2_tcp4.substr(21) + "q\n"},
             Outcome::done,
             "192.0.2.7 51234",
             "q\n"},
        Case{"v1 truncated", {v1_tcp4.substr(0, 30)}, Outcome::more, "", ""},
        Case{"v2 truncated", {v2_tcp4.substr(0, 20)}, Outcome::more, "", ""},
        Case{"v1 longer than 107 bytes",
             {"PROXY UNKNOWN " + std::string(107 - 15, 'x') + "\r\n"},
             Outcome::malformed,
             "",
             ""},
        Case{"v1 too long, no line end yet",
             {"PROXY UNKNOWN ", std::string(200, 'x')},
             Outcome::malformed,
             "",
             ""},
        Case{"v2 longer than its bound",
             {v2(0x21, 0x11, v4_body + std::string(501, 'x'))},
             Outcome::malformed,
             "",
             ""},
        Case{"v2 length past the bound, said before the body",
             {v2_signature + "\x21\x11\xff\xff"s},
             Outcome::malformed,
             "",
             ""},
        Case{"garbage", {"alice.vesk\r\n"}, Outcome::malformed, "", ""},
        Case{"a query that begins like a header", {"PROXIMA.vesk\r\n"}, Outcome::malformed, "", ""},
        Case{"a v2 signature gone wrong", {"\r\n\r\nX"}, Outcome::malformed, "", ""},
        Case{"v1 lower case",
             {"proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n"},
             Outcome::malformed,
             "",
             ""},
        Case{"v1 of another protocol",
             {"PROXY UDP4 192.0.2.7 198.51.100.1 1 2\r\n"},
             Outcome::malformed,
             "",
             ""},
        Case{"v1 TCP4 with an IPv6 address",
             {"PROXY TCP4 ::1 ::1 1 2\r\n"},
             Outcome::malformed,
             "",
             ""},
        Case{"v1 bad port",
             {"PROXY TCP4 192.0.2.7 198.51.100.1 65536 43\r\n"},
             Outcome::malformed,
             "",
             ""},
        Case{"v1 missing field",
             {"PROXY TCP4 192.0.2.7 198.51.100.1 51234\r\n"},
             Outcome::malformed,
             "",
             ""},
        Case{"v1 extra field",
             {"PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n"},
             Outcome::malformed,
             "",
             ""},
        Case{"v1 double space",
             {"PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n"},
             Outcome::malformed,
             "",
             ""},
        Case{"v1 with a NUL byte",
             {"PROXY TCP4 192.0.2.7\0 198.51.100.1 1 2\r\n"s},
             Outcome::malformed,
             "",
             ""},
        Case{"v1 LF alone", {"PROXY UNKNOWN\nq\n"}, Outcome::malformed, "", ""},
        Case{"v1 LF alone, a CR LF later", {"PROXY UNKNOWN\nq\r\n"}, Outcome::malformed, "", ""},
        Case{"v2 of version 1", {v2(0x11, 0x11, v4_body)}, Outcome::malformed, "", ""},
        Case{"v2 unknown command", {v2(0x22, 0x11, v4_body)}, Outcome::malformed, "", ""},
        Case{"v2 unknown family", {v2(0x21, 0x41, v4_body)}, Outcome::malformed, "", ""},
        Case{"v2 IPv4 too short",
             {v2(0x21, 0x11, v4_body.substr(0, 11))},
             Outcome::malformed,
             "",
             ""},
        Case{"v2 IPv6 too short", {v2(0x21, 0x21, v4_body)}, Outcome::malformed, "", ""},
        Case{"v2 datagram", {v2(0x21, 0x12, v4_body)}, Outcome::malformed, "", ""}));

}  // namespace
