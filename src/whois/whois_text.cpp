#include "whois/whois_text.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "quarnc/base32z.hpp"
#include "quarnc/hex.hpp"
#include "lookup/compact_json.hpp"
#include "lookup/daemon_json.hpp"

namespace {

using nlohmann::json;

// How an entry's head line and the answer without the daemon's reply begin.
constexpr std::string_view entry_head = "; entry ";
constexpr std::string_view no_reply_head = "; cannot find info on ";
constexpr std::string_view exception_head = "; exception thrown while parsing response: ";

// The "type" member: names the two known record types, prints any other number as it
// came, and ignores a value that is not a number.
void append_type(std::string& answer, const json& value, VNSType& type) {
    if (!value.is_number()) return;
    type = record_type(value);
    if (type == vns::zorvel) {
        answer += "type: zorvel\n";
    } else if (type == vns::vesknet) {
        answer += "type: vesknet\n";
    } else {
        answer += "type: ";
        answer += value.dump();
        answer += '\n';
    }
}

void append_member(std::string& answer, const std::string& key, const json& value) {
    answer += key;
    answer += ": ";
    if (value.is_string())
        answer += value.get_ref<const std::string&>();
    else
        append_compact_json(answer, value);
    answer += '\n';
}

void append_value(std::string& answer, const std::optional<std::string>& value, VNSType type,
                  const std::string& stored) {
    if (!value) {
        if (stored.empty()) return;
        answer += "encrypted-value: ";
        answer += stored;
    } else if (type == vns::zorvel) {
        answer += "zorvel-id: ";
        answer += quarnc::to_hex(value->begin(), value->end());
    } else if (type == vns::vesknet) {
        answer += "address: ";
        answer += quarnc::to_base32z(value->begin(), value->end());
        answer += ".vesk";
    } else {
        return;
    }
    answer += '\n';
}

// One entry's lines. false, with the answer as it was before, when they take it past
// max_answer_bytes: an answer holds whole entries only.
bool append_entry(std::string& answer, const json& entry, size_t number, const std::string& name,
                  const std::string& name_hash_hex, const Resolver& resolve) {
    const size_t entry_start = answer.size();
    const auto over = [&] {
        if (answer.size() <= max_answer_bytes) return false;
        answer.resize(entry_start);
        answer.shrink_to_fit();
        return true;
    };
    VNSType type = vns::unresolvable;
    std::string stored;
    answer += entry_head;
    answer += std::to_string(number);
    answer += " for ";
    answer += name;
    answer += '\n';
    // Members in key order; a list shows its indexes as keys, a scalar an empty key.
    for (const auto& member : entry.items()) {
        const std::string& key = member.key();
        if (key == "type")
            append_type(answer, member.value(), type);
        else if (key == "encrypted_value")
            stored = member.value().get<std::string>();
        else if (key != "entry_index")
            append_member(answer, key, member.value());
        if (over()) return false;
    }
    append_value(answer, resolve(name_hash_hex, name, type), type, stored);
    answer += '\n';
    return !over();
}

// dropped: the entries past the ones the parse kept, which are left out too.
void append_entries(std::string& answer, const json& entries, size_t dropped,
                    const std::string& name, const std::string& name_hash_hex,
                    const Resolver& resolve) {
    size_t shown = 0;
    // The library's own walk: a list by its elements, an object by its member values,
    // null as nothing, any other value as one entry (as size() counts them).
    for (const json& entry : entries) {
        if (shown == max_answer_entries ||
            !append_entry(answer, entry, shown, name, name_hash_hex, resolve))
            break;
        ++shown;
    }
    if (size_t left_out = entries.size() + dropped - shown; left_out != 0) {
        answer += "; ";
        answer += std::to_string(left_out);
        answer += left_out == 1 ? " more entry" : " more entries";
        answer += " left out (an answer holds at most " + std::to_string(max_answer_entries) +
                  " entries and " + std::to_string(max_answer_bytes >> 20) + " MiB)";
    }
}

}  // namespace

ComposedAnswer compose_answer(bool success, const std::vector<std::string>& parts,
                              const std::string& name, const std::string& name_hash_hex,
                              const Resolver& resolve) {
    if (!success || parts.size() < 2)
        return {std::string{no_reply_head} + name, AnswerKind::daemon_failed};
    ComposedAnswer answer;
    try {
        const OwnersDocument reply =
            parse_owners_json(parts[1], max_answer_entries, max_answer_bytes);
        if (!reply.has_entries) return {"; no results for " + name, AnswerKind::without_records};
        append_entries(answer.text, reply.entries, reply.entries_dropped, name, name_hash_hex,
                       resolve);
        // Only the closing line of entries left out, or nothing at all, without an entry.
        if (answer.text.empty())
            answer.kind = AnswerKind::empty;
        else if (answer.text.compare(0, entry_head.size(), entry_head) == 0)
            answer.kind = AnswerKind::with_records;
        else
            answer.kind = AnswerKind::without_records;
    } catch (const std::exception& error) {
        answer.text += exception_head;
        answer.text += error.what();
        answer.kind = AnswerKind::failed;
    }
    return answer;
}
