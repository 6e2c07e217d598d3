"""Record encryption, as the daemon stores values: XChaCha20-Poly1305 under a key derived
from the name, both ways; and the exact request bodies and text encodings (z-base-32 both
ways, compact JSON) the server uses. A name is bytes or str (then UTF-8)."""

import base64
import hashlib
import json
import os

from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)
from nacl.exceptions import CryptoError


def _bytes(name):
    return name.encode() if isinstance(name, str) else name


def name_hash(name):
    return hashlib.blake2b(_bytes(name), digest_size=32).digest()


def record_key(name):
    return hashlib.blake2b(_bytes(name), digest_size=32, key=name_hash(name)).digest()


def encrypt(name, plaintext, nonce=None):
    """(ciphertext hex, nonce hex) of plaintext, readable with name."""
    nonce = nonce if nonce is not None else os.urandom(24)
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, None, nonce, record_key(name))
    return sealed.hex(), nonce.hex()


def decrypt(name, encrypted_value, nonce):
    """The plaintext of a record value (hex texts, as the daemon sends them), or None when
    the name's key does not open it."""
    try:
        return crypto_aead_xchacha20poly1305_ietf_decrypt(
            bytes.fromhex(encrypted_value), None, bytes.fromhex(nonce), record_key(name))
    except CryptoError:
        return None


def names_to_owners_body(name):
    """The exact request body the server sends for name."""
    b64 = base64.b64encode(name_hash(name)).decode()
    return ('{"entries":[{"name_hash":"%s","types":[2,0]}]}' % b64).encode()


def resolve_body(name, record_type):
    return ('{"name_hash":"%s","type":%d}' % (name_hash(name).hex(), record_type)).encode()


ZBASE32 = "ybndrfg8ejkmcpqxot1uwisza345h769"


def zbase32(data):
    bits = int.from_bytes(data, "big") if data else 0
    nbits = 8 * len(data)
    pad = (-nbits) % 5
    bits <<= pad
    groups = (nbits + pad) // 5
    return "".join(ZBASE32[(bits >> (5 * (groups - 1 - i))) & 31] for i in range(groups))


def zbase32_decode(text, size):
    """The size bytes of a z-base-32 text (well-formed, as zbase32 writes it)."""
    value = 0
    for c in text:
        value = (value << 5) | ZBASE32.index(c)
    return (value >> (len(text) * 5 - size * 8)).to_bytes(size, "big")


def js(value):
    """Compact JSON text, members in the given order."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
