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
def wire_peer():
    """A started C++ wire peer and a connected phone; closed after the test."""
    p = peer.WirePeer(os.path.join(build_dir(), "tests", "wire_peer"))
    yield p
    p.close()
