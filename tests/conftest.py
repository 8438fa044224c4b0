import pytest

from harness import FakeUpstream, Orvant


@pytest.fixture
def upstream():
    """A fake front end on 127.0.0.1:8081 answering 200 "ok"; set .respond to change that."""
    with FakeUpstream() as up:
        yield up


@pytest.fixture
def orvant():
    """The server, started and listening (normally on port 4000)."""
    server = Orvant().start()
    yield server
    server.stop()
    assert_no_sanitizer_report(server)


# --- Sanitizer builds (make sanitize) -------------------------------------------------------
# The sanitizers stop the server at their first report (halt_on_error, exit statuses 86 to 88);
# a report on its standard error, or such an exit, fails the test that ran it.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error:")
SANITIZER_EXIT_CODES = (86, 87, 88)


def assert_no_sanitizer_report(server, log=None):
    """log: the server's standard error to look at, when not all of it."""
    log = server.log() if log is None else log
    for marker in SANITIZER_MARKERS:
        if marker in log:
            start = log.index(marker)
            raise AssertionError(f"sanitizer report on the server's stderr:\n{log[max(0, start - 200):start + 6000]}")
    rc = server.proc.returncode if server.proc else None
    assert rc not in SANITIZER_EXIT_CODES, f"server stopped by a sanitizer (exit {rc}):\n{log[-6000:]}"
