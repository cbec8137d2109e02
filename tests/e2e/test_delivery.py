"""The PC sends texts, the clipboard and files to every connected phone: our
real host and its delivery (the delivery host) against two test phones, and
the verdict the outbox would get."""
import json
import os
import threading

import pytest

from conftest import build_dir
from phone import frames, noise, pairing, session
from phone.file_receive import FileReceiver
from phone.session_host import SessionHost

CAP_INLINE = 0x4
PC_NAME = "Velkrin test PC"


def device_id(keys):
    return pairing.device_id_text(pairing.device_id(keys.public.data))


def trusted_entry(keys, name):
    return {"device_id": device_id(keys), "static_pk": keys.public.data.hex(), "name": name,
            "role": 1, "paired_at_ms": 1700000000000, "last_seen_ms": 1700000000000, "revoked": False}


@pytest.fixture
def phone_keys():
    # In the order the PC serves them: its table is ordered by device id.
    return sorted([noise.new_keypair(), noise.new_keypair()], key=device_id)


def start_host(tmp_path, phone_keys, *extra):
    entries = [trusted_entry(k, f"Phone {i}") for i, k in enumerate(phone_keys)]
    (tmp_path / "trusted.json").write_text(json.dumps({"devices": entries}))
    return SessionHost(os.path.join(build_dir(), "tests", "delivery_host"), tmp_path, *extra)


@pytest.fixture
def host(tmp_path, phone_keys):
    h = start_host(tmp_path, phone_keys)
    yield h
    h.close()


def connect_all(host, phone_keys, caps=None):
    caps = caps or [0] * len(phone_keys)
    clients = []
    for keys, c in zip(phone_keys, caps):
        client = session.SessionClient(host.port, keys)
        client.reconnect_ik(host.static_pk, hello_payload=session.hello(caps=c))
        assert host.next_event() == {"event": "session", "device_id": device_id(keys)}
        clients.append(client)
    return clients


ACKS = {frames.TEXT: frames.TEXT_ACK, frames.CLIPBOARD: frames.CLIPBOARD_ACK}


def play(client, how, seen):
    """Reads the one request the phone gets and answers it as told: "ack",
    "drop" (closes the connection), "silent", or an error message to refuse
    it with (code 300, or a pair of code and message)."""
    f = client.read()
    seen.append(f)
    if how == "ack":
        client.send(frames.cbor_frame(ACKS[f.type], {"id": f.body()["id"]}))
    elif how == "drop":
        client.close()
    elif how != "silent":
        code, msg = how if isinstance(how, tuple) else (300, how)
        client.send(frames.cbor_frame(frames.ERROR, {"code": code, "msg": msg}))


def send_with_phones(host, clients, behaviours, command):
    """Runs the command while each phone plays its part; gives the verdict and
    the frame each phone got."""
    seen = [[] for _ in clients]
    threads = [threading.Thread(target=play, args=(c, how, s)) for c, how, s in zip(clients, behaviours, seen)]
    for t in threads:
        t.start()
    host.command(command)
    answer = host.answer(timeout=20)
    for t in threads:
        t.join(timeout=20)
    return answer, [s[0] if s else None for s in seen]


def nothing_sent(client):
    """The phone's first frame after a Ping is its Pong: the PC wrote nothing before."""
    client.send(frames.ping(5))
    f = client.read()
    return f.type == frames.PONG and f.body() == {"n": 5}


def test_text_and_clipboard_reach_both_phones_and_the_history_once(host, phone_keys):
    plain, rich = connect_all(host, phone_keys, caps=[0, CAP_INLINE])

    answer, got = send_with_phones(host, [plain, rich], ["ack", "ack"], "text hello both")
    assert answer == {"result": "delivered"}
    for f in got:
        assert f.type == frames.TEXT and f.flags == frames.FLAG_CBOR
        body = f.body()
        assert list(body) == ["id", "text"] and body["text"] == "hello both"

    html = '<p onclick="steal()">a <b>bold</b> move</p><script>x()</script>'
    item = json.dumps({"text": "a bold move", "html": html})
    answer, got = send_with_phones(host, [plain, rich], ["ack", "ack"], f"clipboard {item}")
    assert answer == {"result": "delivered"}
    bodies = [f.body() for f in got]
    assert [f.type for f in got] == [frames.CLIPBOARD, frames.CLIPBOARD]
    assert list(bodies[0]) == ["id", "mime", "data", "ts_ms"], "no HTML for a phone without rich text"
    assert list(bodies[1]) == ["id", "mime", "data", "ts_ms", "html"]
    for b in bodies:
        assert b["mime"] == "text/plain;charset=utf-8" and b["data"] == b"a bold move"
    sent_html = bodies[1]["html"]
    assert "<b>bold</b>" in sent_html and "onclick" not in sent_html and "script" not in sent_html

    host.command("history")
    history = host.answer()["history"]
    assert sorted((h["text"], h["via"], h["from"], h["src"]) for h in history) == [
        ("a bold move", "push", "pc", PC_NAME), ("hello both", "text", "pc", PC_NAME)]
    assert [h["html"] for h in history if h["via"] == "push"] == [sent_html]


def test_a_file_reaches_both_phones(host, phone_keys, tmp_path):
    content = os.urandom(5 * 1024 * 1024 + 321)
    path = tmp_path / "holiday.bin"
    path.write_bytes(content)
    clients = connect_all(host, phone_keys)
    receivers = [FileReceiver(c) for c in clients]
    threads = [threading.Thread(target=rx.run_until, args=(lambda r: r.ended(1),)) for rx in receivers]
    for t in threads:
        t.start()
    host.command(f"file {path}")
    answer = host.answer(timeout=60)
    for t in threads:
        t.join(timeout=60)
    assert answer == {"result": "delivered"}
    for rx in receivers:
        (f,) = rx.files.values()
        assert f.name == "holiday.bin" and f.meta["size"] == len(content)
        assert f.faults == [] and f.done_code == 0
        assert bytes(f.data) == content
    host.command("outgoing-names")
    assert host.answer() == {"outgoing_names": {}}


@pytest.mark.parametrize("behaviours, expected", [
    (["drop", "ack"], {"result": "delivered"}),
    (["no_space: phone full", "partial_unsafe: partial file changed"], "first phone's no_space"),
    ([(501, "phone busy"), "no_space: phone full"], {"result": "queued"}),
    (["rejected", (301, "phone full")], "first phone's declined"),
    ([(301, "phone full"), "rejected"], "first phone's full"),
])
def test_outcome_of_two_phones(host, phone_keys, behaviours, expected):
    clients = connect_all(host, phone_keys)
    answer, got = send_with_phones(host, clients, behaviours, "text are you there")
    assert all(f is not None and f.type == frames.TEXT for f in got), "every phone was tried"
    if expected == "first phone's no_space":
        expected = {"result": "failed", "peer": device_id(phone_keys[0]), "reason": "no_space",
                    "detail": "phone full", "local": False}
    elif expected == "first phone's declined":
        expected = {"result": "failed", "peer": device_id(phone_keys[0]), "reason": "declined",
                    "detail": "rejected", "local": False}
    elif expected == "first phone's full":
        expected = {"result": "failed", "peer": device_id(phone_keys[0]), "reason": "no_space",
                    "detail": "phone full", "local": False}
    assert answer == expected


def test_a_phone_that_never_answers_leaves_the_item_queued(tmp_path, phone_keys):
    host = start_host(tmp_path, phone_keys, "--reply-timeout-ms", "500")
    try:
        clients = connect_all(host, phone_keys)
        answer, got = send_with_phones(host, clients, ["no_space: phone full", "silent"], "text anyone")
        assert [f.type for f in got] == [frames.TEXT, frames.TEXT]
        assert answer == {"result": "queued"}
    finally:
        host.close()


def test_files_that_can_never_be_sent_fail_with_nothing_sent(host, phone_keys, tmp_path):
    clients = connect_all(host, phone_keys)
    refused_name = "back\\slash.txt"  # a name Windows would never take
    (tmp_path / refused_name).write_text("x")
    (tmp_path / "a folder").mkdir()
    cases = [
        (tmp_path / refused_name, {"result": "failed", "peer": device_id(phone_keys[0]), "reason": "bad_name",
                                "local": True}),
        (tmp_path / "missing.txt", {"result": "failed", "peer": "", "reason": "source_unreadable", "local": True}),
        (tmp_path / "a folder", {"result": "failed", "peer": "", "reason": "source_unreadable", "local": True}),
    ]
    for path, expected in cases:
        host.command(f"file {path}")
        answer = host.answer()
        detail = answer.pop("detail")
        assert answer == expected, path
        if expected["reason"] == "bad_name":
            assert detail.endswith(" (refused locally, nothing sent)"), detail
        for c in clients:
            assert nothing_sent(c), path
    host.command("outgoing-names")
    assert host.answer() == {"outgoing_names": {}}
