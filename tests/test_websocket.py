"""The WebSocket endpoint on /conn: handshake, messages, control frames, close handling."""

import asyncio
import os
import socket
import struct

import pytest

from harness import WsClient, recv_until_close, request, wait_closed, ws_accept, ws_frame

BYE = b'\x81\x06"bye"\n'
NO_TOKEN = "websocket: the client is not using the websocket protocol: "
CONNECTION_TEXT = NO_TOKEN + "'upgrade' token not found in 'Connection' header"
UPGRADE_TEXT = NO_TOKEN + "'websocket' token not found in 'Upgrade' header"
METHOD_TEXT = NO_TOKEN + "request method is not GET"
VERSION_TEXT = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"
ORIGIN_TEXT = "websocket: 'Origin' header value not allowed"
KEY_TEXT = "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank"


def open_ws(orvant, headers=None):
    ws = WsClient(orvant.port, headers=headers)
    resp = ws.handshake()
    assert resp.status == 101, resp.status_line
    return ws


def masked(payload):
    """A masked payload and its key, computed without a per-byte Python loop."""
    key = os.urandom(4)
    n = len(payload)
    stream = (key * (n // 4 + 1))[:n]
    return key, (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def big_frame(opcode, payload, fin):
    key, data = masked(payload)
    head = bytes([(0x80 if fin else 0) | opcode, 0x80 | 127]) + struct.pack(">Q", len(payload))
    return head + key + data


def assert_nothing_sent_before_pong(ws):
    """Pings and expects its pong as the very next frame: proves nothing else was sent."""
    ws.send(0x9, b"probe")
    assert ws.recv_frame() == (1, 0xA, b"probe")


def lines_with(orvant, needle, start=0):
    return [l for l in orvant.lines()[start:] if needle in l]


@pytest.mark.parametrize("method,headers,status,reason,text", [
    ("GET", {"Connection": None, "Upgrade": None, "Sec-WebSocket-Key": None, "Sec-WebSocket-Version": None},
     400, "Bad Request", CONNECTION_TEXT),
    ("GET", {"Connection": "Upgrade;x=1"}, 400, "Bad Request", CONNECTION_TEXT),
    ("GET", {"Connection": "foo bar"}, 400, "Bad Request", CONNECTION_TEXT),
    ("GET", {"Upgrade": None}, 400, "Bad Request", UPGRADE_TEXT),
    ("POST", {}, 405, "Method Not Allowed", METHOD_TEXT),
    ("POST", {"Connection": None, "Upgrade": None}, 400, "Bad Request", CONNECTION_TEXT),
    ("GET", {"Sec-WebSocket-Version": "8"}, 400, "Bad Request", VERSION_TEXT),
    ("GET", {"Origin": "http://127.0.0.1:8081"}, 403, "Forbidden", ORIGIN_TEXT),
    ("GET", {"Origin": "null"}, 403, "Forbidden", ORIGIN_TEXT),
    ("GET", {"Sec-WebSocket-Key": None}, 400, "Bad Request", KEY_TEXT),
    ("GET", {"Sec-WebSocket-Key": ""}, 400, "Bad Request", KEY_TEXT),
])
def test_handshake_failures(orvant, method, headers, status, reason, text):
    hdrs = {"Host": f"127.0.0.1:{orvant.port}", "Connection": "Upgrade", "Upgrade": "websocket",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"}
    hdrs.update(headers)
    resp = request(orvant.port, method=method, target="/conn", headers=hdrs)
    assert resp.status == status
    assert resp.body == (reason + "\n").encode()
    assert resp.get("Sec-Websocket-Version") == "13"
    assert resp.get("Content-Type") == "text/plain; charset=utf-8"
    assert resp.get("X-Content-Type-Options") == "nosniff"
    orvant.wait_log("upgrade: " + text)
    assert orvant.wait_index("Receiving ws connection") < orvant.wait_index("upgrade: " + text)
    assert not lines_with(orvant, "ws Is disconnecting")


@pytest.mark.parametrize("headers", [
    {},
    {"Connection": "keep-alive, Upgrade", "Upgrade": "WebSocket"},
    {"Origin": "http://127.0.0.1:{port}"},
    {"Sec-WebSocket-Version": "8, 13", "Sec-WebSocket-Protocol": "chat",
     "Sec-WebSocket-Extensions": "permessage-deflate; client_max_window_bits"},
    {"Sec-WebSocket-Key": "not base64 at all"},
])
def test_switching_protocols_exact_bytes(orvant, headers):
    headers = {k: v.format(port=orvant.port) for k, v in headers.items()}
    ws = WsClient(orvant.port, headers=headers)
    with ws:
        want = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Accept: {ws_accept(headers.get('Sec-WebSocket-Key', ws.key))}\r\n\r\n").encode()
        assert ws.raw(len(want)) == want
        assert_nothing_sent_before_pong(ws)


def test_origin_in_other_letter_case_passes(orvant):
    with WsClient(orvant.port, host="127.0.0.1", headers={"Host": f"LOCALHOST:{orvant.port}",
                                                           "Origin": f"http://localhost:{orvant.port}"}) as ws:
        assert ws.handshake().status == 101


def test_new_session(orvant):
    with open_ws(orvant) as ws:
        ws.send_text('{"op":"newSession"}')
        # Records of the endpoint carry the handler's own name as their prefix.
        assert "ServeHTTP]: We want a new session so" in orvant.wait_log("We want a new session so")
        assert_nothing_sent_before_pong(ws)
        ws.send_text('{"OP":"newSession","data":{"x":[1,2]}}')
        orvant.wait_log("We want a new session so", count=2)
        ws.send_text('{"op":"NewSession"}')
        ws.send_text('{"op":""}')
        assert_nothing_sent_before_pong(ws)
    orvant.wait_log("ws Is disconnecting")
    assert len(lines_with(orvant, "We want a new session so")) == 2
    assert not lines_with(orvant, "Err parsing message:")


def test_undecodable_messages_get_bye_and_reading_goes_on(orvant):
    with open_ws(orvant) as ws:
        for text in ["hello", "", '{"op":5}', "[1]", '{"op":"newSession"']:
            ws.send_text(text)
            assert ws.raw(len(BYE)) == BYE
        orvant.wait_log("Err parsing message: json: ", count=5)
        assert not lines_with(orvant, "We want a new session so")
        # A valid "op" before a failing key is still acted on, after the reply.
        ws.send_text('{"op":"newSession","OP":{}}')
        assert ws.raw(len(BYE)) == BYE
        orvant.wait_log("We want a new session so")
        assert_nothing_sent_before_pong(ws)
        assert not lines_with(orvant, "Err: ")
    orvant.wait_log("Err: websocket: close 1006 (abnormal closure): unexpected EOF")


def test_binary_message_ends_without_close_frame(orvant):
    with open_ws(orvant) as ws:
        ws.send(0x2, b"\x00\x01")
        assert ws.closed_by_peer()
    assert orvant.wait_index("Not a text message?") < orvant.wait_index("ws Is disconnecting")
    assert not lines_with(orvant, "Err:")


def test_fragments_with_ping_between(orvant):
    with open_ws(orvant) as ws:
        ws.send(0x1, b'{"op":', fin=False)
        ws.send(0x9, b"mid")
        ws.send(0x0, b'"newSe', fin=False)
        ws.send(0xA, b"unsolicited")
        ws.send(0x0, b'ssion"}')
        assert ws.recv_frame() == (1, 0xA, b"mid")
        orvant.wait_log("We want a new session so")
        assert_nothing_sent_before_pong(ws)


def test_large_message_in_many_fragments(orvant):
    size, pieces = 64 << 20, 64
    body = b'{"op":"newSession","data":"' + b"x" * (size - 30) + b'"}'
    step = len(body) // pieces + 1
    with open_ws(orvant) as ws:
        ws.sock.settimeout(60)
        for i in range(0, len(body), step):
            chunk = body[i:i + step]
            ws.sock.sendall(big_frame(0x1 if i == 0 else 0x0, chunk, i + step >= len(body)))
        orvant.wait_log("We want a new session so", timeout=60)
        assert_nothing_sent_before_pong(ws)


def close_payload(code, reason=b""):
    return struct.pack(">H", code) + reason


@pytest.mark.parametrize("frame,reason", [
    (ws_frame(0x1, b"x", rsv=4), "unexpected reserved bits 0x40"),
    (ws_frame(0x1, b"x", rsv=7), "unexpected reserved bits 0x70"),
    (ws_frame(0x0, b"x"), "continuation after final message frame"),
    (ws_frame(0x1, b"a", fin=False) + ws_frame(0x1, b"b"), "message start before final message frame"),
    (ws_frame(0x9, b"", length_override=126) + b"\x00\x00", "control frame length > 125"),
    (ws_frame(0x9, b"x", fin=False), "control frame not final"),
    (ws_frame(0x3, b"x"), "unknown opcode 3"),
    (ws_frame(0xB, b"x"), "unknown opcode 11"),
    (ws_frame(0x1, b"x", mask=False), "incorrect mask flag"),
    (ws_frame(0x8, close_payload(2999)), "invalid close code"),
    (ws_frame(0x8, close_payload(1005)), "invalid close code"),
    (ws_frame(0x8, close_payload(5000)), "invalid close code"),
    (ws_frame(0x8, close_payload(1000, b"\xc0\xaf")), "invalid utf8 payload in close frame"),
])
def test_protocol_errors(orvant, frame, reason):
    bystander = open_ws(orvant)
    with bystander, open_ws(orvant) as ws:
        ws.sock.sendall(frame)
        assert ws.recv_frame() == (1, 0x8, close_payload(1002, reason.encode()))
        assert ws.closed_by_peer()
        orvant.wait_log("Err: websocket: " + reason)
        orvant.wait_log("ws Is disconnecting")
        # The other connection is undisturbed.
        assert_nothing_sent_before_pong(bystander)


@pytest.mark.parametrize("payload,echo,text", [
    (close_payload(1000), close_payload(1000), "websocket: close 1000 (normal)"),
    (b"", b"", "websocket: close 1005 (no status)"),
    (close_payload(1001, b"tab gone"), close_payload(1001), "websocket: close 1001 (going away): tab gone"),
    (close_payload(3000), close_payload(3000), "websocket: close 3000"),
    (close_payload(4999, b"x"), close_payload(4999), "websocket: close 4999: x"),
])
def test_close_frames_are_echoed(orvant, payload, echo, text):
    with open_ws(orvant) as ws:
        ws.send(0x8, payload)
        assert ws.recv_frame() == (1, 0x8, echo)
        assert ws.closed_by_peer()
    line = orvant.wait_log("Err: " + text)
    assert (text + " ") in (line + " "), "no reason part expected"
    assert orvant.lines().index(line) < orvant.wait_index("ws Is disconnecting")


def test_close_reason_control_bytes_are_escaped_in_the_log(orvant):
    with open_ws(orvant) as ws:
        ws.send(0x8, close_payload(1000, b"a\nforged record\r\t\x1b[2J\x7f"))
        assert ws.recv_frame() == (1, 0x8, close_payload(1000))
    orvant.wait_log("Err: websocket: close 1000 (normal): a\\nforged record\\r\\t\\x1b[2J\\x7f")
    orvant.wait_log("ws Is disconnecting")
    assert b"\x1b[2J" not in orvant.log_raw()
    assert all("Err: websocket: close 1000" in l for l in lines_with(orvant, "forged record"))


@pytest.mark.parametrize("tail", [b"", ws_frame(0x1, b"abcdef")[:5]])
def test_end_of_stream(orvant, tail):
    with open_ws(orvant) as ws:
        ws.sock.sendall(tail)
        ws.sock.shutdown(socket.SHUT_WR)
        assert wait_closed(ws.sock) == b""
    orvant.wait_log("Err: websocket: close 1006 (abnormal closure): unexpected EOF")
    orvant.wait_log("ws Is disconnecting")


def test_frame_in_the_handshake_packet_closes_without_answer(orvant):
    ws = WsClient(orvant.port, extra=ws_frame(0x1, b'{"op":"newSession"}'))
    with ws:
        assert recv_until_close(ws.sock) == b""
    orvant.wait_log("upgrade: websocket: client sent data before handshake is complete")
    assert not lines_with(orvant, "We want a new session so")


def test_python_websockets_client(orvant):
    import websockets

    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{orvant.port}/conn", open_timeout=5,
                                      close_timeout=5) as ws:
            await ws.send('{"op":"newSession"}')
            await ws.send("not json")
            reply = await asyncio.wait_for(ws.recv(), 5)
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, 5)
        return reply, ws.close_code

    reply, code = asyncio.run(asyncio.wait_for(session(), 20))
    assert reply == '"bye"\n'
    assert code == 1000
    orvant.wait_log("We want a new session so")
    orvant.wait_log("Err parsing message:")
    orvant.wait_log("Err: websocket: close 1000 (normal)")
    orvant.wait_log("ws Is disconnecting")
