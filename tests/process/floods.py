"""Clients that flood the server from one loopback address, as an attacker would: a set
of connections kept open, each reopened as soon as the server ends it, silent or asking
one query each; and what the kernel shows of the server's side of its connections."""

import multiprocessing
import select
import selectors
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field

from tcp_sockets import sockets_on
from waits import STOP_TIMEOUT, wait_until


@dataclass
class Ended:
    """One flood connection that the server ended."""

    name: bytes  # the name it asked for, or None for a silent one
    received: bytes = b""
    started: float = field(default_factory=time.monotonic)
    seconds: float = 0.0  # from its connect to the server's close


class Flood:
    """Keeps `count` connections from `source` to the server on `port` in a thread of its
    own, reopening each one that the server ends, until stop() or `lifetime` seconds.
    With a `query` prefix, each connection asks for PREFIX-N (N counts the connections
    made) and reads until the server closes; without, it sends nothing. Every end is
    recorded in `ended`."""

    def __init__(self, port, source, count, query=None, lifetime=120.0):
        self.port, self.source, self.count, self.query = port, source, count, query
        self.ended = []
        self.made = 0
        self.left_open = 0  # still open when stop() gave up waiting
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._drained = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._drain_deadline = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def ends(self):
        with self._lock:
            return len(self.ended)

    def stop(self, drain=0.0):
        """Stops reopening; waits up to drain seconds for the server to end the open ones,
        then closes the rest."""
        self._drain_deadline = time.monotonic() + drain
        self._stopping.set()
        self._thread.join(timeout=drain + STOP_TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _open(self, selector, live):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.bind((self.source, 0))
        sock.connect_ex(("127.0.0.1", self.port))
        name = b"%s-%d" % (self.query, self.made) if self.query else None
        self.made += 1
        live[sock] = Ended(name)
        selector.register(sock, selectors.EVENT_WRITE if self.query else selectors.EVENT_READ)

    def _end(self, selector, live, sock):
        selector.unregister(sock)
        sock.close()
        end = live.pop(sock)
        end.seconds = time.monotonic() - end.started
        with self._lock:
            self.ended.append(end)

    def _run(self):
        selector = selectors.DefaultSelector()
        live = {}
        try:
            while time.monotonic() < self._deadline:
                stopping = self._stopping.is_set()
                if stopping and (not live or time.monotonic() > self._drain_deadline):
                    break
                while not stopping and len(live) < self.count:
                    self._open(selector, live)
                for key, events in selector.select(timeout=0.05):
                    self._ready(selector, live, key.fileobj, events)
        finally:
            with self._lock:
                self.left_open = len(live)
            for sock in live:
                sock.close()
            selector.close()

    def _ready(self, selector, live, sock, events):
        if events & selectors.EVENT_WRITE:  # connected, or failed to
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                return self._end(selector, live, sock)
            sock.send(live[sock].name + b"\r\n")
            selector.modify(sock, selectors.EVENT_READ)
            return
        try:
            chunk = sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:  # a reset ends it like a close
            chunk = b""
        if chunk:
            live[sock].received += chunk
        else:
            self._end(selector, live, sock)


def silent_flood(port, size):
    """size connections to port that send nothing, made without waiting for the server
    (each may wait in its backlog)."""
    flood = []
    for _ in range(size):
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        client.setblocking(False)
        client.connect_ex(("127.0.0.1", port))
        flood.append(client)
    return flood


OUT_OF_DESCRIPTORS = b"failed: too many open files\n"


def flood_until_out_of_descriptors(server, port, size, timeout):
    """size silent connections to port until the server says its accepts ran out of
    descriptors; closed again on the way out, whatever happens."""
    flood = silent_flood(port, size)
    try:
        wait_until(lambda: OUT_OF_DESCRIPTORS in server.stderr.bytes(), timeout, "the report")
        assert server.alive(), server.stderr.text()
    finally:
        for client in flood:
            client.close()


def server_side(server_port, client):
    """(TCP state, bytes the server has not read) of the server's socket of the
    connection client; None once it has left the tables (closed, or reset by the client)."""
    queues = sockets_on(server_port).get("%s:%d" % client.getsockname())
    return queues and (queues.state, queues.unread)


def server_has_read(server_port, client):
    """Whether the server has read every byte client sent: the kernel counts a client's
    end of stream (CLOSE-WAIT) as one more byte until the server reads the end too."""
    state, unread = server_side(server_port, client) or ("", 1)
    return unread == 0 or (state == "CLOSE-WAIT" and unread == 1)


def server_unread(server_port):
    """Bytes that clients sent and the server has not read, all its connections together."""
    return sum(queues.unread for queues in sockets_on(server_port).values())


class Churn:
    """Connections from each of `sources` to the server on `port`, `count` per source
    kept open and silent, each reopened the moment the server ends it, as fast as one
    process per source can: the churn that a server evicting for room faces when the
    evicted come back at once. Each process stops by itself after `lifetime` seconds,
    or at stop(); ends() counts the connections the server ended, all sources together."""

    def __init__(self, port, sources, count, lifetime=60.0):
        context = multiprocessing.get_context("fork")
        self._ended = context.Value("q", 0)
        self._stop = context.Event()
        self._workers = [context.Process(target=_churn, daemon=True,
                                         args=(port, source, count, lifetime, self._stop,
                                               self._ended))
                         for source in sources]
        for worker in self._workers:
            worker.start()

    def ends(self):
        return self._ended.value

    def stop(self):
        self._stop.set()
        for worker in self._workers:
            worker.join(timeout=STOP_TIMEOUT)
            if worker.is_alive():
                worker.kill()
                worker.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _churn(port, source, count, lifetime, stop, ended):
    poller = select.epoll()
    live = {}

    def reopen():
        """One more connection; False when the system has none to give now (no port or
        descriptor free): the next round tries again."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setblocking(False)
            sock.bind((source, 0))
            sock.connect_ex(("127.0.0.1", port))
        except OSError:
            sock.close()
            return False
        live[sock.fileno()] = sock
        poller.register(sock, select.EPOLLIN | select.EPOLLRDHUP)
        return True

    deadline = time.monotonic() + lifetime
    try:
        while not stop.is_set() and time.monotonic() < deadline:
            while len(live) < count and reopen():
                pass
            events = poller.poll(0.05)
            for fd, _ in events:
                sock = live.pop(fd)
                poller.unregister(fd)
                sock.close()
                reopen()
            if events:
                with ended.get_lock():
                    ended.value += len(events)
    finally:
        for sock in live.values():
            sock.close()
        poller.close()


def closed_by_peer(sock):
    """Whether the server has closed sock; it sends nothing on a connection it keeps."""
    sock.settimeout(0)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
