#include "rdap/rdap_answer.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "quarnc/base32z.hpp"
#include "quarnc/hex.hpp"
#include "rdap/rdap_route.hpp"
#include "lookup/daemon_json.hpp"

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
json record_value(const std::optional<std::string>& plaintext, VNSType type) {
    if (type == vns::unresolvable)
        return {{"unavailable", "the record's type has no value to decrypt"}};
    if (!plaintext) return {{"unavailable", "the daemon gave no value that could be decrypted"}};
    if (type == vns::zorvel)
        return {{"type", "zorvel"},
                {"zorvel_id", quarnc::to_hex(plaintext->begin(), plaintext->end())}};
    return {{"type", "vesknet"},
            {"address", quarnc::to_base32z(plaintext->begin(), plaintext->end()) + ".vesk"}};
}

// One entry: its members as the daemon gave them (a list's by index, a scalar under an
// empty key, as the WHOIS answer shows them) and its value.
json record(const json& entry, size_t number, const std::string& name,
            const std::string& name_hash_hex, const Resolver& resolve) {
    json members = json::object();
    VNSType type = vns::unresolvable;
    for (const auto& member : entry.items()) {
        if (member.key() == "entry_index") continue;
        if (member.key() == "type") type = record_type(member.value());
        members[member.key()] = member.value();
    }
    return {{"entry", number},
            {"members", std::move(members)},
            {"value", record_value(resolve(name_hash_hex, name, type), type)}};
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

RdapAnswer compose_domain(bool success, const std::vector<std::string>& parts,
                          const std::string& name, const std::string& name_hash_hex,
                          const std::string& self_url, const Resolver& resolve) {
    if (!success || parts.size() < 2) {
        RdapAnswer answer = error(503, AnswerKind::daemon_failed,
                                  "the name service did not answer; try again later");
        answer.retry_after = daemon_retry_after;
        return answer;
    }
    try {
        const OwnersDocument reply =
            parse_owners_json(parts[1], max_answer_entries, max_answer_bytes);
        if (!reply.has_entries)
            return error(404, AnswerKind::without_records, "no records for this name");
        json records = json::array();
        for (const json& entry : reply.entries) {
            if (records.size() == max_answer_entries) break;
            records.push_back(record(entry, records.size(), name, name_hash_hex, resolve));
        }
        const size_t left_out = reply.entries.size() + reply.entries_dropped - records.size();
        if (records.empty())
            return error(404, left_out ? AnswerKind::without_records : AnswerKind::empty,
                         "no records for this name");
        json domain = {{"rdapConformance", conformance()},
                       {"objectClassName", "domain"},
                       {"handle", name_hash_hex},
                       {is_ldh_name(name) ? "ldhName" : "unicodeName", name},
                       {"links", json::array({{{"value", self_url},
                                               {"rel", "self"},
                                               {"href", self_url},
                                               {"type", rdap_media_type}}})},
                       {records_member(), std::move(records)}};
        if (left_out != 0) domain[records_member() + "_left_out"] = left_out;
        RdapAnswer answer;
        answer.status = 200;
        answer.kind = AnswerKind::with_records;
        answer.body = domain.dump(-1, ' ', false, json::error_handler_t::replace);
        return answer;
    } catch (const std::exception& failure) {
        return error(502, AnswerKind::failed,
                     std::string{"the name service's reply could not be read: "} + failure.what());
    }
}
