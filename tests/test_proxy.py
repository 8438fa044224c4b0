"""The forwarding route: what reaches the front end on 127.0.0.1:8081 and what comes back."""

import gzip
import re
import socket
import threading
import time

import pytest

from harness import DEFAULT_TIMEOUT, FakeUpstream, Orvant, Reader, connect, ok_response, recv_until_close, request, \
    peer_closed, wait_closed

PROXY_ERROR = "http: proxy error:"
BODY_COPY = "reading the upstream body failed during the copy"


def raw_request(port, head, body=b"", timeout=DEFAULT_TIMEOUT, head_request=False):
    """Sends head (CRLFs included) and body on a new connection; returns the Response."""
    with connect(port, timeout=timeout) as s:
        s.sendall(head.encode("latin-1") + body)
        return Reader(s, timeout).read(head_request=head_request)


def wait_until(cond, timeout=DEFAULT_TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def log_count(orvant, needle):
    return sum(needle in line for line in orvant.lines())


# What reaches the upstream.

def test_upstream_request_is_rewritten_for_forwarding(upstream, orvant):
    resp = raw_request(orvant.port,
                       "GET /a%20b/%7Ex;p?a=1&b=2 HTTP/1.1\r\n"
                       f"Host: front.example:{orvant.port}\r\n"
                       "Connection: keep-alive, X-Foo\r\nX-Foo: secret\r\nX-Kept: 1\r\n"
                       "Te: trailers\r\nUpgrade: websocket\r\nKeep-Alive: 300\r\nProxy-Authorization: Basic eA==\r\n"
                       "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n\r\n")
    assert resp.status == 200 and resp.body == b"ok"
    req = upstream.wait_requests(1)[0]
    assert (req.method, req.target, req.version) == ("GET", "/a%20b/%7Ex;p?a=1&b=2", "HTTP/1.1")
    assert req.all("Host") == [f"front.example:{orvant.port}"]
    assert req.all("X-Kept") == ["1"]
    for gone in ("User-Agent", "X-Foo", "Connection", "Te", "Upgrade", "Keep-Alive", "Proxy-Authorization"):
        assert req.get(gone) is None, gone
    assert req.all("X-Forwarded-For") == ["10.0.0.1, 10.0.0.2, 127.0.0.1"]
    assert req.all("Accept-Encoding") == ["gzip"]


@pytest.mark.parametrize("field", [
    "Connection: foo bar", 'Connection: "q"', "Connection: a/b", "Connection: keep-alive;x=1",
    "Proxy-Connection: foo bar",
])
def test_connection_values_that_are_no_token_list_are_forwarded(upstream, orvant, field):
    resp = raw_request(orvant.port, f"GET /c HTTP/1.1\r\nHost: h\r\n{field}, X-Foo\r\nX-Foo: 1\r\nX-Kept: 2\r\n\r\n")
    assert resp.status == 200
    req = upstream.wait_requests(1)[0]
    name = field.split(":")[0]
    assert req.get(name) is None and req.get("X-Kept") == "2"
    # Only Connection lists the fields to drop.
    assert req.get("X-Foo") == (None if name == "Connection" else "1")


@pytest.mark.parametrize("earlier,joined", [
    ([], "127.0.0.1"),
    (["10.0.0.1"], "10.0.0.1, 127.0.0.1"),
    ([""], ", 127.0.0.1"),
    (["", "10.0.0.1"], ", 10.0.0.1, 127.0.0.1"),
    (["a, b", "c"], "a, b, c, 127.0.0.1"),
])
def test_forwarded_for_joins_every_earlier_value(upstream, orvant, earlier, joined):
    lines = "".join(f"X-Forwarded-For: {v}\r\n" for v in earlier)
    assert raw_request(orvant.port, f"GET /f HTTP/1.1\r\nHost: h\r\n{lines}\r\n").status == 200
    assert upstream.wait_requests(1)[0].all("X-Forwarded-For") == [joined]


@pytest.mark.parametrize("target,upstream_target", [
    ("/", "/"),
    ("/conn/", "/conn/"),
    ("/CONN", "/CONN"),
    ("/x/%41%2fb?q=%20", "/x/%41%2fb?q=%20"),  # the client's own escaping is kept
    ('/a"b{c}', "/a%22b%7Bc%7D"),              # bare bytes that may not stand bare: escaped anew
    ("/\xc3\xa9t\xc3\xa9", "/%C3%A9t%C3%A9"),
])
def test_upstream_target(upstream, orvant, target, upstream_target):
    resp = raw_request(orvant.port, f"GET {target} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    assert resp.status == 200
    assert upstream.wait_requests(1)[0].target == upstream_target


def test_user_agent_and_host(upstream, orvant):
    raw_request(orvant.port, "GET /ua HTTP/1.1\r\nHost: h:1\r\nUser-Agent: probe/1.0\r\nConnection: close\r\n\r\n")
    raw_request(orvant.port, "GET /old HTTP/1.0\r\n\r\n")
    ua, old = upstream.wait_requests(2)
    assert ua.all("User-Agent") == ["probe/1.0"] and ua.all("Host") == ["h:1"]
    assert old.version == "HTTP/1.1"
    assert old.all("Host") == ["127.0.0.1:8081"]
    assert old.get("User-Agent") is None and old.all("X-Forwarded-For") == ["127.0.0.1"]


def test_bodies_go_up_with_exactly_one_framing(upstream, orvant):
    payload = bytes(range(256)) * 400
    resp = raw_request(orvant.port, f"POST /len HTTP/1.1\r\nHost: h\r\nContent-Length: {len(payload)}\r\n"
                                    "Connection: close\r\n\r\n", payload)
    assert resp.status == 200
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (payload[:1000], payload[1000:])) + b"0\r\n\r\n"
    resp = raw_request(orvant.port, "PUT /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                                    "Connection: close\r\n\r\n", chunked)
    assert resp.status == 200
    resp = raw_request(orvant.port, "POST /empty HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    assert resp.status == 200
    by_len, by_chunks, empty = upstream.wait_requests(3)
    assert by_len.body == payload and by_len.all("Content-Length") == [str(len(payload))]
    assert by_len.get("Transfer-Encoding") is None
    assert by_chunks.body == payload and by_chunks.all("Transfer-Encoding") == ["chunked"]
    assert by_chunks.get("Content-Length") is None
    assert empty.body == b"" and empty.all("Content-Length") == ["0"]


def test_expect_continue_body_goes_up_without_an_interim_answer(upstream, orvant):
    resp = raw_request(orvant.port, "PUT /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
                                    "Connection: close\r\n\r\n", b"hello")
    assert resp.status == 100  # the server's own interim answer to the client
    req = upstream.wait_requests(1)[0]
    assert req.body == b"hello" and req.get("Expect") == "100-continue"


# What reaches the client.

def test_answer_is_relayed_without_hop_by_hop_headers(upstream, orvant):
    upstream.respond = lambda req, conn: (
        b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
        b"HTTP/1.1 404 Gone Fishing\r\nContent-Length: 2\r\nConnection: X-Up, keep-alive\r\nX-Up: 1\r\n"
        b"Keep-Alive: timeout=5\r\nUpgrade: h2c\r\nProxy-Authenticate: Basic\r\nX-Multi: a\r\nX-Multi: b\r\n"
        b"Content-Type: text/x-test\r\n\r\nno")
    resp = request(orvant.port, target="/missing")
    assert resp.status_line == "HTTP/1.1 404 Not Found"
    assert resp.body == b"no"
    assert resp.all("X-Multi") == ["a", "b"]
    assert resp.all("Content-Type") == ["text/x-test"]
    for gone in ("X-Up", "Keep-Alive", "Upgrade", "Proxy-Authenticate", "Link"):
        assert resp.get(gone) is None, gone
    assert "x-up" not in (resp.get("Connection") or "").lower()


def test_answer_connection_values_that_are_no_token_list_are_relayed_without_what_they_list(upstream, orvant):
    upstream.respond = lambda req, conn: ok_response(headers=[("Connection", "keep-alive;x=1, foo bar, X-Drop"),
                                                              ("X-Drop", "1"), ("X-Kept", "2")])
    resp = request(orvant.port, target="/c")
    assert (resp.status, resp.body) == (200, b"ok")
    assert resp.get("X-Kept") == "2" and resp.get("X-Drop") is None
    assert resp.all("Connection") in ([], ["close"])  # the server's own, never the upstream's


def test_unknown_status_gets_the_servers_phrase(upstream, orvant):
    upstream.respond = lambda req, conn: b"HTTP/1.1 599 Mine\r\nContent-Length: 0\r\n\r\n"
    assert request(orvant.port).status_line == "HTTP/1.1 599 status code 599"


@pytest.mark.parametrize("answer,announced,trailers", [
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
     b"5\r\nhello\r\n0\r\nX-Sum: 42\r\nX-Late: yes\r\n\r\n", ["X-Sum"], [("X-Late", "yes"), ("X-Sum", "42")]),
    # None announced, and the body small enough to have gone out with a length.
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
     b"5\r\nhello\r\n0\r\nX-T3: v3\r\n\r\n", [], [("X-T3", "v3")]),
    # A field that may not stand in a trailer goes; the rest of the answer is whole.
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"5\r\nhello\r\n0\r\nContent-Length: 99\r\nX-Kept: 1\r\n\r\n", [], [("X-Kept", "1")]),
], ids=["announced and not", "unannounced after a small body", "forbidden field"])
def test_trailers_follow_the_body(upstream, orvant, answer, announced, trailers):
    upstream.respond = lambda req, conn: answer
    resp = request(orvant.port, target="/t")
    assert resp.body == b"hello"
    assert resp.get("Transfer-Encoding") == "chunked" and resp.get("Content-Length") is None
    assert resp.all("Trailer") == announced
    assert sorted(resp.trailers) == trailers
    http10 = raw_request(orvant.port, "GET /t HTTP/1.0\r\n\r\n")
    assert http10.body == b"hello" and http10.get("Content-Length") == "5" and http10.trailers == []


def test_gzip_answer_is_decoded_when_the_proxy_asked_for_it(upstream, orvant):
    text = b"".join(b"line %d of a compressible page\n" % i for i in range(3000))
    packed = gzip.compress(text)

    def respond(req, conn):
        if "gzip" not in (req.get("Accept-Encoding") or ""):
            return ok_response(text)
        return ok_response(packed, headers=[("Content-Encoding", "gzip"), ("Content-Type", "text/plain")])

    upstream.respond = respond
    decoded = request(orvant.port, target="/page")
    assert decoded.body == text
    assert decoded.get("Content-Encoding") is None
    assert decoded.get("Content-Length") is None and decoded.get("Transfer-Encoding") == "chunked"
    passed = request(orvant.port, target="/page", headers={"Accept-Encoding": "gzip, br"})
    assert passed.body == packed and passed.get("Content-Encoding") == "gzip"
    assert passed.get("Content-Length") == str(len(packed))
    ranged = request(orvant.port, target="/page", headers={"Range": "bytes=0-"})
    assert ranged.body == text
    asked = [r.all("Accept-Encoding") for r in upstream.wait_requests(3)]
    assert asked == [["gzip"], ["gzip, br"], []]


def answered_then_closed(upstream, orvant, answer, head=b"GET /cut HTTP/1.1\r\nHost: h\r\n\r\n"):
    """What the client gets when the upstream sends answer and closes."""
    def respond(req, conn):
        conn.sock.sendall(answer)
        return None

    upstream.respond = respond
    with connect(orvant.port) as s:
        s.sendall(head)
        return wait_closed(s)


def _bad_crc_gzip(data):
    packed = bytearray(gzip.compress(data))
    packed[-8] ^= 0xFF  # the CRC-32 of the member's trailer
    return bytes(packed)


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + b"c" * 5000 + b"\r\n2000\r\nabc",
    b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + _bad_crc_gzip(bytes(range(256)) * 40),
], ids=["chunks cut", "gzip with a bad checksum"])
def test_answer_without_length_cut_short_does_not_look_complete(upstream, orvant, answer):
    got = answered_then_closed(upstream, orvant, answer)
    assert got.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"Transfer-Encoding: chunked" in got and not got.endswith(b"0\r\n\r\n")
    orvant.wait_log(BODY_COPY)
    time.sleep(0.2)
    assert log_count(orvant, BODY_COPY) == 1


# Failures.

def test_upstream_down_gives_a_bare_502(orvant):
    resp = request(orvant.port, target="/down")
    assert resp.status_line == "HTTP/1.1 502 Bad Gateway"
    assert resp.body == b""
    orvant.wait_log(PROXY_ERROR)
    time.sleep(0.2)
    assert log_count(orvant, PROXY_ERROR) == 1
    assert "connection refused" in orvant.wait_log(PROXY_ERROR).lower()
    orvant.wait_log("GET /down - [502 Bad Gateway]")


@pytest.mark.parametrize("answer", [
    b"",
    b"NOT HTTP AT ALL\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx",
    b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (10 * 1024 * 1024) + b"\r\n\r\n",
], ids=["closed without answering", "not http", "two lengths", "unasked switch", "header over 10 MiB"])
def test_bad_upstream_answers_give_502(upstream, orvant, answer):
    def respond(req, conn):
        conn.sock.settimeout(DEFAULT_TIMEOUT)
        try:
            conn.sock.sendall(answer)
        except OSError:
            pass
        return None

    upstream.respond = respond
    resp = request(orvant.port, target="/bad", timeout=10)
    assert resp.status == 502 and resp.body == b""
    orvant.wait_log(PROXY_ERROR)


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n28\r\n" + b"y" * 40 + b"\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/plain\r\n\r\n" + _bad_crc_gzip(b"y" * 40),
], ids=["chunked", "gzip until close, bad checksum"])
def test_a_small_body_cut_short_reaches_an_http11_client_unfinished(upstream, orvant, answer):
    got = answered_then_closed(upstream, orvant, answer)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"Transfer-Encoding: chunked" in head
    assert body == b"28\r\n" + b"y" * 40 + b"\r\n"  # the bytes read, and no last chunk
    orvant.wait_log("GET /cut - [200 OK]")
    assert log_count(orvant, BODY_COPY) == 1
    # A close-delimited answer could not show that it ends short.
    assert answered_then_closed(upstream, orvant, answer, b"GET /cut HTTP/1.0\r\n\r\n") == b""


def test_body_cut_short_ends_the_answer_short(upstream, orvant):
    def respond(req, conn):
        conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\n" + b"x" * 40)
        return None

    upstream.respond = respond
    with connect(orvant.port) as s:
        s.sendall(b"GET /short HTTP/1.1\r\nHost: h\r\n\r\n")
        got = wait_closed(s)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"Content-Length: 100" in head
    assert body == b"x" * 40
    orvant.wait_log(BODY_COPY)
    time.sleep(0.2)
    assert log_count(orvant, BODY_COPY) == 1
    assert log_count(orvant, PROXY_ERROR) == 0


def test_both_proxy_lines_come_from_the_platforms_own_logging_routine(upstream, orvant):
    def respond(req, conn):
        if req.target == "/short":
            conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 40)
        return None

    upstream.respond = respond
    with connect(orvant.port) as s:
        s.sendall(b"GET /short HTTP/1.1\r\nHost: h\r\n\r\n")
        wait_closed(s)
    assert request(orvant.port, target="/gone").status == 502
    record = re.compile(r"^\[\d+:\S+ \S+ +(\S+)\]: .* (\S+:\d+)$")
    body_copy = record.match(orvant.wait_log(BODY_COPY))
    proxy_error = record.match(orvant.wait_log(PROXY_ERROR))
    assert body_copy and proxy_error
    assert body_copy.groups() == proxy_error.groups()
    assert body_copy.group(1) != "ServeHTTP"


def test_client_going_away_closes_the_upstream_connection(upstream, orvant):
    release = threading.Event()

    def respond(req, conn):
        if req.target == "/body":
            conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + b"y" * 10000)
        release.wait(DEFAULT_TIMEOUT)
        return None

    upstream.respond = respond
    for target in ("/wait", "/body"):
        s = connect(orvant.port)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
        upstream.wait_requests(1 if target == "/wait" else 2)
        if target == "/body":
            assert s.recv(100).startswith(b"HTTP/1.1 200 OK")
        conn = upstream.conns[-1]
        s.close()
        # The upstream sees its connection closed while it still holds the answer.
        wait_until(lambda: conn.closed or peer_closed(conn.sock), what=f"upstream close for {target}")
    release.set()
    # Abandoned while waiting for the answer: one proxy error with the cancellation's text;
    # abandoned during the body copy: no message.
    assert log_count(orvant, PROXY_ERROR) == 1
    assert "cancel" in orvant.wait_log(PROXY_ERROR)
    assert log_count(orvant, BODY_COPY) == 0


# The pool of upstream connections.

def test_upstream_connections_are_reused_and_at_most_two_kept_idle(upstream, orvant):
    with connect(orvant.port) as s:
        reader = Reader(s)
        for i in range(5):
            s.sendall(f"GET /seq{i} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
            assert reader.read().body == b"ok"
    assert len(upstream.conns) == 1

    barrier = threading.Barrier(6, timeout=DEFAULT_TIMEOUT)

    def respond(req, conn):
        if req.target.startswith("/par"):
            barrier.wait()
        return ok_response()

    upstream.respond = respond
    results = []
    threads = [threading.Thread(target=lambda i=i: results.append(request(orvant.port, target=f"/par{i}").status))
               for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEFAULT_TIMEOUT * 2)
    assert results == [200] * 6
    assert len(upstream.conns) == 6  # the idle one and five new ones
    # Four of the six go; the two kept serve the next requests.
    wait_until(lambda: sum(c.closed for c in upstream.conns) == 4, what="four upstream closes")
    time.sleep(0.3)
    assert sum(c.closed for c in upstream.conns) == 4
    for i in range(3):
        assert request(orvant.port, target=f"/again{i}").status == 200
    assert len(upstream.conns) == 6


def test_connections_that_cannot_carry_another_request_are_not_reused(upstream, orvant):
    def respond(req, conn):
        if req.target == "/close":
            return ok_response(headers=[("Connection", "close")])
        if req.target == "/eof":
            conn.sock.sendall(b"HTTP/1.1 200 OK\r\n\r\nuntil close")
            return None
        return ok_response()

    upstream.respond = respond
    assert request(orvant.port, target="/close").body == b"ok"
    assert request(orvant.port, target="/eof").body == b"until close"
    assert request(orvant.port, target="/next").body == b"ok"
    assert len(upstream.conns) == 3


def test_pooled_connections_the_upstream_dropped_are_not_fatal(upstream, orvant):
    def respond(req, conn):
        if req.target == "/answer-then-close":
            conn.sock.sendall(ok_response())
            return None  # closes after answering, without saying so
        if req.target == "/drop" and len(conn.requests) > 1:
            return None  # a reused connection that dies without answering
        return ok_response()

    upstream.respond = respond
    assert request(orvant.port, target="/answer-then-close").body == b"ok"
    wait_until(lambda: upstream.conns[0].closed, what="upstream close")
    time.sleep(0.1)
    assert request(orvant.port, target="/after").body == b"ok"
    assert len(upstream.conns) == 2
    resp = request(orvant.port, target="/drop")
    assert resp.status == 200 and resp.body == b"ok"  # sent again on a new connection
    assert [r.target for r in upstream.conns[1].requests] == ["/after", "/drop"]
    assert [r.target for r in upstream.conns[2].requests] == ["/drop"]
    assert log_count(orvant, PROXY_ERROR) == 0
    # A request that is not idempotent is never sent twice.
    post = request(orvant.port, method="POST", target="/drop", body=b"once")
    assert post.status == 502
    assert [r.body for c in upstream.conns for r in c.requests if r.method == "POST"] == [b"once"]
