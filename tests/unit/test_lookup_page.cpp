// The lookup page without the network: what a person reads for each outcome of a lookup,
// the values whole and the members beside them, outside text escaped wherever it lands,
// and the link to the same lookup as RDAP JSON.
#include <string>

#include <gtest/gtest.h>

#include "rdap/lookup_page.hpp"
#include "rdap/rdap_answer.hpp"
#include "result_filler.hpp"

namespace {

const std::string hash_hex(64, 'b');

// The domain answer for name from a daemon reply, values from a fixed resolver.
RdapAnswer domain_answer(const std::string& name, const std::string& reply) {
    const result_filler::Stub resolve = [](std::string, std::string,
                                           VNSType type) -> std::optional<std::string> {
        if (type == vns::zorvel) return std::string(33, '\x01');
        if (type == vns::vesknet) return std::string(32, '\0');
        return std::nullopt;
    };
    return compose_domain(result_filler::filled(true, {"200", reply}, name, hash_hex, resolve),
                          "http://x/domain/n");
}

RdapAnswer refusal(int status, unsigned retry_after, const std::string& description) {
    RdapAnswer answer;
    answer.status = status;
    answer.retry_after = retry_after;
    answer.body = rdap_error_body(status, description);
    return answer;
}

TEST(LookupPageTest, OutsideTextIsEscapedAndCodesAreEncoded) {
    EXPECT_EQ(html_escaped(R"(<a href="x">'&'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(html_escaped("caf\xc3\xa9 plain"), "caf\xc3\xa9 plain");
    EXPECT_EQ(percent_encoded("a-b.c_d~E9"), "a-b.c_d~E9");
    EXPECT_EQ(percent_encoded("a b/?#&\"<%\xc3\xa9"), "a%20b%2F%3F%23%26%22%3C%25%C3%A9");
}

TEST(LookupPageTest, RecordsShowTheirValueWholeAndTheirMembers) {
    const std::string reply = R"({"entries":[{"type":2,"owner":"o1","encrypted_value":"aa"},)"
                              R"({"type":0,"txid":"t2"},{"type":7,"note":[1,"<i>"]}]})";
    const std::string page = lookup_page("alice.vesk", domain_answer("alice.vesk", reply));
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("3 records for this name."), std::string::npos) << page;
    EXPECT_NE(page.find("Record 1: Vesknet address</h3>\n<p class=\"value\"><code>" +
                        std::string(52, 'y') + ".vesk</code>"),
              std::string::npos)
        << page;
    std::string hex;
    for (int i = 0; i < 33; ++i) hex += "01";
    EXPECT_NE(
        page.find("Record 2: Zorvel account id</h3>\n<p class=\"value\"><code>" + hex + "</code>"),
        std::string::npos)
        << page;
    EXPECT_NE(page.find("Record 3: no value</h3>"), std::string::npos) << page;
    EXPECT_NE(page.find("<dt>owner</dt><dd>o1</dd>"), std::string::npos);
    EXPECT_NE(page.find("<dt>type</dt><dd>vesknet</dd>"), std::string::npos);
    EXPECT_NE(page.find("<dt>type</dt><dd>7</dd>"), std::string::npos);
    EXPECT_NE(page.find("<dt>note</dt><dd>[1,&quot;&lt;i&gt;&quot;]</dd>"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/domain/alice.vesk\">"), std::string::npos);
    EXPECT_EQ(page.find("Not found"), std::string::npos);
}

TEST(LookupPageTest, AHostileNameOrMemberStaysText) {
    const std::string name = R"("><script>x</script>)";
    const std::string reply = R"({"entries":[{"type":0,"<b>":"</dd><script>y</script>"}]})";
    for (const std::string& page : {lookup_page(name, domain_answer(name, reply)),
                                    lookup_page(name, refusal(404, 0, "none"))}) {
        EXPECT_EQ(page.find("<script"), std::string::npos) << page;
        EXPECT_NE(page.find("value=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\""),
                  std::string::npos)
            << page;
        EXPECT_NE(page.find("href=\"/domain/%22%3E%3Cscript%3Ex%3C%2Fscript%3E\""),
                  std::string::npos)
            << page;
    }
    const std::string page = lookup_page(name, domain_answer(name, reply));
    EXPECT_NE(page.find("<dt>&lt;b&gt;</dt><dd>&lt;/dd&gt;&lt;script&gt;y&lt;/script&gt;</dd>"),
              std::string::npos)
        << page;
}

TEST(LookupPageTest, EachOutcomeWithoutRecordsIsSaidInPlainWords) {
    const struct {
        RdapAnswer answer;
        std::string said;
    } cases[] = {
        {refusal(404, 0, "no records for this name"),
         "Not found: there are no records for this name."},
        {refusal(429, 3, "over the rate"),
         "Too many lookups from your address for now. Try again in 3 seconds."},
        {refusal(503, 1, "no daemon"), "The name service is down or not answering"},
        {refusal(503, 1, "no daemon"), "Try again in 1 second."},
        {refusal(502, 0, "unreadable"), "The name service&#39;s answer could not be read."},
        {refusal(500, 0, "a <fault>"), "This lookup failed: a &lt;fault&gt;"},
    };
    for (const auto& c : cases) {
        const std::string page = lookup_page("nobody.vesk", c.answer);
        EXPECT_NE(page.find(c.said), std::string::npos) << c.answer.status << page;
        EXPECT_EQ(page.find("<code>"), std::string::npos) << c.answer.status;
        EXPECT_EQ(page.find("<article"), std::string::npos) << c.answer.status;
    }
}

TEST(LookupPageTest, TheFormAloneAndARefusedNameAskAgain) {
    for (const std::string& page : {lookup_form_page(), lookup_refusal_page("the name is <bad>")}) {
        EXPECT_NE(page.find("<label for=\"name\">"), std::string::npos);
        EXPECT_NE(page.find("<input id=\"name\" name=\"name\""), std::string::npos);
        EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/lookup.css\">"), std::string::npos);
        EXPECT_EQ(page.find("<section"), std::string::npos);
    }
    EXPECT_NE(lookup_refusal_page("the name is <bad>").find("the name is &lt;bad&gt;."),
              std::string::npos);
}

}  // namespace
