#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the cases the unit and end-to-end
tests use. Each target's input layout (control bytes in front) is the one its *_fuzz.cpp reads.
Run it again after adding a case; files are named after the case, so the output is stable."""

import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# Request reader: header limit (2 bytes), split seed, body piece bound, then the client's bytes.
def request_seed(name, data, limit=4096, seed=7, piece=5):
    write("request_reader", name, struct.pack(">H", limit - 64) + bytes([seed, piece]) + data)


REQUESTS = {
    "get": b"GET /a?b=1 HTTP/1.1\r\nHost: example.com:4000\r\nUser-Agent: t\r\n\r\n",
    "pipelined": b"GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"
                 b"POST /3 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
    "chunked": b"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\n",
    "http10": b"GET / HTTP/1.0\r\n\r\n",
    "http10-keepalive": b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n",
    "absolute": b"GET http://example.com:81/p%20q?x HTTP/1.1\r\nHost: other\r\n\r\n",
    "connect": b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
    "options-star": b"OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi",
    "expect": b"PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata",
    "leading-crlf": b"\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
    "no-host": b"GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\n",
    "two-hosts": b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    "bad-host": b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
    "bad-version": b"GET / HTTP/2.0\r\nHost: h\r\n\r\n",
    "cl-te": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nX",
    "te-space": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  chunked\r\n\r\n0\r\n\r\n",
    "te-identity": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
    "te-upper": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
    "te-tab": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\tchunked\r\n\r\n0\r\n\r\n",
    "te-fold": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n",
    "te-two-lines": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "cl-dup": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
    "cl-conflict": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    "cl-list": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\nabc",
    "cl-plus": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +3\r\n\r\nabc",
    "bare-lf": b"GET / HTTP/1.1\nHost: h\n\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
    "chunk-plus": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n+3\r\nabc\r\n0\r\n\r\n",
    "chunk-overflow": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"10000000000000003\r\nabc\r\n0\r\n\r\n",
    "http10-te": b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "bad-name": b"GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n",
    "bad-value": b"GET / HTTP/1.1\r\nHost: h\r\nX: a\x00b\r\n\r\n",
    "escaped-path": b"GET /%63onn/a%2Fb%20c?q=%20 HTTP/1.1\r\nHost: h\r\n\r\n",
    "websocket": b"GET /conn HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
    "hop-by-hop": b"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, X-Foo\r\nX-Foo: 1\r\nTe: trailers\r\n"
                  b"X-Forwarded-For: 10.0.0.1\r\n\r\n",
}
for name, data in REQUESTS.items():
    request_seed(name, data)
request_seed("limit-small", REQUESTS["hop-by-hop"], limit=80)

# Upstream answers: header limit (2 bytes), flags (bit 0: answer to HEAD; the rest seeds splits).
ANSWERS = {
    "length": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
    "chunked-trailer": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
                       b"5\r\nhello\r\n0\r\nX-T: done\r\n\r\n",
    "until-close": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsome body until the end",
    "http10": b"HTTP/1.0 200 OK\r\n\r\nold style",
    "keepalive-two": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n",
    "interim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
    "not-modified": b"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
    "short-body": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nforty bytes only",
    "mid-header": b"HTTP/1.1 200 OK\r\nContent-Le",
    "garbage": b"this is not http at all\r\n\r\n",
    "gzip": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08",
    "cl-and-te": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
}
for name, data in ANSWERS.items():
    write("response_reader", name, struct.pack(">H", 4096) + bytes([6]) + data)
write("response_reader", "head", struct.pack(">H", 4096) + bytes([7]) + ANSWERS["length"][:-5])


# Frames: mode byte (bit 0: built conversation; the rest seeds splits), then raw frames or the
# conversation's description.
def frame(opcode, payload=b"", fin=True, mask=True, rsv=0, key=b"\x01\x02\x03\x04"):
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    m = 0x80 if mask else 0
    if n < 126:
        head = bytes([b0, m | n])
    elif n < 65536:
        head = bytes([b0, m | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, m | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


FRAMES = {
    "text": frame(1, b'{"op":"newSession"}'),
    "fragments-ping": frame(1, b"Hel", fin=False) + frame(9, b"p") + frame(0, b"lo", fin=False) + frame(0, b"!"),
    "binary": frame(2, b"\x00\x01\x02"),
    "close-1000": frame(8, b"\x03\xe8"),
    "close-empty": frame(8),
    "close-reason": frame(8, b"\x0f\xa0bye now"),
    "close-bad-code": frame(8, b"\x0b\xb7"),
    "close-bad-utf8": frame(8, b"\x03\xe8\xff"),
    "unmasked": frame(1, b"hi", mask=False),
    "rsv1": frame(1, b"x", rsv=4),
    "unknown-opcode": frame(3, b""),
    "continuation-first": frame(0, b"x"),
    "start-in-message": frame(1, b"a", fin=False) + frame(1, b"b"),
    "long-control": bytes([0x89, 0x80 | 126, 0, 126]) + b"\0" * 130,
    "control-not-final": frame(9, b"", fin=False),
    "len16": frame(1, b"x" * 300),
    "len64": frame(2, b"y" * 70000),
    "pong": frame(10, b"pp") + frame(1, b""),
}
for name, data in FRAMES.items():
    write("frame_reader", name, bytes([10]) + data)
write("frame_reader", "built-fragments", bytes([11]) + bytes([0x27]) + b"\x00\x05hello" + b"\x00" * 40)
write("frame_reader", "built-many", bytes([13]) + bytes(range(256)) * 4)

MESSAGES = {
    "new-session": b'{"op":"newSession"}',
    "with-data": b'{"op":"newSession","data":{"a":[1,2,{"b":null}]}}',
    "upper-key": b'{"OP":"newSession"}',
    "op-number": b'{"op":1,"data":"x"}',
    "null": b"null",
    "array": b"[1,2]",
    "empty": b"",
    "not-json": b"hello",
    "data-number": b'{"data": 1.5e3 , "op":"x"}',
    "escapes": b'{"op":"new\\u0053ession\\n","data":"\\ud83d\\ude00"}',
    "bad-utf8": b'{"op":"\xff"}',
    "repeated": b'{"op":"a","op":"b","Data":true}',
    "nested-deep": b'{"data":' + b"[" * 100 + b"]" * 100 + b"}",
}
for name, data in MESSAGES.items():
    write("message", name, data)

PATHS = {
    "dots": b"/a/./b/../c/\n/x/../../y",
    "double-slash": b"//conn\n/conn/",
    "escapes": b"/%63onn/a%2Fb%20c?q=%20&x\n/conn",
    "bare-unsafe": b"/a b\"<>^`{|}\n/a b",
    "high-bytes": b"/\xc3\xa9t\xc3\xa9\n/%C3%A9",
    "bad-escape": b"/a%zz%4\n",
    "empty": b"\n",
    "absolute-url": b"http://Example.COM:8081/p%20ath?q=1#frag\n/base/",
    "trailing-dotdot": b"/a/b/..\n..",
    "query-only": b"?x=1\n?",
}
for name, data in PATHS.items():
    write("path", name, data)

# Handshake: method, Host, then header lines each led by one byte choosing the name (0
# Connection, 1 Upgrade, 2 Sec-Websocket-Version, 3 Sec-Websocket-Key, 4 Origin, 5 other).
def handshake_seed(name, method, host, fields):
    data = method + b"\n" + host + b"\n" + b"".join(bytes([k]) + v + b"\n" for k, v in fields)
    write("handshake", name, data)


OK = [(0, b"Upgrade"), (1, b"websocket"), (2, b"13"), (3, b"dGhlIHNhbXBsZSBub25jZQ==")]
handshake_seed("valid", b"GET", b"127.0.0.1:4000", OK)
handshake_seed("origin-same", b"GET", b"127.0.0.1:4000", OK + [(4, b"http://127.0.0.1:4000")])
handshake_seed("origin-case", b"GET", b"Localhost:4000", OK + [(4, b"http://LOCALHOST:4000")])
handshake_seed("origin-other-port", b"GET", b"127.0.0.1:4000", OK + [(4, b"http://127.0.0.1:8081")])
handshake_seed("origin-null", b"GET", b"h", OK + [(4, b"null")])
handshake_seed("post", b"POST", b"h", OK)
handshake_seed("keepalive-upgrade", b"GET", b"h", [(0, b"keep-alive, Upgrade")] + OK[1:])
handshake_seed("upgrade-params", b"GET", b"h", [(0, b"Upgrade;x=1")] + OK[1:])
handshake_seed("no-key", b"GET", b"h", OK[:3] + [(3, b"")])
handshake_seed("version-list", b"GET", b"h", OK[:2] + [(2, b"8, 13")] + OK[3:])
handshake_seed("plain-get", b"GET", b"h", [(5, b"x")])

SNIFF = {
    "html": b"<!DOCTYPE HTML><html><body>hi</body></html>",
    "text": b"just some text\n",
    "png": b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR",
    "json": b'{"a": 1}',
    "binary": b"\x00\x01\x02\x03",
    "bom": b"\xef\xbb\xbfhello",
    "empty": b"",
    "long": b"a" * 1500 + b"\x00",
}
for name, data in SNIFF.items():
    write("sniff", name, data)
