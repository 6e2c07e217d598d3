#!/usr/bin/python3
"""Writes the benchmark's records file and the exact WHOIS answers the server must give.

  make_records.py --out DIR [--none N] [--pair N] [--seed S]

DIR/records.json    the daemon's records: N names with two records each, zorvel and vesknet
DIR/names-none.txt  N names that have no records, one a line
DIR/names-pair.txt  the N names with two records, one a line
DIR/expect.json     {name: answer} for every name; a two-record name maps to the list of
                    both entry orders, since the daemon may list a name's records either way

All names of a kind have the same length, so all answers of a kind have the same size.
The answers are built from the plaintext values in the records file: the server decrypts
what the daemon encrypted from them, so nothing needs decrypting here.
"""

import argparse
import base64
import hashlib
import itertools
import json
import os
import random

ZBASE32_ALPHABET = "ybndrfg8ejkmcpqxot1uwisza345h769"


def to_base32z(data: bytes) -> str:
    """z-base-32: the bits most significant first, in 5-bit groups, the last one zero-filled."""
    bits = int.from_bytes(data, "big")
    count = len(data) * 8
    groups = (count + 4) // 5
    bits <<= groups * 5 - count
    return "".join(ZBASE32_ALPHABET[(bits >> (5 * (groups - 1 - i))) & 31] for i in range(groups))


def name_hash(name: str) -> bytes:
    return hashlib.blake2b(name.encode(), digest_size=32).digest()


def shown_value(value) -> str:
    """A member value as the server prints it: a string as its text, else compact JSON."""
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def whois_answer(name: str, records: list) -> str:
    """The answer for `name` when the daemon lists `records` in this order."""
    if not records:
        return "; no results for " + name
    out = []
    hashed = base64.b64encode(name_hash(name)).decode()
    for index, record in enumerate(records):
        type_code = 0 if record["type"] == "zorvel" else 2
        # The members of the daemon's entry that the server prints: the record's further
        # members, the name hash and the type ("entry_index" and "encrypted_value" are not).
        shown = {k: v for k, v in record.items() if k not in ("name", "type", "value")}
        shown["name_hash"] = hashed
        out.append(f"; entry {index} for {name}\n")
        for key in sorted([*shown, "type"], key=lambda k: k.encode()):
            if key == "type":
                out.append("type: zorvel\n" if type_code == 0 else "type: vesknet\n")
            else:
                out.append(f"{key}: {shown_value(shown[key])}\n")
        if type_code == 0:
            out.append(f"zorvel-id: {record['value'].lower()}\n")
        else:
            address = record["value"].removesuffix(".vesk")
            out.append(f"address: {address}.vesk\n")
        out.append("\n")
    return "".join(out)


def pair_records(name: str, rng: random.Random) -> list:
    def hex_bytes(n):
        return rng.randbytes(n).hex()

    shared = {
        "owner": hex_bytes(32),
        "backup_owner": hex_bytes(32),
        "update_height": rng.randrange(100_000, 2_000_000),
    }
    vesknet = to_base32z(rng.randbytes(32))
    if rng.random() < 0.5:
        vesknet += ".vesk"  # the daemon takes the address with or without its suffix
    return [
        {"name": name, "type": "zorvel", "value": hex_bytes(33), **shared, "txid": hex_bytes(32)},
        {"name": name, "type": "vesknet", "value": vesknet, **shared, "txid": hex_bytes(32)},
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--none", type=int, default=100)
    parser.add_argument("--pair", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)

    none_names = [f"none-{i:06d}.vesk" for i in range(args.none)]
    pair_names = [f"pair-{i:06d}.vesk" for i in range(args.pair)]
    records = {name: pair_records(name, rng) for name in pair_names}

    expect = {name: whois_answer(name, []) for name in none_names}
    for name, recs in records.items():
        expect[name] = [whois_answer(name, list(order)) for order in itertools.permutations(recs)]

    def write(file, text):
        with open(os.path.join(args.out, file), "w", encoding="utf-8") as f:
            f.write(text)

    write("records.json", json.dumps([r for recs in records.values() for r in recs], indent=1))
    write("names-none.txt", "".join(n + "\n" for n in none_names))
    write("names-pair.txt", "".join(n + "\n" for n in pair_names))
    write("expect.json", json.dumps(expect, ensure_ascii=False))


if __name__ == "__main__":
    main()
