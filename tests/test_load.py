"""Concurrent load on the real binary: hundreds of kept-alive HTTP clients and WebSocket clients at
once, every request and session logged. Meant above all for the ThreadSanitizer build (make
sanitize), where the fixture fails the test on any report; in every build it checks that each
answer is right, that no log record is lost, and that records never run into each other.
"""

import threading
import time

from harness import DEFAULT_TIMEOUT, Reader, WsClient, connect, ok_response

HTTP_CLIENTS = 200
REQUESTS_EACH = 30
WS_CLIENTS = 100
SESSIONS_EACH = 5
DEADLINE = 180  # seconds for the whole run; a sanitizer build is many times slower
RECORD = __import__("re").compile(r"^\[ *\d+:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +[^\]]*\]: ")


def http_client(port, i, start, errors):
    try:
        start.wait(DEFAULT_TIMEOUT * 4)
        with connect(port, timeout=60) as s:
            reader = Reader(s, timeout=60)
            for j in range(REQUESTS_EACH):
                body = b"c%d-r%d" % (i, j)
                s.sendall(b"POST /load/%d/%d HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % (i, j, len(body)) + body)
                resp = reader.read()
                if (resp.status, resp.body) != (200, b"echo:" + body):
                    errors.append(f"http {i}/{j}: {resp.status} {resp.body[:60]!r}")
                    return
    except Exception as e:  # noqa: BLE001 - every failure of a client is a finding
        errors.append(f"http {i}: {e!r}")


def ws_client(port, i, start, errors):
    try:
        start.wait(DEFAULT_TIMEOUT * 4)
        with WsClient(port, timeout=60) as ws:
            if ws.handshake().status != 101:
                errors.append(f"ws {i}: handshake {ws.response.status}")
                return
            for _ in range(SESSIONS_EACH):
                ws.send_text('{"op":"newSession","data":{"client":%d}}' % i)
            ws.send_text("not json")
            if ws.recv_frame(timeout=60) != (1, 1, b'"bye"\n'):
                errors.append(f"ws {i}: no bye")
                return
            ws.send(0x8, b"\x03\xe8")
            if ws.recv_frame(timeout=60) != (1, 8, b"\x03\xe8"):
                errors.append(f"ws {i}: close not echoed")
    except Exception as e:  # noqa: BLE001
        errors.append(f"ws {i}: {e!r}")


def test_many_clients_at_once(upstream, orvant):
    upstream.respond = lambda req, conn: ok_response(b"echo:" + req.body)
    start = threading.Barrier(HTTP_CLIENTS + WS_CLIENTS + 1, timeout=DEFAULT_TIMEOUT * 4)
    errors = []
    threads = [threading.Thread(target=http_client, args=(orvant.port, i, start, errors), daemon=True)
               for i in range(HTTP_CLIENTS)]
    threads += [threading.Thread(target=ws_client, args=(orvant.port, i, start, errors), daemon=True)
                for i in range(WS_CLIENTS)]
    for t in threads:
        t.start()
    began = time.monotonic()
    start.wait()
    for t in threads:
        t.join(max(0.1, DEADLINE - (time.monotonic() - began)))
    assert not any(t.is_alive() for t in threads), f"clients still running after {DEADLINE} s"
    assert not errors, "\n".join(errors[:20])

    # Every request and every connection leaves its records, whole and one per line.
    def counts():
        lines = orvant.lines()
        return (sum("POST /load/" in l and "[200 OK]" in l for l in lines),
                sum("We want a new session so" in l for l in lines),
                sum("ws Is disconnecting" in l for l in lines), lines)

    want = (HTTP_CLIENTS * REQUESTS_EACH, WS_CLIENTS * SESSIONS_EACH, WS_CLIENTS)
    deadline = time.monotonic() + 30
    while counts()[:3] != want and time.monotonic() < deadline:
        time.sleep(0.1)
    *got, lines = counts()
    assert tuple(got) == want
    bad = [l for l in lines if not RECORD.match(l)]
    assert not bad, bad[:5]
    assert orvant.proc.poll() is None
