"""End-to-end test helpers: the real binary, a recording fake front end, raw HTTP and WebSocket.

Every socket call has a deadline and every loop is bounded; only loopback is used.
"""

import base64
import hashlib
import os
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

ANSI = re.compile(rb"\x1b\[[0-9;]*m")
UPSTREAM_PORT = 8081
DEFAULT_TIMEOUT = 5.0


def required_env(name):
    """A path that ctest hands the tests through the environment."""
    path = os.environ.get(name)
    if not path:
        raise RuntimeError(f"{name} is not set")
    return path


def binary_path():
    return required_env("ORVANT_BINARY")


def strip_ansi(data):
    if isinstance(data, str):
        data = data.encode()
    return ANSI.sub(b"", data).decode("utf-8", "replace")


def env_for_descriptor_starvation():
    """The environment for a server run with almost no free descriptor. UndefinedBehaviorSanitizer
    checks a virtual call by probing memory through a pipe of its own; with no descriptor left it
    cannot make one and reports that the object is not of its type. In sanitizer builds such a
    server goes on after those reports instead of halting."""
    env = dict(os.environ)
    env["UBSAN_OPTIONS"] = ":".join(filter(None, [env.get("UBSAN_OPTIONS"), "halt_on_error=0"]))
    return env


class Orvant:
    """The real server process. Its standard error is captured from the start, by a reader that
    takes at most read_size bytes every read_pause seconds."""

    def __init__(self, args=None, env=None, prefix=None, binary=None, read_size=65536, read_pause=0.0):
        self.args = args or []
        self.read_size = read_size
        self.read_pause = read_pause
        self._closing = threading.Event()
        self.binary = binary  # ORVANT_BINARY when None
        self.env = env
        self.prefix = prefix or []
        self.proc = None
        self.port = None
        self._err = bytearray()
        self._lock = threading.Lock()
        self._reader = None

    def start(self, timeout=DEFAULT_TIMEOUT, wait_listening=True):
        self.proc = subprocess.Popen(self.prefix + [self.binary or binary_path()] + self.args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env)
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()
        if wait_listening:
            line = self.wait_log("Listening at:", timeout=timeout)
            m = re.search(r"Listening at: :(\d+)", line)
            assert m, line
            self.port = int(m.group(1))
        return self

    def _drain(self):
        fd = self.proc.stderr.fileno()
        while not self._closing.is_set():
            # A read blocked in the pipe would keep it open after close_log.
            if not select.select([fd], [], [], 0.05)[0]:
                continue
            chunk = os.read(fd, self.read_size)
            if not chunk:
                return
            with self._lock:
                self._err += chunk
            if self.read_pause:
                time.sleep(self.read_pause)

    def close_log(self):
        """Closes the reading end of standard error, as a reader that goes away does."""
        self._closing.set()
        self._reader.join(DEFAULT_TIMEOUT)
        self.proc.stderr.close()

    def log_raw(self):
        with self._lock:
            return bytes(self._err)

    def log(self):
        """Standard error so far, colours stripped."""
        return strip_ansi(self.log_raw())

    def lines(self):
        return [l for l in self.log().split("\n") if l]

    def wait_log(self, needle, timeout=DEFAULT_TIMEOUT, count=1, start=0):
        """Waits until `count` lines (from line index `start` on) contain needle; returns the last."""
        deadline = time.monotonic() + timeout
        while True:
            found = [l for l in self.lines()[start:] if needle in l]
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() > deadline:
                raise AssertionError(f"no {count}x {needle!r} in log:\n{self.log()}")
            if self.proc.poll() is not None and not self._reader.is_alive():
                raise AssertionError(f"server exited ({self.proc.returncode}) before {needle!r}:\n{self.log()}")
            time.sleep(0.01)

    def wait_index(self, needle, timeout=DEFAULT_TIMEOUT):
        """Index in lines() of the first line that contains needle, once there is one."""
        self.wait_log(needle, timeout)
        return next(i for i, l in enumerate(self.lines()) if needle in l)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        rc = self.proc.wait(timeout=timeout)
        self._reader.join(timeout)
        return rc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=DEFAULT_TIMEOUT)
        if self._reader:
            self._reader.join(DEFAULT_TIMEOUT)

    def __enter__(self):
        return self.start() if self.proc is None else self

    def __exit__(self, *exc):
        self.stop()


class HeaderLookup:
    """Header lookup by name, any letter case, over a list of (name, value) pairs in .headers."""

    def get(self, name, default=None):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


class UpstreamRequest(HeaderLookup):
    def __init__(self, head, body):
        self.head = head  # the raw request line and header block, CRLFs included
        self.body = body  # the decoded body
        lines = head.decode("latin-1").split("\r\n")
        self.method, self.target, self.version = lines[0].split(" ", 2)
        self.headers = []
        for l in lines[1:]:
            if l:
                name, _, value = l.partition(":")
                self.headers.append((name, value.strip()))


class UpstreamConn:
    def __init__(self, sock):
        self.sock = sock
        self.received = bytearray()  # every byte the connection received, in order
        self.requests = []
        self.closed = False


def _read_chunked(buf, pos):
    """Returns (body, end position) of a chunked body starting at pos, or None if incomplete."""
    body = bytearray()
    while True:
        eol = buf.find(b"\r\n", pos)
        if eol < 0:
            return None
        size = int(buf[pos:eol].split(b";")[0].strip() or b"0", 16)
        pos = eol + 2
        if size == 0:
            end = buf.find(b"\r\n", pos)
            while end >= 0 and end != pos:  # trailer lines
                pos = end + 2
                end = buf.find(b"\r\n", pos)
            if end < 0:
                return None
            return bytes(body), end + 2
        if len(buf) < pos + size + 2:
            return None
        body += buf[pos:pos + size]
        pos += size + 2


def parse_request(buf):
    """Parses one request from the start of buf: (UpstreamRequest, consumed) or None if incomplete."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = bytes(buf[:end + 4])
    req = UpstreamRequest(head, b"")
    pos = end + 4
    if "chunked" in (req.get("Transfer-Encoding") or "").lower():
        got = _read_chunked(buf, pos)
        if got is None:
            return None
        req.body, pos = got
    else:
        n = int(req.get("Content-Length") or 0)
        if len(buf) < pos + n:
            return None
        req.body = bytes(buf[pos:pos + n])
        pos += n
    return req, pos


def ok_response(body=b"ok", status="200 OK", headers=()):
    head = f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{n}: {v}\r\n" for n, v in headers)
    return head.encode() + b"\r\n" + body


class FakeUpstream:
    """A front end on 127.0.0.1:8081 that records what it receives.

    respond(request, conn) returns the bytes to send back for one request (None sends nothing and
    closes the connection); it may also use conn.sock itself. The default answers 200 "ok"."""

    def __init__(self, respond=None, port=UPSTREAM_PORT, host="127.0.0.1"):
        self.respond = respond or (lambda req, conn: ok_response())
        self.conns = []
        self._lock = threading.Lock()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(128)
        self._listener.settimeout(0.2)
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def requests(self):
        with self._lock:
            return [r for c in self.conns for r in c.requests]

    def _accept(self):
        while not self._stop:
            try:
                sock, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            conn = UpstreamConn(sock)
            with self._lock:
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        sock = conn.sock
        sock.settimeout(0.2)
        buf = bytearray()
        deadline = time.monotonic() + 120
        try:
            while not self._stop and time.monotonic() < deadline:
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                conn.received += chunk
                buf += chunk
                while True:
                    got = parse_request(buf)
                    if got is None:
                        break
                    req, used = got
                    del buf[:used]
                    with self._lock:
                        conn.requests.append(req)
                    answer = self.respond(req, conn)
                    if answer is None:
                        return
                    sock.sendall(answer)
        except OSError:
            pass
        finally:
            conn.closed = True
            try:
                sock.close()
            except OSError:
                pass

    def wait_requests(self, n, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.requests) < n:
            if time.monotonic() > deadline:
                raise AssertionError(f"upstream saw {len(self.requests)} requests, wanted {n}")
            time.sleep(0.01)
        return self.requests

    def close(self):
        self._stop = True
        self._thread.join(DEFAULT_TIMEOUT)
        self._listener.close()
        with self._lock:
            for c in self.conns:
                try:
                    c.sock.close()
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def connect(port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT, source=None):
    """source: the local address to connect from, such as another address of 127.0.0.0/8."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect((host, port))
    return s


def recv_until_close(sock, timeout=DEFAULT_TIMEOUT, limit=64 << 20):
    """Everything the peer sends until it closes (or the deadline passes)."""
    out = bytearray()
    deadline = time.monotonic() + timeout
    while len(out) < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


def peer_closed(sock):
    """True when the peer has closed or reset the connection; looks without waiting or reading."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def settled_descriptors(orvant, timeout=DEFAULT_TIMEOUT):
    """The descriptors the server holds once it is ready. The address is logged before every loop
    has its descriptors, and no loop accepts before all have them: count once a request has been
    answered, when three readings agree."""
    answer = exchange(orvant.port, b"GET //conn HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 301 "), answer
    fds = f"/proc/{orvant.proc.pid}/fd"
    deadline = time.monotonic() + timeout
    counts = [len(os.listdir(fds))]
    while time.monotonic() < deadline and (len(counts) < 3 or len(set(counts[-3:])) > 1):
        time.sleep(0.05)
        counts.append(len(os.listdir(fds)))
    return counts[-1]


def wait_closed(sock, timeout=DEFAULT_TIMEOUT):
    """Bytes the peer sends before it closes; raises TimeoutError when it does not close in time."""
    out = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("connection still open")
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return bytes(out)
        if not chunk:
            return bytes(out)
        out += chunk


def exchange(port, data, timeout=DEFAULT_TIMEOUT, host="127.0.0.1"):
    """Sends data on a new connection and returns all bytes until the server closes."""
    with connect(port, host, timeout) as s:
        s.sendall(data)
        return recv_until_close(s, timeout)


class Response(HeaderLookup):
    def __init__(self, status_line, headers, body, raw, trailers):
        self.status_line = status_line
        self.version, rest = status_line.split(" ", 1)
        self.status = int(rest[:3])
        self.reason = rest[4:]
        self.headers = headers
        self.body = body
        self.raw = raw
        self.trailers = trailers


class Reader:
    """Reads HTTP answers from one connection, keeping bytes left over between them."""

    def __init__(self, sock, timeout=DEFAULT_TIMEOUT):
        self.sock = sock
        self.timeout = timeout
        self.buf = bytearray()

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer in time")
        self.sock.settimeout(left)
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def _line(self, deadline):
        while b"\r\n" not in self.buf:
            self._fill(deadline)
        i = self.buf.index(b"\r\n")
        line = bytes(self.buf[:i])
        del self.buf[:i + 2]
        return line

    def _take(self, n, deadline):
        while len(self.buf) < n:
            self._fill(deadline)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read(self, head_request=False):
        """One answer; 1xx interim answers are returned like any other."""
        deadline = time.monotonic() + self.timeout
        raw_start = len(self.buf)
        status_line = self._line(deadline).decode("latin-1")
        headers = []
        while True:
            line = self._line(deadline)
            if not line:
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name, value.strip()))
        resp = Response(status_line, headers, b"", b"", [])
        body = bytearray()
        te = (resp.get("Transfer-Encoding") or "").lower()
        if head_request or resp.status < 200 or resp.status in (204, 304):
            pass
        elif "chunked" in te:
            while True:
                size = int(self._line(deadline).split(b";")[0], 16)
                if size == 0:
                    while True:
                        line = self._line(deadline)
                        if not line:
                            break
                        name, _, value = line.decode("latin-1").partition(":")
                        resp.trailers.append((name, value.strip()))
                    break
                body += self._take(size, deadline)
                self._take(2, deadline)
        elif resp.get("Content-Length") is not None:
            body += self._take(int(resp.get("Content-Length")), deadline)
        else:
            try:
                while True:
                    self._fill(deadline)
            except (EOFError, ConnectionResetError):
                pass
            body += self.buf
            self.buf.clear()
        resp.body = bytes(body)
        del raw_start
        return resp


def request(port, method="GET", target="/", headers=None, body=b"", host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
    """One HTTP/1.1 request on a new connection that asks to close; returns the Response."""
    hdrs = {"Host": f"{host}:{port}", "Connection": "close"}
    hdrs.update(headers or {})
    if body and "Content-Length" not in hdrs and "Transfer-Encoding" not in hdrs:
        hdrs["Content-Length"] = str(len(body))
    data = f"{method} {target} HTTP/1.1\r\n".encode()
    data += "".join(f"{k}: {v}\r\n" for k, v in hdrs.items() if v is not None).encode() + b"\r\n" + body
    with connect(port, host, timeout) as s:
        s.sendall(data)
        return Reader(s, timeout).read(head_request=(method == "HEAD"))


WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_accept(key):
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


def ws_frame(opcode, payload=b"", fin=True, mask=True, rsv=0, length_override=None):
    """A client frame; length_override writes a different 7-bit length field."""
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    if length_override is not None:
        head = bytes([b0, (0x80 if mask else 0) | length_override])
    elif n < 126:
        head = bytes([b0, (0x80 if mask else 0) | n])
    elif n < 65536:
        head = bytes([b0, (0x80 if mask else 0) | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, (0x80 if mask else 0) | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class WsClient:
    """A minimal WebSocket client over a raw socket."""

    def __init__(self, port, path="/conn", headers=None, host="127.0.0.1", timeout=DEFAULT_TIMEOUT, extra=b"",
                 source=None):
        self.sock = connect(port, host, timeout, source)
        self.timeout = timeout
        self.key = base64.b64encode(os.urandom(16)).decode()
        hdrs = {"Host": f"{host}:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
                "Sec-WebSocket-Key": self.key, "Sec-WebSocket-Version": "13"}
        hdrs.update(headers or {})
        data = f"GET {path} HTTP/1.1\r\n".encode()
        data += "".join(f"{k}: {v}\r\n" for k, v in hdrs.items() if v is not None).encode() + b"\r\n"
        self.sock.sendall(data + extra)
        self.reader = Reader(self.sock, timeout)
        self.response = None

    def handshake(self):
        """Reads the handshake answer; returns the Response (101 on success)."""
        self.response = self.reader.read()
        return self.response

    def send(self, opcode, payload=b"", **kw):
        self.sock.sendall(ws_frame(opcode, payload, **kw))

    def send_text(self, text):
        self.send(0x1, text.encode() if isinstance(text, str) else text)

    def recv_frame(self, timeout=None):
        """(fin, opcode, payload) of the next server frame; raises EOFError on close."""
        deadline = time.monotonic() + (timeout or self.timeout)
        head = self.reader._take(2, deadline)
        fin, opcode, n = head[0] >> 7, head[0] & 0x0F, head[1] & 0x7F
        assert not head[1] & 0x80, "server frames are never masked"
        if n == 126:
            n = struct.unpack(">H", self.reader._take(2, deadline))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.reader._take(8, deadline))[0]
        return fin, opcode, self.reader._take(n, deadline)

    def raw(self, n, timeout=None):
        return self.reader._take(n, time.monotonic() + (timeout or self.timeout))

    def closed_by_peer(self, timeout=None):
        """True when the server closes the TCP connection without sending more bytes first."""
        return not self.reader.buf and wait_closed(self.sock, timeout or self.timeout) == b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start_nginx(tmp, server, head="daemon off; worker_processes 1;", connections=4096):
    """nginx on 127.0.0.1:8081 as a front end, its files in the folder tmp: head holds the main
    directives, server the body of its one server block. Returns the process once it listens."""
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{head}
error_log {tmp}/error.log; pid {tmp}/nginx.pid;
events {{ worker_connections {connections}; }}
http {{ access_log off; client_body_temp_path {tmp}/b; proxy_temp_path {tmp}/p; fastcgi_temp_path {tmp}/f;
  uwsgi_temp_path {tmp}/u; scgi_temp_path {tmp}/s;
  server {{ listen 127.0.0.1:{UPSTREAM_PORT} backlog=4096; {server} }} }}
""")
    proc = subprocess.Popen(["nginx", "-p", tmp, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + DEFAULT_TIMEOUT
    while True:
        try:
            socket.create_connection(("127.0.0.1", UPSTREAM_PORT), timeout=0.2).close()
            return proc
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                proc.kill()
                raise RuntimeError("nginx did not start")
            time.sleep(0.05)
