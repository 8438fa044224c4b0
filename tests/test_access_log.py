"""Access records of the "req" logger, as the running server writes them."""

import re
import time

import pytest

from harness import WsClient, connect, exchange, request

RECORD = re.compile(r"^\[\s*(\d+):[\d\- :.]+\s+req\]: (.*) \+[\d.]+/m?s handler_log\.cpp:\d+$")


def access_records(server):
    return [(int(m.group(1)), m.group(2)) for m in map(RECORD.match, server.lines()) if m]


def wait_records(server, n, timeout=5):
    deadline = time.monotonic() + timeout
    while len(access_records(server)) < n:
        assert time.monotonic() < deadline, server.log()
        time.sleep(0.01)
    return access_records(server)


def test_forwarded_request_is_recorded_numbered_and_green(upstream, orvant):
    assert request(orvant.port, target="/index.html?x=1").status == 200
    # The two requests go on connections of their own, which any two loops may serve: the first
    # record is in before the second request goes, so the order is the requests' order.
    wait_records(orvant, 1)
    assert request(orvant.port, method="POST", target="/a%20b", body=b"x").status == 200
    records = wait_records(orvant, 2)
    assert records == [(0, "(127.0.0.1) GET /index.html - [200 OK]"), (1, "(127.0.0.1) POST /a b - [200 OK]")]
    # "ListenAndServe" took colour 0 (red); "req" is the second prefix seen, so green.
    assert b"\x1b[32mreq\x1b[0m]: " in orvant.log_raw()


def test_unreachable_front_end_gives_502_and_one_proxy_error(orvant):
    resp = request(orvant.port, target="/down")
    assert (resp.status, resp.body) == (502, b"")
    assert wait_records(orvant, 1) == [(0, "(127.0.0.1) GET /down - [502 Bad Gateway]")]
    assert len([l for l in orvant.lines() if "http: proxy error:" in l]) == 1


def test_websocket_recorded_once_after_it_ends(orvant):
    with WsClient(orvant.port) as ws:
        assert ws.handshake().status == 101
        ws.send_text('{"op":"newSession"}')
        orvant.wait_log("We want a new session so")
        time.sleep(0.1)
        assert access_records(orvant) == []
        ws.send(0x8, b"\x03\xe8")
        assert ws.recv_frame()[1] == 0x8
    records = wait_records(orvant, 1)
    assert records == [(0, "(127.0.0.1) GET /conn - [200 OK]")]
    lines = orvant.lines()
    disconnect = next(i for i, l in enumerate(lines) if "ws Is disconnecting" in l)
    record = next(i for i, l in enumerate(lines) if "GET /conn - [200 OK]" in l)
    assert disconnect < record


def test_refused_handshake_recorded_with_its_status(orvant):
    assert request(orvant.port, target="/conn").status == 400
    assert wait_records(orvant, 1) == [(0, "(127.0.0.1) GET /conn - [400 Bad Request]")]


def test_answers_of_the_server_itself_leave_no_record(upstream, orvant):
    assert request(orvant.port, target="//conn").status == 301
    assert request(orvant.port, method="OPTIONS", target="*").status == 200
    assert exchange(orvant.port, b"GET / HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 400 Bad Request")
    # A request that is recorded, to know the others had their chance.
    assert request(orvant.port, target="/after").status == 200
    assert wait_records(orvant, 1) == [(0, "(127.0.0.1) GET /after - [200 OK]")]


def test_control_bytes_of_the_path_are_escaped_and_ipv6_host_kept(upstream, orvant):
    assert request(orvant.port, target="/a%0Ab%1B[31m").status == 200
    wait_records(orvant, 1)  # as above: the records in the requests' order
    assert request(orvant.port, target="/six", host="::1").status == 200
    records = [text for _, text in wait_records(orvant, 2)]
    assert records[0] == "(127.0.0.1) GET /a\\nb\\x1b[31m - [200 OK]"
    assert records[1] == "(::1) GET /six - [200 OK]"
    # No record was forged by the newline: every line of the log is a whole record.
    assert all(l.startswith("[") for l in orvant.lines())


@pytest.mark.parametrize("target,status,record", [
    # The session endpoint takes the decoded path /conn alone, whatever the query: a plain GET
    # there is a refused handshake.
    ("/conn", 400, "GET /conn - [400 Bad Request]"),
    ("/conn?x=1", 400, "GET /conn - [400 Bad Request]"),
    ("/%63onn", 400, "GET /conn - [400 Bad Request]"),
    # Every other clean path goes to the front end.
    ("/", 200, "GET / - [200 OK]"),
    ("/conn/", 200, "GET /conn/ - [200 OK]"),
    ("/connx", 200, "GET /connx - [200 OK]"),
    ("/CONN", 200, "GET /CONN - [200 OK]"),
    ("/conn/x", 200, "GET /conn/x - [200 OK]"),
])
def test_each_path_reaches_its_route(upstream, orvant, target, status, record):
    assert request(orvant.port, target=target).status == status
    assert wait_records(orvant, 1) == [(0, "(127.0.0.1) " + record)]


def test_paths_the_route_table_answers_itself(upstream, orvant):
    for target, location in [("//conn", "/conn"), ("/a/../b?x=1", "/b?x=1"), ("/conn/./", "/conn/"),
                             ("/./conn", "/conn")]:
        resp = request(orvant.port, target=target)
        assert (resp.status, resp.get("Location")) == (301, location), target
    answer = exchange(orvant.port, b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
                      b"Connection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 301 Moved Permanently\r\n") and b"\r\nLocation: /\r\n" in answer
    assert request(orvant.port, target="/after").status == 200
    assert wait_records(orvant, 1) == [(0, "(127.0.0.1) GET /after - [200 OK]")]
