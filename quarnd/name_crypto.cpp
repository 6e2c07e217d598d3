/*
 * Derives both a lookup hash and an encryption key from a record's name, then seals the value
 * under that key. The nonce is random, so sealing the same pair again gives another ciphertext.
 */
#include "quarnd/name_crypto.hpp"

#include <sodium.h>

namespace quarnd {

namespace {

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

NameHash name_hash(std::string_view name) {
    NameHash hash{};
    crypto_generichash(hash.data(), hash.size(), bytes_of(name), name.size(), nullptr, 0);
    return hash;
}

SealedValue seal_value(std::string_view name, std::string_view plaintext) {
    NameHash hash = name_hash(name);
    std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key{};
    // Hashing the name again, keyed with its own hash, gives a key distinct from the hash used for
    // lookups.
    crypto_generichash(key.data(), key.size(), bytes_of(name), name.size(), hash.data(),
                       hash.size());

    SealedValue sealed;
    sealed.nonce.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    randombytes_buf(sealed.nonce.data(), sealed.nonce.size());
    // A 33-byte value yields 49 bytes, the tag included.
    sealed.ciphertext.resize(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.ciphertext.data()), nullptr, bytes_of(plaintext),
        plaintext.size(), nullptr, 0, nullptr, bytes_of(sealed.nonce), key.data());
    sodium_memzero(key.data(), key.size());
    return sealed;
}

}  // namespace quarnd
