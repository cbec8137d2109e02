"""Records and frames between the test phone and the C++ wire peer, both ways."""
import cbor2
import pytest

from phone import frames
from phone.frames import FLAG_CBOR


def pattern(size, k):
    return bytes((7 * i + k) & 0xFF for i in range(size))


def expect_error(peer, code, display):
    f = peer.read()
    assert (f.type, f.flags) == (frames.ERROR, FLAG_CBOR)
    body = f.body()
    assert body == {"code": code, "msg": display}, body
    return body


def test_ping_is_answered_with_pong_echo(wire_peer):
    for n in (0, 7, 2**64 - 1):
        wire_peer.send(frames.ping(n))
        f = wire_peer.read()
        assert (f.type, f.flags) == (frames.PONG, FLAG_CBOR)
        assert f.payload == cbor2.dumps({"n": n})
    wire_peer.send(frames.close())
    f = wire_peer.read()
    assert (f.type, f.flags, f.payload) == (frames.CLOSE, 0, b"")
    assert wire_peer.end() == "close"


def test_frame_split_across_odd_records_comes_back_whole(wire_peer):
    payload = bytes((i * 131) & 0xFF for i in range(1 << 20))
    data = frames.frame_bytes(0x90, FLAG_CBOR, payload)
    # Cut inside the header, right after it, and at sizes that are not the greedy ones.
    sizes = [3, 5, 1, 65519, 0, 40000]
    sizes.append(len(data) - sum(sizes))
    while sizes[-1] > 65519:
        sizes.insert(-1, 65519)
        sizes[-1] -= 65519
    wire_peer.send(data, sizes)

    # The echo comes back greedily split: 16 full records and the rest.
    lengths = []
    while len(wire_peer.reader.plain) < len(data):
        lengths.append(wire_peer.reader.read_record())
    assert lengths == [65535] * 16 + [len(data) - 16 * 65519 + 16]
    f = wire_peer.read()
    assert (f.type, f.flags) == (0x90, FLAG_CBOR)
    assert f.payload == payload


def test_several_frames_in_one_record(wire_peer):
    batch = frames.ping(1) + frames.frame_bytes(0x85, 0, b"abc") + frames.ping(2)
    wire_peer.send(batch)
    first = wire_peer.read()
    assert (first.type, first.body()) == (frames.PONG, {"n": 1})
    second = wire_peer.read()
    assert (second.type, second.flags, second.payload) == (0x85, 0, b"abc")
    third = wire_peer.read()
    assert (third.type, third.body()) == (frames.PONG, {"n": 2})


def test_pc_sends_each_frame_in_records_of_its_own(wire_peer):
    count, size = 4, 200000
    wire_peer.send(frames.cbor_frame(0xE0, {"count": count, "size": size, "type": 0xA1}))
    for k in range(count):
        f = wire_peer.read()
        assert (f.type, f.flags) == (0xA1, 0)
        assert f.payload == pattern(size, k)
        # A frame never shares a record with the next one.
        assert wire_peer.reader.plain == b""
    # An empty frame still costs one record of 8 + 16 bytes.
    wire_peer.send(frames.cbor_frame(0xE0, {"count": 1, "size": 0, "type": 0xB7}))
    assert wire_peer.reader.read_record() == 24
    f = wire_peer.read()
    assert (f.type, f.payload) == (0xB7, b"")


BAD_HEADERS = [
    (frames.header(0x00, 0, 0), 104, "unknown mandatory frame type 0x00"),
    (frames.header(0x05, 1, 0), 104, "unknown mandatory frame type 0x05"),
    (frames.header(0x01, 1, 65), 102, "frame len 65 > 64"),
    (frames.header(0x01, 2, 0, reserved=1), 101, "reserved header bits set"),
    (frames.header(0x01, 0x40, 0), 101, "unknown flag bits"),
    (frames.header(0x80, 0, (1 << 20) + 1), 102, "frame len 1048577 > 1048576"),
    (frames.header(0x23, 0, 262169), 102, "frame len 262169 > 262168"),
]
NAMES = {101: "MalformedFrame", 102: "FrameTooLarge", 104: "UnknownMessageType"}


@pytest.mark.parametrize("head,code,msg", BAD_HEADERS)
def test_bad_header_is_refused_before_its_payload(wire_peer, head, code, msg):
    # Split over two records: the header is judged once both have arrived, and
    # no payload byte is needed for the verdict.
    wire_peer.send(head, [4, 4])
    display = f"protocol error {NAMES[code]}: {msg}"
    expect_error(wire_peer, code, display)
    assert wire_peer.end() == display


def test_limits_are_inclusive(wire_peer):
    wire_peer.send(frames.frame_bytes(0x80, 0, bytes(1 << 20)))
    assert len(wire_peer.read().payload) == 1 << 20
    wire_peer.send(frames.frame_bytes(frames.CLOSE, 0, bytes(64)))
    assert wire_peer.read().type == frames.CLOSE


@pytest.mark.parametrize("damage,text", [
    ("flip", "record authentication failed"),
    ("short15", "short record"),
    ("short0", "short record"),
    ("reorder", "record authentication failed"),
])
def test_bad_record_ends_the_connection(wire_peer, damage, text):
    w = wire_peer.writer
    if damage == "flip":
        raw = bytearray(w.seal(frames.ping(1)))
        raw[-3] ^= 0x10
    elif damage == "short15":
        raw = (15).to_bytes(2, "big") + bytes(15)
    elif damage == "short0":
        raw = b"\x00\x00"
    else:
        first = w.seal(frames.ping(1))
        second = w.seal(frames.ping(2))
        raw = second + first
    w.write_raw(raw)
    expect_error(wire_peer, 200, "crypto failure: " + text)
    assert wire_peer.end() == "crypto failure: " + text


def test_closing_mid_record_is_closed(wire_peer):
    raw = wire_peer.writer.seal(frames.ping(1))
    wire_peer.writer.write_raw(raw[:10])
    wire_peer.sock.shutdown(2)
    assert wire_peer.end() == "connection closed"


def test_bad_bodies_get_error_frames_and_the_peer_goes_on(wire_peer):
    wire_peer.send(frames.frame_bytes(frames.PING, 0, cbor2.dumps({"n": 1})))
    expect_error(wire_peer, 101, "protocol error MalformedFrame: missing CBOR flag")
    wire_peer.send(frames.cbor_frame(frames.PING, {}))
    f = wire_peer.read()
    assert f.body()["code"] == 101
    assert f.body()["msg"].startswith("protocol error MalformedFrame: cbor: ")
    assert '"n"' in f.body()["msg"]
    wire_peer.send(frames.cbor_frame(frames.ERROR, {"code": 310, "msg": "x"}))
    f = wire_peer.read()
    assert f.body()["msg"].startswith("protocol error MalformedFrame: cbor: ")
    assert "unknown error code 310" in f.body()["msg"]
    # A Pong without the flag is fine; the peer reports what it decoded.
    wire_peer.send(frames.frame_bytes(frames.PONG, 0, bytes.fromhex("a1616e07")))
    f = wire_peer.read()
    assert f.type == 0xE1
    assert f.body() == {"kind": "Pong", "type": frames.PONG, "payload": cbor2.dumps({"n": 7})}


@pytest.mark.parametrize("body,expected", [
    ({"code": 205, "msg": "pairing window expired", "reason": "no_window"}, None),
    ({"code": 203, "msg": "could not save the pairing", "reason": "store_failed", "reopens": 2}, None),
    ({"msg": "x", "code": 101, "reason": None, "extra": [1, [2]]}, {"code": 101, "msg": "x"}),
    ({"reason": "unpaired"}, None),
])
def test_control_bodies_encode_like_cbor2(wire_peer, body, expected):
    frame_type = frames.REVOKE if "code" not in body else frames.ERROR
    wire_peer.send(frames.cbor_frame(frame_type, body))
    f = wire_peer.read()
    assert f.type == 0xE1, f.body()
    report = f.body()
    assert report["kind"] == ("Revoke" if frame_type == frames.REVOKE else "Error")
    assert report["payload"] == cbor2.dumps(expected if expected is not None else body)


def test_records_use_the_noise_nonce(wire_peer):
    # Sealing by hand with an independent nonce layout gives records the peer accepts.
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    aead = ChaCha20Poly1305(wire_peer.to_pc)
    plain = frames.ping(99)
    sealed = aead.encrypt(bytes(4) + (0).to_bytes(8, "little"), plain, b"")
    wire_peer.writer.write_raw(len(sealed).to_bytes(2, "big") + sealed)
    wire_peer.writer.cipher.counter = 1
    f = wire_peer.read()
    assert f.body() == {"n": 99}
    assert wire_peer.reader.cipher.counter == 1
