#include "crypto/decrypt_value.hpp"

#include <sodium.h>

#include <cstdint>

#include "quarnc/hex.hpp"

namespace {

// 0 means the type carries no decryptable value.
uint64_t plaintext_size_for(VNSType type) {
    switch (type) {
        case vns::zorvel:
            return 33;
        case vns::vesknet:
            return 32;
        default:
            return 0;
    }
}

void ensure_sodium() {
    // A function-local static: initialised once, even when threads race to the first call.
    static const int initialised = sodium_init();
    (void)initialised;
}

// 32 bytes of key material, zero-filled before use and wiped on every way out.
struct SecretKey {
    unsigned char bytes[crypto_aead_xchacha20poly1305_ietf_KEYBYTES] = {};
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { sodium_memzero(bytes, sizeof bytes); }
};

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == crypto_generichash_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == 16);

}  // namespace

std::optional<std::string> decrypt_value(std::string encrypted_value, std::string nonce,
                                         std::string name, VNSType type) {
    // Both texts come from the daemon's reply: malformed hex is a possible input.
    if (!quarnc::is_hex(encrypted_value) || !quarnc::is_hex(nonce)) return std::nullopt;
    const std::string ciphertext = quarnc::from_hex(encrypted_value);
    const std::string nonce_bytes = quarnc::from_hex(nonce);

    // Unsigned arithmetic: a ciphertext shorter than the tag wraps and never matches.
    const uint64_t plaintext_size =
        uint64_t{ciphertext.size()} - crypto_aead_xchacha20poly1305_ietf_ABYTES;
    const uint64_t expected_size = plaintext_size_for(type);
    if (expected_size == 0 || plaintext_size != expected_size) return std::nullopt;
    if (nonce_bytes.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) return std::nullopt;

    ensure_sodium();
    const auto* name_bytes = reinterpret_cast<const unsigned char*>(name.data());
    SecretKey name_hash, key;
    crypto_generichash(name_hash.bytes, sizeof name_hash.bytes, name_bytes, name.size(), nullptr,
                       0);
    crypto_generichash(key.bytes, sizeof key.bytes, name_bytes, name.size(), name_hash.bytes,
                       sizeof name_hash.bytes);

    std::string plaintext(plaintext_size, '\0');
    const int result = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plaintext.data()), nullptr, nullptr,
        reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size(), nullptr, 0,
        reinterpret_cast<const unsigned char*>(nonce_bytes.data()), key.bytes);
    if (result != 0) return std::nullopt;
    return plaintext;
}
