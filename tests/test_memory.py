"""Memory that follows the bytes: what 200,000 sessions on one connection keep, and what the process
gives back once a load of 1,024 connections has ended. Figures are the server's resident set
(VmRSS); each test prints what it measured. Sanitizer builds (make sanitize sets their options in
the environment) bring an allocator of their own and shadow memory, so there the tests run the
load but do not judge its figures.
"""

import os
import time

import pytest

from harness import DEFAULT_TIMEOUT, Orvant, WsClient

SANITIZED = any(k in os.environ for k in ("ASAN_OPTIONS", "TSAN_OPTIONS"))
NEW_SESSION = b'{"op":"newSession"}'
# Masked with the key 0, so the payload reads as it is: 25 bytes on the wire per message.
NEW_SESSION_FRAME = bytes([0x81, 0x80 | len(NEW_SESSION), 0, 0, 0, 0]) + NEW_SESSION
NOT_JSON_FRAME = bytes([0x81, 0x80 | 8, 0, 0, 0, 0]) + b"not json"
BYE = (1, 1, b'"bye"\n')
SESSION_RECORD = b"We want a new session so"


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def judge(what):
    if SANITIZED:
        pytest.skip(f"sanitizer build: {what} not judged")


def wait_count(server, needle, count, timeout):
    """Waits until the raw log holds needle `count` times; returns how many it holds."""
    deadline = time.monotonic() + timeout
    while True:
        n = server.log_raw().count(needle)
        if n >= count or time.monotonic() > deadline:
            return n
        time.sleep(0.05)


def test_a_session_costs_at_most_64_bytes(orvant):
    warm, sessions = 5_000, 200_000
    ws = WsClient(orvant.port, timeout=60)
    assert ws.handshake().status == 101

    def make(n):
        # The "bye" to the message after them says that every newSession before it was handled.
        ws.sock.sendall(NEW_SESSION_FRAME * n + NOT_JSON_FRAME)
        assert ws.recv_frame(timeout=60) == BYE

    # The first ones bring the connection's buffers and the log's to their working size.
    make(warm)
    before = rss_bytes(orvant.proc.pid)
    began = time.monotonic()
    make(sessions)
    took = time.monotonic() - began
    after = rss_bytes(orvant.proc.pid)
    assert wait_count(orvant, SESSION_RECORD, warm + sessions, 30) == warm + sessions
    ws.close()
    each = (after - before) / sessions
    print(f"\n{sessions:,} sessions on one connection in {took:.2f} s: resident {before / 1e6:.1f} MB -> "
          f"{after / 1e6:.1f} MB, {each:.1f} B per session")
    judge("the resident memory per session")
    assert each <= 64, f"{each:.1f} B per session"
