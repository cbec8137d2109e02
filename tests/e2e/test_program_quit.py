"""Quitting the real program from outside its windows: SIGTERM in the middle
of a file from the phone quits in order (exit code 0, the session told to
close, the verified part of the file and its resume record kept, the stores
readable), and the next start resumes the file where the verified chunks end.
Ctrl+C in the program's terminal (SIGINT) quits the same way."""
import json
import os
import re
import signal

import pytest

from phone import frames, records, session
from phone.b3 import b3
from phone.file_send import CHUNK, FileSender, OutgoingFile
from program import LISTENING, known_phones

MIB = 1024 * 1024
SYNC_LOADED = r'sync store loaded device="([0-9a-f]+)"'


@pytest.fixture
def phone(tmp_path):
    [(keys, _)] = known_phones(tmp_path / "run", ["Test phone"])
    return keys


@pytest.fixture
def started(programs):
    count = [0]

    def start():
        # Every start writes to the same daily log: this one's is its n-th line.
        count[0] += 1
        n = count[0]
        p = programs(minimized=True, log="info")
        p.session_port = int(p.wait_log("(?s)" + ".*".join([LISTENING.pattern] * n)).group(2 * n - 1))
        return p
    return start


def connect(program, keys):
    return FileSender(session.SessionClient(program.session_port, keys).handshake_xx(session.RECONNECT_XX))


def pong(sender, n):
    """Reads up to the Pong of a Ping: everything sent before it was handled."""
    sender.client.send(frames.ping(n))
    while True:
        f = sender.client.read()
        if f.type == frames.PONG and f.body()["n"] == n:
            return


def closed_by_pc(client):
    """True when the PC sends Close (or just ends the connection)."""
    while True:
        try:
            f = client.read()
        except (records.Closed, ConnectionResetError):
            return True
        if f.type == frames.CLOSE:
            return True


def files_named(root, name):
    return [os.path.join(d, n) for d, _, names in os.walk(root) for n in names if n == name]


def test_sigterm_during_a_file_quits_in_order_and_the_next_start_resumes_it(phone, started, tmp_path):
    program = started()
    first_store = re.search(SYNC_LOADED, program.log_text()).group(1)
    f = OutgoingFile("movie.mp4", os.urandom(10 * MIB))
    sender = connect(program, phone)
    sender.offer([f])
    assert [kind for kind, _ in sender.answers([f])] == ["accept"]
    sender.send_range(f, 0, 2 * CHUNK + 300_000)
    pong(sender, 5)

    program.proc.send_signal(signal.SIGTERM)
    assert program.proc.wait(timeout=60) == 0, program.output()
    assert closed_by_pc(sender.client)
    sender.client.close()
    log = program.log_text()
    assert log.index("quit requested") < log.index("native endpoint stopped"), log

    # What was verified stays for the resume, and the record is whole.
    part = files_named(tmp_path / "run", f.file_id.hex() + ".part")
    record = files_named(tmp_path / "run", f.file_id.hex() + ".json")
    assert len(part) == 1 and len(record) == 1
    assert json.loads(open(record[0]).read())["chunk_hashes"] == [f.chunk_hash(0).hex(), f.chunk_hash(1).hex()]
    trusted = json.loads((tmp_path / "run" / "config" / "app.velkrin.companion" / "trusted.json").read_text())
    assert [d["name"] for d in trusted["devices"]] == ["Test phone"]

    again = started()
    assert re.findall(SYNC_LOADED, again.log_text()) == [first_store, first_store]
    sender = connect(again, phone)
    accept = sender.offer_one(f)
    assert accept == {"file_id": f.file_id, "resume_offset": 2 * CHUNK, "last_chunk_hash": f.chunk_hash(1)}
    sender.send_file(f, accept)
    kind, body, _ = sender.result()
    assert kind == frames.FILE_DONE and body["code"] == 0, body
    again.wait_log(rf'file verified dir="in" blake3="{f.blake3().hex()}"')
    stored = files_named(tmp_path / "run" / "home", "movie.mp4")
    assert len(stored) == 1 and b3(open(stored[0], "rb").read()) == f.blake3()
    sender.client.close()


def test_ctrl_c_in_the_terminal_quits_in_order(phone, started):
    program = started()
    sender = connect(program, phone)
    pong(sender, 1)
    program.proc.send_signal(signal.SIGINT)
    assert program.proc.wait(timeout=60) == 0, program.output()
    assert closed_by_pc(sender.client)
    log = program.log_text()
    assert log.index("quit requested") < log.index("native endpoint stopped"), log
