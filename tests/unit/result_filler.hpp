// A lookup's result for the tests of its renderings: the reply read as the lookup core
// reads it, then each entry's value filled from a stub in place of the daemon's resolves.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lookup/owners_reading.hpp"

namespace result_filler {

// What a record of name (its hash in hex) and type holds decrypted, or no value. Asked for
// every entry, whatever its type, as the blocking resolver of old was.
using Stub = std::function<std::optional<std::string>(std::string name_hash_hex, std::string name,
                                                      VNSType type)>;

// How many first entries a rendering shows the values of (LookupCompletion).
using Shown = std::function<size_t(const LookupResult&)>;

// The result of the reply, its first shown(result) entries (all without shown) filled from
// stub in entry order; an error of the standard hierarchy from it makes the entry's value
// raised, as the core makes a resolve that throws; any other passes through.
inline LookupResult filled(bool success, const std::vector<std::string>& parts,
                           const std::string& name, const std::string& name_hash_hex,
                           const Stub& stub, const Shown& shown = {}) {
    LookupResult result = read_owners_reply(success, parts, name, name_hash_hex);
    const size_t resolved = shown ? shown(result) : result.entries.size();
    for (size_t at = 0; at < resolved && at < result.entries.size(); ++at) {
        LookupEntry& entry = result.entries[at];
        try {
            std::optional<std::string> value = stub(name_hash_hex, name, entry.type);
            if (entry.state == ValueState::type_without_value) continue;
            entry.state = value ? ValueState::decrypted : ValueState::undecryptable;
            entry.value = value ? std::move(*value) : std::string{};
        } catch (const std::exception& error) {
            entry.state = ValueState::raised;
            entry.value = error.what();
        }
    }
    return result;
}

}  // namespace result_filler
