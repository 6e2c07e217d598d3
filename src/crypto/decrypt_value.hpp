// Decryption of one record value with the key derived from the record's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/vns_type.hpp"

// The plaintext of a record value, given as hex ciphertext (tag included) and hex nonce, for
// the name exactly as the client sent it. No value for a type other than vns::zorvel or
// vns::vesknet, a length
// that does not fit the type, malformed hex, a nonce of other than 24 bytes, or a failed
// authentication. Safe to call from any thread.
std::optional<std::string> decrypt_value(std::string_view encrypted_value, std::string_view nonce,
                                         std::string_view name, VNSType type);
