"""Fixtures of the process tests. Every process a test starts is stopped by its pid."""

import shutil
import tempfile
from pathlib import Path

import pytest

from fault_support import RawDaemon
from locations import short_dir
from notify_socket import Notifications
from package_support import built_packages, checked
from processes import Processes, linked_pair
from scripted_daemon import ScriptedDaemon


@pytest.fixture
def sock_dir():
    with short_dir() as path:
        yield path


@pytest.fixture
def procs():
    started = Processes()
    yield started
    started.close()


@pytest.fixture
def daemon(sock_dir):
    with ScriptedDaemon(f"ipc://{sock_dir}/daemon.sock") as scripted:
        yield scripted


@pytest.fixture
def raw_daemon(sock_dir):
    """A daemon whose replies may be any frames at all (fault_support.RawDaemon)."""
    with RawDaemon(f"ipc://{sock_dir}/daemon.sock") as daemon:
        yield daemon


@pytest.fixture(scope="module")
def link_daemon():
    """The kind of daemon shared_link starts; a test file may override this fixture."""
    return ScriptedDaemon


@pytest.fixture(scope="module")
def shared_link(link_daemon):
    """One daemon and one server linked to it, shared by the tests of a file."""
    with linked_pair(link_daemon) as pair:
        yield pair


@pytest.fixture
def served(shared_link):
    """The shared pair, its scripted daemon cleared; the server must survive each test."""
    shared_link.daemon.script(lambda command, body: None)
    yield shared_link
    assert shared_link.server.alive(), shared_link.server.stderr.text()


# The Debian packages under test: built with scripts/package from the work tree,
# unpacked with dpkg -x into a scratch root or installed in a container.


@pytest.fixture(scope="module")
def scratch():
    # ipc socket paths must stay short, so the scratch folder lives right under /tmp.
    path = Path(tempfile.mkdtemp(prefix="quarn-pkg-", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def debs():
    """The packages by name (quarn-whois, quarnd), built once for the build tree."""
    return built_packages()


@pytest.fixture(scope="module")
def root(debs, scratch):
    """The packages' files, unpacked as dpkg would install them, under a scratch root."""
    path = scratch / "root"
    for deb in debs.values():
        checked(["dpkg-deb", "-x", deb, path])
    return path


@pytest.fixture
def notifications(sock_dir):
    note = Notifications(sock_dir)
    yield note
    note.close()
