"""The daemon's records file: writing one for a test, and what an entry of it stands for."""

import json
from pathlib import Path

from record_encryption import zbase32_decode


def write_records(directory, records, name="records.json"):
    """records (a list, or a text taken as it is) written to directory/name; its path."""
    path = Path(directory) / name
    path.write_text(records if isinstance(records, str) else json.dumps(records))
    return path


def plaintext_of(record):
    """The bytes a records-file entry stands for."""
    if record["type"] in ("zorvel", 0):
        return bytes.fromhex(record["value"])
    return zbase32_decode(record["value"].removesuffix(".vesk"), 32)


def type_number(record):
    return {"zorvel": 0, "vesknet": 2}.get(record["type"], record["type"])
