#include "whois/whois_text.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lookup/compact_json.hpp"
#include "lookup/daemon_json.hpp"
#include "quarnc/base32z.hpp"
#include "quarnc/hex.hpp"

namespace {

using nlohmann::json;

// How an entry's head line and the answer without the daemon's reply begin.
constexpr std::string_view entry_head = "; entry ";
constexpr std::string_view no_reply_head = "; cannot find info on ";
constexpr std::string_view exception_head = "; exception thrown while parsing response: ";

// The "type" member: names the two known record types, prints any other number as it
// came, and ignores a value that is not a number.
void append_type(std::string& answer, const json& value, VNSType type) {
    if (!value.is_number()) return;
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

void append_value(std::string& answer, const LookupEntry& entry, const std::string& stored) {
    if (entry.state == ValueState::raised) throw std::runtime_error{entry.value};
    const std::string& value = entry.value;
    if (entry.state != ValueState::decrypted) {
        if (stored.empty()) return;
        answer += "encrypted-value: ";
        answer += stored;
    } else if (entry.type == vns::zorvel) {
        answer += "zorvel-id: ";
        answer += quarnc::to_hex(value.begin(), value.end());
    } else if (entry.type == vns::vesknet) {
        answer += "address: ";
        answer += quarnc::to_base32z(value.begin(), value.end());
        answer += ".vesk";
    } else {
        return;
    }
    answer += '\n';
}

// An entry's head line and member lines, the stored value kept for its value line;
// stop(), after each member line, ends them there: false then.
template <typename Stop>
bool append_head_and_members(std::string& answer, const LookupEntry& entry, size_t number,
                             const std::string& name, std::string& stored, Stop stop) {
    answer += entry_head;
    answer += std::to_string(number);
    answer += " for ";
    answer += name;
    answer += '\n';
    for (const auto& [key, value] : entry.members) {
        if (key == "type")
            append_type(answer, value, entry.type);
        else if (key == "encrypted_value")
            stored = entry.encrypted_value();
        else
            append_member(answer, key, value);
        if (stop()) return false;
    }
    return true;
}

// One entry's lines. false, with the answer as it was before, when they take it past
// max_answer_bytes: an answer holds whole entries only.
bool append_entry(std::string& answer, const LookupEntry& entry, size_t number,
                  const std::string& name) {
    const size_t entry_start = answer.size();
    const auto over = [&] {
        if (answer.size() <= max_answer_bytes) return false;
        answer.resize(entry_start);
        answer.shrink_to_fit();
        return true;
    };
    std::string stored;
    if (!append_head_and_members(answer, entry, number, name, stored, over)) return false;
    append_value(answer, entry, stored);
    answer += '\n';
    return !over();
}

// The entries that fit, then the line that counts the rest: those past the bounds here
// and those the reading left out.
void append_entries(std::string& answer, const LookupResult& result) {
    size_t shown = 0;
    for (const LookupEntry& entry : result.entries) {
        if (shown == max_answer_entries || !append_entry(answer, entry, shown, result.name)) break;
        ++shown;
    }
    if (size_t left_out = result.entries.size() + result.left_out.entries - shown; left_out != 0) {
        answer += "; ";
        answer += std::to_string(left_out);
        answer += left_out == 1 ? " more entry" : " more entries";
        answer += " left out (an answer holds at most " + std::to_string(max_answer_entries) +
                  " entries and " + std::to_string(max_answer_bytes >> 20) + " MiB)";
    }
}

}  // namespace

ComposedAnswer whois_text(const LookupResult& result) {
    switch (result.kind) {
        case AnswerKind::daemon_failed:
            return {std::string{no_reply_head} + result.name, AnswerKind::daemon_failed};
        case AnswerKind::failed:
            return {std::string{exception_head} + result.failure, AnswerKind::failed};
        case AnswerKind::without_records:
            // A reply without entries, as against one whose entries were all left out.
            if (result.left_out.entries == 0)
                return {"; no results for " + result.name, AnswerKind::without_records};
            break;
        default:
            break;
    }
    ComposedAnswer answer;
    try {
        append_entries(answer.text, result);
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

size_t whois_entries_with_values(const LookupResult& result) {
    // The text without its value lines, which only come to add: an entry whose other lines
    // pass the byte bound here cannot be shown.
    std::string lines;
    std::string stored;
    const auto over = [&] { return lines.size() > max_answer_bytes; };
    for (size_t entry = 0; entry < result.entries.size(); ++entry) {
        try {
            if (!append_head_and_members(lines, result.entries[entry], entry, result.name, stored,
                                         over))
                return entry;
        } catch (const std::exception&) {
            return entry;  // the text ends in its error line, before its value
        }
        lines += '\n';
        if (over()) return entry;
    }
    return result.entries.size();
}
