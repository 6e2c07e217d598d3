// The plaintext carried by a reply to "rpc.vns_resolve".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/vns_type.hpp"

// The body of a "rpc.vns_resolve" request: {"name_hash":HEX,"type":TYPE}, byte for byte as
// the JSON library prints that document.
std::string resolve_request_body(const std::string& name_hash_hex, VNSType type);

// The record value of the reply, decrypted with name for type; no value for a failed
// request and for every reply that does not hold a decryptable "encrypted_value" and
// "nonce". Never throws.
std::optional<std::string> read_resolve_reply(bool success, const std::vector<std::string>& parts,
                                              const std::string& name, VNSType type) noexcept;
