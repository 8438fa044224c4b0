"""The server runs one event loop per CPU it may use: its affinity (taskset) sets the count, not
the CPUs of the host."""

import os
import re
import shutil
import time

import pytest

from harness import Orvant, exchange, required_env


def sanitized_build():
    with open(os.path.join(required_env("ORVANT_BUILD_DIR"), "CMakeCache.txt")) as f:
        m = re.search(r"^ORVANT_SANITIZE:STRING=(.*)$", f.read(), re.M)
    return m.group(1) if m else ""


def threads(pid):
    return sorted(os.listdir(f"/proc/{pid}/task"))


def epoll_waiters(pid):
    """The threads asleep in epoll_wait, where the kernel names the wait (else None)."""
    names = []
    for tid in threads(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                names.append(f.read().strip())
        except OSError:
            return None
    if not any(n.startswith("do_epoll") or n == "ep_poll" for n in names):
        return None
    return sum(n.startswith("do_epoll") or n == "ep_poll" for n in names)


def started_on(cpus):
    server = Orvant(prefix=["taskset", "-c", ",".join(map(str, cpus))]).start()
    # Once the server has answered, every loop runs: loop 0 accepts only after the others started.
    assert exchange(server.port, b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").startswith(
        b"HTTP/1.1 200 ")
    return server


@pytest.mark.skipif(not shutil.which("taskset"), reason="taskset is not installed (util-linux, scripts/bootstrap)")
def test_loops_follow_the_cpus_the_process_may_use():
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("this process may use only one CPU")
    with started_on(allowed[:1]) as one, started_on(allowed[:2]) as two:
        on_one, on_two = threads(one.proc.pid), threads(two.proc.pid)
        # The threads that are not loops (the writer of the records, and the memory trimmer where it
        # runs) are the same in both; ThreadSanitizer adds a thread of its own once a second one
        # starts.
        if not sanitized_build():
            assert len(on_two) - len(on_one) == 1, (on_one, on_two)
            assert len(on_one) in (2, 3), on_one
        # Idle, each loop sleeps in epoll_wait; a busy host may have one still on its way there.
        for server, loops in ((one, 1), (two, 2)):
            deadline = time.monotonic() + 5
            while (waiting := epoll_waiters(server.proc.pid)) not in (None, loops) and time.monotonic() < deadline:
                time.sleep(0.05)
            if waiting is None and sanitized_build():
                pytest.skip("the kernel does not name the threads' waits, and a sanitizer adds threads")
            assert waiting in (None, loops), (loops, waiting)
