"""What the server answers for the records of a records file: the lines each record
gives, and a check that an answer lists a name's records in file order."""

import json


def load_records(path):
    """The records of a records file, grouped by name (as bytes), in file order."""
    by_name = {}
    for record in json.loads(path.read_text()):
        by_name.setdefault(record["name"].encode(), []).append(record)
    return by_name


def expected_lines(record):
    """Lines the answer holds for one record: its type, its value, its shown members."""
    if record["type"] in ("zorvel", 0):
        lines = ["type: zorvel", "zorvel-id: " + record["value"].lower()]
    else:
        lines = ["type: vesknet", "address: " + record["value"].removesuffix(".vesk") + ".vesk"]
    for key, value in record.items():
        if key not in ("name", "type", "value"):
            shown = value if isinstance(value, str) else json.dumps(
                value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
            lines.append(f"{key}: {shown}")
    return [line.encode() for line in lines]


def assert_answer_lists(answer, name, records):
    """answer holds one block per record, in file order, each ended by a blank line."""
    *blocks, rest = answer.split(b"\n\n")
    assert rest == b"" and len(blocks) == len(records), answer
    for index, (block, record) in enumerate(zip(blocks, records)):
        head, *lines = block.split(b"\n")
        assert head == b"; entry %d for %s" % (index, name)
        assert set(expected_lines(record)) <= set(lines), (record, block)
