"""Loads that push the server's limits: many clients waiting on a slow daemon, one client
that never stops sending, and thousands more at the query cap. Threads, memory,
descriptors and daemon requests stay bounded."""

import json
import os
import threading
import time

from fault_support import (Peaks, allow_descriptors, ask_all, cap_answers_wrong,
                           fill_query_cap, hash_b64, lists_records, owners_hash,
                           read_all, reply, usage)
from floods import server_unread, silent_flood
from record_encryption import zbase32
from scripted_daemon import no_results
from server_texts import IDLE_TIMEOUT, TOO_LONG
from waits import sanitized, slowness, wait_until
from whois_client import connect, query, read_to_eof

MIB = 1024  # kibibytes
# Resident memory bounds: generous, to catch per-client growth, not to measure it.
RSS_LIMIT_KIB = (2048 if sanitized() else 512) * MIB


def test_slow_daemon_under_500_clients(procs, sock_dir):
    """500 clients at once through a daemon that takes a second per reply: every one
    answered in full, with the server's threads and memory bounded."""
    names = [b"slow-%03d" % i for i in range(500)]
    records = {
        name: [{"name": name.decode(), "type": "zorvel", "value": os.urandom(33).hex()} if i % 2
               else {"name": name.decode(), "type": "vesknet",
                     "value": zbase32(os.urandom(32)) + ".vesk"}]
        for i, name in enumerate(names)}
    records_file = sock_dir / "records.json"
    records_file.write_text(json.dumps([r for listed in records.values() for r in listed]))
    daemon = procs.quarnd(f"ipc://{sock_dir}/quarnd.sock", records_file, delay_ms=1000)
    server = procs.server(daemon.url)
    wait_until(lambda: lists_records(query(server.port, names[0] + b"\r\n"), names[0],
                                     records[names[0]]), 20, "the daemon link")

    with Peaks(server.pid) as peaks:
        answers = ask_all(server.port, [name + b"\r\n" for name in names], timeout=60 * slowness())
    wrong = [(name, answer) for name, answer in zip(names, answers)
             if not isinstance(answer, bytes) or not lists_records(answer, name, records[name])]
    assert not wrong, (len(wrong), wrong[:3])
    # One blocked composition per client, one delivery each, and the library's own.
    assert peaks.peak.threads <= 1100, peaks.peak
    assert peaks.peak.rss_kib < RSS_LIMIT_KIB, peaks.peak
    assert server.alive(), server.stderr.text()


def test_client_streaming_20_mb(procs, raw_daemon):
    """One client sends 20 MB of lines without pause while its queries wait on the
    daemon: it costs at most four requests at a time and no growing memory, and other
    clients are answered meanwhile. Lines that come together are one query, so the
    stream soon holds more than one query may: it is refused and closed."""
    others = [b"other-%d" % i for i in range(20)]
    known = {hash_b64(name) for name in others}
    stream_delay = 2.0 + slowness()  # while the others are asked

    def respond(request):
        delay = 0.0 if owners_hash(request) in known else stream_delay
        return [reply(request, "200", "{}", delay=delay)]

    def streamed():
        """Name hashes of the streaming client's queries so far."""
        return [owners_hash(r) for r in daemon.requests if owners_hash(r) not in known]

    daemon = raw_daemon
    daemon.script(respond)
    server = procs.server(daemon)
    data = b"".join(b"%09d\n" % i for i in range(2 << 20))  # 20 MiB, no two blocks alike
    streamer = connect(server.port, timeout=30 * slowness())

    def stream():
        try:
            streamer.sendall(data)
        except OSError:  # the server closes after its first answer
            pass

    with Peaks(server.pid) as peaks:
        sender = threading.Thread(target=stream, daemon=True)
        sender.start()
        served = [query(server.port, name + b"\r\n") for name in others]
        under_way = len(streamed())
        assert under_way <= 4, f"{under_way} queries of one connection under way at once"
        answer = read_to_eof(streamer, timeout=30 * slowness(), allow_reset=True)
        sender.join(timeout=30 * slowness())
    streamer.close()

    assert served == [b"; no results for " + name for name in others]
    assert not sender.is_alive()
    # The refusal, or the first answer delivered before it, closes the connection (a
    # reset may overtake it, as the rest of the stream lies unread); nothing more is read.
    prefix = b"; no results for "
    if answer.startswith(prefix):
        assert hash_b64(answer[len(prefix):]) in streamed(), answer[:80]
    else:
        assert answer in (b"", TOO_LONG), answer[:80]
    assert len(streamed()) <= 4
    assert peaks.peak.rss_kib < peaks.start.rss_kib + 64 * MIB * slowness(), peaks.peak
    assert server.alive(), server.stderr.text()


def test_at_the_cap_blocks_are_held_within_their_bound(procs, daemon):
    """The query cap filled on a daemon that holds its replies, then 1,500 idle clients
    send 64 KiB each and more connect: the server accepts them all, asks the daemon
    nothing more and keeps its memory bounded; the queries of another address wait held.
    Then every waiting query is answered, and a silent connection meets its idle time-out,
    counted from its connect."""
    cap, idle_count, late_queries, late_silent = 1024, 1500, 20, 200
    allow_descriptors(idle_count + cap + late_queries + late_silent + 300)
    daemon.script(no_results)
    server = procs.server(daemon)
    base_fds = usage(server.pid).fds
    idle = [connect(server.port, timeout=30 * slowness()) for _ in range(idle_count)]
    # Less a few: the count at the start may hold a descriptor the library has since closed.
    wait_until(lambda: usage(server.pid).fds >= base_fds + idle_count - 8, 30 * slowness(),
               "the idle connections to be accepted")

    at_cap = fill_query_cap(server.port, daemon, cap)

    with Peaks(server.pid) as peaks:
        late = []
        for i in range(late_queries):  # another address: held until room comes
            client = connect(server.port, timeout=30 * slowness(), source="127.0.0.2")
            client.sendall(b"late-%d\r\n" % i)
            late.append(client)
        silent = connect(server.port, timeout=30 * slowness())
        silent_connected = time.monotonic()
        backlogged = silent_flood(server.port, late_silent)  # accepted at the query cap too
        block = os.urandom(64 * 1024)
        for client in idle:
            client.setblocking(False)
            try:
                client.send(block)  # what the kernel's buffers take
            except BlockingIOError:
                pass
        # Every block read (gathered, refused or held) but what held connections left.
        wait_until(lambda: server_unread(server.port) <= 4 * len(block), 30 * slowness(),
                   "the server to read what was sent")
        during = usage(server.pid)
    assert len(daemon.requests) == cap, "queries taken past the cap"
    assert peaks.peak.rss_kib < peaks.start.rss_kib + 64 * MIB * slowness(), peaks.peak
    assert during.fds < base_fds + idle_count + cap + late_queries + 1 + late_silent + 50, during

    daemon.release(10 ** 6)
    wrong = cap_answers_wrong(at_cap, timeout=60 * slowness())
    assert not wrong, (len(wrong), wrong[:3])
    # The waiting queries are asked only now, and get the daemon's answer.
    answers = read_all(late, timeout=60 * slowness())
    assert answers == [b"; no results for late-%d" % i for i in range(late_queries)], answers
    # 64 KiB without a line end is more than a query holds: refused, or closed when the
    # idle time-out came first or a part of it found no room among the partial queries;
    # a block that happens to end with LF is a query.
    ended = read_all(idle, timeout=60 * slowness())
    odd = [a for a in ended
           if a not in (b"", TOO_LONG) and not (a or b"").startswith(b"; no results for ")]
    assert not odd, odd[:3]

    (heard,) = read_all([silent], timeout=IDLE_TIMEOUT + 30 * slowness())
    waited = time.monotonic() - silent_connected
    assert heard == b"", heard
    assert IDLE_TIMEOUT - 0.5 <= waited, f"closed {waited:.1f} s after it connected"
    for client in idle + at_cap + late + backlogged + [silent]:
        client.close()
    assert server.alive(), server.stderr.text()
