"""The server as a system service, with the test standing in for the service manager:
readiness, the stop and the status line through a notification socket of the test's own;
a listening socket passed to it, across a restart; the drain of a stop and its bound; the
signals that leave it serving; the journal's priority prefixes; and closed standard
descriptors at start."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from locations import binary, free_port
from notify_socket import stream_id
from processes import Process, Server, listening_socket, port_accepts, socket_activated, wait_alive
from record_encryption import js
from floods import server_has_read
from scripted_daemon import ScriptedDaemon, no_results
from server_texts import QUERY_WAIT_LIMIT, REQUEST_TIMEOUT
from waits import QUERY_TIMEOUT, START_TIMEOUT, STOP_TIMEOUT, slowness, wait_until
from whois_client import connect, query, read_to_eof, wait_linked

DRAIN_LIMIT = QUERY_WAIT_LIMIT + 1.0  # seconds: one query's whole wait and a margin


def served_on(procs, daemon, env):
    """The server linked to daemon on 127.0.0.1 and a free port, started with env; not
    waited for, so that the test sees when it says it is ready."""
    port = free_port()
    return procs.add(Server(daemon.url, port, env=env)), port


def test_ready_once_listening_status_follows_the_daemon_stopping_at_a_stop(
        procs, sock_dir, notifications):
    daemon = ScriptedDaemon(f"ipc://{sock_dir}/going.sock")  # closed here, not by a fixture
    daemon.script(no_results)
    server, port = served_on(procs, daemon, env={"NOTIFY_SOCKET": notifications.path})
    ready = notifications.wait_for(r"READY=1", START_TIMEOUT)
    # Sent only once the port accepts: a client may connect at once.
    assert port_accepts(port)
    assert f"STATUS=serving 127.0.0.1 on {port}; " in ready
    notifications.wait_for(r"STATUS=serving .*; daemon up; ")

    assert query(port, b"abc\r\n") == b"; no results for abc"
    notifications.wait_for(r"1 queries, 0 answers with records, 1 without, ")
    daemon.close()
    notifications.wait_for(r"STATUS=serving .*; daemon down since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC")

    server.signal(signal.SIGTERM)
    assert notifications.wait_for(r"STOPPING=1").startswith("STOPPING=1\nSTATUS=stopping ")
    assert server.wait() == 0


def ask(host, port, name):
    with socket.create_connection((host, port), timeout=QUERY_TIMEOUT) as s:
        s.sendall(name + b"\r\n")
        return read_to_eof(s)


def activated(procs, listener, daemon):
    """The server handed listener, as a socket unit hands it; -H and -P name what cannot
    be served, to show that they are not used. Returned once its daemon link is up."""
    links = daemon.connections()
    argv = [binary("quarn-whois"), "-r", daemon.url, "-H", "no-such-host.invalid",
            "-P", "nosuchservice"]
    server = procs.add(Process(socket_activated(listener, argv), pass_fds=(listener.fileno(),)))
    wait_alive(server, lambda: daemon.connections() > links, "the daemon link")
    return server


def test_a_passed_dual_stack_socket_serves_ipv4_and_ipv6(procs, daemon):
    daemon.script(no_results)
    with listening_socket("::") as listener:
        port = listener.getsockname()[1]
        server = activated(procs, listener, daemon)
    server.wait_stdout(b"serving the passed socket [::]:%d\n" % port)
    assert server.stdout.bytes() == b"serving the passed socket [::]:%d\n" % port
    for host in ("127.0.0.1", "::1"):
        assert ask(host, port, b"abc") == b"; no results for abc", host


@pytest.mark.parametrize("kind", [socket.SOCK_DGRAM, socket.SOCK_STREAM], ids=["udp", "unlistened"])
def test_a_passed_socket_that_cannot_serve_ends_start_up_with_status_1(kind):
    with socket.socket(socket.AF_INET, kind) as passed:
        passed.bind(("127.0.0.1", 0))
        done = subprocess.run(socket_activated(passed, [binary("quarn-whois"), "-r", "ipc:///nowhere"]),
                              pass_fds=(passed.fileno(),), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=START_TIMEOUT)
    assert done.returncode == 1
    assert done.stderr == b"cannot start: the passed socket is not a listening TCP socket\n"
    assert done.stdout == b""


def test_a_restart_behind_the_passed_socket_loses_no_connection(procs, daemon):
    """Connections that come while no server runs wait in the socket's backlog."""
    daemon.script(no_results)
    listener = listening_socket()  # held here for good, as systemd holds it
    port = listener.getsockname()[1]
    answers, failures = [], []
    stop = threading.Event()

    def client(number):
        for i in range(2000):  # bounded; stopped long before
            if stop.is_set():
                return
            name = b"c%d-%d" % (number, i)
            try:
                answers.append((name, query(port, name + b"\r\n")))
            except (OSError, AssertionError) as error:
                failures.append((name, error))

    try:
        first = activated(procs, listener, daemon)
        clients = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for thread in clients:
            thread.start()
        wait_until(lambda: len(answers) >= 100, QUERY_TIMEOUT, "answers before the restart")
        first.signal(signal.SIGTERM)
        assert first.wait(DRAIN_LIMIT) == 0
        before = len(answers)
        activated(procs, listener, daemon)
        wait_until(lambda: len(answers) >= before + 100, QUERY_TIMEOUT, "answers after it")
    finally:
        stop.set()
        for thread in clients:
            thread.join(QUERY_TIMEOUT)
        listener.close()
    assert not failures, failures[:5]
    # The new server takes connections from the backlog once its daemon link is up.
    wrong = [(name, answer) for name, answer in answers if answer != b"; no results for " + name]
    assert not wrong, wrong[:5]


def test_a_stop_answers_every_query_under_way(procs, daemon):
    daemon.script(lambda command, body: ["200", js({"entries": [{"note": "kept"}]})])
    daemon.hold()
    server = procs.server(daemon)
    port = server.port
    names = [b"name%d" % i for i in range(16)]
    clients = [connect(port) for _ in names]
    for client, name in zip(clients, names):
        client.sendall(name + b"\r\n")
    daemon.wait_requests(len(names))
    idle = connect(port)

    server.signal(signal.SIGTERM)
    server.wait_stdout(b" s\n", server.stdout.bytes().find(b"stopping: ") + 1)
    # The idle one counts, taken from the backlog if it was still there.
    assert re.search(rb"stopping: 16 queries under way, 17 connections open, "
                     rb"waiting for them at most 21 s\n", server.stdout.bytes())
    assert not port_accepts(port), "still accepting"
    assert read_to_eof(idle) == b"", "an idle connection stayed open"
    daemon.release(len(names))
    for client, name in zip(clients, names):
        assert read_to_eof(client) == b"; entry 0 for " + name + b"\nnote: kept\n\n"
        client.close()
    assert server.wait() == 0
    assert server.stdout.bytes().endswith(b"stopped: every query answered\n")


def test_a_partial_query_does_not_hold_the_stop_up(procs, daemon):
    """A client that sent part of a query and nothing more is closed by the stop's second
    look at the idle connections, without an answer, and the stop ends by its drain."""
    daemon.script(no_results)
    server = procs.server(daemon)
    client = connect(server.port)
    client.sendall(b"abc")
    wait_until(lambda: server_has_read(server.port, client), QUERY_TIMEOUT,
               "the server to read the partial query")
    server.signal(signal.SIGTERM)
    assert read_to_eof(client, allow_reset=True, timeout=DRAIN_LIMIT) == b""
    # Ended by the drain, not by its limit: the stop closed the partial query (its idle
    # time-out comes later than the limit).
    assert server.wait(DRAIN_LIMIT + STOP_TIMEOUT) == 0
    assert server.stdout.bytes().endswith(b"stopped: every query answered\n")
    client.close()


@pytest.mark.parametrize("second_signal", [False, True], ids=["bound", "second-signal"])
def test_a_stop_ends_within_its_bound(procs, daemon, second_signal):
    """Resolves that are never answered: they wait together for the library's time-out,
    within the query's own bound, and the query ends with its whole answer before the
    drain's bound; a second signal ends the stop at once."""
    owners = js({"entries": [{"type": 0, "name_hash": "x"}, {"type": 0, "name_hash": "y"}]})
    daemon.script(lambda command, body:
                  ["200", owners] if command == "rpc.vns_names_to_owners" else None)
    server = procs.server(daemon)
    port = server.port
    client = connect(port, timeout=DRAIN_LIMIT * 2)
    sent = time.monotonic()
    client.sendall(b"abc\r\n")
    wait_until(lambda: daemon.of("rpc.vns_resolve"), QUERY_TIMEOUT, "the resolve request")

    began = time.monotonic()
    server.signal(signal.SIGTERM)
    server.wait_stdout(b"stopping: 1 queries under way")
    if second_signal:
        server.signal(signal.SIGINT)
        assert server.wait() == 0
        assert time.monotonic() - began < 5 * slowness()
        assert b"stopping at once: a second stop signal\n" in server.stdout.bytes()
    else:
        answer = read_to_eof(client, timeout=DRAIN_LIMIT * 2)
        assert answer.count(b"; entry ") == 2 and answer.endswith(b"\n\n"), answer
        assert server.wait(DRAIN_LIMIT + 10 * slowness()) == 0
        assert REQUEST_TIMEOUT - 1 <= time.monotonic() - sent < DRAIN_LIMIT + 10 * slowness()
        assert server.stdout.bytes().endswith(b"stopped: every query answered\n")
    client.close()


def test_hangup_and_user1_leave_it_serving(procs, daemon):
    daemon.script(no_results)
    server = procs.server(daemon)
    wait_linked(server.port, b"abc")  # a query before the link is up fails at once
    server.signal(signal.SIGHUP)
    server.wait_stdout(b"SIGHUP: nothing to reload (there is no configuration); still serving\n")
    server.signal(signal.SIGUSR1)
    server.wait_stdout(b"\ncounters: ")
    line = server.stdout.bytes().split(b"counters: ")[1].split(b"\n")[0]
    # The connections include those that waited for the port to accept; the queries,
    # those asked while the daemon link came up.
    assert re.fullmatch(rb"serving 127\.0\.0\.1 on %d; daemon up; [1-9]\d* connections, "
                        rb"[1-9]\d* queries, 0 answers with records, 1 without, \d+ daemon failures, "
                        rb"0 daemon time-outs, 0 refused, 0 evicted, 0 failed answers, "
                        rb"0 empty answers, 0 log lines dropped"
                        % server.port, line), line
    assert query(server.port, b"def\r\n") == b"; no results for def"
    assert server.alive()


def counted_failures(server):
    """(daemon failures, daemon time-outs) of the server's counters line for SIGUSR1."""
    before = server.stdout.bytes().count(b"\ncounters: ")
    server.signal(signal.SIGUSR1)
    wait_until(lambda: server.stdout.bytes().count(b"\ncounters: ") > before, QUERY_TIMEOUT,
               "the counters line")
    line = server.stdout.bytes().rsplit(b"\ncounters: ", 1)[1].split(b"\n")[0]
    found = re.search(rb"(\d+) daemon failures, (\d+) daemon time-outs", line)
    return int(found.group(1)), int(found.group(2))


def test_a_silent_daemon_counts_time_outs_an_outage_daemon_failures(procs, sock_dir):
    """An alert on daemon failures must see an outage: a query that waited for a link
    that was down counts as a failure however late it failed; a time-out is only one of
    a link that stayed up (this daemon's zmq answers the heartbeats, never the request)."""
    daemon = ScriptedDaemon(f"ipc://{sock_dir}/silent.sock")  # closed here, not by a fixture
    daemon.script(no_results)
    server = procs.server(daemon)
    wait_linked(server.port, b"abc")
    start = counted_failures(server)

    late = QUERY_WAIT_LIMIT + QUERY_TIMEOUT  # the request's time-out passes first
    daemon.script(lambda command, body: None)
    assert query(server.port, b"abc\r\n", timeout=late) == b"; cannot find info on abc"
    silent = counted_failures(server)
    assert silent == (start[0], start[1] + 1)

    daemon.close()
    assert query(server.port, b"abc\r\n", timeout=late) == b"; cannot find info on abc"
    assert counted_failures(server) == (silent[0] + 1, silent[1])


def run_with_journal(tmp_path, journal, argv, until=None):
    """Runs argv with its output in files; JOURNAL_STREAM names the file of journal
    ("stdout" or "stderr"), another stream ("elsewhere") or is unset. until(process),
    when given, runs while it serves and then stops it. Returns (status, stdout, stderr)."""
    with open(tmp_path / "out", "wb+") as out, open(tmp_path / "err", "wb+") as err:
        env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
        if journal != "unset":
            named = {"stderr": err, "stdout": out}.get(journal)
            env["JOURNAL_STREAM"] = stream_id(named.fileno()) if named else "1:2"
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        try:
            if until is not None:
                until(proc)
                proc.send_signal(signal.SIGTERM)
            status = proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


@pytest.mark.parametrize("journal", ["stderr", "stdout", "elsewhere", "unset"])
def test_start_up_failure_has_its_priority_only_on_the_journal(tmp_path, journal):
    status, out, err = run_with_journal(tmp_path, journal, [
        binary("quarn-whois"), "-r", "ipc:///nowhere", "-H", "no-such-host.invalid"])
    assert status == 1
    assert out == (b"<5>" if journal == "stdout" else b"") + b"looking up no-such-host.invalid... \n"
    assert err == (b"<3>" if journal == "stderr" else b"") + b"cannot lookup no-such-host.invalid\n"


@pytest.mark.parametrize("journal", ["stdout", "elsewhere"])
def test_serving_lines_have_their_priorities_on_the_journal(tmp_path, daemon, journal):
    daemon.script(no_results)
    port = free_port()

    def serve(proc):
        # Fails at once, with its standard error, when the server ends first.
        wait_until(lambda: proc.poll() is not None or (port_accepts(port) and
                                                       daemon.connections() > 0),
                   START_TIMEOUT, "the server")
        assert proc.poll() is None, (tmp_path / "err").read_bytes()
        assert query(port, b"abc\r\n") == b"; no results for abc"
        proc.send_signal(signal.SIGUSR1)
        wait_until(lambda: b"counters: " in (tmp_path / "out").read_bytes(), QUERY_TIMEOUT,
                   "the counters")

    status, out, _ = run_with_journal(tmp_path, journal, [
        binary("quarn-whois"), "-v", "-r", daemon.url, "-H", "127.0.0.1", "-P", str(port)], serve)
    assert status == 0
    lines = out.decode().splitlines()
    if journal != "stdout":
        assert not [line for line in lines if line.startswith("<")], lines
        return
    # The server's own lines are notices, each lookup debug: the journal's rate limit
    # counts the two in budgets of their own, so lookups cannot use up the own lines'.
    expected = {"looking up 127.0.0.1... ": "5", f"bind to 127.0.0.1 on {port}": "5",
                "lookup name : abc": "7"}
    for line in lines:
        priority, text = re.fullmatch(r"<(\d)>(.*)", line).groups()
        if text.startswith("debug "):  # the library's, with -v
            assert priority == "7", line
        elif text in expected or text.startswith(("counters: ", "stopping: ", "stopped: ")):
            assert priority == expected.get(text, "5"), line
    assert {text for text in expected} <= {line[3:] for line in lines}
    assert any(line.startswith("<7>debug ") for line in lines), lines


def journal_entry(datagram):
    """The fields of one entry of the journal's protocol (values without line ends)."""
    return dict(line.split("=", 1) for line in datagram.decode().splitlines())


@pytest.mark.skipif(os.geteuid() != 0, reason="a mount namespace of its own needs root")
def test_on_the_journal_a_lookup_is_an_entry_with_its_client_and_outcome(tmp_path, daemon):
    """The journal's socket is at a fixed path: the server runs in a mount namespace whose
    /run/systemd/journal is this test's folder, where the test listens in its place."""
    daemon.script(no_results)
    port = free_port()
    journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    journal.bind(str(tmp_path / "socket"))
    journal.settimeout(QUERY_TIMEOUT)
    entries = []

    def serve(proc):
        wait_until(lambda: proc.poll() is not None or (port_accepts(port) and
                                                       daemon.connections() > 0),
                   START_TIMEOUT, "the server")
        assert query(port, b"abc\r\n") == b"; no results for abc"
        entries.append(journal_entry(journal.recv(65536)))

    in_namespace = ('mount -t tmpfs none /run && mkdir /run/systemd && '
                    'ln -s "$0" /run/systemd/journal && exec "$@"')
    with journal:
        status, out, _ = run_with_journal(tmp_path, "stdout", [
            "unshare", "-m", "--propagation", "private", "sh", "-c", in_namespace, tmp_path,
            binary("quarn-whois"), "-r", daemon.url, "-H", "127.0.0.1", "-P", str(port)], serve)
    assert status == 0
    [entry] = entries
    took = entry.pop("QUARN_TIME_MS")
    assert took.isdigit() and int(took) < QUERY_TIMEOUT * 1000, took
    assert entry == {"MESSAGE": "lookup name : abc", "PRIORITY": "7",
                     "SYSLOG_IDENTIFIER": "quarn-whois", "QUARN_CLIENT": "127.0.0.1",
                     "QUARN_FRONT_END": "whois", "QUARN_OUTCOME": "without_records"}
    assert b"lookup name" not in out, out  # the entry in place of the stream's line


def test_closed_standard_descriptors_are_opened_on_dev_null(procs, daemon):
    """Closed, the first descriptors the server opens (the loop's) would become standard
    output and error."""
    daemon.script(no_results)
    port = free_port()
    server = procs.add(Process(["sh", "-c", 'exec "$0" "$@" <&- >&- 2>&-', binary("quarn-whois"),
                                "-r", daemon.url, "-H", "127.0.0.1", "-P", port]))
    wait_alive(server, lambda: port_accepts(port) and daemon.connections() > 0, "the server")
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{server.pid}/fd/{fd}") == "/dev/null", fd
    assert query(port, b"abc\r\n") == b"; no results for abc"
