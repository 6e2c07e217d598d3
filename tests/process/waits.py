"""Bounded waits of the process tests: the time limits every test uses, and a wait for a
condition that fails the test when the limit passes."""

import time

START_TIMEOUT = 10.0  # seconds for a process to bind and report it
STOP_TIMEOUT = 5.0  # seconds between SIGTERM and SIGKILL
QUERY_TIMEOUT = 10.0  # seconds for one answer to arrive in full


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.01)
