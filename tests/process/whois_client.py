"""The WHOIS client side of the process tests: connections to the server on 127.0.0.1,
reading an answer to the end, and one whole query."""

import fcntl
import socket
import struct
import termios
import time

from waits import QUERY_TIMEOUT, START_TIMEOUT, wait_until


def connect(port, timeout=QUERY_TIMEOUT, source=None):
    """A connection to the server on 127.0.0.1, from the loopback address source (any
    of 127.0.0.0/8) when given."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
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


def unacknowledged(sock):
    """Bytes sent on sock that the peer's kernel has not acknowledged yet; at 0, whatever
    the peer has not read waits in its receive queue."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def query(port, data, half_close=False, timeout=QUERY_TIMEOUT, source=None):
    """Sends data on a fresh connection and returns every byte of the answer."""
    with connect(port, timeout, source) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_to_eof(s, timeout)


def answers_with(port, data, expected, timeout=5.0):
    """Whether a query of data now gets exactly expected; a refused, reset or silent
    connection counts as no."""
    try:
        return query(port, data, timeout=timeout) == expected
    except (OSError, AssertionError):
        return False


def wait_linked(port, name):
    """Queries name until the server's daemon link is up (a failed request answers at once)."""
    wait_until(lambda: not query(port, name + b"\r\n").startswith(b"; cannot find info on"),
               START_TIMEOUT, "the daemon link")
