"""Clients that misbehave: thousands that connect and say nothing, a flood past the
server's descriptor limit, and queries made of arbitrary bytes."""

import os
import resource
import selectors
import signal
import socket
import time

import pytest

from fault_support import Peaks, allow_descriptors, descriptor_limit, hash_b64, usage
from floods import OUT_OF_DESCRIPTORS, flood_until_out_of_descriptors, silent_flood
from log_form import log_form
from scripted_daemon import asked_hashes, no_results
from server_texts import IDLE_TIMEOUT, NO_RESULTS
from waits import QUERY_TIMEOUT, wait_until
from whois_client import answers_with, connect, query, read_to_eof, unacknowledged


# ---------------------------------------------------------------------------
# Arbitrary bytes as queries


QUERIES = [
    ("nul", b"\x00\r\n", b"\x00"),
    ("nuls-inside", b"a\x00b\x00\x00c\r\n", b"a\x00b\x00\x00c"),
    ("not-utf8", b"\xff\xfe\xc3\x28\xe2\x82\r\n", b"\xff\xfe\xc3\x28\xe2\x82"),
    ("every-byte", bytes(range(256)) + b"\r\n", bytes(range(256))),
    ("line-ends-inside", b"a\r\nb\nc\r\r\n", b"a\r\nb\nc\r"),
    ("unterminated", b"abcd", b"abcd"),
    ("percent-and-braces", b'%s%n{}"\\\r\n', b'%s%n{}"\\'),
]


@pytest.mark.parametrize("data, name", [q[1:] for q in QUERIES], ids=[q[0] for q in QUERIES])
def test_arbitrary_bytes_are_shown_as_sent(served, data, name):
    """A query without its line end is whole when the client ends its stream."""
    served.daemon.script(no_results)
    ended = not data.endswith(b"\n")
    assert query(served.server.port, data, half_close=ended) == NO_RESULTS + name
    assert asked_hashes(served.daemon) == [hash_b64(name)]


def test_longest_name_in_one_read(served):
    """65,534 random bytes and CR LF, all waiting when the server reads: the name is the
    random bytes (line ends among them included), answered byte for byte and logged
    escaped and cut, on one line."""
    served.daemon.script(no_results)
    data = os.urandom(65534) + b"\r\n"
    server = served.server
    logged_before = len(server.stdout.bytes())
    with connect(server.port) as client:
        server.signal(signal.SIGSTOP)  # so the whole block is waiting for the first read
        try:
            client.sendall(data)
            wait_until(lambda: unacknowledged(client) == 0, QUERY_TIMEOUT,
                       "the block to reach the server's kernel")
        finally:
            server.signal(signal.SIGCONT)
        answer = read_to_eof(client)
    assert answer == NO_RESULTS + data[:-2]
    assert asked_hashes(served.daemon) == [hash_b64(data[:-2])]
    line = b"lookup name : " + log_form(data[:-2]) + b"\n"
    assert line.count(b"\n") == 1
    server.wait_stdout(b"\n" + line, logged_before - 1)


# ---------------------------------------------------------------------------
# Silent connections and descriptor floods


def test_silent_connections_are_closed_after_the_idle_time(procs, daemon):
    count = 5000
    if allow_descriptors(count + 200) < count + 200:
        pytest.skip("the descriptor limit does not allow 5,000 connections")
    daemon.script(no_results)
    server = procs.server(daemon)
    selector = selectors.DefaultSelector()
    opened = {}  # socket -> time it connected
    closed = {}  # socket -> seconds it stayed open
    try:
        for _ in range(count):
            client = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            client.setblocking(False)
            opened[client] = time.monotonic()
            selector.register(client, selectors.EVENT_READ)
        last_opened = time.monotonic()
        answered = []
        next_query = time.monotonic()
        while len(closed) < count and time.monotonic() < last_opened + IDLE_TIMEOUT + 15:
            if time.monotonic() >= next_query:
                answered.append(query(server.port, b"meanwhile\r\n"))
                next_query = time.monotonic() + 2.0
            for key, _ in selector.select(timeout=0.2):
                client = key.fileobj
                try:
                    received = client.recv(1)
                except ConnectionResetError:
                    received = b""
                assert received == b"", "a silent connection was sent bytes"
                closed[client] = time.monotonic() - opened[client]
                selector.unregister(client)
        assert len(closed) == count, f"{count - len(closed)} still open"
        earliest = min(closed.values())
        assert earliest >= IDLE_TIMEOUT - 0.5, f"a silent connection closed after {earliest:.1f} s"
        assert answered and all(a == NO_RESULTS + b"meanwhile" for a in answered), answered
    finally:
        selector.close()
        for client in opened:
            client.close()
    assert server.alive(), server.stderr.text()
    wait_until(lambda: usage(server.pid).fds < 100, QUERY_TIMEOUT,
               "the server's descriptors to be freed")


def limited_server(procs, daemon, limit):
    server = procs.server(daemon, launcher=descriptor_limit(limit))
    assert resource.prlimit(server.pid, resource.RLIMIT_NOFILE) == (limit, limit)
    return server


@pytest.mark.parametrize("limit", [64, 256])
def test_flood_past_the_descriptor_limit(procs, daemon, limit):
    """600 connections to a server limited to 64 or 256 descriptors: its connection cap,
    derived from the limit, leaves descriptors free, so it closes the longest idle
    connections to make room, never runs out, logs what it shed and serves as before."""
    flood_size = 600
    allow_descriptors(flood_size + 100)
    daemon.script(no_results)
    server = limited_server(procs, daemon, limit)
    assert query(server.port, b"before\r\n") == NO_RESULTS + b"before"
    with Peaks(server.pid) as peaks:
        flood = silent_flood(server.port, flood_size)
        try:
            wait_until(lambda: b"shed 127.0.0.1: " in server.stderr.bytes(), QUERY_TIMEOUT,
                       "the server to make room")
            # from another address: the flooding one may lose its own idle connections
            assert query(server.port, b"during\r\n", source="127.0.0.2") == \
                NO_RESULTS + b"during"
        finally:
            for client in flood:
                client.close()
    assert peaks.peak.fds < limit, peaks.peak
    wait_until(lambda: answers_with(server.port, b"after\r\n", NO_RESULTS + b"after"), 30,
               "an answer after the flood")
    assert server.alive(), server.stderr.text()
    assert usage(server.pid).fds < 100
    assert b"too many open files" not in server.stderr.bytes(), server.stderr.text()


def test_descriptors_running_out_anyway_are_reported_once_a_second(procs, daemon):
    """The limit lowered under the running server, below what its connection cap was
    made for: accepting runs out of descriptors and says so on standard error, held to
    one line a second, and serving goes on once the flood ends."""
    flood_size = 600
    allow_descriptors(flood_size + 100)
    daemon.script(no_results)
    server = limited_server(procs, daemon, 1024)
    resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (64, 1024))
    flood_start = time.monotonic()
    flood_until_out_of_descriptors(server, server.port, flood_size, QUERY_TIMEOUT)
    wait_until(lambda: answers_with(server.port, b"after\r\n", NO_RESULTS + b"after"), 30,
               "an answer after the flood")
    reports = server.stderr.bytes().count(OUT_OF_DESCRIPTORS)
    assert 1 <= reports <= 2 + time.monotonic() - flood_start, server.stderr.text()
