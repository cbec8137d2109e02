"""The PC's own copies join the clipboard history of the real program: the
test plays the PC's other programs through the stand-in clipboard's test
door (VELKRIN_TEST_CLIPBOARD), and a syncing test phone receives what is
recorded. Private copies, excluded programs and the program's own writes to
the clipboard never reach the history."""
import json
import os
import socket

import pytest

from phone import frames, messages, session
from phone import sync
from program import known_phones

NOTES = "C:\\Program Files\\Notes\\notes.exe"
TEXT_FORMAT = 13  # UTF-16LE with a zero unit at the end
# Each a privacy marker a program may put beside its text.
MARKERS = [
    ("ExcludeClipboardContentFromMonitorProcessing", b""),
    ("CanIncludeInClipboardHistory", (0).to_bytes(4, "little")),
    ("CanUploadToCloudClipboard", (0).to_bytes(4, "little")),
]


class Door:
    """One connection to the clipboard test door: a JSON line each way."""

    def __init__(self, program):
        path = os.path.join(program.runtime, "app.velkrin.companion", "clipboard-test.sock")
        # The door opens with the program's first use of the clipboard.
        program.wait(lambda: os.path.exists(path))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.lines = self.sock.makefile("r")

    def ask(self, **request):
        self.sock.sendall((json.dumps(request) + "\n").encode())
        answer = json.loads(self.lines.readline())
        assert answer.get("ok") is True, (request, answer)
        return answer

    def copy(self, app, text, extra=()):
        blocks = [[TEXT_FORMAT, (text + "\0").encode("utf-16-le").hex()]]
        blocks += [[name, data.hex()] for name, data in extra]
        return self.ask(op="copy", app=app, formats=blocks)

    def text(self):
        block = self.ask(op="read")["formats"].get(str(TEXT_FORMAT))
        return None if block is None else bytes.fromhex(block).decode("utf-16-le").rstrip("\0")

    def close(self):
        self.lines.close()
        self.sock.close()


@pytest.fixture
def program(programs, tmp_path):
    [(keys, peer_id)] = known_phones(tmp_path / "run", ["Phone"])
    p = programs(extra_env={"VELKRIN_TEST_CLIPBOARD": "1"})
    p.keys = keys
    p.peer_id = peer_id
    p.session_port = int(p.wait_listening().group(1))
    return p


class Phone:
    """A syncing phone that keeps every frame the program sends it."""

    def __init__(self, program):
        self.client = session.SessionClient(program.session_port, program.keys)
        self.client.handshake_xx(session.RECONNECT_XX, hello_payload=session.hello(caps=sync.CLIP))
        self.peer = sync.SyncPeer("phone-a", ["clip"])
        self.seen = []

    def next_sync(self):
        while True:
            f = self.client.read()
            self.seen.append(f.type)
            if f.type in (sync.HELLO, sync.OPS, sync.SUMMARY):
                return f.type, f.body()

    def next_clip_op(self):
        """The next clip op the program pushes, answered with a summary."""
        while True:
            kind, body = self.next_sync()
            if kind == sync.OPS and body["s"] == "clip":
                self.client.send(self.peer.take(body))
                [op] = body["ops"]
                return op

    def next_clip(self):
        return self.next_clip_op()["f"]


# The clipboard loops that look at every change: the clipboard watch and the
# monitor.
LOOPS = 2


def judged(program, door):
    """Waits until the monitor has judged what the clipboard holds now: each
    loop, once it has looked at the clipboard, waits past its sequence number
    for the next change."""
    program.wait(lambda: door.ask(op="read")["settled"] >= LOOPS)


def test_pc_copies_reach_the_phone_unless_private_excluded_or_the_programs_own(program):
    phone = Phone(program)
    kind, hello = phone.next_sync()
    assert kind == sync.HELLO
    phone.client.send(phone.peer.hello())
    program.wait(lambda: f'sync session bound peer="{program.peer_id}"' in program.log_text())
    settings = program.invoke("set_sync_settings", {"settings": {"record_pc_copies": True, "ignore_private": True,
                                                                 "exclude_apps": []}})
    assert settings["record_pc_copies"] is True
    door = Door(program)
    # Copies made before the monitor took its starting point are never
    # recorded: wait until it waits past it.
    judged(program, door)

    def recorded_next(text, app=NOTES):
        door.copy(app, text)
        fields = phone.next_clip()
        assert fields["text"] == text, fields
        return fields

    # A copy by Notes: pushed as a clip op with the PC as its source, and at
    # the top of the history.
    fields = recorded_next("meeting at 10")
    assert (fields["src"], fields["from"], fields["via"], fields["kind"]) == ("E2E PC", "pc", "copy", "text")
    top = program.invoke("sync_clips")[0]
    assert (top["text"], top["src"], top["from"], top["via"]) == ("meeting at 10", "E2E PC", "pc", "copy")

    # Private copies: the monitor looks at each, records none; the next plain
    # copy is the next op the phone gets.
    for i, marker in enumerate(MARKERS):
        door.copy(NOTES, f"password {i}", extra=[marker])
        judged(program, door)
        recorded_next(f"after private {i}")

    # A program on the excluded list, written as the user may type it.
    program.invoke("set_sync_settings", {"settings": {"record_pc_copies": True, "ignore_private": True,
                                                      "exclude_apps": [" Notes.EXE "]}})
    door.copy(NOTES, "from an excluded program")
    judged(program, door)
    recorded_next("from another program", app="C:\\Tools\\editor.exe")

    # The program's own writes: a phone's clipboard put on the PC, and a
    # history item copied back. Neither is recorded or sent back.
    phone.client.send(frames.cbor_frame(frames.CLIPBOARD, messages.clipboard(7, "text/plain", b"from the phone", 1)))
    fields = phone.next_clip()  # the phone's clipboard joins the history as the phone's
    assert (fields["text"], fields["from"]) == ("from the phone", "iphone"), fields
    program.wait(lambda: door.text() == "from the phone")
    judged(program, door)
    recorded_next("after the phone's clipboard", app="C:\\Tools\\editor.exe")

    first = next(c for c in program.invoke("sync_clips") if c["text"] == "meeting at 10")
    program.invoke("clip_copy", {"id": first["id"], "formatted": False})
    # The command itself marks the item used again, once; the monitor adds nothing.
    op = phone.next_clip_op()
    assert (op["r"], op["f"]["from"], op["f"]["via"]) == (first["id"], "pc", "copy"), op
    program.wait(lambda: door.text() == "meeting at 10")
    judged(program, door)
    recorded_next("after the copy back", app="C:\\Tools\\editor.exe")

    assert frames.CLIPBOARD not in phone.seen and frames.TEXT not in phone.seen
    texts = [c["text"] for c in program.invoke("sync_clips")]
    assert texts == ["after the copy back", "meeting at 10", "after the phone's clipboard", "from the phone",
                     "from another program", "after private 2", "after private 1", "after private 0"], texts
    door.close()
    phone.client.close()
