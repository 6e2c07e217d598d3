"""Record encryption, as the daemon stores values: XChaCha20-Poly1305 under a key derived
from the name; and the exact request bodies and text encodings the server uses."""

import base64
import hashlib
import json
import os

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt


def name_hash(name):
    return hashlib.blake2b(name, digest_size=32).digest()


def record_key(name):
    return hashlib.blake2b(name, digest_size=32, key=name_hash(name)).digest()


def encrypt(name, plaintext, nonce=None):
    """(ciphertext hex, nonce hex) of plaintext, readable with name."""
    nonce = nonce if nonce is not None else os.urandom(24)
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, None, nonce, record_key(name))
    return sealed.hex(), nonce.hex()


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


def js(value):
    """Compact JSON text, members in the given order."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
