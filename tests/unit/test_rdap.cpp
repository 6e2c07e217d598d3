// RDAP without the network: what each request line asks for, which names are LDH, and the
// domain object rendered from a daemon reply's result filled from a table, against the
// statuses and members RFC 9083 gives.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rdap/rdap_answer.hpp"
#include "rdap/rdap_route.hpp"
#include "result_filler.hpp"

namespace {

using Resolver = result_filler::Stub;

// The domain answer of the reply's result, its values from resolve.
RdapAnswer compose_domain(bool success, const std::vector<std::string>& parts,
                          const std::string& name, const std::string& name_hash_hex,
                          const std::string& self_url, const Resolver& resolve) {
    return compose_domain(result_filler::filled(success, parts, name, name_hash_hex, resolve),
                          self_url);
}

using Kind = RdapRoute::Kind;
using nlohmann::json;

TEST(RdapRouteTest, EachPathIsALookupTheHelpThePageARefusalOrNothing) {
    const struct {
        const char* method;
        std::string path;
        bool body;
        Kind kind;
        std::string name;
    } cases[] = {
        {"GET", "/domain/alice.vesk", false, Kind::domain, "alice.vesk"},
        {"HEAD", "/domain/alice.vesk", false, Kind::domain, "alice.vesk"},
        {"GET", "/domain/Alice.VESK", false, Kind::domain, "Alice.VESK"},  // no case folding
        {"GET", "/domain/a%20b%2Fc", false, Kind::domain, "a b/c"},
        {"GET", "/domain/caf%C3%A9.vesk", false, Kind::domain, "caf\xc3\xa9.vesk"},
        {"GET", "/domain/%ff", false, Kind::bad_request, ""},        // not UTF-8
        {"GET", "/domain/%c0%af", false, Kind::bad_request, ""},     // overlong
        {"GET", "/domain/%ed%a0%80", false, Kind::bad_request, ""},  // a surrogate
        {"GET", "/domain/a%2", false, Kind::bad_request, ""},
        {"GET", "/domain/a%zz", false, Kind::bad_request, ""},
        {"GET", "/domain/", false, Kind::bad_request, ""},
        {"GET", "/domain/a/b", false, Kind::bad_request, ""},
        {"GET", "/domain/abc", true, Kind::bad_request, ""},
        {"POST", "/domain/abc", false, Kind::bad_method, ""},
        {"PUT", "/help", false, Kind::bad_method, ""},
        {"GET", "/help", false, Kind::help, ""},
        {"GET", "/ip/192.0.2.1", false, Kind::unsupported, ""},
        {"GET", "/autnum/64496", false, Kind::unsupported, ""},
        {"GET", "/nameserver/ns1.example", false, Kind::unsupported, ""},
        {"GET", "/entity/XXX", false, Kind::unsupported, ""},
        {"GET", "/domains", false, Kind::unsupported, ""},
        {"GET", "/nameservers", false, Kind::unsupported, ""},
        {"GET", "/entities", false, Kind::unsupported, ""},
        {"GET", "/", false, Kind::page, ""},
        {"GET", "/?name=alice.vesk", false, Kind::page, "alice.vesk"},
        {"HEAD", "/?name=a+b%26c%2B", false, Kind::page, "a b&c+"},
        {"GET", "/?other=1&name=x&name=y", false, Kind::page, "x"},  // the first name
        {"GET", "/?names=x", false, Kind::page, ""},
        {"POST", "/?name=x", false, Kind::bad_method, ""},
        {"GET", "/lookup.css", false, Kind::stylesheet, ""},
        {"GET", "/domain/a?name=b", false, Kind::domain, "a"},  // no query read there
        {"GET", "/domain", false, Kind::not_found, ""},
        {"GET", "/helpme", false, Kind::not_found, ""},
        {"GET", "relative", false, Kind::bad_request, ""},
    };
    for (const auto& c : cases) {
        const RdapRoute route = route_rdap(c.method, c.path, c.body);
        EXPECT_EQ(route.kind, c.kind) << c.method << " " << c.path;
        EXPECT_EQ(route.name, c.name) << c.method << " " << c.path;
        EXPECT_EQ(route.why.empty(), c.kind == Kind::domain || c.kind == Kind::help ||
                                         c.kind == Kind::page || c.kind == Kind::stylesheet)
            << c.path;
    }
}

TEST(RdapRouteTest, ThePageTellsANameItCannotReadOnItself) {
    for (const char* target : {"/?name=%ff", "/?name=%zz", "/?name=%c0%af"}) {
        const RdapRoute route = route_rdap("GET", target, false);
        EXPECT_EQ(route.kind, Kind::page) << target;
        EXPECT_EQ(route.name, "") << target;
        EXPECT_FALSE(route.why.empty()) << target;
    }
}

TEST(RdapRouteTest, LdhNamesAreLettersDigitsAndHyphensInLabels) {
    for (const char* ldh : {"alice.vesk", "a-b.c", "A1.b2.", "x"})
        EXPECT_TRUE(is_ldh_name(ldh)) << ldh;
    const std::string long_label(64, 'a');  // outlives the list that points into it
    for (const char* other : {"", ".", "a..b", "-a.b", "a-.b", "caf\xc3\xa9", "a b", "a_b", "a.b..",
                              long_label.c_str()})
        EXPECT_FALSE(is_ldh_name(other)) << other;
}

const std::string name = "alice.vesk";
const std::string hash_hex(64, 'b');
const std::string self = "https://rdap.example/domain/alice.vesk";

// A resolver that gives each type its value from a table, nothing for the others.
Resolver table(std::optional<std::string> zorvel, std::optional<std::string> vesknet) {
    return [=](std::string hex, std::string for_name, VNSType type) -> std::optional<std::string> {
        EXPECT_EQ(hex, hash_hex);
        EXPECT_EQ(for_name, name);
        return type == vns::zorvel ? zorvel : type == vns::vesknet ? vesknet : std::nullopt;
    };
}

RdapAnswer compose(bool success, const std::string& reply, const Resolver& resolve) {
    return compose_domain(success, {"200", reply}, name, hash_hex, self, resolve);
}

TEST(RdapAnswerTest, ADomainObjectHoldsEveryEntryItsMembersAndItsValue) {
    const std::string reply =
        R"({"entries":[{"type":2,"owner":"o1","entry_index":0,"encrypted_value":"aa"},)"
        R"({"type":0,"txid":"t2","encrypted_value":"bb"},{"type":7,"note":[1,{"x":null}]}]})";
    const RdapAnswer answer =
        compose(true, reply, table(std::string(33, '\x01'), std::string(32, '\0')));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.kind, AnswerKind::with_records);
    const json domain = json::parse(answer.body);
    EXPECT_EQ(domain["objectClassName"], "domain");
    EXPECT_EQ(domain["ldhName"], name);
    EXPECT_EQ(domain["handle"], hash_hex);
    EXPECT_EQ(domain["rdapConformance"], json::array({"rdap_level_0", "quarn"}));
    EXPECT_EQ(domain["links"][0]["rel"], "self");
    EXPECT_EQ(domain["links"][0]["href"], self);
    const json& records = domain["quarn_records"];
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["members"],
              json::parse(R"({"type":2,"owner":"o1","encrypted_value":"aa"})"));
    EXPECT_EQ(records[0]["value"]["type"], "vesknet");
    EXPECT_EQ(records[0]["value"]["address"], std::string(52, 'y') + ".vesk");
    std::string hex;
    for (int i = 0; i < 33; ++i) hex += "01";
    EXPECT_EQ(records[1]["value"]["zorvel_id"], hex);
    EXPECT_EQ(records[2]["members"]["note"], json::parse(R"([1,{"x":null}])"));
    EXPECT_TRUE(records[2]["value"].contains("unavailable")) << records[2];
    EXPECT_FALSE(domain.contains("quarn_records_left_out"));
}

TEST(RdapAnswerTest, EachOutcomeHasItsStatusAndAnErrorBody) {
    const struct {
        bool success;
        std::string reply;
        int status;
        AnswerKind kind;
    } cases[] = {
        {false, "", 503, AnswerKind::daemon_failed},
        {true, R"({"no_entries":1})", 404, AnswerKind::without_records},
        {true, R"({"entries":[]})", 404, AnswerKind::empty},
        {true, R"({"entries":[{"type":0})", 502, AnswerKind::failed},
    };
    for (const auto& c : cases) {
        const RdapAnswer answer = compose(c.success, c.reply, table(std::nullopt, std::nullopt));
        EXPECT_EQ(answer.status, c.status) << c.reply;
        EXPECT_EQ(answer.kind, c.kind) << c.reply;
        EXPECT_EQ(answer.retry_after != 0, c.status == 503) << c.reply;
        const json body = json::parse(answer.body);
        EXPECT_EQ(body["errorCode"], c.status);
        EXPECT_EQ(body["title"], rdap_status_title(c.status));
        EXPECT_TRUE(body["description"].is_array() && body["description"].size() == 1) << body;
    }
}

TEST(RdapAnswerTest, ANameThatIsNotLdhIsAUnicodeName) {
    const RdapAnswer answer = compose_domain(
        true, {"200", R"({"entries":[{"type":0}]})"}, "caf\xc3\xa9", hash_hex, self,
        [](std::string, std::string, VNSType) { return std::optional<std::string>{}; });
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json domain = json::parse(answer.body);
    EXPECT_EQ(domain["unicodeName"], "caf\xc3\xa9");
    EXPECT_FALSE(domain.contains("ldhName"));
}

}  // namespace
