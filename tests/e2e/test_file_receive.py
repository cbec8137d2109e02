"""The phone sends files to our real session code (the session host): stored
files checked with b3sum, resume after a dropped session, a stream of unknown
size, free names, refused names, a wrong chunk hash and the phone's Cancel."""
import json
import os

import cbor2
import pytest

from conftest import build_dir
from phone import frames, messages, pairing, session
from phone.b3 import b3, b3_file
from phone.file_send import CHUNK, STREAM_SIZE, FileSender, OutgoingFile
from phone.session_host import SessionHost

MIB = 1024 * 1024
MTIME_MS = 1700000123456


def device_text(pk):
    return pairing.device_id_text(pairing.device_id(pk))


@pytest.fixture
def phone_keys():
    from phone import noise
    return noise.new_keypair()


@pytest.fixture
def data(tmp_path, phone_keys):
    entry = {"device_id": device_text(phone_keys.public.data), "static_pk": phone_keys.public.data.hex(),
             "name": "Test phone", "role": 1, "paired_at_ms": 1700000000000, "last_seen_ms": 1700000000000,
             "revoked": False}
    (tmp_path / "trusted.json").write_text(json.dumps({"devices": [entry]}))
    (tmp_path / "inbox").mkdir()
    return tmp_path


@pytest.fixture
def host(data):
    h = SessionHost(os.path.join(build_dir(), "tests", "session_host"), data)
    yield h
    h.close()


def connect(host, keys):
    client = session.SessionClient(host.port, keys)
    client.reconnect_ik(host.static_pk)
    assert host.next_event()["event"] == "session"
    return client


@pytest.fixture
def sender(host, phone_keys):
    client = connect(host, phone_keys)
    yield FileSender(client)
    client.close()


def partial_dir(data, keys):
    return data / "inbox" / ".velkrin-partial" / device_text(keys.public.data)


def random_file(name, size, **kw):
    return OutgoingFile(name, os.urandom(size), **kw)


def result_payload(file_id, code, reason=None, detail=None):
    """A file result as the PC must write it: absent fields left out."""
    return cbor2.dumps(messages.file_result(file_id, code, reason, detail))


def expect_stored(host, f, name=None, resumed_from=0):
    event = host.next_event()
    assert event["event"] == "file_received", event
    if name is not None:
        assert os.path.basename(event["path"]) == name
    assert event["size"] == len(f.content)
    assert event["resumed_from"] == resumed_from
    assert b3_file(event["path"]) == f.blake3()
    assert os.path.getsize(event["path"]) == len(f.content)
    return event["path"]


def expect_pong(sender, n=7):
    """The next frame from the PC is the Pong: nothing else was sent before it."""
    sender.client.send(frames.ping(n))
    f = sender.client.read()
    assert (f.type, f.body()) == (frames.PONG, {"n": n}), f


def test_files_of_1_mib_0_bytes_and_10_mib_are_stored_whole(host, sender, data, phone_keys):
    files = [random_file("one.bin", MIB, mtime_ms=MTIME_MS), OutgoingFile("nested/dir/empty.txt", b""),
             random_file("ten.bin", 10 * MIB, mime="application/octet-stream")]
    sender.offer(files)
    for kind, body in sender.answers(files):
        assert (kind, body) == ("accept", {"file_id": body["file_id"], "resume_offset": 0})
    done = {}
    for f in files:
        sender.send_file(f, {"resume_offset": 0})
        frame_type, body, raw = sender.result()
        assert frame_type == frames.FILE_DONE
        done[body["file_id"]] = raw
    for f in files:
        assert done[f.file_id] == result_payload(f.file_id, 0)
    paths = [os.path.relpath(expect_stored(host, f), data / "inbox") for f in files]
    assert paths == ["one.bin", "nested/dir/empty.txt", "ten.bin"]
    assert os.stat(data / "inbox" / "one.bin").st_mtime_ns // 1000000 == MTIME_MS
    # Nothing is left behind: no partial files, no resume records.
    assert os.listdir(partial_dir(data, phone_keys)) == []


def test_a_taken_name_gets_the_first_free_number(host, sender, data):
    inbox = data / "inbox"
    (inbox / "photo.jpg").write_bytes(b"first")
    (inbox / "photo (1).jpg").write_bytes(b"second")
    f = random_file("photo.jpg", 300000)
    sender.send_file(f, sender.offer_one(f))
    assert sender.result()[2] == result_payload(f.file_id, 0)
    expect_stored(host, f, "photo (2).jpg")
    assert (inbox / "photo.jpg").read_bytes() == b"first"
    assert (inbox / "photo (1).jpg").read_bytes() == b"second"
    # A link under the received name is a taken name, never written through.
    target = data / "target.txt"
    target.write_bytes(b"keep")
    os.symlink(target, inbox / "notes.txt")
    g = random_file("notes.txt", 1000)
    sender.send_file(g, sender.offer_one(g))
    assert sender.result()[2] == result_payload(g.file_id, 0)
    expect_stored(host, g, "notes (1).txt")
    assert target.read_bytes() == b"keep"


def test_a_stream_of_unknown_size_ends_with_its_file_end(host, sender, data):
    f = OutgoingFile("stream.log", os.urandom(5 * MIB + 1000), size=STREAM_SIZE)
    assert sender.offer_one(f) == {"file_id": f.file_id, "resume_offset": 0}
    sender.send_file(f, {"resume_offset": 0})
    assert sender.result()[2] == result_payload(f.file_id, 0)
    expect_stored(host, f, "stream.log")

    # Its short chunk ends a stream: more data after it fails the file.
    g = OutgoingFile("short.log", os.urandom(1000), size=STREAM_SIZE)
    sender.offer_one(g)
    sender.send_range(g, 0)
    sender.data(g, 1000, b"x")
    assert sender.result()[:2] == (frames.CANCEL, {"file_id": g.file_id, "code": 309})
    assert host.next_event() == {"event": "file_failed", "name": "short.log", "code": 309}
    assert not (data / "inbox" / "short.log").exists()


def test_a_large_file_resumes_after_a_dropped_session(host, data, phone_keys):
    f = random_file("movie.mp4", 10 * MIB, mtime_ms=MTIME_MS)
    small = random_file("small.jpg", MIB)
    first = FileSender(connect(host, phone_keys))
    first.offer([f, small])
    assert [kind for kind, _ in first.answers([f, small])] == ["accept", "accept"]
    first.send_range(f, 0, 2 * CHUNK + 300000)
    first.send_range(small, 0, 500000)
    expect_pong(first)  # everything sent has been handled
    folder = partial_dir(data, phone_keys)
    assert len([n for n in os.listdir(folder) if n.startswith(small.file_id.hex() + "-")]) == 1
    first.client.close()  # the connection drops mid-chunk
    assert host.next_event()["event"] == "closed"

    # The small file's partial file went with the session; the large one's stays.
    part, record = folder / (f.file_id.hex() + ".part"), folder / (f.file_id.hex() + ".json")
    assert sorted(os.listdir(folder)) == sorted([part.name, record.name])
    assert os.path.getsize(part) >= 2 * CHUNK
    # One compact JSON object, keys in this order, grown by one entry per chunk.
    expected = {"file_id": f.file_id.hex(), "name": "movie.mp4", "size": 10 * MIB, "mtime_ms": MTIME_MS,
                "chunk_size": CHUNK, "chunk_hashes": [f.chunk_hash(0).hex(), f.chunk_hash(1).hex()]}
    whole = json.dumps(expected, separators=(",", ":"))
    assert record.read_text() == whole

    # A machine that stopped while the next entry was being added leaves it
    # torn: the entries before it still count, the torn one never does.
    record.write_text(whole[:-2] + ',"' + f.chunk_hash(2).hex()[:40])

    second = FileSender(connect(host, phone_keys))
    accept = second.offer_one(f)
    assert accept == {"file_id": f.file_id, "resume_offset": 2 * CHUNK, "last_chunk_hash": f.chunk_hash(1)}
    assert os.path.getsize(part) == 2 * CHUNK  # the unverified tail is cut off
    second.send_file(f, accept)
    assert second.result()[2] == result_payload(f.file_id, 0)
    expect_stored(host, f, "movie.mp4", resumed_from=2 * CHUNK)
    assert not part.exists() and not record.exists()
    second.client.close()


def test_refused_names_with_their_reasons(host, sender, data):
    inbox = data / "inbox"
    outside = data / "outside"
    outside.mkdir()
    (inbox / "real").mkdir()
    os.symlink(outside, inbox / "out")
    os.symlink(inbox / "real", inbox / "link")
    link = {"reason": "symlink_in_path", "detail": "path leaves the inbox (link inside the inbox)"}
    cases = [
        ("a/../b.txt", 101, {}),
        ("..", 101, {}),
        ("/etc/passwd", 101, {}),
        ("/tmp/x.txt", 101, {}),
        ("C:/x.txt", 101, {}),
        ("CON.txt", 101, {}),
        ("docs/lpt1", 101, {}),
        ("out/x.txt", 307, link),
        ("link/x.txt", 307, link),
        (".velkrin-partial/x.part", 101, {}),
        (".VELKRIN-PARTIAL/x", 101, {}),
        (".Velkrin-Partial", 101, {}),
    ]
    files = [random_file(name, 100) for name, _, _ in cases]
    files.append(random_file(".velkrin-partialx", 100))  # only the folder's own name is reserved
    sender.offer(files)
    answers = sender.answers(files)
    for (name, code, extra), f, (kind, body) in zip(cases, files, answers):
        assert kind == "reject", name
        assert cbor2.dumps(body) == result_payload(f.file_id, code, **extra), name
        assert host.next_event() == {"event": "file_failed", "name": name, "code": code}
    assert answers[-1][0] == "accept"
    sender.send_file(files[-1], answers[-1][1])
    assert sender.result()[2] == result_payload(files[-1].file_id, 0)
    expect_stored(host, files[-1], ".velkrin-partialx")
    assert os.listdir(outside) == [] and os.listdir(inbox / "real") == []


def test_a_wrong_chunk_hash_cancels_the_file_and_keeps_the_verified_chunks(host, sender, data, phone_keys):
    f = random_file("big.bin", 10 * MIB)
    sender.offer_one(f)
    sender.send_range(f, 0, 2 * CHUNK, wrong_chunk=1)
    assert sender.result()[:3] == (frames.CANCEL, {"file_id": f.file_id, "code": 302},
                                   result_payload(f.file_id, 302))
    assert host.next_event() == {"event": "file_failed", "name": "big.bin", "code": 302}
    part = partial_dir(data, phone_keys) / (f.file_id.hex() + ".part")
    assert os.path.getsize(part) == CHUNK  # cut back to the last good chunk
    # The next offer starts at the chunk that failed.
    accept = sender.offer_one(f)
    assert accept == {"file_id": f.file_id, "resume_offset": CHUNK, "last_chunk_hash": f.chunk_hash(0)}
    sender.send_file(f, accept)
    assert sender.result()[2] == result_payload(f.file_id, 0)
    expect_stored(host, f, "big.bin", resumed_from=CHUNK)


def test_the_phones_cancel_keeps_a_large_files_partial_and_record(host, sender, data, phone_keys):
    f = random_file("keep.bin", 6 * MIB)
    small = random_file("drop.bin", 2 * MIB)
    sender.offer([f, small])
    assert [kind for kind, _ in sender.answers([f, small])] == ["accept", "accept"]
    sender.send_range(f, 0, CHUNK + 1000)
    sender.send_range(small, 0, MIB)
    sender.cancel(f)
    sender.cancel(small)
    expect_pong(sender)  # no frame answers a Cancel
    assert host.next_event() == {"event": "file_failed", "name": "keep.bin", "code": 305}
    assert host.next_event() == {"event": "file_failed", "name": "drop.bin", "code": 305}
    folder = partial_dir(data, phone_keys)
    assert sorted(os.listdir(folder)) == sorted([f.file_id.hex() + ".part", f.file_id.hex() + ".json"])
    assert json.loads((folder / (f.file_id.hex() + ".json")).read_text())["chunk_hashes"] == [f.chunk_hash(0).hex()]
    # The cancelled file is no longer known.
    sender.file_end(f)
    assert sender.result()[:3] == (frames.FILE_DONE, {"file_id": f.file_id, "code": 308},
                                   result_payload(f.file_id, 308))


def test_a_file_end_with_a_wrong_hash_or_size_fails_and_leaves_nothing(host, sender, data, phone_keys):
    f = random_file("a.bin", 5 * MIB)
    g = random_file("b.bin", 1000)
    sender.offer([f, g])
    sender.answers([f, g])
    sender.send_range(f, 0)
    sender.file_end(f, digest=b3(b"other bytes"))
    assert sender.result()[2] == result_payload(f.file_id, 303)
    sender.send_range(g, 0)
    sender.file_end(g, size=999)
    assert sender.result()[2] == result_payload(g.file_id, 309)
    events = [host.next_event(), host.next_event()]
    assert events == [{"event": "file_failed", "name": "a.bin", "code": 303},
                      {"event": "file_failed", "name": "b.bin", "code": 309}]
    assert os.listdir(partial_dir(data, phone_keys)) == []
    assert sorted(os.listdir(data / "inbox")) == [".velkrin-partial"]
