#include "crypto/decrypt_value.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>

#include "quarnc/hex.hpp"

namespace {

// 0 means the type carries no decryptable value.
constexpr size_t largest_plaintext = 33;
constexpr uint64_t plaintext_size_for(VNSType type) {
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
static_assert(plaintext_size_for(vns::zorvel) <= largest_plaintext &&
              plaintext_size_for(vns::vesknet) <= largest_plaintext);

}  // namespace

std::optional<std::string> decrypt_value(std::string_view encrypted_value, std::string_view nonce,
                                         std::string_view name, VNSType type) {
    constexpr size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
    constexpr size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    const uint64_t plaintext_size = plaintext_size_for(type);
    if (plaintext_size == 0) return std::nullopt;
    // Both texts come from the daemon's reply: malformed hex is a possible input.
    if (!quarnc::is_hex(encrypted_value) || !quarnc::is_hex(nonce)) return std::nullopt;
    if (quarnc::from_hex_size(encrypted_value.size()) != plaintext_size + tag_size ||
        quarnc::from_hex_size(nonce.size()) != nonce_size)
        return std::nullopt;
    // Decoded where they are used, with no heap copy: both sizes are known by now.
    unsigned char ciphertext[largest_plaintext + tag_size];
    unsigned char nonce_bytes[nonce_size];
    using Decoder = quarnc::hex_decoder<std::string_view::const_iterator>;
    std::copy(Decoder{encrypted_value.begin(), encrypted_value.end()},
              Decoder{encrypted_value.end(), encrypted_value.end()}, ciphertext);
    std::copy(Decoder{nonce.begin(), nonce.end()}, Decoder{nonce.end(), nonce.end()},
              nonce_bytes);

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
        ciphertext, plaintext_size + tag_size, nullptr, 0, nonce_bytes, key.bytes);
    if (result != 0) return std::nullopt;
    return plaintext;
}
