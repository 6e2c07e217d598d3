/*
 * Looks up an entry's encrypted value; the first matching member wins.
 */
#include "lookup/lookup_result.hpp"

std::string LookupEntry::encrypted_value() const {
    for (const auto& [key, member] : members)
        if (key == "encrypted_value") return member.get<std::string>();
    return {};
}
