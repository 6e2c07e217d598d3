"""One client address against another: a flood of silent connections past the connection
cap, a flood of queries at the query cap, and clients that leave while their query waits.
The flooding address is 127.0.0.1; the others ask from 127.0.0.2 and 127.0.0.3."""

import contextlib
import ctypes
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

from fault_support import (Peaks, allow_descriptors, cap_answers_wrong, descriptor_limit,
                           fill_query_cap, hash_b64, owners_hash, reply)
from floods import Churn, Flood, closed_by_peer, server_has_read
from locations import binary
from processes import Process, listening_socket, socket_activated, wait_alive
from scripted_daemon import asked_hashes, no_results
from server_texts import IDLE_TIMEOUT, NO_RESULTS, REQUEST_TIMEOUT
from waits import QUERY_TIMEOUT, slowness, wait_until
from whois_client import connect, query, read_to_eof

SHED_LINE = rb"shed 127\.0\.0\.1: \d+ refused, \d+ evicted, \d+ open\n"


def answer_waits(port, prefix):
    """20 queries of 127.0.0.2, PREFIX-0 to PREFIX-19, one after the other, each answered;
    how long each waited."""
    waits = []
    for i in range(20):
        asked = time.monotonic()
        answer = query(port, b"%s-%d\r\n" % (prefix, i), source="127.0.0.2")
        waits.append(time.monotonic() - asked)
        assert answer == NO_RESULTS + b"%s-%d" % (prefix, i)
    return waits


@contextlib.contextmanager
def beside_a_silent_flood(procs, daemon):
    """A server with 300 descriptors and 127.0.0.1 keeping more silent connections open
    than it may hold, reopening each one the server closes; yields (server, flood, the
    server's Peaks, when the flood began) once the flood has met the connection cap."""
    allow_descriptors(1000)
    daemon.script(no_results)
    server = procs.server(daemon, launcher=descriptor_limit(300))
    began = time.monotonic()
    with Peaks(server.pid) as peaks, Flood(server.port, "127.0.0.1", count=400) as flood:
        # The server closes flood connections only once it is at its connection cap.
        wait_until(lambda: flood.ends() >= 200, QUERY_TIMEOUT, "the flood to meet the cap")
        yield server, flood, peaks, began


def test_silent_flood_past_the_connection_cap_leaves_another_address_its_answers(procs, daemon):
    """Beside a silent flood of 127.0.0.1, every query of 127.0.0.2 is answered in room
    made for it by shedding the flooder (without, it would wait for a flood connection's
    idle time-out), the server never runs out of descriptors, and its log names the
    flooder. How long the queries wait is a figure of bench/fault_figures.py."""
    started = time.monotonic()
    with beside_a_silent_flood(procs, daemon) as (server, flood, peaks, began):
        waits = answer_waits(server.port, b"other")
        answered = time.monotonic() - began
        ends = flood.ends()
    print(f"the longest of 20 queries beside the flood: {max(waits):.3f} s")
    assert ends > 200, "the flood was not kept above the cap"
    # Before the first flood connection could have reached its idle time-out.
    assert answered < IDLE_TIMEOUT, answered
    assert peaks.peak.fds < 300, peaks.peak
    wait_until(lambda: re.search(SHED_LINE, server.stderr.bytes()), QUERY_TIMEOUT,
               "the line that names the flooder")
    log = server.stderr.bytes()
    assert b"too many open files" not in log, log[-2000:]
    assert b"shed 127.0.0.2" not in log
    lines = len(re.findall(SHED_LINE, log))
    assert 1 <= lines <= 1 + (time.monotonic() - started) / 10, log[-2000:]
    assert server.alive(), server.stderr.text()


def test_churn_at_the_cap_from_several_addresses_leaves_the_loop_turning(procs, daemon):
    """Four addresses hold more silent connections than the server's cap and reopen each
    one it closes as fast as they can: the server bounds its accepts and closes a loop
    turn, so it keeps turning: every query of another address is answered within 2 s,
    its memory stays bounded, and SIGTERM ends it within a few seconds, flood or not."""
    allow_descriptors(3000)
    daemon.script(no_results)
    server = procs.server(daemon, launcher=descriptor_limit(1100))
    churn = Churn(server.port, ["127.0.0.%d" % (10 + i) for i in range(4)], count=400)
    try:
        with Peaks(server.pid) as peaks:
            wait_until(lambda: churn.ends() >= 20000, 30 * slowness(), "the churn at the cap")
            waits = answer_waits(server.port, b"other")
            churned = churn.ends()
        server.signal(signal.SIGTERM)
        stopping = time.monotonic()
        status = server.wait(timeout=5 * slowness())
        stopped = time.monotonic() - stopping
    finally:
        churn.stop()
    assert churned >= 20000
    assert max(waits) < 2 * slowness(), waits
    assert status == 0, server.stderr.text()[-2000:]
    assert stopped < 5 * slowness(), stopped
    assert peaks.peak.rss_kib < 150 * 1024, peaks.peak
    assert b"too many open files" not in server.stderr.bytes()


def test_a_crowd_of_single_connection_addresses_leaves_a_newcomer_its_answers(procs, daemon):
    """200 addresses each hold one silent connection against a cap of 134: every query of
    a newcomer takes the room of the longest idle one, and is answered within 2 s."""
    allow_descriptors(1000)
    daemon.script(no_results)
    server = procs.server(daemon, launcher=descriptor_limit(300))
    crowd = []
    try:
        for i in range(200):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind(("127.0.1.%d" % (i + 1), 0))
            sock.connect(("127.0.0.1", server.port))
            crowd.append(sock)
        waits = answer_waits(server.port, b"newcomer")
    finally:
        for sock in crowd:
            sock.close()
    assert max(waits) < 2 * slowness(), waits
    assert b"shed 127.0.0.2" not in server.stderr.bytes()
    assert server.alive(), server.stderr.text()


def test_one_address_holding_the_partial_pool_leaves_another_its_split_queries(procs, daemon):
    """127.0.0.1 fills the whole pool of partial queries (64 connections of 65,535 bytes
    without a line end and one of 64 bytes: 4 MiB): each query of 127.0.0.2 that comes in
    two parts takes room from it, is answered, and the log names what was shed."""
    allow_descriptors(500)
    daemon.script(no_results)
    server = procs.server(daemon)
    holders = [connect(server.port, source="127.0.0.1") for _ in range(65)]
    try:
        for i, holder in enumerate(holders):
            holder.sendall(b"y" * (65535 if i < 64 else 64))
        for holder in holders:
            wait_until(lambda: server_has_read(server.port, holder), QUERY_TIMEOUT,
                       "the server to read a partial query")
        for i in range(20):
            with connect(server.port, source="127.0.0.2") as client:
                client.sendall(b"split-%d" % i)
                wait_until(lambda: server_has_read(server.port, client), QUERY_TIMEOUT,
                           "the server to read the first part")
                client.sendall(b"\r\n")
                assert read_to_eof(client) == NO_RESULTS + b"split-%d" % i
    finally:
        for holder in holders:
            holder.close()
    wait_until(lambda: re.search(SHED_LINE, server.stderr.bytes()), QUERY_TIMEOUT,
               "the line that names the holder")
    assert b"shed 127.0.0.2" not in server.stderr.bytes()
    assert server.alive(), server.stderr.text()


def test_query_flood_at_the_cap_leaves_another_address_its_turn(procs, raw_daemon):
    """2,000 connections of 127.0.0.1 each ask a query of a daemon that answers in a
    second and ask again when answered, so the server sits at its query cap of 1,024:
    the queries of 127.0.0.2 wait only for the first places to come free (at most one
    answer's time) and then go before the flood's waiting ones; every query of the flood
    is answered or closed within the request time-out, none left open."""
    delay, flooders, cap = 1.0, 2000, 1024
    allow_descriptors(flooders + 300)
    raw_daemon.script(lambda request: [reply(request, "200", "{}", delay=delay)])
    server = procs.server(raw_daemon)
    with Flood(server.port, "127.0.0.1", count=flooders, query=b"flood") as flood:
        wait_until(lambda: flood.ends() >= flooders, 30 * slowness(), "the flood's answers")
        names = [b"other-%d" % i for i in range(5)]
        others = [connect(server.port, source="127.0.0.2") for _ in names]
        asked = None

        def at_the_cap():
            # A loaded machine's flood may lag in asking again: the other address asks
            # once the cap is seen full.
            nonlocal asked
            asked = time.monotonic()
            return sum(1 for r in raw_daemon.requests if r.arrived > asked - delay) >= 0.9 * cap

        wait_until(at_the_cap, 30 * slowness(), "the query cap full")
        for client, name in zip(others, names):
            client.sendall(name + b"\r\n")
        answers = []
        for client in others:
            answers.append((read_to_eof(client), time.monotonic() - asked))
            client.close()
        flood.stop(drain=REQUEST_TIMEOUT + 5 * slowness())
    requests = raw_daemon.requests
    # The cap was full when the other address asked: its queries waited for the first
    # places to come free (up to one answer's time), then went before the flood's.
    under_way = [r for r in requests if asked - delay < r.arrived <= asked]
    assert len(under_way) >= 0.9 * cap, len(under_way)
    first_free = min(r.arrived + delay for r in requests if r.arrived + delay > asked)
    theirs = {hash_b64(name) for name in names}
    last_asked = max(r.arrived for r in requests if owners_hash(r) in theirs)
    ahead = [r for r in requests
             if first_free <= r.arrived < last_asked and owners_hash(r) not in theirs]
    assert len(ahead) <= 50, f"{len(ahead)} queries of the flood went first"
    assert [a for a, _ in answers] == [NO_RESULTS + name for name in names]
    assert max(w for _, w in answers) < 2 * delay + 0.5 * slowness(), answers

    assert flood.left_open == 0
    wrong = [e for e in flood.ended if e.received not in (b"", NO_RESULTS + e.name)]
    assert not wrong, (len(wrong), wrong[:3])
    assert max(e.seconds for e in flood.ended) < REQUEST_TIMEOUT, "a flood query waited too long"
    answered = sum(1 for e in flood.ended if e.received)
    assert answered >= 0.9 * len(flood.ended), (answered, len(flood.ended))
    assert server.alive(), server.stderr.text()


def test_a_client_that_leaves_while_its_query_is_held_costs_no_daemon_request(procs, daemon):
    """At the query cap, a client whose query is held resets its connection: the daemon is
    never asked for it. One that half-closes after its query is still answered (a
    half-close can end a query; only a reset says for sure that the client has gone)."""
    cap = 1024
    allow_descriptors(cap + 200)
    daemon.script(no_results)
    server = procs.server(daemon)
    at_cap = fill_query_cap(server.port, daemon, cap)

    leaving = connect(server.port, source="127.0.0.2")
    leaving.sendall(b"leaving\r\n")
    staying = connect(server.port, source="127.0.0.3")
    staying.sendall(b"staying\r\n")
    staying.shutdown(socket.SHUT_WR)
    # Read by the server (held: it is at its cap), before the client leaves.
    for client in (leaving, staying):
        wait_until(lambda: server_has_read(server.port, client), QUERY_TIMEOUT,
                   "the server to read the query")
    leaving.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    leaving.close()  # a reset

    daemon.release(10 ** 6)
    assert read_to_eof(staying, timeout=30 * slowness()) == NO_RESULTS + b"staying"
    staying.close()
    assert not cap_answers_wrong(at_cap, timeout=30 * slowness())
    for client in at_cap:
        client.close()
    asked = asked_hashes(daemon)
    assert hash_b64(b"staying") in asked
    assert hash_b64(b"leaving") not in asked
    assert len(daemon.requests) == cap + 1
    assert server.alive(), server.stderr.text()


CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def network_namespace(addresses):
    """A network namespace of this test's own, its loopback up and holding addresses
    (IPv6); deleted afterwards."""
    name = "quarn-test-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        for address in addresses:
            subprocess.run(["ip", "-n", name, "-6", "addr", "add", address + "/128", "dev", "lo",
                            "nodad"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)


def inside(namespace, work):
    """work() on a thread of its own that has entered namespace: the sockets it makes and
    the processes it starts belong there (a namespace is a thread's, not the process's)."""
    outcome = {}

    def run():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            with open(f"/run/netns/{namespace}") as handle:
                if libc.setns(handle.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            outcome["value"] = work()
        except BaseException as error:  # handed to the caller
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def test_ipv6_room_is_taken_from_the_slash_48_holding_the_most(procs, daemon):
    """Through a passed dual-stack socket in a network namespace: one /48 holds idle
    connections from 60 of its /64s, three each, another /48 ten from one /64; past the
    cap of 134 the room comes from the first /48, spread as it is, and the other keeps
    every connection and is answered."""
    a_site = ["2001:db8:a:%x::1" % n for n in range(1, 61)]
    b_site = "2001:db8:b:1::1"
    daemon.script(no_results)
    allow_descriptors(1000)

    def work():
        listener = listening_socket("::")
        port = listener.getsockname()[1]
        links = daemon.connections()
        argv = [binary("quarn-whois"), "-r", daemon.url, "-H", "unused", "-P", "unused"]
        server = procs.add(Process([*descriptor_limit(300), *socket_activated(listener, argv)],
                                   pass_fds=(listener.fileno(),)))
        listener.close()
        wait_alive(server, lambda: daemon.connections() > links, "the daemon link")

        def open_from(source):
            sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            sock.bind((source, 0))
            sock.connect(("::1", port))
            sock.setblocking(False)
            return sock

        opened = []
        try:
            theirs = [open_from(b_site) for _ in range(10)]
            opened += theirs
            for source in a_site[:40]:
                opened += [open_from(source) for _ in range(3)]
            crowd = [s for s in opened if s not in theirs]
            for source in a_site[40:]:
                crowd.append(open_from(source))
                opened.append(crowd[-1])
            # 10 + 120 + 20 open against a cap of 134: at least 16 closed for room.
            wait_until(lambda: sum(map(closed_by_peer, crowd)) >= 16, QUERY_TIMEOUT,
                       "room made")
            assert not any(map(closed_by_peer, theirs)), "the smaller /48 gave room"
            with open_from(b_site) as asking:
                asking.setblocking(True)
                asking.settimeout(QUERY_TIMEOUT)
                asking.sendall(b"theirs\r\n")
                assert read_to_eof(asking) == NO_RESULTS + b"theirs"
        finally:
            for sock in opened:
                sock.close()
        return server

    with network_namespace([*a_site, b_site]) as namespace:
        server = inside(namespace, work)
        # The console's writer thread writes the line some time after the close it tells
        # of; the whole log is there once the server has ended.
        a_site_shed = lambda: re.search(rb"shed (2001:db8:a:|from \d+ other)",
                                        server.stderr.bytes())
        wait_until(a_site_shed, QUERY_TIMEOUT, "the line that names the larger /48",
                   seen=lambda: server.stderr.bytes())
        server.stop()
        assert b"shed 2001:db8:b:" not in server.stderr.bytes(), server.stderr.bytes()
