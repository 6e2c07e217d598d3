// Answer composition where a scripted daemon cannot lead it: a resolver that throws, JSON
// nested past the guard, "type" numbers at the edges of the 32-bit reading, and the
// non-recursive printing of member values.
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "whois/compact_json.hpp"
#include "whois/compose_answer.hpp"
#include "whois/daemon_json.hpp"

namespace {

const std::string name = "abc";
const std::string hash_hex(64, 'e');
const std::string exception_line = "; exception thrown while parsing response: ";

struct Resolution {
    int calls = 0;
    VNSType type = -100;
};

// A resolver that records what it was asked and finds nothing.
Resolver recording(Resolution& seen) {
    return [&seen](std::string hex, std::string for_name, VNSType type) {
        EXPECT_EQ(hex, hash_hex);
        EXPECT_EQ(for_name, name);
        ++seen.calls;
        seen.type = type;
        return std::optional<std::string>{};
    };
}

std::string compose(const std::string& reply, const Resolver& resolve) {
    return compose_answer(true, {"200", reply}, name, hash_hex, resolve);
}

std::string one_entry(const std::string& members) {
    return R"({"entries":[{)" + members + "}]}";
}

TEST(ReplyComposition, ErrorRaisedByTheResolverEndsTheAnswerWithItsMessage) {
    const std::string head = "; entry 0 for abc\ntype: zorvel\nz: 1\n";
    struct Case {
        Resolver resolve;
        std::string message;
    } cases[] = {
        {[](std::string, std::string, VNSType) -> std::optional<std::string> {
             throw std::runtime_error{"daemon link lost"};
         },
         "daemon link lost"},
        {[](std::string, std::string, VNSType) -> std::optional<std::string> {
             throw std::bad_alloc{};
         },
         std::bad_alloc{}.what()},
    };
    for (const Case& c : cases) {
        // Two entries: the error ends the text inside the first, after its members.
        std::string reply = R"({"entries":[{"encrypted_value":"00ff","type":0,"z":1},{"a":2}]})";
        EXPECT_EQ(compose(reply, c.resolve), head + exception_line + c.message);
    }
}

// A document whose containers nest `depth` levels in all, the innermost a list.
std::string nested(int depth) {
    int lists = depth - 3;  // the reply object, "entries" and the entry come first
    return one_entry(R"("deep":)" + std::string(lists, '[') + std::string(lists, ']'));
}

TEST(ReplyComposition, NestingBeyondTheGuardCountsAsAParseError) {
    Resolution seen;
    std::string at_limit = compose(nested(max_json_depth), recording(seen));
    int lists = max_json_depth - 3;
    EXPECT_EQ(at_limit, "; entry 0 for abc\ndeep: " + std::string(lists, '[') +
                            std::string(lists, ']') + "\n\n");

    for (int depth : {max_json_depth + 1, 100000}) {
        Resolution none;
        std::string refused = compose(nested(depth), recording(none));
        EXPECT_EQ(refused.rfind(exception_line, 0), 0u) << refused.substr(0, 80);
        EXPECT_NE(refused.find(std::to_string(max_json_depth)), std::string::npos) << refused;
        EXPECT_EQ(none.calls, 0);
    }
}

TEST(ReplyComposition, TypeIsReadAsA32BitIntegerAndOtherwisePrintedAsItCame) {
    struct Case {
        const char* json;
        const char* line;  // what the answer shows for the member
        VNSType resolved;  // the type handed to the resolver
    } cases[] = {
        {"2.5", "type: vesknet", 2},
        {"-0.9", "type: zorvel", 0},
        {"4294967296", "type: zorvel", 0},    // low 32 bits 0
        {"4294967298", "type: vesknet", 2},   // low 32 bits 2
        {"-4294967294", "type: vesknet", 2},  // two's complement, low 32 bits 2
        {"18446744073709551615", "type: 18446744073709551615", -1},  // low 32 bits -1
        {"2147483647.9", "type: 2147483647.9", -1},
        {"2147483648.0", "type: 2147483648.0", -1},  // beyond int32: neither 0 nor 2
        {"4294967298.0", "type: 4294967298.0", -1},
        {"-2147483649.0", "type: -2147483649.0", -1},
        {"1e300", "type: 1e+300", -1},
        {"-1e300", "type: -1e+300", -1},
    };
    for (const Case& c : cases) {
        Resolution seen;
        std::string answer =
            compose(one_entry(std::string{R"("type":)"} + c.json), recording(seen));
        EXPECT_EQ(answer, std::string{"; entry 0 for abc\n"} + c.line + "\n\n") << c.json;
        EXPECT_EQ(seen.calls, 1) << c.json;
        EXPECT_EQ(seen.type, c.resolved) << c.json;
    }
}

TEST(CompactJson, PrintsWhatTheLibraryPrints) {
    const char* documents[] = {
        "null",
        "true",
        "-0.0",
        "1e300",
        "18446744073709551615",
        R"("a\"\n\u0001é")",
        "[]",
        "{}",
        "[[]]",
        R"({"":{}})",
        "[1,[2,[3,{}]],[]]",
        R"({"y":[1,2],"x":null,"\u00e9":{"b":"\t","a":[{},{"c":false}]}})",
        R"([{"k":[1.5,"s",{"z":[[[]]]}]},7])",
    };
    for (const char* text : documents) {
        nlohmann::json value = nlohmann::json::parse(text);
        std::string printed = "prefix:";
        append_compact_json(printed, value);
        EXPECT_EQ(printed, "prefix:" + value.dump()) << text;
    }
}

TEST(CompactJson, PrintsNestingTooDeepForASmallStack) {
    constexpr int depth = 200000;
    nlohmann::json value = nlohmann::json::array();
    for (int i = 1; i < depth; ++i) value = nlohmann::json::array({std::move(value)});
    value = nlohmann::json::object({{"k", std::move(value)}});
    std::string printed;
    append_compact_json(printed, value);
    EXPECT_EQ(printed, R"({"k":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
}

}  // namespace
