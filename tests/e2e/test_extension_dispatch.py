"""Extension frames on a live session: the phone sends frames of every family to
the session host, whose handler slots hold printing fakes (--fake-handlers),
and checks where each frame went, the admission rules and the refusals,
and the answers to its clipboard pulls."""
import time

import cbor2
import pytest

from phone import families as fam
from phone import frames, noise, pairing, session
from phone.frames import FLAG_CBOR
from test_session import connect, start_host, trusted_entry, write_trusted

SID = bytes([0x5A] * 16)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
CAP_INLINE = 0x4


@pytest.fixture
def phone_keys():
    return noise.new_keypair()


@pytest.fixture
def fake_host(tmp_path, phone_keys):
    write_trusted(tmp_path, trusted_entry(phone_keys.public.data))
    h = start_host(tmp_path, "--fake-handlers")
    yield h
    h.close()


def next_of(host, name, timeout=10):
    """The next event of this name; other events stay queued."""
    return host._take(lambda line: line.get("event") == name, timeout)


def connect_with_caps(host, keys, caps):
    client = session.SessionClient(host.port, keys)
    client.reconnect_ik(host.static_pk, hello_payload=session.hello(caps=caps))
    next_of(host, "session")
    return client


def ext(frame_type, body):
    return frames.cbor_frame(frame_type, body)


def replies_before_pong(client, n):
    """Pings and gives every frame the PC sent before the Pong: the answers to
    everything the phone sent before the Ping."""
    client.send(frames.ping(n))
    out = []
    while True:
        f = client.read()
        if f.type == frames.PONG and f.body() == {"n": n}:
            return out
        out.append(f)


def handler_calls(host, client):
    """The handler calls made since the last time: a sync frame marks the end."""
    client.send(ext(0xAF, {"marker": True}))
    calls = []
    while True:
        e = host.next_event()
        if e["event"] != "handler":
            continue
        if e == {"event": "handler", "family": "sync", "type": 0xAF}:
            return calls
        calls.append(e)


def command(host, text):
    host.command(text)
    answer = host.answer()
    assert "error" not in answer, answer
    return answer


def test_frames_reach_their_families_in_order_and_junk_is_dropped(fake_host, phone_keys):
    client = connect(fake_host, phone_keys)
    junk = [frames.frame_bytes(t, FLAG_CBOR, cbor2.dumps({})) for t in (0x83, 0x8F, 0x97, 0xB5, 0xBF, 0xCE, 0xD4, 0xFF)]
    junk += [
        frames.frame_bytes(fam.BROWSE_LIST_REQUEST, FLAG_CBOR, b"\xa2\x61"),  # truncated CBOR
        frames.frame_bytes(fam.REMOTE_POINTER, FLAG_CBOR, fam.remote_pointer(1, 0, 0, 1, 1)),  # binary type, CBOR flag
        frames.frame_bytes(fam.OPEN_REQUEST, 0, cbor2.dumps(fam.open_request(3))),  # CBOR flag missing
        ext(fam.STREAM_OPEN, fam.stream_open(4, width=0)),  # a field outside its limits
        ext(fam.BACKUP_NEED, fam.backup_need(1, 0, [], 0)),  # a PC-to-phone type
    ]
    sent = [
        (ext(fam.STREAM_OPEN, fam.stream_open(1)), "stream"),
        (ext(fam.STREAM_CLOSE, fam.stream_close(bytes(16), "phone_closed")), "stream"),
        (ext(fam.REMOTE_OPEN, {"open": True}), "remote"),
        (ext(fam.EDIT_CLOSE, {"session_id": SID, "reason": "unknown"}), "edit"),
        (frames.frame_bytes(0xA3, 0, b"raw sync bytes"), "sync"),
        (ext(fam.BROWSE_LIST_REQUEST, fam.list_request(2, "docs")), "browse"),
        (ext(fam.OPEN_REQUEST, fam.open_request(3, "https://example.org/")), "open"),
        (ext(fam.UPDATE_RESULT, {"req_id": 24, "code": "no_update"}), "update"),
        (ext(fam.CAPTURE_CANCEL, {"req_id": 5}), "capture"),
        (ext(fam.PRINTERS_REQUEST, {"req_id": 0}), "print"),
        (ext(fam.BACKUP_START, fam.backup_start(1, "phone-1", "Test phone", 1, 10)), "backup"),
        (ext(fam.CLIP_PULL, {"req_id": 9}), "clip"),
    ]
    for i, (frame, _) in enumerate(sent):
        client.send(frame)
        if i < len(junk):
            client.send(junk[i])
    for frame in junk[len(sent):]:
        client.send(frame)
    # The pull is answered from a thread of its own: "unavailable" (the fake
    # clipboard starts empty), before or after the Pong.
    answers = replies_before_pong(client, 1)
    if not answers:
        answers.append(client.read())
    assert [(f.type, f.body()) for f in answers] == [(fam.CLIP_ERROR, {"req_id": 9, "code": "unavailable"})]
    calls = handler_calls(fake_host, client)
    assert [c["family"] for c in calls] == [family for _, family in sent]
    stream_open, stream_close = calls[0], calls[1]
    assert (stream_open["index"], stream_close["index"]) == (0, 3)
    assert stream_open["device_id"] == pairing.device_id_text(pairing.device_id(phone_keys.public.data))
    assert calls[2]["allowed"] is True
    client.send(frames.ping(2))  # the session went on through all of it
    assert client.read().body() == {"n": 2}


def test_browse_admits_twenty_a_second_and_one_fetch_at_a_time(fake_host, phone_keys):
    client = connect(fake_host, phone_keys)
    # The 21st request within a second is refused. On a busy machine the 21
    # can take longer than a second, and then the limit has nothing to show:
    # the round is asked again once the second has passed. Every request was
    # admitted between the first send and the Pong.
    base = 0
    for _ in range(20):
        start = time.monotonic()
        for req_id in range(base + 1, base + 22):
            client.send(ext(fam.BROWSE_LIST_REQUEST, fam.list_request(req_id, "docs")))
        answers = replies_before_pong(client, 1)
        within_second = time.monotonic() - start < 1.0
        calls = handler_calls(fake_host, client)
        time.sleep(1.05)  # the window has moved on
        if within_second:
            assert [(f.type, f.flags, f.body()) for f in answers] == [(fam.BROWSE_ERROR, FLAG_CBOR,
                                                                       {"req_id": base + 21, "code": "busy"})]
            assert [c["req_id"] for c in calls] == list(range(base + 1, base + 21))
            break
        base += 100
    else:
        pytest.fail("21 requests never came within a second")

    client.send(ext(fam.BROWSE_FETCH_REQUEST, fam.fetch_request(30, "docs", ["a.txt"])))
    client.send(ext(fam.BROWSE_FETCH_REQUEST, fam.fetch_request(31, "docs", ["b.txt"])))
    answers = replies_before_pong(client, 2)
    assert [f.body() for f in answers] == [{"req_id": 31, "code": "busy"}]
    assert [(c["req_id"], c["fetch"]) for c in handler_calls(fake_host, client)] == [(30, True)]
    command(fake_host, "end-fetch")
    client.send(ext(fam.BROWSE_FETCH_REQUEST, fam.fetch_request(32, "docs", ["b.txt"])))
    assert replies_before_pong(client, 3) == []
    assert [c["req_id"] for c in handler_calls(fake_host, client)] == [32]


def test_a_phone_that_is_not_a_qualified_peer_is_denied(tmp_path, phone_keys):
    entry = trusted_entry(phone_keys.public.data)
    entry["role"] = 2  # trusted, but not a phone
    write_trusted(tmp_path, entry)
    host = start_host(tmp_path, "--fake-handlers")
    try:
        client = connect(host, phone_keys)
        client.send(ext(fam.BROWSE_LIST_REQUEST, fam.list_request(5, "docs")))
        client.send(ext(fam.BROWSE_FETCH_REQUEST, fam.fetch_request(6, "docs", ["a"])))
        client.send(ext(fam.CLIP_PULL, {"req_id": 7}))
        client.send(ext(fam.REMOTE_OPEN, {"open": True}))
        client.send(ext(fam.REMOTE_OPEN, {"open": False}))  # no answer
        client.send(ext(fam.BACKUP_START, fam.backup_start(1, "phone-1", "Test phone", 1, 10)))  # no answer
        answers = replies_before_pong(client, 1)
        assert [(f.type, f.flags, f.payload) for f in answers] == [
            (fam.BROWSE_ERROR, FLAG_CBOR, cbor2.dumps({"req_id": 5, "code": "denied"})),
            (fam.BROWSE_ERROR, FLAG_CBOR, cbor2.dumps({"req_id": 6, "code": "denied"})),
            (fam.CLIP_ERROR, FLAG_CBOR, cbor2.dumps({"req_id": 7, "code": "denied"})),
            (fam.REMOTE_STATE, FLAG_CBOR, cbor2.dumps({"state": "denied"})),
        ]
        # Only the family without an admission rule of its own reached its handler.
        assert handler_calls(host, client) == []
    finally:
        host.close()


def test_stream_opens_without_a_stream_service_are_unavailable(tmp_path, phone_keys):
    write_trusted(tmp_path, trusted_entry(phone_keys.public.data))
    host = start_host(tmp_path)  # no handlers at all
    try:
        client = connect(host, phone_keys)
        client.send(ext(fam.STREAM_OPEN, fam.stream_open(2**40 + 7, "mirror", ("hevc", "h264"))))
        client.send(ext(fam.STREAM_CLOSE, fam.stream_close(bytes(16))))  # dropped
        client.send(ext(fam.STREAM_REFUSAL, {"req_id": 3, "code": "busy"}))  # an answer nobody waits for
        client.send(frames.frame_bytes(fam.STREAM_OPEN, FLAG_CBOR, b"\xa1"))  # truncated: dropped
        answers = replies_before_pong(client, 1)
        assert [(f.type, f.flags, f.payload) for f in answers] == [
            (fam.STREAM_REFUSAL, FLAG_CBOR, cbor2.dumps({"req_id": 2**40 + 7, "code": "unavailable"}))]
    finally:
        host.close()


# Clipboard pulls

def pull(client, req_id):
    client.send(ext(fam.CLIP_PULL, {"req_id": req_id}))
    f = client.read()
    assert f.type in (fam.CLIP_DATA, fam.CLIP_ERROR) and f.flags == FLAG_CBOR, f
    body = f.body()
    assert body["req_id"] == req_id
    return f.type, body


def set_text(host, data, mime="text/plain;charset=utf-8", html=None, kind="text"):
    line = f"set-clipboard {kind} {mime} {bytes(data).hex()}"
    if html is not None:
        line += " " + html.encode().hex()
    command(host, line)


def test_pulls_are_admitted_five_a_second_and_one_at_a_time(fake_host, phone_keys):
    client = connect(fake_host, phone_keys)
    set_text(fake_host, b"copied")
    # The sixth pull within a second is refused. Six round trips can take more
    # than a second on a busy machine, and then the limit has nothing to show:
    # the six are asked again once the second has passed.
    req_id = 0
    for _ in range(20):
        start = time.monotonic()
        for _ in range(5):
            req_id += 1
            kind, body = pull(client, req_id)
            assert (kind, body["data"]) == (fam.CLIP_DATA, b"copied")
        req_id += 1
        sixth = pull(client, req_id)
        within_second = time.monotonic() - start < 1.0
        time.sleep(1.05)
        if within_second:
            assert sixth == (fam.CLIP_ERROR, {"req_id": req_id, "code": "busy"})
            break
    else:
        pytest.fail("six pulls never came within a second")

    command(fake_host, "hold-clipboard")
    client.send(ext(fam.CLIP_PULL, {"req_id": req_id + 1}))  # admitted, its answer waits
    assert pull(client, req_id + 2) == (fam.CLIP_ERROR, {"req_id": req_id + 2, "code": "busy"})
    command(fake_host, "release-clipboard")
    f = client.read()
    assert (f.type, f.body()["req_id"], f.body()["data"]) == (fam.CLIP_DATA, req_id + 1, b"copied")


def test_inline_text_carries_html_only_to_phones_that_take_it(fake_host, phone_keys):
    set_text(fake_host, "h\u00e9".encode(), html="<b>h\u00e9</b>")
    for caps, with_html in ((CAP_INLINE, True), (0, False)):
        client = connect_with_caps(fake_host, phone_keys, caps)
        before = int(time.time() * 1000)
        client.send(ext(fam.CLIP_PULL, {"req_id": 40 + caps}))
        f = client.read()
        assert (f.type, f.flags) == (fam.CLIP_DATA, FLAG_CBOR)
        body = f.body()
        assert before <= body["ts_ms"] <= int(time.time() * 1000)
        expected = fam.clip_data(40 + caps, "text", "text/plain;charset=utf-8", 3, "h\u00e9".encode(),
                                 ts_ms=body["ts_ms"], html="<b>h\u00e9</b>" if with_html else None)
        # The exact bytes: keys in order, absent html left out.
        assert f.payload == cbor2.dumps(expected)
        client.close()
        next_of(fake_host, "closed")


@pytest.mark.parametrize("setup, code", [
    (["set-clipboard text text/plain " + "61" * 1044481], "too_large"),
    (["set-clipboard image image/jpeg " + (PNG_SIGNATURE + b"x").hex()], "unsupported_kind"),
    (["set-clipboard image IMAGE/PNG " + (PNG_SIGNATURE + b"x").hex()], "unsupported_kind"),
    (["set-clipboard text text " + b"abc".hex()], "unsupported_kind"),
    (["set-clipboard text text/plain " + b"\xff\xfe".hex()], "unsupported_kind"),
    (["set-clipboard-code unavailable"], "unavailable"),
    (["set-clipboard text text/plain 6869", "clip-source off"], "unavailable"),
    (["set-clipboard text text/plain 6869", "clip-permission off"], "denied"),
    (["set-clipboard text text/plain " + b"".hex()], "empty"),
])
def test_pulls_that_cannot_be_served_are_refused(fake_host, phone_keys, setup, code):
    client = connect(fake_host, phone_keys)
    for line in setup:
        command(fake_host, line)
    client.send(ext(fam.CLIP_PULL, {"req_id": 77}))
    f = client.read()
    assert (f.type, f.flags, f.payload) == (fam.CLIP_ERROR, FLAG_CBOR, cbor2.dumps({"req_id": 77, "code": code}))
    client.send(frames.ping(1))
    assert client.read().body() == {"n": 1}


def test_a_png_goes_inline_without_html(fake_host, phone_keys):
    client = connect_with_caps(fake_host, phone_keys, CAP_INLINE)
    image = PNG_SIGNATURE + bytes(100)
    command(fake_host, f"set-clipboard image image/png {image.hex()} {b'<img>'.hex()}")
    kind, body = pull(client, 5)
    assert kind == fam.CLIP_DATA
    assert list(body) == ["req_id", "kind", "mime", "size", "data", "ts_ms"]
    assert (body["kind"], body["mime"], body["size"], body["data"]) == ("image", "image/png", len(image), image)
