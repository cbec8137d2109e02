"""The real program's start-up, seen from outside: velkrin runs in a private
home on 127.0.0.1 only (VELKRIN_TEST_LOOPBACK), writes its daily log, and a
phone that the trust store knows reaches its session listener. A port in use
and a damaged state file end or bend the start the way the user is told."""
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import build_dir
from phone import noise, pairing, session

LISTENING = re.compile(r'velkrin host listening tcp="127\.0\.0\.1:(\d+)" http="127\.0\.0\.1:(\d+)" udp="null"')


class Program:
    def __init__(self, root, loopback_port=0, extra_env=None):
        self.root = root
        for name in ("home", "config", "data", "tmp"):
            (root / name).mkdir(parents=True, exist_ok=True)
        # The single-instance guard's socket path must stay short.
        self.runtime = tempfile.mkdtemp(prefix="vkrt-")
        env = {
            "PATH": os.environ.get("PATH", ""),
            "HOME": str(root / "home"),
            "XDG_CONFIG_HOME": str(root / "config"),
            "XDG_DATA_HOME": str(root / "data"),
            "XDG_RUNTIME_DIR": self.runtime,
            "TMPDIR": str(root / "tmp"),
            "VELKRIN_LOG": "info",
            "VELKRIN_TEST_LOOPBACK": str(loopback_port),
            "VELKRIN_PORT": "0",
            "COMPUTERNAME": "E2E PC",
            # Folders and files are never opened on the test machine.
            "VELKRIN_SHELL_RECORD": "1",
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(extra_env or {})
        self.proc = subprocess.Popen([os.path.join(build_dir(), "app", "velkrin"), "--minimized"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def log_text(self):
        day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        path = self.root / "data" / "app.velkrin.companion" / "logs" / f"velkrin.log.{day}"
        return path.read_text() if path.exists() else ""

    def wait_log(self, pattern, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.log_text())
            if m:
                return m
            assert self.proc.poll() is None, f"velkrin ended: {self.proc.stderr.read().decode()}"
            time.sleep(0.05)
        raise AssertionError(f"no {pattern!r} in the log:\n{self.log_text()}")

    def close(self):
        # SIGTERM quits in order; a quit that hangs is ended all the same.
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        shutil.rmtree(self.runtime, ignore_errors=True)


@pytest.fixture
def programs(tmp_path):
    started = []

    def start(name="run", **kw):
        p = Program(tmp_path / name, **kw)
        started.append(p)
        return p
    yield start
    for p in started:
        p.close()


def test_a_known_phone_reaches_the_started_program(programs, tmp_path):
    keys = noise.new_keypair()
    state = tmp_path / "run" / "config" / "app.velkrin.companion"
    state.mkdir(parents=True)
    entry = {"device_id": pairing.device_id_text(pairing.device_id(keys.public.data)),
             "static_pk": keys.public.data.hex(), "name": "Test phone", "role": 1,
             "paired_at_ms": 1700000000000, "last_seen_ms": 1700000000000, "revoked": False}
    (state / "trusted.json").write_text(json.dumps({"devices": [entry]}))
    program = programs()
    m = program.wait_log(LISTENING)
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


def test_a_session_port_in_use_fails_the_start_and_the_program_runs_on(programs):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        program = programs(loopback_port=taken.getsockname()[1])
        program.wait_log(r"ERROR velkrin_windows_lib: host failed to start: i/o: Address already in use")
        time.sleep(0.3)
        assert program.proc.poll() is None
        assert "velkrin host listening" not in program.log_text()


def test_damaged_state_files(programs, tmp_path):
    # trusted.json that does not parse ends the start; the file stays as it was.
    trusted = tmp_path / "trust" / "config" / "app.velkrin.companion" / "trusted.json"
    trusted.parent.mkdir(parents=True)
    trusted.write_text('{"devices": [')
    broken = programs("trust")
    broken.wait_log(r"host failed to start: protocol error MalformedFrame: trust store: ")
    assert trusted.read_text() == '{"devices": ['

    # replica.json that does not parse is set aside and the start goes on.
    root = tmp_path / "replica"
    sync = root / "config" / "app.velkrin.companion" / "sync"
    sync.mkdir(parents=True)
    (sync / "replica.json").write_text("not a replica")
    program = programs("replica")
    program.wait_log(LISTENING)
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


def test_a_loopback_run_holds_every_socket_to_loopback(programs):
    """Read from the kernel's own tables: every TCP and UDP socket the
    program holds is on the loopback interface, and nothing is sent to a
    multicast group."""
    program = programs()
    program.wait_log(LISTENING)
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
