// Parsing the daemon's --listen URL and turning it into what the transport binds.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "quarnd/listen_url.hpp"

namespace {

using quarnd::ListenUrl;

// One accepted URL with what parsing it must yield. Parts that a form lacks are expected empty or
// zero, so a case also fails when a value ends up in the wrong field.
struct GoodCase {
    const char* text;
    bool ipc, curve;
    const char* host;
    uint16_t port;
    const char* path;
    const char* bind_endpoint;
};

const GoodCase good[] = {
    {"ipc:///tmp/q.sock", true, false, "", 0, "/tmp/q.sock", "ipc:///tmp/q.sock"},
    {"tcp://127.0.0.1:5000", false, false, "127.0.0.1", 5000, "", "tcp://127.0.0.1:5000"},
    {"tcp://example.org:65535", false, false, "example.org", 65535, "", "tcp://example.org:65535"},
    {"tcp+curve://127.0.0.1:0", false, true, "127.0.0.1", 0, "", "tcp://127.0.0.1:*"},
    {"curve://[::1]:7/0123abcd", false, true, "[::1]", 7, "", "tcp://[::1]:7"},
};

class ListenUrlGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ListenUrlGood, Parses) {
    const GoodCase& c = GetParam();
    ListenUrl url = ListenUrl::parse(c.text);
    EXPECT_EQ(url.ipc, c.ipc);
    EXPECT_EQ(url.curve, c.curve);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.bind_endpoint(), c.bind_endpoint);
}

INSTANTIATE_TEST_SUITE_P(Forms, ListenUrlGood, ::testing::ValuesIn(good));

class ListenUrlBad : public ::testing::TestWithParam<const char*> {};

TEST_P(ListenUrlBad, IsRefusedNamingTheText) {
    std::string text = GetParam();
    try {
        ListenUrl::parse(text);
        // Reached only if parse returns. An exception of another type passes the handler below,
        // and the test fails on that too.
        FAIL() << "accepted " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("\"" + text + "\""), std::string::npos) << e.what();
    }
}

// 65536 is one past what uint16_t holds. The forms -1, +1 and 1x are those a lenient parser such
// as strtol would take whole or in part. A path is refused on plain tcp, though the CURVE forms
// above take one.
INSTANTIATE_TEST_SUITE_P(Forms, ListenUrlBad,
                         ::testing::Values("", "ipc://", "udp://h:1", "tcp://127.0.0.1",
                                           "tcp://127.0.0.1:", "tcp://127.0.0.1:65536",
                                           "tcp://127.0.0.1:-1", "tcp://127.0.0.1:+1",
                                           "tcp://127.0.0.1:1x", "tcp://:1", "tcp://[::1:1",
                                           "tcp://[]:1", "tcp://::1:1", "tcp://h:1/key",
                                           "tcp+curve://h/key"));

TEST(ListenUrl, BoundEndpointKeepsTheScheme) {
    // The port comes from the endpoint really bound, the scheme from the URL: 0 becomes 4242,
    // tcp+curve stays and /k is left out.
    EXPECT_EQ(
        ListenUrl::parse("tcp+curve://127.0.0.1:0/k").with_bound_endpoint("tcp://127.0.0.1:4242"),
        "tcp+curve://127.0.0.1:4242");
    EXPECT_EQ(ListenUrl::parse("tcp://[::1]:0").with_bound_endpoint("tcp://[::1]:4242"),
              "tcp://[::1]:4242");
    EXPECT_EQ(ListenUrl::parse("ipc:///tmp/q.sock").with_bound_endpoint("ipc:///tmp/q.sock"),
              "ipc:///tmp/q.sock");
}

TEST(ListenUrl, AddressesAreNotResolvedAgain) {
    EXPECT_EQ(ListenUrl::parse("tcp://127.0.0.1:1").resolved().host, "127.0.0.1");
    // The brackets must survive, since without them the port could not be told from the address.
    EXPECT_EQ(ListenUrl::parse("tcp://[::1]:1").resolved().host, "[::1]");
    EXPECT_EQ(ListenUrl::parse("ipc:///tmp/q.sock").resolved().path, "/tmp/q.sock");
}

}  // namespace
