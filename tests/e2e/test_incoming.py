"""The phone talks to the real host service (the incoming host: start-up,
session listener, accept handler and receive worker) and the host events come
out as the front end gets them: PIN pairing, a wrong PIN, a reconnect that
replaces the old session, and texts, clipboards and files in the order sent."""
import base64
import json
import os
import subprocess
import tempfile

import cbor2
import pytest

from conftest import build_dir
from phone import families as fam
from phone import frames, messages, noise, pairing, session
from phone.b3 import b3_file
from phone.file_send import FileSender, OutgoingFile
from phone.session_host import SessionHost

LINK_RECORD = 0xCE
CAP_LINK_RECORD = 0x4000


@pytest.fixture
def host(tmp_path):
    h = SessionHost(os.path.join(build_dir(), "tests", "incoming_host"), tmp_path)
    yield h
    h.close()


def device_text(pk):
    return pairing.device_id_text(pairing.device_id(pk))


def next_own_event(host):
    """The next event that is not the clipboard history's "changed" notice
    (received texts are recorded there as they arrive)."""
    while True:
        e = host.next_event()
        if e["event"] != "sync":
            return e


def event(host, tag):
    e = next_own_event(host)
    assert e["event"] == tag and e["body"]["ev"] == tag, e
    return {k: v for k, v in e["body"].items() if k != "ev"}


def open_window(host):
    host.command("open_pairing")
    pin = host.answer()["pin"]
    assert event(host, "pairing_open")["pairing"]["pin"] == pin
    return pin


def mac_frame(frame_type, mac):
    return frames.cbor_frame(frame_type, {"mac": mac})


def pin_exchange(host, keys, pin, caps):
    client = session.SessionClient(host.port, keys).handshake_xx(
        session.PIN_PAIRING, hello_payload=session.hello(caps=caps))
    cpace = pairing.CpaceInitiator(pin, client.handshake_hash)
    client.send(frames.cbor_frame(frames.PAIR_PAKE, {"y": cpace.share}))
    f = client.read()
    assert f.type == frames.PAIR_PAKE, f
    cpace.finish(f.body()["y"])
    client.send(mac_frame(frames.PAIR_CONFIRM, cpace.tag_a()))
    return client, cpace


def pair(host, keys, caps=CAP_LINK_RECORD):
    """A whole PIN pairing; the phone's clipboard notice and link record read."""
    pin = open_window(host)
    client, cpace = pin_exchange(host, keys, pin, caps)
    f = client.read()
    assert f.type == frames.PAIR_CONFIRM and f.body()["mac"] == cpace.expected_tag_b()
    assert client.read().type == frames.PAIR_RECORD
    client.send(frames.cbor_frame(frames.PAIR_RECORD, {"name": "Test phone", "role": 1, "http_port": None,
                                                     "caps": caps}))
    assert event(host, "pairing_progress") == {"stage": "awaiting_stored"}
    return client


def next_frame_of(client, frame_type):
    """The next frame of that type; others the PC may send first are skipped."""
    for _ in range(8):
        f = client.read()
        if f.type == frame_type:
            return f
    raise AssertionError(f"no frame 0x{frame_type:02x}")


def paired_phone(host, caps=CAP_LINK_RECORD):
    """A freshly paired phone, its pairing and link events read: (client, peer id, keys)."""
    keys = noise.new_keypair()
    client = pair(host, keys, caps)
    for tag in ("pairing_closed", "paired", "link"):
        event(host, tag)
    return client, device_text(keys.public.data), keys


def live(host):
    host.command("live")
    return host.answer()["live"]


def test_pin_pairing_reports_paired_with_the_phones_words_then_the_link(host):
    keys = noise.new_keypair()
    client = pair(host, keys)
    peer_id = device_text(keys.public.data)
    assert event(host, "pairing_closed") == {"reason": "paired"}
    paired = event(host, "paired")
    words = pairing.security_words(host.static_pk, keys.public.data, pairing.load_word_list())
    assert paired == {"peer_id": peer_id, "peer": "Test phone", "mode": "PairPin", "safety_phrase": " ".join(words)}
    link = event(host, "link")
    assert link == {"peer_id": peer_id, "peer": "Test phone", "link": "other", "sent": True}
    record = cbor2.loads(next_frame_of(client, LINK_RECORD).payload)
    assert list(record) == ["v", "link", "addrs", "tcp_port", "http_port"]
    assert record["v"] == 1 and record["link"] == "other" and record["tcp_port"] == host.port
    assert isinstance(record["http_port"], int) and record["http_port"] != host.port
    assert live(host) == [{"peer_id": peer_id, "name": "Test phone", "number": 1}]
    client.close()
    assert event(host, "closed")["peer_id"] == peer_id
    assert live(host) == []


def test_a_change_of_the_pcs_links_sends_each_phone_a_new_record(host):
    client, peer_id, keys = paired_phone(host)
    assert cbor2.loads(next_frame_of(client, LINK_RECORD).payload)["addrs"] == []
    # The session runs over 127.0.0.1: once that is a wifi link, the session's link is wifi.
    host.command("links wifi=127.0.0.1,ethernet=10.0.0.5")
    assert host.answer() == {"links": 2}
    assert event(host, "link") == {"peer_id": peer_id, "peer": "Test phone", "link": "wifi", "sent": True}
    record = cbor2.loads(next_frame_of(client, LINK_RECORD).payload)
    assert record["link"] == "wifi"
    assert record["addrs"] == [{"ip": "127.0.0.1", "kind": "wifi"}, {"ip": "10.0.0.5", "kind": "ethernet"}]
    assert record["tcp_port"] == host.port


def test_a_clipboard_pull_is_answered_recorded_and_reported(host):
    client, peer_id, keys = paired_phone(host)
    for req_id, text in ((1, None), (2, "copied on the PC")):
        if text is not None:
            host.command("clipboard " + text)
            assert host.answer() == {"clipboard": True}
        client.send(frames.cbor_frame(fam.CLIP_PULL, {"req_id": req_id}))
        f = next_frame_of(client, fam.CLIP_ERROR if text is None else fam.CLIP_DATA)
        body = f.body()
        assert body["req_id"] == req_id
        # A pulled text is recorded in the clipboard history first: the store's
        # "changed" comes before the report; an empty clipboard records nothing.
        before = []
        e = host.next_event()
        while e["event"] == "sync":
            before.append(e["body"])
            e = host.next_event()
        assert e["event"] == "clip_pull", e
        assert before == ([] if text is None else [{"ev": "sync", "peer_id": None, "status": "changed"}])
        pulled = {k: v for k, v in e["body"].items() if k != "ev"}
        assert pulled.pop("ms") >= 0
        if text is None:
            assert body["code"] == "empty"
            assert pulled == {"peer_id": peer_id, "peer": "Test phone", "result": "empty", "bytes": 0, "sent": True}
        else:
            assert body["data"] == text.encode() and body["kind"] == "text"
            assert pulled == {"peer_id": peer_id, "peer": "Test phone", "result": "text", "bytes": len(text),
                              "sent": True}


def test_a_phone_without_the_link_capability_gets_no_record_but_the_event(host):
    keys = noise.new_keypair()
    client = pair(host, keys, caps=0)
    event(host, "pairing_closed")
    event(host, "paired")
    assert event(host, "link")["sent"] is False
    # The next frame the PC writes is the answer to our ping: no link record.
    client.send(frames.ping(3))
    f = client.read()
    assert (f.type, f.body()) == (frames.PONG, {"n": 3}), f


def test_a_wrong_pin_renews_the_window_and_the_new_pin_pairs(host):
    first = open_window(host)
    wrong = f"{(int(first) + 1) % 1000000:06d}"
    client, _ = pin_exchange(host, noise.new_keypair(), wrong, 0)
    f = client.read()
    assert f.type == frames.ERROR and f.body()["code"] == 203
    renewed = event(host, "pairing_open")["pairing"]["pin"]
    error = event(host, "session_error")
    assert error["code"] == 203 and error["reason"] is None and error["pin"] == renewed
    assert error["error"].startswith("protocol error PairingFailed: ")
    assert "reopens" not in error
    # The old PIN no longer pairs; the fresh one does.
    keys = noise.new_keypair()
    client, cpace = pin_exchange(host, keys, renewed, 0)
    assert client.read().type == frames.PAIR_CONFIRM


def test_a_reconnect_replaces_the_live_entry_and_closes_the_old_session(host):
    old, peer_id, keys = paired_phone(host)
    new = session.SessionClient(host.port, keys).reconnect_ik(host.static_pk,
                                                              hello_payload=session.hello(caps=CAP_LINK_RECORD))
    # The old session is told to close and ends; its end (reported by its own
    # worker, so in any order with the new session's events) leaves the new entry.
    next_frame_of(old, frames.CLOSE)
    old.expect_closed()
    seen = {e["event"]: e["body"] for e in (host.next_event() for _ in range(3))}
    assert sorted(seen) == ["closed", "connected", "link"], seen
    assert seen["connected"] == {"ev": "connected", "peer_id": peer_id, "peer": "Test phone", "mode": "ReconnectIk"}
    assert seen["closed"]["peer_id"] == peer_id
    assert seen["link"]["sent"] is True
    assert live(host) == [{"peer_id": peer_id, "name": "Test phone", "number": 2}]
    # The new session still works.
    new.send(frames.cbor_frame(frames.TEXT, messages.text(9, "still here")))
    assert event(host, "text")["text"] == "still here"
    new.close()
    assert event(host, "closed")["peer_id"] == peer_id
    assert live(host) == []


def test_texts_clipboards_and_files_arrive_in_the_order_sent(host):
    client, peer_id, keys = paired_phone(host, caps=0)
    client.send(frames.cbor_frame(frames.TEXT, messages.text(2, "first <b>", html="<b>first</b><script>x</script>")))
    client.send(frames.cbor_frame(frames.CLIPBOARD, messages.clipboard(3, "text/plain", "zwei".encode(), 1)))
    client.send(frames.cbor_frame(frames.CLIPBOARD, messages.clipboard(4, "text/plain", b"\xff\xfe", 2)))
    client.send(frames.cbor_frame(frames.CLIPBOARD, messages.clipboard(5, "image/png", b"\x89PNG", 3)))
    # Each is acknowledged before the file's answer comes.
    assert sorted(client.read().type for _ in range(4)) == [frames.CLIPBOARD_ACK] * 3 + [frames.TEXT_ACK]
    f = OutgoingFile("photo.bin", os.urandom(300_000))
    sender = FileSender(client)
    sender.offer([f])
    for kind, body in sender.answers([f]):
        assert kind == "accept", body
    sender.send_range(f, 0)
    sender.file_end(f)
    # The file is finished beside the reader; once its result is here, what
    # the phone sends next comes after it.
    kind, body, _ = sender.result()
    assert kind == frames.FILE_DONE and body["code"] == 0, body
    client.send(frames.cbor_frame(frames.TEXT, messages.text(6, "last")))

    assert client.read().type == frames.TEXT_ACK  # nothing left unread: the close is a plain end
    client.close()

    # Progress comes from the session's reader as data arrives; everything
    # else from the receive worker, in the order the phone sent it.
    items, progress = [], []
    while not items or items[-1]["ev"] != "closed":
        e = next_own_event(host)
        (progress if e["event"] == "progress" else items).append(e["body"])
    assert progress and all(p["direction"] == "receive" and p["name"] == "photo.bin" for p in progress)
    assert [i["ev"] for i in items] == ["text", "clipboard", "clipboard", "clipboard", "file", "text", "closed"]
    assert items[0] == {"ev": "text", "peer_id": peer_id, "peer": "Test phone", "text": "first <b>", "via": "session"}
    assert items[1:4] == [{"ev": "clipboard", "peer_id": peer_id, "mime": "text/plain", "len": 4, "text": "zwei"},
                          {"ev": "clipboard", "peer_id": peer_id, "mime": "text/plain", "len": 2, "text": None},
                          {"ev": "clipboard", "peer_id": peer_id, "mime": "image/png", "len": 4, "text": None}]
    got = items[4]
    assert got["peer_id"] == peer_id and got["size"] == len(f.content) and got["resumed_from"] == 0
    assert got["blake3"] == f.blake3().hex() == b3_file(got["path"]).hex()
    assert os.path.dirname(got["path"]) == host.ready["inbox"]
    assert items[5]["text"] == "last"
    assert items[6] == {"ev": "closed", "peer_id": peer_id, "why": "closed by peer"}


def curl(host, method, path, token, data):
    """One request over TLS pinned to the PC's key, authorized by the phone's token."""
    with tempfile.TemporaryDirectory() as tmp:
        body = os.path.join(tmp, "body")
        with open(body, "wb") as f:
            f.write(data)
        done = subprocess.run(["curl", "-sS", "-k", "--http1.1", "--pinnedpubkey", host.ready["pin"], "-X", method,
                               "-H", "Authorization: Velkrin " + base64.urlsafe_b64encode(token).decode().rstrip("="),
                               "-H", "Content-Type: application/json", "--data-binary", "@" + body,
                               "-o", "/dev/null", "-w", "%{http_code}",
                               f"https://127.0.0.1:{host.ready['http_port']}{path}"],
                              capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return int(done.stdout)


def test_an_https_text_and_a_finished_upload_are_reported(host):
    client, peer_id, keys = paired_phone(host, caps=0)
    token = pairing.hkdf(b"", client.handshake_hash, b"velkrin http token v1")
    text = json.dumps({"id": "0123456789abcdef0123456789ABCDEF", "text": "via https", "sentAt": "2024-05-01T00:00:00Z",
                       "html": "<b>via</b>"}).encode()
    assert curl(host, "POST", "/v1/text", token, text) == 200
    assert event(host, "text") == {"peer_id": peer_id, "peer": "Test phone", "text": "via https", "via": "https"}

    blob = os.urandom(5000)
    assert curl(host, "PUT", "/v1/blob/photo-1?offset=0&final=1", token, blob) == 200
    seen = host.next_event()
    while seen["event"] == "blob_progress" and not seen["body"]["done"]:
        # Progress while the request ran: the stored count never passes the blob.
        assert seen["body"]["id"] == "photo-1" and seen["body"]["stored"] <= len(blob)
        seen = host.next_event()
    assert seen["body"] == {"ev": "blob_progress", "peer_id": peer_id, "peer": "Test phone", "id": "photo-1",
                            "stored": len(blob), "total": len(blob), "rate_bps": 0.0, "elapsed_ms": 0,
                            "status": 200, "done": True}
