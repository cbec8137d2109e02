"""The send-to-phone folder of the real program: what a paired phone receives
from it, and what becomes of each item afterwards (moved into "Sent", kept
and recorded in watch-sent.json, or deleted)."""
import json
import os
import time

from phone import session
from phone.file_receive import FileReceiver
from program import PHONE_NAME, paired_to_program

CAP_BATCH = 0x2


def batch_phone(program):
    """A paired phone reconnected with batch support, so names keep their folders."""
    port, keys, client = paired_to_program(program)
    client.sock.close()
    client = session.SessionClient(port, keys).handshake_xx(hello_payload=session.hello(name=PHONE_NAME, caps=CAP_BATCH))
    program.wait(lambda: any(p.get("connected") for p in program.invoke("peers")))
    return client


def watch_view(program):
    return program.invoke("browse_view")["watch"]


def start_watch(program, after):
    program.invoke("set_watch_after", {"after": after})
    program.invoke("set_watch", {"enabled": True})
    view = watch_view(program)
    assert view["enabled"] and view["after"] == after
    return __import__("pathlib").Path(view["folder"])


def received(rx):
    return {f.meta["name"]: bytes(f.data) for f in rx.files.values() if f.end is not None}


def test_items_go_out_once_settled_and_move_into_sent_under_a_free_name(program):
    client = batch_phone(program)
    folder = start_watch(program, "move")
    (folder / "Sent").mkdir(exist_ok=True)
    (folder / "Sent" / "report.pdf").write_bytes(b"older")
    (folder / "Sent" / "report (2).pdf").write_bytes(b"older too")
    trip = folder / "Trip"
    (trip / "day 1").mkdir(parents=True)
    (trip / "a.jpg").write_bytes(b"A" * 70000)
    (trip / "day 1" / "b.txt").write_bytes(b"bee")
    (trip / ".DS_Store").write_bytes(b"finder")          # left out, the folder still goes
    (folder / "Busy").mkdir()
    (folder / "Busy" / "movie.mp4.crdownload").write_bytes(b"x")  # a download in progress: never sent
    (folder / "Empty").mkdir()                            # counted, never sent
    (folder / ".hidden").write_bytes(b"h")                # junk: neither sent nor counted
    (folder / "notes.tmp").write_bytes(b"t")
    (folder / "~$report.docx").write_bytes(b"lock")
    (folder / "report.pdf").write_bytes(b"%PDF-1.4 report")

    rx = FileReceiver(client)
    rx.run_until(lambda r: r.ended(3), timeout=30)
    assert received(rx) == {"report.pdf": b"%PDF-1.4 report", "Trip/a.jpg": b"A" * 70000, "Trip/day 1/b.txt": b"bee"}
    assert all(f.faults == [] for f in rx.files.values())

    program.wait(lambda: (folder / "Sent" / "report (3).pdf").exists() and (folder / "Sent" / "Trip").is_dir())
    assert not (folder / "report.pdf").exists() and not trip.exists()
    assert (folder / "Sent" / "report.pdf").read_bytes() == b"older"
    assert (folder / "Sent" / "Trip" / "day 1" / "b.txt").read_bytes() == b"bee"
    view = program.wait(lambda: (lambda v: v if v["sent_total"] == 2 and not v["sending"] else None)(watch_view(program)))
    assert view["last_sent"] in ("report.pdf", "Trip")
    assert view["error"] is None
    assert view["waiting"] == 2  # Busy and Empty
    # Nothing more goes out while the rest stays as it is.
    assert rx.quiet_for(3.5)
    assert (folder / "Busy").exists() and (folder / "Empty").exists()


def test_kept_items_are_recorded_and_go_again_only_once_changed_and_deleted_items_go(program, tmp_path):
    client = batch_phone(program)
    folder = start_watch(program, "keep")
    item = folder / "list.txt"
    item.write_bytes(b"one")
    rx = FileReceiver(client)
    rx.run_until(lambda r: r.ended(1), timeout=30)
    ledger_path = tmp_path / "run" / "config" / "app.velkrin.companion" / "watch-sent.json"
    ledger = program.wait(lambda: ledger_path.exists() and json.loads(ledger_path.read_text()))
    assert ledger == {"sent": {"list.txt": [3, int(os.stat(item).st_mtime_ns // 1_000_000), 1]}}
    assert ledger_path.read_text() == json.dumps(ledger, separators=(",", ":"))
    assert item.exists() and not (folder / "Sent" / "list.txt").exists()
    assert rx.quiet_for(3.5)  # unchanged: not sent again

    item.write_bytes(b"one two")
    rx.run_until(lambda r: r.ended(2), timeout=30)
    assert sorted(bytes(f.data) for f in rx.files.values()) == [b"one", b"one two"]

    program.invoke("set_watch_after", {"after": "delete"})
    gone = folder / "gone"
    (gone / "deep").mkdir(parents=True)
    (gone / "deep" / "x.bin").write_bytes(b"\0" * 10)
    rx.run_until(lambda r: r.ended(3), timeout=30)
    program.wait(lambda: not gone.exists())
    view = program.wait(lambda: (lambda v: v if v["sent_total"] == 3 else None)(watch_view(program)))
    assert view["last_sent"] == "gone" and view["waiting"] == 0
    assert 0 < view["last_sent_ms"] <= time.time() * 1000


def test_an_item_one_phone_refused_goes_again_only_to_that_phone(program):
    import threading

    from phone.file_receive import accept, reject

    first, second = batch_phone(program), batch_phone(program)
    folder = start_watch(program, "move")
    refusing = {"on": True}

    def answer(meta):
        if refusing["on"]:
            return reject(meta["file_id"], 301, "no_space", "the phone is full")
        return accept(meta["file_id"])

    rx_first, rx_second = FileReceiver(first), FileReceiver(second, on_offer=answer)
    (folder / "photo.jpg").write_bytes(b"J" * 5000)

    def run(rx, done):
        rx.run_until(done, timeout=40)

    threads = [threading.Thread(target=run, args=(rx_first, lambda r: r.ended(1))),
               threading.Thread(target=run, args=(rx_second, lambda r: len(r.offers) >= 1))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert received(rx_first) == {"photo.jpg": b"J" * 5000}
    program.wait(lambda: program.invoke("browse_view")["watch"]["sending"] == [])
    assert (folder / "photo.jpg").exists() and watch_view(program)["sent_total"] == 0

    # The next try reaches the phone that refused, and only that one.
    refusing["on"] = False
    rx_second.run_until(lambda r: r.ended(1), timeout=40)
    assert received(rx_second) == {"photo.jpg": b"J" * 5000}
    program.wait(lambda: (folder / "Sent" / "photo.jpg").exists())
    assert watch_view(program)["sent_total"] == 1
    assert rx_first.quiet_for(1.0) and len(rx_first.offers) == 1


def test_an_item_that_cannot_be_moved_goes_again_only_once_changed(program):
    client = batch_phone(program)
    folder = start_watch(program, "move")
    # A file where "Sent" should be: every move fails.
    (folder / "Sent").rmdir()
    (folder / "Sent").write_bytes(b"in the way")
    item = folder / "stuck.txt"
    item.write_bytes(b"one")
    rx = FileReceiver(client)
    rx.run_until(lambda r: r.ended(1), timeout=30)
    view = program.wait(lambda: (lambda v: v if v["sent_total"] == 1 and v["error"] else None)(watch_view(program)))
    assert "stuck.txt" in view["error"] and view["waiting"] == 0
    # Unchanged, it is not sent again, and the page keeps saying why.
    assert rx.quiet_for(5.0)
    assert item.exists() and "stuck.txt" in (watch_view(program)["error"] or "")

    item.write_bytes(b"one two")
    rx.run_until(lambda r: r.ended(2), timeout=30)
    assert sorted(bytes(f.data) for f in rx.files.values()) == [b"one", b"one two"]
