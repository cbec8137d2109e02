"""A paired phone browses folders shared on the PC: the real host service
over a temporary tree, the test phone as the other end. Root ids are checked
against sha256sum, listing order against an order worked out here, folder
downloads against python's zipfile, unzip -t and zipinfo."""
import hashlib
import io
import os
import struct
import subprocess
import time
import zipfile

import cbor2
import pytest

from conftest import build_dir
from phone import families as fam
from phone import frames, noise, pairing, session
from phone.file_receive import FileReceiver
from phone.session_host import SessionHost

PNG = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def host(tmp_path):
    h = SessionHost(os.path.join(build_dir(), "tests", "incoming_host"), tmp_path / "data")
    yield h
    h.close()


def event(host, tag):
    e = host.next_event()
    while e["event"] != tag:
        e = host.next_event()
    return e["body"]


def paired_phone(host, name="Test phone", caps=0):
    """A phone paired by PIN whose session goes on after pairing; its keys ride along."""
    host.command("open_pairing")
    pin = host.answer()["pin"]
    keys = noise.new_keypair()
    client = session.SessionClient(host.port, keys).handshake_xx(
        session.PIN_PAIRING, hello_payload=session.hello(name=name, caps=caps))
    cpace = pairing.CpaceInitiator(pin, client.handshake_hash)
    client.send(frames.cbor_frame(frames.PAIR_PAKE, {"y": cpace.share}))
    cpace.finish(client.read().body()["y"])
    client.send(frames.cbor_frame(frames.PAIR_CONFIRM, {"mac": cpace.tag_a()}))
    assert client.read().body()["mac"] == cpace.expected_tag_b()
    assert client.read().type == frames.PAIR_RECORD
    client.send(frames.cbor_frame(frames.PAIR_RECORD, {"name": name, "role": 1, "http_port": None, "caps": 0}))
    event(host, "paired")
    client.keys = keys
    return client


def share(host, *folders):
    host.command("share " + __import__("json").dumps(
        [{"path": str(p), "include_hidden": hidden} for p, hidden in folders]))
    return host.answer()


_sent = []


def ask(client, frame_type, body):
    """Sends one browse request and gives the browse reply to it. The PC
    admits 20 requests in any second; the phone keeps below that. A fetch
    asked for just as the last one ends may find its slot not yet free:
    "busy" is asked again, as a phone would."""
    deadline = time.monotonic() + 60  # bounds only a slot that never comes free
    while True:
        t, reply = ask_once(client, frame_type, body)
        if not (frame_type == fam.BROWSE_FETCH_REQUEST and t == fam.BROWSE_ERROR and reply["code"] == "busy"):
            return t, reply
        if time.monotonic() > deadline:
            return t, reply
        time.sleep(0.05)


def ask_once(client, frame_type, body):
    while len(_sent) >= 18 and time.monotonic() - _sent[-18] < 1.05:
        time.sleep(0.05)
    _sent.append(time.monotonic())
    client.send(frames.cbor_frame(frame_type, body))
    while True:
        f = client.read()
        if fam.BROWSE_ROOTS_REQUEST <= f.type <= fam.BROWSE_ERROR:
            reply = f.body()
            assert reply["req_id"] == body["req_id"]
            return f.type, reply


def error_word(client, frame_type, body):
    t, reply = ask(client, frame_type, body)
    assert t == fam.BROWSE_ERROR, reply
    return reply["code"]


@pytest.fixture
def tree(tmp_path):
    base = tmp_path / "tree"
    docs = base / "Docs"
    (docs / "sub").mkdir(parents=True)
    (docs / "report.pdf").write_bytes(b"%PDF-1")
    (docs / "sub" / "Report.PDF").write_bytes(b"%PDF-two")
    (docs / ".profile").write_bytes(b"dot one")
    (docs / "sub" / ".profile").write_bytes(b"dot two")
    (base / "docs").mkdir()  # a sibling that differs only in case
    (base / "docs" / "secret.txt").write_bytes(b"not shared")
    (base / "outside.txt").write_bytes(b"not shared")
    os.symlink(base / "outside.txt", docs / "escape.txt")
    os.symlink(base / "docs", docs / "jump")
    os.symlink(docs / "sub", docs / "inner")
    os.mkfifo(docs / "pipe")
    return base


def test_roots_carry_hashed_ids_and_paths_stay_inside(host, tree):
    client = paired_phone(host)
    made = share(host, (tree / "Docs", False), (tree / "missing", False), (tree / "Docs/", True))
    assert made["missing"] == 1 and len(made["roots"]) == 1  # one folder written two ways is one root
    canonical = os.path.realpath(tree / "Docs")
    digest = subprocess.run(["sha256sum"], input=canonical.lower().encode(), capture_output=True,
                            check=True).stdout.split()[0].decode()
    root_id = "r" + digest[:12]
    t, reply = ask(client, fam.BROWSE_ROOTS_REQUEST, {"req_id": 1})
    assert t == fam.BROWSE_ROOTS_REPLY
    assert reply["roots"] == [{"id": root_id, "name": "Docs", "hidden": False}]

    refusals = [
        ("..", "outside"),
        ("../docs", "outside"),
        ("sub/../..", "outside"),
        ("jump", "outside"),
        ("jump/secret.txt", "outside"),
        ("inner", "outside"),
        ("escape.txt", "outside"),
        ("/etc", "outside"),
        ("pipe", "not_found"),
        (".profile", "not_found"),
        ("sub/.profile", "not_found"),
        ("missing", "not_found"),
        ("report.pdf", "not_a_folder"),
    ]
    for i, (path, word) in enumerate(refusals):
        got = error_word(client, fam.BROWSE_LIST_REQUEST, fam.list_request(10 + i, root_id, path))
        assert got == word, path
        # A download is refused alike; the file itself downloads, but not as a folder.
        zip_ = word == "not_a_folder"
        got = error_word(client, fam.BROWSE_FETCH_REQUEST, fam.fetch_request(40 + i, root_id, [path], zip_))
        assert got == word, path
    assert error_word(client, fam.BROWSE_LIST_REQUEST, fam.list_request(90, "rdeadbeef0000")) == "not_shared"
    assert error_word(client, fam.BROWSE_LIST_REQUEST, fam.list_request(91, root_id, sort="colour")) == "bad_request"

    t, page = ask(client, fam.BROWSE_LIST_REQUEST, fam.list_request(92, root_id))
    assert t == fam.BROWSE_LISTING_PAGE
    assert [(e["name"], e["kind"]) for e in page["entries"]] == [("sub", "dir"), ("report.pdf", "file")]
    assert page["entries"][0]["children"] == 1  # Report.PDF; its .profile is hidden
    client.close()


def oracle_order(entries, sort, desc):
    """The order a listing must have, worked out independently."""
    def ext(name):
        low = name.lower()
        dot = low.rfind(".")
        return low[dot + 1:] if dot > 0 else ""

    import functools

    def cmp(a, b):
        if (a["kind"] == "dir") != (b["kind"] == "dir"):
            return -1 if a["kind"] == "dir" else 1
        c = 0
        both_files = a["kind"] == "file" and b["kind"] == "file"
        if sort == "date":
            x, y = a.get("mtime_ms"), b.get("mtime_ms")
            c = (x is not None) - (y is not None) or ((x > y) - (x < y) if x is not None else 0)
        elif sort == "size" and both_files:
            c = (a["size"] > b["size"]) - (a["size"] < b["size"])
        elif sort == "kind" and both_files:
            ea, eb = ext(a["name"]).encode(), ext(b["name"]).encode()
            c = (ea > eb) - (ea < eb)
        if c == 0:
            la, lb = a["name"].lower().encode(), b["name"].lower().encode()
            c = (la > lb) - (la < lb)
        if c == 0:
            ra, rb = a["name"].encode(), b["name"].encode()
            c = (ra > rb) - (ra < rb)
        return -c if desc else c

    return [e["name"] for e in sorted(entries, key=functools.cmp_to_key(cmp))]


def test_a_large_folder_pages_in_every_order(host, tmp_path):
    big = tmp_path / "Big"
    big.mkdir()
    for i in range(5000):
        name = f"{'F' if i % 7 == 0 else 'f'}ile{i % 1250:04d}.{('txt', 'PNG', 'bin', 'doc')[i % 4]}"
        if i % 4 == 1:
            data = PNG + bytes(i % 50)
        else:
            data = bytes(i % 97)
        path = big / name
        if path.exists():
            name = f"x{i}"
            path = big / name
        path.write_bytes(data)
        os.utime(path, ns=(0, (1_600_000_000 + (i * 7919) % 5000) * 1_000_000_000))
    for i in range(30):
        (big / f"Dir{i:02d}").mkdir()
    client = paired_phone(host)
    root_id = share(host, (big, False))["roots"][0]["id"]
    req = 100
    for sort in ("name", "date", "size", "kind"):
        for desc in (False, True):
            got = []
            offset = 0
            while True:
                req += 1
                t, page = ask(client, fam.BROWSE_LIST_REQUEST,
                              fam.list_request(req, root_id, offset=offset, limit=500, sort=sort, desc=desc,
                                               thumbs=True))
                assert t == fam.BROWSE_LISTING_PAGE
                assert page["total"] == 5030 and page["offset"] == offset and not page["truncated"]
                got += page["entries"]
                offset += len(page["entries"])
                if offset >= page["total"]:
                    break
            assert len(got) == 5030
            assert [e["name"] for e in got] == oracle_order(got, sort, desc), (sort, desc)
            for e in got:
                if e["kind"] == "file":
                    on_disk = (big / e["name"]).read_bytes()
                    assert e["size"] == len(on_disk)
                    small_picture = e["name"].lower().endswith((".png", ".jpg", ".jpeg")) and on_disk.startswith(PNG)
                    assert ("thumb" in e) == small_picture, e["name"]
                    if "thumb" in e:
                        assert e["thumb"] == on_disk
    client.close()


def receive_fetch(client, root_id, paths, zip_=False, req_id=7):
    """The fetch reply and the files that follow it, received and verified."""
    t, reply = ask(client, fam.BROWSE_FETCH_REQUEST, fam.fetch_request(req_id, root_id, paths, zip_))
    if t == fam.BROWSE_ERROR:
        return reply, []
    rx = FileReceiver(client)
    rx.run_until(lambda r: r.ended(len(reply["files"])), timeout=120)
    files = list(rx.files.values())
    for f in files:
        assert f.faults == [] and f.done_code == 0, (f.name, f.faults)
    return reply, files


def test_files_arrive_under_unique_names(host, tree):
    client = paired_phone(host)
    root_id = share(host, (tree / "Docs", True))["roots"][0]["id"]
    reply, files = receive_fetch(client, root_id, ["sub/Report.PDF", "report.pdf", ".profile", "sub/.profile"])
    names = ["Report.PDF", "report (2).pdf", ".profile", ".profile (2)"]
    assert reply["files"] == [{"name": n, "size": s} for n, s in zip(names, (8, 6, 7, 7))]
    assert reply["bytes"] == 28
    assert {f.name: bytes(f.data) for f in files} == {
        "Report.PDF": b"%PDF-two", "report (2).pdf": b"%PDF-1", ".profile": b"dot one", ".profile (2)": b"dot two"}
    fetched = event(host, "browse_fetch")
    assert (fetched["files"], fetched["bytes"], fetched["ok"]) == (4, 28, 4)
    client.close()


def zip_layout_size(members):
    return 22 + sum(len(data) + 2 * len(name.encode()) + 76 for name, data in members)


def test_a_folder_arrives_as_a_stored_zip(host, tmp_path):
    top = tmp_path / "Fotos"
    members = {
        "a.txt": b"alpha",
        "empty": b"",
        "Grüße/über.txt": "ünïcödé".encode(),
        "deep/er/x.bin": os.urandom(200_000),
    }
    for name, data in members.items():
        (top / name).parent.mkdir(parents=True, exist_ok=True)
        (top / name).write_bytes(data)
    odd_second = 1_700_000_039  # 22:13:59 UTC: stored as 58 seconds
    os.utime(top / "a.txt", (odd_second, odd_second))
    (top / ".hidden").write_bytes(b"h")
    os.symlink(top / "a.txt", top / "link.txt")
    (top / "nothing").mkdir()
    client = paired_phone(host)
    root_id = share(host, (top, False))["roots"][0]["id"]
    reply, (archive,) = receive_fetch(client, root_id, [""], zip_=True)
    size = zip_layout_size(members.items())
    assert reply["files"] == [{"name": "Fotos.zip", "size": size}] and reply["bytes"] == size
    data = bytes(archive.data)
    assert len(data) == size and archive.name == "Fotos.zip"

    z = zipfile.ZipFile(io.BytesIO(data))
    assert z.testzip() is None
    assert sorted(z.namelist()) == sorted(members)
    assert [i.filename for i in z.infolist()] == sorted(members, key=lambda n: n.encode())
    for info in z.infolist():
        assert info.compress_type == zipfile.ZIP_STORED
        assert info.flag_bits & 0x0800
        assert z.read(info) == members[info.filename]
    assert z.getinfo("a.txt").date_time == (2023, 11, 14, 22, 13, 58)

    path = tmp_path / "got.zip"
    path.write_bytes(data)
    test = subprocess.run(["unzip", "-t", str(path)], capture_output=True)
    out = test.stdout.decode(errors="replace")
    assert test.returncode == 0 and "No errors detected" in out, out + test.stderr.decode(errors="replace")
    listing = subprocess.run(["zipinfo", str(path)], capture_output=True, check=True).stdout.decode(errors="replace")
    member_lines = [line for line in listing.splitlines() if line.startswith("-")]
    assert len(member_lines) == len(members) and all(" stor " in line for line in member_lines)
    assert event(host, "browse_fetch")["ok"] == 1
    client.close()


def test_zip_limits_and_the_empty_archive(host, tmp_path):
    empty = tmp_path / "Empty"
    empty.mkdir()
    many = tmp_path / "Many"
    many.mkdir()
    for i in range(500):
        (many / f"{i:03d}").write_bytes(b"x")
    client = paired_phone(host)
    roots = share(host, (empty, False), (many, False))["roots"]
    empty_id, many_id = roots[0]["id"], roots[1]["id"]

    reply, (archive,) = receive_fetch(client, empty_id, [""], zip_=True, req_id=1)
    assert reply["files"] == [{"name": "Empty.zip", "size": 22}]
    data = bytes(archive.data)
    assert data == b"PK\x05\x06" + bytes(18)
    assert zipfile.ZipFile(io.BytesIO(data)).namelist() == []
    path = tmp_path / "empty.zip"
    path.write_bytes(data)
    assert subprocess.run(["unzip", "-t", str(path)], capture_output=True).returncode == 1

    reply, (archive,) = receive_fetch(client, many_id, [""], zip_=True, req_id=2)
    assert reply["files"][0]["size"] == 22 + 500 * (1 + 2 * 3 + 76)
    assert zipfile.ZipFile(io.BytesIO(bytes(archive.data))).testzip() is None
    (many / "500").write_bytes(b"x")
    assert error_word(client, fam.BROWSE_FETCH_REQUEST, fam.fetch_request(3, many_id, [""], True)) == "too_large"
    assert error_word(client, fam.BROWSE_FETCH_REQUEST, fam.fetch_request(4, many_id, ["000", "001"], True)) \
        == "bad_request"
    client.close()


def test_search_finds_names_across_roots(host, tree):
    client = paired_phone(host)
    root_id = share(host, (tree / "Docs", False))["roots"][0]["id"]
    t, page = ask(client, fam.BROWSE_SEARCH_REQUEST, fam.search_request(5, "  REPORT "))
    assert t == fam.BROWSE_LISTING_PAGE
    assert [(e["root"], e["dir"], e["name"]) for e in page["entries"]] == [
        (root_id, "", "report.pdf"), (root_id, "sub", "Report.PDF")]
    assert page["root"] == "" and page["path"] == "" and page["total"] == 2 and not page["truncated"]
    assert error_word(client, fam.BROWSE_SEARCH_REQUEST, fam.search_request(6, "a\tb")) == "bad_request"
    client.close()
