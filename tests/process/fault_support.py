"""Helpers for the fault and flood tests: a daemon that may send any frames, many
queries at once, the server's resource use read from /proc, and descriptor limits."""

import asyncio
import base64
import heapq
import os
import resource
import threading
import time
from collections import namedtuple

import zmq
from record_encryption import name_hash
from scripted_daemon import Request, RouterDaemon
from waits import STOP_TIMEOUT, slowness
from whois_client import connect

# ---------------------------------------------------------------------------
# Resource use of a process


Usage = namedtuple("Usage", "threads rss_kib fds")


def usage(pid):
    """Threads, resident memory and open descriptors of pid right now."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return Usage(int(fields["Threads"][0]), int(fields["VmRSS"][0]),
                 len(os.listdir(f"/proc/{pid}/fd")))


def stopped(pid):
    """Whether every thread of pid has stopped (SIGSTOP takes effect after kill returns)."""
    tasks = f"/proc/{pid}/task"
    states = []
    for task in os.listdir(tasks):
        with open(f"{tasks}/{task}/stat") as stat:
            states.append(stat.read().rsplit(")", 1)[1].split()[0])
    return all(state in ("T", "t") for state in states)


def cpu_seconds(pid):
    """User and system time that pid has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Peaks:
    """Samples a process's usage in the background until closed; keeps the peaks."""

    INTERVAL = 0.05

    def __init__(self, pid, lifetime=600.0):
        """Sampling stops by itself after lifetime seconds."""
        self.pid = pid
        self.lifetime = lifetime
        self.start = usage(pid)
        self.peak = self.start
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        deadline = time.monotonic() + self.lifetime
        while not self._stop.wait(self.INTERVAL) and time.monotonic() < deadline:
            try:
                now = usage(self.pid)
            except (FileNotFoundError, ProcessLookupError):
                return
            with self._lock:
                self.peak = Usage(*map(max, self.peak, now))

    def close(self):
        self._stop.set()
        self._thread.join(timeout=STOP_TIMEOUT)
        return self.peak

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# Descriptors of the test process


def allow_descriptors(count):
    """Raises this process's soft descriptor limit to at least count (up to the hard
    limit); returns the limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count if hard == resource.RLIM_INFINITY else min(count, hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        soft = wanted
    return soft


# ---------------------------------------------------------------------------
# Many queries at once


async def _ask(port, data, timeout):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(data)
        await writer.drain()
        return await asyncio.wait_for(reader.read(), timeout)
    finally:
        writer.close()


def ask_all(port, queries, timeout):
    """Sends every query on a connection of its own, all at once, and returns for each
    the bytes received until the server closed, or the exception that ended it."""

    async def run():
        return await asyncio.gather(*(_ask(port, data, timeout) for data in queries),
                                    return_exceptions=True)

    return asyncio.run(asyncio.wait_for(run(), timeout + 30))


def fill_query_cap(port, daemon, cap=1024):
    """cap connections that each ask cap-N, held by daemon (a ScriptedDaemon, which then
    holds its replies) until all cap requests have come; returns the connections."""
    daemon.hold()
    clients = []
    for i in range(cap):
        client = connect(port, timeout=30 * slowness())
        client.sendall(b"cap-%d\r\n" % i)
        clients.append(client)
    daemon.wait_requests(cap, timeout=30 * slowness())
    return clients


def cap_answers_wrong(clients, timeout):
    """The connections of fill_query_cap whose answer is wrong, read to their end. A query
    that filled the cap may meet the request time-out first when the set-up was slow (a
    sanitizer build): it is answered with the failure line then."""
    answers = read_all(clients, timeout)
    return [(i, got) for i, got in enumerate(answers)
            if got not in (b"; no results for cap-%d" % i, b"; cannot find info on cap-%d" % i)]


# ---------------------------------------------------------------------------
# A daemon that sends whatever it is told


def owners_hash(request):
    """The base64 name hash of a names-to-owners request, or None."""
    try:
        return request.body["entries"][0]["name_hash"]
    except (TypeError, KeyError, IndexError):
        return None


def hash_b64(name):
    return base64.b64encode(name_hash(name)).decode()


def frames(*parts):
    return [part.encode() if isinstance(part, str) else part for part in parts]


def reply(request, *parts, delay=0.0):
    """A well-formed reply to request carrying parts, sent after delay seconds."""
    return delay, frames("REPLY", request.tag, *parts)


class RawDaemon(RouterDaemon):
    """A daemon on the daemon link whose replies are any frames at all.

    `respond(request)` returns a list of (delay in seconds, frames): each frames list is
    sent to the requesting peer (after its routing id) once the delay has passed, in
    order of due time. Every request is recorded with the time it came in.
    """

    POLL_MS = 10

    def __init__(self, url, respond=lambda request: []):
        # Touched by the serving thread alone.
        self._due = []  # (time, sequence, routing id, frames)
        self._sequence = 0
        super().__init__(url, respond)

    def script(self, respond):
        with self._lock:
            self._respond = respond
            self._requests = []

    def _poll_ms(self):
        if not self._due:
            return self.POLL_MS
        return max(0, min(self.POLL_MS, int((self._due[0][0] - time.monotonic()) * 1000)))

    def _turn(self, ready):
        while self._socket.poll(0):
            identity, command, tag, *data = self._socket.recv_multipart()
            request = Request(command.decode(errors="replace"), tag, data)
            request.arrived = time.monotonic()
            respond = self._record(request)
            for delay, reply_frames in respond(request):
                self._sequence += 1
                heapq.heappush(self._due, (request.arrived + delay, self._sequence, identity,
                                           reply_frames))
        now = time.monotonic()
        while self._due and self._due[0][0] <= now:
            _, _, identity, reply_frames = heapq.heappop(self._due)
            self._socket.send_multipart([identity, *reply_frames])


def descriptor_limit(nofile):
    """A launcher (Processes.server) that sets the soft and hard descriptor limits both to
    nofile: prlimit sets them and then runs the server in its own place, under its pid."""
    return ["prlimit", f"--nofile={nofile}:{nofile}"]


# ---------------------------------------------------------------------------
# Records for build/quarnd and the answers they give


def record_value_line(record):
    """The line an answer shows for a records-file entry once its value is decrypted."""
    if record["type"] in ("zorvel", 0):
        return b"zorvel-id: " + record["value"].lower().encode() + b"\n"
    return b"address: " + record["value"].removesuffix(".vesk").encode() + b".vesk\n"


def lists_records(answer, name, records):
    """Whether answer is a full answer for name showing every one of records."""
    heads = [b"; entry %d for %s\n" % (i, name) for i in range(len(records))]
    return (answer.count(b"; entry ") == len(records) and all(h in answer for h in heads)
            and all(record_value_line(r) in answer for r in records)
            and answer.endswith(b"\n\n"))


# ---------------------------------------------------------------------------
# Many connections read at once


def read_all(sockets, timeout):
    """Reads every socket until its peer closes; returns for each the bytes received, or
    None for one still open after timeout. A reset ends a socket like a close."""
    import selectors
    received = {sock: bytearray() for sock in sockets}
    ended = {}
    selector = selectors.DefaultSelector()
    for sock in sockets:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    try:
        while len(ended) < len(sockets) and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.2):
                sock = key.fileobj
                try:
                    chunk = sock.recv(65536)
                except (ConnectionResetError, BlockingIOError) as error:
                    if isinstance(error, BlockingIOError):
                        continue
                    chunk = b""
                if chunk:
                    received[sock] += chunk
                    continue
                ended[sock] = bytes(received[sock])
                selector.unregister(sock)
    finally:
        selector.close()
    return [ended.get(sock) for sock in sockets]
