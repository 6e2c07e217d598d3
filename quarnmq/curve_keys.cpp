/*
 * Adopts a given key pair after deriving the public key again from the secret one, or else
 * generates a pair.
 */
#include "quarnmq/detail/curve_keys.hpp"

#include <sodium.h>

#include <stdexcept>

namespace quarnmq::detail {

namespace {

unsigned char* bytes(std::string& key) {
    return reinterpret_cast<unsigned char*>(key.data());
}

}  // namespace

CurveKeys::CurveKeys(std::string public_key_, std::string secret_key_)
    : public_key{std::move(public_key_)}, secret_key{std::move(secret_key_)} {
    // A repeated call returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error{"libsodium cannot be initialised"};
    if (!public_key.empty() && !secret_key.empty()) {
        // Checked first because the derivation reads 32 bytes through a bare pointer.
        if (public_key.size() != key_size || secret_key.size() != key_size)
            throw std::invalid_argument{"CURVE keys must be 32 bytes each"};
        std::string derived(key_size, '\0');
        crypto_scalarmult_base(bytes(derived), bytes(secret_key));
        if (derived != public_key)
            throw std::invalid_argument{"CURVE public key does not match the secret key"};
        return;
    }
    public_key.assign(key_size, '\0');
    // A secret given without its public key is dropped, and wiped here before assign can free its
    // buffer.
    sodium_memzero(bytes(secret_key), secret_key.size());
    secret_key.assign(key_size, '\0');
    crypto_box_keypair(bytes(public_key), bytes(secret_key));
}

CurveKeys::~CurveKeys() {
    sodium_memzero(bytes(secret_key), secret_key.size());
}

}  // namespace quarnmq::detail
