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
