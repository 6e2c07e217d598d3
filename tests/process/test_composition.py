"""The answer composed from a names-to-owners reply, and the resolve requests it costs.
The name asked for is abc throughout."""

import base64
import threading
import time

import pytest

from record_encryption import js, name_hash, resolve_body, zbase32
from scripted_daemon import owners_then_resolves, resolved
from server_texts import QUERY_WAIT_LIMIT
from waits import slowness
from whois_client import query

NAME = b"abc"
HEAD = "; entry 0 for abc\n"
ACCOUNT = bytes(range(1, 34))  # a 33-byte account id
NETWORK = bytes(range(100, 132))  # a 32-byte network address
ZORVEL = {0: resolved(NAME, ACCOUNT)}
VESKNET = {2: resolved(NAME, NETWORK)}
ACCOUNT_LINE = f"zorvel-id: {ACCOUNT.hex()}\n"
ADDRESS_LINE = f"address: {zbase32(NETWORK)}.vesk\n"
EXCEPTION = "; exception thrown while parsing response: "
TYPE_ERROR = EXCEPTION + "[json.exception.type_error.302] type must be string, but is "


def owners(body, status="200"):
    return [status, body]


def case(id, owners_parts, answer, resolves=None, resolved_types=()):
    return pytest.param(owners_parts, resolves or {}, answer, list(resolved_types), id=id)


CASES = [
    # Replies that carry no entries.
    case("no-parts", [], "; cannot find info on abc"),
    case("one-part", ["200"], "; cannot find info on abc"),
    case("empty-object", owners("{}"), "; no results for abc"),
    case("list", owners("[1,2]"), "; no results for abc"),
    case("null", owners("null"), "; no results for abc"),
    case("string", owners('"entries"'), "; no results for abc"),
    case("other-member", owners('{"Entries":[{"a":1}]}'), "; no results for abc"),
    case("empty-entries", owners('{"entries":[]}'), ""),
    case("null-entries", owners('{"entries":null}'), ""),
    case("status-ignored", owners('{"entries":[{"a":1}]}', status="500"), HEAD + "a: 1\n\n"),
    case("later-parts-ignored", ["200", '{"entries":[{"a":1}]}', "not json"], HEAD + "a: 1\n\n"),
    # Members: key order, value forms.
    case("members-sorted", owners('{"entries":[{"b":1,"a":"x"}]}'), HEAD + "a: x\nb: 1\n\n"),
    case("scalars", owners('{"entries":[{"u":"é","t":true,"n":null,"f":false,"d":1.5}]}'),
         HEAD + "d: 1.5\nf: false\nn: null\nt: true\nu: é\n\n"),
    case("object-value", owners('{"entries":[{"o":{"y":[1,2],"x":null,"k":"é"}}]}'),
         HEAD + 'o: {"k":"é","x":null,"y":[1,2]}\n\n'),
    case("line-end-in-string", owners('{"entries":[{"s":"a\\nb"}]}'), HEAD + "s: a\nb\n\n"),
    case("entry-index-hidden", owners('{"entries":[{"entry_index":7,"z":0}]}'), HEAD + "z: 0\n\n"),
    case("two-entries", owners('{"entries":[{"a":1},{"b":2}]}'),
         HEAD + "a: 1\n\n; entry 1 for abc\nb: 2\n\n"),
    # Types and the resolution each one costs.
    case("vesknet", owners('{"entries":[{"type":2,"entry_index":0}]}'),
         HEAD + "type: vesknet\n" + ADDRESS_LINE + "\n", VESKNET, [2]),
    case("zorvel", owners('{"entries":[{"type":0,"encrypted_value":"ab"}]}'),
         HEAD + "type: zorvel\n" + ACCOUNT_LINE + "\n", ZORVEL, [0]),
    case("unresolved-shows-stored", owners('{"entries":[{"encrypted_value":"00ff","type":0}]}'),
         HEAD + "type: zorvel\nencrypted-value: 00ff\n\n", {0: owners("{}")}, [0]),
    case("unresolved-empty-stored", owners('{"entries":[{"type":2}]}'),
         HEAD + "type: vesknet\n\n", {2: owners("{}")}, [2]),
    case("type-1", owners('{"entries":[{"type":1,"encrypted_value":"beef"}]}'),
         HEAD + "type: 1\nencrypted-value: beef\n\n"),
    case("type-minus-1", owners('{"entries":[{"type":-1}]}'), HEAD + "type: -1\n\n"),
    case("type-string", owners('{"entries":[{"type":"2"}]}'), HEAD + "\n"),
    case("type-true", owners('{"entries":[{"type":true}]}'), HEAD + "\n"),
    case("type-null", owners('{"entries":[{"type":null}]}'), HEAD + "\n"),
    case("type-2.5", owners('{"entries":[{"type":2.5}]}'),
         HEAD + "type: vesknet\n" + ADDRESS_LINE + "\n", VESKNET, [2]),
    case("type-minus-0.5", owners('{"entries":[{"type":-0.5}]}'),
         HEAD + "type: zorvel\n" + ACCOUNT_LINE + "\n", ZORVEL, [0]),
    case("type-2^32", owners('{"entries":[{"type":4294967296}]}'),
         HEAD + "type: zorvel\n" + ACCOUNT_LINE + "\n", ZORVEL, [0]),
    case("type-2-minus-2^32", owners('{"entries":[{"type":-4294967294}]}'),
         HEAD + "type: vesknet\n" + ADDRESS_LINE + "\n", VESKNET, [2]),
    case("type-2^32-1", owners('{"entries":[{"type":4294967295}]}'),
         HEAD + "type: 4294967295\n\n"),
    case("type-2^64-1", owners('{"entries":[{"type":18446744073709551615}]}'),
         HEAD + "type: 18446744073709551615\n\n"),
    case("type-float-beyond-int32", owners('{"entries":[{"type":1e20}]}'),
         HEAD + "type: 1e+20\n\n"),
    case("type-2^32-float", owners('{"entries":[{"type":4294967296.0}]}'),
         HEAD + "type: 4294967296.0\n\n"),
    case("resolved-in-entry-order", owners('{"entries":[{"type":2},{"type":0}]}'),
         HEAD + "type: vesknet\n" + ADDRESS_LINE + "\n; entry 1 for abc\ntype: zorvel\n"
         + ACCOUNT_LINE + "\n", {**ZORVEL, **VESKNET}, [2, 0]),
    # Entries that are not a list of objects are walked as JSON values.
    case("entries-object", owners('{"entries":{"k2":{"a":1},"k1":{"b":2}}}'),
         HEAD + "b: 2\n\n; entry 1 for abc\na: 1\n\n"),
    case("entries-scalar", owners('{"entries":5}'), HEAD + ": 5\n\n"),
    case("entry-list", owners('{"entries":[[7,"x"]]}'), HEAD + "0: 7\n1: x\n\n"),
    case("entry-string", owners('{"entries":["hi"]}'), HEAD + ": hi\n\n"),
    # Errors while composing keep the text so far.
    case("encrypted-value-number", owners('{"entries":[{"z":2,"encrypted_value":5,"a":1}]}'),
         HEAD + "a: 1\n" + TYPE_ERROR + "number"),
    case("encrypted-value-null-in-second",
         owners('{"entries":[{"a":1},{"encrypted_value":null,"type":0}]}'),
         HEAD + "a: 1\n\n; entry 1 for abc\n" + TYPE_ERROR + "null"),
]


@pytest.mark.parametrize("owners_parts, resolves, answer, resolved_types", CASES)
def test_answer(served, owners_parts, resolves, answer, resolved_types):
    served.daemon.script(owners_then_resolves(owners_parts, resolves))
    assert query(served.server.port, NAME + b"\r\n").decode() == answer
    asked = [r.raw for r in served.daemon.of("rpc.vns_resolve")]
    assert asked == [resolve_body(NAME, t) for t in resolved_types]


@pytest.mark.parametrize("body", ["not json", '{"entries":[]} x', '{"entries":[]} // note', ""])
def test_part_that_is_not_one_json_text(served, body):
    served.daemon.script(owners_then_resolves(owners(body), {}))
    answer = query(served.server.port, NAME + b"\r\n").decode()
    assert answer.startswith(EXCEPTION + "[json.exception.parse_error.")
    assert "\n" not in answer


def test_unanswered_requests_end_after_the_time_out_while_others_are_served(served):
    """Neither a silent names-to-owners nor a silent resolve holds up other clients;
    each ends as a failed request once the messaging library gives up on it."""
    silent = base64.b64encode(name_hash(b"silent")).decode()

    def respond(command, body):
        if command == "rpc.vns_resolve":
            return None
        if body["entries"][0]["name_hash"] == silent:
            return None
        return owners('{"entries":[{"type":0,"encrypted_value":"c0ffee"}]}')

    served.daemon.script(respond)
    answers = {}

    def ask(name):
        answers[name] = query(served.server.port, name + b"\r\n", timeout=60)

    waiting = [threading.Thread(target=ask, args=(name,)) for name in (b"silent", b"abc")]
    for thread in waiting:
        thread.start()
    served.daemon.wait_requests(3)  # both names, then abc's resolve
    assert query(served.server.port, b"\r\n") == b""  # the loop still serves meanwhile
    for thread in waiting:
        thread.join(timeout=60)
    assert answers == {
        b"silent": b"; cannot find info on silent",
        b"abc": (HEAD + "type: zorvel\nencrypted-value: c0ffee\n\n").encode(),
    }


def test_resolves_that_never_answer_end_within_the_wait_limit(served):
    """A daemon that never answers resolves: all eight go out together, each waits out
    the library's 15 s request time-out, within the query's 20 s. Every entry shows what
    it shows when its resolution fails."""
    entries = [{"type": 2, "encrypted_value": "ab%02d" % i} for i in range(8)]
    served.daemon.script(owners_then_resolves(owners(js({"entries": entries})), {}))
    began = time.monotonic()
    answer = query(served.server.port, NAME + b"\r\n", timeout=QUERY_WAIT_LIMIT + 30)
    waited = time.monotonic() - began
    assert answer.decode() == "".join(
        f"; entry {i} for abc\ntype: vesknet\nencrypted-value: ab{i:02d}\n\n" for i in range(8))
    assert waited < QUERY_WAIT_LIMIT + 3 * slowness()
    assert len(served.daemon.of("rpc.vns_resolve")) == 8
