"""Memory that follows the bytes: what a head of many tiny fields costs while its request lives,
what 200,000 sessions on one connection keep, and what the process gives back once a load of
1,024 connections has ended. Figures are the server's resident set
(VmRSS); each test prints what it measured. Sanitizer builds (make sanitize sets their options in
the environment) bring an allocator of their own and shadow memory, so there the tests run the
load but do not judge its figures.
"""

import getpass
import os
import resource
import selectors
import shutil
import signal
import socket
import threading
import time

import pytest

from harness import DEFAULT_TIMEOUT, FakeUpstream, Reader, WsClient, connect, ok_response, request, start_nginx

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


def test_heads_of_many_tiny_fields_held_upstream_cost_at_most_twice_their_bytes(orvant):
    clients, fields = 10, 262_000
    head = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"a:\r\n" * fields + b"\r\n"
    release = threading.Event()

    def respond(req, conn):
        if req.target != "/warm":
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
            each = (rss_bytes(orvant.proc.pid) - before) / clients
            release.set()
            for s in socks:
                assert Reader(s, timeout=30).read().status == 200
        finally:
            release.set()
            for s in socks:
                s.close()
    print(f"\n{clients} heads of {len(head):,} B held upstream: {each / 1e6:.2f} MB resident per request")
    judge("the resident memory per request")
    assert each <= 2 * len(head), f"{each:.0f} B per request for a {len(head)} B head"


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


LOAD_CONNECTIONS = 1024
# Answers of a size that takes the forwarding copy's whole buffer.
BODY = b"b" * 65536


@pytest.fixture
def nginx_front_end(tmp_path):
    """nginx on 127.0.0.1:8081 answering at once, with room for the load's connections."""
    if not shutil.which("nginx"):
        pytest.skip("nginx missing")
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_bytes(BODY)
    # The workers read the site as the user that started nginx.
    proc = start_nginx(str(tmp_path), f"root {tmp_path}/site;",
                       head=f"user {getpass.getuser()}; worker_processes 2; daemon off;")
    try:
        yield proc
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(DEFAULT_TIMEOUT)


def http_rounds(port, conns, rounds, timeout=60):
    """conns kept-alive connections; in each round every one of them has one request in flight at
    once. Returns the number of 200 answers."""
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port), timeout=DEFAULT_TIMEOUT)
        s.setblocking(False)
        socks.append(s)
        sel.register(s, selectors.EVENT_READ)
    req = b"GET / HTTP/1.1\r\nHost: h\r\n\r\n"
    ok = 0
    deadline = time.monotonic() + timeout
    try:
        for _ in range(rounds):
            for s in socks:
                s.send(req)
            got = {s: b"" for s in socks}
            waiting = len(socks)
            while waiting:
                assert time.monotonic() < deadline, f"{waiting} answers missing"
                for key, _ in sel.select(1):
                    s = key.fileobj
                    chunk = s.recv(65536)
                    assert chunk, "closed"
                    got[s] += chunk
                    if got[s].endswith(BODY):
                        ok += got[s].startswith(b"HTTP/1.1 200 ")
                        waiting -= 1
    finally:
        for s in socks:
            s.close()
        sel.close()
    return ok


def test_memory_goes_back_after_a_load_of_1024_connections(nginx_front_end, orvant):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4 * LOAD_CONNECTIONS:
        pytest.skip(f"descriptor limit {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    pid = orvant.proc.pid
    rounds = 20
    assert http_rounds(orvant.port, 1, 1) == 1
    time.sleep(0.5)
    rest = rss_bytes(pid)
    # 1,024 WebSockets come and go first, then 1,024 kept-alive HTTP connections forward 20
    # requests each, every one of them in flight at once: the memory must go back after the load
    # as a whole, not only after WebSockets close.
    ws = [WsClient(orvant.port, timeout=30) for _ in range(LOAD_CONNECTIONS)]
    for c in ws:
        assert c.handshake().status == 101
        c.send_text(NEW_SESSION)
    for c in ws:
        c.send(0x8, b"\x03\xe8")
    for c in ws:
        assert c.recv_frame(timeout=30) == (1, 8, b"\x03\xe8")
        c.close()
    assert http_rounds(orvant.port, LOAD_CONNECTIONS, rounds) == LOAD_CONNECTIONS * rounds
    loaded = rss_bytes(pid)
    ended = time.monotonic()
    # Within a few seconds of the end. What stays above rest is held by the HTTP server's
    # per-thread buffer pools (about 7.5 MB after this load) and the heap pages they pin; without
    # a trim the process keeps about 48 MB above rest.
    bound = rest + 24 * 2**20
    after = loaded
    while time.monotonic() - ended < 5:
        time.sleep(0.25)
        after = rss_bytes(pid)
        if after <= bound and not SANITIZED:
            break
    print(f"\nresident at rest {rest / 1e6:.1f} MB, at the end of the load {loaded / 1e6:.1f} MB, "
          f"{time.monotonic() - ended:.1f} s later {after / 1e6:.1f} MB")
    judge("the resident memory after the load")
    assert after <= bound, f"{after / 1e6:.1f} MB {time.monotonic() - ended:.1f} s after, at rest {rest / 1e6:.1f} MB"
