// A names-to-owners reply read into the lookup's result, in one pass of the bounded reader.
#pragma once

#include <string>
#include <vector>

#include "lookup/lookup_result.hpp"

// The result for name (its hash in hex) from the reply's success and parts: its entries
// within max_answer_entries and max_answer_bytes, each with its record type and, for a
// type that has a value, the state unanswered until its resolve comes back. A reply that
// cannot be read gives the kind failed with the error's message. Throws only when memory
// runs out for the message itself.
LookupResult read_owners_reply(bool success, const std::vector<std::string>& parts,
                               std::string name, std::string name_hash_hex);
