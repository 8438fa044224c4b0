"""What the README, the manual page and docs/deployment.md tell an operator to run, run, and what
they say the server does, done: the filter that takes the colours out of the records, to a file
as it comes; the list of the instances' ports from the journal; the answer "bye"; an event stream
through the server, which arrives in batches of about 4 KiB."""

import os
import queue
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from harness import FakeUpstream, Orvant, WsClient, _read_chunked, connect, recv_until_close, request, required_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
INSTALLED_README = os.path.join(ROOT, "packaging", "README.installed.md")
DEPLOYMENT = os.path.join(ROOT, "docs", "deployment.md")
TEMPLATE_UNIT = os.path.join(ROOT, "packaging", "orvantserver@.service.in")
JOURNAL_REMOTE = "/lib/systemd/systemd-journal-remote"
ESC = b"\x1b"


def read(path):
    with open(path) as f:
        return f.read()


def rendered_manpage():
    page = os.path.join(required_env("ORVANT_BUILD_DIR"), "packaging", "orvantserver.1")
    r = subprocess.run(["man", "-l", page], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, MANWIDTH="200"))
    assert r.returncode == 0, r.stderr
    return r.stdout


def colour_filters(text):
    return re.findall(r"sed (?:-u )?'(s/[^']*)'", text)


def flat(text):
    """Text with its line breaks and runs of spaces as single spaces, as a claim is searched in it."""
    return " ".join(text.split())


def record_shape(line):
    """A record with its numbers, times and units blurred: what stays is the layout."""
    return re.sub(r"/m?s ", "/U ", re.sub(r"\d+", "N", line))


def test_the_colour_filter_of_the_docs_leaves_the_records_text(upstream):
    filters = {"README": colour_filters(read(README)), "manual page": colour_filters(rendered_manpage()),
               "deployment": colour_filters(read(DEPLOYMENT)), "installed README": colour_filters(read(INSTALLED_README))}
    assert all(filters.values()), filters
    expressions = {e for found in filters.values() for e in found}
    assert len(expressions) == 1, filters
    expression = expressions.pop()

    with Orvant() as server:
        request(server.port, target="/")
        server.wait_log("GET / - [200 OK]")
        raw = server.log_raw()
    assert ESC in raw
    r = subprocess.run(["sh", "-c", f"sed '{expression}'"], input=raw, capture_output=True, timeout=10)
    assert r.returncode == 0, r.stderr
    plain = r.stdout.decode()
    assert ESC.decode() not in plain
    listening, access = plain.split("\n")[:2]
    # What is left is the record as the manual page shows it without colours.
    examples = [l.replace("\\-", "-") for l in read(os.path.join(ROOT, "packaging", "orvantserver.1.in")).split("\n")
                if l.startswith("[")]
    assert [record_shape(e) for e in examples] == [record_shape(listening), record_shape(access)]
    assert f"]: Listening at: :{server.port} +" in listening
    assert "]: (127.0.0.1) GET / - [200 OK] +" in access


def readme_file_filter():
    """The README's command that writes the records' text to a file."""
    m = re.search(r"^ *(build/orvantserver/orvantserver 2>&1 \| sed -u '[^']*' > (\S+))$", read(README), re.M)
    assert m, "the README writes the records to a file through sed -u no longer"
    return m.group(1), m.group(2)


def run_pipeline(command, cwd):
    """The command in a shell of its own session, the built binary in place of the README's path."""
    command = command.replace("build/orvantserver/orvantserver", required_env("ORVANT_BINARY"), 1)
    return subprocess.Popen(["sh", "-c", command], cwd=cwd, stdin=subprocess.DEVNULL, start_new_session=True)


def end_pipeline(proc):
    """Ends the server of the pipeline that this test started, by its PID; sed then reads the end
    of its input, writes what it held and exits, and so does the shell."""
    binary = os.path.realpath(required_env("ORVANT_BINARY"))
    with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
        children = [int(p) for p in f.read().split()]
    servers = [p for p in children if os.path.realpath(f"/proc/{p}/exe") == binary]
    assert len(servers) == 1, children
    os.kill(servers[0], signal.SIGKILL)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        raise


def serving(port, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            connect(port, timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def test_the_readme_filter_writes_each_record_to_the_file_as_it_comes(upstream):
    command, target = readme_file_filter()
    assert " 2>&1 | sed -u " in command
    work = tempfile.mkdtemp(prefix="orvant-docs-")
    try:
        # With -u: the records are in the file while the server runs.
        proc = run_pipeline(command, work)
        try:
            assert serving(4000)
            request(4000, target="/as/it/comes")
            deadline = time.monotonic() + 5
            text = ""
            while "GET /as/it/comes - [200 OK]" not in text and time.monotonic() < deadline:
                time.sleep(0.02)
                text = read(os.path.join(work, target))
            assert "]: Listening at: :4000 +" in text and "GET /as/it/comes - [200 OK]" in text, text
            assert "\x1b" not in text
        finally:
            end_pipeline(proc)

        # Without it, as the README says: sed holds the records until the server exits.
        os.remove(os.path.join(work, target))
        proc = run_pipeline(command.replace(" sed -u ", " sed ", 1), work)
        try:
            assert serving(4000)
            request(4000, target="/held")
            time.sleep(1)
            assert read(os.path.join(work, target)) == ""
        finally:
            end_pipeline(proc)
        assert "]: Listening at: :4000 +" in read(os.path.join(work, target))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    claim = "Writing to a file, `sed` needs its `-u` to write each line as it comes"
    assert claim in flat(read(README))


# --- what the server sends on /conn --------------------------------------------------------


def test_the_bye_of_the_docs_is_the_payload_the_server_sends(orvant):
    claims = {"README": flat(read(README)), "installed README": flat(read(INSTALLED_README)),
              "manual page": flat(rendered_manpage())}
    assert "a text message of six bytes: the JSON string `\"bye\"` and a newline" in claims["README"]
    assert "a text message of six bytes, the JSON string `\"bye\"` and a newline" in claims["installed README"]
    assert 'a text message of six bytes, the JSON string "bye" and a newline' in claims["manual page"]
    with WsClient(orvant.port) as ws:
        assert ws.handshake().status == 101
        # Not JSON, not a JSON object, an op that is not a string: each gets the same answer, and
        # the connection stays open for the next.
        for text in ("not JSON", "{", "[1]", '{"op":5}'):
            ws.send_text(text)
            assert ws.recv_frame() == (1, 1, b'"bye"\n'), text
        ws.send_text('{"op":"newSession"}')
        orvant.wait_log("We want a new session so")
    assert len(b'"bye"\n') == 6


# --- an event stream through the server -----------------------------------------------------


EVENT = b"data: " + b"x" * 40 + b"\n\n"  # 48 bytes, about the size of a small event


class EventSource:
    """A front end whose /events answer is an event stream in chunks, one event each time the
    test puts one in the queue, ended when it puts None."""

    def __init__(self):
        self.events = queue.Queue()
        self.upstream = FakeUpstream(respond=self.respond)

    def respond(self, req, conn):
        conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n")
        while True:
            event = self.events.get(timeout=60)
            if event is None:
                return b"0\r\n\r\n"
            conn.sock.sendall(b"%x\r\n%s\r\n" % (len(event), event))

    def close(self):
        self.upstream.close()


def arrived(sock, wait):
    """Whatever the client can read within wait seconds."""
    data = b""
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return data
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
        wait = 0.05  # what came together: read on while more follows at once
        deadline = time.monotonic() + wait


def test_an_event_stream_reaches_the_client_only_in_batches_of_about_4_kib():
    for name, text in (("README", read(README)), ("manual page", rendered_manpage()),
                       ("installed README", read(INSTALLED_README))):
        assert "nothing at all reaches the client, not even the status line, until about 4 KiB are buffered " \
               "or the stream ends" in flat(text), name
    source = EventSource()
    try:
        with Orvant() as server:
            # A long stream: an event at a time, each given time to come through.
            with connect(server.port) as c:
                c.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                sent, first = 0, b""
                while not first and sent < 16 * 1024:
                    source.events.put(EVENT)
                    sent += len(EVENT)
                    first = arrived(c, 0.02)
                assert first.startswith(b"HTTP/1.1 200 OK\r\n"), first[:200]
                # Nothing, not the status line either, before about 4 KiB had gathered; then one
                # write of the 4 KiB buffer, the head and the body in its chunks together.
                assert sent >= 3584, f"the first bytes came after {sent} bytes of events"
                assert 3584 <= len(first) <= 4096 + 64, len(first)
                source.events.put(None)
                rest = recv_until_close(c)
            head, _, chunks = (first + rest).partition(b"\r\n\r\n")
            assert b"transfer-encoding: chunked" in head.lower()
            body, end = _read_chunked(chunks, 0)
            assert end == len(chunks) and body == EVENT * (sent // len(EVENT))

            # A short stream: all of it at its end, in one answer framed by its length.
            with connect(server.port) as c:
                c.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                for _ in range(10):
                    source.events.put(EVENT)
                    assert arrived(c, 0.05) == b""
                source.events.put(None)
                whole = recv_until_close(c)
            head, _, body = whole.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"Content-Length: 480" in head, head
            assert body == EVENT * 10
    finally:
        source.close()


# --- the instances' ports, as docs/deployment.md lists them ----------------------------------


def deployment_listing():
    """The command of docs/deployment.md that lists the instances' ports, and the lines it shows."""
    text = read(DEPLOYMENT)
    m = re.search(r"```sh\n(?:[^`]*\n)?(journalctl -u 'orvantserver@\*'[^\n]*)\n```\n.*?```text\n(.*?)```", text, re.S)
    assert m, "docs/deployment.md lists the instances' ports no longer"
    return m.group(1), m.group(2).strip("\n").split("\n")


LISTED = re.compile(r"(?P<date>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) (?P<host>\S+) (?P<id>\S+)\[(?P<pid>\d+)\]: "
                    r"\[(?P<n>\d+):\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +ListenAndServe\]: "
                    r"Listening at: (?P<addr>:\d+) \+\d+\.\d\d/m?s orvantserver\.cpp:\d+")


def listed(lines):
    """(identifier, record number, address) of each line; each must have the layout of the doc."""
    out = []
    for line in lines:
        m = LISTED.fullmatch(line)
        assert m, line
        out.append((m["id"], m["n"], m["addr"]))
    return out


def syslog_identifier(instance):
    """The identifier systemd gives an instance's records: SyslogIdentifier= of the template, with
    %i filled in, else the program's name."""
    for line in read(TEMPLATE_UNIT).split("\n"):
        if line.startswith("SyslogIdentifier="):
            return line.split("=", 1)[1].replace("%i", instance)
    return "orvantserver"


def export_entry(fields):
    """One entry of the journal export format; the message goes in the binary form, as it holds
    escape bytes."""
    out = bytearray()
    for name, value in fields.items():
        if isinstance(value, bytes):
            out += name.encode() + b"\n" + struct.pack("<Q", len(value)) + value + b"\n"
        else:
            out += f"{name}={value}\n".encode()
    return bytes(out + b"\n")


@pytest.mark.skipif(not shutil.which("journalctl") or not os.access(JOURNAL_REMOTE, os.X_OK),
                    reason="journalctl or systemd-journal-remote is not installed (scripts/bootstrap)")
def test_deployment_doc_lists_each_instance_with_its_port():
    command, shown = deployment_listing()
    expected = listed(shown)
    assert [e[0] for e in expected] == ["orvantserver@1", "orvantserver@2", "orvantserver@3"]

    # Three instances started one after another, their standard error to the journal as systemd
    # writes it for the template's units: one entry per line, under the unit and its identifier.
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip().replace("-", "")
    entries = []
    servers = []
    try:
        for instance in ("1", "2", "3"):
            server = Orvant().start()
            servers.append(server)
            for line in server.log_raw().split(b"\n"):
                if line:
                    entries.append(export_entry({
                        "__REALTIME_TIMESTAMP": int(time.time() * 1e6) + len(entries),
                        "__MONOTONIC_TIMESTAMP": int(time.monotonic() * 1e6) + len(entries),
                        "_BOOT_ID": boot, "_HOSTNAME": "web1", "_PID": server.proc.pid,
                        "_SYSTEMD_UNIT": f"orvantserver@{instance}.service",
                        "SYSLOG_IDENTIFIER": syslog_identifier(instance), "MESSAGE": line}))
    finally:
        for server in servers:
            server.stop()

    journal = tempfile.mkdtemp(prefix="orvant-journal-")
    try:
        r = subprocess.run([JOURNAL_REMOTE, "-o", os.path.join(journal, "remote.journal"), "-"],
                           input=b"".join(entries), capture_output=True, timeout=30)
        assert r.returncode == 0, r.stderr
        # The doc's command as written, reading that journal.
        assert command.startswith("journalctl ")
        r = subprocess.run(["sh", "-c", f"journalctl --directory={journal} --no-pager " + command[len("journalctl "):]],
                           capture_output=True, text=True, timeout=30)
    finally:
        shutil.rmtree(journal, ignore_errors=True)
    assert r.returncode == 0, r.stderr
    assert listed(r.stdout.strip("\n").split("\n")) == expected, r.stdout
