"""Standard error as one stream of records: whole at any length through a slow reader, kept when
the reader goes away, and no more than a few KiB of them lost when the server is killed."""

import re
import signal
import threading
import time

from harness import Orvant, Reader, connect, request, ws_frame, WsClient

# One whole record, colours taken out.
RECORD = re.compile(r"\[\s*\d+:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\s+[^\]\s]*\]: .* \+\d+\.\d\d/m?s [\w.]+:\d+")
ACCESS = re.compile(r"req\]: \(127\.0\.0\.1\) GET (\S*) - \[(\d+) [^\]]*\] ")
LONG_PATH = "/" + "p" * 5000
NEW_SESSION = ws_frame(0x1, b'{"op":"newSession"}')


def get_loop(port, target, count, answered, stop=None):
    """Keep-alive GETs of target on one connection; counts each whole answer in answered."""
    sock = connect(port)
    reader = Reader(sock)
    try:
        for _ in range(count):
            if stop is not None and stop.is_set():
                return
            sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            reader.read()
            with answered[1]:
                answered[0] += 1
    except (OSError, AssertionError, EOFError):
        pass  # a server killed under load
    finally:
        sock.close()


def new_sessions(port, count):
    with WsClient(port) as ws:
        assert ws.handshake().status == 101
        for _ in range(count // 100):
            ws.sock.sendall(NEW_SESSION * 100)


def test_long_records_of_both_writers_stay_whole_through_a_slow_reader(upstream):
    # Access records longer than a pipe writes at once, beside the process-wide logger's
    # newSession records, through a reader that takes 1,000 bytes every half millisecond.
    with Orvant(read_size=1000, read_pause=0.0005) as server:
        gets, messages = 4 * 100, 2 * 3000
        answered = [0, threading.Lock()]
        clients = [threading.Thread(target=get_loop, args=(server.port, LONG_PATH, gets // 4, answered))
                   for _ in range(4)]
        clients += [threading.Thread(target=new_sessions, args=(server.port, messages // 2)) for _ in range(2)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(60)
        assert answered[0] == gets
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            lines = server.lines()
            if sum("We want a new session so" in l for l in lines) >= messages and \
                    sum(LONG_PATH in l for l in lines) >= gets:
                break
            time.sleep(0.1)
        torn = [l[:100] + "..." + l[-100:] for l in lines if not RECORD.fullmatch(l)]
        assert not torn, (len(torn), len(lines), torn[:3])
        paths = [m.group(1) for m in map(ACCESS.search, lines) if m]
        assert paths.count(LONG_PATH) == gets
        assert sum("We want a new session so" in l for l in lines) == messages


def test_a_reader_that_goes_away_ends_nothing(upstream):
    with Orvant() as server:
        assert request(server.port, target="/before").status == 200
        server.close_log()
        # Every answer now has a record that cannot be written.
        for i in range(20):
            assert request(server.port, target=f"/after{i}").status == 200
        with WsClient(server.port) as ws:
            assert ws.handshake().status == 101
            ws.send_text('{"op":"newSession"}')
        assert request(server.port, target="/last").status == 200
        assert server.proc.poll() is None


def test_a_kill_under_a_slow_reader_loses_few_records(upstream):
    # A reader slower than the records come: the writers wait for it, so a kill finds at most
    # the process's few KiB of records not yet written.
    with Orvant(read_size=1000, read_pause=0.002) as server:
        answered = [0, threading.Lock()]
        stop = threading.Event()
        clients = [threading.Thread(target=get_loop, args=(server.port, "/x", 100000, answered, stop))
                   for _ in range(8)]
        for c in clients:
            c.start()
        time.sleep(2)
        server.proc.send_signal(signal.SIGTERM)
        server.proc.wait(10)
        stop.set()
        for c in clients:
            c.join(10)
        server.read_pause = 0
        server._reader.join(10)
        recorded = sum(1 for l in server.lines() if ACCESS.search(l))
        assert answered[0] > 1000, answered[0]
        assert answered[0] - recorded <= 200, (answered[0], recorded)
