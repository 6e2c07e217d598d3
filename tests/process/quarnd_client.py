"""A client of the daemon quarnd over its ROUTER socket: a DEALER, plain or CURVE, that
sends requests and checks their replies' envelope; every call has a deadline."""

import json

import pytest
import zmq
from zmq.utils.monitor import recv_monitor_message

from record_encryption import name_hash
from waits import QUERY_TIMEOUT

REPLY_TIMEOUT = QUERY_TIMEOUT  # seconds for one reply
SEND_TIMEOUT = QUERY_TIMEOUT  # seconds for a request to find a link to queue on

# The monitor events that end a handshake, one way or the other.
HANDSHAKE_ENDS = (zmq.EVENT_HANDSHAKE_SUCCEEDED | zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL
                  | zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL | zmq.EVENT_HANDSHAKE_FAILED_AUTH)


class Client:
    """A DEALER on the daemon; optionally a CURVE client of the given server key, and
    optionally watching how its handshakes end. No call on it blocks without a deadline."""

    def __init__(self, context, endpoint, server_key_hex=None, watch_handshake=False,
                 options=None):
        self.socket = context.socket(zmq.DEALER)
        self.socket.linger = 0
        self.monitor = None
        try:
            for option, value in (options or {}).items():  # socket options, set before connecting
                self.socket.setsockopt(option, value)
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
