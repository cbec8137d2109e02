"""PC-app update from the phone, the test phone against the real program:
installers signed by the minisign tool with the test key, which only the
test build of the program (velkrin_update_test) trusts; checksums from
hashlib. The program itself refuses them, and clears what earlier runs left
in its updates folder when it starts."""
import base64
import hashlib
import os
import subprocess
import time

import pytest

from phone import families as fam
from phone import frames, session
from test_backup import invoke_error
from conftest import build_dir
from program import UPDATE_TEST_BUILD, paired_to_program

KEY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "update_key", "test.key")
CAP_UPDATE = 0x8000
MiB = 1024 * 1024
SLICE = 262144


@pytest.fixture
def program(programs):
    """The program built to trust the test key."""
    return programs(binary=os.path.join(build_dir(), *UPDATE_TEST_BUILD))


def updates_folder(tmp_path):
    return tmp_path / "run" / "config" / "app.velkrin.companion" / "updates"


def signed(tmp_path, content, trusted):
    path = tmp_path / f"setup-{hashlib.sha256(content).hexdigest()[:8]}.exe"
    path.write_bytes(content)
    subprocess.run(["minisign", "-S", "-s", KEY, "-m", str(path), "-t", trusted], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return base64.b64encode((tmp_path / (path.name + ".minisig")).read_bytes()).decode()


class UpdatePhone:
    def __init__(self, port, keys):
        self.port, self.keys = port, keys
        self.client = None

    def connect(self):
        self.client = session.SessionClient(self.port, self.keys).handshake_xx(
            hello_payload=session.hello(caps=CAP_UPDATE))
        return self

    def offer(self, version, content, minisig, sha256=None):
        self.client.send(frames.cbor_frame(fam.UPDATE_OFFER, fam.update_offer(
            1, version, f"Velkrin-Setup-{version}.exe", len(content), sha256 or hashlib.sha256(content).digest(),
            minisig)))

    def next_get(self):
        while True:
            f = self.client.read()
            if f.type == fam.UPDATE_GET:
                return f.body()

    def serve(self, content, get, upto=None):
        """Answers one request with data slices, stopping after upto bytes."""
        end = get["offset"] + get["len"] if upto is None else min(upto, get["offset"] + get["len"])
        at = get["offset"]
        while at < end:
            piece = content[at:min(at + SLICE, end)]
            self.client.send(frames.frame_bytes(fam.UPDATE_DATA, 0, fam.update_data(get["req_id"], at, piece)))
            at += len(piece)

    def busy(self, get):
        self.client.send(frames.cbor_frame(fam.UPDATE_RESULT, {"req_id": get["req_id"], "code": "busy"}))


def paired(program):
    port, keys, client = paired_to_program(program)
    client.close()
    phone = UpdatePhone(port, keys).connect()
    program.wait(lambda: program.invoke("peers"))
    return phone


def state(program, want):
    return program.wait(lambda: (lambda s: s if s and s["state"] == want else None)(program.invoke("update_state")))


def test_an_offered_installer_downloads_through_busy_answers_and_a_dropped_session(program, tmp_path):
    phone = paired(program)
    assert program.invoke("update_state")["state"] == "none"
    content = b"MZ" + os.urandom(3 * MiB)
    minisig = signed(tmp_path, content, "file:Velkrin-Setup-1.4.0.exe\tversion:1.4.0")
    phone.offer("1.4.0", content, minisig)
    view = state(program, "available")
    assert view["version"] == "1.4.0" and view["size"] == len(content) and view["current"] == "1.0.0"
    assert view["peer"] == "Test phone" and view["reason"] is None and view["received"] == 0

    assert program.invoke("update_fetch") is True
    first = phone.next_get()
    assert (first["version"], first["offset"], first["len"]) == ("1.4.0", 0, MiB)
    phone.serve(content, first)
    second = phone.next_get()
    assert second["offset"] == MiB
    phone.busy(second)
    again = phone.next_get()
    assert again["offset"] == MiB and again["req_id"] != second["req_id"]
    phone.busy(again)
    third = phone.next_get()
    assert third["offset"] == MiB and third["req_id"] not in (second["req_id"], again["req_id"])
    phone.serve(content, third, upto=MiB + 2 * SLICE)
    partial = tmp_path / "run" / "config" / "app.velkrin.companion" / "updates" / (
        hashlib.sha256(content).hexdigest() + ".part")
    program.wait(lambda: partial.exists() and partial.stat().st_size == MiB + 2 * SLICE)
    phone.client.close()
    assert state(program, "failed")["reason"] == "connection"

    # Back again: the same offer, and the partial resumes where it stopped.
    phone.connect()
    phone.offer("1.4.0", content, minisig)
    state(program, "available")
    assert program.invoke("update_fetch") is True
    get = phone.next_get()
    assert get["offset"] == MiB + 2 * SLICE
    while True:
        phone.serve(content, get)
        if get["offset"] + get["len"] == len(content):
            break
        get = phone.next_get()
    ready = state(program, "ready")
    assert ready["received"] == len(content)
    installer = tmp_path / "run" / "config" / "app.velkrin.companion" / "updates" / "Velkrin-Setup-1.4.0.exe"
    assert hashlib.sha256(installer.read_bytes()).digest() == hashlib.sha256(content).digest()
    # Linux starts no Windows installer: the start fails and the update stays ready.
    assert invoke_error(program, "update_install")["error"] == "launch"
    assert program.invoke("update_state")["state"] == "ready"
    assert program.invoke("update_fetch") is True  # already here and checked


@pytest.mark.parametrize("tamper, reason", [
    ("flip", "checksum"),
    ("not_mz", "not_installer"),
    ("other_bytes_signed", "signature"),
    ("other_version", "version"),
])
def test_a_tampered_installer_fails_with_its_reason(program, tmp_path, tamper, reason):
    phone = paired(program)
    content = b"MZ" + os.urandom(MiB // 2)
    minisig = signed(tmp_path, content, "version:1.4.0")
    served, sha = content, None
    if tamper == "flip":
        served = content[:-1] + bytes([content[-1] ^ 1])
    elif tamper == "not_mz":
        served = b"NZ" + content[2:]
        minisig = signed(tmp_path, served, "version:1.4.0")
        sha = hashlib.sha256(served).digest()
    elif tamper == "other_bytes_signed":
        served = content[:-1] + bytes([content[-1] ^ 1])
        sha = hashlib.sha256(served).digest()
    elif tamper == "other_version":
        minisig = signed(tmp_path, content, "version:1.4.1")
    phone.offer("1.4.0", content, minisig, sha256=sha)
    state(program, "available")
    assert program.invoke("update_fetch") is True
    phone.serve(served, phone.next_get())
    assert state(program, "failed")["reason"] == reason
    updates = tmp_path / "run" / "config" / "app.velkrin.companion" / "updates"
    assert [p.name for p in updates.iterdir() if p.is_file()] == []


def test_the_program_itself_refuses_an_installer_signed_with_the_test_key(programs, tmp_path):
    program = programs()
    phone = paired(program)
    content = b"MZ" + os.urandom(MiB // 2)
    phone.offer("1.4.0", content, signed(tmp_path, content, "version:1.4.0"))
    state(program, "available")
    assert program.invoke("update_fetch") is True
    phone.serve(content, phone.next_get())
    assert state(program, "failed")["reason"] == "signature"
    assert [p.name for p in updates_folder(tmp_path).iterdir() if p.is_file()] == []


def test_what_earlier_runs_left_in_the_updates_folder_goes_at_start_up(programs, tmp_path):
    updates = updates_folder(tmp_path)
    (updates / "verified").mkdir(parents=True)
    partial = hashlib.sha256(b"x").hexdigest() + ".part"
    removed = {
        "Velkrin-Setup-1.3.0.exe": True,                 # an installer fetched before
        "Velkrin-Setup-1.3.0.exe.part": True,            # and one never finished
        partial: True,                                   # a download's partial file
        "verified/update-" + "0" * 32 + ".exe": True,     # a checked copy that was started
        "setup.exe": False,
        "Velkrin-Setup.1.3.0.exe": False,                # a full stop, not a hyphen
        "Velkrin-Setup-1.3.0.txt": False,
        hashlib.sha256(b"x").hexdigest()[:63] + ".part": False,
        "notes.txt": False,
        "verified/keep.txt": False,
    }
    for name in removed:
        (updates / name).write_bytes(b"MZ")
    program = programs()
    program.wait_listening()
    left = {name: not (updates / name).exists() for name in removed}
    assert left == removed


def test_reveal_report_takes_only_a_file_directly_in_the_reports_folder(program, tmp_path):
    report = program.invoke("report_problem")
    reports = tmp_path / "run" / "data" / "app.velkrin.companion" / "reports"
    assert os.path.dirname(report) == str(reports)
    assert program.invoke("reveal_report", {"path": report}) is None
    (reports / "inner").mkdir()
    (reports / "inner" / "Velkrin-report-1.zip").write_bytes(b"PK")
    outside = tmp_path / "Velkrin-report-2.zip"
    outside.write_bytes(b"PK")
    for refused in (str(reports), str(reports / "inner" / "Velkrin-report-1.zip"), str(outside),
                    str(reports / "inner" / ".." / os.path.basename(report)), str(reports / "missing.zip")):
        assert invoke_error(program, "reveal_report", {"path": refused})["error"] == \
            "That file isn’t a Velkrin report.", refused


def test_install_rechecks_and_starts_the_checked_copy_through_its_held_handle(tmp_path):
    from phone import pairing
    from phone.session_host import SessionHost
    from test_browse import event, paired_phone

    host = SessionHost(os.path.join(build_dir(), "tests", "incoming_host"), tmp_path / "data")
    try:
        client = paired_phone(host, caps=CAP_UPDATE)
        keys = client.keys
        phone = UpdatePhone(host.port, keys)
        phone.client = client
        content = b"MZ" + os.urandom(MiB + 7)
        digest = hashlib.sha256(content).hexdigest()
        phone.offer("1.4.0", content, signed(tmp_path, content, "version:1.4.0"))
        assert event(host, "update")["state"] == "available"

        def fetch_to_ready():
            host.command("update_fetch")
            assert host.answer() == {"fetch": True}
            get = phone.next_get()
            while True:
                phone.serve(content, get)
                if get["offset"] + get["len"] == len(content):
                    break
                get = phone.next_get()
            while (u := event(host, "update"))["state"] != "ready":
                assert u["state"] == "downloading", u

        fetch_to_ready()
        installer = tmp_path / "data" / "updates" / "Velkrin-Setup-1.4.0.exe"
        # Changed after the download: the check before the start refuses it.
        installer.write_bytes(content[:-1] + b"\0")
        host.command("update_install")
        assert host.answer() == {"error": "checksum"}
        assert not installer.exists()
        assert event(host, "update")["reason"] == "checksum"

        fetch_to_ready()
        host.command("update_install")
        launched = host.answer()["launched"]
        assert host.answer() == {"installed": True}
        assert launched["args"] == ["/S", "/UPDATE", "/R"]
        assert launched["sha256"] == digest
        # What starts is the private checked copy, not the folder's file.
        assert os.path.dirname(launched["program"]) == str(tmp_path / "data" / "updates" / "verified")
        client.close()
    finally:
        host.close()
