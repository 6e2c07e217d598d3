"""Helpers for the process tests of the Debian packages (their fixtures debs, root and
scratch are in conftest.py): building them with scripts/package, running their
programs with the command lines of their systemd units, and the tools that read
the packages."""

import base64
import json
import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from locations import build_dir, source_dir
from processes import Process, start_serving
from record_encryption import name_hash, zbase32
from waits import START_TIMEOUT
from whois_client import wait_linked

TOOL_TIMEOUT = 300  # seconds for one dpkg, lintian or man run: only to catch a hang
BUILD_TIMEOUT = 1200  # seconds for scripts/package on a slow machine: only to catch a hang
PACKAGES = ("quarn-whois", "quarnd")
UNIT_DIR = "lib/systemd/system"
MAN_DIR = "usr/share/man/man8"


def run(argv, timeout=TOOL_TIMEOUT, **kwargs):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def checked(argv, **kwargs):
    done = run(argv, **kwargs)
    assert done.returncode == 0, f"{argv}: {done.stdout}{done.stderr}"
    return done.stdout


def packages_dir():
    """Where the packages of the build tree under test are built; the list of the
    package files is its file "built"."""
    return build_dir() / "deb"


def cannot_build():
    """None when scripts/package can build here, else the reason why not."""
    if shutil.which("dpkg-buildpackage") is None:
        return "dpkg-buildpackage is not installed (package dpkg-dev; run scripts/setup)"
    if os.geteuid() != 0 and run(["dpkg-checkbuilddeps"], cwd=source_dir()).returncode != 0:
        return "the packages' build dependencies are missing and installing them needs root"
    return None


def by_name(paths):
    """package name -> package file, for the files of a list."""
    return {checked(["dpkg-deb", "-f", path, "Package"]).strip(): path for path in paths}


def build_packages():
    """Builds the packages with scripts/package into packages_dir(); returns them by name."""
    reason = cannot_build()
    if reason:
        pytest.skip(reason)
    out = packages_dir()
    done = run([source_dir() / "scripts/package", "--out", out], timeout=BUILD_TIMEOUT)
    assert done.returncode == 0, done.stderr
    (out / "built").write_text(done.stdout)
    return by_name([Path(line) for line in done.stdout.split()])


def built_packages():
    """The packages built for this build tree (by the ctest fixture process.package_build
    when ctest runs the tests), built now when there are none yet."""
    listing = packages_dir() / "built"
    if listing.exists():
        return by_name([Path(line) for line in listing.read_text().split()])
    return build_packages()


def exec_start(root, unit):
    """The argv of a unit's ExecStart=."""
    text = (root / UNIT_DIR / unit).read_text()
    lines = re.findall(r"^ExecStart=(.+)$", text, re.MULTILINE)
    assert len(lines) == 1, f"{unit}: expected one ExecStart=, got {lines}"
    return shlex.split(lines[0])


def relocated(argv, root, places):
    """argv with the programs taken from the scratch root and every path of places
    (absolute path prefix -> scratch folder) moved there."""
    out = [str(root) + argv[0]]
    for word in argv[1:]:
        for old, new in places.items():
            word = word.replace(old, str(new))
        out.append(word)
    return out


def replaced_option(argv, option, value):
    at = argv.index(option)
    return argv[:at + 1] + [value] + argv[at + 2:]


NAME = "pkg-test.example"
VESKNET_ADDRESS = bytes(range(32))
ZORVEL_ID = bytes(range(100, 133))
RECORDS = [
    {"name": NAME, "type": "vesknet", "value": zbase32(VESKNET_ADDRESS) + ".vesk",
     "owner": "operator one"},
    {"name": NAME, "type": 0, "value": ZORVEL_ID.hex(), "note": "second"},
]


def scratch_places(scratch):
    """Where the units' folders move in scratch: path prefix -> scratch folder."""
    return {"/var/lib/quarn": scratch / "var-lib-quarn", "/etc/quarn": scratch / "etc-quarn"}


def start_daemon(root, scratch, procs, launcher=()):
    """The daemon with its unit's command line, its folders moved into scratch; the
    command line goes to launcher (an argv prefix) when given. Returns the daemon and
    the moved places."""
    places = scratch_places(scratch)
    for folder in places.values():
        folder.mkdir(exist_ok=True)
    (places["/etc/quarn"] / "records.json").write_text(json.dumps(RECORDS))
    argv = relocated(exec_start(root, "quarnd.service"), root, places)
    daemon = procs.add(Process([*launcher, *argv]))
    daemon.stdout.wait_for(b"listening on", START_TIMEOUT, daemon.proc)
    return daemon, places


def start_server(root, places, procs, launcher=()):
    """The server with its unit's command line (given to launcher like the daemon's),
    on a free loopback port instead of 0.0.0.0:43, returned once its daemon link is
    up; a port that another test took meanwhile is picked again."""
    argv = relocated(exec_start(root, "quarn-whois.service"), root, places)
    argv = replaced_option(argv, "-H", "127.0.0.1")
    server = start_serving(
        procs, lambda port: Process([*launcher, *replaced_option(argv, "-P", str(port))]))
    wait_linked(server.port, NAME.encode())
    return server, server.port


def expected_answer():
    # The daemon lists the name's records in file order; each entry shows its members
    # in key order (the daemon adds name_hash), then the decrypted value.
    hash_b64 = base64.b64encode(name_hash(NAME.encode())).decode()
    return (f"; entry 0 for {NAME}\n"
            f"name_hash: {hash_b64}\n"
            f"owner: operator one\n"
            f"type: vesknet\n"
            f"address: {zbase32(VESKNET_ADDRESS)}.vesk\n"
            f"\n"
            f"; entry 1 for {NAME}\n"
            f"name_hash: {hash_b64}\n"
            f"note: second\n"
            f"type: zorvel\n"
            f"zorvel-id: {ZORVEL_ID.hex()}\n"
            f"\n")


def systemd_analyze():
    path = shutil.which("systemd-analyze")
    if path is None:
        pytest.skip("systemd-analyze is not installed (package systemd)")
    return path

