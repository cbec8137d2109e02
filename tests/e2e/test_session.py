"""The phone reconnects to our real session code (the session host) and runs
a session: handshakes, answers, pushes from the PC, revocation, refusals."""
import json
import os
import socket

import pytest

from conftest import build_dir
from phone import frames, noise, pairing, session
from phone.frames import FLAG_CBOR
from phone.session_host import SessionHost

PC_CAPS = 0x0002  # the host offers batches only


def trusted_entry(pk, revoked=False):
    return {"device_id": pairing.device_id_text(pairing.device_id(pk)), "static_pk": pk.hex(), "name": "Test phone",
            "role": 1, "paired_at_ms": 1700000000000, "last_seen_ms": 1700000000000, "revoked": revoked}


def write_trusted(folder, *entries):
    (folder / "trusted.json").write_text(json.dumps({"devices": list(entries)}, indent=2))


def read_trusted(folder):
    return json.loads((folder / "trusted.json").read_text())["devices"]


@pytest.fixture
def phone_keys():
    return noise.new_keypair()


@pytest.fixture
def data(tmp_path, phone_keys):
    write_trusted(tmp_path, trusted_entry(phone_keys.public.data))
    return tmp_path


def start_host(data, *extra):
    return SessionHost(os.path.join(build_dir(), "tests", "session_host"), data, *extra)


@pytest.fixture
def host(data):
    h = start_host(data)
    yield h
    h.close()


def connect(host, keys, mode=session.RECONNECT_IK):
    client = session.SessionClient(host.port, keys)
    if mode == session.RECONNECT_IK:
        client.reconnect_ik(host.static_pk)
    else:
        client.handshake_xx(mode)
    event = host.next_event()
    assert event == {"event": "session", "mode": mode, "peer": "Test phone",
                     "device_id": pairing.device_id_text(pairing.device_id(keys.public.data))}, event
    return client


def expect_error_frame(client, code, msg):
    f = client.read()
    assert (f.type, f.flags) == (frames.ERROR, FLAG_CBOR), f
    assert f.body() == {"code": code, "msg": msg}


@pytest.mark.parametrize("mode", [session.RECONNECT_IK, session.RECONNECT_XX])
def test_a_trusted_phone_reconnects_and_is_answered(host, phone_keys, mode):
    client = connect(host, phone_keys, mode)
    assert client.pc_hello == {"name": "Velkrin test PC", "role": 2, "minor": 1, "caps": PC_CAPS}
    for n in (0, 7, 2**64 - 1):
        client.send(frames.ping(n))
        f = client.read()
        assert (f.type, f.flags, f.body()) == (frames.PONG, FLAG_CBOR, {"n": n})
    client.send(frames.close())
    assert host.next_event() == {"event": "closed", "reason": "closed by peer"}
    client.expect_closed()


def test_records_right_behind_the_last_handshake_message_are_read(host, phone_keys):
    client = session.SessionClient(host.port, phone_keys)
    client.handshake_xx(after_third=frames.ping(5))
    assert host.next_event()["event"] == "session"
    assert client.read().body() == {"n": 5}


def test_a_clipboard_push_returns_when_the_phone_acknowledges(host, phone_keys):
    client = connect(host, phone_keys)
    host.command("push-clipboard hello from the PC")
    f = client.read()
    assert (f.type, f.flags) == (frames.CLIPBOARD, FLAG_CBOR)
    body = f.body()
    assert body["id"] == 2 and body["mime"] == "text/plain;charset=utf-8" and body["data"] == b"hello from the PC"
    assert list(body) == ["id", "mime", "data", "ts_ms"]
    client.send(frames.cbor_frame(frames.CLIPBOARD_ACK, {"id": 2}))
    assert host.answer() == {"push": "ok", "id": 2}
    # The next push takes the next id, and a Text push waits for its TextAck.
    host.command("push-text second")
    f = client.read()
    assert (f.type, f.body()) == (frames.TEXT, {"id": 3, "text": "second"})
    client.send(frames.cbor_frame(frames.TEXT_ACK, {"id": 3}))
    assert host.answer() == {"push": "ok", "id": 3}


def test_the_phones_error_frame_fails_the_waiting_push(host, phone_keys):
    client = connect(host, phone_keys)
    host.command("push-clipboard too big for you")
    assert client.read().type == frames.CLIPBOARD
    client.send(frames.cbor_frame(frames.ERROR, {"code": 400, "msg": "clipboard too large"}))
    answer = host.answer()
    assert answer["push"] == "error" and answer["kind"] == "remote"
    assert (answer["code"], answer["msg"]) == (400, "clipboard too large")
    client.send(frames.ping(1))  # the session goes on
    assert client.read().type == frames.PONG


def test_a_push_without_answer_times_out_with_501(data, phone_keys):
    host = start_host(data, "--reply-timeout-ms", "300")
    try:
        client = connect(host, phone_keys)
        host.command("push-clipboard anyone?")
        assert client.read().type == frames.CLIPBOARD
        answer = host.answer()
        assert (answer["push"], answer["kind"], answer["code"], answer["msg"]) == \
            ("error", "protocol", 501, "timeout waiting for peer")
        client.send(frames.cbor_frame(frames.CLIPBOARD_ACK, {"id": 2}))  # too late: dropped
        client.send(frames.ping(2))
        assert client.read().body() == {"n": 2}
    finally:
        host.close()


def test_the_phones_clipboard_and_text_are_acknowledged_and_reported(host, phone_keys):
    client = connect(host, phone_keys)
    client.send(frames.cbor_frame(frames.CLIPBOARD, {"id": 9, "mime": "text/plain;charset=utf-8", "data": b"copied",
                                                     "ts_ms": 1}))
    f = client.read()
    assert (f.type, f.body()) == (frames.CLIPBOARD_ACK, {"id": 9})
    assert host.next_event() == {"event": "clipboard", "id": 9, "text": "copied"}
    client.send(frames.cbor_frame(frames.TEXT, {"id": 10, "text": "note"}))
    assert (client.read().type, host.next_event()) == (frames.TEXT_ACK, {"event": "text", "id": 10, "text": "note"})


def test_a_revoke_is_stored_then_reported_before_the_end(host, data, phone_keys):
    client = connect(host, phone_keys)
    client.send(frames.cbor_frame(frames.REVOKE, {"reason": "unpaired"}))
    assert host.next_event() == {"event": "revoked"}
    assert host.next_event() == {"event": "closed", "reason": "closed by peer"}
    (device,) = read_trusted(data)
    assert device["revoked"] is True and device["http_token"] is None
    client.expect_closed()
    # The revoked phone is now refused at once.
    again = session.SessionClient(host.port, phone_keys)
    with pytest.raises(session.Rejected) as refused:
        again.reconnect_ik(host.static_pk)
    assert refused.value.code == 202


def test_a_revoke_that_cannot_be_saved_is_not_reported(host, data, phone_keys):
    client = connect(host, phone_keys)
    (data / "trusted.tmp").mkdir()  # the save goes through this name
    before = (data / "trusted.json").read_text()
    client.send(frames.cbor_frame(frames.REVOKE, {"reason": "unpaired"}))
    assert host.next_event() == {"event": "closed", "reason": "closed by peer"}
    assert (data / "trusted.json").read_text() == before
    client.expect_closed()


def test_an_unknown_phone_in_ik_gets_exactly_the_rejection_reply(host):
    client = session.SessionClient(host.port)
    pre = session.preamble(session.RECONNECT_IK)
    hs = noise.start("IK", True, session.PROLOGUE_LABEL + pre, client.keypair,
                     rs=session.PublicKey(host.static_pk))
    buf = bytearray()
    hs.write_message(session.hello(), buf)
    client.sock.sendall(pre + session.with_length(buf))
    assert client.read_to_end() == b"VKX\x00\x01\xff\x00\xc9"
    assert host.next_event() == {"event": "refused", "code": 201,
                                 "error": "protocol error UnknownPeer: rejected"}


def test_an_unknown_phone_in_xx_gets_one_encrypted_error(host):
    client = session.SessionClient(host.port)
    client.handshake_xx()
    expect_error_frame(client, 201, "peer not accepted")
    client.expect_closed()
    assert host.next_event() == {"event": "refused", "code": 201,
                                 "error": "protocol error UnknownPeer: peer not accepted"}


def test_close_session_sends_close_and_ends_the_session(host, phone_keys):
    client = connect(host, phone_keys)
    host.command("close")
    assert host.answer() == {"closed": True}
    f = client.read()
    assert (f.type, f.flags, f.payload) == (frames.CLOSE, 0, b"")
    client.expect_closed()
    event = host.next_event()
    assert event["event"] == "closed"


def test_sync_frames_go_out_through_send_ext(host, phone_keys):
    client = connect(host, phone_keys)
    host.command("sync a3 a0")
    assert host.answer() == {"sync": "ok"}
    f = client.read()
    assert (f.type, f.flags, f.payload) == (0xA3, FLAG_CBOR, b"\xa0")
    host.command("sync b0 a0")
    answer = host.answer()
    assert (answer["sync"], answer["code"], answer["msg"]) == ("error", 101, "send_ext: type outside 0xA0..=0xAF")


def test_pairing_modes_refuse_a_ping_instead_of_the_first_pairing_frame(data):
    host = start_host(data, "--pairing-window")
    try:
        for mode in (session.QR_PAIRING, session.PIN_PAIRING):
            client = session.SessionClient(host.port)
            client.handshake_xx(mode)
            client.send(frames.ping(7))
            client.expect_closed()  # no Error frame for an unexpected message
            event = host.next_event()
            assert event["code"] == 103 and "unexpected Ping" in event["error"], event
    finally:
        host.close()


def raw_connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def test_hostile_connections_end_alone(host, phone_keys):
    good = connect(host, phone_keys)
    cases = [
        # (bytes, reply the phone gets, code the host reports)
        (b"VKY\x00\x01\x03\x00\x00", b"", 101),                       # wrong signature: no reply
        (b"VKX\x00\x01\x05\x00\x00", b"VKX\x00\x01\xff\x00\x64", 100),  # media stream mode
        (b"VKX\x00\x01\x03\x00\x01", b"VKX\x00\x01\xff\x00\x65", 101),  # reserved bytes
        (b"VKX\x00\x01\x03\x00\x00\x00\x05hello", b"VKX\x00\x01\xff\x00\xc8", 200),  # IK message 1 that is not one
        (b"VKX\x00\x01\x04\x00\x00\x00\x10short", None, None),          # XX message 1 cut short, then a hang-up
        (b"VKX\x00", None, None),                                      # hang-up inside the preamble
    ]
    for data_bytes, reply, code in cases:
        s = raw_connect(host.port)
        s.sendall(data_bytes)
        if reply is None:
            s.close()
            event = host.next_event()
            assert event == {"event": "refused", "code": 500, "error": "connection closed"}, event
            continue
        got = bytearray()
        while True:
            chunk = s.recv(100)
            if not chunk:
                break
            got += chunk
        s.close()
        assert bytes(got) == reply, data_bytes
        event = host.next_event()
        assert event["event"] == "refused" and event["code"] == code, event
    # A wrong PC key in IK: message 1 does not verify.
    wrong = session.SessionClient(host.port)
    with pytest.raises(session.Rejected) as refused:
        wrong.reconnect_ik(noise.new_keypair().public.data)
    assert refused.value.code == 200
    assert host.next_event()["code"] == 200
    # A third handshake message that does not verify: no reply, just the end.
    bad_third = session.SessionClient(host.port, phone_keys)
    pre = session.preamble(session.RECONNECT_XX)
    hs = noise.start("XX", True, session.PROLOGUE_LABEL + pre, bad_third.keypair)
    buf = bytearray()
    hs.write_message(b"", buf)
    bad_third.sock.sendall(pre + session.with_length(buf))
    bad_third._reply()
    bad_third._message()
    bad_third.sock.sendall(session.with_length(os.urandom(96)))
    assert bad_third.read_to_end() == b""
    event = host.next_event()
    assert event["code"] == 200 and event["error"].startswith("protocol error HandshakeFailed: noise: "), event
    # The good session never noticed.
    good.send(frames.ping(42))
    assert good.read().body() == {"n": 42}
