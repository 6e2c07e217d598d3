"""The programs of the Debian packages (scripts/package) run inside their own units'
sandboxes, rebuilt here without systemd (unit_sandbox.py): each unit's system-call
filter and error number, address families, memory, real-time and namespace
restrictions, descriptor and task limits, umask, and an unprivileged user in a
stand-in for the group quarn. Both must start, answer a real query, hold thousands
of idle connections and stop cleanly."""

import grp
import os
import re
import resource
import json
import signal
import sys
import warnings
from pathlib import Path

import pytest

import unit_sandbox
from package_support import (NAME, UNIT_DIR, checked, expected_answer, scratch_places,
                             start_daemon, start_server, systemd_analyze)
from waits import QUERY_TIMEOUT, START_TIMEOUT, wait_until
from whois_client import connect

IDLE_CONNECTIONS = 2000
PIDS_ROOT = Path("/sys/fs/cgroup/pids")
# Unprivileged ids as DynamicUser= hands them out (61184-65519), one per unit.
UNIT_UIDS = {"quarnd.service": 61184 + os.getpid() % 2000,
             "quarn-whois.service": 63184 + os.getpid() % 2000}


@pytest.fixture(scope="module")
def quarn_gid():
    """A group id that no group on this machine has, standing in for the group quarn."""
    if os.geteuid() != 0:
        pytest.skip("changing to the units' users needs root")
    known = {g.gr_gid for g in grp.getgrall()}
    return next(gid for gid in range(60000 + os.getpid() % 1000, 61184) if gid not in known)


@pytest.fixture
def cgroups():
    """Makes a pids cgroup per unit with the unit's TasksMax= (unit text -> folder or
    None); removes them once their processes have ended."""
    made = []

    def make(unit, text):
        limit = unit_sandbox.task_limit(text)
        if limit is None:
            return None
        if not os.access(PIDS_ROOT, os.W_OK) or not (PIDS_ROOT / "cgroup.procs").exists():
            warnings.warn(f"TasksMax={limit} of {unit} not applied: no writable cgroup v1 "
                          f"pids hierarchy at {PIDS_ROOT}")
            return None
        folder = PIDS_ROOT / f"quarn-test-{os.getpid()}-{unit}"
        folder.mkdir()
        made.append(folder)
        (folder / "pids.max").write_text(str(limit))
        return folder

    yield make
    for folder in made:
        wait_until(lambda: not (folder / "cgroup.procs").read_text().strip(), START_TIMEOUT,
                   f"{folder} to empty")
        folder.rmdir()


@pytest.fixture
def descriptors():
    """This process may open IDLE_CONNECTIONS sockets and more."""
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = IDLE_CONNECTIONS + 256
    if old[1] < need:
        pytest.skip(f"the hard descriptor limit {old[1]} is below the {need} needed")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(old[0], need), old[1]))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, old)


def launcher(scratch, unit, text, gid, cgroup):
    launch = unit_sandbox.sandbox(text, systemd_analyze(), UNIT_UIDS[unit], UNIT_UIDS[unit],
                                [gid], cgroup, scratch_places(scratch))
    return [sys.executable, Path(unit_sandbox.__file__), json.dumps(launch)]


def without_limits(text):
    """The unit as if it set no limits: systemd's defaults apply instead."""
    return re.sub(r"^(LimitNOFILE|TasksMax)=.*\n", "", text, flags=re.MULTILINE)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@pytest.mark.parametrize("edit", [lambda text: text, without_limits],
                         ids=["as packaged", "systemd default limits"])
def test_programs_serve_inside_their_units_sandbox(root, scratch, quarn_gid, cgroups, procs,
                                                   descriptors, monkeypatch, edit):
    monkeypatch.delenv("LD_LIBRARY_PATH", raising=False)
    # The scratch folders as the package lays them out: readable by all, the socket
    # folder root:quarn with mode 2770.
    scratch.chmod(0o755)
    state = scratch_places(scratch)["/var/lib/quarn"]
    state.mkdir(exist_ok=True)
    os.chown(state, 0, quarn_gid)
    state.chmod(0o2770)
    units = {unit: edit((root / UNIT_DIR / unit).read_text())
             for unit in ("quarnd.service", "quarn-whois.service")}
    groups = {unit: cgroups(unit, text) for unit, text in units.items()}
    sandboxes = {unit: launcher(scratch, unit, text, quarn_gid, groups[unit])
                 for unit, text in units.items()}

    daemon, places = start_daemon(root, scratch, procs, sandboxes["quarnd.service"])
    server, port = start_server(root, places, procs, sandboxes["quarn-whois.service"])
    for unit, process in (("quarnd.service", daemon), ("quarn-whois.service", server)):
        status = Path(f"/proc/{process.pid}/status").read_text()
        assert re.search(rf"^Uid:\s+{UNIT_UIDS[unit]}\s", status, re.MULTILINE), status
        assert re.search(r"^Seccomp:\s+2$", status, re.MULTILINE), status
        if groups[unit]:
            assert str(process.pid) in (groups[unit] / "cgroup.procs").read_text().split()

    # the server has raised its soft descriptor limit to the hard one, inside the filter
    limits = Path(f"/proc/{server.pid}/limits").read_text()
    soft, hard = re.search(r"^Max open files\s+(\d+)\s+(\d+)", limits, re.MULTILINE).groups()
    assert soft == hard, limits

    answer = checked(["whois", "-h", "127.0.0.1", "-p", port, NAME], timeout=3 * QUERY_TIMEOUT)
    assert answer == expected_answer()

    base = open_descriptors(server.pid)
    held = []
    try:
        for _ in range(IDLE_CONNECTIONS):
            held.append(connect(port))
        wait_until(lambda: open_descriptors(server.pid) >= base + IDLE_CONNECTIONS,
                   START_TIMEOUT, f"the server to accept {IDLE_CONNECTIONS} connections")
        assert checked(["whois", "-h", "127.0.0.1", "-p", port, NAME],
                       timeout=3 * QUERY_TIMEOUT) == expected_answer()
    finally:
        for sock in held:
            sock.close()
    assert "failed: " not in server.stderr.text(), server.stderr.text()

    for process in (server, daemon):
        process.signal(signal.SIGTERM)
        assert process.wait() == 0, process.stderr.text()
