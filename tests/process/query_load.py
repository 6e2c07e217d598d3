"""A load of WHOIS queries, run as a program of its own (in a container's network, for
instance):

    python3 query_load.py PORT NAME EXPECTED CLIENTS SECONDS

CLIENTS clients on 127.0.0.1:PORT ask for NAME again and again, one connection a
query, until standard input closes or SECONDS pass. Every answer must equal the
contents of the file EXPECTED. Prints "started" once every client has had a right
answer, and at the end one JSON line of counts: ok, refused, reset, timeout, wrong
(an answer that differs, an empty one included), with the first wrong answers and
the longest time a query took (seconds), refused ones included."""

import json
import socket
import sys
import threading
import time

QUERY_TIMEOUT = 10.0  # seconds for one answer: only to catch a hang


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {"ok": 0, "refused": 0, "reset": 0, "timeout": 0, "wrong": 0}
        self.wrong_answers = []
        self.longest = 0.0

    def add(self, kind, took, answer=None):
        with self.lock:
            self.counts[kind] += 1
            self.longest = max(self.longest, took)
            if kind == "wrong" and len(self.wrong_answers) < 5:
                self.wrong_answers.append(answer.decode(errors="replace"))


def ask(port, query):
    with socket.create_connection(("127.0.0.1", port), timeout=QUERY_TIMEOUT) as s:
        s.sendall(query)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)


def client(port, query, expected, counts, stop, answered):
    while not stop.is_set():
        start = time.monotonic()
        answer = None
        try:
            answer = ask(port, query)
            kind = "ok" if answer == expected else "wrong"
        except ConnectionRefusedError:
            kind = "refused"
        except ConnectionResetError:
            kind = "reset"
        except socket.timeout:
            kind = "timeout"
        counts.add(kind, time.monotonic() - start, answer)
        if kind == "ok":
            answered.set()


def main(port, name, expected_file, clients, seconds):
    expected = open(expected_file, "rb").read()
    counts = Counts()
    stop = threading.Event()
    answered = [threading.Event() for _ in range(clients)]
    threads = [threading.Thread(target=client, daemon=True,
                                args=(port, name.encode() + b"\r\n", expected, counts, stop,
                                      answered[i]))
               for i in range(clients)]
    for thread in threads:
        thread.start()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    deadline = time.monotonic() + seconds
    for event in answered:
        event.wait(max(0.0, deadline - time.monotonic()))
    print("started" if all(e.is_set() for e in answered) else "not started", flush=True)
    stop.wait(max(0.0, deadline - time.monotonic()))
    stop.set()
    for thread in threads:
        thread.join()
    print(json.dumps({**counts.counts, "wrong_answers": counts.wrong_answers,
                      "longest": round(counts.longest, 3)}), flush=True)


if __name__ == "__main__":
    port, name, expected_file, clients, seconds = sys.argv[1:]
    main(int(port), name, expected_file, int(clients), float(seconds))
