"""Child processes of the process tests: the server and the record daemon with their
output collected, each stopped by its pid; a set of them stopped together, failing on any
sanitizer report; and a scripted daemon with a server linked to it."""

import contextlib
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time
from collections import namedtuple
from pathlib import Path

from locations import binary, free_port, short_dir
from scripted_daemon import RouterDaemon
from waits import QUERY_TIMEOUT, START_TIMEOUT, STOP_TIMEOUT, wait_until

SANITIZER_MARKERS = (b"ERROR: AddressSanitizer", b"WARNING: ThreadSanitizer", b"runtime error:",
                     b"ERROR: LeakSanitizer")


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

    def __init__(self, argv, cwd=None, hold_stdout=False, env=None, pass_fds=()):
        """hold_stdout: standard output is a pipe that nobody reads until
        stdout.release(). env: variables added to this process's environment for the
        child. pass_fds: descriptors the child keeps."""
        self.argv = [str(a) for a in argv]
        self.proc = subprocess.Popen(
            self.argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env={**os.environ, **env} if env else None,
            pass_fds=pass_fds)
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


def listening_socket(host="127.0.0.1", backlog=4096):
    """A listening TCP socket on a free port of host, as a socket unit makes it; "::"
    gives one dual-stack socket for IPv4 and IPv6, as ListenStream=PORT does. A port on
    every address is sought below the ephemeral range: on a busy machine every port in it
    may be in use on some address (client sockets, TIME_WAIT), which a wildcard bind
    may not share."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    wildcard = host in ("::", "0.0.0.0")
    for attempt in range(100):
        sock = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        try:
            sock.bind((host, random.randrange(20000, 32768) if wildcard else 0))
        except OSError:
            sock.close()
            if not wildcard or attempt == 99:
                raise
            continue
        sock.listen(backlog)
        return sock


def socket_activated(sock, argv):
    """argv started with sock passed to it as a service manager passes a socket; the
    argv of a Process, which must keep sock.fileno() (pass_fds)."""
    return [str(a) for a in
            (sys.executable, Path(__file__).with_name("socket_launch.py"), sock.fileno(), *argv)]


def port_accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1.0):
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
