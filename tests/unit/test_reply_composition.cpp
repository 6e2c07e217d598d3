// Answer composition where a scripted daemon cannot lead it: a resolver that throws, JSON
// nested past the guard, "type" numbers at the edges of the 32-bit reading, and the
// non-recursive printing of member values.
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lookup/compact_json.hpp"
#include "lookup/daemon_json.hpp"
#include "lookup/resolve_reply.hpp"
#include "result_filler.hpp"
#include "whois/whois_text.hpp"

namespace {

using Resolver = result_filler::Stub;

// The WHOIS text of the reply's result, the values it may show from resolve.
ComposedAnswer compose_answer(bool success, const std::vector<std::string>& parts,
                              const std::string& for_name, const std::string& hex,
                              const Resolver& resolve) {
    return whois_text(
        result_filler::filled(success, parts, for_name, hex, resolve, whois_entries_with_values));
}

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
    return compose_answer(true, {"200", reply}, name, hash_hex, resolve).text;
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

// The kind comes with the text from where it is made: a record whose value reads like the
// line of a reply that could not be read is still an answer with records.
TEST(ReplyComposition, TheKindIsTheOutcomeNotTheText) {
    Resolution seen;
    const struct Case {
        bool success;
        std::string reply;
        AnswerKind kind;
    } cases[] = {
        {true, one_entry(R"("type":0)"), AnswerKind::with_records},
        {true, one_entry(R"("note":")" + exception_line + R"(bad","type":0)"),
         AnswerKind::with_records},
        {true, R"({"entries":[]})", AnswerKind::empty},
        {true, R"({"other":1})", AnswerKind::without_records},
        {false, "", AnswerKind::daemon_failed},
        {true, "{not json", AnswerKind::failed},
        {true, R"({"entries":[{"type":0},{"encrypted_value":1}]})", AnswerKind::failed},
    };
    for (const Case& c : cases) {
        const ComposedAnswer answer =
            compose_answer(c.success, {"200", c.reply}, name, hash_hex, recording(seen));
        EXPECT_EQ(answer.kind, c.kind) << c.reply << "\n" << answer.text;
    }
}

// The resolve request's body, written out, is what the library prints for its document.
TEST(ResolveRequest, TheBodyIsTheLibrarysPrintOfItsDocument) {
    for (const std::string& hex :
         {hash_hex, std::string{}, std::string{"0A"}, std::string{"\"q\\"}, std::string{"\x01"}})
        for (VNSType type : {vns::zorvel, vns::vesknet, VNSType{-7}, VNSType{2147483647},
                             VNSType{-2147483647 - 1}})
            EXPECT_EQ(resolve_request_body(hex, type),
                      nlohmann::json({{"name_hash", hex}, {"type", type}}).dump());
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

// The guard counts the containers open around each one that starts, in one pass: brackets
// inside strings (escaped quotes included) are text, and whatever the text holds before
// the first container too deep fails as the library makes it fail.
TEST(DaemonJson, TheDepthGuardCountsOpenContainersOnly) {
    const auto lists = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += R"({"k":)";
        return text + "1" + std::string(depth, '}');
    };
    enum Outcome { parsed, too_deep, parse_error };
    struct Case {
        const char* what;
        std::string text;
        Outcome outcome;
    } cases[] = {
        {"a scalar", "7", parsed},
        {"lists at the limit", lists(max_json_depth), parsed},
        {"lists past the limit", lists(max_json_depth + 1), too_deep},
        {"objects at the limit", objects(max_json_depth), parsed},
        {"objects past the limit", objects(max_json_depth + 1), too_deep},
        {"mixed past the limit", "{\"a\":" + lists(max_json_depth) + "}", too_deep},
        {"siblings do not add up",
         "[" + lists(max_json_depth - 1) + "," + lists(max_json_depth - 1) + "]", parsed},
        {"brackets in a string", "[\"" + std::string(1000, '[') + "\"]", parsed},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '[') + "\"]",
         parsed},
        {"an escaped backslash ends before the quote",
         "[\"\\\\\"," + lists(max_json_depth - 1) + "]", parsed},
        {"keys with brackets", "{\"[[[[\":{\"{{{{\":[]}}", parsed},
        {"an error before the depth", "[x" + lists(max_json_depth + 1), parse_error},
        {"the depth before an error", lists(max_json_depth + 1) + "x", too_deep},
        {"unclosed within the limit", std::string(max_json_depth, '['), parse_error},
        {"unclosed past the limit", std::string(max_json_depth + 1, '['), too_deep},
        {"text after the value", "[] x", parse_error},
        {"a comment", "[] // note", parse_error},
    };
    for (const Case& c : cases) {
        Outcome got;
        try {
            const nlohmann::json value = parse_daemon_json(c.text);
            got = parsed;
            EXPECT_EQ(value, nlohmann::json::parse(c.text)) << c.what;
        } catch (const nlohmann::json::parse_error&) {
            got = parse_error;
        } catch (const std::runtime_error& error) {
            got = too_deep;
            EXPECT_EQ(std::string{error.what()},
                      "JSON nested deeper than " + std::to_string(max_json_depth) + " levels");
        }
        EXPECT_EQ(got, c.outcome) << c.what;
    }
}

std::string repeated(const std::string& element, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + element;
    return text;
}

// The owners parse keeps the first entries only (an object's first in key order), and of
// them what an answer prints; the rest is read (and refused) as carefully, not built.
TEST(DaemonJson, TheOwnersParseKeepsWhatAnAnswerShows) {
    // An entry whose lists reach the limit, and one past it, inside the root object and the list.
    const std::string deep =
        std::string(max_json_depth - 2, '[') + std::string(max_json_depth - 2, ']');
    const std::string too_deep_entry =
        std::string(max_json_depth - 1, '[') + std::string(max_json_depth - 1, ']');
    struct Case {
        const char* what;
        std::string text;
        const char* kept;  // what the entries must equal; none without entries
        size_t dropped;
    } cases[] = {
        {"fewer than kept", R"({"entries":[1,{"a":[2]}]})", R"([1,{"a":[2]}])", 0},
        {"the rest counted", R"({"entries":[1,[2],{"a":3},"x",null]})", "[1,[2]]", 3},
        {"other members not kept", R"({"a":[1,2,3],"entries":[1,2,3],"z":{"entries":[1]}})",
         "[1,2]", 1},
        {"an object's first keys", R"({"entries":{"c":1,"a":2,"b":3}})", R"({"a":2,"b":3})", 1},
        {"a key again replaces", R"({"entries":{"b":1,"a":2,"c":3,"a":4}})", R"({"a":4,"b":1})", 1},
        {"a key past the first ones counts again", R"({"entries":{"c":1,"b":2,"a":3,"c":4}})",
         R"({"a":3,"b":2})", 2},
        {"one scalar", R"({"entries":"x"})", R"("x")", 0},
        {"a later entries replaces", R"({"entries":[1,2,3,4],"entries":[5,6,7]})", "[5,6]", 1},
        {"a later entries that is no list", R"({"entries":[1,2,3,4],"entries":5})", "5", 0},
        {"no entries", R"({"a":{"entries":[1]}})", nullptr, 0},
        {"a root list", R"([[1,2,3],{"entries":[1,2,3]}])", nullptr, 0},
        {"a root scalar", "7", nullptr, 0},
        {"nesting at the limit in a dropped entry", R"({"entries":[1,2,)" + deep + "]}", "[1,2]",
         1},
        {"what is never printed",
         R"({"entries":[{"entry_index":[1,{"a":2}],"type":{"a":[1]},"encrypted_value":[1,[2]],"k":[3]}]})",
         R"([{"type":null,"encrypted_value":[],"k":[3]}])", 0},
        {"and what is",
         R"({"entries":[{"type":2.5,"encrypted_value":"ab"},{"type":"2","encrypted_value":{"x":1}}]})",
         R"([{"type":2.5,"encrypted_value":"ab"},{"type":null,"encrypted_value":{}}])", 0},
        {"a type replaced by one that is no number", R"({"entries":[{"type":2,"type":[2]}]})",
         R"([{"type":null}])", 0},
    };
    for (const Case& c : cases) {
        const OwnersDocument document = parse_owners_json(c.text, 2, SIZE_MAX);
        EXPECT_EQ(document.has_entries, c.kept != nullptr) << c.what;
        if (c.kept) {
            EXPECT_EQ(document.entries, nlohmann::json::parse(c.kept)) << c.what;
        }
        EXPECT_EQ(document.entries_dropped, c.dropped) << c.what;
    }
    // Errors count in the entries not kept as in the others.
    const std::string too_deep = R"({"entries":[1,2,)" + too_deep_entry + "]}";
    EXPECT_THROW(parse_owners_json(too_deep, 2, SIZE_MAX), std::runtime_error);
    EXPECT_THROW(parse_owners_json(R"({"entries":[1,2,3,x]})", 2, SIZE_MAX),
                 nlohmann::json::parse_error);
    EXPECT_THROW(parse_owners_json(R"({"a":[x],"entries":[]})", 2, SIZE_MAX),
                 nlohmann::json::parse_error);
}

// Entries are kept while the bytes that their member lines take at least stay within the
// bound; the one that passes it, and every one after it in the order an answer shows them,
// are left out.
TEST(DaemonJson, TheOwnersParseStopsAtTheEntryThatPassesTheByteBound) {
    // {"k":"vvvv"} takes at least 8 bytes ("k: vvvv\n"), {"k":[1,"ab",{"x":null}]} 20 (its
    // line is 23: null counts as one character).
    struct Case {
        const char* what;
        std::string text;
        size_t bytes;
        const char* kept;
        size_t dropped;
    } cases[] = {
        {"within", R"({"entries":[{"k":"vvvv"},{"k":"vvvv"}]})", 16,
         R"([{"k":"vvvv"},{"k":"vvvv"}])", 0},
        {"the one past and the rest", R"({"entries":[{"k":"vvvv"},{"k":"vvvv"},{"k":"vvvv"},{}]})",
         20, R"([{"k":"vvvv"},{"k":"vvvv"}])", 2},
        {"nested values", R"({"entries":[{"k":[1,"ab",{"x":null}]}]})", 20,
         R"([{"k":[1,"ab",{"x":null}]}])", 0},
        {"nested values past", R"({"entries":[{"k":[1,"ab",{"x":null}]}]})", 19, "[]", 1},
        {"a list entry keyed by indexes", R"({"entries":[["vvvv","vvvv"]]})", 16,
         R"([["vvvv","vvvv"]])", 0},
        {"a scalar entry", R"({"entries":"vvvv"})", 6, "[]", 1},
        {"unprinted members cost nothing",
         R"({"entries":[{"entry_index":"vvvvvvvv","type":"vvvvvvvv","encrypted_value":"vvvvvvvv"}]})",
         0, R"([{"type":null,"encrypted_value":"vvvvvvvv"}])", 0},
        // In key order a fits, b passes, c comes after it.
        {"an object's entries in key order",
         R"({"entries":{"c":{"k":"vvvv"},"b":{"k":"vvvvvvvvvvvvvvvvvv"},"a":{"k":"vvvv"}}})", 20,
         R"({"a":{"k":"vvvv"}})", 2},
    };
    for (const Case& c : cases) {
        const OwnersDocument document = parse_owners_json(c.text, 10, c.bytes);
        EXPECT_EQ(document.entries, nlohmann::json::parse(c.kept)) << c.what;
        EXPECT_EQ(document.entries_dropped, c.dropped) << c.what;
    }
}

std::string left_out(size_t count) {
    return "; " + std::to_string(count) + (count == 1 ? " more entry" : " more entries") +
           " left out (an answer holds at most 1000 entries and 1 MiB)";
}

// Whole entries only, at most max_answer_entries and max_answer_bytes of them; the rest
// are counted, and cost no resolution.
TEST(ReplyComposition, AnAnswerIsBoundedInEntriesAndBytes) {
    const std::string empty_entry = "; entry 0 for abc\n\n";
    const std::string member(2000, 'v');  // about 2 KiB an entry: the byte bound bites first
    size_t fitting = 0;
    for (size_t bytes = 0;; ++fitting) {
        bytes += ("; entry " + std::to_string(fitting) + " for abc\nk: " + member + "\n\n").size();
        if (bytes > max_answer_bytes) break;
    }
    struct Case {
        const char* what;
        std::string reply;
        size_t shown;
        std::string tail;  // how the answer ends
    } cases[] = {
        {"the entry bound exactly", R"({"entries":[)" + repeated("{}", 1000) + "]}", 1000,
         "; entry 999 for abc\n\n"},
        {"one past the entry bound", R"({"entries":[)" + repeated("{}", 1001) + "]}", 1000,
         "; entry 999 for abc\n\n" + left_out(1)},
        {"200,000 entries", R"({"entries":[)" + repeated("{}", 200000) + "]}", 1000,
         left_out(199000)},
        {"an object of entries",
         R"({"entries":{)" +
             [] {
                 std::string members;
                 for (int i = 0; i < 1002; ++i)
                     members += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
                 return members;
             }() +
             "}}",
         1000, left_out(2)},
        {"the byte bound",
         R"({"entries":[)" + repeated(R"({"k":")" + member + R"("})", 2000) + "]}", fitting,
         left_out(2000 - fitting)},
        {"one entry past the byte bound",
         R"({"entries":[{"a":1},{"k":")" + std::string(max_answer_bytes, 'v') + R"("},{}]})", 1,
         "; entry 0 for abc\na: 1\n\n" + left_out(2)},
    };
    for (const Case& c : cases) {
        Resolution seen;
        const std::string answer = compose(c.reply, recording(seen));
        EXPECT_EQ(seen.calls, static_cast<int>(c.shown)) << c.what;
        EXPECT_EQ(answer.rfind(c.tail), answer.size() - c.tail.size()) << c.what;
        const std::string last_head = "; entry " + std::to_string(c.shown - 1) + " for abc\n";
        EXPECT_NE(answer.find(last_head), std::string::npos) << c.what;
        EXPECT_EQ(answer.find("; entry " + std::to_string(c.shown) + " for"), std::string::npos)
            << c.what;
        EXPECT_LE(answer.size() - (c.tail.rfind("; ", 0) == 0 ? c.tail.size() : 0),
                  max_answer_bytes)
            << c.what;
    }
    Resolution none;
    EXPECT_EQ(compose(R"({"entries":[{}]})", recording(none)), empty_entry);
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
