"""What the README, the manual page and docs/deployment.md tell an operator to run, run: the filter
that takes the colours out of the records, and the list of the instances' ports from the journal."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import time

import pytest

from harness import Orvant, request, required_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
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
    return re.findall(r"sed '(s/[^']*)'", text)


def record_shape(line):
    """A record with its numbers, times and units blurred: what stays is the layout."""
    return re.sub(r"/m?s ", "/U ", re.sub(r"\d+", "N", line))


def test_the_colour_filter_of_the_docs_leaves_the_records_text(upstream):
    filters = {"README": colour_filters(read(README)), "manual page": colour_filters(rendered_manpage()),
               "deployment": colour_filters(read(DEPLOYMENT))}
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
