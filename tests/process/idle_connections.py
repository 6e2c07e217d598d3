#!/usr/bin/env python3
"""Holds N idle TCP connections on loopback, as other work on a shared machine may, so
that the suite can be run beside it: the connections' local ports are taken on addresses
other than 127.0.0.1 (the listener on one, the clients on another), which is what a port
probe of the wrong address misses.

    python3 tests/process/idle_connections.py --count 17000 [--seconds 3600]

It prints `holding N idle connections` once they are all open, then sends nothing and
ends by itself after --seconds, or at once on SIGINT or SIGTERM. Only loopback addresses
are used; the count is bounded by the ephemeral port range."""

import argparse
import os
import resource
import select
import signal
import socket
import sys
import threading

MAX_COUNT = 25000  # below the default ephemeral port range (32768 to 60999)
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)  # Linux 4.2


def descriptors():
    """The soft descriptor limit, raised to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def hold(count, listen_host, client_host):
    """Opens count connections from client_host to a listener on listen_host; returns the
    sockets (both ends)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((listen_host, 0))
    listener.listen(1024)
    held = [listener]
    for _ in range(count):
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # The port is picked at connect, over the whole ephemeral range and past the
        # TIME_WAIT of an earlier run, not by bind, which takes only ports free for good.
        client.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        client.bind((client_host, 0))
        client.connect(listener.getsockname())
        server_side, _ = listener.accept()
        held += [client, server_side]
    return held


def holder(count, args, ready, parent_gone):
    """A child process: holds its share until the parent closes its pipe or time is up."""
    try:
        held = hold(count, args.listen_host, args.client_host)
        os.write(ready, b"1")
        select.select([parent_gone], [], [], args.seconds)
        for sock in held:
            sock.close()
    except BaseException as error:  # never back into the parent's code
        print(f"holder: {error}", file=sys.stderr, flush=True)
        os._exit(1)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=17000)
    parser.add_argument("--seconds", type=float, default=3600.0)
    parser.add_argument("--listen-host", default="127.0.0.2")
    parser.add_argument("--client-host", default="127.0.0.3")
    args = parser.parse_args()
    if not 0 < args.count <= MAX_COUNT:
        parser.error(f"--count must be 1 to {MAX_COUNT}")
    for host in (args.listen_host, args.client_host):
        if not host.startswith("127."):
            parser.error(f"{host} is not a loopback address")
    # One process holds as many as its descriptor limit allows (two a connection).
    share = max(1, (descriptors() - 64) // 2)
    shares = [min(share, args.count - i) for i in range(0, args.count, share)]
    ready_read, ready_write = os.pipe()
    gone_read, gone_write = os.pipe()
    children = []
    for count in shares:
        pid = os.fork()
        if pid == 0:
            os.close(ready_read)
            os.close(gone_write)
            holder(count, args, ready_write, gone_read)
        children.append(pid)
    os.close(ready_write)
    os.close(gone_read)
    done = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: done.set())
    started = 0
    while started < len(children):
        if not os.read(ready_read, 1):
            break  # a child ended before holding its share
        started += 1
    status = 0
    if started == len(children):
        print(f"holding {args.count} idle connections", flush=True)
        done.wait(args.seconds)
    else:
        print("a holder failed", file=sys.stderr)
        status = 1
    os.close(gone_write)  # the children end on it
    for pid in children:
        os.waitpid(pid, 0)
    return status


if __name__ == "__main__":
    sys.exit(main())
