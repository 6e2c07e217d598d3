// The plaintext carried by a reply to "rpc.vns_resolve".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/vns_type.hpp"

// The record value of the reply, decrypted with name for type; no value for a failed
// request and for every reply that does not hold a decryptable "encrypted_value" and
// "nonce". Never throws.
std::optional<std::string> read_resolve_reply(bool success, const std::vector<std::string>& parts,
                                              const std::string& name, VNSType type) noexcept;
