"""Helpers for the quarnd process tests: starting the daemon, talking to it as a DEALER,
and reading its record values back the way a client that knows the name does."""

import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest
import zmq
from zmq.utils.monitor import recv_monitor_message
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt
from nacl.exceptions import CryptoError

START_TIMEOUT = 10.0  # seconds for the daemon to report that it listens
STOP_TIMEOUT = 10.0  # seconds for it to exit after a signal
REPLY_TIMEOUT = 5.0  # seconds for one reply
SEND_TIMEOUT = 5.0  # seconds for a request to find a link to queue on

# The monitor events that end a handshake, one way or the other.
HANDSHAKE_ENDS = (zmq.EVENT_HANDSHAKE_SUCCEEDED | zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL
                  | zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL | zmq.EVENT_HANDSHAKE_FAILED_AUTH)

B32Z_ALPHABET = "ybndrfg8ejkmcpqxot1uwisza345h769"


def build_dir():
    env = os.environ.get("QUARN_BUILD_DIR")
    return Path(env) if env else Path(__file__).resolve().parents[2] / "build"


def source_dir():
    env = os.environ.get("QUARN_SOURCE_DIR")
    return Path(env) if env else Path(__file__).resolve().parents[2]


def quarnd_binary():
    path = build_dir() / "quarnd"
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.fail(f"{path} is missing: build the project first")
    return path


def short_tmp_dir():
    """A fresh directory under /tmp: ipc socket paths must stay short."""
    return Path(tempfile.mkdtemp(prefix="quarnd-", dir="/tmp"))


def remove_dir(path):
    shutil.rmtree(path, ignore_errors=True)


# ---------------------------------------------------------------------------
# Encodings and the name-derived encryption


def b32z_encode(data):
    bits = len(data) * 8
    chars = (bits + 4) // 5
    value = int.from_bytes(data, "big") << (chars * 5 - bits)
    return "".join(B32Z_ALPHABET[(value >> (5 * (chars - 1 - i))) & 31] for i in range(chars))


def b32z_decode(text, size):
    value = 0
    for c in text:
        value = (value << 5) | B32Z_ALPHABET.index(c)
    return (value >> (len(text) * 5 - size * 8)).to_bytes(size, "big")


def name_hash(name):
    return hashlib.blake2b(name.encode(), digest_size=32).digest()


def decrypt(name, encrypted_value, nonce):
    """The plaintext of a record value, or None when the name's key does not open it."""
    key = hashlib.blake2b(name.encode(), digest_size=32, key=name_hash(name)).digest()
    try:
        return crypto_aead_xchacha20poly1305_ietf_decrypt(
            bytes.fromhex(encrypted_value), None, bytes.fromhex(nonce), key)
    except CryptoError:
        return None


def plaintext_of(record):
    """The bytes a records-file entry stands for."""
    if record["type"] in ("zorvel", 0):
        return bytes.fromhex(record["value"])
    return b32z_decode(record["value"].removesuffix(".vesk"), 32)


def type_number(record):
    return {"zorvel": 0, "vesknet": 2}.get(record["type"], record["type"])


def write_records(directory, records, name="records.json"):
    path = Path(directory) / name
    path.write_text(records if isinstance(records, str) else json.dumps(records))
    return path


# ---------------------------------------------------------------------------
# The daemon process


class Quarnd:
    """One quarnd process. Its output is read by threads, so a verbose daemon never
    blocks on a full pipe; it is stopped by its own pid only."""

    def __init__(self, records, listen, *options):
        self.proc = subprocess.Popen(
            [str(quarnd_binary()), "--listen", listen, "--records", str(records), *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout_lines = queue.Queue()
        self.stdout_seen = []
        self.stderr_text = []
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines.put),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_text.append),
                             daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _read(stream, sink):
        for line in iter(stream.readline, b""):
            sink(line.decode(errors="replace"))
        stream.close()

    def next_line(self, timeout=START_TIMEOUT):
        """The next stdout line; None when none came in time."""
        try:
            line = self.stdout_lines.get(timeout=timeout)
        except queue.Empty:
            return None
        self.stdout_seen.append(line)
        return line

    def wait_listening(self):
        """Reads the start-up lines; returns the bound URL and the public key (or None)."""
        deadline = time.monotonic() + START_TIMEOUT
        public_key = None
        while time.monotonic() < deadline:
            line = self.next_line(timeout=max(0.0, deadline - time.monotonic()))
            if line is None:
                break
            if line.startswith("public key: "):
                public_key = line.split(": ", 1)[1].strip()
            if line.startswith("listening on "):
                return line.split(" on ", 1)[1].strip(), public_key
        self.close()
        pytest.fail(f"quarnd did not start: {self.stderr()}")

    def stderr(self):
        return "".join(self.stderr_text)

    def wait_exit(self, timeout=STOP_TIMEOUT):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.close()
            pytest.fail("quarnd did not exit in time")
        for reader in self._readers:
            reader.join(timeout=timeout)
        return code

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.wait_exit()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STOP_TIMEOUT)


def started(records, listen, *options):
    daemon = Quarnd(records, listen, *options)
    url, public_key = daemon.wait_listening()
    return daemon, url, public_key


# ---------------------------------------------------------------------------
# A client


class Client:
    """A DEALER on the daemon; optionally a CURVE client of the given server key, and
    optionally watching how its handshakes end. No call on it blocks without a deadline."""

    def __init__(self, context, endpoint, server_key_hex=None, watch_handshake=False):
        self.socket = context.socket(zmq.DEALER)
        self.socket.linger = 0
        self.monitor = None
        try:
            if server_key_hex is not None:
                public, secret = zmq.curve_keypair()
                self.socket.curve_publickey = public
                self.socket.curve_secretkey = secret
                self.socket.curve_serverkey = bytes.fromhex(server_key_hex)
            if watch_handshake:
                # Set before connecting, so that the first handshake is seen.
                self.monitor = self.socket.get_monitor_socket(HANDSHAKE_ENDS)
                self.monitor.linger = 0
            self.socket.connect(endpoint)
        except BaseException:
            self.close()
            raise
        self._tags = 0

    def send(self, *frames):
        """Queues one message; fails the test when no link took it in time."""
        if not self.offer(*frames, timeout=SEND_TIMEOUT):
            pytest.fail(f"no link to the daemon took a message within {SEND_TIMEOUT} s")

    def offer(self, *frames, timeout=0.0):
        """Queues one message if a link takes it in time; returns whether one did. A
        DEALER's send waits for a link, and libzmq gives a link up for good once the peer
        refused its handshake: so this waits by poll, with a deadline, and never in send."""
        if not self.socket.poll(int(timeout * 1000), zmq.POLLOUT):
            return False
        try:
            self.socket.send_multipart(
                [f if isinstance(f, bytes) else f.encode() for f in frames], zmq.NOBLOCK)
        except zmq.Again:
            return False
        return True

    def receive(self, timeout=REPLY_TIMEOUT):
        """The next reply's frames, or None when none came in time."""
        if not self.socket.poll(int(timeout * 1000)):
            return None
        return self.socket.recv_multipart(zmq.NOBLOCK)

    def handshake_end(self, timeout=REPLY_TIMEOUT):
        """(event, value) of the next handshake to end, or None when none ended in time."""
        if not self.monitor.poll(int(timeout * 1000)):
            return None
        event = recv_monitor_message(self.monitor, zmq.NOBLOCK)
        return event["event"], event["value"]

    def request(self, command, body):
        """Sends one request and returns (status, body) of its reply; checks the envelope."""
        self._tags += 1
        tag = f"{self._tags:015d}"
        self.send(command, tag, body if isinstance(body, (bytes, str)) else json.dumps(body))
        reply = self.receive()
        assert reply is not None, f"no reply to {command}"
        assert len(reply) == 4 and reply[0] == b"REPLY" and reply[1] == tag.encode(), reply
        return reply[2].decode(), reply[3]

    def call(self, command, body):
        """A request that must succeed: its parsed JSON body."""
        status, reply = self.request(command, body)
        assert status == "200", (status, reply)
        return json.loads(reply)

    def resolve(self, name, type_):
        return self.call("rpc.vns_resolve", {"name_hash": name_hash(name).hex(), "type": type_})

    def close(self):
        if self.monitor is not None:
            self.socket.disable_monitor()
            self.monitor.close()
        self.socket.close()
