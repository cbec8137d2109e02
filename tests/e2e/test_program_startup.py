"""The real program's start-up, seen from outside: velkrin runs in a private
home on 127.0.0.1 only (VELKRIN_TEST_LOOPBACK), writes its daily log, and a
phone that the trust store knows reaches its session listener. A port in use
and a damaged state file end or bend the start the way the user is told."""
import os
import re
import socket
import time

import pytest

from phone import session
from program import LISTENING, known_phones

# A loopback run listens on no UDP port: no discovery.
LISTENING_ON_LOOPBACK = re.compile(LISTENING.pattern + r' udp="null"')


@pytest.fixture
def start(programs):
    """Starts the program as at sign-in (minimized), logging what it does."""
    return lambda name="run", **kw: programs(name, minimized=True, log="info", **kw)


def test_a_known_phone_reaches_the_started_program(start, tmp_path):
    known_phones(tmp_path / "run", ["Test phone"])
    program = start()
    m = program.wait_log(LISTENING_ON_LOOPBACK)
    log = program.log_text()
    # Set-up's first line comes before the host's, with the shell's target.
    assert re.search(r'^\S+Z  INFO velkrin_windows_lib: Velkrin starting version="1\.0\.0" log_dir="', log, re.M), log
    assert log.index("Velkrin starting") < log.index("sync store loaded") < log.index("velkrin host listening")
    client = session.SessionClient(int(m.group(1)))
    client.handshake_xx(session.RECONNECT_XX)
    assert client.pc_hello["name"] == "E2E PC"
    assert client.pc_hello["role"] == 2
    client.close()
    # The HTTPS port answers TLS (a plain connect is enough to show it listens).
    socket.create_connection(("127.0.0.1", int(m.group(2))), timeout=5).close()


def test_a_session_port_in_use_fails_the_start_and_the_program_runs_on(start):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        program = start(loopback_port=taken.getsockname()[1])
        program.wait_log(r"ERROR velkrin_windows_lib: host failed to start: i/o: Address already in use")
        time.sleep(0.3)
        assert program.proc.poll() is None
        assert "velkrin host listening" not in program.log_text()


def test_damaged_state_files(start, tmp_path):
    # trusted.json that does not parse ends the start; the file stays as it was.
    trusted = tmp_path / "trust" / "config" / "app.velkrin.companion" / "trusted.json"
    trusted.parent.mkdir(parents=True)
    trusted.write_text('{"devices": [')
    broken = start("trust")
    broken.wait_log(r"host failed to start: protocol error MalformedFrame: trust store: ")
    assert trusted.read_text() == '{"devices": ['

    # replica.json that does not parse is set aside and the start goes on.
    root = tmp_path / "replica"
    sync = root / "config" / "app.velkrin.companion" / "sync"
    sync.mkdir(parents=True)
    (sync / "replica.json").write_text("not a replica")
    program = start("replica")
    program.wait_log(LISTENING_ON_LOOPBACK)
    assert (sync / "replica.unreadable").read_text() == "not a replica"
    m = re.search(r'sync store loaded device="([0-9a-f]*)" notes=0 clips=0', program.log_text())
    assert m and len(m.group(1)) == 32, program.log_text()


def _socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    return inodes


def _is_loopback(hex_address):
    """/proc/net's address: IPv4 as one little-endian word, IPv6 as four."""
    words = [bytes.fromhex(hex_address[i:i + 8])[::-1] for i in range(0, len(hex_address), 8)]
    raw = b"".join(words)
    if len(raw) == 4:
        return raw[0] == 127
    return raw == bytes(15) + b"\x01" or (raw[:12] == bytes(10) + b"\xff\xff" and raw[12] == 127)


def test_a_loopback_run_holds_every_socket_to_loopback(start):
    """Read from the kernel's own tables: every TCP and UDP socket the
    program holds is on the loopback interface, and nothing is sent to a
    multicast group."""
    program = start()
    program.wait_log(LISTENING_ON_LOOPBACK)
    pid = program.proc.pid
    ours = _socket_inodes(pid)
    seen = []
    for table in ("tcp", "tcp6", "udp", "udp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            for line in f:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if inode in ours:
                    seen.append((table, local, state))
    listening = [s for s in seen if s[0].startswith("tcp") and s[2] == "0A"]
    # The session listener, the HTTPS server and the window shell's server.
    assert len(listening) >= 3, seen
    assert not [s for s in seen if s[0].startswith("udp")], seen
    outside = [s for s in seen if not _is_loopback(s[1].split(":")[0])]
    assert not outside, outside
