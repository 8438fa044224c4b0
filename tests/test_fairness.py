"""One connection that never lets up must not hold back anyone else: while it floods, fresh
requests of another client are answered promptly. The server runs on one CPU, so the flood and the
other requests share its one loop."""

import multiprocessing
import os
import socket
import subprocess
import threading
import time

import pytest

from harness import DEFAULT_TIMEOUT, Orvant, UPSTREAM_PORT, connect, exchange, required_env

FLOOD_SECONDS = 2.5
# Quiet answers take a few milliseconds, many more in a sanitizer build; a stall lasts for as long
# as the flood keeps its connection from draining.
PROMPT = 0.2
PROBE = b"GET //conn HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"


class StreamingUpstream:
    """A front end that drains an upload of any length and answers a download with chunks for as
    long as the client takes them (bounded by FLOOD_SECONDS and more)."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", UPSTREAM_PORT))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.stop = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop:
            try:
                sock, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        sock.settimeout(FLOOD_SECONDS + 5)
        deadline = time.monotonic() + FLOOD_SECONDS + 5
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                head += chunk
            if head.startswith(b"GET /download"):
                sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                piece = b"10000\r\n" + b"d" * 0x10000 + b"\r\n"
                while time.monotonic() < deadline:
                    sock.sendall(piece)
                sock.sendall(b"0\r\n\r\n")
                return
            tail = head
            while not tail.endswith(b"0\r\n\r\n") and time.monotonic() < deadline:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    return
                tail = (tail + chunk)[-16:]
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        except OSError:
            pass
        finally:
            sock.close()

    def close(self):
        self.stop = True
        self.thread.join(DEFAULT_TIMEOUT)
        self.listener.close()


def drain(sock, until):
    sock.settimeout(0.5)
    try:
        while time.monotonic() < until and sock.recv(1 << 20):
            pass
    except OSError:
        pass


def deep(sock):
    """A send buffer deep enough that the server never finds the connection drained."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    return sock


def flood_upload(port, until):
    sock = deep(connect(port))
    sock.sendall(b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")
    piece = b"8000\r\n" + b"u" * 0x8000 + b"\r\n"
    while time.monotonic() < until:
        sock.sendall(piece)
    sock.sendall(b"0\r\n\r\n")


def flood_download(port, until):
    sock = connect(port)
    sock.sendall(b"GET /download HTTP/1.1\r\nHost: a\r\n\r\n")
    drain(sock, until)


# The floods that the C++ client runs: small frames or requests, faster than the server drains them.
NATIVE = {"ws text that is not JSON": "ws-text", "ws pings": "ws-ping", "ws newSession": "ws-session",
          "pipelined GETs": "pipelined"}


def run_flood(kind, port, until):
    try:
        if kind in NATIVE:
            subprocess.run([required_env("ORVANT_FLOOD"), str(port), NATIVE[kind], "%.3f" % (until - time.monotonic())],
                           stdout=subprocess.DEVNULL, timeout=FLOOD_SECONDS + 10, check=True)
        elif kind == "endless chunked upload":
            flood_upload(port, until)
        elif kind == "download read as fast as it can":
            flood_download(port, until)
    except OSError:
        pass  # the server may close a flooding connection; the probe's figures tell the rest


def probe_latencies(port, until):
    """Fresh connections, one after another, until the deadline: the time each answer took."""
    took = []
    while time.monotonic() < until:
        start = time.monotonic()
        answer = exchange(port, PROBE, timeout=FLOOD_SECONDS + 5)
        took.append(time.monotonic() - start)
        assert answer.startswith(b"HTTP/1.1 301 "), answer[:60]
        time.sleep(0.02)
    return took


@pytest.fixture(scope="module")
def one_cpu_server():
    upstream = StreamingUpstream()
    server = Orvant(prefix=["taskset", "-c", "0"])
    server.start()
    yield server
    server.stop()
    upstream.close()


FLOODS = ["ws text that is not JSON", "ws pings", "ws newSession", "pipelined GETs", "endless chunked upload",
          "download read as fast as it can"]


@pytest.mark.parametrize("kind", FLOODS)
def test_a_flood_on_one_connection_holds_back_no_other_request(one_cpu_server, kind):
    port = one_cpu_server.port
    quiet = probe_latencies(port, time.monotonic() + 0.5)
    until = time.monotonic() + FLOOD_SECONDS
    # The flood runs in a process of its own, so that it does not share this one's interpreter
    # lock with the probe.
    flood = multiprocessing.get_context("fork").Process(target=run_flood, args=(kind, port, until), daemon=True)
    flood.start()
    try:
        time.sleep(0.3)  # the flood is under way
        during = probe_latencies(port, until - 0.2)
    finally:
        flood.join(FLOOD_SECONDS + 10)
        if flood.is_alive():
            flood.kill()
    assert len(during) >= 5, during
    bound = max(PROMPT, 10 * max(quiet))
    assert max(during) < bound, f"quiet max {max(quiet):.3f}s, during the flood {sorted(during)[-5:]}"
    # The server is still whole after the flood.
    assert exchange(port, PROBE).startswith(b"HTTP/1.1 301 ")
