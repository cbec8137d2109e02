"""Two known phones and the real program keep one store of notes and
clipboard history: a phone's note reaches the program's stored replica and
the other phone's catch-up batch, and a text the PC sends is recorded and
reaches the syncing phone as an operations frame."""
import re

import pytest

from phone import frames, messages, session
from phone import sync
from program import known_phones


@pytest.fixture
def program(programs, tmp_path):
    phones = known_phones(tmp_path / "run", ["Phone 0", "Phone 1"])
    p = programs()
    p.keys = [keys for keys, _ in phones]
    p.peer_ids = [peer_id for _, peer_id in phones]
    p.session_port = int(p.wait_listening().group(1))
    return p


def connect(program, which, caps):
    client = session.SessionClient(program.session_port, program.keys[which])
    client.handshake_xx(session.RECONNECT_XX, hello_payload=session.hello(caps=caps))
    return client


def next_sync(client):
    """The next sync frame (type, body); a text from the PC is acknowledged on the way."""
    while True:
        f = client.read()
        if f.type == frames.TEXT:
            client.send(frames.cbor_frame(frames.TEXT_ACK, messages.id_map(f.body()["id"])))
        elif f.type in (sync.HELLO, sync.OPS, sync.SUMMARY):
            return f.type, f.body()


def test_notes_and_texts_travel_between_phones_and_the_program(program, programs):
    a = connect(program, 0, sync.CLIP | sync.NOTE)
    kind, hello = next_sync(a)
    assert kind == sync.HELLO and hello["v"] == 1
    assert hello["streams"] == {"clip": [], "note": []}
    pc_device = hello["dev"]
    program.wait(lambda: f'sync session bound peer="{program.peer_ids[0]}"' in program.log_text())

    phone_a = sync.SyncPeer("phone-a", ["clip", "note"])
    a.send(phone_a.hello())
    a.send(phone_a.write("note", "n-1", {"title": "Groceries", "body": "milk\n"}))
    kind, answer = next_sync(a)
    assert kind == sync.SUMMARY and answer["b"] == 1
    assert sync.read_summary(answer["streams"]) == {"clip": {}, "note": {"phone-a": 1}}

    # A text sent from the PC is recorded and pushed to the syncing phone.
    # The phone's own note comes back in a batch of its own too, whenever the
    # program next pushes (its start-up pruning may come first), and the phone
    # takes it as a repeat.
    program.invoke("send_text", {"text": "from the pc"})
    numbers = []
    while True:
        kind, batch = next_sync(a)
        assert kind == sync.OPS
        numbers.append(batch["b"])
        a.send(phone_a.take(batch))
        if batch["s"] == "clip":
            break
        assert batch["s"] == "note" and batch["ops"] == phone_a.logs["note"]["phone-a"]
    assert numbers == list(range(1, len(numbers) + 1)) and len(numbers) <= 2
    [clip] = batch["ops"]
    assert list(clip)[:6] == ["d", "n", "w", "c", "r", "f"]
    assert (clip["d"], clip["n"]) == (pc_device, 1)
    assert (clip["f"]["text"], clip["f"]["from"], clip["f"]["via"]) == ("from the pc", "pc", "text")

    # A phone that shares only notes catches up with the first phone's note.
    b = connect(program, 1, sync.NOTE)
    kind, hello_b = next_sync(b)
    assert kind == sync.HELLO and hello_b["streams"] == {"note": [["phone-a", 1]]}
    phone_b = sync.SyncPeer("phone-b", ["note"])
    b.send(phone_b.hello())
    kind, catch_up = next_sync(b)
    assert kind == sync.OPS and (catch_up["s"], catch_up["b"]) == ("note", 1)
    assert catch_up["ops"] == phone_a.logs["note"]["phone-a"]
    b.send(phone_b.take(catch_up))
    # The program's hello to the second phone already counted the note; the
    # store on disk holds it too, as the next start shows.
    a.close()
    b.close()
    program.wait(lambda: len(re.findall(r"session closed ", program.log_text())) == 2)
    program.stop()

    again = programs()
    loaded = again.wait(lambda: re.findall(r'sync store loaded device="([0-9a-f]*)" notes=(\d+) clips=(\d+)',
                                           again.log_text())[1:])
    assert loaded[-1] == (pc_device, "1", "1")


def test_a_burst_of_note_edits_then_quit_keeps_the_last_edit(programs):
    """The store is written in the background and a burst of edits costs a
    write or two; quitting waits for the last one, so the next start has the
    last edit."""
    program = programs()
    program.wait_listening()
    note = program.invoke("note_new")

    def heads():
        [n] = [n for n in program.invoke("sync_notes") if n["id"] == note]
        return n["heads"]

    for i in range(100):
        program.invoke("note_save_body", {"id": note, "body": f"edit {i}\n", "heads": heads()})
    program.stop()

    again = programs()
    # Listed once the host that loaded the store is up.
    [n] = again.wait(lambda: [n for n in again.invoke("sync_notes") if n["id"] == note])
    assert n["body"] == "edit 99\n", n
