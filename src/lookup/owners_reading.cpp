#include "lookup/owners_reading.hpp"

#include <exception>
#include <utility>

#include "lookup/daemon_json.hpp"

namespace {

using nlohmann::json;

LookupEntry entry_of(json& entry) {
    LookupEntry read;
    // The library's own walk of an entry: an object by key, a list by index, null as
    // nothing, any other value as one member with an empty key.
    for (auto& member : entry.items()) {
        if (member.key() == "entry_index") continue;
        if (member.key() == "type") read.type = record_type(member.value());
        read.members.emplace_back(member.key(), std::move(member.value()));
    }
    if (read.type == vns::zorvel || read.type == vns::vesknet) read.state = ValueState::unanswered;
    return read;
}

}  // namespace

LookupResult read_owners_reply(bool success, const std::vector<std::string>& parts,
                               std::string name, std::string name_hash_hex) {
    LookupResult result;
    result.name = std::move(name);
    result.name_hash_hex = std::move(name_hash_hex);
    if (!success || parts.size() < 2) {
        result.kind = AnswerKind::daemon_failed;
        return result;
    }
    try {
        OwnersDocument reply = parse_owners_json(parts[1], max_answer_entries, max_answer_bytes);
        result.left_out = {reply.entries_dropped, reply.past_entry_bound, reply.past_byte_bound};
        if (!reply.has_entries) {
            result.kind = AnswerKind::without_records;
            return result;
        }
        // The library's walk of the entries: a list by its elements, an object by its
        // member values, null as nothing, any other value as one entry.
        for (json& entry : reply.entries) {
            if (result.entries.size() == max_answer_entries) {
                ++result.left_out.entries;
                result.left_out.past_entry_bound = true;
                continue;
            }
            result.entries.push_back(entry_of(entry));
        }
        result.kind = !result.entries.empty()   ? AnswerKind::with_records
                      : result.left_out.entries ? AnswerKind::without_records
                                                : AnswerKind::empty;
    } catch (const std::exception& error) {
        result.entries.clear();
        result.left_out = {};
        result.kind = AnswerKind::failed;
        result.failure = error.what();
    }
    return result;
}
