"""The Debian packages installed as an operator installs them, on a machine that boots
a real systemd (a container, system_container.py): the units enabled and the server
running after the installation, the daemon saying why it waits for its records, whois
answering from the sample records, an upgrade that restarts the server, both
packages upgraded and the daemon restarted under load (with nothing refused, reset,
stuck or answered wrong), and a purge that leaves nothing running or linked.

The tests of this file are the steps of one installation, in order: each builds on
the state the one before it left (the module's fixtures hold the steps)."""

import re

import pytest

from package_support import PACKAGES
from record_answers import assert_answer_lists
from system_container import wait_unit
# box, installed and serving are the module's fixtures, used by name.
from system_package import (RECORDS, SAMPLES, SERVER, SERVER_UNITS, assert_nothing_lost,
                            box, installed, main_pid, replaced_under_load,  # noqa: F401
                            serving, whois)
from waits import START_TIMEOUT, wait_until


def test_server_units_are_enabled_and_running_after_install(installed, debs):
    for unit in SERVER_UNITS:
        wait_unit(installed, unit, START_TIMEOUT, UnitFileState="enabled", ActiveState="active")
    assert installed.show(SERVER, "MainPID")["MainPID"] != "0"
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


def test_whois_answers_from_the_sample_records(serving, box):
    records, _, _ = serving
    for name, held in records.items():
        assert_answer_lists(whois(box, name.decode()), name, held)


def replaced(box, packages, replace):
    """Runs replace and waits until the service of each package (quarnd.service for
    quarnd) has a new main process, active and running the installed program; returns
    the server's pid then."""
    units = {f"{package}.service": f"/usr/bin/{package}" for package in packages}
    old = {unit: main_pid(box, unit) for unit in units}
    replace()
    for unit, program in units.items():
        wait_until(lambda: main_pid(box, unit) not in (0, old[unit]), START_TIMEOUT,
                   f"a new main process of {unit}")
        wait_unit(box, unit, START_TIMEOUT, ActiveState="active")
        # the new process runs the installed program, not the replaced one
        exe = box.run(["readlink", f"/proc/{main_pid(box, unit)}/exe"]).stdout.strip()
        assert exe == program, exe
    return main_pid(box, SERVER)


def upgrade(box, debs, packages=("quarn-whois",)):
    """Reinstalls packages in one apt-get install, as an operator's upgrade does."""
    return replaced(box, packages, lambda: box.install([debs[p] for p in packages]))


def test_upgrade_restarts_the_server(serving, box, debs):
    records, name, _ = serving
    upgrade(box, debs)
    assert_answer_lists(whois(box, name.decode()), name, records[name])


# how the services are replaced under load: each returns the server's pid after
REPLACEMENTS = {
    "both packages": lambda box, debs: upgrade(box, debs, PACKAGES),
    "daemon restart": lambda box, debs: replaced(
        box, ["quarnd"], lambda: box.run(["systemctl", "restart", "quarnd"])),
}


@pytest.mark.parametrize("replacement", REPLACEMENTS)
def test_replaced_under_load_refuses_nothing_and_answers_all_right(serving, box, debs, tmp_path,
                                                                   replacement):
    replace = REPLACEMENTS[replacement]
    assert_nothing_lost(replaced_under_load(box, serving, lambda: replace(box, debs), tmp_path))


def test_purge_leaves_no_unit_link_or_process(serving, box, debs):
    units = SERVER_UNITS + ["quarnd.service"]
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
