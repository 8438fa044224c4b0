#!/usr/bin/env python3
"""What the server keeps after a load of 1,024 connections, for one or more builds side by side.

Run inside a network namespace of its own, for example
  unshare --net sh -c 'ip link set lo up && python3 tests/measure_memory.py build/orvantserver/orvantserver'
Several binaries may be given (NAME=PATH); they run one after the other, each rounds times
(--rounds, default 1) in turn. It starts nginx as a fast front end on 127.0.0.1:8081. For each
server: the resident memory at rest (started, one request answered), 1,024 WebSocket clients that
each send newSession and stay, and beside them wrk with 1,024 connections through the server for
--seconds; the peak resident memory (sampled every 50 ms), wrk's requests per second and the
server's CPU seconds for them; then, once wrk has ended and the WebSockets have closed, the
resident memory 1, 2, 3, 5 and 10 s later. Prints a Markdown table. Loopback only; every socket
call has a deadline and every loop is bounded.
"""

import argparse
import getpass
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Orvant, WsClient, start_nginx  # noqa: E402
from measure_idle import cpu_seconds, rss_kib  # noqa: E402

CONNECTIONS = 1024
AFTER = (1, 2, 3, 5, 10)


def start_front_end(tmp, workers, body_kib):
    site = os.path.join(tmp, "site")
    os.makedirs(site)
    with open(os.path.join(site, "index.html"), "wb") as f:
        f.write(b"x" * (body_kib * 1024) if body_kib else b"ok")
    # The workers read the site as the user that started nginx.
    return start_nginx(tmp, f"root {site};", head=f"user {getpass.getuser()}; daemon off; worker_processes {workers};",
                       connections=8192)


def wrk(port, conns, seconds):
    out = subprocess.run(["wrk", "-t4", f"-c{conns}", f"-d{seconds}s", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    raise RuntimeError(out)


def open_websockets(port, n):
    clients = [WsClient(port, timeout=30) for _ in range(n)]
    for ws in clients:
        if ws.handshake().status != 101:
            raise RuntimeError("handshake")
        ws.send_text('{"op":"newSession"}')
    return clients


def close_websockets(clients):
    for ws in clients:
        ws.send(0x8, b"\x03\xe8")
    for ws in clients:
        ws.recv_frame(timeout=10)  # the echoed close
        ws.close()


def one_run(binary, seconds):
    os.environ["ORVANT_BINARY"] = binary
    server = Orvant().start(timeout=10)
    pid = server.proc.pid
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            while s.recv(4096):
                pass
        time.sleep(0.5)
        rest = rss_kib(pid)
        peak = [rest]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kib(pid))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        clients = open_websockets(server.port, CONNECTIONS)
        cpu0 = cpu_seconds(pid)
        rps = wrk(server.port, CONNECTIONS, seconds)
        cpu = cpu_seconds(pid) - cpu0
        close_websockets(clients)
        ended = time.monotonic()
        after = []
        for t in AFTER:
            time.sleep(max(0, ended + t - time.monotonic()))
            after.append(rss_kib(pid))
        stop.set()
        sampler.join(5)
        return dict(rest=rest, peak=peak[0], after=after, rps=rps, per_cpu=rps * seconds / cpu if cpu else 0)
    finally:
        server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+", help="PATH or NAME=PATH")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--nginx-workers", type=int, default=4)
    ap.add_argument("--body-kib", type=int, default=0, help="size of the front end's answer (0: \"ok\")")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    named = [b.split("=", 1) if "=" in b else (os.path.basename(b), b) for b in args.binaries]
    tmp = tempfile.mkdtemp(prefix="orvant-mem-")
    front = start_front_end(tmp, args.nginx_workers, args.body_kib)
    rows = []
    try:
        for r in range(args.rounds):
            for name, path in named:
                rows.append((name, one_run(path, args.seconds)))
                time.sleep(1)
    finally:
        front.terminate()
        front.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"| build | at rest | peak under load | " + " | ".join(f"{t} s after" for t in AFTER)
          + " | wrk requests/s | requests per server CPU second |")
    print("|---|" + "---|" * (4 + len(AFTER)))
    mb = lambda kib: f"{kib / 1024:.1f} MB"  # noqa: E731
    for name, m in rows:
        print(f"| {name} | {mb(m['rest'])} | {mb(m['peak'])} | " + " | ".join(mb(a) for a in m["after"])
              + f" | {m['rps']:,.0f} | {m['per_cpu']:,.0f} |")


if __name__ == "__main__":
    main()
