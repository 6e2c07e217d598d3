"""Bounded waits of the process tests: the time limits every test uses, longer for a
sanitized build, and a wait for a condition that fails the test when the limit passes."""

import re
import time

from locations import build_dir


def sanitized():
    """Whether the build under test carries sanitizers (slower, larger)."""
    cache = build_dir() / "CMakeCache.txt"
    if not cache.exists():
        return False
    match = re.search(r"^QUARN_SANITIZE:\w+=(.*)$", cache.read_text(), re.MULTILINE)
    return bool(match and match.group(1).strip())


def slowness():
    """How many times longer than a plain build a sanitized one may take."""
    return 5 if sanitized() else 1


# Only to tell a hang from a slow machine: a test never waits this long when all is well.
START_TIMEOUT = 10.0 * slowness()  # seconds for a process to bind and report it
STOP_TIMEOUT = 5.0  # seconds between SIGTERM and SIGKILL
QUERY_TIMEOUT = 10.0 * slowness()  # seconds for one answer to arrive in full


def wait_until(predicate, timeout, what, seen=None):
    """Waits until predicate holds; fails after timeout seconds, the failure naming what
    and, given seen, the value seen() returns then (such as what predicate last found)."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            last = f"; last seen: {seen()}" if seen is not None else ""
            raise AssertionError(f"timed out after {timeout}s waiting for {what}{last}")
        time.sleep(0.01)
