// The stand-in daemon's records loader: a records file whose members nest deeply is loaded
// or refused with a message, never the end of the daemon.
#include <string>

#include <gtest/gtest.h>

#include "quarnd/records.hpp"

namespace {

// A records file of one well-formed record whose extra member "deep" is a list nested
// depth levels deep.
std::string record_with_nesting(size_t depth) {
    return R"([{"name":"a","type":0,"value":")" + std::string(66, '0') + R"(","deep":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}]";
}

// "accepted N" with the number of records kept, or the refusal's message.
std::string load_outcome(const std::string& text) {
    try {
        return "accepted " + std::to_string(quarnd::RecordStore::parse(text, "deep").size());
    } catch (const quarnd::RecordsError& refused) {
        return refused.what();
    }
}

// The loader once copied the shown members of a record recursively, one stack frame per
// level of nesting (found by fuzz/fuzz_records.cpp): a deeply nested member overflowed the
// stack and killed the daemon at start-up.
TEST(RecordsLoader, RecordsFileWithDeeplyNestedMemberIsLoadedOrRefused) {
    for (size_t depth : {size_t{1000}, size_t{200000}}) {
        SCOPED_TRACE(depth);
        const std::string outcome = load_outcome(record_with_nesting(depth));
        EXPECT_TRUE(outcome == "accepted 1" || outcome.rfind("deep: ", 0) == 0) << outcome;
    }
}

}  // namespace
