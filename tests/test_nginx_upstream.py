"""A real front end that we did not write: nginx on 127.0.0.1:8081 serving a folder, fetched through
the server by curl, bodies compared byte for byte."""

import gzip
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from harness import DEFAULT_TIMEOUT, Orvant, UPSTREAM_PORT

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
CURL = shutil.which("curl")

CONFIG = """
worker_processes 1;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  types {{ text/html html; text/plain txt; application/octet-stream bin; }}
  gzip on;
  gzip_types text/plain;
  gzip_min_length 1;
  keepalive_timeout 75s;
  server {{
    listen 127.0.0.1:{port};
    root {root}/site;
  }}
}}
"""


def wait_port(port, timeout=DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            s.settimeout(0.2)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise AssertionError(f"nothing listens on {port}")


@pytest.fixture(scope="module")
def site():
    if not os.path.exists(NGINX) or not CURL:
        pytest.skip("nginx or curl missing")
    root = tempfile.mkdtemp(prefix="orvant-nginx-")
    os.chmod(root, 0o755)  # nginx workers started by root read the folder as an unprivileged user
    os.makedirs(f"{root}/site/dir sp")
    os.makedirs(f"{root}/tmp")
    files = {
        "index.html": b"<!doctype html><title>front end</title>\n",
        "page.txt": b"".join(b"row %d of a text page that compresses well\n" % i for i in range(20000)),
        "big.bin": os.urandom(64 << 20),
        "dir sp/na\u00efve.txt": b"escaped path\n",
    }
    for name, data in files.items():
        with open(f"{root}/site/{name}", "wb") as f:
            f.write(data)
    with open(f"{root}/nginx.conf", "w") as f:
        f.write(CONFIG.format(root=root, port=UPSTREAM_PORT))
    proc = subprocess.Popen([NGINX, "-c", f"{root}/nginx.conf", "-p", root], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(UPSTREAM_PORT)
        yield files
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=DEFAULT_TIMEOUT)
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def server(site):
    with Orvant() as o:
        yield o


def curl(port, path, *args, timeout=60):
    """Runs curl against the server; returns (status, headers as lower-case dict, body)."""
    with tempfile.NamedTemporaryFile() as head, tempfile.NamedTemporaryFile() as body:
        subprocess.run([CURL, "-sS", "--max-time", str(timeout), "-D", head.name, "-o", body.name, *args,
                        f"http://127.0.0.1:{port}{path}"], check=True, timeout=timeout + 5)
        lines = open(head.name, "rb").read().decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, _, value = line.partition(":")
                headers.setdefault(name.strip().lower(), value.strip())
        return status, headers, open(body.name, "rb").read()


@pytest.mark.parametrize("path,name", [
    ("/", "index.html"),
    ("/index.html", "index.html"),
    ("/big.bin", "big.bin"),
    ("/dir%20sp/na%C3%AFve.txt", "dir sp/na\u00efve.txt"),
])
def test_files_arrive_byte_for_byte(site, server, path, name):
    status, headers, body = curl(server.port, path)
    assert status == 200
    assert body == site[name]


def test_compressed_page_is_decoded_or_passed_through(site, server):
    status, headers, body = curl(server.port, "/page.txt")
    assert status == 200 and body == site["page.txt"]
    assert "content-encoding" not in headers
    status, headers, body = curl(server.port, "/page.txt", "-H", "Accept-Encoding: gzip")
    assert status == 200 and headers.get("content-encoding") == "gzip"
    assert gzip.decompress(body) == site["page.txt"]


def test_ranges_heads_and_misses(site, server):
    status, headers, body = curl(server.port, "/big.bin", "-r", "1000-1999")
    assert status == 206 and body == site["big.bin"][1000:2000]
    assert headers.get("content-range") == f"bytes 1000-1999/{len(site['big.bin'])}"
    status, headers, _ = curl(server.port, "/big.bin", "-I")
    assert status == 200 and headers.get("content-length") == str(len(site["big.bin"]))
    status, headers, body = curl(server.port, "/missing")
    assert status == 404 and headers.get("server", "").startswith("nginx")


def test_parallel_downloads_share_the_pool(site, server):
    procs = [subprocess.Popen([CURL, "-sS", "--max-time", "60", "-o", "-", f"http://127.0.0.1:{server.port}/big.bin"],
                              stdout=subprocess.PIPE) for _ in range(4)]
    for p in procs:
        out, _ = p.communicate(timeout=90)
        assert p.returncode == 0 and out == site["big.bin"]
    assert "http: proxy error" not in server.log()
