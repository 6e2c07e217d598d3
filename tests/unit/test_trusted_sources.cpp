// The sources trusted with PROXY headers: which prefixes are taken, and which peers match.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front_door/trusted_sources.hpp"

namespace {

sockaddr_storage peer(const char* text) {
    sockaddr_storage address{};
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET, text, &in.sin_addr) == 1)
        in.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &in6.sin6_addr) == 1)
        in6.sin6_family = AF_INET6;
    else
        ADD_FAILURE() << "not an address: " << text;
    return address;
}

struct Case {
    std::vector<const char*> prefixes;
    const char* peer;
    bool trusted;
};

class Matching : public testing::TestWithParam<Case> {};

TEST_P(Matching, TrustsThePeersInsideThePrefixes) {
    const Case& c = GetParam();
    TrustedSources trusted;
    for (const char* prefix : c.prefixes) ASSERT_EQ(trusted.Add(prefix), std::nullopt) << prefix;
    EXPECT_EQ(trusted.contains(peer(c.peer)), c.trusted) << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    TrustedSources, Matching,
    testing::Values(
        Case{{}, "127.0.0.1", false}, Case{{"127.0.0.1"}, "127.0.0.1", true},
        Case{{"127.0.0.1"}, "127.0.0.2", false}, Case{{"10.0.0.0/8"}, "10.255.1.2", true},
        Case{{"10.0.0.0/8"}, "11.0.0.1", false}, Case{{"192.0.2.128/25"}, "192.0.2.200", true},
        Case{{"192.0.2.128/25"}, "192.0.2.127", false}, Case{{"0.0.0.0/0"}, "203.0.113.9", true},
        Case{{"0.0.0.0/0"}, "::1", false}, Case{{"10.0.0.0/8"}, "::ffff:10.1.2.3", true},
        Case{{"2001:db8::/32"}, "2001:db8:ffff::1", true},
        Case{{"2001:db8::/33"}, "2001:db8:8000::1", false}, Case{{"::1"}, "::1", true},
        Case{{"::/0"}, "10.0.0.1", false}, Case{{"::/0"}, "fe80::1", true},
        Case{{"198.51.100.0/24", "2001:db8::/48"}, "198.51.100.7", true},
        Case{{"198.51.100.0/24", "2001:db8::/48"}, "2001:db8:0:1::9", true},
        Case{{"198.51.100.0/24", "2001:db8::/48"}, "2001:db8:1::9", false}));

class Refusing : public testing::TestWithParam<const char*> {};

TEST_P(Refusing, SaysWhyAPrefixIsNotOne) {
    TrustedSources trusted;
    const auto why = trusted.Add(GetParam());
    ASSERT_TRUE(why.has_value()) << GetParam();
    EXPECT_FALSE(why->empty());
    EXPECT_TRUE(trusted.empty());
}

INSTANTIATE_TEST_SUITE_P(TrustedSources, Refusing,
                         testing::Values("", "localhost", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/8x",
                                         "10.0.0.0/-1", "::/129", "10.0.0.1/8", "2001:db8::1/32",
                                         "10.0.0/8", "10.0.0.0/0008", "10.0.0.0/8/8"));

}  // namespace
