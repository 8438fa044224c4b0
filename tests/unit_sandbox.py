#!/usr/bin/env python3
"""Runs a program under the system-call filter of a systemd unit, the way systemd would apply its
SystemCallFilter= lines, for a machine without systemd as its service manager:

  unit_sandbox.py UNIT_FILE PROGRAM [ARGS...]

The allowed calls are the unit's allow-list (with @default, which systemd adds to every one)
less the deny-lists after it, with the groups expanded by `systemd-analyze syscall-filter` of this
machine. Any other call kills the process (SIGSYS), whatever the unit's SystemCallErrorNumber=:
a call that the server would see fail is found as surely as one it would die of. The filter is
for the native architecture only (SystemCallArchitectures=native). The program is started with
execv, so it keeps this process's ID."""

import os
import subprocess
import sys


def filter_lines(unit_file):
    with open(unit_file) as f:
        return [line.strip().partition("=")[2] for line in f
                if line.startswith("SystemCallFilter=")]


def groups():
    """Each group of `systemd-analyze syscall-filter` with its members (calls and groups)."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                         check=True).stdout
    found, current = {}, None
    for line in out.splitlines():
        item = line.strip()
        if not item or item.startswith("#"):
            continue
        if not line.startswith(" "):
            current = found.setdefault(item, [])
        else:
            current.append(item)
    return found


def expand(names, table):
    calls = set()
    for name in names:
        calls |= expand(table[name], table) if name.startswith("@") else {name}
    return calls


def unit_filter(unit_file):
    """(allow, calls) for the unit's SystemCallFilter= lines: allow tells whether calls is an
    allow-list or a deny-list (the first line decides, as in systemd); None for a unit without
    one."""
    lines = filter_lines(unit_file)
    if not lines:
        return None
    table = groups()
    allow = not lines[0].startswith("~")
    calls = expand(["@default"], table) if allow else set()
    for value in lines:
        names = expand(value.lstrip("~").split(), table)
        if value.startswith("~") == allow:
            calls -= names
        else:
            calls |= names
    return allow, calls


def main():
    import seccomp  # python3-seccomp, imported here so that the functions above need none

    unit_file, argv = sys.argv[1], sys.argv[2:]
    found = unit_filter(unit_file)
    if found is not None:
        allow, calls = found
        f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS if allow else seccomp.ALLOW)
        for name in sorted(calls):
            try:
                f.add_rule(seccomp.ALLOW if allow else seccomp.KILL_PROCESS, name)
            except (RuntimeError, ValueError, OSError):
                pass  # a call that this architecture or libseccomp does not know
        f.load()
    os.execv(argv[0], argv)

if __name__ == "__main__":
    main()
