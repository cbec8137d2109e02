"""Captures into the foreground application, the test phone against the real
program: the program asks the phone for a photo (frame 0xC4), the phone
answers with its states, its result and the file; the program stores the
file in the Captures folder and, by the window in front (a window table the
test writes), pastes it with Ctrl+V, reveals it or saves it into a folder."""
import json
import os
import struct
import time
import zlib
from pathlib import Path

import pytest

from phone import families as fam
from phone import frames, session
from phone.file_send import FileSender, OutgoingFile
from program import PHONE_NAME, paired_to_program

CAP_CAPTURE = 0x100
VK_CONTROL, VK_V, KEY_UP = 0x11, 0x56, 0x2


def png_1x1(rgba):
    """A 1x1 RGBA PNG, written by hand."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\x00" + rgba)) + \
        chunk(b"IEND", b"")


class Desktop:
    """The window table the program's stand-in desktop reads at every call."""

    def __init__(self, path):
        self.path = path
        self.windows = [
            {"handle": 7, "pid": 4100, "exe": "C:\\Program Files\\Microsoft Office\\WINWORD.EXE", "class": "OpusApp",
             "title": "Document1"},
            {"handle": 9, "pid": 4200, "exe": "C:\\Windows\\System32\\notepad.exe", "class": "Notepad",
             "title": "notes.txt"},
        ]
        self.front(0)

    def front(self, handle):
        tmp = self.path.with_suffix(".tmp")
        tmp.write_text(json.dumps({"foreground": handle, "windows": self.windows}))
        os.replace(tmp, self.path)


@pytest.fixture
def rig(programs, tmp_path):
    desktop = Desktop(tmp_path / "desktop.json")
    keys_log = tmp_path / "input.jsonl"
    program = programs(extra_env={"VELKRIN_TEST_DESKTOP": str(desktop.path),
                                  "VELKRIN_TEST_INPUT_LOG": str(keys_log)})
    return program, desktop, keys_log


class CapturePhone:
    def __init__(self, program):
        port, keys, pairing_client = paired_to_program(program)
        pairing_client.close()  # the pairing session announced no capture support
        program.wait(lambda: not any(p.get("connected") for p in program.invoke("peers")))
        self.program = program
        self.client = session.SessionClient(port, keys).handshake_xx(
            hello_payload=session.hello(name=PHONE_NAME, caps=CAP_CAPTURE))
        program.wait(lambda: any(p.get("connected") for p in program.invoke("peers")))

    def next_capture_frame(self):
        while True:
            try:
                f = self.client.read()
            except TimeoutError:
                # What the program made of its captures says why nothing came.
                raise AssertionError(f"no capture frame; captures: {self.program.invoke('captures')}\n"
                                     f"log:\n{self.program.log_text()}") from None
            if fam.CAPTURE_REQUEST <= f.type <= fam.CAPTURE_CANCEL:
                return f.type, f.body()

    def announce(self, request, name, content, mime):
        """The shown state and the result naming the file; gives the file."""
        req_id = request["req_id"]
        self.client.send(frames.cbor_frame(fam.CAPTURE_STATUS, fam.capture_status(req_id, "shown")))
        f = OutgoingFile(name, content, mime=mime)
        self.client.send(frames.cbor_frame(
            fam.CAPTURE_RESULT, fam.capture_result(req_id, f.file_id, name, mime, len(content))))
        return f

    def send(self, f, wrong_chunk=None):
        """Sends the file; gives the PC's answer frame type (FileDone or Cancel)."""
        sender = FileSender(self.client)
        accept = sender.offer_one(f)
        sender.send_range(f, sender.resume_from(f, accept), wrong_chunk=wrong_chunk)
        if wrong_chunk is None:
            sender.file_end(f)
        t, _, _ = sender.result()
        return t

    def answer(self, request, name, content, mime):
        assert self.send(self.announce(request, name, content, mime)) == frames.FILE_DONE


def capture(program, **args):
    return program.invoke("capture_request", {"kind": "photo", "toFolder": None, **args})


def finished(program, cid):
    def done():
        for c in program.invoke("captures"):
            if c["id"] == cid and c["state"] not in ("asking", "waiting_phone", "shown", "sending", "receiving"):
                return c
        return None
    return program.wait(done)


def delivered(program, n):
    return program.wait(lambda: program.log_text().count("capture delivered") >= n and program.log_text())


def key_batches(path):
    if not path.exists():
        return []
    return [json.loads(line)["records"] for line in path.read_text().splitlines() if line.strip()]


def test_word_gets_the_photo_pasted_notepad_gets_it_revealed_and_a_folder_gets_it_saved(rig, tmp_path):
    program, desktop, keys_log = rig
    phone = CapturePhone(program)
    captures = tmp_path / "run" / "home" / "Pictures" / "Velkrin"
    picture = png_1x1(b"\x10\x20\x30\xff")

    # Word in front: the tracker remembers it, the request goes to the phone.
    desktop.front(7)
    time.sleep(0.6)  # two passes of the foreground tracker
    cid = capture(program)
    t, request = phone.next_capture_frame()
    assert t == fam.CAPTURE_REQUEST
    assert request["kind"] == "photo" and request["format"] == "jpeg", request
    assert request["req_id"] & 0xFFFFFFFF == cid
    phone.answer(request, "IMG_0001.PNG", picture, "image/png")
    record = finished(program, cid)
    assert record["state"] == "done", record
    assert record["path"] == str(captures / "IMG_0001.PNG")
    assert (captures / "IMG_0001.PNG").read_bytes() == picture
    delivered(program, 1)
    batches = key_batches(keys_log)
    assert len(batches) == 1, batches
    assert [(r["vk"], r["flags"]) for r in batches[0]] == [
        (VK_CONTROL, 0), (VK_V, 0), (VK_V, KEY_UP), (VK_CONTROL, KEY_UP)]

    # Notepad in front: nothing is typed, the file is revealed.
    desktop.front(9)
    time.sleep(0.6)
    cid = capture(program)
    _, request = phone.next_capture_frame()
    phone.answer(request, "IMG_0001.PNG", picture, "image/png")
    record = finished(program, cid)
    assert record["path"] == str(captures / "IMG_0001 (1).PNG")
    log = delivered(program, 2)
    assert "revealed=true" in log.split("capture delivered")[2].splitlines()[0], log
    assert len(key_batches(keys_log)) == 1

    # A folder for this one capture: saved there, nothing typed.
    desktop.front(7)
    time.sleep(0.6)
    folder = tmp_path / "Chosen"
    cid = capture(program, toFolder=str(folder))
    _, request = phone.next_capture_frame()
    phone.answer(request, "IMG_0002.PNG", picture, "image/png")
    finished(program, cid)
    delivered(program, 3)
    program.wait(lambda: (folder / "IMG_0002.PNG").exists())
    assert (folder / "IMG_0002.PNG").read_bytes() == picture
    assert len(key_batches(keys_log)) == 1
    assert program.invoke("reveal_capture", {"path": str(folder / "IMG_0002.PNG")}) is None


def test_a_phone_that_shows_nothing_is_told_to_stop_after_ten_seconds(rig):
    program, _, _ = rig
    phone = CapturePhone(program)
    phone.client.sock.settimeout(30)  # the program stays silent for ten seconds
    cid = capture(program, kind="scan")
    t, request = phone.next_capture_frame()
    assert t == fam.CAPTURE_REQUEST and request["kind"] == "scan" and request["format"] == "pdf", request
    t, cancel = phone.next_capture_frame()
    assert t == fam.CAPTURE_CANCEL and cancel["req_id"] == request["req_id"], cancel
    record = finished(program, cid)
    assert record["state"] == "timeout" and record["detail"] == "The iPhone didn't answer.", record


def inbox_files(program):
    inbox = program.invoke("server_info")["inbox_dir"]
    return sorted(str(p.relative_to(inbox)) for p in Path(inbox).rglob("*") if p.is_file())


def test_files_for_waiting_captures_get_free_names_and_failures_their_reason(rig, tmp_path):
    program, desktop, _ = rig
    desktop.front(0)
    phone = CapturePhone(program)
    captures = tmp_path / "run" / "home" / "Pictures" / "Velkrin"
    heic = b"\x00\x00\x00\x18ftypheic" + bytes(64)

    for want in ("IMG_1.HEIC", "IMG_1 (1).HEIC"):
        cid = capture(program, kind="photo")
        _, request = phone.next_capture_frame()
        phone.answer(request, "IMG_1.HEIC", heic, "image/heic")
        record = finished(program, cid)
        assert record["state"] == "done" and record["path"] == str(captures / want), record
        assert (captures / want).read_bytes() == heic

    # A transfer the PC refuses half-way (a chunk that does not match its
    # hash, no reason word recorded): the capture fails with the code's name.
    cid = capture(program, kind="photo")
    _, request = phone.next_capture_frame()
    f = phone.announce(request, "IMG_2.HEIC", heic, "image/heic")
    assert phone.send(f, wrong_chunk=0) == frames.CANCEL
    record = finished(program, cid)
    assert record["state"] == "failed", record
    assert record["detail"] == "The photo didn't arrive (ChunkHashMismatch).", record
    assert sorted(p.name for p in captures.iterdir()) == ["IMG_1 (1).HEIC", "IMG_1.HEIC"]
    assert inbox_files(program) == []


def test_a_photo_for_a_cancelled_capture_is_deleted(rig, tmp_path):
    program, desktop, _ = rig
    desktop.front(0)
    phone = CapturePhone(program)
    cid = capture(program, kind="photo")
    _, request = phone.next_capture_frame()
    f = phone.announce(request, "IMG_3.JPG", b"\xff\xd8late photo", "image/jpeg")
    program.wait(lambda: finished_or_none(program, cid, "receiving"))
    assert program.invoke("capture_cancel", {"id": cid}) is True
    t, cancel = phone.next_capture_frame()
    assert t == fam.CAPTURE_CANCEL and cancel["req_id"] == request["req_id"], cancel
    # The phone sends the photo all the same.
    assert phone.send(f) == frames.FILE_DONE
    program.wait(lambda: inbox_files(program) == [])
    record = finished(program, cid)
    assert record["state"] == "cancelled" and record["path"] is None, record
    captures = tmp_path / "run" / "home" / "Pictures" / "Velkrin"
    assert not captures.exists() or list(captures.iterdir()) == []


def finished_or_none(program, cid, state):
    return any(c["id"] == cid and c["state"] == state for c in program.invoke("captures"))
