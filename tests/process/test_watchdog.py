"""The service manager's watchdog, with the test standing in for the manager: WATCHDOG=1
comes at half the interval asked for while the event loop turns, stops while the process
is frozen and comes back when it runs again; without a watchdog asked for, none comes."""

import signal
import time

import pytest

from fault_support import stopped
from locations import free_port
from processes import Server
from scripted_daemon import ScriptedDaemon, no_results
from waits import START_TIMEOUT, slowness, wait_until

INTERVAL = 0.2  # seconds: the watchdog interval asked for; WATCHDOG=1 every 0.1 s


def watchdog_pings(notes, count, timeout):
    """Waits for count more WATCHDOG=1 messages; returns when each came."""
    times = []
    while len(times) < count:
        notes.wait_for(r"(^|\n)WATCHDOG=1($|\n)", timeout)
        times.append(time.monotonic())
    return times


def quiet_for(notes, seconds, wanted):
    """Whether no message matching wanted arrives in the next seconds (a bounded wait for a
    message that must not come)."""
    try:
        notes.wait_for(wanted, seconds)
    except AssertionError:
        return True
    return False


@pytest.fixture
def serving(procs, sock_dir):
    daemon = ScriptedDaemon(f"ipc://{sock_dir}/daemon.sock")
    daemon.script(no_results)
    yield lambda env: procs.add(Server(daemon.url, free_port(), env=env))
    daemon.close()


def test_watchdog_pings_while_the_loop_turns_and_stops_while_frozen(serving, notifications):
    server = serving({"NOTIFY_SOCKET": notifications.path,
                      "WATCHDOG_USEC": str(int(INTERVAL * 1e6))})
    notifications.wait_for(r"READY=1", START_TIMEOUT)
    times = watchdog_pings(notifications, 5, START_TIMEOUT)
    # Well within the interval asked for; the first pings may come late on a loaded machine,
    # but not all of them.
    assert min(b - a for a, b in zip(times, times[1:])) < INTERVAL
    server.signal(signal.SIGSTOP)
    try:
        wait_until(lambda: stopped(server.pid), START_TIMEOUT, "the server stopped")
        # What it sent before it stopped is read first.
        for _ in range(100):
            if quiet_for(notifications, 0.05, r""):
                break
        assert quiet_for(notifications, 5 * INTERVAL * slowness(), r"WATCHDOG=1"), \
            notifications.seen
    finally:
        server.signal(signal.SIGCONT)
    watchdog_pings(notifications, 3, START_TIMEOUT)
    assert server.alive()


@pytest.mark.parametrize("env", [{}, {"WATCHDOG_USEC": "0"}, {"WATCHDOG_PID": "1"}],
                         ids=["no-watchdog", "zero", "another-process"])
def test_no_watchdog_asked_for_sends_none(serving, notifications, env):
    watchdog = {"WATCHDOG_USEC": str(int(INTERVAL * 1e6)), **env} if env else {}
    serving({"NOTIFY_SOCKET": notifications.path, **watchdog})
    notifications.wait_for(r"READY=1", START_TIMEOUT)
    assert quiet_for(notifications, 5 * INTERVAL * slowness(), r"WATCHDOG=1"), notifications.seen
