"""Three instances behind haproxy, with the front of packaging/haproxy.cfg: plain requests spread,
WebSocket clients held to one instance by their address, and an instance that dies taken out by
the health check while the others go on serving.

Clients connect from several addresses of 127.0.0.0/8, which haproxy sees as distinct clients."""

import csv
import io
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from harness import FakeUpstream, Orvant, Reader, WsClient, connect, wait_closed

CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "haproxy.cfg")
FRONT_PORT = 5080
INSTANCE_PORTS = (4000, 4001, 4002)
SERVERS = ("s1", "s2", "s3")
SOURCES = [f"127.0.0.{i}" for i in range(10, 40)]
BYE = b"\x81\x06\"bye\"\n"

pytestmark = pytest.mark.skipif(not shutil.which("haproxy"), reason="haproxy is not installed (scripts/bootstrap)")


def front_config(tmp):
    """The committed front with the test's own port, log, stats socket and a short check interval."""
    with open(CONFIG) as f:
        text = f.read()
    changes = [("bind :80\n", f"bind 127.0.0.1:{FRONT_PORT}\n"),
               ("stats socket /run/haproxy/admin.sock ", f"stats socket {tmp}/admin.sock "),
               ("check inter 2s ", "check inter 200ms ")]
    if os.geteuid() != 0:
        # Only root can change root and user.
        changes += [("chroot /var/lib/haproxy\n", ""), ("user haproxy\n", ""), ("group haproxy\n", "")]
    for old, new in changes:
        assert text.count(old) == 1, f"packaging/haproxy.cfg no longer holds {old!r} once"
        text = text.replace(old, new)
    path = os.path.join(tmp, "haproxy.cfg")
    with open(path, "w") as f:
        f.write(text)
    return path


class Haproxy:
    def __init__(self, tmp):
        self.tmp = tmp
        self.log_path = os.path.join(tmp, "haproxy.log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", front_config(tmp)], stdin=subprocess.DEVNULL,
                                     stdout=self.log_file, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stat(self):
        """{(backend, server): status} from the stats socket."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            s.connect(os.path.join(self.tmp, "admin.sock"))
            s.sendall(b"show stat\n")
            data = bytearray()
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        rows = csv.DictReader(io.StringIO(data.decode().lstrip("# ")))
        return {(r["pxname"], r["svname"]): r["status"] for r in rows}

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


@pytest.fixture
def farm(tmp):
    """The fake front end, three instances started one after another, and haproxy before them."""
    upstream = FakeUpstream()
    instances = []
    front = None
    try:
        for port in INSTANCE_PORTS:
            instance = Orvant().start()
            instances.append(instance)
            assert instance.port == port, instance.log()
        front = Haproxy(tmp)
        for server in SERVERS:
            front.wait_status(server, "UP")
        yield front, instances, upstream
    finally:
        if front:
            front.stop()
        for instance in instances:
            instance.stop()
        upstream.close()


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
