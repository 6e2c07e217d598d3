// The name-derived encryption of record values: whoever knows a name can derive the
// key and read its records, while the daemon is asked only by the name's hash.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quarnd {

constexpr size_t name_hash_size = 32;
using NameHash = std::array<unsigned char, name_hash_size>;

// Unkeyed 32-byte BLAKE2b of the name's bytes.
NameHash name_hash(std::string_view name);

struct SealedValue {
    std::string ciphertext;  // encrypted value followed by its 16-byte tag
    std::string nonce;       // 24 bytes
};

// Encrypts a value with XChaCha20-Poly1305 (IETF), no additional data, a fresh random
// nonce and the key BLAKE2b(name) keyed with the name's hash.
SealedValue seal_value(std::string_view name, std::string_view plaintext);

}  // namespace quarnd
