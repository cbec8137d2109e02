import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pytest  # noqa: E402

from phone import peer  # noqa: E402


def build_dir():
    """The build tree to test: ctest sets VELKRIN_BUILD_DIR; by hand, build/dev."""
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("VELKRIN_BUILD_DIR") or os.path.join(here, "..", "..", "build", "dev")


@pytest.fixture
def programs(tmp_path):
    """Starts the real program (program.Program) in tmp_path / name:
    programs(name="run", extra_env=None, **options). Each is stopped, and its
    exit status checked, when the test ends."""
    from program import Programs
    started = Programs(tmp_path)
    yield started.start
    started.stop_all()


@pytest.fixture
def program(programs):
    """The real program, started in tmp_path / "run"."""
    return programs()


@pytest.fixture
def wire_peer():
    """A started C++ wire peer and a connected phone; closed after the test."""
    p = peer.WirePeer(os.path.join(build_dir(), "tests", "wire_peer"))
    yield p
    p.close()


class _SharedPeer:
    """One wire peer for a whole module, replaced when a test has ended it.
    Tests that only exchange decodable or refused bodies keep the connection
    going, so most of them share one process."""

    def __init__(self):
        self.current = None

    def get(self):
        if self.current is None or self.current.proc.poll() is not None:
            if self.current is not None:
                self.current.close()
            self.current = peer.WirePeer(os.path.join(build_dir(), "tests", "wire_peer"))
        return self.current

    def close(self):
        if self.current is not None:
            self.current.close()


@pytest.fixture(scope="module")
def _shared_peer():
    holder = _SharedPeer()
    yield holder
    holder.close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if rep.when == "call":
        item.wire_failed = rep.failed


@pytest.fixture
def shared_peer(request, _shared_peer):
    p = _shared_peer.get()
    yield p
    # After a failure the connection may hold unread frames: start afresh.
    if getattr(request.node, "wire_failed", True):
        p.close()
