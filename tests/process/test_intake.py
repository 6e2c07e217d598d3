"""How the server turns the blocks a client sends into names-to-owners requests."""

import socket
import time

import pytest

from record_encryption import names_to_owners_body
from whois_client import connect, query, read_to_eof

NO_RESULTS = ["200", "{}"]  # answered "; no results for NAME", which shows the name


def no_results(command, body):
    return NO_RESULTS


def test_request_body_is_fixed_88_bytes_of_base64_hash(served):
    served.daemon.script(no_results)
    assert query(served.server.port, b"abc\r\n") == b"; no results for abc"
    [request] = served.daemon.requests
    assert request.command == "rpc.vns_names_to_owners"
    assert request.raw == (b'{"entries":[{"name_hash":'
                           b'"vd2BPGNCOXIxce8/7phXm5SWTjuxyz5CcmLIwGjVIxk=","types":[2,0]}]}')
    assert len(request.raw) == 88 and len(request.data) == 1


# The answer shows the name as it came; the log line shows it escaped, one line a query.
@pytest.mark.parametrize("block, name, logged", [
    (b"abc\r\n", b"abc", b"abc"),
    (b"a\r\n", b"a", b"a"),
    (b"abc\n", b"ab", b"ab"),
    (b"ABC\r\n", b"ABC", b"ABC"),
    (b" abc \r\n", b" abc ", b" abc "),
    (b"caf\xc3\xa9.vesk\r\n", b"caf\xc3\xa9.vesk", b"caf\xc3\xa9.vesk"),
    (b"abc\r\r\n", b"abc\r", b"abc\\x0d"),
    (b"a\r\nb\r\n", b"a\r\nb", b"a\\x0d\\x0ab"),
    (b"x\r\nlookup name : admin\r\n", b"x\r\nlookup name : admin",
     b"x\\x0d\\x0alookup name : admin"),
    (b"\x1b[31mred\r\n", b"\x1b[31mred", b"\\x1b[31mred"),
    (b"\x00\xff \xe9xy", b"\x00\xff \xe9", b"\\x00\\xff \\xe9"),
    (b"back\\slash\r\n", b"back\\slash", b"back\\\\slash"),
    (b"y" * 30000 + b"\r\n", b"y" * 30000, b"y" * 1024 + b"... (30000 bytes)"),
])
def test_name_is_block_without_its_last_two_bytes(served, block, name, logged):
    served.daemon.script(no_results)
    logged_before = len(served.server.stdout.bytes())
    assert query(served.server.port, block) == b"; no results for " + name
    assert [r.raw for r in served.daemon.requests] == [names_to_owners_body(name)]
    assert len(served.daemon.requests[0].raw) == 88
    served.server.wait_stdout(b"lookup name : " + logged + b"\n", logged_before)


@pytest.mark.parametrize("block", [b"\r\n", b"\n", b"x", b"ab"])
def test_block_shorter_than_3_bytes_closes_without_request(served, block):
    served.daemon.script(no_results)
    logged_before = len(served.server.stdout.bytes())
    assert query(served.server.port, block) == b""
    # Requests keep their order on the link, so once a later query's request is in,
    # none for the short block can still be on its way.
    assert query(served.server.port, b"later\r\n") == b"; no results for later"
    assert [r.raw for r in served.daemon.requests] == [names_to_owners_body(b"later")]
    served.server.wait_stdout(b"lookup name : later\n", logged_before)
    assert served.server.stdout.bytes()[logged_before:].count(b"lookup name : ") == 1


def test_each_read_is_its_own_query_and_first_answer_closes(served):
    served.daemon.script(no_results)
    served.daemon.hold()
    with connect(served.server.port) as client:
        client.sendall(b"abcd")
        served.daemon.wait_requests(1)
        client.sendall(b"ef\r\n")
        served.daemon.wait_requests(2)
        served.daemon.release(1)
        assert read_to_eof(client) == b"; no results for ab"
    served.daemon.release(1)  # the late answer finds the socket closed
    assert [r.raw for r in served.daemon.requests] == [names_to_owners_body(b"ab"),
                                                       names_to_owners_body(b"ef")]
    served.server.wait_stdout(b"lookup name : ab\nlookup name : ef\n")
    served.daemon.script(no_results)
    assert query(served.server.port, b"next\r\n") == b"; no results for next"


def test_reads_pause_at_four_queries_per_connection(served):
    served.daemon.script(no_results)
    served.daemon.hold()
    with connect(served.server.port) as client:
        for i in range(4):
            client.sendall(b"q%d\r\n" % i)
            served.daemon.wait_requests(i + 1)
        client.sendall(b"q4\r\n")
        time.sleep(0.5)
        assert len(served.daemon.requests) == 4
        served.daemon.release(1)
        assert read_to_eof(client) == b"; no results for q0"
    served.daemon.release(3)


def test_queries_under_way_are_capped_server_wide(served):
    cap = 1024
    served.daemon.script(no_results)
    served.daemon.hold()
    clients = []
    try:
        for i in range(cap + 1):
            client = socket.create_connection(("127.0.0.1", served.server.port), timeout=30)
            client.sendall(b"c%d\r\n" % i)
            clients.append(client)
        served.daemon.wait_requests(cap, timeout=60)
        time.sleep(0.5)
        assert len(served.daemon.requests) == cap
        served.daemon.release(1)  # one answer ends one query; the paused read goes on
        served.daemon.wait_requests(cap + 1, timeout=30)
        served.daemon.release(cap)
        answers = [read_to_eof(client, timeout=60) for client in clients]
        # Held by the daemon while a thousand connections were made, a query may meet the
        # library's request time-out on a slow or loaded machine before its reply is read:
        # it then gets the time-out's answer. The query that waited for room is younger.
        assert all(answer in (b"; no results for c%d" % i, b"; cannot find info on c%d" % i)
                   for i, answer in enumerate(answers[:cap])), answers
        assert answers[cap] == b"; no results for c%d" % cap
    finally:
        for client in clients:
            client.close()
    served.daemon.script(no_results)
    assert query(served.server.port, b"after\r\n") == b"; no results for after"
