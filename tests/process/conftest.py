"""Fixtures of the process tests. Every process a test starts is stopped by its pid."""

from collections import namedtuple

import pytest

from whois_support import Processes, ScriptedDaemon, short_dir

Served = namedtuple("Served", "daemon server")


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
    scripted = ScriptedDaemon(f"ipc://{sock_dir}/daemon.sock")
    yield scripted
    scripted.close()


@pytest.fixture(scope="module")
def shared_link():
    """One scripted daemon and one server, shared by the tests of a file."""
    with short_dir() as path:
        scripted = ScriptedDaemon(f"ipc://{path}/daemon.sock")
        started = Processes()
        try:
            yield Served(scripted, started.server(scripted))
        finally:
            started.close()
            scripted.close()


@pytest.fixture
def served(shared_link):
    """The shared pair, its daemon cleared; the server must survive each test."""
    shared_link.daemon.script(lambda command, body: None)
    yield shared_link
    assert shared_link.server.alive(), shared_link.server.stderr.text()
