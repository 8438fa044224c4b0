"""Start-up under every descriptor limit from 5 to 40, on one CPU, two, six and all that this
process may use (as many of those as it has): the server either ends with status 1 and a record
that names the limit, or answers every connection it takes, and from 12 descriptors on a proxied
request gets the front end's answer. Each loop takes three descriptors: before the loops were
sized by the limit, a loop per CPU left none for a connection under limits such as 7 or 22 (on 6
CPUs), and none for the upstream one under 8 or 20 (every proxied request a 502)."""

import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import assert_no_sanitizer_report
from harness import Orvant, connect, env_for_descriptor_starvation, recv_until_close

LIMITS = range(5, 41)
PROXIED_FROM = 12  # from this limit on, a proxied request gets the front end's answer
START_TIMEOUT = 5.0  # seconds for the address or the exit; a sanitizer build starts slowly
PROBE_TIMEOUT = 3.0  # seconds for one answer
OWN = b"GET //conn HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"  # the server's own answer, a 301


def proxied(i):
    return b"GET /limit/%d HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" % i


def cpu_sets():
    allowed = sorted(os.sched_getaffinity(0))
    return [allowed[:n] for n in sorted({1, 2, 6, len(allowed)}) if n <= len(allowed)]


def answer(port, data):
    """The whole answer to data on a connection of its own, which the server closes after it."""
    with connect(port, timeout=PROBE_TIMEOUT) as s:
        s.sendall(data)
        return recv_until_close(s, timeout=PROBE_TIMEOUT)


def split(raw):
    """(status, body) of a whole answer with a Content-Length, or None when it is not whole."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", head)
    length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    if not sep or not m or not length or len(body) != int(length.group(1)):
        return None
    return int(m.group(1)), body


def outcome(server, limit):
    """What the server did under limit, as one row of the table: 'exit 1' with its last record,
    'serves', or what went wrong. One client at a time: at a tight limit the server may take only
    one connection, and its upstream one, at a time."""
    deadline = time.monotonic() + START_TIMEOUT
    while server.proc.poll() is None and "Listening at:" not in server.log() and time.monotonic() < deadline:
        time.sleep(0.01)
    if server.proc.poll() is None and "Listening at:" not in server.log():
        return False, "neither an address nor an exit"
    got = []
    if server.proc.poll() is None:
        port = int(re.search(r"Listening at: :(\d+)", server.log()).group(1))
        try:
            for data in (OWN, proxied(0), proxied(1), proxied(2)):
                got.append(split(answer(port, data)))
                if got[-1] is None:
                    break  # no whole answer: the next would fare no better
        except OSError as e:  # refused or reset: the server may have ended meanwhile
            got.append(type(e).__name__)
    if server.proc.poll() is not None or any(not isinstance(g, tuple) for g in got):
        # A server that ends does so at once, after the address at most; it may take a moment.
        try:
            code = server.wait_exit(timeout=1.0)
        except subprocess.TimeoutExpired:
            return False, f"answers {got}, and runs on"
        last = server.lines()[-1] if server.lines() else ""
        ok = code == 1 and "descriptor limit (RLIMIT_NOFILE)" in last and f"is {limit}:" in last
        text = re.sub(r" \+\S+/ms \S+$", "", last.partition("]: ")[2] or last)  # no elapsed time nor place
        return ok, f"exit {code}: {text}"
    own, front = got[0], got[1:]
    if own[0] != 301:
        return False, f"its own answer is {own}"
    if limit >= PROXIED_FROM and any(f != (200, b"ok") for f in front):
        return False, f"proxied answers {front}"
    return True, "serves: " + " ".join(str(f[0]) for f in got)


@pytest.mark.skipif(not shutil.which("taskset") or not shutil.which("prlimit"),
                    reason="taskset and prlimit are not installed (util-linux, scripts/bootstrap)")
@pytest.mark.parametrize("cpus", cpu_sets(), ids=lambda c: f"{len(c)}cpus")
def test_every_low_descriptor_limit_gives_a_record_and_status_1_or_answers(upstream, cpus):
    rows, bad = [], []
    for limit in LIMITS:
        server = Orvant(prefix=["taskset", "-c", ",".join(map(str, cpus)), "prlimit", f"--nofile={limit}:{limit}",
                                "--"], env=env_for_descriptor_starvation())
        server.start(wait_listening=False)
        try:
            ok, row = outcome(server, limit)
        finally:
            server.stop()
        # With no descriptor to spare, UndefinedBehaviorSanitizer's check of a virtual call cannot
        # make its pipe and reports the object as of the wrong type; that report alone is let by.
        kept = [line for line in server.log().split("\n")
                if not ("runtime error:" in line and "which does not point to an object of type" in line)]
        assert_no_sanitizer_report(server, "\n".join(kept))
        rows.append(f"{limit:3d}  {row}")
        if not ok:
            bad.append(limit)
    table = "\n".join(rows)
    print(f"{len(cpus)} CPUs:\n{table}")
    assert not bad, f"limits {bad} with {len(cpus)} CPUs:\n{table}"
    # The smallest limits cannot hold a loop and a proxied connection; 12 and up serve (above).
    assert rows[0].split()[1] == "exit", table
