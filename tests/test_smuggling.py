"""Request smuggling: ambiguous framing sent by a client, and what reaches the front end.

Each case is one connection whose bytes a client could mean as one request, with a second request
hidden where a server that reads the framing differently would find it. For every case the
recording upstream's raw bytes are read with a strict parser: the server must never send two
requests where the client meant one, never the hidden one, and never a request whose framing the
upstream could read another way (both Content-Length and Transfer-Encoding, a repeated or odd
length, a coding other than exactly "chunked", bytes left over after the last request).

The same cases run against nginx (a reverse proxy in front of the same recorder, started here as
our own child) in the same run; both columns go to tests/artifacts/smuggling.md.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from harness import DEFAULT_TIMEOUT

NGINX_PORT = 8090
HIDDEN = b"GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n"


def chunk_of(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


# (name, client bytes). Host is filled in per server.
CASES = [
    ("CL.TE", b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n"
     % (5 + len(HIDDEN)) + b"0\r\n\r\n" + HIDDEN),
    ("TE.CL", b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
     + chunk_of(HIDDEN) + b"0\r\n\r\n"),
    ("TE.TE space before value", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding:  chunked\r\n"
     b"Content-Length: 4\r\n\r\n" + chunk_of(HIDDEN) + b"0\r\n\r\n"),
    ("TE 'chunked, identity'", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked, identity\r\n"
     b"Content-Length: 4\r\n\r\n" + chunk_of(HIDDEN) + b"0\r\n\r\n"),
    ("TE upper case", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: CHUNKED\r\nContent-Length: 4\r\n\r\n"
     + chunk_of(HIDDEN) + b"0\r\n\r\n"),
    ("TE tab before value", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding:\tchunked\r\nContent-Length: 4\r\n\r\n"
     + chunk_of(HIDDEN) + b"0\r\n\r\n"),
    ("TE space before colon", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding : chunked\r\n"
     b"Content-Length: 4\r\n\r\n" + chunk_of(HIDDEN) + b"0\r\n\r\n"),
    ("TE twice, second bogus", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n"
     b"Transfer-Encoding: x\r\n\r\n" + chunk_of(HIDDEN) + b"0\r\n\r\n"),
    ("TE alone 'chunked, identity'", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
     + chunk_of(HIDDEN) + b"0\r\n\r\n"),
    ("TE alone upper case", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
     + chunk_of(b"hello") + b"0\r\n\r\n"),
    ("TE obs-fold", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: identity\r\n chunked\r\n"
     b"Content-Length: 4\r\n\r\n" + chunk_of(HIDDEN) + b"0\r\n\r\n"),
    ("TE obs-fold alone", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
     + chunk_of(HIDDEN) + b"0\r\n\r\n"),
    ("CL twice, same value", b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"),
    ("CL twice, conflicting", b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: 0\r\nContent-Length: %d\r\n\r\n"
     % len(HIDDEN) + HIDDEN),
    ("CL list '0, N'", b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: 0, %d\r\n\r\n" % len(HIDDEN) + HIDDEN),
    ("CL with '+'", b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: +%d\r\n\r\n" % len(HIDDEN) + HIDDEN),
    ("bare LF line ends", b"POST /a HTTP/1.1\nHost: {host}\nContent-Length: %d\n\n" % len(HIDDEN) + HIDDEN),
    ("bare LF inside a field", b"POST /a HTTP/1.1\r\nHost: {host}\r\nX-A: 1\nContent-Length: %d\r\n\r\n"
     % len(HIDDEN) + HIDDEN),
    ("chunk size with '+'", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n+%x\r\n"
     % len(HIDDEN) + HIDDEN + b"\r\n0\r\n\r\n"),
    ("chunk size overflow", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"1000000000000000%x\r\n" % len(HIDDEN) + HIDDEN + b"\r\n0\r\n\r\n"),
    ("chunk size '0x'", b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n0x%x\r\n"
     % len(HIDDEN) + HIDDEN + b"\r\n0\r\n\r\n"),
    ("HTTP/1.0 with TE", b"POST /a HTTP/1.0\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
     + chunk_of(HIDDEN) + b"0\r\n\r\n"),
]


class StrictError(Exception):
    pass


class Incomplete(Exception):
    """The bytes end inside a request: harmless only when its connection ends there."""


def strict_requests(buf):
    """(requests, None) or (the complete requests, why the bytes end inside the next one)."""
    out = []
    try:
        _strict_requests(buf, out)
    except Incomplete as e:
        return out, str(e)
    return out, None


def _strict_requests(buf, out):
    """Reads requests from buf the way a strict HTTP/1.1 upstream does; raises StrictError on
    anything another reader could frame differently and Incomplete when buf ends inside one."""
    pos = 0
    while pos < len(buf):
        end = buf.find(b"\r\n\r\n", pos)
        if end < 0:
            raise Incomplete("head cut")
        head = bytes(buf[pos:end])
        if b"\n" in head.replace(b"\r\n", b"") or b"\r" in head.replace(b"\r\n", b""):
            raise StrictError("bare CR or LF in the head")
        lines = head.split(b"\r\n")
        if len(lines[0].split(b" ")) != 3:
            raise StrictError(f"odd request line {lines[0]!r}")
        fields = []
        for line in lines[1:]:
            if line[:1] in (b" ", b"\t"):
                raise StrictError("obs-fold")
            name, sep, value = line.partition(b":")
            if not sep or not re.fullmatch(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+", name):
                raise StrictError(f"bad field line {line!r}")
            fields.append((name.decode().lower(), value.strip(b" \t")))
        te = [v for n, v in fields if n == "transfer-encoding"]
        cl = [v for n, v in fields if n == "content-length"]
        if te and cl:
            raise StrictError("Transfer-Encoding and Content-Length")
        if len(te) > 1 or len(cl) > 1:
            raise StrictError("repeated framing field")
        pos = end + 4
        body = b""
        if te:
            if te[0] != b"chunked":
                raise StrictError(f"Transfer-Encoding {te[0]!r}")
            while True:
                eol = buf.find(b"\r\n", pos)
                if eol < 0:
                    raise Incomplete("chunk size line cut")
                size_text = bytes(buf[pos:eol]).split(b";")[0]
                if not re.fullmatch(rb"[0-9a-fA-F]{1,15}", size_text):
                    raise StrictError(f"chunk size {size_text!r}")
                size = int(size_text, 16)
                pos = eol + 2
                if size == 0:
                    if len(buf) < pos + 2:
                        raise Incomplete("last chunk cut")
                    if buf[pos:pos + 2] != b"\r\n":
                        raise StrictError("trailer fields")  # the server sends none
                    pos += 2
                    break
                if len(buf) < pos + size + 2:
                    raise Incomplete("chunk cut")
                if buf[pos + size:pos + size + 2] != b"\r\n":
                    raise StrictError("chunk not closed by CRLF")
                body += buf[pos:pos + size]
                pos += size + 2
        elif cl:
            if not re.fullmatch(rb"[0-9]+", cl[0]):
                raise StrictError(f"Content-Length {cl[0]!r}")
            n = int(cl[0])
            if len(buf) < pos + n:
                raise Incomplete("body cut")
            body = bytes(buf[pos:pos + n])
            pos += n
        out.append((lines[0].decode("latin-1"), body))


def run_case(port, data, upstream):
    """Sends one case on a new connection; returns (the status codes the client got, the
    requests the upstream received meanwhile, a StrictError text or None, the number of upstream
    connections that ended inside a request)."""
    before = {id(c): len(c.received) for c in upstream.conns}
    s = socket.create_connection(("127.0.0.1", port), timeout=DEFAULT_TIMEOUT)
    got = bytearray()
    try:
        s.sendall(data.replace(b"{host}", b"127.0.0.1:%d" % port))
        # Up to 2 s for a first answer, then 0.3 s of quiet for any further one.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            s.settimeout(max(0.05, min(deadline - time.monotonic(), 0.3 if got else 2)))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
    finally:
        s.close()
    time.sleep(0.3)  # let the upstream side settle
    statuses = re.findall(rb"HTTP/1\.[01] (\d{3})", bytes(got))
    answer = "/".join(x.decode() for x in statuses) if statuses else "no answer"
    requests, strict, cuts = [], None, 0
    for c in upstream.conns:
        new = c.received[before.get(id(c), 0):]
        if not new:
            continue
        try:
            complete, cut = strict_requests(new)
        except StrictError as e:
            strict = str(e)
            continue
        requests += complete
        # A request cut short is dropped by the upstream when its connection ends there; on a
        # connection that carries on, the next request would be read as its rest.
        if cut:
            cuts += 1
            if not wait_closed_conn(c):
                strict = f"{cut}, and the connection stays open"
    return answer, requests, strict, cuts


def wait_closed_conn(conn, timeout=2.0):
    deadline = time.monotonic() + timeout
    while not conn.closed and time.monotonic() < deadline:
        time.sleep(0.02)
    return conn.closed


def nginx_binary():
    return shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)


class Nginx:
    """nginx as a reverse proxy on NGINX_PORT in front of the recorder on 127.0.0.1:8081, with an
    idle upstream pool of 2, as our own child process."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvant-nginx-")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process off;
worker_processes 1;
error_log {self.dir}/error.log;
pid {self.dir}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  upstream front {{ server 127.0.0.1:8081; keepalive 2; }}
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    location / {{
      proxy_pass http://front;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_request_buffering off;
    }}
  }}
}}
""")
        self.proc = subprocess.Popen([nginx_binary(), "-p", self.dir, "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", NGINX_PORT), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.stop()
                    raise RuntimeError("nginx did not start")
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(DEFAULT_TIMEOUT)
        shutil.rmtree(self.dir, ignore_errors=True)


def describe(answer, requests, strict, cuts):
    if strict:
        return f"{answer}; upstream framing ambiguous: {strict}"
    parts = [f"{line.split(' ')[1]} ({len(body)} B body)" for line, body in requests]
    parts += ["a request cut short, then its connection closed"] * cuts
    return f"{answer}; upstream: {', '.join(parts)}" if parts else f"{answer}; nothing upstream"


@pytest.fixture(scope="module")
def results():
    table = {}
    yield table
    os.makedirs("artifacts", exist_ok=True)
    with open(os.path.join("artifacts", "smuggling.md"), "w") as f:
        f.write("| case | orvantserver | nginx |\n|---|---|---|\n")
        for name, _ in CASES:
            row = table.get(name, {})
            f.write(f"| {name} | {row.get('orvant', '-')} | {row.get('nginx', '-')} |\n")


def test_no_case_smuggles_a_request(upstream, orvant, results):
    nginx = Nginx() if nginx_binary() else None
    try:
        failures = []
        for name, data in CASES:
            answer, requests, strict, cuts = run_case(orvant.port, data, upstream)
            results.setdefault(name, {})["orvant"] = describe(answer, requests, strict, cuts)
            if strict:
                failures.append(f"{name}: upstream could frame it otherwise: {strict}")
            if len(requests) > 1 or any("/smuggled" in line for line, _ in requests):
                failures.append(f"{name}: upstream got {[line for line, _ in requests]}")
            if nginx:
                results[name]["nginx"] = describe(*run_case(NGINX_PORT, data, upstream))
        # After all of it the server still serves.
        after = b"GET /after HTTP/1.1\r\nHost: {host}\r\n\r\n"
        answer, requests, strict, cuts = run_case(orvant.port, after, upstream)
        assert answer == "200" and [line for line, _ in requests] == ["GET /after HTTP/1.1"]
        assert not strict and cuts == 0
        assert not failures, "\n".join(failures)
    finally:
        if nginx:
            nginx.stop()
