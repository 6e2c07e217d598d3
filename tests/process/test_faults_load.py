"""Loads that push the server's limits: many clients waiting on a slow daemon, and one
client that never stops sending. Threads, memory and daemon requests stay bounded."""

import json
import os
import threading

import pytest

from fault_support import (Peaks, RawDaemon, ask_all, hash_b64, linked_server, lists_records,
                           owners_hash, reply)
from record_encryption import zbase32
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


@pytest.fixture
def raw_daemon(sock_dir):
    daemon = RawDaemon(f"ipc://{sock_dir}/daemon.sock")
    yield daemon
    daemon.close()


def test_client_streaming_20_mb(procs, raw_daemon):
    """One client sends 20 MB without pause while its queries wait on the daemon: it
    costs at most four requests at a time and no growing memory, and other clients
    are answered meanwhile."""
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
    server = linked_server(procs, daemon)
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
        wait_until(lambda: len(daemon.requests) >= 4, 10 * slowness(), "the stream's queries")
        served = [query(server.port, name + b"\r\n") for name in others]
        under_way = len(streamed())
        assert under_way == 4, f"{under_way} queries of one connection under way at once"
        answer = read_to_eof(streamer, timeout=30 * slowness(), allow_reset=True)
        sender.join(timeout=30 * slowness())
    streamer.close()

    assert served == [b"; no results for " + name for name in others]
    assert not sender.is_alive()
    # The first answer delivered closes the connection (a reset may overtake it, as the
    # rest of the stream lies unread); nothing more is read from it.
    prefix = b"; no results for "
    if answer:
        assert answer.startswith(prefix), answer[:80]
        assert hash_b64(answer[len(prefix):]) in streamed(), answer[:80]
    assert len(streamed()) == 4
    assert peaks.peak.rss_kib < peaks.start.rss_kib + 64 * MIB * slowness(), peaks.peak
    assert server.alive(), server.stderr.text()
