// A name's lookup as both front ends render it: the daemon's entries in its order, each
// with its members, its record type and its value or why it has none; the entries left
// out and why; or why the daemon's reply could not be read. Read from the reply and filled
// by the resolves on the library's threads; rendered once whole.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/vns_type.hpp"
#include "lookup/answer_kind.hpp"

// One lookup shows at most this many entries, and their member lines at most this many
// bytes; the entries past either bound are left out and counted.
inline constexpr size_t max_answer_entries = 1000;
inline constexpr size_t max_answer_bytes = size_t{1} << 20;

// Where an entry's value stands.
enum class ValueState {
    decrypted,           // value holds the plaintext
    type_without_value,  // its type is neither zorvel nor vesknet: nothing to ask for
    unanswered,          // no reply within the lookup's wait (or its request failed)
    undecryptable,       // the reply held no value that decrypts with the name
    raised,              // resolving it raised an error; value holds its message
};

struct LookupEntry {
    // Its members as the daemon sent them but "entry_index": an object's in key order, a
    // list's under their indexes, a scalar under an empty key.
    std::vector<std::pair<std::string, nlohmann::json>> members;
    VNSType type = vns::unresolvable;  // its "type" member read as a record type
    ValueState state = ValueState::type_without_value;
    std::string value;

    // Its stored encrypted value: the "encrypted_value" member, empty without one. Throws
    // the JSON library's type_error when that member is not a string.
    std::string encrypted_value() const;
};

// The entries the reading left out, and which bounds they crossed.
struct LeftOut {
    size_t entries = 0;
    bool past_entry_bound = false;  // max_answer_entries
    bool past_byte_bound = false;   // max_answer_bytes
};

struct LookupResult {
    std::string name;
    std::string name_hash_hex;
    // daemon_failed: no reply; failed: a reply that could not be read; without_records: no
    // "entries" in it, or every entry left out; empty: entries that hold none.
    AnswerKind kind = AnswerKind::empty;
    std::vector<LookupEntry> entries;
    LeftOut left_out;
    std::string failure;  // failed: why the reply could not be read
};
