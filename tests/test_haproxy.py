"""Three instances behind haproxy, with the load balancer configuration of packaging/haproxy.cfg:
plain requests spread, WebSocket clients held to one instance by their address, an instance that
dies taken out by the health check while the others go on serving; the two health checks with the
front end down; the drain of docs/deployment.md, run as written.

Clients connect from several addresses of 127.0.0.0/8, which haproxy sees as distinct clients."""

import contextlib
import csv
import io
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from harness import FakeUpstream, Orvant, Reader, WsClient, connect, wait_closed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONFIG = os.path.join(ROOT, "packaging", "haproxy.cfg")
DEPLOYMENT = os.path.join(ROOT, "docs", "deployment.md")
FRONT_PORT = 5080
INSTANCE_PORTS = (4000, 4001, 4002)
SERVERS = ("s1", "s2", "s3")
SOURCES = [f"127.0.0.{i}" for i in range(10, 40)]
BYE = b"\x81\x06\"bye\"\n"

pytestmark = pytest.mark.skipif(not shutil.which("haproxy"), reason="haproxy is not installed (scripts/bootstrap)")


def read(path):
    with open(path) as f:
        return f.read()


def health_checks():
    """The check lines of haproxy.cfg: (the pair in use, the commented pair), each as written."""
    lines = [l.strip() for l in read(CONFIG).split("\n")]
    used = [l for l in lines if l.startswith("http-check ")]
    other = [l[1:] for l in lines if l.startswith("#http-check ")]
    assert len(used) == 2 and len(other) == 2, (used, other)
    return used, other


def front_config(tmp, check="process"):
    """The committed configuration with the test's own port, log, stats socket and a short check
    interval; check="relay" puts the commented check of a relayed path in place of OPTIONS *."""
    text = read(CONFIG)
    changes = [("bind :80\n", f"bind 127.0.0.1:{FRONT_PORT}\n"),
               ("stats socket /run/haproxy/admin.sock ", f"stats socket {tmp}/admin.sock "),
               ("check inter 2s ", "check inter 200ms ")]
    if os.geteuid() != 0:
        # Only root can change root and user.
        changes += [("chroot /var/lib/haproxy\n", ""), ("user haproxy\n", ""), ("group haproxy\n", "")]
    if check == "relay":
        used, other = health_checks()
        changes += [(f"    {used[0]}\n", ""), (f"    {used[1]}\n", ""),
                    (f"    #{other[0]}\n", f"    {other[0]}\n"), (f"    #{other[1]}\n", f"    {other[1]}\n")]
    for old, new in changes:
        assert text.count(old) == 1, f"packaging/haproxy.cfg no longer holds {old!r} once"
        text = text.replace(old, new)
    path = os.path.join(tmp, "haproxy.cfg")
    with open(path, "w") as f:
        f.write(text)
    return path


class Haproxy:
    def __init__(self, tmp, check="process"):
        self.tmp = tmp
        self.sock = os.path.join(tmp, "admin.sock")
        self.log_path = os.path.join(tmp, "haproxy.log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", front_config(tmp, check)], stdin=subprocess.DEVNULL,
                                     stdout=self.log_file, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stat(self, field="status"):
        """{(backend, server): field} from the stats socket."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            s.connect(self.sock)
            s.sendall(b"show stat\n")
            data = bytearray()
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        rows = csv.DictReader(io.StringIO(data.decode().lstrip("# ")))
        return {(r["pxname"], r["svname"]): r[field] for r in rows}

    def wait_checked(self, timeout=10):
        """Waits until a check has passed for every server: haproxy starts them up, unchecked."""
        deadline = time.monotonic() + timeout
        while True:
            assert self.proc.poll() is None, f"haproxy exited ({self.proc.returncode}):\n{self.log()}"
            try:
                got = self.stat("check_status")
                if all(got.get(("orvant_http", s)) == "L7OK" for s in SERVERS):
                    return
            except OSError:
                got = None
            if time.monotonic() > deadline:
                raise AssertionError(f"checks not passed in time: {got}\n{self.log()}")
            time.sleep(0.05)

    def wait_status(self, server, status, timeout=10):
        """Waits until the server has this status in both backends."""
        deadline = time.monotonic() + timeout
        while True:
            assert self.proc.poll() is None, f"haproxy exited ({self.proc.returncode}):\n{self.log()}"
            try:
                got = self.stat()
                if all(got.get((b, server), "").startswith(status) for b in ("orvant_http", "orvant_ws")):
                    return
            except OSError:
                got = None
            if time.monotonic() > deadline:
                raise AssertionError(f"{server} not {status} in time: {got}\n{self.log()}")
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=5)
        self.log_file.close()


@pytest.fixture
def tmp():
    d = tempfile.mkdtemp(prefix="orvant-haproxy-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


class Farm:
    """The fake front end, three instances started one after another, and haproxy before them."""

    def __init__(self, tmp, check="process"):
        self.upstream = FakeUpstream()
        self.instances = []
        self.front = None
        try:
            for port in INSTANCE_PORTS:
                instance = Orvant().start()
                self.instances.append(instance)
                assert instance.port == port, instance.log()
            self.front = Haproxy(tmp, check)
            self.front.wait_checked()
            for server in SERVERS:
                self.front.wait_status(server, "UP")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.front:
            self.front.stop()
        for instance in self.instances:
            instance.stop()
        if self.upstream:
            self.upstream.close()


@contextlib.contextmanager
def running(tmp, check="process"):
    farm = Farm(tmp, check)
    try:
        yield farm
    finally:
        farm.stop()


@pytest.fixture
def farm(tmp):
    with running(tmp) as f:
        yield f.front, f.instances, f.upstream


def get(path, source="127.0.0.1"):
    with connect(FRONT_PORT, source=source) as c:
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{FRONT_PORT}\r\nConnection: close\r\n\r\n".encode())
        return Reader(c).read()


def served(instance, path):
    return sum(1 for l in instance.lines() if f"GET {path} - [200 OK]" in l)


def ws_opened(instances):
    return [sum(1 for l in i.lines() if "Receiving ws connection" in l) for i in instances]


def open_ws(instances, source):
    """A WebSocket through haproxy from source, as a page served through it opens one; returns the
    client and the index of the instance that took it."""
    before = ws_opened(instances)
    ws = WsClient(FRONT_PORT, source=source, headers={"Origin": f"http://127.0.0.1:{FRONT_PORT}"})
    assert ws.handshake().status == 101
    deadline = time.monotonic() + 5
    while True:
        grown = [k for k, (a, b) in enumerate(zip(before, ws_opened(instances))) if b > a]
        if len(grown) == 1:
            return ws, grown[0]
        assert len(grown) < 2 and time.monotonic() < deadline, f"instances that took the connection: {grown}"
        time.sleep(0.01)


def assert_session_works(ws, instance):
    """A round trip on an open connection: a malformed message is answered "bye", a newSession
    reaches the instance's log."""
    sessions = sum(1 for l in instance.lines() if "We want a new session so" in l)
    ws.send_text("{")
    assert ws.raw(len(BYE)) == BYE
    ws.send_text('{"op":"newSession"}')
    instance.wait_log("We want a new session so", count=sessions + 1)


def test_plain_requests_are_spread_and_carry_the_client_address(farm):
    front, instances, upstream = farm
    paths = [f"/spread/{i}" for i in range(9)]
    for path in paths:
        r = get(path, source="127.0.0.5")
        assert (r.status, r.body) == (200, b"ok")
    deadline = time.monotonic() + 5
    while sum(served(i, p) for i in instances for p in paths) < len(paths) and time.monotonic() < deadline:
        time.sleep(0.01)
    per_instance = [sum(served(i, p) for p in paths) for i in instances]
    assert per_instance == [3, 3, 3], per_instance
    seen = [r for r in upstream.requests if r.target.startswith("/spread/")]
    assert sorted(r.target for r in seen) == sorted(paths)
    # haproxy adds the client's address, each instance appends haproxy's.
    assert {r.get("X-Forwarded-For") for r in seen} == {"127.0.0.5, 127.0.0.1"}


def test_websocket_clients_stay_with_their_instance(farm):
    front, instances, upstream = farm
    owner = {}
    clients = []
    try:
        for source in SOURCES:
            first, k = open_ws(instances, source)
            second, k2 = open_ws(instances, source)
            clients += [first, second]
            assert k2 == k, f"{source}: two connections on instances {k} and {k2}"
            owner[source] = k
            assert_session_works(second, instances[k])
        assert len(set(owner.values())) == 3, owner
    finally:
        for c in clients:
            c.close()


def test_a_dead_instance_is_taken_out_and_nothing_else_is_lost(farm):
    front, instances, upstream = farm
    owner, clients = {}, {}
    try:
        for source in SOURCES:
            clients[source], owner[source] = open_ws(instances, source)
        assert len(set(owner.values())) == 3, owner
        victim = 1
        instances[victim].stop()  # SIGKILL to its PID, as a crash

        # Before the check notices: a refused connection is tried again on another instance.
        early = [f"/early/{i}" for i in range(12)]
        for path in early:
            r = get(path)
            assert (r.status, r.body) == (200, b"ok"), path
        front.wait_status("s2", "DOWN", timeout=5)
        late = [f"/late/{i}" for i in range(12)]
        for path in late:
            r = get(path)
            assert (r.status, r.body) == (200, b"ok"), path
        survivors = [i for k, i in enumerate(instances) if k != victim]
        deadline = time.monotonic() + 5
        while (sum(served(i, p) for i in survivors for p in early + late) < 24 and
               time.monotonic() < deadline):
            time.sleep(0.01)
        # Every request served exactly once; after the check both survivors share the load.
        for path in early + late:
            assert sum(served(i, path) for i in survivors) == 1, path
        assert [sum(served(i, p) for p in late) for i in survivors] == [6, 6]

        for source, ws in clients.items():
            if owner[source] == victim:
                wait_closed(ws.sock)
            else:
                assert_session_works(ws, instances[owner[source]])
        # New connections: the moved clients land on a survivor, the others stay where they were.
        for source in SOURCES:
            ws, k = open_ws(instances, source)
            ws.close()
            assert k != victim
            if owner[source] != victim:
                assert k == owner[source], source

        # A new instance takes the free port again and the check puts it back.
        instances[victim] = Orvant().start()
        assert instances[victim].port == INSTANCE_PORTS[victim]
        front.wait_status("s2", "UP", timeout=5)
        back = [f"/back/{i}" for i in range(6)]
        for path in back:
            assert get(path).status == 200
        instances[victim].wait_log("GET /back/", timeout=2)
    finally:
        for ws in clients.values():
            ws.close()


# --- the two health checks with the front end down -------------------------------------------


def test_the_doc_shows_the_health_checks_of_the_configuration():
    used, other = health_checks()
    assert used[0].startswith("http-check send meth OPTIONS uri * ") and used[1] == "http-check expect status 200"
    assert other[1] == "http-check expect ! status 502", other
    m = re.search(r"### Which health check\n.*?```text\n(.*?)```", read(DEPLOYMENT), re.S)
    assert m, "docs/deployment.md shows the two health checks no longer"
    shown = [l.strip() for l in m.group(1).split("\n") if l.strip().startswith("http-check")]
    assert shown == used + other


def test_the_process_check_passes_while_the_front_end_is_down(tmp):
    with running(tmp) as farm:
        farm.upstream.close()
        farm.upstream = None
        # Ten checks at 200 ms, five times the two failures that would take an instance out.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            got = farm.front.stat()
            assert all(got[(b, s)] == "UP" for b in ("orvant_http", "orvant_ws") for s in SERVERS), got
            r = get("/while/down")
            assert r.status == 502, (r.status, r.body)
            time.sleep(0.1)


def test_the_relay_check_takes_every_instance_out_while_the_front_end_is_down(tmp):
    with running(tmp, check="relay") as farm:
        assert get("/up").status == 200
        farm.upstream.close()
        farm.upstream = None
        for server in SERVERS:
            farm.front.wait_status(server, "DOWN", timeout=5)
        # Nothing left to send it to: haproxy answers itself.
        assert get("/while/down").status == 503
        farm.upstream = FakeUpstream()
        for server in SERVERS:
            farm.front.wait_status(server, "UP", timeout=5)
        r = get("/back")
        assert (r.status, r.body) == (200, b"ok")


# --- the drain of docs/deployment.md, as written ------------------------------------------


def drain_commands():
    """The drain of docs/deployment.md: its shell block, and the instance and server it drains."""
    text = read(DEPLOYMENT)
    m = re.search(r"### Restarts and upgrades[^\n]*\n.*?```sh\n(.*?)```", text, re.S)
    assert m, "docs/deployment.md gives the drain no longer"
    script = m.group(1)
    restart = re.search(r"^sudo systemctl restart (orvantserver@(\d))\n", script, re.M)
    assert restart, script
    return script, restart, int(restart.group(2))


@pytest.mark.skipif(not shutil.which("socat"), reason="socat is not installed (scripts/bootstrap)")
def test_the_drain_of_the_deployment_doc_runs_as_written(tmp):
    script, restart, number = drain_commands()
    victim, server = number - 1, f"s{number}"
    assert f"orvant_http/{server} state drain" in script and f"orvant_http/{server} state ready" in script
    # The doc's commands with this test's socket, without sudo (the test runs them as itself);
    # the restart of the unit becomes a mark that this test answers with a kill and a new start.
    sock = "sock=/run/haproxy/admin.sock\n"
    assert script.count(sock) == 1 and script.startswith(sock), script
    marks = os.path.join(tmp, "restart"), os.path.join(tmp, "restarted")
    script = script.replace(sock, f"sock={tmp}/admin.sock\n").replace("sudo ", "")
    script = script.replace(restart.group(0).replace("sudo ", ""),
                            f"touch {marks[0]}; while [ ! -e {marks[1]} ]; do sleep 0.05; done\n")
    with running(tmp) as farm:
        front, instances = farm.front, farm.instances
        clients, owner = {}, {}
        drain = None
        try:
            for source in SOURCES:
                clients[source], owner[source] = open_ws(instances, source)
            held = [src for src in SOURCES if owner[src] == victim]
            assert held and len(set(owner.values())) == 3, owner

            drain = subprocess.Popen(["sh", "-c", script], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
            front.wait_status(server, "DRAIN", timeout=5)
            # No new connection reaches it: plain requests go to the others, and so do new
            # WebSocket connections of its clients; those it holds go on working.
            paths = [f"/draining/{i}" for i in range(12)]
            for path in paths:
                assert get(path).status == 200
            others = [i for k, i in enumerate(instances) if k != victim]
            deadline = time.monotonic() + 5
            while sum(served(i, p) for i in others for p in paths) < len(paths) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert sum(served(i, p) for i in others for p in paths) == len(paths)
            assert sum(served(instances[victim], p) for p in paths) == 0
            for source in held[:3]:
                ws, k = open_ws(instances, source)
                ws.close()
                assert k != victim, source
            for source in held:
                assert_session_works(clients[source], instances[victim])

            # The wait goes on while they are open, and ends once their clients have closed them.
            time.sleep(2.5)
            assert drain.poll() is None and not os.path.exists(marks[0]), drain.poll()
            for source in held:
                clients.pop(source).close()
            deadline = time.monotonic() + 10
            while not os.path.exists(marks[0]):
                assert drain.poll() is None and time.monotonic() < deadline, drain.communicate()[0]
                time.sleep(0.05)

            # The restart: the instance goes and a new one takes its port again.
            instances[victim].stop()
            instances[victim] = Orvant().start()
            assert instances[victim].port == INSTANCE_PORTS[victim]
            with open(marks[1], "w"):
                pass
            out, _ = drain.communicate(timeout=10)
            assert drain.returncode == 0, out
            front.wait_status(server, "UP", timeout=5)
            # Back in the spread and in the hash: its clients' next connections reach it again.
            back = [f"/ready/{i}" for i in range(9)]
            for path in back:
                assert get(path).status == 200
            instances[victim].wait_log("GET /ready/", timeout=2)
            ws, k = open_ws(instances, held[0])
            ws.close()
            assert k == victim
        finally:
            if drain and drain.poll() is None:
                drain.kill()
                drain.wait()
            for ws in clients.values():
                ws.close()
