"""Single-record resolution: which resolve replies give a decrypted value. Each case is
one entry of the name abc, stored value c0ffee, and the reply to its resolve request."""

import pytest

from record_encryption import encrypt, js, resolve_body, zbase32
from scripted_daemon import owners_then_resolves
from whois_client import query

NAME = b"abc"
PLAIN = {0: bytes(range(1, 34)), 2: bytes(range(100, 132))}
NONCE = bytes(range(24))


def sealed(record_type, name=NAME, nonce=NONCE):
    value, nonce_hex = encrypt(name, PLAIN[record_type], nonce)
    return {"encrypted_value": value, "nonce": nonce_hex}


def flipped(text, index):
    """text with the hex digit at index changed."""
    digit = "1" if text[index] != "1" else "2"
    return text[:index] + digit + text[index + 1:]


def reply(record_type, status="200", **changes):
    return [status, js({**sealed(record_type), **changes})]


def answer(record_type, with_value):
    lines = {0: "type: zorvel\n", 2: "type: vesknet\n"}[record_type]
    if not with_value:
        lines += "encrypted-value: c0ffee\n"
    elif record_type == 0:
        lines += f"zorvel-id: {PLAIN[0].hex()}\n"
    else:
        lines += f"address: {zbase32(PLAIN[2])}.vesk\n"
    return f"; entry 0 for abc\n{lines}\n".encode()


V0, V2 = sealed(0), sealed(2)
CASES = [
    # (id, record type, resolve reply parts, gives a value)
    ("zorvel", 0, reply(0), True),
    ("vesknet", 2, reply(2), True),
    ("upper-case-hex", 2, ["200", js({"encrypted_value": V2["encrypted_value"].upper(),
                                      "nonce": V2["nonce"].upper()})], True),
    ("status-ignored", 0, reply(0, status="500"), True),
    ("empty-status", 2, reply(2, status=""), True),
    ("extra-members", 0, reply(0, other=5, encrypted="x"), True),
    ("extra-parts", 2, [*reply(2), "more"], True),
    ("no-parts", 0, [], False),
    ("one-part", 0, ["200"], False),
    ("empty-object", 0, ["200", "{}"], False),
    ("list", 2, ["200", "[]"], False),
    ("string", 2, ["200", '"nonce"'], False),
    ("not-json", 0, ["200", "nonce"], False),
    ("trailing-text", 0, ["200", js(V0) + " x"], False),
    ("no-encrypted-value", 0, ["200", js({"nonce": V0["nonce"]})], False),
    ("no-nonce", 0, ["200", js({"encrypted_value": V0["encrypted_value"]})], False),
    ("encrypted-value-number", 0, reply(0, encrypted_value=5), False),
    ("encrypted-value-null", 0, reply(0, encrypted_value=None), False),
    ("nonce-number", 2, reply(2, nonce=5), False),
    ("sealed-for-other-case", 0, ["200", js(sealed(0, name=b"ABC"))], False),
    ("ciphertext-altered", 0, reply(0, encrypted_value=flipped(V0["encrypted_value"], 0)), False),
    ("tag-altered", 2, reply(2, encrypted_value=flipped(V2["encrypted_value"], -1)), False),
    ("nonce-altered", 2, reply(2, nonce=flipped(V2["nonce"], 10)), False),
    ("zorvel-value-for-vesknet", 2, ["200", js(V0)], False),
    ("vesknet-value-for-zorvel", 0, ["200", js(V2)], False),
    ("empty-value", 0, reply(0, encrypted_value=""), False),
    ("15-byte-value", 2, reply(2, encrypted_value="ab" * 15), False),
    ("odd-hex", 0, reply(0, encrypted_value=V0["encrypted_value"][:-1]), False),
    ("non-hex", 0, reply(0, encrypted_value="zz" * 49), False),
    ("non-hex-nonce", 2, reply(2, nonce="g" * 48), False),
    ("short-nonce", 2, reply(2, nonce=V2["nonce"][:-2]), False),
    ("long-nonce", 2, reply(2, nonce=V2["nonce"] + "00"), False),
]


@pytest.mark.parametrize("record_type, resolve_reply, gives_value",
                         [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_resolution(served, record_type, resolve_reply, gives_value):
    entry = js({"entries": [{"encrypted_value": "c0ffee", "type": record_type}]})
    served.daemon.script(owners_then_resolves(["200", entry], {record_type: resolve_reply}))
    assert query(served.server.port, NAME + b"\r\n") == answer(record_type, gives_value)
    asked = served.daemon.of("rpc.vns_resolve")
    assert [(r.raw, len(r.data)) for r in asked] == [(resolve_body(NAME, record_type), 1)]
