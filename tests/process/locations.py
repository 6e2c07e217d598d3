"""Where the process tests find the build under test, the source tree, binaries, a short
directory for ipc sockets and a free loopback port."""

import contextlib
import os
import shutil
import socket
import tempfile
from pathlib import Path

import pytest


def build_dir():
    """The build tree under test; a missing tree or binary fails the test."""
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


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
