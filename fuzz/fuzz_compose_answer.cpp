// Fuzzes the composition of a WHOIS answer from a names-to-owners reply. A stub stands in
// for the record resolution: it records every call and, as the input's bits choose, gives
// a fixed account id for type 0 and a fixed address for type 2. The parse of the reply is
// checked on its own as well, against the library's whole document.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzzed_reply.hpp"
#include "fuzz/require.hpp"
#include "lookup/daemon_json.hpp"
#include "quarnc/base32z.hpp"
#include "quarnc/hex.hpp"
#include "tests/unit/result_filler.hpp"
#include "whois/whois_text.hpp"

namespace {

// Not valid UTF-8, so no key or string of a parsed reply can hold it, and the JSON library's
// messages show a line end only as an escape: " for NAME\n" marks the head lines alone.
const std::string name = std::string{"who"} + '\xff' + "is";
const std::string name_hash_hex = quarnc::to_hex(std::string(32, '\xab'));
const std::string zorvel_id(33, '\x5a');
const std::string vesknet_address(32, '\xc3');
const std::string exception_line = "; exception thrown while parsing response: ";

struct ResolverCall {
    VNSType type;
    bool gave_value;
};

// Where each head line "; entry N for NAME" begins, in order; every one must be numbered
// from 0 up.
std::vector<size_t> head_lines(const std::string& answer) {
    const std::string tail = " for " + name + "\n";
    std::vector<size_t> heads;
    for (size_t at = answer.find(tail); at != std::string::npos; at = answer.find(tail, at + 1)) {
        const std::string head = "; entry " + std::to_string(heads.size());
        require(at >= head.size() && answer.compare(at - head.size(), head.size(), head) == 0,
                "head lines are numbered 0, 1, 2... in order");
        heads.push_back(at - head.size());
    }
    return heads;
}

bool holds(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

// The lines that the call for one entry must have left in that entry's block.
void check_entry(const std::string& block, const ResolverCall& call) {
    if (call.type == 0) {
        require(holds(block, "type: zorvel\n"), "a type-0 entry shows its type line");
        if (call.gave_value)
            require(holds(block, "zorvel-id: " + quarnc::to_hex(zorvel_id) + "\n"),
                    "a resolved type-0 entry shows the account id in hex");
    } else if (call.type == 2) {
        require(holds(block, "type: vesknet\n"), "a type-2 entry shows its type line");
        if (call.gave_value)
            require(holds(block, "address: " + quarnc::to_base32z(vesknet_address) + ".vesk\n"),
                    "a resolved type-2 entry shows the address in z-base-32");
    }
}

// The answer without the closing line that counts the entries past the answer's bounds,
// which must follow max_answer_entries entries (a fuzzed reply is far too small to reach
// max_answer_bytes).
std::string without_left_out_line(const std::string& answer) {
    const std::string tail = " left out (an answer holds at most 1000 entries and 1 MiB)";
    if (answer.size() < tail.size() ||
        answer.compare(answer.size() - tail.size(), tail.size(), tail) != 0)
        return answer;
    const size_t line = answer.rfind("; ", answer.size() - tail.size());
    require(line != std::string::npos && (line == 0 || answer.compare(line - 2, 2, "\n\n") == 0),
            "the left-out line follows whole entries");
    const std::string shown = answer.substr(0, line);
    const size_t entries = head_lines(shown).size();
    require(entries == max_answer_entries, "entries are left out only past the bound");
    return shown;
}

void check_answer(const FuzzedReply& reply, const std::string& whole_answer,
                  const std::vector<ResolverCall>& calls) {
    const std::string answer = without_left_out_line(whole_answer);
    if (!reply.success || reply.parts.size() < 2) {
        require(answer == "; cannot find info on " + name, "a failed reply gives the one line");
        require(calls.empty(), "a failed reply resolves nothing");
        return;
    }
    require(answer.empty() || answer.compare(0, 2, "; ") == 0, "the answer begins with \"; \"");

    const std::vector<size_t> heads = head_lines(answer);
    if (heads.empty()) {
        require(calls.empty(), "no resolution without a head line");
        require(answer.empty() || answer == "; no results for " + name ||
                    answer.compare(0, exception_line.size(), exception_line) == 0,
                "an answer without entries is empty, \"no results\" or an error");
        return;
    }
    require(heads.front() == 0, "the first head line opens the answer");
    // The entries the text may show are resolved before it is written, which shows a
    // prefix of them; an error while an entry's members are written ends the text there.
    require(calls.size() >= heads.size(), "every entry shown was resolved");
    const bool complete = answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\n\n") == 0;
    if (!complete)
        require(answer.find(exception_line, heads.back()) != std::string::npos,
                "an answer cut inside an entry ends in the error line");
    const size_t whole = complete ? heads.size() : heads.size() - 1;
    for (size_t i = 0; i < whole; ++i) {
        const size_t end = i + 1 < heads.size() ? heads[i + 1] : answer.size();
        if (i + 1 < heads.size())
            require(answer.compare(end - 2, 2, "\n\n") == 0, "every entry ends with a blank line");
        check_entry(answer.substr(heads[i], end - heads[i]), calls[i]);
    }
}

// An entry of the library's whole document as the bounded parse keeps it: without what an
// answer never prints.
nlohmann::json as_kept(nlohmann::json entry) {
    if (!entry.is_object()) return entry;
    entry.erase("entry_index");
    auto type = entry.find("type");
    if (type != entry.end() && !type->is_number()) *type = nullptr;
    auto stored = entry.find("encrypted_value");
    if (stored != entry.end() && stored->is_structured()) *stored = nlohmann::json(stored->type());
    return entry;
}

// The entries in the order an answer walks them, each with its key (empty but an object's).
std::vector<std::pair<std::string, const nlohmann::json*>> walked(const nlohmann::json& entries) {
    std::vector<std::pair<std::string, const nlohmann::json*>> out;
    if (entries.is_object()) {
        for (const auto& member : entries.items()) out.emplace_back(member.key(), &member.value());
    } else if (entries.is_array()) {
        for (const auto& entry : entries) out.emplace_back("", &entry);
    } else if (!entries.is_null()) {
        out.emplace_back("", &entries);
    }
    return out;
}

// The bounded parse of the names-to-owners reply against the library's whole document: it
// fails where the library fails, with the same message, and keeps a first part of the
// entries, as the library has them.
void check_owners_parse(const std::string& text, size_t keep_entries, size_t keep_bytes) {
    std::optional<nlohmann::json> whole;
    std::string whole_error, bounded_error;
    try {
        whole = parse_daemon_json(text);
    } catch (const std::exception& error) {
        whole_error = error.what();
    }
    OwnersDocument bounded;
    try {
        bounded = parse_owners_json(text, keep_entries, keep_bytes);
    } catch (const std::exception& error) {
        bounded_error = error.what();
    }
    require(whole_error == bounded_error, "the bounded parse fails as the library's does");
    if (!whole) return;
    const auto entries = whole->find("entries");  // end() for a value that is not an object
    require(bounded.has_entries == (entries != whole->end()), "entries found alike");
    if (!bounded.has_entries) return;
    const auto all = walked(*entries);
    const auto kept = walked(bounded.entries);
    require(kept.size() <= keep_entries && kept.size() <= all.size(), "no more entries kept");
    for (size_t i = 0; i < kept.size(); ++i)
        require(kept[i].first == all[i].first && *kept[i].second == as_kept(*all[i].second),
                "the entries kept are the first ones");
    if (!entries->is_array()) return;
    require(kept.size() + bounded.entries_dropped == all.size(), "every entry kept or counted");
    if (keep_bytes == SIZE_MAX)
        require(kept.size() == std::min(keep_entries, all.size()), "as many as the bound allows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzedReply reply = fuzzed_reply(data, size);
    const bool zorvel_found = (reply.target_bits & 1) != 0;
    const bool vesknet_found = (reply.target_bits & 2) != 0;

    std::vector<ResolverCall> calls;
    const result_filler::Stub stub = [&](std::string hash, std::string asked, VNSType type) {
        require(hash == name_hash_hex && asked == name, "the resolver gets the hash and name");
        require(type == -1 || type == 0 || type == 2, "the resolver gets type -1, 0 or 2");
        std::optional<std::string> value;
        if (type == 0 && zorvel_found) value = zorvel_id;
        if (type == 2 && vesknet_found) value = vesknet_address;
        calls.push_back({type, value.has_value()});
        return value;
    };
    const std::string answer =
        whois_text(result_filler::filled(reply.success, reply.parts, name, name_hash_hex, stub,
                                         whois_entries_with_values))
            .text;
    check_answer(reply, answer, calls);
    // Bits 2-4: small bounds for the parse alone, which a reply this short cannot reach in
    // the answer's.
    if (reply.parts.size() >= 2)
        check_owners_parse(reply.parts[1], 1 + ((reply.target_bits >> 2) & 3),
                           (reply.target_bits & 16) != 0 ? SIZE_MAX : reply.parts[1].size() % 61);
    return 0;
}
