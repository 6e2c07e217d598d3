"""The server with real records through build/quarnd, the real whois client, and how
the server copes with clients, loads and peers that misbehave."""

import fcntl
import json
import os
import resource
import socket
import struct
import subprocess
import termios
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from locations import short_dir, source_dir
from fault_support import usage
from floods import closed_by_peer
from processes import Processes, Quarnd
from record_answers import assert_answer_lists, expected_lines, load_records
from record_encryption import js, zbase32
from scripted_daemon import no_results
from server_texts import REQUEST_TIMEOUT
from tcp_sockets import sockets_on
from waits import QUERY_TIMEOUT, slowness, wait_until
from whois_client import answers_with, connect, query, read_to_eof, wait_linked

EXAMPLES = source_dir() / "examples" / "records.json"


@pytest.fixture(scope="module", params=["ipc", "tcp+curve"])
def examples_link(request):
    """quarnd with examples/records.json and a server linked to it: over a local socket in
    plain ZMTP, and over TCP under CURVE."""
    records = load_records(EXAMPLES)
    started = Processes()
    with short_dir() as path:
        try:
            if request.param == "ipc":
                url = started.quarnd(f"ipc://{path}/quarnd.sock", EXAMPLES).url
            else:
                daemon = started.add(Quarnd("tcp+curve://127.0.0.1:0", EXAMPLES,
                                            "--key-file", f"{path}/quarnd.key"))
                bound, key = daemon.wait_listening()
                url = f"{bound}/{key}"
            server = started.server(url)
            wait_linked(server.port, next(iter(records)))
            yield server, records
        finally:
            started.close()


def example_names():
    return list(load_records(EXAMPLES))


@pytest.mark.parametrize("name", example_names(), ids=lambda n: n.decode())
def test_example_records_are_decrypted(examples_link, name):
    server, records = examples_link
    assert_answer_lists(query(server.port, name + b"\r\n"), name, records[name])


def test_unknown_name_has_no_results(examples_link):
    server, _ = examples_link
    assert query(server.port, b"no-such-name\r\n") == b"; no results for no-such-name"


def test_half_closed_client_still_gets_its_answer(examples_link):
    server, records = examples_link
    name = next(iter(records))
    assert_answer_lists(query(server.port, name + b"\r\n", half_close=True), name, records[name])


def test_whois_client(examples_link):
    server, records = examples_link
    for name in list(records)[:2]:
        done = subprocess.run(["whois", "-h", "127.0.0.1", "-p", str(server.port), name],
                              capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr
        for record in records[name]:
            assert expected_lines(record)[1] + b"\n" in done.stdout, done.stdout


def test_two_hundred_clients_at_once(procs, sock_dir):
    """Every one of 200 simultaneous clients gets its two records, through a daemon
    that takes 50 ms per reply; the bound only catches a hang."""
    names = [b"user-%03d" % i for i in range(199)] + ["zoë".encode()]
    records = []
    for name in names:
        records.append({"name": name.decode(), "type": "zorvel", "value": os.urandom(33).hex()})
        records.append({"name": name.decode(), "type": "vesknet", "value": zbase32(os.urandom(32)),
                        "owner": name.decode()})
    (sock_dir / "records.json").write_text(json.dumps(records))
    by_name = load_records(sock_dir / "records.json")
    daemon = procs.quarnd(f"ipc://{sock_dir}/quarnd.sock", sock_dir / "records.json", delay_ms=50)
    server = procs.server(daemon.url, extra=["-v"])
    wait_linked(server.port, names[0])
    logged_before = len(server.stdout.bytes())

    start = threading.Barrier(len(names), timeout=30)

    def ask(name):
        start.wait()
        return query(server.port, name + b"\r\n", timeout=120)

    with ThreadPoolExecutor(max_workers=len(names)) as pool:
        answers = list(pool.map(ask, names, timeout=180))
    for name, answer in zip(names, answers):
        assert_answer_lists(answer, name, by_name[name])
    wait_until(lambda: server.stdout.bytes()[logged_before:].count(b"lookup name : ") >= len(names),
               QUERY_TIMEOUT, "every lookup line")
    log = server.stdout.bytes()[logged_before:].split(b"\n")
    logged = [line for line in log if b"lookup name : " in line]
    assert all(line.startswith(b"lookup name : ") for line in logged), logged
    assert sorted(line[len(b"lookup name : "):] for line in logged) == sorted(names)


def test_daemon_absent_answers_after_the_request_time_out(procs, sock_dir):
    """The query waits for a daemon that may yet come, as long as one request may."""
    server = procs.server(f"ipc://{sock_dir}/absent.sock")
    began = time.monotonic()
    answer = query(server.port, b"abc\r\n", timeout=REQUEST_TIMEOUT + 10 * slowness())
    assert answer == b"; cannot find info on abc"
    assert time.monotonic() - began >= REQUEST_TIMEOUT - 1


# Scripted daemon: what the server does with clients that push it.


# Within the bound of one answer, 1 MiB.
BIG = 1_000_000


def send_queue(local_port, remote_port):
    """The bytes queued in the kernel for sending on the loopback IPv4 connection from
    local_port to remote_port, or None when it is not established."""
    queues = sockets_on(local_port).get(f"127.0.0.1:{remote_port}")
    return queues.unsent if queues and queues.state == "ESTAB" else None


def test_large_answer_waits_for_a_client_that_reads_late(served):
    """A client that offers small segments and a small window gets a server socket with
    send buffers sized for them, so most of a 1 MB answer cannot go to the kernel: it
    waits in the server, which keeps the connection (for up to 30 s without progress)
    until the client reads, and then delivers all of it."""
    big = "x" * BIG
    expected = b"; entry 0 for abc\nbig: " + big.encode() + b"\n\n"
    served.daemon.script(lambda command, body: ["200", js({"entries": [{"big": big}]})])
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)  # before the SYN
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.connect(("127.0.0.1", served.server.port))
        port = client.getsockname()[1]
        client.sendall(b"abc\r\n")
        in_kernel = []

        def backed_up():
            queued = send_queue(served.server.port, port)
            received = int.from_bytes(fcntl.ioctl(client, termios.FIONREAD, bytes(4)), "little")
            in_kernel.append((queued, received))
            return bool(queued) and received > 0
        wait_until(backed_up, QUERY_TIMEOUT, "the answer to fill the kernel's buffers",
                   seen=lambda: in_kernel[-1])
        queued, received = in_kernel[-1]
        assert queued + received < len(expected) // 2, in_kernel[-1]  # the rest waits
        assert read_to_eof(client, timeout=60) == expected
    finally:
        client.close()


def test_reader_that_does_not_read_keeps_no_descriptor(served):
    """An answer within its bound fits in the kernel's buffers: the server closes at once,
    however slowly the client reads, and the client still gets all of it. (A close that
    gives up on writes the kernel cannot take is tested in test_uvlite.cpp.)"""
    big = "x" * BIG
    served.daemon.script(lambda command, body: ["200", js({"entries": [{"big": big}]})])
    before = usage(served.server.pid).fds
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before the window opens
        client.connect(("127.0.0.1", served.server.port))
        client.sendall(b"abc\r\n")
        wait_until(lambda: usage(served.server.pid).fds <= before, QUERY_TIMEOUT,
                   "the server to close the connection")
        assert read_to_eof(client, timeout=60) == b"; entry 0 for abc\nbig: " + big.encode() + b"\n\n"
    finally:
        client.close()


@pytest.mark.parametrize("leave", ["close", "reset"])
def test_client_that_leaves_before_its_answer(served, leave):
    big = "x" * BIG  # more than the socket buffers take, so the writes go on
    served.daemon.script(lambda command, body: ["200", js({"entries": [{"big": big}]})])
    served.daemon.hold()
    before = usage(served.server.pid).fds
    client = connect(served.server.port)
    client.sendall(b"abc\r\n")
    served.daemon.wait_requests(1)
    if leave == "reset":
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
    served.daemon.release(1)
    wait_until(lambda: usage(served.server.pid).fds <= before, QUERY_TIMEOUT,
               "the server to let the connection go")
    served.daemon.script(no_results)
    assert query(served.server.port, b"next\r\n") == b"; no results for next"


def test_peer_ending_an_idle_connection_is_closed(served):
    with connect(served.server.port) as client:
        client.shutdown(socket.SHUT_WR)
        assert read_to_eof(client, timeout=5) == b""
    silent = connect(served.server.port)  # connects and leaves without a word
    silent.close()
    served.daemon.script(no_results)
    assert query(served.server.port, b"abc\r\n") == b"; no results for abc"
    assert len(served.daemon.requests) == 1


def test_failed_accepts_do_not_end_the_server(procs, daemon):
    daemon.script(no_results)
    server = procs.server(daemon)
    assert query(server.port, b"abc\r\n") == b"; no results for abc"
    open_fds = len(os.listdir(f"/proc/{server.pid}/fd"))
    _, hard = resource.prlimit(server.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (open_fds + 3, hard))
    flood = []
    try:
        for _ in range(40):
            flood.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
        wait_until(lambda: any(map(closed_by_peer, flood)), QUERY_TIMEOUT,
                   "a failed accept to close a connection")
        assert server.alive(), server.stderr.text()
    finally:
        for client in flood:
            client.close()
    resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (hard, hard))
    # A connection that arrives while the loop is still closing the queued ones (it
    # accepts and closes until the queue is empty) goes with them: answering must come
    # back soon after room does, not on the very next connection.
    wait_until(lambda: answers_with(server.port, b"abc\r\n", b"; no results for abc"),
               QUERY_TIMEOUT, "an answer once descriptors are back")
    assert server.alive()
