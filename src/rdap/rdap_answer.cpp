#include "rdap/rdap_answer.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "quarnc/base32z.hpp"
#include "quarnc/hex.hpp"
#include "rdap/rdap_route.hpp"

namespace {

using nlohmann::json;

// How long a client is asked to wait after the daemon could not answer.
constexpr unsigned daemon_retry_after = 10;

json conformance() {
    return json::array({"rdap_level_0", rdap_extension});
}

std::string records_member() {
    return std::string{rdap_extension} + "_records";
}

// The value an entry's record holds once decrypted, or why it has none.
json record_value(const LookupEntry& entry) {
    switch (entry.state) {
        case ValueState::type_without_value:
            return {{"unavailable", "the record's type has no value to decrypt"}};
        case ValueState::decrypted:
            break;
        default:
            return {{"unavailable", "the daemon gave no value that could be decrypted"}};
    }
    const std::string& plaintext = entry.value;
    if (entry.type == vns::zorvel)
        return {{"type", "zorvel"},
                {"zorvel_id", quarnc::to_hex(plaintext.begin(), plaintext.end())}};
    return {{"type", "vesknet"},
            {"address", quarnc::to_base32z(plaintext.begin(), plaintext.end()) + ".vesk"}};
}

// One entry: its members as the daemon gave them (a list's by index, a scalar under an
// empty key, as the WHOIS answer shows them) and its value.
json record(const LookupEntry& entry, size_t number) {
    json members = json::object();
    for (const auto& [key, value] : entry.members) members[key] = value;
    return {{"entry", number}, {"members", std::move(members)}, {"value", record_value(entry)}};
}

RdapAnswer error(int status, AnswerKind kind, std::string_view description) {
    RdapAnswer answer;
    answer.status = status;
    answer.kind = kind;
    answer.body = rdap_error_body(status, description);
    return answer;
}

}  // namespace

std::string_view rdap_status_title(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 414:
            return "URI Too Long";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Internal Server Error";
    }
}

std::string rdap_error_body(int status, std::string_view description) {
    return json{{"rdapConformance", conformance()},
                {"errorCode", status},
                {"title", rdap_status_title(status)},
                {"description", json::array({description})}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string rdap_help_body() {
    return json{{"rdapConformance", conformance()},
                {"notices",
                 json::array({{{"title", "Lookups"},
                               {"description",
                                json::array({"GET /domain/NAME gives the records of NAME: each "
                                             "entry's members as the name service holds them and "
                                             "its value, decrypted with the name itself, under "
                                             "\"quarn_records\".",
                                             "Other RDAP query types and searches are not served "
                                             "(501)."})}}})}}
        .dump();
}

RdapAnswer compose_domain(const LookupResult& result, const std::string& self_url) {
    constexpr std::string_view unreadable = "the name service's reply could not be read: ";
    switch (result.kind) {
        case AnswerKind::daemon_failed: {
            RdapAnswer answer = error(503, AnswerKind::daemon_failed,
                                      "the name service did not answer; try again later");
            answer.retry_after = daemon_retry_after;
            return answer;
        }
        case AnswerKind::failed:
            return error(502, AnswerKind::failed, std::string{unreadable} + result.failure);
        case AnswerKind::with_records:
            break;
        default:
            return error(404, result.kind, "no records for this name");
    }
    try {
        json records = json::array();
        for (const LookupEntry& entry : result.entries) {
            if (entry.state == ValueState::raised)
                return error(502, AnswerKind::failed, std::string{unreadable} + entry.value);
            records.push_back(record(entry, records.size()));
        }
        const std::string& name = result.name;
        json domain = {{"rdapConformance", conformance()},
                       {"objectClassName", "domain"},
                       {"handle", result.name_hash_hex},
                       {is_ldh_name(name) ? "ldhName" : "unicodeName", name},
                       {"links", json::array({{{"value", self_url},
                                               {"rel", "self"},
                                               {"href", self_url},
                                               {"type", rdap_media_type}}})},
                       {records_member(), std::move(records)}};
        if (result.left_out.entries != 0)
            domain[records_member() + "_left_out"] = result.left_out.entries;
        RdapAnswer answer;
        answer.status = 200;
        answer.kind = AnswerKind::with_records;
        answer.body = domain.dump(-1, ' ', false, json::error_handler_t::replace);
        return answer;
    } catch (const std::exception& failure) {
        return error(502, AnswerKind::failed, std::string{unreadable} + failure.what());
    }
}
