// The form in which outside text appears in a log line.
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "console/log_text.hpp"

namespace {

struct Case {
    const char* what;
    std::string bytes;
    std::string logged;
};

class LogText : public testing::TestWithParam<Case> {};

TEST_P(LogText, EscapesWhatIsNotPrintable) {
    EXPECT_EQ(log_text(GetParam().bytes), GetParam().logged) << GetParam().what;
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, LogText,
    testing::Values(
        Case{"printable ASCII", "alice.vesk ~!", "alice.vesk ~!"}, Case{"empty", "", ""},
        Case{"UTF-8 of two, three and four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
             "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        Case{"CR LF inside", "x\r\nlookup name : admin", "x\\x0d\\x0alookup name : admin"},
        Case{"ESC and DEL", "\x1b[2J\x7f", "\\x1b[2J\\x7f"}, Case{"NUL", "a\0b"s, "a\\x00b"},
        Case{"a backslash, so that the form is unambiguous", "\\x0d", "\\\\x0d"},
        Case{"a stray continuation byte", "a\x80", "a\\x80"},
        Case{"a lead byte cut short at the end", "a\xe2\x82", "a\\xe2\\x82"},
        Case{"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        Case{"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        Case{"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        Case{"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        Case{"the highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        Case{"a C1 control (NEL)", "a\xc2\x85", "a\\xc2\\x85"},
        Case{"the first printable after C1 (NBSP)", "\xc2\xa0", "\xc2\xa0"},
        Case{"bytes that are never UTF-8", "\xfe\xff", "\\xfe\\xff"}),
    [](const testing::TestParamInfo<Case>& test) { return case_name(test.param.what); });

TEST(LogTextLimit, ALongTextIsCutWithItsFullLength) {
    const std::string name(65534, 'a');
    EXPECT_EQ(log_text(name), std::string(log_text_limit, 'a') + "... (65534 bytes)");
}

TEST(LogTextLimit, ATextOfExactlyTheLimitIsWhole) {
    const std::string name(log_text_limit, 'b');
    EXPECT_EQ(log_text(name), name);
}

TEST(LogTextLimit, TheLimitCountsWhatIsWrittenAndNeverSplitsAForm) {
    struct Cut {
        const char* what;
        std::string bytes;
        size_t limit;
        std::string logged;
    } cuts[] = {
        // Each NUL grows fourfold in the log: one escape fits in 4 or 7 bytes, two in 8.
        {"escapes at the limit", std::string(10, '\0'), 4, "\\x00... (10 bytes)"},
        {"no half escape", std::string(10, '\0'), 7, "\\x00... (10 bytes)"},
        {"two escapes", std::string(10, '\0'), 8, "\\x00\\x00... (10 bytes)"},
        {"escapes that fit exactly", std::string(2, '\0'), 8, "\\x00\\x00"},
        {"no half backslash pair", "a\\b", 2, "a... (3 bytes)"},
        {"no half character", "ab\xc3\xa9", 3, "ab... (4 bytes)"},
        {"a character that fits", "ab\xc3\xa9", 4, "ab\xc3\xa9"},
        {"a 64 KiB name of controls", std::string(65534, '\x01'), log_text_limit,
         [] {
             std::string shown;
             for (size_t i = 0; i < log_text_limit / 4; ++i) shown += "\\x01";
             return shown + "... (65534 bytes)";
         }()},
    };
    for (const Cut& cut : cuts) EXPECT_EQ(log_text(cut.bytes, cut.limit), cut.logged) << cut.what;
}

}  // namespace
