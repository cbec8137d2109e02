"""A phone hands the real host files to edit on the PC: the test phone offers
and sends them, the host places and "opens" them (the Linux shell stand-in
records the call and answers as scripted), and every save made on the PC
comes back to the phone as a version. Hashes are checked with b3sum."""
import json
import os
import stat
import time

import cbor2
import pytest

from conftest import build_dir
from phone import frames, noise, pairing, session
from phone.b3 import b3, b3_file
from phone.families import (EDIT_CLOSE, EDIT_ERROR, EDIT_OPEN, EDIT_OPENED, EDIT_RESULT, EDIT_SESSIONS,
                            EDIT_UPDATE)
from phone.file_receive import FileReceiver
from phone.file_send import FileSender, OutgoingFile
from phone.session_host import SessionHost
from test_browse import event, paired_phone

CAP_EDIT = 8
EDIT_FRAMES = {EDIT_OPENED, EDIT_UPDATE, EDIT_CLOSE, EDIT_ERROR}


@pytest.fixture
def host(tmp_path):
    h = SessionHost(os.path.join(build_dir(), "tests", "incoming_host"), tmp_path / "data")
    yield h
    h.close()


def command(host, text):
    host.command(text)
    return host.answer()


def edit_phone(host, name="Test phone"):
    """A phone that takes edit frames, paired by PIN; its session goes on."""
    client = paired_phone(host, name, caps=CAP_EDIT)
    assert client.pc_hello["caps"] & CAP_EDIT, "the PC offers editing"
    return client


def reconnect(host, keys, name="Test phone"):
    return session.SessionClient(host.port, keys).handshake_xx(
        session.RECONNECT_XX, hello_payload=session.hello(name=name, caps=CAP_EDIT))


def next_edit(client, timeout=20):
    """The next edit-family frame (type, body); other frames are taken in and
    answered as a phone would (files accepted and checked)."""
    got = []
    receiver = FileReceiver(client, on_frame=lambda f, r: got.append(f) if f.type in EDIT_FRAMES else None)
    receiver.run_until(lambda r: got, timeout=timeout)
    return got[0].type, got[0].body()


def offer(client, sid, name, content, announced=None):
    """EditOffer then the file itself as an ordinary transfer; the PC's answer."""
    f = OutgoingFile(name, content)
    client.send(frames.cbor_frame(EDIT_OPEN, {"session_id": sid, "file_id": f.file_id, "name": name,
                                              "size": len(content), "blake3": announced or b3(content)}))
    sender = FileSender(client)
    sender.offer([f])
    [(kind, body)] = sender.answers([f])
    assert kind == "accept", body
    sender.send_range(f, 0)
    sender.file_end(f)
    # The file's FileDone and the opening's answer come from two threads of
    # the PC, in either order.
    frame = client.read()
    early = None
    if frame.type in EDIT_FRAMES:
        early = (frame.type, frame.body())
        frame = client.read()
    assert frame.type == frames.FILE_DONE and frame.flags == frames.FLAG_CBOR, frame
    assert frame.body()["code"] == 0, frame.body()
    return early or next_edit(client)


def edits(host):
    return command(host, "edits")["edits"]


def wait_edits(host, pred, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        rows = edits(host)
        if pred(rows):
            return rows
        assert time.monotonic() < deadline, rows
        time.sleep(0.2)


def rewrite(path, content):
    with open(path, "wb") as f:
        f.write(content)


def test_files_are_placed_opened_or_refused(host):
    editing = host.ready["editing"]
    client = edit_phone(host)
    command(host, "edit_open opened TextEdit")

    placed = []
    for i, expected in enumerate(["report.docx", "report (1).docx"]):
        sid = bytes([1, i]) + bytes(14)
        content = os.urandom(3000 + i)
        t, body = offer(client, sid, "report.docx", content)
        assert (t, body) == (EDIT_OPENED, {"session_id": sid, "app": "TextEdit", "name": expected})
        path = os.path.join(editing, expected)
        assert b3_file(path) == b3(content)
        mode = os.stat(path).st_mode
        assert stat.S_IMODE(mode) == 0o600, oct(mode)  # private, never executable
        placed.append(path)
    calls = command(host, "shell_calls")["calls"]
    for path in placed:
        assert {"op": "mark", "target": path} in calls
        assert {"op": "open_for_edit", "target": path} in calls
    assert not any(c["op"] in ("open", "open_url") for c in calls), "only the open-for-edit call is made"

    # Types that run code are never taken: answered at once, nothing written.
    for name in ("x.bat", "x.hta", "X.Exe"):
        sid = os.urandom(16)
        client.send(frames.cbor_frame(EDIT_OPEN, {"session_id": sid, "file_id": os.urandom(16), "name": name,
                                                  "size": 1, "blake3": b3(b"x")}))
        assert next_edit(client) == (EDIT_ERROR, {"session_id": sid, "code": "denied"})

    # Bytes that are not what was offered are deleted and answered "transfer".
    sid = os.urandom(16)
    assert offer(client, sid, "plan.txt", b"the real bytes", announced=b3(b"other bytes")) == \
        (EDIT_ERROR, {"session_id": sid, "code": "transfer"})
    assert not os.path.exists(os.path.join(editing, "plan.txt"))

    # No application for the type: the session goes, the file stays.
    command(host, "edit_open no_app")
    sid = os.urandom(16)
    assert offer(client, sid, "drawing.xyz", b"lines") == \
        (EDIT_ERROR, {"session_id": sid, "code": "no_app", "detail": "No app on this PC opens drawing.xyz"})
    assert os.path.exists(os.path.join(editing, "drawing.xyz"))
    assert sorted(r["name"] for r in edits(host)) == ["report (1).docx", "report.docx"]

    # editing.json as the book is written: two-space indent, one number a line.
    with open(os.path.join(host.ready["editing"], "..", "editing.json"), "rb") as f:
        text = f.read().decode()
    book = json.loads(text)
    key = (bytes([1, 0]) + bytes(14)).hex()
    assert list(book) == ["sessions"] and sorted(book["sessions"]) == list(book["sessions"])
    assert list(book["sessions"][key]) == ["id", "peer_id", "peer_name", "phone_name", "path", "app", "opened_ms",
                                           "saved_ms", "synced_ms", "base", "seen", "version", "pending"]
    assert bytes(book["sessions"][key]["base"]) == b3_file(placed[0])
    assert text.startswith('{\n  "sessions": {\n    "' + key + '": {\n      "id": [\n        1,\n        0,\n')
    client.close()


def test_at_most_32_files(host):
    client = edit_phone(host)
    command(host, "edit_open opened")
    for i in range(32):
        t, body = offer(client, bytes([i]) + bytes(15), f"f{i}.txt", b"x%d" % i)
        assert t == EDIT_OPENED and "app" not in body, body
    sid = os.urandom(16)
    client.send(frames.cbor_frame(EDIT_OPEN, {"session_id": sid, "file_id": os.urandom(16), "name": "g.txt",
                                              "size": 1, "blake3": b3(b"g")}))
    assert next_edit(client) == (EDIT_ERROR, {"session_id": sid, "code": "busy",
                                              "detail": "at most 32 files can be open for editing"})
    client.close()


def test_saves_come_back_as_versions(host):
    client = edit_phone(host)
    command(host, "edit_open opened Notes")
    sid = os.urandom(16)
    original = b"written on the phone\n"
    _, opened = offer(client, sid, "notes.txt", original)
    path = os.path.join(host.ready["editing"], opened["name"])

    saved = b"written on the phone\nand then on the PC\n"
    rewrite(path, saved)
    t, version = next_edit(client)
    assert t == EDIT_UPDATE
    assert version["session_id"] == sid and version["version"] == 1
    assert version["blake3"] == b3_file(path) == b3(saved)
    assert version["base_blake3"] == b3(original)
    assert version["size"] == len(saved)
    # The version's bytes follow as a file under the phone's name, hashes checked by the receiver.
    receiver = FileReceiver(client)
    receiver.run_until(lambda r: r.ended(1))
    [incoming] = receiver.files.values()
    assert incoming.file_id == version["file_id"] and incoming.name == "notes.txt"
    assert incoming.data == saved and incoming.done_code == 0
    assert wait_edits(host, lambda rows: rows[0]["state"] == "sending")

    # The phone could not take it: only in_flight clears, the version waits.
    client.send(frames.cbor_frame(EDIT_RESULT, {"session_id": sid, "version": 1, "outcome": "failed",
                                                "blake3": version["blake3"]}))
    wait_edits(host, lambda rows: rows[0]["state"] == "waiting")
    snapshots = os.path.join(host.ready["editing"], "..", "edit-snapshots")
    assert os.listdir(snapshots) == [sid.hex() + "-1"]

    # Applied clears it and its snapshot.
    client.send(frames.cbor_frame(EDIT_RESULT, {"session_id": sid, "version": 1, "outcome": "applied",
                                                "blake3": version["blake3"]}))
    rows = wait_edits(host, lambda rows: rows[0]["state"] == "open" and rows[0]["synced_ms"] is not None)
    assert rows[0]["saved_ms"] is not None and rows[0]["app"] == "Notes"
    assert os.listdir(snapshots) == []

    # A touch, and the same bytes written again, make no version.
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))
    rewrite(path, saved)
    assert FileReceiver(client).quiet_for(4.0)
    assert edits(host)[0]["state"] == "open"

    # Two saves close together are read once, as the second.
    rewrite(path, b"draft")
    rewrite(path, b"final words")
    t, version = next_edit(client)
    assert (t, version["version"], version["blake3"]) == (EDIT_UPDATE, 2, b3(b"final words"))
    client.close()


def edit_frames_until(client, done, timeout=30):
    """Edit-family frames (type, body) in arrival order, with every file taken
    in by one receiver, until done(frames, receiver)."""
    got = []
    receiver = FileReceiver(client, on_frame=lambda f, r: got.append((f.type, f.body())) if f.type in EDIT_FRAMES
                            else None)
    receiver.run_until(lambda r: done(got, r), timeout=timeout)
    return got


def test_a_save_made_while_away_arrives_when_the_phone_is_back(host):
    ann = edit_phone(host, "Ann")
    command(host, "edit_open opened Pages")
    mine = os.urandom(16)
    _, opened = offer(ann, mine, "mine.txt", b"ann's text")
    bob = edit_phone(host, "Bob")
    bobs = os.urandom(16)
    offer(bob, bobs, "bobs.txt", b"bob's text")
    ann.close()
    wait_edits(host, lambda rows: True)
    event(host, "closed")  # the host has seen the session end

    rewrite(os.path.join(host.ready["editing"], opened["name"]), b"saved while the phone was away")
    wait_edits(host, lambda rows: any(r["name"] == "mine.txt" and r["state"] == "waiting" for r in rows))

    back = reconnect(host, ann.keys, "Ann")
    # The version goes out as soon as the phone is back, before it lists its
    # sessions.
    got = edit_frames_until(back, lambda got, r: got and r.ended(1))
    assert [(t, body["session_id"], body["blake3"]) for t, body in got] == [
        (EDIT_UPDATE, mine, b3(b"saved while the phone was away"))]
    stranger = os.urandom(16)
    back.send(frames.cbor_frame(EDIT_SESSIONS, {"sessions": [mine, bobs, stranger, b"short"]}))
    # The list's answers; the version already sent is not sent again.
    assert edit_frames_until(back, lambda got, r: len(got) >= 3) == [
        (EDIT_OPENED, {"session_id": mine, "app": "Pages", "name": "mine.txt"}),
        (EDIT_CLOSE, {"session_id": bobs, "reason": "unknown"}),
        (EDIT_CLOSE, {"session_id": stranger, "reason": "unknown"})]
    # Bob's session was left alone.
    assert sorted(r["name"] for r in edits(host)) == ["bobs.txt", "mine.txt"]
    back.close()
    bob.close()


def test_stop_edit_tells_the_phone(host):
    client = edit_phone(host)
    command(host, "edit_open opened")
    sid = os.urandom(16)
    offer(client, sid, "letter.txt", b"dear")
    assert command(host, f"stop_edit {sid.hex().upper()}") == {"stopped": True}
    assert next_edit(client) == (EDIT_CLOSE, {"session_id": sid, "reason": "stopped"})
    assert command(host, f"stop_edit {sid.hex()}") == {"stopped": False}
    assert command(host, f"stop_edit {sid.hex()[:31]}") == {"stopped": False}
    assert edits(host) == []
    assert os.path.exists(os.path.join(host.ready["editing"], "letter.txt"))
    client.close()


def test_after_a_restart_a_save_made_meanwhile_is_a_version(tmp_path):
    data = tmp_path / "data"
    binary = os.path.join(build_dir(), "tests", "incoming_host")
    first = SessionHost(binary, data)
    try:
        client = edit_phone(first)
        command(first, "edit_open opened")
        sid = os.urandom(16)
        _, opened = offer(client, sid, "a.txt", b"before")
        path = os.path.join(first.ready["editing"], opened["name"])
        rewrite(path, b"sent, never answered")
        assert next_edit(client)[0] == EDIT_UPDATE
        FileReceiver(client).run_until(lambda r: r.ended(1))
        with open(data / "editing.json") as f:
            assert json.load(f)["sessions"][sid.hex()]["pending"]["version"] == 1
        keys = client.keys
    finally:
        first.close()

    rewrite(path, b"saved while the program was down")
    second = SessionHost(binary, data)
    try:
        back = reconnect(second, keys)
        back.send(frames.cbor_frame(EDIT_SESSIONS, {"sessions": [sid]}))
        got = edit_frames_until(back, lambda got, r: sum(t == EDIT_UPDATE for t, _ in got) >= 2 and r.ended(1))
        assert [t for t, _ in got].count(EDIT_OPENED) == 1
        updates = [body for t, body in got if t == EDIT_UPDATE]
        assert updates[0]["version"] == 1  # the in-flight version is sent again
        assert (updates[1]["version"], updates[1]["blake3"]) == (2, b3(b"saved while the program was down"))
        back.close()
    finally:
        second.close()
