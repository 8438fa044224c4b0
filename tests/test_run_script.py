"""scripts/run, the command behind make run: the demo front end and the server together, and a
clear refusal when 127.0.0.1:8081 is already held by something else."""

import os
import signal
import socket
import subprocess
import time

from harness import binary_path, connect, request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "run")


def start():
    # A session of its own, so that the script and its children can be signalled as one group.
    return subprocess.Popen([SCRIPT, binary_path()], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def refused(port):
    try:
        connect(port, timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


def test_serves_the_demo_front_end_through_the_server_and_stops_both_on_interrupt():
    proc = start()
    try:
        line = proc.stdout.readline()
        assert line.startswith("orvantserver: open http://localhost:4000/"), (line, proc.stderr.read())
        r = request(4000, target="/")
        with open(os.path.join(ROOT, "examples", "frontend", "index.html"), "rb") as f:
            assert (r.status, r.body) == (200, f.read())
    finally:
        os.killpg(proc.pid, signal.SIGINT)  # what Ctrl-C sends to the terminal's process group
        proc.wait(timeout=10)
    assert proc.returncode == 0
    deadline = time.monotonic() + 5
    while not (refused(4000) and refused(8081)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert refused(4000) and refused(8081)


def test_refuses_to_run_when_the_front_end_port_is_taken():
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 8081))
    holder.listen(8)
    try:
        proc = start()
        try:
            out, err = proc.communicate(timeout=10)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)
        assert proc.returncode == 1
        assert "127.0.0.1:8081 is already in use" in err
        assert "Listening at" not in err and out == ""
        assert refused(4000)
    finally:
        holder.close()
