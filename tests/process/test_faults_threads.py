"""The server under a task limit: thread creation refused past a few threads (a preload
library counts them), while two-record queries block their callbacks on a slow daemon.
It may slow down; it never stops answering."""

import json
import os

from fault_support import Peaks, ask_all, lists_records
from locations import build_dir
from record_encryption import zbase32
from server_texts import REQUEST_TIMEOUT
from waits import sanitized, slowness, wait_until
from whois_client import query

THREAD_LIMIT = 9  # main, the two console writers, the library's I/O thread, zmq's two, the
# reserve, two workers
BOUND = REQUEST_TIMEOUT + 5.0  # every query answered or closed within it


def two_records(name):
    return [{"name": name.decode(), "type": "zorvel", "value": os.urandom(33).hex()},
            {"name": name.decode(), "type": "vesknet", "value": zbase32(os.urandom(32)) + ".vesk"}]


def limited_env():
    shim = build_dir() / "tests" / "libquarn_thread_limit.so"
    assert shim.exists(), f"{shim} is missing: build the project first"
    env = {"LD_PRELOAD": str(shim), "QUARN_THREAD_LIMIT": str(THREAD_LIMIT)}
    if sanitized():  # the sanitizer runtime still comes before the program's own libraries
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def test_refused_threads_slow_the_server_but_never_stop_it(procs, sock_dir):
    names = [b"limited-%d" % i for i in range(10)]
    records = {name: two_records(name) for name in names}
    records_file = sock_dir / "records.json"
    records_file.write_text(json.dumps([r for listed in records.values() for r in listed]))
    daemon = procs.quarnd(f"ipc://{sock_dir}/quarnd.sock", records_file, delay_ms=300)
    server = procs.server(daemon.url, env=limited_env())

    first, burst, later = names[0], names[1:9], names[9]
    wait_until(lambda: lists_records(query(server.port, first + b"\r\n", timeout=BOUND), first,
                                     records[first]), 30 * slowness(), "the first answer")
    with Peaks(server.pid) as peaks:
        answers = ask_all(server.port, [name + b"\r\n" for name in burst],
                          timeout=BOUND * slowness())
        assert query(server.port, later + b"\r\n", timeout=BOUND * slowness()) is not None
    wrong = [(name, answer) for name, answer in zip(burst, answers)
             if not isinstance(answer, bytes) or not lists_records(answer, name, records[name])]
    assert not wrong, wrong
    assert lists_records(query(server.port, later + b"\r\n", timeout=BOUND * slowness()), later,
                         records[later])
    if not sanitized():  # sanitizer runtimes start threads of their own, past the library
        assert peaks.peak.threads <= THREAD_LIMIT, peaks.peak
    assert server.alive(), server.stderr.text()
