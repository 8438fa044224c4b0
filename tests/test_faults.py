"""Faults around the real binary: a failing front end, clients that reset, no file descriptors.

After every fault the server must go on serving correctly, and its pool of upstream connections
must hold no broken one: the connection a fault happened on is closed, and requests that the
outbound client never sends twice (POSTs with a body) all succeed afterwards.
"""

import os
import re
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import assert_no_sanitizer_report
from harness import DEFAULT_TIMEOUT, FakeUpstream, Orvant, Reader, WsClient, connect, env_for_descriptor_starvation, \
    ok_response, peer_closed, request, settled_descriptors, wait_closed

PROXY_ERROR = "http: proxy error:"
ACCEPT_ERROR = "http: Accept error:"


def wait_until(cond, timeout=DEFAULT_TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def reset(sock):
    """Closes with a TCP reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def assert_serves(orvant, upstream, n=3):
    """n POSTs on one kept-alive connection and a GET on another are all answered by the front end.
    A POST is never sent twice, so a broken pooled connection would show as a 502 here."""
    upstream.respond = lambda req, conn: ok_response(b"ok:" + req.body)
    with connect(orvant.port) as s:
        reader = Reader(s)
        for i in range(n):
            body = b"payload %d" % i
            s.sendall(b"POST /after%d HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % (i, len(body)) + body)
            resp = reader.read()
            assert (resp.status, resp.body) == (200, b"ok:" + body)
    assert request(orvant.port, target="/after-get").body == b"ok:"


class ClosingUpstream(FakeUpstream):
    """A front end that accepts each connection and closes it at once, reading nothing."""

    def _serve(self, conn):
        conn.closed = True
        conn.sock.close()


# The front end fails. Each respond function gets the request and the connection it came on.

def garbage(req, conn):
    conn.sock.sendall(b"\x00\xffnot an answer at all\r\n\r\n")


def status_000(req, conn):
    conn.sock.sendall(b"HTTP/1.1 000 OK\r\nContent-Length: 2\r\n\r\nhi")


def mid_header(req, conn):
    conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/pl")


def mid_body(req, conn):
    conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\n" + b"x" * 40)


@pytest.mark.parametrize("send,expect_status", [
    (garbage, 502),
    (status_000, 502),
    (mid_header, 502),
    (mid_body, 200),
], ids=["garbage", "status 000", "stops mid-header", "stops mid-body"])
def test_front_end_that_fails_then_closes(upstream, orvant, send, expect_status):
    def respond(req, conn):
        send(req, conn)
        return None  # and close

    upstream.respond = respond
    with connect(orvant.port) as s:
        s.sendall(b"GET /fault HTTP/1.1\r\nHost: h\r\n\r\n")
        got = wait_closed(s) if expect_status == 200 else Reader(s).read()
    if expect_status == 200:
        head, _, body = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n") and body == b"x" * 40  # cut short, then closed
    else:
        assert (got.status, got.body) == (502, b"")
        orvant.wait_log(PROXY_ERROR)
    assert "panic" not in orvant.log()
    assert_serves(orvant, upstream)


@pytest.mark.parametrize("stall_after", [b"HTTP/1.1 200 OK\r\nContent-Le",
                                         b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"y" * 40],
                         ids=["stalls mid-header", "stalls mid-body"])
def test_front_end_that_stalls_while_the_client_gives_up(upstream, orvant, stall_after):
    release = threading.Event()

    def respond(req, conn):
        conn.sock.sendall(stall_after)
        release.wait(DEFAULT_TIMEOUT * 2)
        return None

    upstream.respond = respond
    try:
        s = connect(orvant.port)
        s.sendall(b"GET /stall HTTP/1.1\r\nHost: h\r\n\r\n")
        upstream.wait_requests(1)
        time.sleep(0.3)
        s.close()
        # The server gives the stuck upstream connection up as soon as its client has gone.
        stuck = upstream.conns[0]
        wait_until(lambda: peer_closed(stuck.sock), what="the server closing the stuck upstream connection")
    finally:
        release.set()
    assert_serves(orvant, upstream)


def test_front_end_that_answers_very_slowly(upstream, orvant):
    answer = ok_response(b"slow but whole", headers=[("Content-Type", "text/plain")])

    def respond(req, conn):
        if req.target != "/slow":
            return ok_response(b"ok:" + req.body)
        for i in range(len(answer)):  # one byte every 20 ms, about 1.5 s in all
            conn.sock.sendall(answer[i:i + 1])
            time.sleep(0.02)
        return b""

    upstream.respond = respond
    resp = request(orvant.port, target="/slow", timeout=10)
    assert (resp.status, resp.body) == (200, b"slow but whole")
    # The slow connection is sound and goes back to the pool.
    assert_serves(orvant, upstream)
    assert len(upstream.conns) == 1 and not upstream.conns[0].closed


def test_front_end_that_refuses_or_closes_at_once(orvant):
    resp = request(orvant.port, target="/refused")
    assert (resp.status, resp.body) == (502, b"")
    assert "connection refused" in orvant.wait_log(PROXY_ERROR).lower()
    with ClosingUpstream() as closing:
        resp = request(orvant.port, target="/closed")
        assert (resp.status, resp.body) == (502, b"")
        assert closing.conns
    with FakeUpstream() as up:
        assert_serves(orvant, up)


# The client fails.

def test_client_resets_mid_upload(upstream, orvant):
    s = connect(orvant.port)
    s.sendall(b"POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n" + b"u" * 65536)
    wait_until(lambda: upstream.conns and len(upstream.conns[0].received) > 1000, what="the upload to start upstream")
    reset(s)
    # Half a body went up: that connection can carry nothing more and must go.
    wait_until(lambda: upstream.conns[0].closed or peer_closed(upstream.conns[0].sock),
               what="the half-uploaded upstream connection to close")
    assert_serves(orvant, upstream)


def test_client_resets_mid_download(upstream, orvant):
    sent = []

    def respond(req, conn):
        if req.target != "/download":
            return ok_response(b"ok:" + req.body)
        conn.sock.settimeout(DEFAULT_TIMEOUT * 2)
        conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\nContent-Type: application/octet-stream\r\n\r\n")
        try:
            for _ in range(1000):
                conn.sock.sendall(b"d" * 100000)
                sent.append(1)
        except OSError:
            pass
        return None

    upstream.respond = respond
    s = connect(orvant.port)
    s.sendall(b"GET /download HTTP/1.1\r\nHost: h\r\n\r\n")
    got = 0
    deadline = time.monotonic() + DEFAULT_TIMEOUT
    while got < 300000 and time.monotonic() < deadline:
        got += len(s.recv(65536))
    assert got >= 300000
    reset(s)
    started = time.monotonic()
    wait_until(lambda: upstream.conns[0].closed, what="the upstream download to be cut off")
    assert time.monotonic() - started < 3 and len(sent) < 1000
    assert_serves(orvant, upstream)


def large_body(n):
    return bytes((i * 7 + i // 4096) % 251 for i in range(n))


def test_large_answers_arrive_whole_or_visibly_short(upstream, orvant):
    """A large body by length reaches the client byte for byte, and both connections serve the next
    request; one whose front end stops in the middle ends short with the proxy's record, and the
    server serves on."""
    whole = large_body(3 * 1024 * 1024 + 7)
    cut = large_body(1024 * 1024 + 3)

    def respond(req, conn):
        if req.target == "/whole":
            return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n" % len(
                whole) + whole
        if req.target == "/cut":
            conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n" %
                              (4 * 1024 * 1024) + cut)
            return None  # and close
        return ok_response(b"ok")

    upstream.respond = respond
    with connect(orvant.port) as s:
        reader = Reader(s)
        for target in ("/whole", "/whole", "/small"):
            s.sendall(b"GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % target.encode())
            resp = reader.read()
            assert resp.status == 200
            assert resp.body == (whole if target == "/whole" else b"ok"), target
    assert len(upstream.conns) == 1  # the front end's connection went back to the pool each time

    with connect(orvant.port) as s:
        s.sendall(b"GET /cut HTTP/1.1\r\nHost: h\r\n\r\n")
        got = wait_closed(s)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"Content-Length: 4194304\r\n" in head
    assert body == cut
    orvant.wait_log("http: proxy: reading the upstream body failed during the copy: "
                    "upstream answer body cut short: partial message")
    assert_serves(orvant, upstream)


def test_client_resets_during_a_websocket_message(upstream, orvant):
    ws = WsClient(orvant.port)
    assert ws.handshake().status == 101
    # A masked text frame that announces 100000 bytes, of which 1000 come.
    ws.sock.sendall(bytes([0x81, 0x80 | 127]) + struct.pack(">Q", 100000) + b"\x01\x02\x03\x04" + b"m" * 1000)
    time.sleep(0.1)
    reset(ws.sock)
    orvant.wait_log("ws Is disconnecting")
    err = orvant.wait_log("Err:")
    assert "websocket: close 1006 (abnormal closure): unexpected EOF" in err or "reset" in err.lower()
    with WsClient(orvant.port) as again:
        assert again.handshake().status == 101
        again.send_text('{"op":"newSession"}')
        orvant.wait_log("We want a new session so")
    assert_serves(orvant, upstream)


# The process runs out of file descriptors.

def accept_delays(orvant, start=0):
    delays = []
    for line in orvant.lines()[start:]:
        m = re.search(r"http: Accept error: (.*); retrying in (\S+)", line)
        if m:
            delays.append(m.group(2))
    return delays


LADDER = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]
DOUBLING = LADDER[:5]


def doubled(delays):
    return any(delays[i:i + len(DOUBLING)] == DOUBLING for i in range(len(delays)))


def exhaust(orvant, clients):
    """Opens connections until accepting fails and the back-off has doubled four times in a row
    (an accept that gets through in between, of a connection that just freed a descriptor,
    starts it at 5 ms again)."""
    start = len(orvant.lines())
    for _ in range(16):
        clients.append(connect(orvant.port))
    wait_until(lambda: doubled(accept_delays(orvant, start)), timeout=10, what="the back-off to double to 80ms")
    return start


@pytest.fixture
def orvant_fd():
    """The server for the descriptor test. UndefinedBehaviorSanitizer checks a virtual call by
    probing memory through a pipe of its own; with no descriptor left it cannot make one and
    reports that the object is not of its type. In sanitizer builds this server goes on after
    such reports, which are the only ones let through."""
    server = Orvant(env=env_for_descriptor_starvation()).start()
    yield server
    server.stop()
    kept = [line for line in server.log().split("\n")
            if not ("runtime error:" in line and "which does not point to an object of type" in line)]
    assert_no_sanitizer_report(server, "\n".join(kept))


def test_out_of_descriptors_backs_off_and_serves_again(upstream, orvant_fd):
    orvant = orvant_fd
    pid = orvant.proc.pid
    used = settled_descriptors(orvant)
    limit = used + 4  # room for the two connections of one forwarded request, and a little more
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={limit}:{limit}"], check=True, timeout=DEFAULT_TIMEOUT)
    for round_ in range(2):
        clients = []
        try:
            start = exhaust(orvant, clients)
            delays = accept_delays(orvant, start)
            assert delays[0] == "5ms", delays
            for before, after in zip(delays, delays[1:]):
                assert after in LADDER and before in LADDER, delays
                assert after == "5ms" or LADDER.index(after) == min(LADDER.index(before) + 1, len(LADDER) - 1), delays
            line = next(l for l in orvant.lines()[start:] if ACCEPT_ERROR in l)
            assert "too many open files" in line.lower()
        finally:
            for c in clients:
                c.close()
        # The descriptors are free again once those connections end: the next request is served
        # (after at most one more back-off), and a successful accept starts the delay at 5 ms again.
        deadline = time.monotonic() + 5
        while True:
            try:
                resp = request(orvant.port, target=f"/again{round_}", timeout=3)
                break
            except (OSError, EOFError, TimeoutError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        assert (resp.status, resp.body) == (200, b"ok")
    assert_serves(orvant, upstream)


# Clients that go away between requests.

@pytest.mark.parametrize("target", ["/forwarded", "//conn"], ids=["after a forwarded request", "after a redirect"])
def test_client_that_closes_an_idle_connection_frees_its_descriptor(upstream, orvant, target):
    fds = lambda: len(os.listdir(f"/proc/{orvant.proc.pid}/fd"))  # noqa: E731
    before = settled_descriptors(orvant)
    clients = []
    for _ in range(20):
        c = connect(orvant.port)
        c.sendall(f"GET {target} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
        Reader(c).read()
        clients.append(c)
    for c in clients:
        c.close()
    # The upstream pool may keep two connections of its own.
    wait_until(lambda: fds() <= before + 2, timeout=3, what="the server to close the connections its clients closed")
