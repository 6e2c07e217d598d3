"""Where the process tests find the build under test, the source tree, binaries, a short
directory for ipc sockets and a free port on the address a server will bind."""

import contextlib
import os
import shutil
import socket
import tempfile
from pathlib import Path

import pytest


def build_dir():
    """The build tree under test (QUARN_BUILD_DIR, else build/ in the source tree); binary()
    fails the test when what it asks for is missing."""
    env = os.environ.get("QUARN_BUILD_DIR")
    root = Path(env) if env else Path(__file__).resolve().parents[2] / "build"
    return root


def source_dir():
    env = os.environ.get("QUARN_SOURCE_DIR")
    return Path(env) if env else Path(__file__).resolve().parents[2]


def binary(name):
    path = build_dir() / name
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: build the project first (QUARN_BUILD_DIR={build_dir()})")
    return path


@contextlib.contextmanager
def short_dir():
    """A fresh directory under /tmp, short enough for ipc socket paths."""
    path = tempfile.mkdtemp(prefix="quarn-", dir="/tmp")
    try:
        yield Path(path)
    finally:
        shutil.rmtree(path, ignore_errors=True)


def free_port(host="127.0.0.1"):
    """A TCP port that was free a moment ago on host, the IPv4 address (or name) that will
    be bound: a port free on 127.0.0.1 can still be taken on another local address, and so
    for 0.0.0.0. The probe does without SO_REUSEADDR, so it is stricter than a listener;
    another process can still take the port before it is bound, which is why
    processes.start_serving picks again when the bind fails."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]
