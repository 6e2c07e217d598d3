"""Helpers for the WHOIS server's process tests: launching the server and the
record daemon, a scripted daemon on the messaging link, WHOIS queries over TCP,
and the record encryption the daemon uses."""

import base64
import contextlib
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from collections import namedtuple
from pathlib import Path

import pytest
import zmq
from zmq.utils.monitor import recv_monitor_message
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt

START_TIMEOUT = 10.0  # seconds for a process to bind and report it
STOP_TIMEOUT = 5.0  # seconds between SIGTERM and SIGKILL
QUERY_TIMEOUT = 10.0  # seconds for one answer to arrive in full
SANITIZER_MARKERS = (b"ERROR: AddressSanitizer", b"WARNING: ThreadSanitizer", b"runtime error:",
                     b"ERROR: LeakSanitizer")


# ---------------------------------------------------------------------------
# Locations


def build_dir():
    """The build tree under test; a missing tree or binary fails the test."""
    env = os.environ.get("QUARN_BUILD_DIR")
    root = Path(env) if env else Path(__file__).resolve().parents[2] / "build"
    return root


def source_dir():
    env = os.environ.get("QUARN_SOURCE_DIR")
    return Path(env) if env else Path(__file__).resolve().parents[2]


def binary(name):
    path = build_dir() / name
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: build the project first (QUARN_BUILD_DIR={build_dir()})")
    return path


@contextlib.contextmanager
def short_dir():
    """A fresh directory under /tmp, short enough for ipc socket paths."""
    path = tempfile.mkdtemp(prefix="quarn-", dir="/tmp")
    try:
        yield Path(path)
    finally:
        shutil.rmtree(path, ignore_errors=True)


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# Record encryption, as the daemon stores values: XChaCha20-Poly1305 under a key
# derived from the name.


def name_hash(name):
    return hashlib.blake2b(name, digest_size=32).digest()


def record_key(name):
    return hashlib.blake2b(name, digest_size=32, key=name_hash(name)).digest()


def encrypt(name, plaintext, nonce=None):
    """(ciphertext hex, nonce hex) of plaintext, readable with name."""
    nonce = nonce if nonce is not None else os.urandom(24)
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, None, nonce, record_key(name))
    return sealed.hex(), nonce.hex()


def names_to_owners_body(name):
    """The exact request body the server sends for name."""
    b64 = base64.b64encode(name_hash(name)).decode()
    return ('{"entries":[{"name_hash":"%s","types":[2,0]}]}' % b64).encode()


def resolve_body(name, record_type):
    return ('{"name_hash":"%s","type":%d}' % (name_hash(name).hex(), record_type)).encode()


LOG_TEXT_LIMIT = 1024  # bytes of a name that its log line shows


def log_form(text):
    """text as the server's log shows it: printable UTF-8 as it is, a backslash doubled,
    C0 and C1 controls, DEL and bytes outside valid UTF-8 as \\xHH; cut after
    LOG_TEXT_LIMIT bytes with its full length."""
    shown, out, i = text[:LOG_TEXT_LIMIT], bytearray(), 0
    while i < len(shown):
        byte = shown[i]
        if byte == 0x5C:
            out += b"\\\\"
            i += 1
            continue
        if 0x20 <= byte < 0x7F:
            out.append(byte)
            i += 1
            continue
        length = 2 if 0xC2 <= byte <= 0xDF else 3 if 0xE0 <= byte <= 0xEF else \
            4 if 0xF0 <= byte <= 0xF4 else 0
        try:
            char = shown[i:i + length].decode("utf-8") if length else ""
        except UnicodeDecodeError:
            char = ""
        if char and not 0x80 <= ord(char) <= 0x9F:
            out += shown[i:i + length]
            i += length
        else:
            out += b"\\x%02x" % byte
            i += 1
    if len(text) > LOG_TEXT_LIMIT:
        out += b"... (%d bytes)" % len(text)
    return bytes(out)


ZBASE32 = "ybndrfg8ejkmcpqxot1uwisza345h769"


def zbase32(data):
    bits = int.from_bytes(data, "big") if data else 0
    nbits = 8 * len(data)
    pad = (-nbits) % 5
    bits <<= pad
    groups = (nbits + pad) // 5
    return "".join(ZBASE32[(bits >> (5 * (groups - 1 - i))) & 31] for i in range(groups))


def js(value):
    """Compact JSON text, members in the given order."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# ---------------------------------------------------------------------------
# WHOIS client side


def connect(port, timeout=QUERY_TIMEOUT):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_to_eof(sock, timeout=QUERY_TIMEOUT, allow_reset=False):
    """Everything the peer sends until it closes; fails if it stays open past timeout.
    With allow_reset, a reset ends the answer like a close."""
    deadline = time.monotonic() + timeout
    chunks = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            got = b"".join(chunks)
            raise AssertionError(f"connection still open after {timeout}s; got {got!r}")
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            if not allow_reset:
                raise
            chunk = b""
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def query(port, data, half_close=False, timeout=QUERY_TIMEOUT):
    """Sends data on a fresh connection and returns every byte of the answer."""
    with connect(port, timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_to_eof(s, timeout)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.01)


def wait_linked(port, name):
    """Queries name until the server's daemon link is up (a failed request answers at once)."""
    wait_until(lambda: not query(port, name + b"\r\n").startswith(b"; cannot find info on"), 10,
               "the daemon link")


# ---------------------------------------------------------------------------
# Child processes


class Output:
    """Collects one pipe of a child process in the background."""

    def __init__(self, pipe, held=False):
        """held: nothing is read from the pipe until release()."""
        self._pipe = pipe
        self._data = bytearray()
        self._lock = threading.Lock()
        self.held = held
        self._flowing = threading.Event()
        if not held:
            self._flowing.set()
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        self._flowing.wait()
        for chunk in iter(lambda: self._pipe.read1(65536), b""):
            with self._lock:
                self._data += chunk

    def release(self):
        self.held = False
        self._flowing.set()

    def bytes(self):
        with self._lock:
            return bytes(self._data)

    def text(self):
        return self.bytes().decode(errors="replace")

    def wait_for(self, needle, timeout, proc, start=0):
        """Waits until needle has been written past offset start; fails early if proc
        ends first."""
        deadline = time.monotonic() + timeout
        while needle not in self.bytes()[start:]:
            if proc.poll() is not None:
                self.join()
                if needle in self.bytes()[start:]:
                    return
                raise AssertionError(f"process ended ({proc.returncode}) before writing {needle!r}")
            if time.monotonic() > deadline:
                raise AssertionError(f"{needle!r} not written within {timeout}s")
            time.sleep(0.01)

    def join(self):
        self._thread.join(timeout=STOP_TIMEOUT)


class Process:
    """A child process with its output collected; stopped by its pid."""

    def __init__(self, argv, cwd=None, hold_stdout=False, env=None):
        """hold_stdout: standard output is a pipe that nobody reads until
        stdout.release(). env: variables added to this process's environment for the
        child."""
        self.argv = [str(a) for a in argv]
        self.proc = subprocess.Popen(
            self.argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env={**os.environ, **env} if env else None)
        self.pid = self.proc.pid
        self.stdout = Output(self.proc.stdout, held=hold_stdout)
        self.stderr = Output(self.proc.stderr)

    def alive(self):
        return self.proc.poll() is None

    def wait_stdout(self, needle, start=0, timeout=QUERY_TIMEOUT):
        """Waits for needle on standard output, written past offset start."""
        self.stdout.wait_for(needle, timeout, self.proc, start)

    def signal(self, signum):
        if self.alive():
            os.kill(self.pid, signum)

    def wait(self, timeout=STOP_TIMEOUT):
        """Exit status; fails if the process is still running after timeout."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.argv[0]} still running after {timeout}s") from None
        self.stdout.join()
        self.stderr.join()
        return status

    def stop(self):
        self.stdout.release()
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(timeout=STOP_TIMEOUT)
        self.stdout.join()
        self.stderr.join()
        self.proc.stdout.close()
        self.proc.stderr.close()


def port_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


class Server(Process):
    """build/quarn-whois listening on 127.0.0.1 (unless told otherwise)."""

    def __init__(self, rpc_url, port, host="127.0.0.1", extra=(), hold_stdout=False, env=None):
        self.port = port
        super().__init__([binary("quarn-whois"), "-r", rpc_url, "-H", host, "-P", port, *extra],
                         hold_stdout=hold_stdout, env=env)

    def wait_serving(self):
        if not self.stdout.held:
            self.stdout.wait_for(b"bind to ", START_TIMEOUT, self.proc)
        wait_until(lambda: port_accepts(self.port) or not self.alive(), START_TIMEOUT,
                   f"port {self.port} to accept")
        if not self.alive():
            raise AssertionError(f"server ended ({self.proc.returncode}): {self.stderr.text()}")


class Quarnd(Process):
    """build/quarnd serving a records file on an ipc socket."""

    def __init__(self, url, records_file, delay_ms=None):
        extra = ["--delay-ms", delay_ms] if delay_ms is not None else []
        super().__init__([binary("quarnd"), "--listen", url, "--records", records_file, *extra])
        self.url = url

    def wait_listening(self):
        self.stdout.wait_for(b"listening on", START_TIMEOUT, self.proc)


class Processes:
    """Starts processes and stops every one it started when closed."""

    def __init__(self):
        self._started = []

    def add(self, process):
        self._started.append(process)
        return process

    def server(self, daemon, port=None, extra=(), host="127.0.0.1", hold_stdout=False,
               env=None):
        """A serving server linked to daemon (a URL or a RouterDaemon, whose link is
        then up on return); a port picked here is picked again if another test took it."""
        ours = isinstance(daemon, RouterDaemon)
        url = daemon.url if ours else daemon
        for attempt in range(3):
            links = daemon.connections() if ours else 0
            chosen = port if port is not None else free_port()
            server = self.add(Server(url, chosen, host=host, extra=extra,
                                     hold_stdout=hold_stdout, env=env))
            try:
                server.wait_serving()
                break
            except AssertionError:
                taken = b"address already in use" in server.stderr.bytes()
                if port is not None or not taken or attempt == 2:
                    raise
        if ours:
            wait_until(lambda: daemon.connections() > links, START_TIMEOUT, "the daemon link")
        return server

    def quarnd(self, url, records_file, delay_ms=None):
        daemon = self.add(Quarnd(url, records_file, delay_ms))
        daemon.wait_listening()
        return daemon

    def close(self):
        """Stops every process; fails if a sanitizer reported on any of them."""
        reports = []
        for process in reversed(self._started):
            process.stop()
            reports += [f"{process.argv[0]}: {process.stderr.text()}"
                        for marker in SANITIZER_MARKERS if marker in process.stderr.bytes()]
        assert not reports, "\n".join(reports)


# ---------------------------------------------------------------------------
# A daemon whose replies each test scripts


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
    SOCKET_OPTIONS = {zmq.LINGER: 0}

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


Served = namedtuple("Served", "daemon server")


@contextlib.contextmanager
def linked_pair(make_daemon):
    """A daemon made by make_daemon(url) on an ipc socket of its own and a serving server
    linked to it, as a Served pair; both are stopped on leaving."""
    with short_dir() as path, make_daemon(f"ipc://{path}/daemon.sock") as daemon:
        started = Processes()
        try:
            yield Served(daemon, started.server(daemon))
        finally:
            started.close()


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

