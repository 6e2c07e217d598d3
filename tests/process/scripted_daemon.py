"""A daemon on the messaging link whose replies each test scripts: a ROUTER socket served
by one thread, every request recorded, replies held back and released on demand."""

import json
import threading
import time

import zmq
from zmq.utils.monitor import recv_monitor_message

from record_encryption import encrypt, js
from waits import QUERY_TIMEOUT, STOP_TIMEOUT, wait_until


class Request:
    """One request as the daemon received it."""

    def __init__(self, command, tag, data):
        self.command = command
        self.tag = tag
        self.data = data  # the request's data parts, as bytes
        self.raw = data[0] if data else None
        try:
            self.body = json.loads(self.raw) if self.raw is not None else None
        except ValueError:
            self.body = None

    def __repr__(self):
        return f"Request({self.command!r}, {self.raw!r})"


def _frame(part):
    return part.encode() if isinstance(part, str) else part


class RouterDaemon:
    """A ROUTER socket bound on the daemon link, served by one thread that also counts
    the peers that completed the handshake. Every request is recorded.

    respond is the reply script, its form the subclass's. A subclass sets up its own
    state before calling __init__ (the thread starts there) and defines _turn(ready),
    one round of the serving loop after a poll that found the sockets in ready readable;
    _poll_ms() may shorten the poll.
    """

    POLL_MS = 20
    LIFETIME = 900.0  # the serving loop ends by itself after this many seconds
    # No bound on the replies queued for a peer: at the default of 1,000 the ROUTER drops
    # replies released in a burst to a server that reads them a little late.
    SOCKET_OPTIONS = {zmq.LINGER: 0, zmq.SNDHWM: 0}

    def __init__(self, url, respond):
        self.url = url
        self._respond = respond
        self._requests = []
        self._lock = threading.Lock()
        self._connections = 0
        self._stop = threading.Event()
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.ROUTER)
        for option, value in self.SOCKET_OPTIONS.items():
            self._socket.setsockopt(option, value)
        self._socket.bind(url)
        if url.endswith(":*"):  # a port the socket picked: the URL a server connects to
            self.url = self._socket.getsockopt_string(zmq.LAST_ENDPOINT)
        self._monitor = self._socket.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def connections(self):
        """Peers that have completed the handshake so far."""
        with self._lock:
            return self._connections

    def of(self, command):
        return [r for r in self.requests if r.command == command]

    def _record(self, request):
        """Records request; returns the reply script in force for it."""
        with self._lock:
            self._requests.append(request)
            return self._respond

    def _poll_ms(self):
        return self.POLL_MS

    def _serve(self):
        deadline = time.monotonic() + self.LIFETIME
        poller = zmq.Poller()
        poller.register(self._socket, zmq.POLLIN)
        poller.register(self._monitor, zmq.POLLIN)
        while not self._stop.is_set() and time.monotonic() < deadline:
            ready = dict(poller.poll(self._poll_ms()))
            if ready.get(self._monitor):
                recv_monitor_message(self._monitor)
                with self._lock:
                    self._connections += 1
            self._turn(ready)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=STOP_TIMEOUT)
        self._socket.disable_monitor()
        self._monitor.close()
        self._socket.close()
        self._context.term()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()



class ScriptedDaemon(RouterDaemon):
    """A daemon whose replies each test scripts.

    `respond(command, body)` chooses the reply to each request: a list of reply
    parts (bytes or str) or None for no reply at all. While held, replies are queued
    until released, oldest first.
    """

    def __init__(self, url):
        self._holding = False
        self._held = []  # replies not sent yet, oldest first
        self._release = 0  # held replies the serving thread may send now
        super().__init__(url, lambda command, body: None)

    def wait_requests(self, count, timeout=QUERY_TIMEOUT):
        wait_until(lambda: len(self.requests) >= count, timeout, f"{count} daemon requests")
        return self.requests

    def script(self, respond):
        """Starts a new test case: new replies, no requests recorded, nothing held.
        Replies still held for the last case go out first, so that the server is not
        left waiting for them."""
        with self._lock:
            self._respond = respond
            self._requests = []
            self._holding = False
            self._release = len(self._held)

    def hold(self):
        with self._lock:
            self._holding = True

    def release(self, count):
        with self._lock:
            self._release += count

    def _turn(self, ready):
        if ready.get(self._socket):
            identity, *frames = self._socket.recv_multipart()
            command, tag, *data = frames + [b""] * (2 - len(frames))
            request = Request(command.decode(errors="replace"), tag, data)
            respond = self._record(request)
            parts = respond(request.command, request.body if request.body is not None
                            else request.raw)
            if parts is not None:
                with self._lock:
                    self._held.append([identity, b"REPLY", request.tag, *map(_frame, parts)])
        with self._lock:
            sendable = len(self._held)
            if self._holding:
                sendable = min(sendable, self._release)
                self._release -= sendable
            due, self._held = self._held[:sendable], self._held[sendable:]
        for frames in due:
            self._socket.send_multipart(frames)


def no_results(command, body):
    """A script: every request answered with no entries ("; no results for NAME")."""
    return ["200", "{}"]


def asked_hashes(daemon):
    """The name hashes of the names-to-owners requests the daemon was sent, in order."""
    return [r.body["entries"][0]["name_hash"] for r in daemon.of("rpc.vns_names_to_owners")]


def owners_then_resolves(owners, resolves):
    """A reply script: names-to-owners gets the parts owners; each resolve request gets
    resolves[its type] (None, or a type not listed: no reply)."""
    def respond(command, body):
        if command == "rpc.vns_names_to_owners":
            return owners
        return resolves.get(body.get("type")) if isinstance(body, dict) else None
    return respond


def resolved(name, plaintext, nonce=None):
    """A well-formed resolve reply carrying plaintext sealed for name."""
    value, nonce_hex = encrypt(name, plaintext, nonce)
    return ["200", js({"encrypted_value": value, "nonce": nonce_hex})]
