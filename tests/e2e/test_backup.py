"""Photo backup into a PC folder, the test phone against the real program:
item ids made with b3sum, dates worked out with python's datetime, the
placed files read back from the disk."""
import datetime
import hashlib
import json
import os
import time

from phone import families as fam
from phone import frames, pairing, session
from phone.b3 import b3
from phone.file_send import FileSender, OutgoingFile
from program import PHONE_NAME, paired_to_program

CONTEXT = b"velkrin backup file id v1"
MiB = 1024 * 1024


def backup_file_id(fp, variant):
    return b3(CONTEXT + fp + bytes([variant]))[:16]


def ms(dt):
    return int(dt.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)


class Item:
    def __init__(self, seed, name, content, created, kind="photo", modified=None, tz_min=None, variant=0):
        self.fp = hashlib.sha256(b"fp %d" % seed).digest()
        self.file_id = backup_file_id(self.fp, variant)
        self.name, self.content, self.kind = name, content, kind
        self.created, self.modified, self.tz_min = created, modified, tz_min

    def have(self):
        return fam.have_item(self.fp, self.file_id, self.name, len(self.content), self.kind, self.created,
                             self.modified, self.tz_min)

    def outgoing(self):
        return OutgoingFile(self.name, self.content, file_id=self.file_id)


class BackupPhone:
    def __init__(self, program, port, keys):
        self.program, self.port, self.keys = program, port, keys
        self.client = None

    def connect(self):
        self.client = session.SessionClient(self.port, self.keys).handshake_xx()
        return self

    def read_backup(self):
        while True:
            f = self.client.read()
            if fam.BACKUP_START <= f.type <= fam.BACKUP_DONE:
                return f.type, f.body()

    def ask(self, frame_type, body):
        self.client.send(frames.cbor_frame(frame_type, body))
        return self.read_backup()

    def start(self, run_id):
        t, body = self.ask(fam.BACKUP_START, fam.backup_start(run_id, "phone-1", PHONE_NAME, 0, 0))
        assert t == fam.BACKUP_START
        return body

    def batch(self, run_id, n, items):
        t, body = self.ask(fam.BACKUP_BATCH, fam.backup_batch(run_id, n, [i.have() for i in items]))
        assert t == fam.BACKUP_NEED
        return body

    def send(self, item):
        sender = FileSender(self.client)
        f = item.outgoing()
        accept = sender.offer_one(f)
        sender.send_file(f, accept)
        t, _, _ = sender.result()
        assert t == frames.FILE_DONE
        return accept


def paired(program):
    port, keys, client = paired_to_program(program)
    phone = BackupPhone(program, port, keys)
    phone.client = client
    return phone


def wait_for(path, program):
    return program.wait(lambda: path.exists() and path)


def test_a_run_places_photos_by_local_date_and_a_second_run_asks_only_for_what_is_missing(program, tmp_path):
    phone = paired(program)
    folder = tmp_path / "run" / "home" / "Pictures" / "iPhone Backup" / PHONE_NAME
    started = phone.start(1)
    assert started["ok"] is True and started["items"] == 0 and started["folder"] == str(folder), started
    assert started["sidecars"] is False

    march = Item(1, "IMG_0001.HEIC", b"one" * 1000, ms(datetime.datetime(2024, 3, 1, 0, 30)), tz_min=-60,
                 modified=ms(datetime.datetime(2024, 3, 2, 8, 0, 0)) + 250)
    may = Item(2, "IMG_0002.JPG", b"two" * 1000, ms(datetime.datetime(2024, 5, 1, 12, 30, 45)), variant=1)
    forged = Item(3, "IMG_0003.JPG", b"three", ms(datetime.datetime(2024, 5, 1)))
    forged.file_id = backup_file_id(hashlib.sha256(b"another").digest(), 0)
    need = phone.batch(1, 1, [march, forged, may])
    assert need == fam.backup_need(1, 1, [0, 2], 0), need
    phone.send(march)
    phone.send(may)
    placed_march = wait_for(folder / "2024" / "02" / "IMG_0001.HEIC", program)
    placed_may = wait_for(folder / "2024" / "05" / "IMG_0002.JPG", program)
    assert placed_march.read_bytes() == march.content and placed_may.read_bytes() == may.content
    assert placed_march.stat().st_mtime_ns == march.modified * 1_000_000
    assert placed_may.stat().st_mtime_ns == may.created * 1_000_000

    t, done = phone.ask(fam.BACKUP_DONE, fam.backup_done(1, 2, 0, True))
    assert t == fam.BACKUP_DONE
    assert (done["sent"], done["failed"], done["complete"], done["items"], done["bytes"]) == (2, 0, True, 2, 6000)
    marker = json.loads((folder / ".velkrin-backup.json").read_text())
    # The folder belongs to the paired phone, whatever id the phone gives of itself.
    paired_id = pairing.device_id_text(pairing.device_id(phone.keys.public.data))
    assert marker["phone_id"] == paired_id and marker["last_ms"] == done["last_ms"]
    assert {k: v["path"] for k, v in marker["items"].items()} == {
        march.fp.hex(): "2024/02/IMG_0001.HEIC", may.fp.hex(): "2024/05/IMG_0002.JPG"}

    # The next run: one photo removed from the folder, one new.
    placed_may.unlink()
    june = Item(4, "IMG_0004.PNG", b"four", ms(datetime.datetime(2024, 6, 1)))
    again = phone.start(2)
    assert again["ok"] is True and again["items"] == 2 and again["last_ms"] == done["last_ms"]
    need = phone.batch(2, 1, [march, may, june])
    assert need == fam.backup_need(2, 1, [1, 2], 1), need
    assert phone.batch(3, 2, [june])["reason"] == "no_run"


def test_a_session_dropped_inside_a_photo_resumes_its_partial_and_places_it_once(program, tmp_path):
    phone = paired(program)
    folder = tmp_path / "run" / "home" / "Pictures" / "iPhone Backup" / PHONE_NAME
    big = Item(9, "IMG_0100.MOV", os.urandom(10 * MiB), ms(datetime.datetime(2024, 7, 4, 9, 0)), kind="video")
    assert phone.start(1)["ok"]
    assert phone.batch(1, 1, [big])["need"] == [0]
    sender = FileSender(phone.client)
    f = big.outgoing()
    accept = sender.offer_one(f)
    assert accept["resume_offset"] == 0
    sender.send_range(f, 0, 5 * MiB)
    time.sleep(0.5)
    phone.client.close()

    phone.connect()
    assert phone.start(2)["ok"]
    assert phone.batch(2, 1, [big])["need"] == [0]
    accept = phone.send(big)
    assert accept["resume_offset"] == 4 * MiB  # the partial's whole chunk was kept
    placed = wait_for(folder / "2024" / "07" / "IMG_0100.MOV", program)
    program.wait(lambda: placed.stat().st_size == len(big.content))
    assert hashlib.sha256(placed.read_bytes()).digest() == hashlib.sha256(big.content).digest()
    t, done = phone.ask(fam.BACKUP_DONE, fam.backup_done(2, 1, 0, True))
    assert done["sent"] == 1 and done["items"] == 1
    files = [p for p in folder.rglob("*") if p.is_file() and not p.name.startswith(".")]
    assert files == [placed]


def invoke_error(program, command, args=None):
    """The error text a command fails with (the page's view of a refusal)."""
    body = program.invoke_answer(command, args)
    assert "ok" not in body, (command, body)
    return body


def test_settings_name_by_date_and_the_state_and_folder_commands_follow_the_folder(program, tmp_path):
    phone = paired(program)
    base = tmp_path / "chosen"
    settings = {"enabled": True, "folder": str(base), "layout": "year_month", "naming": "date", "sidecars": True}
    state = program.invoke("set_backup_settings", {"settings": settings})
    assert state["settings"] == settings and state["folder"] == str(base) and state["phones"] == []
    assert isinstance(state["free"], int) and state["free"] > 0  # measured on the nearest existing parent
    on_disk = next((tmp_path / "run").rglob("backup-settings.json"))
    assert json.loads(on_disk.read_text()) == settings
    invoke_error(program, "set_backup_settings", {"settings": dict(settings, layout="original")})

    assert phone.start(1)["sidecars"] is True
    at = ms(datetime.datetime(2024, 5, 1, 12, 30, 45))
    first = Item(20, "IMG_0001.HEIC", b"first", at, kind="edited")
    second = Item(21, "IMG_0009.HEIC", b"second", at, kind="edited")
    assert phone.batch(1, 1, [first, second])["need"] == [0, 1]
    phone.send(first)
    phone.send(second)
    folder = base / PHONE_NAME / "2024" / "05"
    assert wait_for(folder / "2024-05-01 123045 edited.HEIC", program).read_bytes() == b"first"
    assert wait_for(folder / "2024-05-01 123045 edited (1).HEIC", program).read_bytes() == b"second"

    state = program.invoke("backup_state")
    assert [(p["phone"], p["folder"], p["items"], p["running"], p["sent_this_run"]) for p in state["phones"]] == [
        (PHONE_NAME, str(base / PHONE_NAME), 2, True, 2)]
    assert list(state) == ["settings", "folder", "free", "phones"]
    assert list(state["phones"][0]) == ["phone", "folder", "items", "bytes", "last_ms", "running", "sent_this_run"]

    # Only the backup folder or a phone's folder directly in it opens.
    assert program.invoke("open_backup_folder", {"path": str(base / PHONE_NAME)}) is None
    for refused in (folder, folder / "2024-05-01 123045 edited.HEIC", base / PHONE_NAME / ".." / PHONE_NAME,
                    tmp_path, base / "missing"):
        invoke_error(program, "open_backup_folder", {"path": str(refused)})
    other = tmp_path / "elsewhere"
    program.invoke("set_backup_settings", {"settings": dict(settings, folder=str(other))})
    assert not other.exists()
    assert program.invoke("open_backup_folder", {"path": None}) is None
    assert other.is_dir()
