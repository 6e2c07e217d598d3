"""The daemon link against peers that misbehave, seen from outside the server: a peer that
drops every link once it is up, one that refuses the server's key, one that announces a
frame no reply may have, and a daemon whose records reload under queries."""

import asyncio
import json
import random
import signal
import sys
import threading
import time
from pathlib import Path

import pytest

import zmtp_peer
from fault_support import allow_descriptors
from locations import source_dir
from notify_socket import Notifications
from refusing_router import RefusingCurveRouter
from waits import QUERY_TIMEOUT, START_TIMEOUT, STOP_TIMEOUT, slowness, wait_until
from whois_client import connect, query

sys.path.insert(0, str(source_dir() / "bench"))
from make_records import pair_records, whois_answer  # noqa: E402

NAME = "pair-000000.vesk"
QUERY = NAME.encode() + b"\r\n"

# A link that dies as soon as it is up is a failed attempt: the back-off (100 ms doubling
# to about 1 s) lets a few through a second, and each brings two state changes.
DROP_WINDOW_S = 3.0
MOST_LINKS_A_SECOND = 12
MOST_DATAGRAMS_A_SECOND = 10
WAITING_QUERIES = 4

HUGE_FRAME = 2 ** 62
TRICKLE = b"\0" * 10
TRICKLE_INTERVAL_S = 0.2

# Enough records that a reload keeps the daemon's main thread busy for a few seconds. A
# sanitized daemon reads them several times slower and gets a twenty-fifth of them: more
# would keep the requests waiting behind a reload past their own time-out.
RELOAD_PAIRS = 60_000 // slowness() ** 2
RELOADS = 2
# A reload takes about as long as the start's load of the same file. A heavily loaded
# machine can stretch that past the requests' time-out, which fails them as it should: the
# file the reloads read is then cut to what takes about this long.
RELOAD_BUSY_S = 5.0
# More queries under way than the daemon's receive queue takes (1,000 messages): while it
# reloads, it stops reading the link, PINGs included.
LOAD_CLIENTS = 1100
ANSWER_WAIT_S = 30.0
LOAD_LIFETIME_S = 300  # the load ends by itself at the latest then


@pytest.fixture
def notes(sock_dir):
    """The server's notification socket."""
    notifications = Notifications(Path(sock_dir))
    yield notifications
    notifications.close()


def records_of(count):
    """count two-record names, NAME first, and NAME's answer as the daemon lists them."""
    rng = random.Random(1)
    records = [r for i in range(count) for r in pair_records(f"pair-{i:06d}.vesk", rng)]
    return records, whois_answer(NAME, records[:2]).encode()


@pytest.fixture
def pair_records_file(tmp_path):
    records, answer = records_of(1)
    path = tmp_path / "records.json"
    path.write_text(json.dumps(records))
    return path, answer


def test_a_peer_that_drops_every_link_is_tried_a_few_times_a_second(procs, notes):
    with zmtp_peer.Listener() as listener:
        server = procs.server(listener.url, env={"NOTIFY_SOCKET": notes.path})
        waiting = []
        peer = zmtp_peer.DroppingPeer(listener)
        try:
            for _ in range(WAITING_QUERIES):  # requests wait on the link the whole time
                waiting.append(connect(server.port))
                waiting[-1].sendall(QUERY)
            wait_until(lambda: peer.links() >= 2, START_TIMEOUT, "the link tried again")
            before = peer.links()
            datagrams = notes.count_for(DROP_WINDOW_S)
            links = peer.links() - before
        finally:
            peer.close()
            for sock in waiting:
                sock.close()
    assert links <= MOST_LINKS_A_SECOND * DROP_WINDOW_S
    assert datagrams <= MOST_DATAGRAMS_A_SECOND * DROP_WINDOW_S, notes.seen[-3:]
    assert server.alive()


def test_a_refused_key_fails_the_query_at_once_and_the_status_says_why(procs, notes):
    with RefusingCurveRouter() as router:
        server = procs.server(router.url, env={"NOTIFY_SOCKET": notes.path})
        answer = query(server.port, QUERY)
        assert answer == b"; cannot find info on " + NAME.encode()
        assert router.refused() >= 1
        # A failure, not a request that ran out its time-out waiting for the link.
        status = notes.wait_for(r"daemon refused the link.* 1 daemon failures, 0 daemon time-outs")
        assert "daemon refused the link" in status


def test_a_frame_over_the_bound_ends_the_link_and_the_next_query_is_right(
        procs, pair_records_file):
    records, answer = pair_records_file
    listener = zmtp_peer.Listener()
    try:
        server = procs.server(listener.url)
        with connect(server.port) as waiting:
            waiting.sendall(QUERY)
            deadline = time.monotonic() + QUERY_TIMEOUT
            link = listener.accept(deadline)
            assert link is not None, "no link"
            assert link.handshake(deadline)
            assert link.next_request(deadline)
            link.sock.sendall(zmtp_peer.long_frame_header(HUGE_FRAME))
            assert zmtp_peer.trickled_until_closed(link.sock, TRICKLE, TRICKLE_INTERVAL_S,
                                                   QUERY_TIMEOUT), "the link still up"
            link.close()
    finally:
        listener.close()
    procs.quarnd(listener.url, records)
    assert query(server.port, QUERY) == answer
    assert server.alive()


class LoopingLoad:
    """Connections asking for NAME again and again, one connection a query, until
    closed (or LOAD_LIFETIME_S); every answer is counted right or wrong."""

    def __init__(self, port, clients, right):
        self._port, self._right = port, right
        self.counts = {"right": 0, "wrong": 0, "failed": 0}
        self.wrong_answers = []
        self._stop = asyncio.Event()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_until_complete,
                                        args=(self._run(clients),), daemon=True)
        self._thread.start()

    async def _run(self, clients):
        await asyncio.wait([asyncio.ensure_future(self._client()) for _ in range(clients)],
                           timeout=LOAD_LIFETIME_S)

    async def _client(self):
        """Ends at the first query that fails: one is enough to fail the test."""
        while not self._stop.is_set():
            try:
                answer = await asyncio.wait_for(self._ask(), ANSWER_WAIT_S)
            except (OSError, asyncio.TimeoutError):
                self.counts["failed"] += 1
                return
            self.counts["right" if answer == self._right else "wrong"] += 1
            if answer != self._right and len(self.wrong_answers) < 3:
                self.wrong_answers.append(answer)

    async def _ask(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self._port)
        try:
            writer.write(QUERY)
            return await reader.read()
        finally:
            writer.close()

    def answered(self):
        return self.counts["right"]

    def close(self):
        """Stops the clients once their queries under way are answered; the counts."""
        self._loop.call_soon_threadsafe(lambda: self._stop.set())
        self._thread.join(timeout=ANSWER_WAIT_S + STOP_TIMEOUT)
        return dict(self.counts)


def test_a_daemon_busy_reloading_gives_no_wrong_answer_and_stays_up(procs, sock_dir, tmp_path):
    allow_descriptors(LOAD_CLIENTS * 2 + 256)
    records, answer = records_of(RELOAD_PAIRS)
    records_file = tmp_path / "records.json"
    records_file.write_text(json.dumps(records))
    # Its many records take a loaded machine a while to load: the reload is the test.
    started = time.monotonic()
    daemon = procs.quarnd(f"ipc://{sock_dir}/daemon.sock", records_file,
                          start_timeout=6 * START_TIMEOUT)
    load_s = time.monotonic() - started
    if load_s > RELOAD_BUSY_S:
        records, _ = records_of(max(1, int(RELOAD_PAIRS * RELOAD_BUSY_S / load_s)))
        records_file.write_text(json.dumps(records))
    server = procs.server(daemon.url)
    load = LoopingLoad(server.port, LOAD_CLIENTS, answer)
    try:
        wait_until(lambda: load.answered() >= LOAD_CLIENTS, START_TIMEOUT, "answers")
        for reload in range(1, RELOADS + 1):
            daemon.signal(signal.SIGHUP)
            wait_until(lambda: daemon.stdout.text().count("SIGHUP: reloaded") >= reload or
                       not daemon.alive(), START_TIMEOUT * 6, f"reload {reload}")
            assert daemon.alive(), daemon.stderr.text()
    finally:
        counts = load.close()
    assert counts["wrong"] == counts["failed"] == 0, (counts, load.wrong_answers)
    assert daemon.alive()
