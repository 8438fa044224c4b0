"""The HTTP server towards clients: port search, its own answers, keep-alive, pipelining and the
route table's answers, over raw loopback sockets against the real binary."""

import socket
import subprocess
import time

import pytest

from harness import Orvant, Reader, connect, env_for_descriptor_starvation, exchange, recv_until_close, settled_descriptors, \
    wait_closed

HEADER_LIMIT = 1052672
ERROR_TAIL = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"


def refused(text):
    return f"HTTP/1.1 {text}{ERROR_TAIL}{text}".encode()


def send(sock, data):
    sock.sendall(data if isinstance(data, bytes) else data.encode())


def test_port_search_skips_taken_ports():
    taken = []
    try:
        for port in (4000, 4001):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("0.0.0.0", port))
            s.listen(1)
            taken.append(s)
        with Orvant() as server:
            assert server.port == 4002
            errors = [l for l in server.lines() if "Listen error:" in l]
            assert len(errors) == 2
            assert "Listen error: listen tcp :4000: bind: address already in use" in errors[0]
            assert "Listen error: listen tcp :4001: bind: address already in use" in errors[1]
            assert "Listening at: :4002" in server.wait_log("Listening at:")
            with connect(4002) as c:
                send(c, "GET //conn HTTP/1.1\r\nHost: a\r\n\r\n")
                assert Reader(c).read().status == 301
    finally:
        for s in taken:
            s.close()


def test_serves_ipv6_and_ipv4_on_one_port(orvant):
    for host in ("127.0.0.1", "::1"):
        with connect(orvant.port, host) as c:
            send(c, "GET //conn HTTP/1.1\r\nHost: a\r\n\r\n")
            assert Reader(c).read().get("Location") == "/conn"


@pytest.mark.parametrize("request_bytes,text", [
    ("GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"),
    ("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request: too many Host headers"),
    ("GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request: malformed Host header"),
    ("GET / HTTP/2.0\r\nHost: a\r\n\r\n", "400 Bad Request: unsupported protocol version"),
    ("GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", "400 Bad Request: invalid header name"),
    ("GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", "400 Bad Request: invalid header value"),
    ("GET /\r\n\r\n", "400 Bad Request"),
    ("GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400 Bad Request"),
    ("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 Bad Request"),
    ("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400 Bad Request"),
    ("GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request"),
])
def test_unreadable_requests_get_the_exact_answer_and_a_close(orvant, request_bytes, text):
    with connect(orvant.port) as c:
        send(c, request_bytes)
        assert wait_closed(c) == refused(text)


def test_oversized_header_gets_431_then_a_half_close_and_a_close(orvant):
    before = len(orvant.lines())
    head = b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: "
    big = head + b"v" * (HEADER_LIMIT - len(head) - 3) + b"\r\n\r\n"
    assert len(big) == HEADER_LIMIT + 1
    with connect(orvant.port) as c:
        c.sendall(big)
        got = wait_closed(c)  # the half-close
        half_closed = time.monotonic()
        assert got == b"HTTP/1.1 431 Request Header Fields Too Large" + ERROR_TAIL.encode() + \
            b"431 Request Header Fields Too Large"
        # The server still takes bytes until it closes; then a send meets a reset.
        closed = None
        for _ in range(60):
            try:
                c.send(b"x")
            except OSError:
                closed = time.monotonic()
                break
            time.sleep(0.05)
    assert closed is not None
    assert 0.4 <= closed - half_closed < 2.5
    assert orvant.lines()[before:] == []


def test_header_block_at_the_limit_is_served(orvant):
    head = b"GET //conn HTTP/1.1\r\nHost: a\r\nX-Big: "
    exact = head + b"v" * (HEADER_LIMIT - len(head) - 4) + b"\r\n\r\n"
    assert len(exact) == HEADER_LIMIT
    with connect(orvant.port) as c:
        c.sendall(exact)
        assert Reader(c).read().status == 301


def test_http11_keeps_the_connection_until_the_client_closes_it(orvant):
    with connect(orvant.port) as c:
        r = Reader(c)
        for _ in range(3):
            send(c, "GET //conn HTTP/1.1\r\nHost: a\r\n\r\n")
            resp = r.read()
            assert resp.status_line == "HTTP/1.1 301 Moved Permanently"
            assert resp.get("Connection") is None
        send(c, "GET //conn HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        resp = r.read()
        assert resp.get("Connection") == "close"
        assert wait_closed(c) == b""


def test_http10_keep_alive_only_when_asked(orvant):
    with connect(orvant.port) as c:
        r = Reader(c)
        for _ in range(2):
            send(c, "GET //conn HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            resp = r.read()
            assert resp.status_line == "HTTP/1.0 301 Moved Permanently"
            assert resp.get("Connection") == "keep-alive"
            assert resp.get("Location") == "/conn"
    with connect(orvant.port) as c:
        send(c, "GET //conn HTTP/1.0\r\n\r\n")
        resp = Reader(c).read()
        assert resp.status_line == "HTTP/1.0 301 Moved Permanently"
        assert resp.get("Connection") is None
        assert wait_closed(c) == b""


def test_pipelined_requests_are_answered_in_order(orvant):
    with connect(orvant.port) as c:
        send(c, "GET //one HTTP/1.1\r\nHost: a\r\n\r\n"
                "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                "GET /x/../two?q=2 HTTP/1.1\r\nHost: a\r\n\r\n"
                "HEAD //three HTTP/1.1\r\nHost: a\r\n\r\n"
                "GET //four HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        r = Reader(c)
        assert r.read().get("Location") == "/one"
        assert r.read().status == 200
        assert r.read().get("Location") == "/two?q=2"
        head = r.read(head_request=True)
        assert (head.status, head.get("Location")) == (301, "/three")
        last = r.read()
        assert last.get("Location") == "/four"
        assert bytes(r.buf) == b""
        assert wait_closed(c) == b""


def test_idle_connection_stays_open(orvant):
    with connect(orvant.port) as fresh, connect(orvant.port) as used:
        send(used, "GET //conn HTTP/1.1\r\nHost: a\r\n\r\n")
        Reader(used).read()
        time.sleep(3)
        for c in (fresh, used):
            send(c, "GET //conn HTTP/1.1\r\nHost: a\r\n\r\n")
            assert Reader(c).read().status == 301


def test_options_asterisk(orvant):
    with connect(orvant.port) as c:
        send(c, "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789")
        resp = Reader(c).read()
        assert resp.status_line == "HTTP/1.1 200 OK"
        assert resp.get("Content-Length") == "0"
        assert resp.body == b""
        # The small body was drained, so the connection is reused.
        send(c, "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n")
        assert Reader(c).read().status == 200


@pytest.mark.parametrize("version,close", [("HTTP/1.1", "close"), ("HTTP/1.0", None)])
def test_asterisk_with_another_method_is_400(orvant, version, close):
    with connect(orvant.port) as c:
        send(c, f"GET * {version}\r\nHost: a\r\n\r\n")
        resp = Reader(c).read()
        assert resp.status == 400
        assert resp.body == b""
        assert resp.get("Connection") == close


def test_connect_to_host_and_port_is_redirected_to_root(orvant):
    with connect(orvant.port) as c:
        send(c, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
        resp = Reader(c).read()
        assert resp.status_line == "HTTP/1.1 301 Moved Permanently"
        assert resp.get("Location") == "/"
        assert resp.body == b""


@pytest.mark.parametrize("target,location", [
    ("//conn", "/conn"),
    ("/a/../b?x=1", "/b?x=1"),
    ("/x/./y/", "/x/y/"),
    ("/%2e%2e/a%20b", "/a%20b"),
    ("/<x>/../\"q\"?a<b", "/%22q%22?a<b"),
    # An absolute-form target keeps its scheme and host.
    ("http://h.example//a?q", "http://h.example/a?q"),
    ("http://h.example:81/x/../conn", "http://h.example:81/conn"),
])
def test_unclean_paths_are_redirected_with_the_get_body(orvant, target, location):
    with connect(orvant.port) as c:
        send(c, f"GET {target} HTTP/1.1\r\nHost: a\r\n\r\n")
        resp = Reader(c).read()
    escaped = location.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&#34;")
    assert resp.status_line == "HTTP/1.1 301 Moved Permanently"
    assert resp.get("Location") == location
    assert resp.get("Content-Type") == "text/html; charset=utf-8"
    assert resp.body == f'<a href="{escaped}">Moved Permanently</a>.\n\n'.encode()


def test_redirect_of_other_methods_has_no_body(orvant):
    with connect(orvant.port) as c:
        send(c, "DELETE //conn HTTP/1.1\r\nHost: a\r\n\r\n")
        resp = Reader(c).read()
        assert (resp.status, resp.get("Location"), resp.body) == (301, "/conn", b"")


def test_answer_framing(orvant):
    resp_bytes = exchange(orvant.port, b"GET //conn HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    head, _, body = resp_bytes.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 301 Moved Permanently"
    names = [l.split(":", 1)[0] for l in lines[1:]]
    assert names == sorted(names)
    assert names == ["Connection", "Content-Length", "Content-Type", "Date", "Location"]
    date = dict(l.split(": ", 1) for l in lines[1:])["Date"]
    time.strptime(date, "%a, %d %b %Y %H:%M:%S GMT")
    assert int(dict(l.split(": ", 1) for l in lines[1:])["Content-Length"]) == len(body)


def test_other_expectations_get_417_and_a_close(orvant):
    with connect(orvant.port) as c:
        send(c, "OPTIONS * HTTP/1.1\r\nHost: a\r\nExpect: something\r\nContent-Length: 3\r\n\r\n")
        resp = Reader(c).read()
        assert resp.status_line == "HTTP/1.1 417 Expectation Failed"
        assert resp.get("Connection") == "close"
        assert wait_closed(c) == b""


def test_100_continue_is_sent_when_the_body_is_read(orvant):
    with connect(orvant.port) as c:
        send(c, "OPTIONS * HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
        r = Reader(c)
        interim = r.read()
        assert interim.status_line == "HTTP/1.1 100 Continue"
        assert interim.headers == []
        send(c, "hello")
        assert r.read().status == 200


def test_slow_client_is_not_cut_off(orvant):
    data = b"GET //conn HTTP/1.1\r\nHost: a\r\n\r\n"
    with connect(orvant.port) as c:
        for i in range(0, len(data), 4):
            c.sendall(data[i:i + 4])
            time.sleep(0.05)
        assert Reader(c).read().status == 301


def test_client_that_closes_midway_leaves_the_server_serving(orvant):
    with connect(orvant.port) as c:
        c.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nX-Part")
    with connect(orvant.port) as c:
        c.sendall(b"POST //conn HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nshort")
        c.shutdown(socket.SHUT_WR)
        assert recv_until_close(c).startswith(b"HTTP/1.1 301")
    with connect(orvant.port) as c:
        send(c, "GET //conn HTTP/1.1\r\nHost: a\r\n\r\n")
        assert Reader(c).read().status == 301


def test_accept_errors_are_logged_and_retried_with_growing_delay():
    # Find the descriptors the idle server uses, then leave it room for very few more. The limit
    # is lowered once the server runs: under a limit that low from the start, it would run fewer
    # loops and keep more room free.
    with Orvant(env=env_for_descriptor_starvation()) as server:
        limit = settled_descriptors(server) + 2
        subprocess.run(["prlimit", f"--pid={server.proc.pid}", f"--nofile={limit}:{limit}"], check=True, timeout=5)
        held = []
        try:
            for _ in range(6):
                held.append(connect(server.port))
            # An accept that finds nothing to take still holds a descriptor for the length of its
            # call, so while the last free ones are being taken, a loop beside it may fail at
            # once and a later success start the ladder again: what counts is its last run.
            line = server.wait_log("retrying in 20ms")
            retries = [l for l in server.lines() if "http: Accept error:" in l]
            last = next(i for i, l in enumerate(retries) if "retrying in 20ms" in l)
            assert last >= 2, retries
            assert "retrying in 5ms" in retries[last - 2]
            assert "retrying in 10ms" in retries[last - 1]
            assert "Too many open files" in line
        finally:
            for c in held:
                c.close()
        # With descriptors free again the pending connections are served; the delay starts anew.
        with connect(server.port) as c:
            send(c, "GET //conn HTTP/1.1\r\nHost: a\r\n\r\n")
            assert Reader(c).read().status == 301
