"""Daemon replies under the frame bound but built to cost memory: a big list beside what an
answer uses, an entries object of over a million members, a resolve reply carrying a big
list, a good reply followed by far more frames than a reply may have. The server parses
each without building what it does not show and drops what breaks the reply bounds as it
arrives, its peak stays under 100 MB for one query and under 150 MB for eight at once, the
memory comes back, and a later query is answered."""

import pytest

from fault_support import ask_all, reply, usage
from record_encryption import encrypt, js, zbase32
from waits import QUERY_TIMEOUT, sanitized, slowness, wait_until
from whois_client import query

MIB = 1024  # in KiB, as /proc reports memory
# The sanitizers' shadow memory and quarantine multiply what the plain build uses.
SCALE = 8 if sanitized() else 1
# Under 100 MB for one query, under 150 MB for eight at once: the link stops reading while
# the replies it has handed over weigh more than its budget.
ONE_QUERY_PEAK_KIB = 95 * MIB * SCALE
EIGHT_QUERIES_PEAK_KIB = 143 * MIB * SCALE
# What the server may still hold once the big replies have been handled.
KEPT_KIB = 24 * MIB
FRAME = 16 << 20  # the link's bound on one frame
NAME = b"abc"
HEAD = b"; entry 0 for abc\n"
LEFT_OUT = b"; %d more entries left out (an answer holds at most 1000 entries and 1 MiB)"
NETWORK = bytes(range(100, 132))
RESOLVED = HEAD + b"type: vesknet\naddress: " + zbase32(NETWORK).encode() + b".vesk\n\n"


def big_list(size):
    """A JSON list of ones, size bytes long."""
    return "[" + ",".join(["1"] * (size // 2 - 1)) + "]"


def keys(count):
    """count distinct short keys."""
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = []
    for i in range(count):
        key = ""
        while True:
            i, rest = divmod(i, len(digits))
            key = digits[rest] + key
            if i == 0:
                break
        out.append(key)
    return out


def entries_object(count):
    """{"entries":{...}} of count members, each an entry of one scalar."""
    return '{"entries":{' + ",".join(f'"{key}":0' for key in keys(count)) + "}}"


def list_beside_entries():
    body = '{"entries":[{"a":1}],"junk":' + big_list(FRAME - 100) + "}"
    return {"rpc.vns_names_to_owners": body}, HEAD + b"a: 1\n\n"


def many_keyed_entries():
    count = 1_600_000
    # The object's members in key order; the first thousand shown, each a scalar entry.
    body = entries_object(count)
    shown = b"".join(b"; entry %d for abc\n: 0\n\n" % i for i in range(1000))
    return {"rpc.vns_names_to_owners": body}, shown + LEFT_OUT % (count - 1000)


def resolve_reply_with_a_list():
    value, nonce = encrypt(NAME, NETWORK)
    sealed = js({"encrypted_value": value, "nonce": nonce})
    body = sealed[:-1] + ',"junk":' + big_list(FRAME - len(sealed) - 100) + "}"
    owners = js({"entries": [{"encrypted_value": "abcd", "type": 2}]})
    return {"rpc.vns_names_to_owners": owners, "rpc.vns_resolve": body}, RESOLVED


CASES = {
    "list-beside-entries": list_beside_entries,
    "1.6m-keyed-entries": many_keyed_entries,
    "resolve-reply-with-a-list": resolve_reply_with_a_list,
}


def peak_rss_reset(pid):
    """Starts a new peak for pid's VmHWM."""
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.fixture(scope="module", params=list(CASES), ids=list(CASES))
def hostile(request):
    bodies, answer = CASES[request.param]()
    assert all(len(body) < FRAME for body in bodies.values())
    return {command: body.encode() for command, body in bodies.items()}, answer


@pytest.mark.parametrize("clients", [1, 8])
def test_hostile_reply_keeps_memory_bounded(procs, raw_daemon, hostile, clients):
    bodies, answer = hostile
    server = procs.server(raw_daemon)
    good = js({"entries": [{"a": 1}]})
    raw_daemon.script(lambda request: [reply(request, "200", good)])
    assert query(server.port, NAME + b"\r\n") == HEAD + b"a: 1\n\n"
    start = usage(server.pid).rss_kib
    raw_daemon.script(lambda request: [reply(request, "200", bodies[request.command])])
    peak_rss_reset(server.pid)
    answers = ask_all(server.port, [NAME + b"\r\n"] * clients, timeout=120 * slowness())
    peak = peak_rss_kib(server.pid)
    assert answers == [answer] * clients, [a[:200] if isinstance(a, bytes) else a
                                           for a in answers]
    limit = ONE_QUERY_PEAK_KIB if clients == 1 else EIGHT_QUERIES_PEAK_KIB
    print(f"peak {peak / 1024:.1f} MiB, start {start / 1024:.1f} MiB")
    assert peak < limit, (peak, start)
    # Memory comes back (once each handler, which answers first, has let go of its reply);
    # the sanitizers' allocator holds freed blocks in quarantine instead.
    if not sanitized():
        wait_until(lambda: usage(server.pid).rss_kib < start + KEPT_KIB, QUERY_TIMEOUT,
                   "the memory back", seen=lambda: (usage(server.pid), start))
    raw_daemon.script(lambda request: [reply(request, "200", good)])
    assert query(server.port, NAME + b"\r\n", timeout=QUERY_TIMEOUT) == HEAD + b"a: 1\n\n"


def test_frames_past_the_reply_bound_are_dropped_as_they_come(procs, raw_daemon):
    """A good reply followed by 20 frames of 16 MB: over the reply's bound after the first,
    its request fails at once and the rest passes without being held."""
    server = procs.server(raw_daemon)
    good = js({"entries": [{"a": 1}]})
    raw_daemon.script(lambda request: [reply(request, "200", good)])
    assert query(server.port, NAME + b"\r\n") == HEAD + b"a: 1\n\n"
    start = usage(server.pid).rss_kib
    extra = [b"x" * (FRAME - 1)] * 20
    raw_daemon.script(lambda request: [reply(request, "200", good, *extra)])
    peak_rss_reset(server.pid)
    answer = query(server.port, NAME + b"\r\n", timeout=120 * slowness())
    peak = peak_rss_kib(server.pid)
    print(f"peak {peak / 1024:.1f} MiB, start {start / 1024:.1f} MiB")
    assert answer == b"; cannot find info on abc", answer[:200]
    assert peak < EIGHT_QUERIES_PEAK_KIB, (peak, start)
    raw_daemon.script(lambda request: [reply(request, "200", good)])
    assert query(server.port, NAME + b"\r\n", timeout=QUERY_TIMEOUT) == HEAD + b"a: 1\n\n"
