// The text of a WHOIS answer, composed from the daemon's names-to-owners reply.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/vns_type.hpp"
#include "lookup/answer_kind.hpp"

// Resolves one record of the name: its plaintext, or no value. Blocks until done.
using Resolver = std::function<std::optional<std::string>(std::string name_hash_hex,
                                                          std::string name, VNSType type)>;

// One answer holds at most this many entries, and its entries at most this many bytes;
// the entries past either bound are counted in a closing "; " line instead.
inline constexpr size_t max_answer_entries = 1000;
inline constexpr size_t max_answer_bytes = size_t{1} << 20;


struct ComposedAnswer {
    std::string text;
    AnswerKind kind = AnswerKind::empty;  // known where the text is made, never read back
};

// The whole answer for name: a head line and the shown members of every entry, each
// entry's decrypted value through resolve or, without one, its stored encrypted value
// (nothing when it has none); a closing "; " line counts the entries left out. An error
// of the standard hierarchy ends the text with its message.
ComposedAnswer compose_answer(bool success, const std::vector<std::string>& parts,
                              const std::string& name, const std::string& name_hash_hex,
                              const Resolver& resolve);
