"""What a client can make the server hold: memory must follow the bytes in flight.

Figures from /proc are only meaningful without a sanitizer's allocator, so the bounds are checked
in plain builds only.
"""

import os
import threading
import time

import pytest

from harness import FakeUpstream, Reader, connect, ok_response, request

SANITIZED = any(os.environ.get(v) for v in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"))
needs_plain_allocator = pytest.mark.skipif(SANITIZED, reason="a sanitizer's allocator decides what is resident")


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def many_fields_head(fields):
    return b"GET / HTTP/1.1\r\nHost: x\r\n" + b"a:\r\n" * fields + b"\r\n"


@needs_plain_allocator
def test_heads_of_many_tiny_fields_held_upstream_cost_at_most_twice_their_bytes(orvant):
    clients, fields = 10, 262000
    head = many_fields_head(fields)
    release = threading.Event()

    def respond(req, conn):
        if req.target == "/warm":
            return ok_response()
        release.wait(60)
        return ok_response()

    with FakeUpstream(respond) as up:
        # Every I/O thread has served a request before the measure starts.
        for _ in range(32):
            assert request(orvant.port, target="/warm").status == 200
        before = rss_bytes(orvant.proc.pid)
        socks = []
        try:
            for _ in range(clients):
                s = connect(orvant.port, timeout=60)
                s.sendall(head)
                socks.append(s)
            big = [r for r in up.wait_requests(32 + clients, timeout=60) if r.target == "/"]
            assert [sum(1 for n, _ in r.headers if n == "A") for r in big] == [fields] * clients
            time.sleep(0.3)
            held = rss_bytes(orvant.proc.pid) - before
            assert held <= clients * 2 * len(head), f"{held / clients:.0f} B per request for a {len(head)} B head"
            release.set()
            for s in socks:
                assert Reader(s, timeout=30).read().status == 200
        finally:
            release.set()
            for s in socks:
                s.close()
