"""What gets installed: the install rules, the systemd units, the manual page and the Debian
package, which is installed on this machine, run as its own user the way its unit runs it, and
purged again."""

import grp
import gzip
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from harness import Orvant, WsClient, request, required_env, strip_ansi
from unit_sandbox import unit_filter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNITS = ("orvantserver.service", "orvantserver@.service")
USER = "orvantserver"
INSTALLED = [
    "bin/orvantserver",
    "lib/systemd/system/orvantserver.service",
    "lib/systemd/system/orvantserver@.service",
    "share/doc/orvantserver/README.md",
    "share/doc/orvantserver/changelog.gz",
    "share/doc/orvantserver/copyright",
    "share/doc/orvantserver/deployment.md",
    "share/doc/orvantserver/haproxy.cfg",
    "share/man/man1/orvantserver.1.gz",
]
# Hardening that the units must keep, as systemd itself reads them.
REQUIRED_SECURITY = ("User=/DynamicUser=", "NoNewPrivileges=", "ProtectSystem=", "ProtectHome=", "PrivateTmp=",
                     "AmbientCapabilities=", "CapabilityBoundingSet=~", "RestrictAddressFamilies=~AF_PACKET",
                     "RestrictAddressFamilies=~AF_NETLINK", "RestrictAddressFamilies=~…", "SystemCallFilter=~",
                     "SystemCallArchitectures=", "ProcSubset=", "ProtectProc=", "PrivateUsers=", "RestrictNamespaces=~",
                     "MemoryDenyWriteExecute=", "ProtectKernel", "ProtectControlGroups=")
# systemd-analyze security scores 0 (locked down) to 100: 11 (1.1 as it prints it) for these units, which
# need the network and sockets of IPv4, IPv6 and Unix.
EXPOSURE_THRESHOLD = 12
SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unit_sandbox.py")


def build_dir():
    return required_env("ORVANT_BUILD_DIR")


def manpage():
    """The manual page as installed: its source with the version filled in."""
    return os.path.join(build_dir(), "packaging", "orvantserver.1")


def project_version():
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)


def run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


@pytest.fixture
def tmp():
    d = tempfile.mkdtemp(prefix="orvant-package-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def stage(tmp, prefix):
    """cmake --install into tmp/root under prefix; returns the root."""
    root = os.path.join(tmp, "root")
    r = run(["cmake", "--install", build_dir(), "--prefix", prefix], env=dict(os.environ, DESTDIR=root))
    assert r.returncode == 0, r.stdout + r.stderr
    return root


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def unit_settings(path):
    settings = {}
    with open(path) as f:
        for line in f:
            name, sep, value = line.strip().partition("=")
            if sep and not line.startswith("#"):
                settings[name] = value
    return settings


# --- install rules and units -----------------------------------------------------------------


def test_installed_docs_are_the_package_users_and_their_links_resolve(tmp):
    root = stage(tmp, "/usr")
    docs = os.path.join(root, "usr/share/doc/orvantserver")
    with open(os.path.join(docs, "README.md")) as f, open(os.path.join(ROOT, "packaging", "README.installed.md")) as g:
        readme = f.read()
        assert readme == g.read()
    # Not the source's README, which is about building with make.
    assert not re.search(r"\bmake\b|build/|scripts/", readme), readme
    with open(os.path.join(docs, "deployment.md")) as f, open(os.path.join(ROOT, "docs", "deployment.md")) as g:
        installed, source = f.read(), g.read()
    assert "](../packaging/haproxy.cfg)" in source
    assert installed == source.replace("](../packaging/haproxy.cfg)", "](haproxy.cfg)")
    for name in ("README.md", "deployment.md"):
        with open(os.path.join(docs, name)) as f:
            links = re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", f.read())
        assert links or name == "deployment.md", name
        for link in links:
            assert os.path.isfile(os.path.normpath(os.path.join(docs, link))), f"{name}: {link}"
    # Every command of the installed README names a path or unit that the package installs.
    for path in re.findall(r"`(/usr/[^`]*)`", readme):
        assert os.path.exists(os.path.join(root, path.lstrip("/"))), path


@pytest.mark.parametrize("prefix", ["/usr", "/usr/local"])
def test_install_puts_each_file_in_its_place_and_units_name_the_installed_binary(tmp, prefix):
    root = stage(tmp, prefix)
    assert files_under(root) == sorted(os.path.join(prefix.lstrip("/"), f) for f in INSTALLED)
    for unit in UNITS:
        settings = unit_settings(os.path.join(root, prefix.lstrip("/"), "lib/systemd/system", unit))
        assert settings["ExecStart"] == f"{prefix}/bin/orvantserver", unit
    binary = os.path.join(root, prefix.lstrip("/"), "bin/orvantserver")
    assert os.access(binary, os.X_OK)
    with gzip.open(os.path.join(root, prefix.lstrip("/"), "share/man/man1/orvantserver.1.gz"), "rt") as f, \
            open(manpage()) as src:
        assert f.read() == src.read()


@pytest.mark.skipif(not shutil.which("systemd-analyze") or not os.path.isdir("/lib/systemd/system"),
                    reason="systemd-analyze is not installed (the systemd package, scripts/bootstrap)")
def test_units_verify_and_keep_their_hardening(tmp):
    # Offline: the staged root gets systemd's own units, which verify resolves the dependencies in.
    root = stage(tmp, "/usr")
    shutil.copytree("/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"), symlinks=True,
                    dirs_exist_ok=True, ignore=lambda d, names: [n for n in names if n.startswith("orvantserver")])
    instances = ["orvantserver.service", "orvantserver@1.service"]
    # The manual page is looked up on this machine, not in the root: the package test checks it.
    r = run(["systemd-analyze", "verify", "--man=no", f"--root={root}"] + instances)
    assert (r.returncode, r.stdout + r.stderr) == (0, "")
    for unit in instances:
        r = run(["systemd-analyze", "security", "--offline=yes", f"--root={root}", "--json=short", unit])
        assert r.returncode == 0, r.stderr
        unset = [c["name"] for c in json.loads(r.stdout) if not c["set"]]
        lost = [name for name in REQUIRED_SECURITY if any(u.startswith(name) for u in unset)]
        assert not lost, f"{unit}: {lost}"
        r = run(["systemd-analyze", "security", "--offline=yes", f"--root={root}",
                 f"--threshold={EXPOSURE_THRESHOLD}", unit])
        assert r.returncode == 0, r.stdout + r.stderr


def sandbox_skip_reason():
    if os.geteuid() != 0:
        return "mounting a /proc of the unit's kind needs root"
    for tool in ("systemd-analyze", "unshare", "setpriv"):
        if not shutil.which(tool):
            return f"{tool} is not installed (scripts/bootstrap)"
    if run([sys.executable, "-c", "import seccomp"]).returncode != 0:
        return "python3-seccomp is not installed (scripts/bootstrap)"
    if sanitized_build():
        return f"a sanitizer build ({sanitized_build()}) is not what the units run"
    return None


def exercise(server, upstream):
    """A proxied GET and POST, and a WebSocket session, through the running server."""
    r = request(server.port, target="/from/the/package")
    assert (r.status, r.body) == (200, b"ok")
    assert upstream.requests[-1].target == "/from/the/package"
    r = request(server.port, method="POST", target="/upload", body=b"x" * 100_000)
    assert r.status == 200 and upstream.requests[-1].body == b"x" * 100_000
    with WsClient(server.port) as ws:
        assert ws.handshake().status == 101
        ws.send_text('{"op":"newSession"}')
        server.wait_log("We want a new session so")
    server.wait_log("GET /conn - [200 OK]")


def quota_group(name):
    """A cgroup with a CPU quota of one CPU in every period, made at the top of this machine's cpu
    hierarchy (v1) or of the unified one (v2); its directory, or None where none can be made."""
    for top, files in (("/sys/fs/cgroup/cpu", {"cpu.cfs_period_us": "100000", "cpu.cfs_quota_us": "100000"}),
                       ("/sys/fs/cgroup", {"cpu.max": "100000 100000"})):
        if not os.path.exists(os.path.join(top, next(iter(files)))) and not (
                top == "/sys/fs/cgroup" and os.path.exists(os.path.join(top, "cgroup.subtree_control"))):
            continue
        group = os.path.join(top, name)
        try:
            if top == "/sys/fs/cgroup":
                with open(os.path.join(top, "cgroup.subtree_control"), "w") as f:
                    f.write("+cpu")
            os.makedirs(group, exist_ok=True)
            for file, value in files.items():
                with open(os.path.join(group, file), "w") as f:
                    f.write(value)
            return group
        except OSError:
            if os.path.isdir(group):
                os.rmdir(group)
    return None


@pytest.mark.parametrize("unit", UNITS)
def test_the_server_works_in_the_units_sandbox(tmp, upstream, unit):
    """Without systemd as the service manager here, the parts of the unit's sandbox that decide
    whether the server can work at all, made by hand: its system-call filter (any call outside it
    kills the server, tests/unit_sandbox.py), a /proc of its own process only (ProcSubset=pid,
    ProtectProc=invisible) and a user without privileges. In a cgroup of one CPU's quota it still
    finds the quota through /proc/self and /sys/fs/cgroup (platform/http/server/cpus.cpp) and runs one
    loop."""
    reason = sandbox_skip_reason()
    if reason:
        pytest.skip(reason)
    os.chmod(tmp, 0o755)  # the launcher reads the unit as the unprivileged user
    path = os.path.join(stage(tmp, "/usr"), "usr/lib/systemd/system", unit)
    settings = unit_settings(path)
    assert (settings["ProcSubset"], settings["ProtectProc"]) == ("pid", "invisible")
    allow, calls = unit_filter(path)
    assert allow and "epoll_wait" in calls and "setuid" not in calls
    cpus = len(os.sched_getaffinity(0))
    group = quota_group(f"orvant-sandbox-{os.getpid()}") if cpus >= 3 else None
    enter = f"echo $$ > {group}/cgroup.procs && " if group else ""
    mounts = enter + 'mount -t proc -o subset=pid,hidepid=invisible proc /proc && exec "$@"'
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c", mounts, "sh",
              "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--no-new-privs", "--bounding-set=-all",
              "--inh-caps=-all", sys.executable, SANDBOX, path]
    try:
        server = Orvant(prefix=prefix).start()
        try:
            exercise(server, upstream)
            # Its /proc shows processes and nothing else.
            own = os.path.join(f"/proc/{server.proc.pid}", "root", "proc")
            assert os.path.exists(f"{own}/{server.proc.pid}/cgroup") and not os.path.exists(f"{own}/meminfo")
            # One loop for the quota of one CPU, not one for each of the CPUs it may run on, beside
            # the writer of the records (the memory trimmer may add a thread, as in test_loops.py).
            if group:
                tasks = os.listdir(f"/proc/{server.proc.pid}/task")
                assert len(tasks) in (2, 3), f"{len(tasks)} threads under a quota of 1 CPU of {cpus}"
        finally:
            server.proc.send_signal(signal.SIGTERM)
            rc = server.wait_exit()
    finally:
        if group:
            os.rmdir(group)
    # Ended by systemctl stop's signal, not by the filter's SIGSYS.
    assert rc == -signal.SIGTERM, server.log()
    if cpus >= 3 and not group:
        pytest.skip("the server ran in the sandbox; no cgroup with a CPU quota could be made here to check its loops")


def test_the_version_stands_in_the_manual_page_and_the_units(tmp):
    version = project_version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", version), version
    with open(manpage()) as f:
        title = f.readline()
    assert title.startswith(f'.TH ORVANTSERVER 1 ') and f'"orvantserver {version}"' in title, title
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    assert f"orvantserver {version};" in readme
    # Where man shows it: the footer, the page's last line, which the README quotes; not the
    # title line, the first.
    lines = render_manpage(80).rstrip().split("\n")
    assert f"orvantserver {version}" in lines[-1] and version not in lines[0], (lines[0], lines[-1])
    assert "manual page's footer, its last line, not its title line" in " ".join(readme.split())
    assert f"`{lines[-1].strip()}`" in readme, lines[-1]
    root = stage(tmp, "/usr")
    descriptions = {unit: unit_settings(os.path.join(root, "usr/lib/systemd/system", unit))["Description"]
                    for unit in UNITS}
    assert descriptions == {
        "orvantserver.service": f"orvantserver {version} (WebSocket sessions on /conn, relay to the front end on "
                                "127.0.0.1:8081)",
        "orvantserver@.service": f"orvantserver {version} instance %i (WebSocket sessions on /conn, relay to the "
                                 "front end on 127.0.0.1:8081)",
    }


# --- the manual page -------------------------------------------------------------------------


def render_manpage(width, page=None):
    r = run(["man", "--warnings", "-E", "UTF-8", "-l", page or manpage()], env=dict(os.environ, MANWIDTH=str(width)))
    assert (r.returncode, r.stderr) == (0, ""), width
    return r.stdout


def mid_sentence_paragraphs(text):
    """Paragraphs of the rendered page's body that start with a small letter, where no colon before
    announces them as an example and they are no tag of a tagged paragraph."""
    blocks = [b for b in re.split(r"\n\s*\n", text) if b.strip()]
    found = []
    for before, block in zip(blocks, blocks[1:]):
        lines = block.split("\n")
        indent = len(lines[0]) - len(lines[0].lstrip())
        if indent != 7 or not lines[0].strip()[0].islower() or before.rstrip().endswith(":"):
            continue
        if len(lines) > 1 and len(lines[1]) - len(lines[1].lstrip()) > indent:
            continue
        found.append(lines[0].strip())
    return found


def test_manual_page_renders_without_a_warning():
    r = run(["groff", "-ww", "-man", "-z", manpage()])
    assert (r.returncode, r.stderr) == (0, "")
    for width in (60, 80, 100, 120, 200):
        text = render_manpage(width)
        assert "EXIT STATUS" in text and "SEVERAL INSTANCES" in text
        # No line broken just after an opening bracket, no paragraph that starts mid-sentence.
        assert not [l for l in text.split("\n") if re.search(r"\([\u2010-]$", l)], width
        assert mid_sentence_paragraphs(text) == [], width
        # The footer, the last line, carries the version.
        assert f"orvantserver {project_version()}" in text.rstrip().split("\n")[-1]


def test_manual_page_calls_things_what_they_are():
    text = " ".join(render_manpage(200).split())
    assert "the front end that deployment.md describes" not in text
    assert "haproxy.cfg, the example haproxy configuration that deployment.md explains" in text
    assert "a load balancer such as haproxy" in text


def record_shape(line):
    """A record with its numbers, times and units blurred: what stays is the layout."""
    return re.sub(r"/m?s ", "/U ", re.sub(r"\d+", "N", line))


def test_manual_page_records_have_the_shape_the_server_writes(upstream):
    with open(manpage()) as f:
        examples = [l.replace("\\-", "-") for l in f.read().split("\n") if l.startswith("[")]
    assert len(examples) == 2, examples
    with Orvant() as server:
        request(server.port, target="/")
        server.wait_log("GET / - [200 OK]")
        raw = server.log_raw().decode()
    listening, access = strip_ansi(raw).split("\n")[:2]
    assert [record_shape(e) for e in examples] == [record_shape(listening), record_shape(access)]
    # The colours the page names are the ones on the wire.
    assert "\x1b[37mListening at: :4000\x1b[0m" in raw


# --- the Debian package ----------------------------------------------------------------------


def cache_value(name):
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        m = re.search(rf"^{name}:[A-Z]+=(.*)$", f.read(), re.M)
    return m.group(1) if m else ""


def sanitized_build():
    return cache_value("ORVANT_SANITIZE")


@pytest.fixture(scope="module")
def deb():
    """The Debian package of this build, made once by cpack for the tests below."""
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed (scripts/bootstrap)")
    if sanitized_build():
        pytest.skip(f"a sanitizer build ({sanitized_build()}) is not packaged")
    out = tempfile.mkdtemp(prefix="orvant-deb-")
    try:
        started = time.monotonic()
        r = run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(build_dir(), "CPackConfig.cmake")],
                timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        assert len(debs) == 1, os.listdir(out)
        print(f"cpack built {debs[0]} in {time.monotonic() - started:.1f} s")
        yield os.path.join(out, debs[0])
    finally:
        shutil.rmtree(out, ignore_errors=True)


def unpacked(deb, tmp):
    staged = os.path.join(tmp, "x")
    assert run(["dpkg-deb", "-x", deb, staged]).returncode == 0
    return staged


@pytest.mark.skipif(not shutil.which("lintian"), reason="lintian is not installed (scripts/bootstrap)")
def test_package_is_lintian_clean_but_for_overrides_that_give_their_reason(deb, tmp):
    # Every tag shown, to the pedantic ones: none may be of the binary's hardening (a fortified
    # build with bind-now, as Debian builds its packages).
    r = run(["lintian", "--fail-on", "error,warning", "--pedantic", "--display-info", deb], timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    if cache_value("ORVANT_HARDENING") != "OFF":
        assert "hardening-" not in r.stdout, r.stdout
    # Shown, the overridden tags make lintian's status fail; the tags themselves are what counts.
    r = run(["lintian", "--show-overrides", deb], timeout=300)
    tags = [l for l in r.stdout.splitlines() if re.match(r"[A-Z]: ", l)]
    assert tags and not [t for t in tags if t[0] in "EWX"], r.stdout + r.stderr
    staged = unpacked(deb, tmp)
    with open(os.path.join(staged, "usr/share/lintian/overrides/orvantserver")) as f:
        lines = f.read().split("\n")
    overrides = [l for l in lines if l and not l.startswith("#")]
    assert overrides
    for line in overrides:
        above = lines[lines.index(line) - 1]
        assert above.startswith("# ") and len(above) > 10, f"no reason given for {line!r}"
    # Each override is used: lintian shows what it overrode.
    assert sorted(t[3:] for t in tags if t.startswith("O: ")) == sorted(overrides), r.stdout

    # The changelog's newest entry is the package's version, and the copyright file is the
    # machine-readable kind, under the licence of LICENSE.
    with gzip.open(os.path.join(staged, "usr/share/doc/orvantserver/changelog.gz"), "rb") as f, \
            open(os.path.join(tmp, "changelog"), "wb") as out:
        out.write(f.read())
    newest = run(["dpkg-parsechangelog", "-l", os.path.join(tmp, "changelog"), "-S", "Version"]).stdout.strip()
    assert newest == run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip() == project_version()
    with open(os.path.join(staged, "usr/share/doc/orvantserver/copyright")) as f:
        copyright = f.read()
    assert copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert "\nLicense: Apache-2.0\n" in copyright
    with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "LICENSE")) as f:
        assert "Apache License\n                           Version 2.0, January 2004" in f.read()


def test_package_binary_has_debians_hardening(deb, tmp):
    """PIE, full RELRO with bind-now, the stack protector, and fortified calls where the build
    optimises (cmake/orvant.cmake)."""
    if cache_value("ORVANT_HARDENING") == "OFF":
        pytest.skip("a build without hardening (ORVANT_HARDENING=OFF)")
    binary = os.path.join(unpacked(deb, tmp), "usr/bin/orvantserver")
    dynamic = run(["readelf", "-d", "-W", binary]).stdout
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic) and re.search(r"\(FLAGS_1\)\s+Flags: NOW PIE", dynamic), dynamic
    assert re.search(r"^\s*GNU_RELRO ", run(["readelf", "-l", "-W", binary]).stdout, re.M)
    imported = run(["nm", "-D", "--undefined-only", binary]).stdout
    assert "__stack_chk_fail@" in imported, imported
    if cache_value("CMAKE_BUILD_TYPE") in ("Release", "RelWithDebInfo", "MinSizeRel"):
        assert re.search(r" U __\w+_chk@", imported.replace("__stack_chk_fail", "")), imported


def package_skip_reason():
    if os.geteuid() != 0:
        return "installing the package needs root"
    for tool in ("dpkg", "setpriv", "adduser"):
        if not shutil.which(tool):
            return f"{tool} is not installed (scripts/bootstrap)"
    if run(["dpkg-query", "-W", "orvantserver"]).returncode == 0:
        return "orvantserver is already installed on this machine; the test would remove it"
    try:
        pwd.getpwnam(USER)
        return f"a user {USER} exists already; the test would remove it"
    except KeyError:
        return None


def dpkg(*args):
    """dpkg, waiting while another apt or dpkg holds its lock."""
    deadline = time.monotonic() + 120
    while True:
        r = run(["dpkg"] + list(args), timeout=120, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > deadline:
            return r
        time.sleep(2)


def installed_paths():
    return [os.path.join("/usr", f) for f in INSTALLED]


def enabled_links():
    wants = "/etc/systemd/system/multi-user.target.wants"
    return [os.path.join(wants, n) for n in (os.listdir(wants) if os.path.isdir(wants) else [])
            if n.startswith("orvantserver")]


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(l.rstrip("\n").split(":\t", 1) for l in f if ":\t" in l)


def run_as_the_unit(unit, upstream):
    """Starts ExecStart of the installed unit the way systemd would: its user and group, no new
    privileges, no capabilities, an empty environment; checks it proxies and serves a session."""
    settings = unit_settings(unit)
    user = pwd.getpwnam(settings["User"])
    assert grp.getgrnam(settings["Group"]).gr_gid == user.pw_gid
    setpriv = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups", "--no-new-privs",
               "--bounding-set=-all", "--inh-caps=-all"]
    server = Orvant(prefix=setpriv, binary=settings["ExecStart"], env={}).start()
    try:
        status = proc_status(server.proc.pid)
        assert status["Uid"].split() == [str(user.pw_uid)] * 4
        assert status["Gid"].split() == [str(user.pw_gid)] * 4
        assert (status["NoNewPrivs"], status["CapEff"], status["CapBnd"]) == ("1", "0" * 16, "0" * 16)
        exercise(server, upstream)
    finally:
        # What systemctl stop sends; the server has no handler for it.
        server.proc.send_signal(signal.SIGTERM)
        rc = server.wait_exit()
    assert rc == -signal.SIGTERM, server.log()


def test_package_installs_runs_as_its_user_and_purges(deb, tmp, upstream):
    reason = package_skip_reason()
    if reason:
        pytest.skip(reason)
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    for dep in ("adduser", "libc6", "libstdc++6", "libssl3", "libfmt9", "zlib1g"):
        assert re.search(rf"(^|, ){re.escape(dep)}[ ,(]", depends + ","), depends
    listed = run(["dpkg-deb", "-c", deb]).stdout
    for path in installed_paths():
        assert f".{path}\n" in listed, path
    # Debug sections out, symbol table kept.
    staged = unpacked(deb, tmp)
    sections = run(["readelf", "-S", "-W", os.path.join(staged, "usr/bin/orvantserver")]).stdout
    assert ".symtab" in sections and ".debug_info" not in sections

    try:
        r = dpkg("-i", deb)
        assert r.returncode == 0, r.stdout + r.stderr
        user = pwd.getpwnam(USER)
        assert user.pw_uid < 1000 and user.pw_shell == "/usr/sbin/nologin", user
        assert user.pw_dir == "/nonexistent" and not os.path.exists(user.pw_dir)
        for path in installed_paths():
            assert os.path.isfile(path), path

        # The installed units, with their real paths and the installed manual page.
        if shutil.which("systemd-analyze"):
            r = run(["systemd-analyze", "verify", "orvantserver.service", "orvantserver@1.service"])
            assert (r.returncode, r.stdout + r.stderr) == (0, "")
        r = run(["man", "--warnings", "orvantserver"], env=dict(os.environ, MANWIDTH="80"))
        assert (r.returncode, r.stderr) == (0, "") and "orvantserver" in r.stdout
        if shutil.which("systemctl"):
            r = run(["systemctl", "enable", "orvantserver.service", "orvantserver@1.service"])
            assert r.returncode == 0, r.stderr
            assert len(enabled_links()) == 2

        run_as_the_unit("/usr/lib/systemd/system/orvantserver.service", upstream)
    finally:
        purged = dpkg("--purge", "orvantserver")
    assert purged.returncode == 0, purged.stdout + purged.stderr
    assert run(["dpkg-query", "-W", "orvantserver"]).returncode != 0
    with pytest.raises(KeyError):
        pwd.getpwnam(USER)
    with pytest.raises(KeyError):
        grp.getgrnam(USER)
    left = [p for p in installed_paths() + ["/usr/share/doc/orvantserver"] + enabled_links() if os.path.lexists(p)]
    assert not left
