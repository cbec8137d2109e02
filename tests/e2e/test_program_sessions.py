"""A known phone's sessions with the real program, seen in its log: each
session comes up with its mode, a second session of the same phone replaces
the first (which is told to close), a file it sends lands whole and verified,
and each end is logged once."""
import os
import re

import pytest

from phone import frames, session
from phone.b3 import b3
from phone.file_send import FileSender, OutgoingFile
from program import LISTENING, known_phones


@pytest.fixture
def program(programs, tmp_path):
    [(keys, peer_id)] = known_phones(tmp_path / "run", ["Test phone"])
    p = programs(minimized=True, log="info")
    p.keys = keys
    p.peer_id = peer_id
    p.session_port = int(p.wait_log(LISTENING).group(1))
    return p


def test_a_second_session_replaces_the_first_and_each_end_is_logged(program):
    up = rf'session up peer="{program.peer_id}" mode="ReconnectXx"'
    first = session.SessionClient(program.session_port, program.keys).handshake_xx(session.RECONNECT_XX)
    program.wait_log(up)
    second = session.SessionClient(program.session_port, program.keys).handshake_xx(session.RECONNECT_XX)
    program.wait_log(rf'(?s){up}.*{up}')
    # The first is told to close and ends; the second goes on.
    for _ in range(8):
        if first.read().type == frames.CLOSE:
            break
    else:
        raise AssertionError("no Close for the replaced session")
    first.expect_closed()
    program.wait_log(rf'session closed peer="{program.peer_id}"')

    f = OutgoingFile("report.bin", os.urandom(200_000))
    sender = FileSender(second)
    sender.offer([f])
    for kind, body in sender.answers([f]):
        assert kind == "accept", body
    sender.send_range(f, 0)
    sender.file_end(f)
    kind, body, _ = sender.result()
    assert kind == frames.FILE_DONE and body["code"] == 0, body
    program.wait_log(rf'file verified dir="in" blake3="{f.blake3().hex()}"')
    stored = [os.path.join(d, n) for d, _, names in os.walk(program.root / "home") for n in names
              if n == "report.bin"]
    assert len(stored) == 1 and b3(open(stored[0], "rb").read()) == f.blake3()

    second.close()
    program.wait_log(rf'(?s)session closed peer="{program.peer_id}".*session closed peer="{program.peer_id}"')
    assert len(re.findall(r"session closed ", program.log_text())) == 2


# What the running program serves, by the bit a phone looks for before it uses
# a family (the phone sends nothing of a family the PC did not announce).
SERVED = {
    0: "clipboard pull", 1: "batches", 2: "inline clipboard", 3: "edit", 4: "browse",
    5: "clipboard sync", 6: "note sync", 7: "photo backup", 8: "capture", 9: "print",
    10: "camera streams", 11: "mirror streams", 12: "remote control", 13: "open on PC", 15: "updates",
}


def test_the_hello_announces_every_family_the_program_serves(program):
    client = session.SessionClient(program.session_port, program.keys).handshake_xx(session.RECONNECT_XX)
    caps = client.pc_hello["caps"]
    client.close()
    missing = [name for bit, name in SERVED.items() if not caps >> bit & 1]
    assert not missing, f"caps {caps:#06x} lacks {missing}"
    unserved = caps & ~sum(1 << bit for bit in SERVED)
    assert unserved == 0, f"caps {caps:#06x} announces {unserved:#x}, which nothing serves"
