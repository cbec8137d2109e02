"""The phone pairs with our real session code (the session host opened with
--pair): the pairing link, QR and PIN pairing, the stored record, the refusals
and limits, and the reopened offer after a failed save."""
import base64
import hashlib
import json
import os

import pytest

from conftest import build_dir
from phone import frames, noise, pairing, records, session
from phone.frames import FLAG_CBOR
from phone.session_host import SessionHost

HTTP_TOKEN_LABEL = b"velkrin http token v1"
LINK_PREFIX = "velkrin://pair?p="
LINK_KEYS = ["v", "host", "hosts", "port", "pubkey", "secret", "name", "pv"]


def b64url_decode(text):
    assert set(text) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), text
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def decode_link(link):
    assert link.startswith(LINK_PREFIX), link
    record = json.loads(b64url_decode(link[len(LINK_PREFIX):]), object_pairs_hook=lambda kv: kv)
    return dict(record), [k for k, _ in record]


@pytest.fixture
def data(tmp_path):
    return tmp_path


def start(data, mode):
    h = SessionHost(os.path.join(build_dir(), "tests", "session_host"), data, "--pair", mode)
    return h


@pytest.fixture
def qr_host(data):
    h = start(data, "qr")
    yield h
    h.close()


@pytest.fixture
def pin_host(data):
    h = start(data, "pin")
    yield h
    h.close()


def phone_record(caps=1):
    return frames.cbor_frame(frames.PAIR_RECORD, {"name": "Test phone", "role": 1, "http_port": None, "caps": caps})


def mac_frame(frame_type, mac):
    return frames.cbor_frame(frame_type, {"mac": mac})


def read_error(client):
    f = client.read()
    assert f.type == frames.ERROR, f
    return f.body()


def finish_pairing(client, caps=1):
    """PC's PairRecord, ours, then the clipboard notice."""
    f = client.read()
    assert f.type == frames.PAIR_RECORD, f
    pc_record = f.body()
    client.send(phone_record(caps))
    if caps & 1:
        notice = client.read()
        assert (notice.type, notice.flags, notice.payload) == (0x83, FLAG_CBOR, b"\xa0")
    return pc_record


def qr_secret(host):
    link, _ = decode_link(host.ready["link"])
    return b64url_decode(link["secret"])


def pair_qr(host, keys, secret, before_proof=b""):
    client = session.SessionClient(host.port, keys).handshake_xx(session.QR_PAIRING)
    if before_proof:
        client.send(before_proof)
    client.send(mac_frame(frames.PAIR_QR_PROOF, pairing.qr_proof(secret, client.handshake_hash, b"initiator")))
    return client


def start_pin(host, keys, pin):
    client = session.SessionClient(host.port, keys).handshake_xx(session.PIN_PAIRING)
    cpace = pairing.CpaceInitiator(pin, client.handshake_hash)
    client.send(frames.cbor_frame(frames.PAIR_PAKE, {"y": cpace.share}))
    return client, cpace


def pair_pin(host, keys, pin):
    client, cpace = start_pin(host, keys, pin)
    f = client.read()
    assert f.type == frames.PAIR_PAKE, f
    cpace.finish(f.body()["y"])
    client.send(mac_frame(frames.PAIR_CONFIRM, cpace.tag_a()))
    return client, cpace


def expect_paired(host, keys, client, data):
    session_event = host.next_event()
    assert session_event["event"] == "session", session_event
    paired = host.next_event()
    assert paired["event"] == "paired", paired
    words = pairing.security_words(host.static_pk, keys.public.data, pairing.load_word_list())
    assert paired["words"] == " ".join(words)
    token = pairing.hkdf(b"", client.handshake_hash, HTTP_TOKEN_LABEL)
    stored = json.loads((data / "trusted.json").read_text())["devices"]
    assert [d["static_pk"] for d in stored] == [keys.public.data.hex()]
    d = stored[0]
    assert d["device_id"] == pairing.device_id_text(pairing.device_id(keys.public.data))
    assert d["name"] == "Test phone" and d["role"] == 1 and d["revoked"] is False and d["auto_accept"] is False
    # Only the token's hash is kept, never the bearer token itself.
    assert d["http_token"] == hashlib.sha256(token).hexdigest()
    assert token.hex() not in (data / "trusted.json").read_text()
    assert d["http_port"] is None and d["http_spki_sha256"] is None
    assert d["last_addr"].startswith("127.0.0.1")


def refused(host):
    e = host.next_event()
    assert e["event"] == "refused", e
    return e


def test_pairing_link_decodes_with_exact_key_order(qr_host):
    link, keys = decode_link(qr_host.ready["link"])
    assert keys == LINK_KEYS
    assert link["v"] == 1 and link["host"] == "127.0.0.1" and link["hosts"] == ["127.0.0.1"]
    assert link["port"] == qr_host.port
    assert len(link["pubkey"]) == 43 and b64url_decode(link["pubkey"]) == qr_host.static_pk
    assert len(link["secret"]) == 22 and len(b64url_decode(link["secret"])) == 16
    assert link["pv"] == ["0.1", "0.1"]


def test_qr_pairing_stores_the_phone_and_agrees_on_words(qr_host, data):
    keys = noise.new_keypair()
    secret = qr_secret(qr_host)
    client = pair_qr(qr_host, keys, secret)
    f = client.read()
    assert f.type == frames.PAIR_QR_PROOF
    assert f.body()["mac"] == pairing.qr_proof(secret, client.handshake_hash, b"responder")
    pc_record = finish_pairing(client)
    assert pc_record["name"] == "Velkrin test PC" and pc_record["caps"] == 1
    expect_paired(qr_host, keys, client, data)
    # The offer is used up: a second phone is turned away at the preamble.
    with pytest.raises(session.Rejected) as rejected:
        pair_qr(qr_host, noise.new_keypair(), secret)
    assert rejected.value.code == 205


def test_pin_pairing_stores_the_phone_and_agrees_on_words(pin_host, data):
    keys = noise.new_keypair()
    client, cpace = pair_pin(pin_host, keys, pin_host.ready["pin"])
    f = client.read()
    assert f.type == frames.PAIR_CONFIRM and f.body()["mac"] == cpace.expected_tag_b()
    finish_pairing(client)
    expect_paired(pin_host, keys, client, data)


def test_qr_tolerates_64_extension_frames_but_not_65(qr_host, data):
    ext = frames.frame_bytes(0x90, 0, b"x")
    client = pair_qr(qr_host, noise.new_keypair(), qr_secret(qr_host), before_proof=ext * 65)
    client.expect_closed()  # no Error frame
    e = refused(qr_host)
    assert e["code"] == 103 and "too many unknown extension frames during pairing" in e["error"]
    # Each QR connection used up the scanned secret, so the next one reads the new one.
    secret = qr_secret_now(qr_host)
    keys = noise.new_keypair()
    client = pair_qr(qr_host, keys, secret, before_proof=ext * 64)
    assert client.read().type == frames.PAIR_QR_PROOF
    finish_pairing(client)
    expect_paired(qr_host, keys, client, data)


def qr_secret_now(host):
    host.command("pairing-state")
    return bytes.fromhex(host.answer()["qr_secret"])


def test_bad_qr_proof_and_phone_error_frames(qr_host):
    client = pair_qr(qr_host, noise.new_keypair(), b"\x00" * 16)
    assert read_error(client) == {"code": 203, "msg": "bad QR proof"}
    assert refused(qr_host)["error"].endswith("bad QR proof")
    cases = [({"code": 203, "msg": "M", "reason": "duplicate"}, "duplicate: M"),
             ({"code": 203, "msg": "M", "reason": "nonsense"}, "M"),
             ({"code": 205, "msg": "M"}, "no_window: M"),
             ({"code": 203, "msg": "\u00e9" * 150}, "\u00e9" * 128)]
    for body, message in cases:
        client = session.SessionClient(qr_host.port).handshake_xx(session.QR_PAIRING)
        client.send(frames.cbor_frame(frames.ERROR, body))
        client.expect_closed()
        e = refused(qr_host)
        assert e["code"] == body["code"] and e["error"].endswith(" " + message), e
        assert not e["error"].endswith("\u00e9" * 129)


def test_pin_unexpected_message_leaves_the_window_alone(pin_host):
    client = session.SessionClient(pin_host.port).handshake_xx(session.PIN_PAIRING)
    client.send(mac_frame(frames.PAIR_QR_PROOF, b"\x01" * 32))
    client.expect_closed()
    e = refused(pin_host)
    assert e["code"] == 103 and "unexpected PairQrProof" in e["error"]
    pin_host.command("pairing-state")
    assert pin_host.answer()["attempts"] == 0


def wrong_pin_attempt(host, pin):
    client, cpace = start_pin(host, noise.new_keypair(), pin)
    f = client.read()
    assert f.type == frames.PAIR_PAKE
    cpace.finish(f.body()["y"])
    client.send(mac_frame(frames.PAIR_CONFIRM, cpace.tag_a()))
    return read_error(client), refused(host)


def other_pin(pin):
    return f"{(int(pin) + 1) % 1000000:06d}"


def state(host):
    host.command("pairing-state")
    return host.answer()


def test_three_wrong_pins_rotate_then_the_new_pin_pairs(pin_host, data):
    first = pin_host.ready["pin"]
    for i in range(3):
        frame, event = wrong_pin_attempt(pin_host, other_pin(first))
        assert frame == {"code": 203, "msg": "wrong PIN"}
        local = "wrong PIN; 3 failures, PIN rotated" if i == 2 else "wrong PIN"
        assert event["code"] == 203 and event["error"].endswith(": " + local), event
    new_pin = state(pin_host)["pin"]
    assert new_pin != first
    keys = noise.new_keypair()
    client, _ = pair_pin(pin_host, keys, new_pin)
    assert client.read().type == frames.PAIR_CONFIRM
    finish_pairing(client)
    expect_paired(pin_host, keys, client, data)


def test_eleventh_pin_attempt_is_refused_even_with_the_right_pin(pin_host):
    for _ in range(10):
        wrong_pin_attempt(pin_host, other_pin(state(pin_host)["pin"]))
    client, _ = start_pin(pin_host, noise.new_keypair(), state(pin_host)["pin"])
    assert read_error(client) == {"code": 204, "msg": "too many PIN attempts; wait"}
    assert refused(pin_host)["error"].endswith("10 PIN attempts in 5 min")


def test_phone_closing_before_confirm_counts_a_wrong_pin(pin_host):
    client, _ = start_pin(pin_host, noise.new_keypair(), pin_host.ready["pin"])
    assert client.read().type == frames.PAIR_PAKE
    client.close()
    assert refused(pin_host)["error"].endswith("wrong PIN")
    assert state(pin_host)["pin_failures"] == 1


def test_store_failure_reopens_three_times_with_fresh_pins(pin_host, data):
    (data / "trusted.tmp").mkdir()  # the save cannot write its temporary file
    (data / "trusted.tmp" / "keep").write_text("")  # nor remove the folder
    pin = pin_host.ready["pin"]
    for n in (1, 2, 3, None):
        client, _ = pair_pin(pin_host, noise.new_keypair(), pin)
        assert client.read().type == frames.PAIR_CONFIRM
        client.read()  # the PC's PairRecord
        client.send(phone_record())
        expected = {"code": 203, "msg": "could not save the pairing", "reason": "store_failed"}
        if n:
            expected["reopens"] = n
            reopened = pin_host.next_event()
            assert reopened["event"] == "pairing_reopened" and reopened["reopens"] == n, reopened
            assert reopened["reason"] == "store_failed" and reopened["pin"] != pin
            pin = reopened["pin"]
        assert read_error(client) == expected
        e = refused(pin_host)
        assert e["code"] == 203 and "store_failed: could not save the pairing; pair again (" in e["error"]
        assert e["error"].endswith(f"; a new pairing code is open ({n} of 3)") == bool(n), e
    assert state(pin_host) == {"open": False}
    assert not (data / "trusted.json").exists()
