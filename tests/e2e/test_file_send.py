"""The PC sends files and batches to the phone: our real session code (the
session host) against the test phone's own receiving side."""
import json
import os
import queue
import time

import pytest

from conftest import build_dir
from phone import frames, noise, pairing, session
from phone.b3 import b3, b3_file
from phone.file_receive import CHUNK, STREAM_SIZE, FileReceiver, accept, cancel, file_done, reject, verify_many
from phone.session_host import SessionHost

CAP_BATCH = 0x2
CHANGED = "source_unreadable: the file changed while it was being sent; nothing was delivered, send it again"


def trusted_entry(pk):
    return {"device_id": pairing.device_id_text(pairing.device_id(pk)), "static_pk": pk.hex(), "name": "Test phone",
            "role": 1, "paired_at_ms": 1700000000000, "last_seen_ms": 1700000000000, "revoked": False}


@pytest.fixture
def phone_keys():
    return noise.new_keypair()


@pytest.fixture
def host(tmp_path, phone_keys):
    (tmp_path / "trusted.json").write_text(json.dumps({"devices": [trusted_entry(phone_keys.public.data)]}))
    h = SessionHost(os.path.join(build_dir(), "tests", "session_host"), tmp_path)
    yield h
    h.close()


def connect(host, keys, caps=0):
    client = session.SessionClient(host.port, keys)
    client.reconnect_ik(host.static_pk, hello_payload=session.hello(caps=caps))
    assert host.next_event()["event"] == "session"
    return client


def make_file(folder, name, content):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    return path


def the_file(rx):
    (f,) = rx.files.values()
    return f


def answer_while_reading(host, rx, timeout=20):
    """The host's answer to a command, reading the PC's frames meanwhile so
    that its writes never stall."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return host.answer(timeout=0.01)
        except queue.Empty:
            while rx.pending():
                rx.step()
    raise AssertionError("no answer from the host")


def still_answers(client, rx, n=4242):
    """The session goes on: a Ping gets its Pong; gives the types of the other
    frames read before it."""
    rx.ping(n)
    before = []
    while n in rx.pings:
        f = rx.step()
        if f.type != frames.PONG:
            before.append(f.type)
    return before


def test_one_file_from_zero_with_pings_answered_during_it(host, phone_keys, tmp_path):
    content = os.urandom(3 * CHUNK + 12345)
    path = make_file(tmp_path, "src/movie.bin", content)
    client = connect(host, phone_keys)
    datas = [0]

    def on_frame(f, rx):
        if f.type == frames.DATA:
            datas[0] += 1
            if datas[0] % 20 == 1:
                rx.ping(datas[0])

    rx = FileReceiver(client, on_frame=on_frame)
    host.command(f"send-file {path}")
    rx.run_until(lambda r: r.ended(1))
    answer = host.answer()
    f = the_file(rx)
    assert f.faults == [] and f.done_code == 0
    assert bytes(f.data) == content
    assert f.meta["name"] == "movie.bin" and f.meta["size"] == len(content) and f.meta["chunk_size"] == CHUNK
    assert [i for i, _ in f.chunk_hashes] == [0, 1, 2, 3]
    assert answer == {"send": "ok", "blake3": b3_file(path).hex(), "size": len(content), "resumed_from": 0,
                      "bytes_sent": len(content), "file_id": f.file_id.hex()}
    still_answers(client, rx)
    # Every Ping sent while data flowed came back, each soon (the bound
    # leaves a loaded two-core machine room: 4 s was seen under load).
    assert rx.pings == {} and len(rx.rtts) >= 5
    assert max(rx.rtts) < 10.0, rx.rtts


def test_a_resume_at_8_mib_sends_only_the_rest(host, phone_keys, tmp_path):
    content = os.urandom(10_000_000)
    path = make_file(tmp_path, "big.bin", content)
    client = connect(host, phone_keys)
    last = b3(content[CHUNK:2 * CHUNK])
    rx = FileReceiver(client, on_offer=lambda m: accept(m["file_id"], 2 * CHUNK, last))
    host.command(f"send-file {path} renamed.bin")
    rx.on_end = lambda f: file_done(f.file_id, f.verify(content))
    rx.run_until(lambda r: r.ended(1))
    answer = host.answer()
    f = the_file(rx)
    assert f.meta["name"] == "renamed.bin"
    assert f.faults == [] and f.done_code == 0
    assert rx.of_type(frames.DATA)[0][2] == 2 * CHUNK
    assert f.chunk_hashes[0][0] == 2
    assert f.end["blake3"] == b3(content)
    assert answer["send"] == "ok" and answer["resumed_from"] == 2 * CHUNK
    assert answer["bytes_sent"] == len(content) - 2 * CHUNK


def test_a_resume_whose_last_chunk_differs_sends_no_data_and_a_cancel(host, phone_keys, tmp_path):
    content = os.urandom(9_000_000)
    path = make_file(tmp_path, "big.bin", content)
    client = connect(host, phone_keys)
    rx = FileReceiver(client, on_offer=lambda m: accept(m["file_id"], 2 * CHUNK, b3(content[:CHUNK])))
    host.command(f"send-file {path}")
    rx.step()
    assert host.answer() == {"send": "error", "code": 304, "kind": "protocol",
                             "msg": "receiver's last chunk differs from ours",
                             "error": "protocol error ResumeMismatch: receiver's last chunk differs from ours"}
    # The phone accepted, so it hears that nothing will come for that file.
    assert still_answers(client, rx) == [frames.CANCEL]
    f = the_file(rx)
    assert f.cancel["code"] == 304 and not f.data


@pytest.mark.parametrize("reason,detail,msg", [
    ("no_space", "phone full", "no_space: phone full"),
    ("No Space", "phone full", "rejected"),
    (None, None, "rejected"),
])
def test_a_reject_is_the_senders_error(host, phone_keys, tmp_path, reason, detail, msg):
    path = make_file(tmp_path, "a.txt", b"hello")
    client = connect(host, phone_keys)
    rx = FileReceiver(client, on_offer=lambda m: reject(m["file_id"], 300, reason, detail))
    host.command(f"send-file {path}")
    rx.step()
    answer = host.answer()
    assert (answer["send"], answer["code"], answer["kind"], answer["msg"]) == ("error", 300, "remote", msg)
    assert still_answers(client, rx) == []


def test_the_phones_cancel_stops_the_stream(host, phone_keys, tmp_path):
    path = make_file(tmp_path, "big.bin", os.urandom(4 * CHUNK))
    client = connect(host, phone_keys)

    def on_frame(f, rx):
        if f.type == frames.DATA and len(rx.of_type(frames.DATA)) == 1:
            rx.send(cancel(f.payload[:16], 305))

    rx = FileReceiver(client, on_frame=on_frame)
    host.command(f"send-file {path}")
    answer = answer_while_reading(host, rx)
    assert (answer["code"], answer["kind"], answer["msg"]) == (305, "remote", "receiver stopped the file")
    rest = still_answers(client, rx)
    assert frames.CANCEL not in rest and frames.FILE_END not in rest
    assert len(the_file(rx).data) < 4 * CHUNK


def test_a_failed_file_done_is_the_senders_error(host, phone_keys, tmp_path):
    path = make_file(tmp_path, "a.bin", os.urandom(100_000))
    client = connect(host, phone_keys)
    rx = FileReceiver(client, on_end=lambda f: file_done(f.file_id, 303, "io_error", "bad disk"))
    host.command(f"send-file {path}")
    rx.run_until(lambda r: r.ended(1))
    answer = host.answer()
    assert (answer["code"], answer["kind"], answer["msg"]) == (303, "remote", "io_error: bad disk")


def test_a_file_changed_during_the_send_is_cancelled(host, phone_keys, tmp_path):
    size = 3 * CHUNK
    path = make_file(tmp_path, "doc.bin", os.urandom(size))
    client = connect(host, phone_keys)

    def on_frame(f, rx):
        if f.type == frames.DATA and len(rx.of_type(frames.DATA)) == 1:
            st = os.stat(path)
            with open(path, "r+b") as out:
                out.write(os.urandom(size))
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))

    rx = FileReceiver(client, on_frame=on_frame)
    host.command(f"send-file {path}")
    rx.run_until(lambda r: r.files and the_file(r).cancel is not None)
    answer = host.answer()
    assert (answer["code"], answer["kind"], answer["msg"]) == (307, "protocol", CHANGED)
    f = the_file(rx)
    assert f.cancel == {"file_id": f.file_id, "code": 307}
    assert f.end is None and len(f.data) == size


def test_a_zero_byte_file_is_an_offer_and_a_file_end(host, phone_keys, tmp_path):
    path = make_file(tmp_path, "empty.txt", b"")
    client = connect(host, phone_keys)
    rx = FileReceiver(client)
    host.command(f"send-file {path}")
    rx.run_until(lambda r: r.ended(1))
    assert host.answer()["send"] == "ok"
    assert [s[0] for s in rx.seen] == [frames.OFFER, frames.FILE_END]
    f = the_file(rx)
    assert f.end["size"] == 0 and f.end["blake3"] == b3(b"") and f.done_code == 0


def send_files(host, items, **options):
    host.command("send-files " + json.dumps({"items": items, **options}))


def item(path, name, mime=None):
    return {"path": str(path), "name": name, "mime": mime}


def test_a_batch_with_duplicates_and_second_names(host, phone_keys, tmp_path):
    a = make_file(tmp_path, "src/a.bin", os.urandom(5000))
    b = make_file(tmp_path, "src/b.bin", os.urandom(6000))
    client = connect(host, phone_keys, caps=CAP_BATCH)
    rx = FileReceiver(client)
    send_files(host, [item(a, "a.txt", "text/plain"), item(a, "b.txt"), item(a, "a.txt"), item(b, "a.txt"),
                      item(b, "sub/dir/b.txt")])
    rx.run_until(lambda r: r.ended(3))
    report = host.answer()
    assert report["batch"] == "ok" and report["offers"] == 1
    assert [m["name"] for m in rx.offers[0]] == ["a.txt", "b.txt", "sub/dir/b.txt"]
    assert rx.offers[0][0]["mime"] == "text/plain"
    ids = [m["file_id"] for m in rx.offers[0]]
    assert len(set(ids)) == 3
    o = report["outcomes"]
    assert [x["index"] for x in o] == [0, 1, 2, 3, 4]
    assert [x["code"] for x in o] == [0, 0, 0, 307, 0]
    assert (o[2]["reason"], o[2]["detail"]) == ("duplicate", "same source and name as file 0; sent once")
    assert (o[2]["file_id"], o[2]["size"], o[2]["blake3"]) == (ids[0].hex(), 5000, b3_file(a).hex())
    assert (o[3]["reason"], o[3]["detail"]) == (
        "duplicate_destination", "file 0 of this batch already has this name; nothing sent")
    assert o[3]["file_id"] == "00" * 16
    assert (report["delivered"], report["failed"], report["bytes_sent"]) == (4, 1, 16000)
    for f in rx.files.values():
        assert f.faults == [] and f.done_code == 0


def test_without_batch_support_names_lose_their_folders(host, phone_keys, tmp_path):
    x1 = make_file(tmp_path, "1/x.jpg", os.urandom(10))
    x2 = make_file(tmp_path, "2/x.jpg", os.urandom(20))
    c = make_file(tmp_path, "c.jpg", os.urandom(30))
    client = connect(host, phone_keys)
    rx = FileReceiver(client)
    send_files(host, [item(x1, "a/x.jpg"), item(x2, "b/x.jpg"), item(c, "photos/2024/a.jpg"), item(c, "dir/")])
    rx.run_until(lambda r: r.ended(3))
    report = host.answer()
    # Two files never share one name in an Offer.
    assert [m["name"] for m in rx.offers[0]] == ["x.jpg", "x (1).jpg", "a.jpg"]
    bad = report["outcomes"][3]
    assert (bad["name"], bad["reason"], bad["detail"], bad["code"]) == ("", "bad_name", "bad file name length", 101)
    assert report["delivered"] == 3


@pytest.mark.parametrize("caps,offers", [(0, [256, 44]), (CAP_BATCH, [300])])
def test_300_files_take_one_or_two_offers(host, phone_keys, tmp_path, caps, offers):
    items = [item(make_file(tmp_path, f"f{i}.txt", b"%d" % i), f"f{i}.txt") for i in range(300)]
    client = connect(host, phone_keys, caps=caps)
    # Confirmed at once; every hash is checked in one go at the end.
    rx = FileReceiver(client, on_end=lambda f: file_done(f.file_id))
    send_files(host, items)
    rx.run_until(lambda r: r.ended(300))
    report = host.answer()
    assert [len(o) for o in rx.offers] == offers
    assert report["offers"] == len(offers) and report["delivered"] == 300
    assert len(report["outcomes"]) == 300
    assert set(verify_many(rx.files.values()).values()) == {0}
    assert all(f.faults == [] for f in rx.files.values())


def test_a_stream_of_unknown_size(host, phone_keys, tmp_path):
    content = os.urandom(2 * CHUNK + 777)
    src = make_file(tmp_path, "archive.src", content)
    stream = {"stream_path": str(src), "size": None, "name": "export/archive.zip", "mime": "application/zip"}
    client = connect(host, phone_keys, caps=CAP_BATCH)
    rx = FileReceiver(client)
    send_files(host, [stream])
    rx.run_until(lambda r: r.ended(1))
    report = host.answer()
    f = the_file(rx)
    assert f.meta["size"] == STREAM_SIZE and f.meta["name"] == "export/archive.zip"
    assert f.end["size"] == len(content) and bytes(f.data) == content
    assert f.faults == [] and f.done_code == 0
    (o,) = report["outcomes"]
    assert (o["size"], o["bytes_sent"], o["code"], o["blake3"]) == (len(content), len(content), 0, b3(content).hex())


def test_a_stream_of_unknown_size_needs_batch_support(host, phone_keys, tmp_path):
    src = make_file(tmp_path, "archive.src", b"zip")
    client = connect(host, phone_keys)
    rx = FileReceiver(client)
    send_files(host, [{"stream_path": str(src), "size": None, "name": "a.zip"}])
    report = host.answer()
    (o,) = report["outcomes"]
    assert (o["reason"], o["detail"], o["code"]) == (
        "stream_unsupported", "unknown-size stream needs a CAP_BATCH peer", 100)
    assert report["offers"] == 0
    assert still_answers(client, rx) == []


def test_the_window_holds_256_files_waiting_for_their_file_done(host, phone_keys, tmp_path):
    items = [item(make_file(tmp_path, f"f{i}", b"x" * i), f"f{i}") for i in range(300)]
    client = connect(host, phone_keys, caps=CAP_BATCH)
    rx = FileReceiver(client, on_end=lambda f: None)  # answers held back
    send_files(host, items)
    rx.run_until(lambda r: r.ended(256))
    assert rx.quiet_for(0.5)
    for f in list(rx.files.values()):
        if f.end is not None:
            rx.send(file_done(f.file_id))
    rx.on_end = lambda f: file_done(f.file_id)
    rx.run_until(lambda r: r.ended(300))
    report = host.answer()
    assert report["delivered"] == 300
    assert set(verify_many(rx.files.values()).values()) == {0}


def test_the_window_holds_64_mib_waiting_for_their_file_done(host, phone_keys, tmp_path):
    big = 22 * 1024 * 1024
    items = [item(make_file(tmp_path, f"big{i}", os.urandom(big)), f"big{i}") for i in range(3)]
    items.append(item(make_file(tmp_path, "small", b"small"), "small"))
    client = connect(host, phone_keys, caps=CAP_BATCH)
    rx = FileReceiver(client, on_end=lambda f: None)
    send_files(host, items)
    rx.run_until(lambda r: r.ended(3))  # 66 MiB wait for their answers
    assert rx.quiet_for(0.5)
    first = rx.files[rx.offers[0][0]["file_id"]]
    rx.send(file_done(first.file_id, first.verify()))
    rx.run_until(lambda r: r.ended(4))
    for f in rx.files.values():
        if f is not first:
            rx.send(file_done(f.file_id, f.verify()))
    report = host.answer()
    assert report["delivered"] == 4


def test_local_failures_end_only_their_item(host, phone_keys, tmp_path):
    gone = make_file(tmp_path, "gone.bin", os.urandom(100))
    good = make_file(tmp_path, "good.bin", os.urandom(70_000))
    folder = tmp_path / "a-folder"
    folder.mkdir()
    client = connect(host, phone_keys, caps=CAP_BATCH)

    def on_offer(meta):
        if meta["name"] == "gone.bin":
            gone.unlink()  # vanishes between the offer and its turn
        return accept(meta["file_id"])

    rx = FileReceiver(client, on_offer=on_offer)
    send_files(host, [item(gone, "gone.bin"), item(folder, "folder.bin"), item(tmp_path / "never", "never.bin"),
                      item(good, "good.bin")])
    rx.run_until(lambda r: r.ended(3))
    report = host.answer()
    o = report["outcomes"]
    assert [(x["reason"], x["detail"], x["code"]) for x in o] == [
        ("source_unreadable", "No such file or directory", 307),
        ("source_unreadable", "read: Is a directory", 307),
        ("source_unreadable", "No such file or directory", 307),
        (None, None, 0),
    ]
    cancels = {body_id: code for _, body_id, code in rx.of_type(frames.CANCEL)}
    offered = {m["name"]: m["file_id"] for m in rx.offers[0]}
    assert cancels == {offered["gone.bin"]: 307, offered["folder.bin"]: 307}
    assert rx.files[offered["good.bin"]].done_code == 0
    assert (report["delivered"], report["failed"]) == (1, 3)
    assert still_answers(client, rx) == []
