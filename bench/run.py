#!/usr/bin/env python3
"""Measures orvantserver beside its peers in one run and writes RESULTS.md, results.json and
results.png to the build folder (to bench/, the committed copies, with --publish).

  python3 bench/run.py --build build-bench [--reps 3] [--seconds 5] [--only proxy,transfer,ws,log,flood]
  python3 bench/run.py --build build-bench --only flood     the flood-latency section alone
  python3 bench/run.py --replot [--publish]                 redraws results.png from results.json

Run it inside a network namespace of its own (make bench does: unshare --net, lo up), so that the
fixed ports 8081 and 4000 upward belong to it alone. Every server and peer is a child process of
this script with a temporary configuration, bound to loopback, and is stopped by its PID. Every
figure is the median of --reps runs; every ratio is taken within one run, then its median given.
"""

import argparse
import datetime
import http.client
import json
import math
import os
import platform
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
ANSI = re.compile(rb"\x1b\[[0-9;]*m")

UPSTREAM_PORT = 8081
STATUS_PORT = 8082
NGINX_PORT = 4100
NGINX_STREAM_PORT = 4110  # the streaming nginx, started for the 1 GiB transfers only
NGINX_REUSEPORT_PORT = 4120  # nginx with a listening socket per worker, on two CPUs only
HAPROXY_PORT = 4200
NODE_PORT = 4300
NODE_LOG_PORT = 4301  # the logging Node.js peer, which listens on all interfaces
# Every port that a server of the bench listens on: kept out of the namespace's ephemeral ports
# (tune_namespace), so that no client connection of an earlier run takes one of them, which a
# server started later could then not bind (a client's TIME_WAIT on 127.0.0.1:4300 made Node's
# listen fail with EADDRINUSE). orvantserver searches upward from 4000.
LISTEN_PORTS = "4000-4399,8081-8082"
CONNS = [2, 64, 256, 1024]
WS_COUNTS = [1000, 5000, 15000]
PER_CLIENT = 5000  # connections per load-client process, well under the descriptor limit
FILE_PATH = "/1k.bin"
# On two CPUs: a small answer and one of several body pieces (past 32 KiB and the 4 KiB buffer).
PLACED_PATHS = {"/small": 1024, "/big": 64 * 1024}
PLACED_CONNS = [2, 64, 256]
BIG_PATH = "/1g.bin"  # a sparse file: the upstream sends it without reading a disk
BIG_SIZE = 1 << 30
UPLOAD_PATH = "/upload"  # the upstream reads the whole body (nginx's echo module), then answers 200
ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"

NEW_SESSION = b"We want a new session so"
RECEIVING = b"Receiving ws connection"
DISCONNECTING = b"ws Is disconnecting"
# The WebSocket servers of the ws section, and the records each writes for a new session and for
# a closed connection.
WS_KINDS = ["node", "node-log", "orvantserver"]
WS_MARKERS = {"orvantserver": (NEW_SESSION, DISCONNECTING), "node": (NEW_SESSION, DISCONNECTING),
              "node-log": (b"newSession -> session", b"websocket closed")}
ACCESS = b" - ["


def log(*args):
    print("bench:", *args, flush=True)


# ---------------------------------------------------------------- processes and /proc


class Proc:
    """A child process whose output goes to a file; stopped by its PID."""

    def __init__(self, name, argv, logpath, cwd=None, env=None):
        self.name = name
        self.logpath = logpath
        self.logfile = open(logpath, "wb")
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.logfile,
                                  stderr=subprocess.STDOUT, cwd=cwd, env=env)
        self.pid = self.p.pid

    def alive(self):
        return self.p.poll() is None

    def stop(self, timeout=10):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(timeout=timeout)
        self.logfile.close()


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out


def cpu_seconds(pid, with_children=False):
    """utime + stime of the process (all its threads), and of its child processes if asked."""
    pids = [pid] + (children(pid) if with_children else [])
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICK


def task_cpu(pid, with_children=False):
    """utime + stime of each thread of the process (and of its child processes if asked), by
    (process, thread), in seconds."""
    out = {}
    for p in [pid] + (children(pid) if with_children else []):
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{p}/task/{tid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                out[(p, tid)] = (int(fields[11]) + int(fields[12])) / TICK
            except OSError:
                pass
    return out


def busy_threads(before, after):
    """The threads (or worker processes) that carried the load between two task_cpu readings: those
    busy at least a quarter as long as the busiest."""
    used = [after[k] - before.get(k, 0) for k in after]
    top = max(used, default=0)
    return sum(1 for u in used if top > 0 and u >= top / 4)


def cpu_split(pid):
    """(utime, stime) of the process, all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICK, int(fields[12]) / TICK


def status_field(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_field(pid, "VmRSS")


def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def http_get(port, path, timeout=5):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def run_child(argv, timeout, stdin=None):
    """Runs a child to its end; returns (stdout text, CPU seconds of the child from wait4)."""
    p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    return out.decode(errors="replace"), err.decode(errors="replace"), p.returncode


def version(argv):
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return (r.stdout + r.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "unknown"


class LogCounter:
    """Counts a marker in a log file that keeps growing, reading only what is new."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.counts = {}

    def update(self, *markers):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        chunk = data[:end]
        self.offset += end
        for m in markers:
            self.counts[m] = self.counts.get(m, 0) + chunk.count(m)
        return self.counts


def count_in_file(path, marker):
    n = 0
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 24)
            if not b:
                return n
            n += b.count(marker)


# ---------------------------------------------------------------- configurations


def nginx_upstream_conf(d, workers):
    # An upstream that answered before reading the body would end the upload early (it closes
    # the connection, and a proxy passes that on); the echo module reads it all first.
    load = f"load_module {ECHO_MODULE};" if os.path.exists(ECHO_MODULE) else ""
    upload = (f"location = {UPLOAD_PATH} {{ client_max_body_size 0; client_body_buffer_size 64k; "
              "echo_read_request_body; echo ok; }") if load else ""
    return f"""
{load}
worker_processes {workers};
daemon off;
pid {d}/upstream.pid;
error_log {d}/upstream-error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  client_body_temp_path {d}/tmp-body; proxy_temp_path {d}/tmp-proxy;
  fastcgi_temp_path {d}/tmp-fcgi; uwsgi_temp_path {d}/tmp-uwsgi; scgi_temp_path {d}/tmp-scgi;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{UPSTREAM_PORT} backlog=4096;
    root {d}/www;
    {upload}
  }}
  server {{
    listen 127.0.0.1:{STATUS_PORT};
    location = /status {{ stub_status; }}
  }}
}}
"""


def nginx_proxy_conf(d, workers, streaming=False, reuseport=False):
    """nginx as a reverse proxy. Spooling (the default): answers go through its buffers and, past
    them, temporary files (`proxy_buffering on`). Streaming: each piece read from the upstream is
    written on to the client through one 32 KiB buffer (`proxy_buffering off`), as orvantserver
    relays them, and an upload is read in 32 KiB too."""
    tag, port = ("-stream", NGINX_STREAM_PORT) if streaming else ("", NGINX_PORT)
    if reuseport:
        tag, port = "-reuseport", NGINX_REUSEPORT_PORT
    n = ("3" if streaming else "2") + ("r" if reuseport else "")
    # Streaming uses proxy_buffer_size alone; proxy_buffers only has to be large enough for nginx
    # to accept the default busy size that a 32 KiB buffer implies.
    buffering = ("proxy_buffering off;\n      proxy_buffer_size 32k;\n      proxy_buffers 4 32k;" if streaming
                 else "proxy_buffering on;")
    body_buffer = "\n    client_body_buffer_size 32k;" if streaming else ""
    return f"""
worker_processes {workers};
daemon off;
pid {d}/proxy{tag}.pid;
error_log {d}/nginx{tag}-error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log {d}/nginx{tag}-access.log;
  client_body_temp_path {d}/tmp-body{n}; proxy_temp_path {d}/tmp-proxy{n};
  fastcgi_temp_path {d}/tmp-fcgi{n}; uwsgi_temp_path {d}/tmp-uwsgi{n}; scgi_temp_path {d}/tmp-scgi{n};
  keepalive_requests 1000000;
  upstream frontend {{
    server 127.0.0.1:{UPSTREAM_PORT};
    keepalive 2;
  }}
  server {{
    listen 127.0.0.1:{port} backlog=4096{" reuseport" if reuseport else ""};
    client_max_body_size 0;{body_buffer}
    # Uploads stream to the upstream, as they do through the other two.
    proxy_request_buffering off;
    location / {{
      proxy_pass http://frontend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      {buffering}
    }}
  }}
}}
"""


def haproxy_conf(d, threads):
    return f"""
global
  nbthread {threads}
  maxconn 9000
  log stderr format raw local0 info
defaults
  mode http
  log global
  option httplog
  timeout connect 30s
  timeout client 60s
  timeout server 60s
  http-reuse safe
frontend fe
  bind 127.0.0.1:{HAPROXY_PORT}
  default_backend frontend
backend frontend
  server fe 127.0.0.1:{UPSTREAM_PORT} pool-max-conn 2
"""


# ---------------------------------------------------------------- reverse proxy


LAT = re.compile(r"^\s*(50|99)(?:\.0+)?%\s+([\d.]+)(us|ms|s)\s*$", re.M)


def parse_wrk(out):
    r = {}
    m = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m)", out)
    r["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    r["rps"] = float(m.group(1)) if m else 0.0
    scale = {"us": 1.0, "ms": 1000.0, "s": 1e6}
    for pct, val, unit in LAT.findall(out):
        r["p" + pct] = float(val) * scale[unit]
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    r["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    r["sockerr"] = sum(int(x) for x in m.groups()) if m else 0
    return r


def stub_accepts():
    status, body = http_get(STATUS_PORT, "/status")
    # "Active connections: N \nserver accepts handled requests\n A H R \n..."
    nums = body.decode().split("\n")[2].split()
    return int(nums[0])


def pinned(cpus, argv):
    """argv run on the given CPUs only (taskset execs it: the PID stays the command's)."""
    return ["taskset", "-c", ",".join(map(str, cpus)), *argv] if cpus else argv


def wrk_run(port, conns, seconds, path=FILE_PATH, cpus=None):
    threads = min(conns, 4)
    argv = pinned(cpus, ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency",
                         "--timeout", "5s", f"http://127.0.0.1:{port}{path}"])
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out, err, rc = run_child(argv, timeout=seconds + 30)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = parse_wrk(out)
    r["client_cpu"] = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    r["client_threads"] = threads
    r["raw"] = out
    return r


def measure_proxy(server, conns, seconds, upstream_pid=None, path=FILE_PATH, cpus=None):
    # The machine's load when the run began: on a shared machine it, more than the build, moves
    # requests/s between runs (the ratios within a round move less).
    load = os.getloadavg()[0]
    a0 = stub_accepts()
    tasks0 = task_cpu(server["pid"], server["children"])
    c0 = cpu_seconds(server["pid"], with_children=server["children"])
    u0 = cpu_seconds(upstream_pid, with_children=True) if upstream_pid else 0
    t0 = time.monotonic()
    r = wrk_run(server["port"], conns, seconds, path, cpus)
    c1 = cpu_seconds(server["pid"], with_children=server["children"])
    u1 = cpu_seconds(upstream_pid, with_children=True) if upstream_pid else 0
    # On how many of its threads or workers the proxy carried the load: at 2 connections, whether
    # both landed on one (one wake-up often serves both) or on two.
    r["busy_threads"] = busy_threads(tasks0, task_cpu(server["pid"], server["children"]))
    # Whether the upstream, not the proxy, was the limit: its cores busy across the run.
    r["upstream_cores"] = (u1 - u0) / max(time.monotonic() - t0, 1e-9)
    a1 = stub_accepts()
    n = max(r["requests"], 1)
    r["cpu_per_10k"] = (c1 - c0) / n * 10000
    r["cpu"] = c1 - c0
    # The second status request is itself one accepted connection.
    r["new_upstream_per_1k"] = (a1 - a0 - 1) / n * 1000
    r["load"] = load
    return r


def rss_peak_during(pid, with_children, fn):
    """Runs fn() while sampling the resident memory of pid (and its children) every 20 ms;
    returns fn's result and the peak growth in KiB over the figure before."""
    import threading

    def rss():
        return sum(rss_kib(p) or 0 for p in [pid] + (children(pid) if with_children else []))

    base = rss()
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.wait(0.02):
            peak[0] = max(peak[0], rss())

    t = threading.Thread(target=sample)
    t.start()
    try:
        out = fn()
    finally:
        done.set()
        t.join()
    return out, max(peak[0] - base, 0)


def curl_transfer(port, upload, path):
    """One 1 GiB transfer through curl: bytes per second and the status, or None on failure."""
    url = f"http://127.0.0.1:{port}{UPLOAD_PATH if upload else BIG_PATH}"
    argv = ["curl", "-s", "-o", "/dev/null", "--max-time", "120", "-w", "%{http_code} %{size_download} %{size_upload} "
            "%{speed_download} %{speed_upload}"]
    if upload:
        argv += ["-X", "POST", "-T", path]
    out, err, rc = run_child(argv + [url], timeout=150)
    try:
        code, down, up, sdown, sup = out.split()
    except ValueError:
        return None
    size = int(float(up)) if upload else int(float(down))
    if rc != 0 or code != "200" or size != BIG_SIZE:
        return None
    return float(sup) if upload else float(sdown)


TRANSFER_ORDER = ["orvantserver", "nginx streaming", "nginx", "haproxy", "upstream direct"]
TRANSFER_LABEL = {"nginx": "nginx (spooling)", "nginx streaming": "nginx (streaming)",
                  "upstream direct": "upstream straight"}


def transfer_runs(args, d, servers, results, notes):
    """1 GiB downloads and uploads through each proxy, and downloads straight from the upstream."""
    big = os.path.join(d, "www", BIG_PATH.lstrip("/"))
    out = results.setdefault("transfer", {})
    targets = dict(servers)
    targets["upstream direct"] = {"pid": None, "port": UPSTREAM_PORT, "children": True}
    order = [n for n in ["nginx", "nginx streaming", "haproxy", "orvantserver", "upstream direct"] if n in targets]
    # The first transfer after the start runs at a fraction of the rest, whichever server takes it:
    # one download through each, not counted.
    for name in order:
        curl_transfer(targets[name]["port"], False, big)
    for rep in range(args.reps):
        for name in order[rep % len(order):] + order[:rep % len(order)]:
            t = targets[name]
            for upload in [False, True]:
                if upload and (name == "upstream direct" or not os.path.exists(ECHO_MODULE)):
                    continue
                kind = "upload" if upload else "download"
                if t["pid"]:
                    speed, grew = rss_peak_during(t["pid"], t["children"], lambda: curl_transfer(t["port"], upload, big))
                else:
                    speed, grew = curl_transfer(t["port"], upload, big), None
                if speed is None:
                    notes.append(f"{TRANSFER_LABEL.get(name, name)}, 1 GiB {kind}: failed in run {rep + 1}")
                    continue
                r = out.setdefault(name, {}).setdefault(kind, [])
                r.append({"run": rep, "bytes_per_s": speed, "rss_growth_kib": grew})
                log(f"transfer run {rep + 1} {TRANSFER_LABEL.get(name, name)} {kind}: {speed / 1e6:,.0f} MB/s"
                    + (f", peak memory +{grew:,} KiB" if grew is not None else ""))


def transfer_phase(args, d, results, notes):
    """The 1 GiB transfers, beside both nginx peers (spooling and streaming) and haproxy."""
    procs, servers = start_proxy_peers(args, d, notes, "1 GiB transfers", streaming=True)
    try:
        add_orvantserver(args, d, procs, servers, notes, "1 GiB transfers", "orvantserver-transfer")
        transfer_runs(args, d, servers, results, notes)
        for name, s in servers.items():
            if not any(p.pid == s["pid"] and p.alive() for p in procs):
                notes.append(f"{TRANSFER_LABEL.get(name, name)} ended during the 1 GiB transfers")
    finally:
        for p in reversed(procs):
            p.stop()


def run_ratios(rs, base):
    """The ratios of each run's figure to the base's figure of the same run (records written before
    runs were numbered pair in order)."""
    if all("run" in r for r in rs + base):
        by_run = {b["run"]: b["bytes_per_s"] for b in base}
        return [r["bytes_per_s"] / by_run[r["run"]] for r in rs if r["run"] in by_run]
    return [r["bytes_per_s"] / b["bytes_per_s"] for r, b in zip(rs, base)]


def transfer_tables(results):
    tr = results.get("transfer", {})
    if not tr:
        return []
    bases = [n for n in ["nginx streaming", "nginx", "upstream direct"] if n in tr]
    head = " | ".join(f"÷ {TRANSFER_LABEL[b]}" for b in bases)
    lines = ["\n**1 GiB through the proxy** (curl, one transfer at a time; median of runs; each ratio is the median "
             "of the per-run ratios; memory: peak growth of the proxy's resident set during the transfer). "
             "nginx (spooling): `proxy_buffering on`, answers go through its buffers and temporary files; "
             "nginx (streaming): `proxy_buffering off`, `proxy_buffer_size 32k`, `client_body_buffer_size 32k`, "
             "each piece written on as it comes, as orvantserver relays in 32 KiB pieces; upstream straight: curl "
             "to the upstream itself, no proxy between.\n",
             f"| server | download MB/s | {head} | upload MB/s | "
             + " | ".join(f"÷ {TRANSFER_LABEL[b]}" for b in bases if b != "upstream direct")
             + " | peak memory growth, download / upload |",
             "|---|---|" + "---|" * len(bases) + "---|" + "---|" * len([b for b in bases if b != "upstream direct"])
             + "---|"]
    for name in [n for n in TRANSFER_ORDER if n in tr]:
        cells = []
        for kind in ["download", "upload"]:
            rs = tr[name].get(kind, [])
            v = med([r["bytes_per_s"] for r in rs])
            cells.append(fmt_num(v / 1e6 if v else None, 0))
            for b in bases:
                if kind == "upload" and b == "upstream direct":
                    continue
                ratios = run_ratios(rs, tr[b].get(kind, [])) if b != name else []
                cells.append(fmt_ratio(med(ratios)) if ratios else "–")
        mem = []
        for kind in ["download", "upload"]:
            g = med([r["rss_growth_kib"] for r in tr[name].get(kind, []) if r["rss_growth_kib"] is not None])
            mem.append(f"{g:,.0f} KiB" if g is not None else "—")
        lines.append(f"| {TRANSFER_LABEL.get(name, name)} | {' | '.join(cells)} | {' / '.join(mem)} |")
    return lines


def tail_of(path, n=300):
    try:
        with open(path, "rb") as f:
            return ANSI.sub(b"", f.read()[-2000:]).decode(errors="replace").strip()[-n:] or "no output"
    except OSError:
        return "no output"


def start_orvantserver(binary, d, name, cpus=None):
    logpath = os.path.join(d, f"{name}.log")
    p = Proc("orvantserver", pinned(cpus, [binary]), logpath)

    def port():
        with open(logpath, "rb") as f:
            m = re.search(rb"Listening at:\s*\S*?:(\d+)", ANSI.sub(b"", f.read()))
        return int(m.group(1)) if m else None

    got = wait_for(lambda: port() or not p.alive(), 15)
    if not p.alive() or not isinstance(got, int) or not wait_for(lambda: port_open(got), 5):
        p.stop()
        with open(logpath, "rb") as f:
            tail = ANSI.sub(b"", f.read()[-600:]).decode(errors="replace")
        return None, f"did not start serving (log: {tail.strip()[-300:] or 'empty'})"
    p.port = got
    return p, None


def start_upstream(args, d, cpus=None):
    """Starts the upstream nginx serving the 1 KiB file (and the answers of PLACED_PATHS), on the
    given CPUs when cpus is set; returns its Proc once it listens."""
    os.makedirs(os.path.join(d, "www"), exist_ok=True)
    os.chmod(os.path.join(d, "www"), 0o755)
    with open(os.path.join(d, "www", FILE_PATH.lstrip("/")), "wb") as f:
        f.write(os.urandom(1024))
    with open(os.path.join(d, "www", BIG_PATH.lstrip("/")), "wb") as f:
        f.truncate(BIG_SIZE)
    for path, size in PLACED_PATHS.items():
        with open(os.path.join(d, "www", path.lstrip("/")), "wb") as f:
            f.write(os.urandom(size))
    conf = os.path.join(d, "upstream.conf")
    with open(conf, "w") as f:
        f.write(nginx_upstream_conf(d, args.upstream_workers))
    upstream = Proc("upstream", pinned(cpus, ["nginx", "-p", d, "-c", conf]), os.path.join(d, "upstream.out"))
    if not wait_for(lambda: port_open(UPSTREAM_PORT) and port_open(STATUS_PORT), 10):
        upstream.stop()
        raise SystemExit("bench: the upstream nginx did not start")
    return upstream


def start_proxy_peers(args, d, notes, what, streaming=False, placed=None):
    """Starts the upstream, nginx and haproxy as reverse proxies (and the streaming nginx too, if
    asked); returns their Procs (the upstream first) and the peers that started, by name. placed,
    when set, is (the proxies' CPUs, the upstream's): each proxy then has a worker or thread per
    CPU of its own, and nginx runs a second time with a listening socket per worker (reuseport)."""
    proxy_cpus, upstream_cpus = placed or (None, None)
    cores = len(proxy_cpus) if proxy_cpus else os.cpu_count()
    peers = [("nginx", nginx_proxy_conf(d, cores), NGINX_PORT, True)]
    if placed:
        peers.append(("nginx reuseport", nginx_proxy_conf(d, cores, reuseport=True), NGINX_REUSEPORT_PORT, True))
    if streaming:
        peers.append(("nginx streaming", nginx_proxy_conf(d, cores, streaming=True), NGINX_STREAM_PORT, True))
    peers.append(("haproxy", haproxy_conf(d, cores), HAPROXY_PORT, False))

    procs = [start_upstream(args, d, upstream_cpus)]

    servers = {}
    started = []
    for name, text, port, kids in peers:
        file = name.replace(" ", "-")
        conf = os.path.join(d, f"{file}.conf")
        with open(conf, "w") as f:
            f.write(text)
        if name == "haproxy":
            proc = Proc(name, pinned(proxy_cpus, ["haproxy", "-db", "-f", conf]), os.path.join(d, "haproxy-access.log"))
        else:
            proc = Proc(name, pinned(proxy_cpus, ["nginx", "-p", d, "-c", conf]), os.path.join(d, f"{file}.out"))
        procs.append(proc)
        started.append((name, proc, port, kids))
    for name, proc, port, kids in started:
        if wait_for(lambda: port_open(port) or not proc.alive(), 10) and proc.alive():
            servers[name] = {"pid": proc.pid, "port": port, "children": kids}
        else:
            notes.append(f"{name}, {what}: not measured: did not start ({tail_of(proc.logpath)})")
    return procs, servers


def add_orvantserver(args, d, procs, servers, notes, what, name, cpus=None):
    """Starts orvantserver beside the peers (on cpus when set), then leaves out every proxy that
    does not relay the 1 KiB file, with the reason."""
    ov, why = (None, "binary not built") if not os.path.exists(args.binary) else \
        start_orvantserver(args.binary, d, name, cpus)
    if ov:
        procs.append(ov)
        servers["orvantserver"] = {"pid": ov.pid, "port": ov.port, "children": False}
    else:
        notes.append(f"orvantserver, {what}: not measured: {why}")

    for name in list(servers):
        try:
            status, body = http_get(servers[name]["port"], FILE_PATH)
            ok = status == 200 and len(body) == 1024
            why = f"answered {status} with {len(body)} bytes"
        except OSError as e:
            ok, why = False, str(e)
        if not ok:
            notes.append(f"{name}, {what}: not measured: GET {FILE_PATH} {why}")
            del servers[name]


def proxy_phase(args, d, results, notes):
    procs, servers = start_proxy_peers(args, d, notes, "reverse proxy")
    add_orvantserver(args, d, procs, servers, notes, "reverse proxy", "orvantserver-proxy")

    for name, s in servers.items():
        s["threads"] = status_field(s["pid"], "Threads")
        s["processes"] = 1 + len(children(s["pid"])) if s["children"] else 1
    results["proxy_shape"] = {k: {"threads": v["threads"], "processes": v["processes"]} for k, v in servers.items()}

    order = [n for n in ["nginx", "haproxy", "orvantserver"] if n in servers]
    for name in order:
        log(f"proxy warm-up {name}")
        wrk_run(servers[name]["port"], 64, 2)

    runs = results.setdefault("proxy", {})
    for rep in range(args.reps):
        for conns in CONNS:
            # The order turns each run so that no server always follows the same one.
            turn = order[rep % len(order):] + order[:rep % len(order)]
            for name in turn:
                r = measure_proxy(servers[name], conns, args.seconds, procs[0].pid)
                log(f"proxy run {rep + 1} {name} c={conns}: {r['rps']:.0f} req/s p50 {r.get('p50', 0):.0f}us "
                    f"p99 {r.get('p99', 0):.0f}us cpu/10k {r['cpu_per_10k']:.3f}s "
                    f"new upstream/1k {r['new_upstream_per_1k']:.0f} client {r['client_cpu']:.1f}s "
                    f"upstream {r['upstream_cores']:.2f} cores "
                    f"errors {r['non2xx'] + r['sockerr']} load {r['load']:.1f} busy threads {r['busy_threads']}")
                del r["raw"]
                runs.setdefault(name, {}).setdefault(str(conns), []).append(r)

    for name, s in servers.items():
        if s["pid"] and not any(p.pid == s["pid"] and p.alive() for p in procs):
            notes.append(f"{name} ended during the proxy runs")
    for p in reversed(procs):
        p.stop()
    # Access-log sizes show that every server did log.
    results["access_logs"] = {}
    for name, path in [("nginx", "nginx-access.log"), ("haproxy", "haproxy-access.log"),
                       ("orvantserver", "orvantserver-proxy.log")]:
        full = os.path.join(d, path)
        if os.path.exists(full):
            with open(full, "rb") as f:
                results["access_logs"][name] = sum(1 for _ in f)
            os.remove(full)


def placement(args):
    """The CPUs of the two-CPU runs: the proxies, the upstream's workers, wrk; None when this
    machine has too few."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2 + args.upstream_workers + 2:
        return None
    return cpus[:2], cpus[2:2 + args.upstream_workers], cpus[2 + args.upstream_workers:]


def proxy_placed_phase(args, d, results, notes):
    """Every proxy on the same two CPUs, the upstream and wrk on CPUs of their own, as on a small
    machine; /small and /big at PLACED_CONNS."""
    where = placement(args)
    if not where:
        notes.append(f"reverse proxy on two CPUs: not measured: {len(os.sched_getaffinity(0))} CPUs are too few")
        return
    proxy_cpus, upstream_cpus, wrk_cpus = where
    results["proxy_placed_cpus"] = {"proxies": proxy_cpus, "upstream": upstream_cpus, "wrk": wrk_cpus}
    procs, servers = start_proxy_peers(args, d, notes, "reverse proxy on two CPUs", placed=(proxy_cpus, upstream_cpus))
    add_orvantserver(args, d, procs, servers, notes, "reverse proxy on two CPUs", "orvantserver-placed", proxy_cpus)
    order = [n for n in ["nginx", "nginx reuseport", "haproxy", "orvantserver"] if n in servers]
    for name in order:
        log(f"proxy on two CPUs, warm-up {name}")
        wrk_run(servers[name]["port"], 64, 2, cpus=wrk_cpus)
    runs = results.setdefault("proxy_placed", {})
    for rep in range(args.reps):
        for path in PLACED_PATHS:
            for conns in PLACED_CONNS:
                turn = order[rep % len(order):] + order[:rep % len(order)]
                for name in turn:
                    r = measure_proxy(servers[name], conns, args.seconds, procs[0].pid, path, wrk_cpus)
                    log(f"proxy on two CPUs, run {rep + 1} {name} {path} c={conns}: {r['rps']:.0f} req/s "
                        f"cpu/10k {r['cpu_per_10k']:.3f}s new upstream/1k {r['new_upstream_per_1k']:.0f} "
                        f"upstream {r['upstream_cores']:.2f} cores errors {r['non2xx'] + r['sockerr']} "
                        f"load {r['load']:.1f} busy threads {r['busy_threads']}")
                    del r["raw"]
                    runs.setdefault(name, {}).setdefault(path, {}).setdefault(str(conns), []).append(r)
    for name, s in servers.items():
        if not any(p.pid == s["pid"] and p.alive() for p in procs):
            notes.append(f"{name} ended during the two-CPU proxy runs")
    for p in reversed(procs):
        p.stop()
    for name in ["nginx-access.log", "nginx-reuseport-access.log", "haproxy-access.log", "orvantserver-placed.log"]:
        full = os.path.join(d, name)
        if os.path.exists(full):
            os.remove(full)


def proxy_placed_tables(results):
    """Per path: requests/s, CPU per 10k requests and new upstream connections per 1k, each with
    the median of the per-run ratio to the better peer of that run (the one with more requests/s)."""
    runs = results.get("proxy_placed", {})
    names = [n for n in ["orvantserver", "nginx", "nginx reuseport", "haproxy"] if n in runs]
    peers = [n for n in names if n != "orvantserver"]
    lines = []
    metrics = [("rps", "requests/s", 0), ("cpu_per_10k", "CPU s / 10k req", 3),
               ("new_upstream_per_1k", "new upstream conns / 1k req", 0)]
    for path in PLACED_PATHS:
        for key, title, digits in metrics:
            lines.append(f"\n**{path}, {title}** (median of runs; in brackets the median of the per-run ratio to "
                         "the better peer of that run)\n")
            lines.append("| server | " + " | ".join(f"{c} conns" for c in PLACED_CONNS) + " |")
            lines.append("|---|" + "---|" * len(PLACED_CONNS))
            for name in names:
                cells = []
                for c in PLACED_CONNS:
                    rs = runs[name].get(path, {}).get(str(c), [])
                    cell = fmt_num(med([r.get(key) for r in rs]), digits)
                    if name == "orvantserver" and peers:
                        ratios = []
                        for i, r in enumerate(rs):
                            same = [runs[p][path][str(c)][i] for p in peers
                                    if len(runs[p].get(path, {}).get(str(c), [])) > i]
                            if same and r.get(key) is not None:
                                best = max(same, key=lambda x: x["rps"])
                                if best.get(key):
                                    ratios.append(r[key] / best[key])
                        cell += f" ({fmt_ratio(med(ratios))})"
                    cells.append(cell)
                lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines


# ---------------------------------------------------------------- WebSocket


def start_ws_server(kind, args, d, name):
    if kind == "orvantserver":
        if not os.path.exists(args.binary):
            return None, "binary not built"
        return start_orvantserver(args.binary, d, name)
    # Both Node.js servers write their records to standard error, which goes to a file here as
    # orvantserver's does.
    script, port = {"node": ("ws_server.mjs", NODE_PORT), "node-log": ("ws_server_node_log.js", NODE_LOG_PORT)}[kind]
    logpath = os.path.join(d, f"{name}.log")
    p = Proc(kind, ["node", os.path.join(BENCH, script), str(port)], logpath, cwd=BENCH)
    if not wait_for(lambda: port_open(port) or not p.alive(), 10) or not p.alive():
        p.stop()
        return None, f"{script} did not start (log: {tail_of(logpath)})"
    p.port = port
    return p, None


def clients(args, mode, port, total, seconds, per=None):
    """Starts load-client processes sharing `total` connections, each from its own source address."""
    per = per or PER_CLIENT
    n = max(1, math.ceil(total / per))
    procs = []
    for i in range(n):
        share = total // n + (1 if i < total % n else 0)
        argv = [args.ws_load, mode, "--port", str(port), "--conns", str(share), "--seconds", str(seconds),
                "--src", f"127.0.0.{10 + i}"]
        procs.append(subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE))
    return procs


def finish_clients(procs, timeout):
    """Waits for every client; returns the parsed "done" lines and their CPU seconds (wait4)."""
    done, cpu = [], 0.0
    for p in procs:
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        # communicate() reaped the child; its CPU comes from RUSAGE_CHILDREN deltas taken by callers.
        line = [l for l in out.decode().splitlines() if l.startswith("done")]
        kv = dict(x.split("=", 1) for x in line[-1].split()[1:]) if line else {}
        done.append(kv)
    return done


def memory_run(kind, args, d, count):
    new_session, disconnecting = WS_MARKERS[kind]
    s, why = start_ws_server(kind, args, d, f"{kind}-mem")
    if not s:
        return None, why
    try:
        time.sleep(0.5)
        rss0 = rss_kib(s.pid)
        procs = clients(args, "hold", s.port, count, 120)
        ready = 0
        for p in procs:
            line = b""
            end = time.monotonic() + 60
            while time.monotonic() < end:
                line = p.stdout.readline()
                if not line or line.startswith(b"ready"):
                    break
            m = re.search(rb"opened=(\d+)", line)
            ready += int(m.group(1)) if m else 0
        if ready == 0:
            for p in procs:
                p.stdin.close()
                p.stdin = None
            finish_clients(procs, 30)
            return None, f"no WebSocket handshake succeeded ({tail_of(s.logpath)})"
        counter = LogCounter(s.logpath)
        wait_for(lambda: counter.update(new_session)[new_session] >= count, 20, 0.2)
        time.sleep(1.0)
        rss1 = rss_kib(s.pid)
        seen = counter.update(new_session)[new_session]
        for p in procs:
            p.stdin.close()
            p.stdin = None
        finish_clients(procs, 60)
        wait_for(lambda: counter.update(disconnecting)[disconnecting] >= count, 20, 0.2)
        time.sleep(1.5)
        rss2 = rss_kib(s.pid)
        r = {"count": count, "opened": ready, "sessions": seen, "rss0": rss0, "rss1": rss1, "rss2": rss2,
             "per_conn": (rss1 - rss0) * 1024 / count, "kept_per_conn": (rss2 - rss0) * 1024 / count,
             "threads": status_field(s.pid, "Threads")}
        return r, None
    finally:
        s.stop()
        os.remove(s.logpath)


def rate_run(kind, args, d, mode, conns, seconds):
    """flood: server-side count of newSession records per second, read from its log in the window.
    churn: completed handshake cycles per second, counted by the clients."""
    new_session = WS_MARKERS[kind][0]
    s, why = start_ws_server(kind, args, d, f"{kind}-{mode}")
    if not s:
        return None, why
    try:
        warm = 1.0
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        procs = clients(args, mode, s.port, conns, seconds + warm + 0.5, per=max(1, conns // args.client_procs))
        counter = LogCounter(s.logpath)
        time.sleep(warm)
        counter.update(new_session)
        t0, n0, c0 = time.monotonic(), counter.counts[new_session], cpu_seconds(s.pid)
        time.sleep(seconds)
        counter.update(new_session)
        t1, n1, c1 = time.monotonic(), counter.counts[new_session], cpu_seconds(s.pid)
        done = finish_clients(procs, seconds + 30)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        wall = seconds + warm + 0.5
        client_cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        r = {"server_rate": (n1 - n0) / (t1 - t0), "server_cores": (c1 - c0) / (t1 - t0), "server_cpu": c1 - c0,
             "client_cores": client_cpu / wall, "client_procs": len(procs),
             "threads": status_field(s.pid, "Threads")}
        if mode == "churn":
            cycles = sum(int(k.get("cycles", 0)) for k in done)
            secs = max(float(k.get("seconds", wall)) for k in done) if done else wall
            r["cycles"] = cycles
            r["rate"] = cycles / secs
        else:
            r["rate"] = r["server_rate"]
            # The server's CPU time per newSession it logged in the window, in microseconds.
            r["cpu_us_per_msg"] = (c1 - c0) / (n1 - n0) * 1e6 if n1 > n0 else None
            r["client_sent"] = sum(int(k.get("messages", 0)) for k in done)
        return r, None
    finally:
        s.stop()
        os.remove(s.logpath)


def ws_phase(args, d, results, notes):
    ws = results.setdefault("ws", {})
    for rep in range(args.reps):
        for kind in WS_KINDS:
            if kind in results.get("ws_skip", {}):
                continue
            for count in WS_COUNTS:
                r, why = memory_run(kind, args, d, count)
                if r is None:
                    results.setdefault("ws_skip", {})[kind] = why
                    notes.append(f"{kind}, WebSocket: not measured: {why}")
                    break
                log(f"ws memory run {rep + 1} {kind} n={count}: {r['per_conn']:.0f} B/conn "
                    f"(opened {r['opened']}, sessions {r['sessions']}), after close {r['kept_per_conn']:.0f} B/conn")
                r["rep"] = rep
                ws.setdefault(kind, {}).setdefault(f"mem{count}", []).append(r)
            if kind in results.get("ws_skip", {}):
                continue
            for mode, conns in [("flood", 64), ("churn", 64)]:
                r, why = rate_run(kind, args, d, mode, conns, args.seconds)
                if r is None:
                    notes.append(f"{kind}, WebSocket {mode}: not measured: {why}")
                    continue
                log(f"ws {mode} run {rep + 1} {kind}: {r['rate']:.0f}/s, server {r['server_cores']:.2f} cores, "
                    f"clients {r['client_cores']:.2f} cores in {r['client_procs']} processes")
                r["rep"] = rep
                ws.setdefault(kind, {}).setdefault(mode, []).append(r)


# ---------------------------------------------------------------- flood latency


FLOOD_RATE = 200  # fresh requests per second of each probe
FLOOD_TEXT = "x"  # not JSON: every such message is answered with "bye"
FLOODS = [("quiet", "no flood"), ("pipeline", "pipelined GETs"), ("ws", "WebSocket text"),
          ("session", "newSession")]
PROBES = {"get": f"GET {FILE_PATH}", "ws": "WebSocket handshake"}
# The servers under each flood, and the fresh requests made of each while it runs.
FLOOD_CASES = {
    "quiet": [("orvantserver", ["get", "ws"]), ("nginx", ["get"]), ("haproxy", ["get"]), ("node", ["ws"])],
    "pipeline": [("orvantserver", ["get", "ws"]), ("nginx", ["get"]), ("haproxy", ["get"])],
    "ws": [("orvantserver", ["get", "ws"]), ("node", ["ws"])],
    "session": [("orvantserver", ["get", "ws"])],
}
FLOOD_LABEL = {"orvantserver": "orvantserver", "nginx": "nginx", "haproxy": "haproxy", "node": "Node.js ws",
               "node-log": "Node.js ws, logging"}


def done_line(out):
    line = [l for l in out.splitlines() if l.startswith("done")]
    return dict(x.split("=", 1) for x in line[-1].split()[1:]) if line else {}


def flood_case(args, flood, port, kinds):
    """One flooding connection to port (none when quiet) while a probe per kind makes fresh requests
    at FLOOD_RATE for --seconds; returns {kind: figures} and the flood's own count per second."""
    warm = 0.5
    probe_timeout = args.seconds + 5  # longer than the flood: a stalled request still gets its answer
    flood_secs = args.seconds + warm + 0.5
    argv = {
        "pipeline": [args.flood_load, "pipeline", "--port", str(port), "--seconds", str(flood_secs)],
        "ws": [args.ws_load, "flood", "--port", str(port), "--conns", "1", "--seconds", str(flood_secs),
               "--text", FLOOD_TEXT],
        "session": [args.ws_load, "flood", "--port", str(port), "--conns", "1", "--seconds", str(flood_secs)],
    }.get(flood)
    flooder = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE) if argv else None
    time.sleep(warm)
    probes = {k: subprocess.Popen([args.flood_load, "probe", "--port", str(port), "--kind", k, "--rate",
                                   str(FLOOD_RATE), "--seconds", str(args.seconds), "--timeout",
                                   str(probe_timeout)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for k in kinds}
    figures = {}
    for k, p in probes.items():
        try:
            out, _ = p.communicate(timeout=args.seconds + probe_timeout + 10)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
        kv = done_line(out.decode(errors="replace"))
        if kv:
            figures[k] = {"p50": float(kv["p50_us"]), "p99": float(kv["p99_us"]), "max": float(kv["max_us"]),
                          "sent": int(kv["sent"]), "ok": int(kv["ok"]), "failed": int(kv["failed"]),
                          "timeouts": int(kv["timeouts"])}
    rate = None
    if flooder:
        try:
            out, _ = flooder.communicate(timeout=flood_secs + 10)
        except subprocess.TimeoutExpired:
            flooder.kill()
            out, _ = flooder.communicate()
        kv = done_line(out.decode(errors="replace"))
        secs = float(kv.get("seconds", 0)) or flood_secs
        if flood == "pipeline":
            rate = int(kv.get("answers", 0)) / secs
        elif flood == "ws":
            rate = int(kv.get("read_bytes", 0)) // 8 / secs  # each "bye" is eight bytes
        else:
            rate = int(kv.get("messages", 0)) / secs
    return figures, rate


def flood_phase(args, d, results, notes):
    """Latency of fresh requests while one connection floods, each server beside its peers."""
    for tool in [args.flood_load, args.ws_load]:
        if not os.path.exists(tool):
            notes.append(f"flood latency: not measured: {os.path.basename(tool)} not built")
            return
    procs, peers = start_proxy_peers(args, d, notes, "flood latency")
    out = results.setdefault("flood", {})
    try:
        for rep in range(args.reps):
            for flood, _ in FLOODS:
                for name, kinds in FLOOD_CASES[flood]:
                    fresh = None
                    if name in ("orvantserver", "node"):
                        # A fresh server each time: a flood leaves sessions and log behind it.
                        fresh, why = start_ws_server(name, args, d, f"{name}-flood")
                        if not fresh:
                            notes.append(f"{name}, flood latency {flood}: not measured: {why}")
                            continue
                        port = fresh.port
                    elif name in peers:
                        port = peers[name]["port"]
                    else:
                        continue
                    try:
                        figures, rate = flood_case(args, flood, port, kinds)
                        if fresh and not fresh.alive():
                            notes.append(f"{name} ended during the flood '{flood}' in run {rep + 1}")
                    finally:
                        if fresh:
                            fresh.stop()
                            os.remove(fresh.logpath)
                    for k, f in figures.items():
                        f["flood_rate"] = rate
                        out.setdefault(flood, {}).setdefault(name, {}).setdefault(k, []).append(f)
                        log(f"flood run {rep + 1} {flood} {name} {k}: p50 {f['p50']:,.0f}us p99 {f['p99']:,.0f}us "
                            f"max {f['max']:,.0f}us, {f['ok']}/{f['sent']} answered, {f['timeouts']} timed out"
                            + (f", flood {rate:,.0f}/s" if rate is not None else ""))
    finally:
        for p in reversed(procs):
            p.stop()
        for name in ["nginx-access.log", "haproxy-access.log"]:
            if os.path.exists(os.path.join(d, name)):
                os.remove(os.path.join(d, name))


def flood_tables(results):
    fl = results.get("flood", {})
    if not fl:
        return [], {}
    quiet = fl.get("quiet", {})
    summary = {}

    def runs(flood, name, kind):
        return fl.get(flood, {}).get(name, {}).get(kind, [])

    def ratios(a, b, key="p99"):
        return [x[key] / y[key] for x, y in zip(a, b) if y.get(key)]

    lines = ["\n| flood | server | fresh request | p50 | p99 | max | answered of sent, all runs | flood, per s | "
             "p99 ÷ quiet p99 | target |", "|---|---|---|---|---|---|---|---|---|---|"]
    for flood, title in FLOODS:
        for name, kinds in FLOOD_CASES[flood]:
            for kind in kinds:
                rs = runs(flood, name, kind)
                if not rs:
                    continue
                p50, p99, mx = med([r["p50"] for r in rs]), med([r["p99"] for r in rs]), med([r["max"] for r in rs])
                summary.setdefault(flood, {}).setdefault(name, {})[kind] = {
                    "p99": p99, "p99_min": min(r["p99"] for r in rs), "p99_max": max(r["p99"] for r in rs)}
                ok, sent = sum(r["ok"] for r in rs), sum(r["sent"] for r in rs)
                lost = sum(r["timeouts"] for r in rs)
                rate = med([r.get("flood_rate") for r in rs])
                vs_quiet, target = "", ""
                if flood != "quiet":
                    q = ratios(rs, runs("quiet", name, kind))
                    vs_quiet = fmt_ratio(med(q)) if q else "–"
                    if name == "orvantserver":
                        misses = []
                        if not q or med(q) > 2:
                            misses.append("over 2× quiet")
                        for peer, pk in FLOOD_CASES[flood]:
                            if peer != name and kind in pk:
                                pr = ratios(rs, runs(flood, peer, kind))
                                if not pr or med(pr) >= 1:
                                    misses.append(f"not below {FLOOD_LABEL[peer]} "
                                                  f"({fmt_ratio(med(pr)) if pr else 'not measured'})")
                        target = "met" if not misses else "missed: " + ", ".join(misses)
                lines.append(f"| {title} | {FLOOD_LABEL[name]} | {PROBES[kind]} | {fmt_num(p50, 0, ' µs')} | "
                             f"{fmt_num(p99, 0, ' µs')} | {fmt_num(mx, 0, ' µs')} | {ok:,} of {sent:,}"
                             + (f", {lost:,} timed out" if lost else "") + f" | {fmt_num(rate)} | {vs_quiet} | "
                             f"{target} |")
    return lines, summary


# ---------------------------------------------------------------- log records


def log_phase(args, d, results, notes):
    binary = os.path.join(args.build, "bench", "log_bench")
    if not os.path.exists(binary):
        notes.append("log records: log_bench not built")
        return
    out = os.path.join(d, "log_bench.json")
    argv = [binary, f"--benchmark_repetitions={max(args.reps, 5)}", "--benchmark_min_time=0.3",
            "--benchmark_display_aggregates_only=true", f"--benchmark_out={out}", "--benchmark_out_format=json"]
    text, err, rc = run_child(argv, timeout=300)
    if rc != 0:
        notes.append(f"log records: log_bench failed: {err.strip()[-300:]}")
        return
    with open(out) as f:
        data = json.load(f)
    logs = results.setdefault("log", {})
    spread = results.setdefault("log_range", {})
    for b in data["benchmarks"]:
        ns = b["cpu_time"] if b["time_unit"] == "ns" else b["cpu_time"] * 1000
        if b.get("aggregate_name") == "median":
            logs[b["run_name"]] = ns
        elif b.get("run_type") == "iteration":
            lo, hi = spread.get(b["run_name"], [ns, ns])
            spread[b["run_name"]] = [min(lo, ns), max(hi, ns)]
    log("log records (median ns):", ", ".join(f"{k} {v:.0f}" for k, v in logs.items()))


# ---------------------------------------------------------------- report


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt_num(v, digits=0, unit=""):
    if v is None:
        return "–"
    if digits == 0:
        return f"{v:,.0f}{unit}"
    return f"{v:,.{digits}f}{unit}"


def fmt_ratio(v):
    return "–" if v is None else f"{v:.2f}×"


def proxy_tables(results):
    runs = results.get("proxy", {})
    lines = []
    names = [n for n in ["orvantserver", "nginx", "haproxy"] if n in runs]
    metrics = [("rps", "requests/s", 0, "", True), ("p50", "p50 latency", 0, " µs", False),
               ("p99", "p99 latency", 0, " µs", False), ("cpu_per_10k", "CPU s / 10k req", 3, "", False),
               ("new_upstream_per_1k", "new upstream conns / 1k req", 0, "", False)]
    summary = {}
    for key, title, digits, unit, higher in metrics:
        lines.append(f"\n**{title}** (median of runs; in brackets the median of the per-run ratio to nginx)\n")
        lines.append("| server | " + " | ".join(f"{c} conns" for c in CONNS) + " |")
        lines.append("|---|" + "---|" * len(CONNS))
        for name in names:
            cells = []
            for c in CONNS:
                rs = runs[name].get(str(c), [])
                v = med([r.get(key) for r in rs])
                summary.setdefault(name, {}).setdefault(str(c), {})[key] = v
                cell = fmt_num(v, digits, unit)
                if name != "nginx" and "nginx" in runs:
                    ratios = []
                    for r, base in zip(rs, runs["nginx"].get(str(c), [])):
                        if r.get(key) is not None and base.get(key):
                            ratios.append(r[key] / base[key])
                    cell += f" ({fmt_ratio(med(ratios))})"
                    summary[name][str(c)][key + "_ratio"] = med(ratios)
                cells.append(cell)
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
    # The load client's own use of the machine, to show where the limit is.
    lines.append("\n**wrk, CPU used while driving each server** (cores busy out of its threads; median)\n")
    lines.append("| server | " + " | ".join(f"{c} conns" for c in CONNS) + " |")
    lines.append("|---|" + "---|" * len(CONNS))
    for name in names:
        cells = []
        for c in CONNS:
            rs = runs[name].get(str(c), [])
            busy = med([r["client_cpu"] / results["seconds"] for r in rs])
            threads = rs[0]["client_threads"] if rs else 0
            errors = sum(r["non2xx"] + r["sockerr"] for r in rs)
            cells.append(f"{fmt_num(busy, 2)} of {threads}" + (f", {errors} errors" if errors else ""))
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines.append(f"\n**The upstream nginx, CPU used while each server relayed to it** (cores busy out of its "
                 f"{results.get('upstream_workers', '?')} workers; median)\n")
    lines.append("| server | " + " | ".join(f"{c} conns" for c in CONNS) + " |")
    lines.append("|---|" + "---|" * len(CONNS))
    for name in names:
        busy = [med([r.get("upstream_cores") for r in runs[name].get(str(c), [])]) for c in CONNS]
        lines.append(f"| {name} | " + " | ".join(fmt_num(b, 2) for b in busy) + " |")
    return lines, summary


WS_LABEL = {"orvantserver": "orvantserver", "node": "Node.js ws", "node-log": "Node.js ws, logging"}
# orvantserver against the logging Node.js peer: (what, mode, figure, at least / at most, bound).
WS_TARGETS = [("newSession messages/s, 64 conns", "flood", "rate", "at least", 3.0),
              ("server CPU per newSession message", "flood", "cpu_us_per_msg", "at most", 1.0),
              ("handshakes/s (open, one message, close), 64 loops", "churn", "rate", "at least", 8.0)]


def per_run_ratios(a, b, key):
    """a[key] / b[key] of the runs of a and b that share a round (the same rep; in results written
    before the runs kept their round, the runs in order)."""
    if all("rep" in r for r in a + b):
        theirs = {r["rep"]: r for r in b}
        pairs = [(r, theirs[r["rep"]]) for r in a if r["rep"] in theirs]
    else:
        pairs = list(zip(a, b))
    return [x[key] / y[key] for x, y in pairs if x.get(key) is not None and y.get(key)]


def fill_cpu_per_msg(ws):
    """The server's CPU per newSession message of each message run: kept by the run, or, in results
    written before it was, its cores busy over its rate (the same window)."""
    for per in ws.values():
        for r in per.get("flood", []):
            if "cpu_us_per_msg" not in r:
                r["cpu_us_per_msg"] = r["server_cores"] / r["server_rate"] * 1e6 if r.get("server_rate") else None


def ws_targets(results):
    """Each target of WS_TARGETS: (what, orvantserver's median, the peer's, median per-run ratio,
    rule, bound, met or not); None when a side was not measured."""
    ws = results.get("ws", {})
    fill_cpu_per_msg(ws)
    mine, peer = ws.get("orvantserver", {}), ws.get("node-log", {})
    rows = []
    for what, mode, key, rule, bound in WS_TARGETS:
        a, b = mine.get(mode, []), peer.get(mode, [])
        ratios = per_run_ratios(a, b, key)
        if not ratios:
            rows.append((what, None, None, None, rule, bound, None))
            continue
        ratio = med(ratios)
        met = ratio >= bound if rule == "at least" else ratio <= bound
        rows.append((what, med([r.get(key) for r in a if r.get(key) is not None]),
                     med([r.get(key) for r in b if r.get(key) is not None]), ratio, rule, bound, met))
    return rows


def ws_tables(results):
    ws = results.get("ws", {})
    fill_cpu_per_msg(ws)
    names = [n for n in ["orvantserver", "node", "node-log"] if n in ws]
    lines = []
    summary = {}
    label = WS_LABEL
    lines.append("\n**Resident memory per idle connection after one newSession** (bytes; VmRSS after − before, "
                 "divided by the count; in brackets: still held per connection after all closed)\n")
    lines.append("| server | " + " | ".join(f"{n:,} conns" for n in WS_COUNTS) + " |")
    lines.append("|---|" + "---|" * len(WS_COUNTS))
    for name in names:
        cells = []
        for n in WS_COUNTS:
            rs = ws[name].get(f"mem{n}", [])
            v, k = med([r["per_conn"] for r in rs]), med([r["kept_per_conn"] for r in rs])
            short = [r for r in rs if r["opened"] < n or r["sessions"] < n]
            summary.setdefault(name, {})[f"mem{n}"] = v
            cells.append(f"{fmt_num(v)} ({fmt_num(k)})" + (" ⚠ short" if short else ""))
        lines.append(f"| {label[name]} | " + " | ".join(cells) + " |")
    lines.append("\n**Throughput** (median of runs; in brackets the per-run ratio orvantserver / each Node.js "
                 "server)\n")
    lines.append("| server | newSession messages/s, 64 conns | handshakes/s (open, one message, close), 64 loops |"
                 " server CPU per newSession message | server cores busy (msg / hs) | client cores busy (msg / hs) |")
    lines.append("|---|---|---|---|---|---|")
    mine = ws.get("orvantserver", {})
    for name in names:
        f, c = ws[name].get("flood", []), ws[name].get("churn", [])
        vf, vc = med([r["rate"] for r in f]), med([r["rate"] for r in c])
        summary.setdefault(name, {})["flood"] = vf
        summary[name]["churn"] = vc
        cf, cc = fmt_num(vf), fmt_num(vc)
        cpu = med([r.get("cpu_us_per_msg") for r in f if r.get("cpu_us_per_msg") is not None])
        cm = fmt_num(cpu, 2, " µs")
        if name != "orvantserver" and mine:
            rf = per_run_ratios(mine.get("flood", []), f, "rate")
            rc = per_run_ratios(mine.get("churn", []), c, "rate")
            rm = per_run_ratios(mine.get("flood", []), f, "cpu_us_per_msg")
            cf += f" ({fmt_ratio(med(rf))})" if rf else ""
            cc += f" ({fmt_ratio(med(rc))})" if rc else ""
            cm += f" ({fmt_ratio(med(rm))})" if rm else ""
        sc = f"{fmt_num(med([r['server_cores'] for r in f]), 2)} / {fmt_num(med([r['server_cores'] for r in c]), 2)}"
        procs = f[0]["client_procs"] if f else 0
        cl = (f"{fmt_num(med([r['client_cores'] for r in f]), 2)} / "
              f"{fmt_num(med([r['client_cores'] for r in c]), 2)} of {procs}")
        lines.append(f"| {label[name]} | {cf} | {cc} | {cm} | {sc} | {cl} |")
    targets = ws_targets(results)
    if any(t[3] is not None for t in targets):
        lines.append("\n**Targets against the logging Node.js peer** (bench/ws_server_node_log.js; medians of runs, "
                     "the ratio orvantserver / peer taken within each run and its median given)\n")
        lines.append("| figure | orvantserver | Node.js ws, logging | ratio | target | |")
        lines.append("|---|---|---|---|---|---|")
        for what, a, b, ratio, rule, bound, met in targets:
            unit, digits = (" µs", 2) if "CPU" in what else ("", 0)
            lines.append(f"| {what} | {fmt_num(a, digits, unit)} | {fmt_num(b, digits, unit)} | "
                         f"{fmt_ratio(ratio) if ratio is not None else 'not measured'} | {rule} {bound:g}× | "
                         f"{'met' if met else 'missed' if met is not None else ''} |")
    return lines, summary


def ws_summary_line(results):
    """One line for the head of RESULTS.md: the ws targets against the logging Node.js peer."""
    rows = ws_targets(results)
    if not any(r[3] is not None for r in rows):
        return None
    (msg, cpu, hs) = rows

    def part(row, name):
        what, _, _, ratio, rule, bound, met = row
        if ratio is None:
            return f"{name} not measured"
        return f"{name} {fmt_ratio(ratio)} ({rule} {bound:g}×: {'met' if met else 'missed'})"

    return ("**WebSocket, against the logging Node.js peer** (bench/ws_server_node_log.js): " +
            ", ".join([part(msg, "newSession messages"), part(cpu, "server CPU per message"),
                       part(hs, "handshakes")]) + ".\n")


def spread(values, scale=1.0):
    """The median, the lowest and the highest of one figure's runs, as three columns of a plot."""
    values = [v for v in values if v is not None]
    if not values:
        return "NaN NaN NaN"
    return " ".join(str(v * scale) for v in (statistics.median(values), min(values), max(values)))


def write_plot(results, psum, wsum, out_png, d):
    """Bars of the medians; the whisker on each spans its lowest and highest run."""
    if not shutil.which("gnuplot"):
        return "gnuplot not found: no plot"
    proxy = results.get("proxy", {})
    names = [n for n in ["orvantserver", "nginx", "haproxy"] if n in psum]

    def proxy_dat(path, key, scale):
        with open(os.path.join(d, path), "w") as f:
            f.write("conns " + " ".join(f"{n} lo hi" for n in names) + "\n")
            for c in CONNS:
                f.write(f"{c} " + " ".join(spread([r.get(key) for r in proxy[n].get(str(c), [])], scale)
                                          for n in names) + "\n")

    proxy_dat("proxy.dat", "rps", 1)
    proxy_dat("p99.dat", "p99", 1 / 1000)
    proxy_dat("cpu.dat", "cpu_per_10k", 100)
    ws = results.get("ws", {})
    wnames = [n for n in ["orvantserver", "node", "node-log"] if n in wsum]
    with open(os.path.join(d, "mem.dat"), "w") as f:
        f.write("count " + " ".join(f"\"{FLOOD_LABEL[w]}\" lo hi" for w in wnames) + "\n")
        for n in WS_COUNTS:
            f.write(f"{n} " + " ".join(spread([r["per_conn"] for r in ws[w].get(f"mem{n}", [])], 1 / 1024)
                                       for w in wnames) + "\n")
    with open(os.path.join(d, "wsrate.dat"), "w") as f:
        f.write("what " + " ".join(f"\"{FLOOD_LABEL[w]}\" lo hi" for w in wnames) + "\n")
        for key, title in [("flood", "newSession messages/s"), ("churn", "handshakes/s")]:
            f.write(f"\"{title}\" " + " ".join(spread([r["rate"] for r in ws[w].get(key, [])], 1 / 1000)
                                                for w in wnames) + "\n")
    logs, log_range = results.get("log", {}), results.get("log_range", {})
    with open(os.path.join(d, "log.dat"), "w") as f:
        f.write("what lumora lo hi spdlog lo hi\n")
        for title, a, b in [("line", "BM_LumoraWriterLine", "BM_SpdlogLine"),
                            ("\"access record\"", "BM_LumoraAccessRecord", "BM_SpdlogAccessRecord")]:
            cells = []
            for k in [a, b]:
                lo, hi = log_range.get(k, [logs.get(k), logs.get(k)])
                cells.append(" ".join(str(v if v is not None else "NaN") for v in (logs.get(k), lo, hi)))
            f.write(f"{title} {' '.join(cells)}\n")
    fl = results.get("flood", {})
    series = [(n, k) for n in ["orvantserver", "nginx", "haproxy", "node"] for k in PROBES
              if any(k in fl.get(fk, {}).get(n, {}) for fk, _ in FLOODS)]
    with open(os.path.join(d, "flood.dat"), "w") as f:
        f.write("flood " + " ".join(f"\"{FLOOD_LABEL[n]}, {PROBES[k]}\" lo hi" for n, k in series) + "\n")
        for fk, title in FLOODS:
            f.write(f"\"{title}\" " + " ".join(spread([r["p99"] for r in fl.get(fk, {}).get(n, {}).get(k, [])],
                                                     1 / 1000) for n, k in series) + "\n")

    def bars(datafile, ncols, title, xlabel, ylabel):
        if ncols == 0:
            return (f"set title '{title}: not measured'\nunset xlabel\nunset ylabel\nunset logscale y\n"
                    "plot [0:1][0:1] NaN notitle\n")
        cols = ", ".join(f"'{datafile}' using {3 * i + 2}:{3 * i + 3}:{3 * i + 4}:xtic(1) "
                         f"title columnheader({3 * i + 2})" for i in range(ncols))
        return f"set title '{title}'\nset xlabel '{xlabel}'\nset ylabel '{ylabel}'\nplot {cols}\n"

    def logscale(text):
        return f"set autoscale y\nset logscale y\n{text}unset logscale y\nset yrange [0:*]\n"

    rounds = max([len(v) for per in proxy.values() for v in per.values()] +
                 [len(v) for per in ws.values() for v in per.values()] +
                 [len(v) for per in fl.values() for k in per.values() for v in k.values()] + [0])
    script = f"""
set terminal pngcairo size 1500,1350 font ',10'
set output '{out_png}'
set datafile missing 'NaN'
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.8 border -1
set key top left
set yrange [0:*]
set grid ytics
set multiplot title 'orvantserver beside its peers: medians of {rounds} run(s) of make bench; each whisker spans the lowest to the highest run'
set size 0.333,0.31
set origin 0,0.64
{bars(os.path.join(d, 'proxy.dat'), len(names), 'Reverse proxy, 1 KiB file: requests/s', 'concurrent connections (wrk)', 'requests/s')}
set origin 0.333,0.64
{logscale(bars(os.path.join(d, 'p99.dat'), len(names), 'Reverse proxy: p99 latency', 'concurrent connections (wrk)', 'ms (log)'))}
set origin 0.666,0.64
{bars(os.path.join(d, 'cpu.dat'), len(names), 'Reverse proxy: server CPU per request', 'concurrent connections (wrk)', 'µs CPU per request')}
set origin 0,0.33
set key top right
{bars(os.path.join(d, 'mem.dat'), len(wnames), 'WebSocket: RSS per idle connection', 'idle WebSocket connections held open', 'KiB per connection')}
set origin 0.333,0.33
{logscale(bars(os.path.join(d, 'wsrate.dat'), len(wnames), 'WebSocket: newSession messages, handshakes', '64 connections (messages), 64 loops (handshakes)', 'thousands per second (log)'))}
set key top left
set origin 0.666,0.33
{bars(os.path.join(d, 'log.dat'), 2 if logs else 0, 'One log record (formatted, null output)', 'record', 'ns CPU per record')}
set size 1,0.32
set origin 0,0
set key outside right top
{logscale(bars(os.path.join(d, 'flood.dat'), len(series), 'p99 of fresh requests while one connection floods', 'what the one connection sends', 'ms (log)'))}
unset multiplot
"""
    with open(os.path.join(d, "plot.gp"), "w") as f:
        f.write(script)
    r = subprocess.run(["gnuplot", os.path.join(d, "plot.gp")], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return "gnuplot failed: " + r.stderr.strip()[-300:]
    return None


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def ws_version():
    try:
        with open(os.path.join(BENCH, "node_modules", "ws", "package.json")) as f:
            return json.load(f)["version"]
    except (OSError, ValueError, KeyError):
        return "unknown"


def write_report(args, results, notes, d):
    plines, psum = proxy_tables(results)
    wlines, wsum = ws_tables(results)
    flines, _ = flood_tables(results)
    plot_note = write_plot(results, psum, wsum, os.path.join(args.out, "results.png"), d)
    if plot_note:
        notes.append(plot_note)
    logs = results.get("log", {})
    cores = os.cpu_count()
    out = []
    out.append("# Benchmark results\n")
    out.append(f"Written by `make bench` (bench/run.py) on {results['date']}, in {results['elapsed']:.0f} s. "
               f"Machine: {cores} cores ({cpu_model()}), Linux {platform.release()}. Every figure is the median of "
               f"{args.reps} runs of {args.seconds} s each; every ratio is taken within one run, and its median given. "
               "All servers and clients ran on this machine over loopback, inside one network namespace.\n")
    ws_line = ws_summary_line(results)
    if ws_line:
        out.append(ws_line)
    out.append("![plot](results.png)\n")
    if results.get("proxy"):
        out += proxy_section(args, results, plines)
    if results.get("transfer"):
        out += transfer_section(args, results)
    if results.get("ws"):
        out += ws_section(args, wlines)
    if flines:
        out += flood_section(args, flines)
    if logs:
        out += log_section(logs)
    out.append("\n## Notes\n")
    out.append(f"- Sections run: {args.only}.")
    out.append(f"- Kernel settings of the namespace: {results.get('sysctl', 'defaults')}.")
    out.append(f"- Load average (1 min) of the machine before the run {results['load_before']:.1f}, after it "
               f"{results['load_after']:.1f}: the machine is shared, and other work on it moves every figure; "
               "the ratios, taken within one run, move less.")
    for n in notes:
        out.append(f"- {n}")
    with open(os.path.join(args.out, "RESULTS.md"), "w") as f:
        f.write("\n".join(out) + "\n")
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)


def proxy_section(args, results, plines):
    cores = os.cpu_count()
    shape = results.get("proxy_shape", {})
    out = ["## Reverse proxy\n"]
    wrk_version = " ".join(version(["wrk", "--version"]).split()[:2])
    haproxy_version = " ".join(version(["haproxy", "-v"]).split()[:3])
    out.append(f"Upstream: nginx ({version(['nginx', '-v'])}) with {args.upstream_workers} workers on "
               f"127.0.0.1:{UPSTREAM_PORT} serving a 1 KiB file, access log off, its `stub_status` on "
               f"127.0.0.1:{STATUS_PORT} counting accepted connections. Load: {wrk_version}, "
               "`wrk -t min(conns,4) -c conns -d "
               f"{args.seconds}s --latency`. Servers, each with access log on, HTTP/1.1 upstream, idle upstream "
               "pool of 2:\n")
    desc = {
        "orvantserver": "its own shape (one thread per core), log records to a file (stderr redirected)",
        "nginx": f"reverse proxy, `worker_processes {cores}`, `keepalive 2` per worker (nginx has no shared pool), "
                 "access log to a file",
        "haproxy": f"{haproxy_version}, `nbthread {cores}`, `pool-max-conn 2`, `http-reuse safe`, "
                   "`option httplog` to stderr redirected to a file",
    }
    for name in ["orvantserver", "nginx", "haproxy"]:
        s = shape.get(name)
        running = f" — seen running: {s['processes']} process(es), {s['threads']} thread(s) in the main one" if s else ""
        out.append(f"- {name}: {desc[name]}{running}")
    if results.get("access_logs"):
        out.append("\nAccess-log lines written during the proxy runs: " +
                   ", ".join(f"{k} {v:,}" for k, v in results["access_logs"].items()) + ".")
    out += plines
    loads = [r["load"] for per in results["proxy"].values() for rs in per.values() for r in rs if "load" in r]
    if loads:
        out.append(f"\nThe machine's load average (1 min) when each run began: {min(loads):.1f} to {max(loads):.1f}. "
                   "Where wrk and the upstream keep below their cores (the tables above), the other work of a shared "
                   "machine is what moves requests/s between rounds; the ratios are taken within a round.")
    for conns, counts in results.get("syscalls", {}).items():
        out += syscall_table(conns, counts)
    out.append("\nCPU is utime + stime from /proc/<pid>/stat of the server (nginx: master and workers) across the "
               "wrk run, divided by the requests wrk completed. New upstream connections are the change of the "
               "upstream's accepted-connections counter across the run, less the one status request.\n")
    placed = results.get("proxy_placed_cpus")
    if placed and results.get("proxy_placed"):
        cpus = lambda c: ",".join(map(str, c))
        out.append("### Reverse proxy on two CPUs\n")
        out.append(f"As on a small machine: every proxy pinned to the same two CPUs ({cpus(placed['proxies'])}), with "
                   f"a worker or thread per CPU (orvantserver: a loop per CPU it may run on; nginx "
                   "`worker_processes 2`, `keepalive 2` per worker, once more with `listen ... reuseport`; haproxy "
                   f"`nbthread 2`); the upstream on CPUs {cpus(placed['upstream'])} and wrk on "
                   f"{cpus(placed['wrk'])}. Otherwise as above; /small is a {PLACED_PATHS['/small']} B file, /big "
                   f"{PLACED_PATHS['/big'] // 1024} KiB.")
        out += proxy_placed_tables(results)
        out.append("")
    return out


def transfer_section(args, results):
    out = ["## 1 GiB transfers\n"]
    out.append(f"Upstream: the same nginx, serving a sparse 1 GiB file and reading a 1 GiB upload whole (its echo "
               "module) before it answers. Peers: nginx twice, spooling and streaming, both with "
               f"`worker_processes {os.cpu_count()}`, `proxy_request_buffering off`; haproxy as in the reverse-proxy "
               "section; orvantserver as it is. Each transfer is one curl to one server; the order of the servers "
               "turns each run.")
    out += transfer_tables(results)
    out.append("")
    return out


def ws_section(args, wlines):
    out = ["## WebSocket\n"]
    out.append(f"Peers: Node.js {version(['node', '--version'])} with ws {ws_version()}, twice. Node.js ws "
               "(bench/ws_server.mjs): the same job, one record per event to stderr redirected to a file, sessions "
               "kept in a Map. Node.js ws, logging (bench/ws_server_node_log.js, the peer of the targets, as it was "
               "given): the ws package with its defaults and no compression, one coloured record per event (open, "
               "each message, close) to stderr, redirected to a file as orvantserver's is; it counts sessions and "
               "keeps none, and its rate is the count of its \"newSession -> session\" records. Load: bench/ws_load "
               "(C++, one epoll thread per process). Memory: a fresh server per measurement; connections spread over "
               f"processes of at most {PER_CLIENT:,}; each connection sends one newSession, then the server's VmRSS is "
               "read once its log holds a newSession record for every connection. Messages: 64 connections "
               f"in {args.client_procs} client processes write newSession frames as fast as the server reads them; the "
               "rate is the count of the server's own \"We want a new session so\" records in its log file during the "
               "window. Handshakes: 64 loops of connect, handshake, one newSession, close frame, wait for the server "
               "to end the connection.\n")
    out += wlines
    out.append("\nWhen the clients' cores busy stay well under their process count, the clients were waiting on the "
               "server (their writes blocked), so the server, not the client, set the rate.\n")
    return out


def flood_section(args, flines):
    out = ["## Latency of fresh requests while one connection floods\n"]
    out.append(
        f"One connection floods the server while probes (bench/flood_load, one epoll thread each) open a fresh "
        f"connection {FLOOD_RATE} times a second for {args.seconds} s and time each request from when it was due to "
        f"its last byte: a `GET {FILE_PATH}` through the proxy to the upstream nginx, read to the end of its body, or a "
        "WebSocket handshake on /conn, read to the end of the 101 head. orvantserver gets both probes at once; each "
        "peer gets the one it serves. A request unanswered after "
        f"{args.seconds + 5} s is given up and counted at that time. The floods, one connection each, for the whole "
        "window: pipelined GETs of the 1 KiB file on one keep-alive connection (bench/flood_load), every answer read; "
        f"WebSocket text frames \"{FLOOD_TEXT}\" on /conn without pause (bench/ws_load), each answered with \"bye\", "
        "every reply read; newSession frames on /conn without pause (bench/ws_load). Flood, per s: answers (pipelined "
        "GETs), \"bye\" replies read (WebSocket text) or frames written (newSession) by the flooding client. A fresh "
        "orvantserver and Node.js server for each case; nginx and haproxy stay up through the section, configured as "
        "in the reverse-proxy runs. Figures: median of the runs; ratios taken within one run, median given.\n")
    out.append("**Target:** orvantserver's p99 during any flood at most twice its quiet p99 (same fresh request), "
               "and below every peer's p99 under the same flood.\n")
    out += flines
    return out


def log_section(logs):
    out = ["\n## Log records\n"]
    out.append("Google Benchmark (bench/log_bench.cpp), CPU time per record, median of repetitions. Both sides format "
               "the same fields (record number, local time to the millisecond, prefix, message, elapsed time, call "
               "site file:line, a colour around each) into memory and hand the bytes to an output that drops them; "
               "both loggers hold a mutex per record.\n")
    out.append("| record | lumora | spdlog | lumora / spdlog |")
    out.append("|---|---|---|---|")
    for title, a, b in [("one access-record line", "BM_LumoraWriterLine", "BM_SpdlogLine"),
                        ("formatted access record (\"({}) {} {} - [{} {}]\")", "BM_LumoraAccessRecord",
                         "BM_SpdlogAccessRecord")]:
        va, vb = logs.get(a), logs.get(b)
        out.append(f"| {title} | {fmt_num(va, 0, ' ns')} | {fmt_num(vb, 0, ' ns')} | "
                   f"{fmt_ratio(va / vb) if va and vb else '–'} |")
    if "BM_SpdlogNullSinkNoFormat" in logs:
        out.append(f"\nFor reference, spdlog's own `null_sink_mt`, which skips formatting: "
                   f"{logs['BM_SpdlogNullSinkNoFormat']:.0f} ns.")
    return out


# ---------------------------------------------------------------- profiles


def profile_phase(args, d):
    """Runs one load against orvantserver alone while perf samples it (and strace counts its
    system calls, when --strace), and writes the reports beside --profile-out."""
    mode = args.profile
    procs = []
    try:
        if mode.startswith("proxy"):
            conns = int(mode[5:] or 64)
            procs.append(start_upstream(args, d))
        s, why = start_orvantserver(args.binary, d, "orvantserver-profile")
        if not s:
            raise SystemExit(f"bench: orvantserver {why}")
        procs.append(s)
        secs = args.seconds
        total = secs + 5
        if mode.startswith("proxy"):
            load = subprocess.Popen(["wrk", "-t", str(min(conns, 4)), "-c", str(conns), "-d", f"{total}s",
                                     f"http://127.0.0.1:{s.port}{FILE_PATH}"], stdout=subprocess.PIPE)
            loads = [load]
        else:
            loads = clients(args, mode, s.port, 64, total, per=16)
        time.sleep(1)
        marker = ACCESS if mode.startswith("proxy") else (NEW_SESSION if mode == "flood" else RECEIVING)
        tool = ["strace", "-c", "-f", "-p", str(s.pid), "-o", args.profile_out + ".strace"] if args.strace else \
            ["perf", "record", "-e", "cpu-clock", "-F", "2000", "--call-graph", args.call_graph, "-p", str(s.pid), "-o",
             os.path.join(d, "perf.data")]
        t = subprocess.Popen(tool, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The events are counted inside the profiler's window: it has attached to every thread by then.
        time.sleep(1)
        a0 = stub_accepts() if mode.startswith("proxy") else 0
        e0 = count_in_file(s.logpath, marker)
        time.sleep(secs)
        events = count_in_file(s.logpath, marker) - e0
        accepts = stub_accepts() - a0 - 1 if mode.startswith("proxy") else 0
        t.send_signal(signal.SIGINT)
        t.wait(timeout=60)
        for p in loads:
            p.communicate(timeout=total + 30)
        what = {"flood": "newSession messages", "churn": "WebSocket connections"}.get(mode, "requests")
        summary = f"{events:,} {what} while the profiler ran"
        if accepts:
            summary += f", {accepts / max(events, 1) * 1000:.0f} new upstream connections per 1,000 requests"
        log(f"profile {mode}: {summary}")
        if not args.strace:
            data = os.path.join(d, "perf.data")
            reports = [
                ("self time by symbol", ["--no-children", "--sort", "symbol", "--percent-limit", "0.7", "-g", "none"]),
                ("self time by object", ["--no-children", "--sort", "dso", "-g", "none"]),
                ("callers of the top symbols", ["--no-children", "--sort", "symbol", "--percent-limit", "4",
                                                "-g", "caller,0.5,callee,function,percent", "--max-stack", "12"]),
            ]
            with open(args.profile_out, "w") as f:
                f.write(f"# orvantserver under load '{mode}', perf record -e cpu-clock -F 2000 for {secs} s\n")
                for title, opts in reports:
                    fields = "overhead,dso" if "dso" in opts else "overhead,sym"
                    r = subprocess.run(["perf", "report", "-i", data, "--stdio", "--fields", fields] + opts,
                                       capture_output=True, text=True, timeout=300)
                    f.write(f"\n## {title}\n")
                    lines = [l.rstrip()[:200].rstrip() for l in r.stdout.splitlines()
                             if l.strip() and not l.startswith("#")]
                    if "-g" in opts and opts[opts.index("-g") + 1] == "none":
                        # Flat lists: largest first (perf keeps its own order when fields are chosen).
                        lines.sort(key=lambda l: -float(l.split("%")[0]) if "%" in l else 0)
                    f.write("\n".join(lines) + "\n")
            log(f"wrote {args.profile_out}")
        else:
            # strace -c: calls of each system call, and the same per event of the load.
            with open(args.profile_out + ".strace") as f:
                table = f.read().splitlines()
            with open(args.profile_out, "w") as f:
                f.write(f"# orvantserver under load '{mode}', strace -c -f: {summary}\n")
                f.write("# calls per event = calls / events; strace slows the server, the counts per event hold, and "
                        "the calls also include about 1.5 s outside the counted window, so they are upper bounds\n")
                total = 0
                for line in table:
                    cols = line.split()
                    if len(cols) >= 5 and cols[0].replace(".", "").isdigit() and cols[-1] != "total":
                        calls = int(cols[3])
                        errors = int(cols[4]) if len(cols) == 6 else 0
                        total += calls
                        f.write(f"{cols[-1]:<20} {calls:>10,} calls  {calls / max(events, 1):8.2f} per event"
                                + (f"  ({errors:,} failed)" if errors else "") + "\n")
                f.write(f"{'all':<20} {total:>10,} calls  {total / max(events, 1):8.2f} per event\n")
            os.remove(args.profile_out + ".strace")
            log(f"wrote {args.profile_out}")
    finally:
        for p in reversed(procs):
            p.stop()


def callgrind_count(args, pid, logpath, marker, url, out):
    """Counts from zero in the callgrind run pid while wrk loads url on 2 connections; returns the
    requests (the marker's records in logpath), the instructions and the dump's path."""
    subprocess.run(["callgrind_control", "-z", str(pid)], capture_output=True, timeout=60)
    r0 = count_in_file(logpath, marker)
    run_child(["wrk", "-t", "2", "-c", "2", "-d", f"{args.seconds}s", url], args.seconds + 60)
    requests = count_in_file(logpath, marker) - r0
    subprocess.run(["callgrind_control", "-d", str(pid)], capture_output=True, timeout=60)
    dump = out + ".1"
    if not wait_for(lambda: os.path.exists(dump) and os.path.getsize(dump) > 0, 30):
        raise SystemExit("bench: callgrind wrote no dump")
    time.sleep(1)
    with open(dump) as f:
        total = next(int(l.split()[1]) for l in f if l.startswith(("summary:", "totals:")))
    return requests, total, dump


def callgrind_phase(args, d):
    """Counts the instructions that orvantserver runs per proxied request (user space only) under
    callgrind, with wrk on 2 connections, and writes the inclusive and exclusive costs to --profile-out and the dump beside it.
    Unlike times, the count hardly moves between runs, so a change of a few percent shows."""
    procs = []
    try:
        procs.append(start_upstream(args, d))
        out = os.path.join(d, "callgrind.out")
        logpath = os.path.join(d, "orvantserver-callgrind.log")
        s = Proc("orvantserver", ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", args.binary],
                 logpath)
        procs.append(s)
        if not wait_for(lambda: port_open(4000), 60):
            raise SystemExit("bench: orvantserver did not start under valgrind")
        url = f"http://127.0.0.1:4000{FILE_PATH}"
        run_child(["wrk", "-t", "1", "-c", "2", "-d", "2s", url], 60)  # warm-up, not counted
        requests, total, dump = callgrind_count(args, s.pid, logpath, ACCESS, url, out)
        ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", dump], capture_output=True, text=True,
                             timeout=300)
        with open(args.profile_out, "w") as f:
            f.write(f"# orvantserver under callgrind, wrk with 2 connections for {args.seconds} s: "
                    f"{requests:,} requests, {total:,} instructions, {total // max(requests, 1):,} per request\n")
            lines = [l.rstrip()[:200] for l in ann.stdout.splitlines() if re.match(r"\s*[\d,]+ \(", l)]
            f.write("\n".join(lines[:80]) + "\n")
            excl = subprocess.run(["callgrind_annotate", dump], capture_output=True, text=True, timeout=300)
            lines = [l.rstrip()[:200] for l in excl.stdout.splitlines() if re.match(r"\s*[\d,]+ \(", l)]
            f.write("\n# exclusive\n" + "\n".join(lines[:60]) + "\n")
        shutil.copyfile(dump, args.profile_out + ".callgrind")
        log(f"callgrind: {requests:,} requests, {total // max(requests, 1):,} instructions per request; "
            f"wrote {args.profile_out}")
    finally:
        for p in reversed(procs):
            p.stop()


def count_between(path, marker, start, end):
    """Counts a marker in the bytes [start, end) of a file."""
    with open(path, "rb") as f:
        f.seek(start)
        return f.read(end - start).count(marker)


class PerfControl:
    """perf (stat or record) started with its counters off, switched on and off through its control
    FIFOs, so that the counted window is one the caller knows to the millisecond (attaching to
    every thread takes longer than that)."""

    def __init__(self, d, tool, argv):
        self.ctl, self.ack = os.path.join(d, f"perf-{tool}-ctl"), os.path.join(d, f"perf-{tool}-ack")
        for path in [self.ctl, self.ack]:
            os.mkfifo(path)
        self.p = subprocess.Popen(["perf", tool, "--delay=-1", f"--control=fifo:{self.ctl},{self.ack}"] + argv,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Opening without blocking: the read end opens at once, the write end once perf reads it.
        self.ack_fd = os.open(self.ack, os.O_RDONLY | os.O_NONBLOCK)

        def open_ctl():
            try:
                return os.open(self.ctl, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return None if self.p.poll() is None else -1

        fd = wait_for(open_ctl, 60)
        if fd is None or fd < 0:
            self.fail(f"perf {tool} did not open its control FIFO")
        self.ctl_fd = fd

    def fail(self, what):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
        try:
            _, err = self.p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            _, err = self.p.communicate()
        raise SystemExit(f"bench: {what}: {err.decode(errors='replace').strip()[-600:] or 'no output'}")

    def command(self, cmd, timeout=60):
        os.write(self.ctl_fd, cmd.encode() + b"\n")
        end = time.monotonic() + timeout
        got = b""
        while b"ack" not in got:
            left = end - time.monotonic()
            if left <= 0 or self.p.poll() is not None:
                self.fail(f"perf did not acknowledge '{cmd}'")
            if select.select([self.ack_fd], [], [], min(left, 0.5))[0]:
                got += os.read(self.ack_fd, 64)

    def finish(self):
        self.p.send_signal(signal.SIGINT)
        _, err = self.p.communicate(timeout=300)
        os.close(self.ctl_fd)
        os.close(self.ack_fd)
        for path in [self.ctl, self.ack]:
            os.remove(path)
        return err.decode(errors="replace")


TRACEFS = ["/sys/kernel/tracing", "/sys/kernel/debug/tracing"]


def syscall_names():
    """System call numbers to names, from the kernel headers of this machine's architecture."""
    names = {}
    for path in [f"/usr/include/{platform.machine()}-linux-gnu/asm/unistd_64.h", "/usr/include/asm/unistd_64.h"]:
        if os.path.exists(path):
            with open(path) as f:
                for m in re.finditer(r"#define __NR_(\w+)\s+(\d+)", f.read()):
                    names[int(m.group(2))] = m.group(1)
            break
    return names


def syscall_window(args, d, target, conns, tool, argv, seconds=None):
    """One window of seconds (--seconds when not given) under wrk on conns connections (on the
    target's wrk CPUs when it has them), with perf counting in it alone on every process of the
    target; returns the access records written in the window, its length and perf's stderr."""
    seconds = seconds or args.seconds
    threads = min(conns, 4)
    load = subprocess.Popen(pinned(target.get("wrk_cpus"), ["wrk", "-t", str(threads), "-c", str(conns), "-d",
                                                           f"{seconds + 30}s",
                                                           f"http://127.0.0.1:{target['port']}{FILE_PATH}"]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        perf = PerfControl(d, tool, argv + ["-p", ",".join(map(str, target["pids"]))])
        time.sleep(1)  # wrk is past its connecting
        perf.command("enable")
        t0, size0 = time.monotonic(), os.path.getsize(target["log"])
        time.sleep(seconds)
        t1, size1 = time.monotonic(), os.path.getsize(target["log"])
        perf.command("disable")
        err = perf.finish()
    finally:
        load.send_signal(signal.SIGINT)
        load.communicate(timeout=60)
    return count_between(target["log"], target["marker"], size0, size1), t1 - t0, err


def switches_phase(args, d):
    """Runs wrk on --switches connections against each proxy in turn, --reps times, with perf stat on
    the server's processes: CPU time and context switches per request, to show how much of a
    light load's cost is threads going to sleep and being woken. Prints each run and writes them
    to --profile-out."""
    conns = args.switches
    procs, servers = start_proxy_peers(args, d, [], "reverse proxy")
    add_orvantserver(args, d, procs, servers, [], "reverse proxy", "orvantserver-switches")
    lines = [f"# perf stat on each proxy while wrk -c {conns} ran for {args.seconds} s; figures per request"]
    try:
        for rep in range(args.reps):
            for name in [n for n in ["nginx", "orvantserver", "haproxy"] if n in servers]:
                s = servers[name]
                pids = [s["pid"]] + (children(s["pid"]) if s["children"] else [])
                wrk_run(s["port"], conns, 1)  # warm-up, not counted
                perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "task-clock,context-switches,cpu-migrations",
                                         "-p", ",".join(map(str, pids)), "--", "sleep", str(args.seconds)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                r = wrk_run(s["port"], conns, args.seconds)
                _, err = perf.communicate(timeout=args.seconds + 60)
                n = max(r["requests"], 1)
                got = {}
                for row in err.strip().splitlines():
                    f = row.split(",")
                    try:
                        got[f[2]] = float(f[0])
                    except (ValueError, IndexError):
                        continue
                line = (f"run {rep + 1} {name} c={conns}: {r['rps']:,.0f} req/s, "
                        f"{got.get('task-clock', 0) * 1000 / n:.1f} µs CPU, "
                        f"{got.get('context-switches', 0) / n:.2f} context switches, "
                        f"{got.get('cpu-migrations', 0) / n:.3f} migrations per request")
                log("switches: " + line)
                lines.append(line)
    finally:
        for p in reversed(procs):
            p.stop()
    with open(args.profile_out, "w") as f:
        f.write("\n".join(lines) + "\n")
    log(f"switches: wrote {args.profile_out}")


SYSCALL_CONNS = [2, 64]
SYSCALL_ORDER = ["orvantserver", "nginx", "nginx reuseport", "haproxy"]
# Each proxy's access records, and the bytes that one of them holds once: orvantserver's and
# nginx's "- [" before the time, haproxy's frontend and backend names.
SYSCALL_LOGS = {"orvantserver": None, "nginx": ("nginx-access.log", ACCESS),
                "nginx reuseport": ("nginx-reuseport-access.log", ACCESS),
                "haproxy": ("haproxy-access.log", b" fe frontend/fe ")}


def syscall_targets(d, servers, procs, wrk_cpus=None):
    """The proxies whose system calls are counted: every process of each (nginx: the master and its
    workers), its port, its access log with the marker of one record, and the CPUs of its load."""
    targets = {}
    for name in [n for n in SYSCALL_ORDER if n in servers]:
        s = servers[name]
        if name == "orvantserver":
            logpath = next(p.logpath for p in procs if p.pid == s["pid"])
            marker = ACCESS
        else:
            file, marker = SYSCALL_LOGS[name]
            logpath = os.path.join(d, file)
        pids = [s["pid"]] + (children(s["pid"]) if s["children"] else [])
        targets[name] = {"pids": pids, "port": s["port"], "log": logpath, "marker": marker, "wrk_cpus": wrk_cpus}
    return targets


def syscall_counts(args, d, targets, conns):
    """Counts each proxy's system calls per proxied request with perf's raw_syscalls:sys_enter
    tracepoint (all its processes and threads, in a window that wrk keeps loaded), divided by the
    access records that it wrote in the same window. Every proxy is counted the same way, under
    the same load, in alternating windows.

    A first window of each records every call (perf record) to learn which ones it makes; then
    --reps windows of each, in turn, count them (perf stat): the total, and each of the calls that
    any proxy made most, by its own tracepoint. Counting a few events costs a proxy little;
    recording every call slows it, and counting every syscalls:sys_enter_* tracepoint at once
    slows it about tenfold (each thread switch moves hundreds of events), which changes the
    batching (calls per wake-up) that these counts show. Returns {proxy: figures}."""
    names = syscall_names()
    order = list(targets)
    recorded = {}
    for name in order:
        t = targets[name]
        run_child(pinned(t["wrk_cpus"], ["wrk", "-t", str(min(conns, 4)), "-c", str(conns), "-d", "2s",
                                         f"http://127.0.0.1:{t['port']}{FILE_PATH}"]), 60)  # warm-up, not counted
        data = os.path.join(d, "syscalls.data")
        # The recorded window only finds the calls to count; two seconds of every call are plenty.
        requests, secs, _ = syscall_window(args, d, t, conns, "record",
                                           ["-q", "-c", "1", "-e", "raw_syscalls:sys_enter", "-o", data],
                                           min(args.seconds, 2))
        script = subprocess.run(["perf", "script", "-i", data, "-F", "trace"], capture_output=True, text=True,
                                timeout=600)
        seen = {}
        for line in script.stdout.splitlines():
            m = re.match(r"\s*NR (-?\d+)", line)
            if m:
                seen[int(m.group(1))] = seen.get(int(m.group(1)), 0) + 1
        stats = subprocess.run(["perf", "report", "-i", data, "--stats"], capture_output=True, text=True, timeout=300)
        lost = [l.strip() for l in stats.stdout.splitlines() if "LOST" in l]
        os.remove(data)
        if not seen:
            raise SystemExit(f"bench: perf recorded no system calls of {name} ({script.stderr.strip()[-400:]})")
        recorded[name] = {"requests": requests, "rate": requests / secs, "seen": seen, "lost": lost}

    top = []
    for name in order:
        seen = recorded[name]["seen"]
        for nr, _ in sorted(seen.items(), key=lambda kv: -kv[1])[:args.syscalls_top]:
            if nr not in top:
                top.append(nr)
    counts = os.path.join(d, "syscalls.csv")
    argv = ["-x", ",", "-o", counts, "-e", "raw_syscalls:sys_enter"]
    for nr in top:
        # A call's own tracepoint fires for it alone; a filter on the raw one is evaluated on every call.
        own = f"sys_enter_{names.get(nr)}"
        if any(os.path.isdir(os.path.join(t, "events", "syscalls", own)) for t in TRACEFS):
            argv += ["-e", f"syscalls:{own}"]
        else:
            argv += ["-e", "raw_syscalls:sys_enter", "--filter", f"id == {nr}"]
    windows = {name: [] for name in order}
    for rep in range(args.reps):
        # The order turns each round so that no proxy always follows the same one.
        for name in order[rep % len(order):] + order[:rep % len(order)]:
            requests, secs, err = syscall_window(args, d, targets[name], conns, "stat", argv)
            values = []
            with open(counts) as f:
                for line in f:
                    cols = line.strip().split(",")
                    if len(cols) >= 3 and cols[2].startswith(("raw_syscalls:", "syscalls:")):
                        values.append(int(float(cols[0])) if cols[0].replace(".", "").isdigit() else None)
            os.remove(counts)
            if len(values) != 1 + len(top) or None in values:
                raise SystemExit(f"bench: perf stat did not count every event of {name} ({err.strip()[-400:]})")
            per = max(requests, 1)
            w = {"requests": requests, "rate": requests / secs, "total": values[0] / per,
                 "by_nr": {nr: v / per for nr, v in zip(top, values[1:])}}
            w["rest"] = w["total"] - sum(w["by_nr"].values())
            windows[name].append(w)
            log(f"syscalls c={conns} round {rep + 1} {name}: {requests:,} access records ({w['rate']:,.0f}/s), "
                f"{w['total']:.2f} system calls per request")

    out = {}
    for name in order:
        ws, rec = windows[name], recorded[name]
        rec_per = max(rec["requests"], 1)
        by = {names.get(nr, f"nr {nr}"): med([w["by_nr"][nr] for w in ws]) for nr in top}
        out[name] = {
            "total": med([w["total"] for w in ws]),
            "windows": [{"total": w["total"], "rate": w["rate"], "requests": w["requests"]} for w in ws],
            "by_call": by,
            # The events switch on a moment apart.
            "rest": max(med([w["rest"] for w in ws]), 0.0),
            "recorded": {"requests": rec["requests"], "rate": rec["rate"],
                         "total": sum(rec["seen"].values()) / rec_per, "lost": rec["lost"],
                         "by_call": {names.get(nr, f"nr {nr}"): rec["seen"].get(nr, 0) / rec_per for nr in top}},
        }
    return out


def syscall_table(conns, counts):
    """The counts of one load side by side: per request, each proxy's total (the median of its
    windows, the windows' range in brackets), then each call."""
    order = [n for n in SYSCALL_ORDER if n in counts]
    calls = sorted({c for n in order for c in counts[n]["by_call"]},
                   key=lambda c: -max(counts[n]["by_call"].get(c, 0) for n in order))
    lines = [f"\n**System calls per proxied request, {conns} connections** (wrk -c {conns} on {FILE_PATH}; perf "
             "stat of raw_syscalls:sys_enter on every process and thread of the proxy, divided by its access "
             "records in the same window; median of the windows, their range in brackets)\n",
             "| system call | " + " | ".join(order) + " |", "|---|" + "---|" * len(order)]

    def cell(name):
        ws = [w["total"] for w in counts[name]["windows"]]
        return f"**{counts[name]['total']:.2f}** ({min(ws):.2f}–{max(ws):.2f})"

    lines.append("| all | " + " | ".join(cell(n) for n in order) + " |")
    lines.append("| requests/s in the windows | " + " | ".join(
        fmt_num(med([w["rate"] for w in counts[n]["windows"]])) for n in order) + " |")
    for c in calls:
        lines.append(f"| {c} | " + " | ".join(f"{counts[n]['by_call'].get(c, 0):.3f}" for n in order) + " |")
    lines.append("| (the others) | " + " | ".join(f"{counts[n]['rest']:.3f}" for n in order) + " |")
    peers = [n for n in order if n != "orvantserver"]
    if "orvantserver" in counts and peers:
        mine = counts["orvantserver"]["total"]
        lines.append("\norvantserver ÷ " + ", ÷ ".join(f"{n}: {mine / max(counts[n]['total'], 1e-9):.2f}×"
                                                      for n in peers) + " (target: at most 1× nginx's).")
    return lines


def syscalls_compare(args, d, conns_list, notes, where=None):
    """Starts the proxies as the reverse-proxy section does (with where, the CPUs of placement(), as
    its two-CPU runs do, nginx with reuseport too) and counts the system calls of each at every
    load of conns_list; returns {conns: {proxy: figures}}."""
    proxy_cpus, upstream_cpus, wrk_cpus = where or (None, None, None)
    procs, servers = start_proxy_peers(args, d, notes, "system calls",
                                       placed=(proxy_cpus, upstream_cpus) if where else None)
    out = {}
    try:
        add_orvantserver(args, d, procs, servers, notes, "system calls", "orvantserver-syscalls", proxy_cpus)
        targets = syscall_targets(d, servers, procs, wrk_cpus)
        for conns in conns_list:
            out[str(conns)] = syscall_counts(args, d, targets, conns)
    finally:
        for p in reversed(procs):
            p.stop()
        for name in ["nginx-access.log", "nginx-reuseport-access.log", "haproxy-access.log",
                     "orvantserver-syscalls.log"]:
            if os.path.exists(os.path.join(d, name)):
                os.remove(os.path.join(d, name))
    return out


def syscalls_phase(args, d):
    """--syscalls CONNS: the proxies' system calls per request side by side, printed and written to
    --profile-out (the figures as JSON beside it)."""
    notes = []
    where = None
    if args.two_cpus:
        where = placement(args)
        if not where:
            raise SystemExit(f"bench: {len(os.sched_getaffinity(0))} CPUs are too few for the two-CPU placement")
    counts = syscalls_compare(args, d, [args.syscalls], notes, where)
    lines = syscall_table(args.syscalls, counts[str(args.syscalls)])
    if where:
        lines[0] = (lines[0].rstrip("\n") + f" Every proxy on CPUs {','.join(map(str, where[0]))} with a worker or "
                    f"thread per CPU, the upstream on {','.join(map(str, where[1]))}, wrk on "
                    f"{','.join(map(str, where[2]))}.\n")
    text = "\n".join(lines + [f"- {n}" for n in notes]) + "\n"
    print(text, end="", flush=True)
    with open(args.profile_out, "w") as f:
        f.write(text)
    with open(args.profile_out + ".json", "w") as f:
        json.dump(counts, f, indent=1)
    log(f"syscalls: wrote {args.profile_out} and {args.profile_out}.json")


def syscalls_bench_phase(args, d, results, notes):
    """The system-call counts of the reverse-proxy section, at SYSCALL_CONNS."""
    if not shutil.which("perf"):
        notes.append("system calls: not counted: perf not found")
        return
    try:
        results["syscalls"] = syscalls_compare(args, d, SYSCALL_CONNS, notes)
    except SystemExit as e:
        notes.append(f"system calls: not counted: {e}")


def tune_namespace(results):
    """Settings of this network namespace only: room for many client ports, all above the fixed
    ports of the servers and none of them a port that a server of the bench listens on
    (LISTEN_PORTS), so that no client port left in TIME-WAIT keeps a server from binding."""
    done = []
    for key, value in [("net.ipv4.ip_local_port_range", "10000 65000"),
                       ("net.ipv4.ip_local_reserved_ports", LISTEN_PORTS)]:
        r = subprocess.run(["sysctl", "-q", "-w", f"{key}={value}"], capture_output=True, text=True)
        if r.returncode == 0:
            done.append(f"{key}={value}")
    r = subprocess.run(["sysctl", "-n", "net.ipv4.tcp_tw_reuse", "net.core.somaxconn"], capture_output=True, text=True)
    vals = r.stdout.split()
    if len(vals) == 2:
        done.append(f"net.ipv4.tcp_tw_reuse={vals[0]}, net.core.somaxconn={vals[1]}")
    results["sysctl"] = ", ".join(done) or "defaults"


def replot(out):
    with open(os.path.join(out, "results.json")) as f:
        results = json.load(f)
    _, psum = proxy_tables(results)
    _, wsum = ws_tables(results)
    d = tempfile.mkdtemp(prefix="orvant-bench-")
    try:
        note = write_plot(results, psum, wsum, os.path.join(out, "results.png"), d)
    finally:
        shutil.rmtree(d, ignore_errors=True)
    if note:
        raise SystemExit(f"bench: {note}")
    log(f"wrote {os.path.relpath(out)}/results.png from its results.json")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--only", default="proxy,transfer,ws,log,flood",
                    help="the sections to run, comma-separated: proxy, transfer (the 1 GiB transfers), ws, log, "
                    "flood")
    ap.add_argument("--upstream-workers", type=int, default=4)
    # Half the CPUs, 4 to 8: with 4 the handshake loops held all four of their cores on a 15-CPU
    # machine, so they, not the server, set the rate.
    ap.add_argument("--client-procs", type=int, default=min(8, max(4, (os.cpu_count() or 4) // 2)))
    ap.add_argument("--allow-shared-network", action="store_true",
                    help="run even when ports 8081 or 4000 are taken (not in a namespace of its own)")
    ap.add_argument("--profile", help="profile orvantserver alone under one load: flood, churn, proxy2, "
                    "proxy64 or proxy256; writes --profile-out instead of RESULTS.md")
    ap.add_argument("--profile-out", default="profile.txt")
    ap.add_argument("--call-graph", default="fp", help="with --profile: perf's call-graph mode (fp or dwarf)")
    ap.add_argument("--strace", action="store_true", help="with --profile: count system calls instead")
    ap.add_argument("--callgrind", action="store_true",
                    help="count orvantserver's instructions per proxied request under callgrind (2 connections); "
                    "writes --profile-out")
    ap.add_argument("--syscalls", type=int, nargs="?", const=64, metavar="CONNS",
                    help="count the system calls per proxied request of orvantserver, nginx and haproxy with perf's "
                    "syscall tracepoints, wrk on CONNS connections (64 when not given); prints them side by side, by "
                    "name, and writes --profile-out")
    ap.add_argument("--switches", type=int, metavar="CONNS",
                    help="perf stat of each proxy under wrk on CONNS connections, --reps rounds: CPU time and "
                    "context switches per request; prints them and writes --profile-out")
    ap.add_argument("--syscalls-top", type=int, default=15, help="with --syscalls: the system calls listed by name")
    ap.add_argument("--two-cpus", action="store_true",
                    help="with --syscalls: every proxy on the same two CPUs, the upstream and wrk on CPUs of their "
                    "own, as in the two-CPU runs")
    ap.add_argument("--publish", action="store_true",
                    help="write RESULTS.md, results.json and results.png to bench/ (the committed copies) "
                    "instead of the build folder")
    ap.add_argument("--replot", action="store_true",
                    help="redraw results.png from results.json (in the build folder, or bench/ with --publish), "
                    "measuring nothing")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.out = BENCH if args.publish else args.build
    if args.replot:
        replot(args.out)
        return
    os.makedirs(args.out, exist_ok=True)
    args.binary = os.path.join(args.build, "orvantserver", "orvantserver")
    args.ws_load = os.path.join(args.build, "bench", "ws_load")
    args.flood_load = os.path.join(args.build, "bench", "flood_load")
    only = set(args.only.split(","))

    if not args.allow_shared_network:
        for port in [UPSTREAM_PORT, STATUS_PORT, 4000, NGINX_PORT, NGINX_STREAM_PORT, HAPROXY_PORT, NODE_PORT,
                     NODE_LOG_PORT]:
            if port_open(port):
                raise SystemExit(f"bench: port {port} is in use; run inside its own network namespace "
                                 "(make bench does)")
    resource.setrlimit(resource.RLIMIT_NOFILE, resource.getrlimit(resource.RLIMIT_NOFILE)[1:] * 2)

    start = time.monotonic()
    results = {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "seconds": args.seconds,
               "upstream_workers": args.upstream_workers, "reps": args.reps, "load_before": os.getloadavg()[0]}
    notes = []
    tune_namespace(results)
    d = tempfile.mkdtemp(prefix="orvant-bench-")
    os.chmod(d, 0o755)
    try:
        if args.callgrind:
            callgrind_phase(args, d)
            return
        if args.syscalls:
            syscalls_phase(args, d)
            return
        if args.switches:
            switches_phase(args, d)
            return
        if args.profile:
            profile_phase(args, d)
            return
        if "log" in only:
            log_phase(args, d, results, notes)
        if "proxy" in only:
            proxy_phase(args, d, results, notes)
            proxy_placed_phase(args, d, results, notes)
            syscalls_bench_phase(args, d, results, notes)
        if "transfer" in only:
            transfer_phase(args, d, results, notes)
        if "ws" in only:
            ws_phase(args, d, results, notes)
        if "flood" in only:
            flood_phase(args, d, results, notes)
        results["elapsed"] = time.monotonic() - start
        results["load_after"] = os.getloadavg()[0]
        write_report(args, results, notes, d)
        log(f"wrote RESULTS.md, results.json and results.png to {os.path.relpath(args.out)} in "
            f"{results['elapsed']:.0f} s")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
