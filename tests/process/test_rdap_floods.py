"""The floods port 43 survives, over RDAP, under a server limited to 300 descriptors:
idle, slow-header and querying connections, from one address and from many. RDAP
connections are counted by admission with port 43's, so each flood is shed within the
connection cap the limit leaves, and another address keeps its answers."""

import http.client
import resource
import time

import pytest

from fault_support import Peaks, allow_descriptors, descriptor_limit, usage
from floods import flood_until_out_of_descriptors
from locations import free_port
from processes import port_accepts, wait_alive
from rdap_floods import IDLE, QUERYING, SLOW_HEADER, RdapFlood
from scripted_daemon import no_results
from waits import QUERY_TIMEOUT, slowness, wait_until

LIMIT = 300  # descriptors of the server under test
ONE = ("127.0.0.1",)
MANY = tuple(f"127.0.1.{i}" for i in range(1, 41))
OTHER = "127.0.0.2"
ASKED = 20  # requests of the other address
KEPT_ALIVE = 4  # on one connection, as a client that keeps its connection does
WINDOW = 2.0 * slowness()  # seconds they all have, together


def answered_within(port, source, count, window):
    """How many of count lookups from source, KEPT_ALIVE on a connection, one after
    another, are answered (a domain object or its 404) before window seconds have passed
    since the first began."""
    deadline = time.monotonic() + window
    answered = 0
    connection = None
    for i in range(count):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        if i % KEPT_ALIVE == 0:
            if connection is not None:
                connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=left,
                                                    source_address=(source, 0))
        connection.timeout = left
        try:
            connection.request("GET", f"/domain/other{i}.vesk")
            response = connection.getresponse()
            response.read()
            answered += response.status in (200, 404)
        except OSError:
            connection.close()
    if connection is not None:
        connection.close()
    return answered


@pytest.fixture
def limited_rdap(procs, daemon):
    """A server with an RDAP listener, both limited to LIMIT descriptors: (server, port)."""
    daemon.script(no_results)
    port = free_port()
    server = procs.server(daemon, extra=["-R", f"127.0.0.1:{port}"],
                          launcher=descriptor_limit(LIMIT))
    wait_alive(server, lambda: port_accepts(port), "the RDAP port")
    return server, port


# kind, sources, connections, and the other address's answers during the flood. A
# querying flood has a request under way on nearly every connection at every moment: none
# of them may be given up, so a newcomer at the cap finds no room but by chance, and the
# bound it keeps is the cap itself, given back as soon as the flood ends.
FLOODS = [
    pytest.param(IDLE, ONE, 400, ASKED, id="idle-one-address"),
    pytest.param(IDLE, MANY, 400, ASKED, id="idle-many-addresses"),
    pytest.param(SLOW_HEADER, ONE, 400, ASKED, id="slow-header-one-address"),
    pytest.param(SLOW_HEADER, MANY, 400, ASKED, id="slow-header-many-addresses"),
    pytest.param(QUERYING, ONE, 200, 0, id="querying-one-address"),
    pytest.param(QUERYING, MANY, 200, 0, id="querying-many-addresses"),
]


@pytest.mark.parametrize("kind, sources, count, during", FLOODS)
def test_a_flood_keeps_its_bounds(limited_rdap, kind, sources, count, during):
    """Past the connection cap the flood gives up its own connections (shed, logged), not
    another address's: of its ASKED requests at least `during` are answered within
    WINDOW while the flood goes on, and all of them once it has ended; the server's
    descriptors stay under its limit; a querying flood is served meanwhile."""
    server, port = limited_rdap
    allow_descriptors(count + 200)
    shed_of = f"shed {sources[0].rsplit('.', 1)[0]}.".encode()
    with Peaks(server.pid) as peaks, RdapFlood(port, kind, count, sources) as flood:
        wait_alive(server, lambda: shed_of in server.stderr.bytes() or
                   usage(server.pid).fds >= LIMIT - 10, "the flood to fill the server",
                   timeout=QUERY_TIMEOUT)
        answered = answered_within(port, OTHER, ASKED, WINDOW)
        if kind == QUERYING:
            wait_until(lambda: flood.answers > 0, QUERY_TIMEOUT, "the flood's own answers")
    assert answered >= during, server.stderr.text()[-2000:]
    assert shed_of in server.stderr.bytes(), server.stderr.text()[-2000:]
    assert peaks.peak.fds < LIMIT, peaks.peak
    wait_until(lambda: answered_within(port, OTHER, ASKED, WINDOW) == ASKED, QUERY_TIMEOUT,
               "every answer once the flood has ended")
    assert server.alive(), server.stderr.text()
    assert b"too many open files" not in server.stderr.bytes(), server.stderr.text()[-2000:]


def test_descriptors_running_out_under_rdap_are_reported(limited_rdap):
    """The limit lowered under the running server, below what its connection cap was made
    for: RDAP's accepts run out of descriptors and say so, as port 43's do, and serving
    goes on once the flood ends."""
    server, port = limited_rdap
    allow_descriptors(LIMIT + 200)
    resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (64, LIMIT))
    flood_until_out_of_descriptors(server, port, LIMIT, QUERY_TIMEOUT)
    wait_until(lambda: answered_within(port, OTHER, 1, WINDOW) == 1, QUERY_TIMEOUT,
               "an answer after the flood")
