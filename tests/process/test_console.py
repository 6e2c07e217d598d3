"""Console output: a standard output that nobody reads stalls no query, and what is
dropped meanwhile is counted once output flows again."""

import fcntl
import os
import re
import subprocess

import pytest

from fault_support import Peaks, ask_all
from locations import binary
from scripted_daemon import no_results
from server_texts import NO_RESULTS
from waits import QUERY_TIMEOUT, START_TIMEOUT, slowness, wait_until
from whois_client import query

DROPPED = re.compile(rb"^\((\d+) log lines dropped: output was blocked\)$", re.MULTILINE)


# With -v the messaging library logs every request from its I/O thread as well.
@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_stdout_nobody_reads_stalls_no_query(procs, daemon, verbose):
    daemon.script(no_results)
    server = procs.server(daemon, hold_stdout=True, extra=["-v"] if verbose else [])
    # Each name logs as 1 KiB of escapes, its cut: 1,500 of them are more than a pipe and
    # the server's queue of 1 MiB hold.
    names = [b"\x01" * 2000 + b"%d" % i for i in range(1500)]
    with Peaks(server.pid) as peaks:
        for first in range(0, len(names), 100):
            batch = names[first:first + 100]
            answers = ask_all(server.port, [n + b"\r\n" for n in batch],
                              QUERY_TIMEOUT * slowness())
            assert answers == [NO_RESULTS + n for n in batch]
    assert peaks.peak.rss_kib - peaks.start.rss_kib < 64 * 1024 * slowness()

    server.stdout.release()
    wait_until(lambda: DROPPED.search(server.stdout.bytes()), QUERY_TIMEOUT, "the dropped count")
    assert query(server.port, b"after\r\n") == NO_RESULTS + b"after"
    server.wait_stdout(b"lookup name : after\n")

    log = server.stdout.bytes()
    # The start-up lines came out before serving began; the library's lines come from its
    # own thread, started before them, so they may come before or between.
    start = log.index(b"looking up 127.0.0.1... \n")
    before = log[:start].splitlines()
    assert not before or verbose and all(line.startswith(b"debug quarnmq/") for line in before)
    assert log.index(b"\nbind to 127.0.0.1 on ") < log.index(b"lookup name : ")
    lookups = log.count(b"lookup name : \\x01")
    dropped = sum(int(count) for count in DROPPED.findall(log))
    library = len(re.findall(rb"^debug quarnmq/", log, re.MULTILINE))
    assert lookups > 0 and dropped > 0
    if verbose:
        assert library > 0 and lookups + library + dropped >= len(names)
    else:
        assert lookups + dropped == len(names)
    # Whole lines only, and the count before the lines that came after the gap.
    assert log.index(b"lookup name : after") > DROPPED.search(log).start()
    whole = re.compile(rb"lookup name : (\\x01){256}\.\.\. \(200[1-4] bytes\)")
    assert all(whole.fullmatch(line)
               for line in log.split(b"\n") if line.startswith(b"lookup name : \\x01"))


@pytest.mark.parametrize("args, status", [(["-h"], 0),
                                          (["-r", "ipc:///nowhere", "-H", "no-such-host.invalid"], 1)],
                         ids=["help", "unresolvable"])
def test_exit_with_a_full_stdout_does_not_hang(args, status):
    """The lines that cannot be written are given up after a bounded wait."""
    read_end, write_end = os.pipe()
    try:
        flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            while True:
                os.write(write_end, b"x" * 65536)
        except BlockingIOError:
            pass
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags)  # the server gets a blocking, full pipe
        done = subprocess.run([binary("quarn-whois"), *args], stdin=subprocess.DEVNULL,
                              stdout=write_end, stderr=subprocess.PIPE,
                              timeout=START_TIMEOUT * slowness() + 30)
        assert done.returncode == status, done.stderr
    finally:
        os.close(read_end)
        os.close(write_end)
