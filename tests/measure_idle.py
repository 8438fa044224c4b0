#!/usr/bin/env python3
"""What idle and trickling connections cost the server, and whether it keeps serving others.

Run inside a network namespace of its own, with ORVANT_BINARY set, for example
  unshare --net sh -c 'ip link set lo up && python3 tests/measure_idle.py 15000'
It starts nginx as a fast front end on 127.0.0.1:8081; then for each kind of idle connection
(a kept-alive HTTP connection after one answer, a request head that trickles in one byte per
connection every 2 s, a WebSocket after "newSession") it starts a server, measures wrk's
requests per second through it, opens N connections of that kind and reports the resident
memory they add, the CPU the server spends while they sit (10 s), and wrk's figure with them
held. Prints a Markdown table. Every socket call has a deadline; every loop is bounded.
"""

import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Orvant, WsClient, start_nginx  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def wrk_rps(port, seconds=5):
    out = subprocess.run(["wrk", "-t2", "-c64", f"-d{seconds}s", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    raise RuntimeError(out)


def start_front_end(tmp):
    return start_nginx(tmp, 'location / { return 200 "ok"; }', head="daemon off; master_process off; worker_processes 1;")


def open_keepalive(port, n):
    socks = []
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(b"GET /idle HTTP/1.1\r\nHost: h\r\n\r\n")
        socks.append(s)
    for s in socks:  # each answer is small: read it whole
        got = b""
        while b"\r\n\r\nok" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("closed")
            got += chunk
    return socks


def open_trickle(port, n):
    socks = []
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(b"GET /trickle HTTP/1.1\r\nHost: h\r\nX-Slow: ")
        socks.append(s)
    return socks


def trickle(socks, seconds):
    """One byte on every connection every 2 s, for `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for s in socks:
            s.send(b"a")
        time.sleep(min(2, max(0, end - time.monotonic())))


def open_websocket(port, n):
    clients = []
    for i in range(n):
        ws = WsClient(port, timeout=30)
        clients.append(ws)
    for ws in clients:
        if ws.handshake().status != 101:
            raise RuntimeError("handshake")
        ws.send_text('{"op":"newSession"}')
    return [ws.sock for ws in clients]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tmp = tempfile.mkdtemp(prefix="orvant-idle-")
    front = start_front_end(tmp)
    rows = []
    try:
        for kind, opener in (("kept-alive HTTP", open_keepalive), ("trickling head", open_trickle),
                             ("WebSocket after newSession", open_websocket)):
            # A server of its own for each kind, so that each starts from the same state.
            server = Orvant().start(timeout=10)
            pid = server.proc.pid
            try:
                with open(f"/proc/{pid}/limits") as f:
                    limit = next(l for l in f if l.startswith("Max open files")).split()[3]
                wrk_rps(server.port, 2)  # warm-up
                base_rps = wrk_rps(server.port)
                time.sleep(1)
                rss0 = rss_kib(pid)
                began = time.monotonic()
                socks = opener(server.port, n)
                opened = time.monotonic() - began
                time.sleep(2)
                rss1 = rss_kib(pid)
                cpu0 = cpu_seconds(pid)
                if kind == "trickling head":
                    trickle(socks, 10)
                else:
                    time.sleep(10)
                cpu = cpu_seconds(pid) - cpu0
                rps = wrk_rps(server.port)
                rows.append((kind, n, opened, (rss1 - rss0) * 1024 / n, cpu, base_rps, rps))
                for s in socks:  # reset, so that no TIME_WAIT holds the client ports of the next kind
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
            finally:
                server.stop()
        print(f"server's descriptor limit: {limit}")
        print()
        print("| held connections | count | opened in | memory each | server CPU in 10 s held "
              "| wrk requests/s before | wrk requests/s while held |")
        print("|---|---|---|---|---|---|---|")
        for kind, count, opened, each, cpu, base_rps, rps in rows:
            print(f"| {kind} | {count:,} | {opened:.1f} s | {each:,.0f} B | {cpu:.2f} s | {base_rps:,.0f} "
                  f"| {rps:,.0f} ({rps / base_rps:.0%}) |")
    finally:
        front.terminate()
        front.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
