"""The Debian packages installed as an operator installs them, on a machine that boots
a real systemd (a container, system_container.py): the units enabled and the server
running after the installation, the daemon saying why it waits for its records, whois
answering from the sample records, an upgrade that restarts the server (under load,
with nothing refused or answered wrong), and a purge that leaves nothing running or
linked.

The tests of this file are the steps of one installation, in order: each builds on
the state the one before it left (the module's fixtures hold the steps)."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

from package_support import PACKAGES, UNIT_DIR, run
from record_answers import assert_answer_lists, load_records
from system_container import SystemContainer, available, wait_unit
from waits import QUERY_TIMEOUT, START_TIMEOUT, wait_until

RECORDS = "/etc/quarn/records.json"
SAMPLES = "/usr/share/doc/quarnd/examples/records.json"
SERVICES = ["quarn-whois.service", "quarnd.service"]
LOAD_CLIENTS = 8
LOAD_SECONDS = 120  # the load ends by itself after this, should the test not end it
ANSWERS_AFTER_RESTART = 50  # lookups the new server must have answered under load


@pytest.fixture(scope="module")
def box():
    reason = available()
    if reason:
        pytest.skip(reason)
    with SystemContainer() as container:
        yield container


def socket_packaged(debs):
    return f"./{UNIT_DIR}/quarn-whois.socket" in run(["dpkg-deb", "-c", debs["quarn-whois"]]).stdout


def server_units(debs):
    return ["quarn-whois.service"] + (["quarn-whois.socket"] if socket_packaged(debs) else [])


@pytest.fixture(scope="module")
def installed(box, debs):
    """Both packages installed, no records file in place yet."""
    box.install([debs[p] for p in PACKAGES])
    return box


def test_server_units_are_enabled_and_running_after_install(installed, debs):
    for unit in server_units(debs):
        wait_unit(installed, unit, START_TIMEOUT, UnitFileState="enabled", ActiveState="active")
    assert installed.show("quarn-whois.service", "MainPID")["MainPID"] != "0"
    assert installed.run(["getent", "group", "quarn"]).stdout.startswith("quarn:")
    folder = installed.run(["stat", "-c", "%U:%G %a", "/var/lib/quarn"]).stdout.split()
    assert folder == ["root:quarn", "2770"]


def test_daemon_without_records_says_why_where_the_operator_looks(installed):
    wait_unit(installed, "quarnd.service", START_TIMEOUT, UnitFileState="enabled",
              ActiveState="inactive", Result="exec-condition")
    status = installed.run(["systemctl", "status", "quarnd"], check=False).stdout
    for text in (installed.journal("quarnd.service"), status):
        assert f"no records file {RECORDS}" in text and f"install -D -m 0644 {SAMPLES} {RECORDS}" \
            in text, text


@pytest.fixture(scope="module")
def serving(installed):
    """The daemon started with the sample records, as its message says to, and the
    server linked to it. Returns the records by name and one right answer."""
    message = installed.journal("quarnd.service")
    command = re.search(r"(install -D .*? && systemctl start quarnd)", message).group(1)
    installed.run(["sh", "-c", command])
    wait_unit(installed, "quarnd.service", START_TIMEOUT, ActiveState="active")
    records = load_records(installed.path(RECORDS))
    name = next(iter(records))
    answers = []

    def linked():
        answers.append(whois(installed, name))
        return not answers[-1].startswith(b"; cannot find info on")
    wait_until(linked, START_TIMEOUT, "the server's daemon link")
    return records, name, answers[-1]


def whois(box, name):
    """The real whois client's answer to name, asked in the container's network."""
    done = subprocess.run(box.in_network(["whois", "-h", "127.0.0.1", name]),
                          capture_output=True, timeout=3 * QUERY_TIMEOUT)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_whois_answers_from_the_sample_records(serving, box):
    records, _, _ = serving
    for name, held in records.items():
        assert_answer_lists(whois(box, name.decode()), name, held)


def server_pid(box):
    return int(box.show("quarn-whois.service", "MainPID")["MainPID"])


def upgrade(box, debs):
    """Reinstalls the packages (what an upgrade runs) and returns the new server's pid
    once it is the unit's main process and active."""
    old = server_pid(box)
    box.install([debs[p] for p in PACKAGES])
    wait_until(lambda: server_pid(box) not in (0, old), START_TIMEOUT, "a new server process")
    new = server_pid(box)
    wait_unit(box, "quarn-whois.service", START_TIMEOUT, ActiveState="active")
    # the new process runs the installed program, not the replaced one
    exe = box.run(["readlink", f"/proc/{new}/exe"]).stdout.strip()
    assert exe == "/usr/bin/quarn-whois", exe
    return new


def test_upgrade_restarts_the_server(serving, box, debs):
    records, name, _ = serving
    upgrade(box, debs)
    assert_answer_lists(whois(box, name.decode()), name, records[name])


def lookups_by(box, pid):
    lines = box.run(["journalctl", "--no-pager", "-q", "-o", "cat", f"_PID={pid}"]).stdout
    return lines.count("lookup name : ")


def test_upgrade_under_load_refuses_nothing_and_answers_all_right(serving, box, debs, tmp_path):
    if not socket_packaged(debs):
        pytest.skip("the package has no socket unit: a restart refuses connections until "
                    "quarn-whois.socket keeps the port listening")
    _, name, answer = serving
    expected = tmp_path / "answer"
    expected.write_bytes(answer)
    load = subprocess.Popen(
        box.in_network([sys.executable, Path(__file__).with_name("query_load.py"), 43, name,
                        expected, LOAD_CLIENTS, LOAD_SECONDS]),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert load.stdout.readline().strip() == "started"
        new = upgrade(box, debs)
        wait_until(lambda: lookups_by(box, new) >= ANSWERS_AFTER_RESTART, START_TIMEOUT,
                   f"the new server to answer {ANSWERS_AFTER_RESTART} queries")
    finally:
        load.stdin.close()
        counts = load.stdout.read()
        load.wait(QUERY_TIMEOUT)
    summary = json.loads(counts)
    assert summary["ok"] > ANSWERS_AFTER_RESTART, summary
    assert not any(summary[kind] for kind in ("refused", "reset", "timeout", "wrong")), summary


def test_purge_leaves_no_unit_link_or_process(serving, box, debs):
    units = server_units(debs) + ["quarnd.service"]
    box.purge(PACKAGES)
    box.run(["systemctl", "daemon-reload"])
    for unit in units:
        assert box.show(unit, "LoadState")["LoadState"] == "not-found", unit
    left = box.run(["sh", "-c", "ls -d /lib/systemd/system/quarn* /etc/systemd/system/*/quarn* "
                    "/var/lib/systemd/deb-systemd-helper-enabled/*/quarn* "
                    "/var/lib/systemd/deb-systemd-helper-enabled/quarn* /var/lib/quarn "
                    "2>/dev/null || true"]).stdout.split()
    assert not left, left
    running = [args for _, args in box.processes() if re.search(r"\bquarn(-whois|d)\b", args)]
    assert not running, running
    # the operator's records stay; the group stays, as Debian leaves system groups
    assert box.path(RECORDS).exists()
    assert box.run(["getent", "group", "quarn"]).stdout.startswith("quarn:")
