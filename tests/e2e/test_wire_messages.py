"""Core message bodies between the test phone and the C++ wire peer (one peer
process serves the whole module; each test leaves the connection usable).

The peer decodes what the phone sends and reports the message encoded again by
its own encoder; that must equal cbor2's encoding of the same ordered map byte
for byte, and refusals must carry their exact codes and texts."""
import os

import cbor2
import pytest

from phone import frames, messages as m
from phone.frames import FLAG_CBOR

FID = bytes(range(16))
TID = bytes(range(16, 32))
H = bytes(range(32))

NAMES = {101: "MalformedFrame", 102: "FrameTooLarge", 306: "FileTooLarge", 309: "BadOffset",
         400: "ClipboardTooLarge"}

# Bodies as the PC writes them: the peer's re-encoding must be these exact bytes.
CANONICAL = [
    ("offer", frames.OFFER, m.offer(TID, [m.file_meta(FID, "a.txt", 5)])),
    ("offer full", frames.OFFER, m.offer(TID, [
        m.file_meta(FID, "photos/\u00e9t\u00e9.jpg", m.STREAM_SIZE, "image/jpeg", -86400000),
        m.file_meta(bytes(16), "b", 2**63 - 1, None, 1700000000123)])),
    ("accept start", frames.ACCEPT, m.accept(FID, 0)),
    ("accept resume", frames.ACCEPT, m.accept(FID, 3 * m.CHUNK, H)),
    ("reject", frames.REJECT, m.file_result(FID, 307, "no_space", "write: disk full")),
    ("file done ok", frames.FILE_DONE, m.file_result(FID, 0)),
    ("cancel", frames.CANCEL, m.file_result(FID, 305, detail="stopped")),
    ("chunk hash", frames.CHUNK_HASH, m.chunk_hash(FID, 2**40, H)),
    ("file end", frames.FILE_END, m.file_end(FID, 12582912, H)),
    ("clipboard", frames.CLIPBOARD, m.clipboard(1, "text/plain;charset=utf-8", "h\u00e9".encode(), 1700000000000,
                                                "<b>h\u00e9</b>")),
    ("clipboard image", frames.CLIPBOARD, m.clipboard(2**64 - 1, "image/png", bytes(1000), 0)),
    ("text", frames.TEXT, m.text(5, "hello \U0001f600")),
    ("text html", frames.TEXT, m.text(6, "x", "<i>x</i>")),
    ("clipboard ack", frames.CLIPBOARD_ACK, m.id_map(7)),
    ("text ack", frames.TEXT_ACK, m.id_map(2**32)),
    ("pair pake", frames.PAIR_PAKE, m.pair_pake(H)),
    ("pair confirm", frames.PAIR_CONFIRM, m.pair_mac(H)),
    ("pair qr proof", frames.PAIR_QR_PROOF, m.pair_mac(bytes(32))),
    ("pair record bare", frames.PAIR_RECORD, m.peer_config("Phone", 1, caps=0x1fff)),
    ("pair record full", frames.PAIR_RECORD, m.peer_config("PC \u00e9", 2, H, 41772, 1)),
    ("error", frames.ERROR, {"code": 205, "msg": "pairing window expired", "reason": "no_window"}),
    ("revoke", frames.REVOKE, {"reason": "unpaired"}),
]


def report_of(peer, frame_type, payload, flags=FLAG_CBOR):
    peer.send(frames.frame_bytes(frame_type, flags, payload))
    f = peer.read()
    assert f.type == 0xE1, (f, f.body() if f.flags else f.payload)
    return f.body()


@pytest.mark.parametrize("name,frame_type,body", CANONICAL, ids=[c[0] for c in CANONICAL])
def test_pc_encoding_equals_cbor2(shared_peer, name, frame_type, body):
    report = report_of(shared_peer, frame_type, cbor2.dumps(body))
    assert report["type"] == frame_type
    assert report["payload"] == cbor2.dumps(body)


def indefinite_map(pairs):
    """An indefinite-length map of already encoded keys and values."""
    return b"\xbf" + b"".join(cbor2.dumps(k) + v for k, v in pairs) + b"\xff"


# Bodies in other forms that the PC reads: what it writes back is the canonical body.
LENIENT = [
    ("keys in another order and unknown keys", frames.OFFER,
     cbor2.dumps({"files": [{"chunk_size": m.CHUNK, "x": {"y": [1, 2]}, "size": 5, "name": "a.txt",
                             "file_id": FID}], "note": None, "transfer_id": TID}),
     m.offer(TID, [m.file_meta(FID, "a.txt", 5)])),
    ("id as an array of integers", frames.CHUNK_HASH,
     cbor2.dumps({"file_id": list(FID), "index": 1, "hash": list(H)}), m.chunk_hash(FID, 1, H)),
    ("indefinite map and strings", frames.TEXT,
     indefinite_map([("id", cbor2.dumps(9)), ("text", b"\x7f\x62ab\x61c\xff")]), m.text(9, "abc")),
    ("tags and bignum", frames.FILE_END,
     cbor2.dumps({"file_id": cbor2.CBORTag(55799, FID), "size": cbor2.CBORTag(2, b"\x00\x01\x00"),
                  "blake3": H}), m.file_end(FID, 256, H)),
    ("byte-string keys", frames.ACCEPT, cbor2.dumps({b"file_id": FID, b"resume_offset": 0}), m.accept(FID, 0)),
    ("null optionals dropped", frames.REJECT,
     cbor2.dumps({"file_id": FID, "code": 305, "reason": None, "detail": None}), m.file_result(FID, 305)),
    ("html on an image is dropped", frames.CLIPBOARD,
     cbor2.dumps(m.clipboard(1, "image/png", b"\x89PNG", 3, "<img>")), m.clipboard(1, "image/png", b"\x89PNG", 3)),
    ("capital TEXT drops html", frames.CLIPBOARD,
     cbor2.dumps(m.clipboard(1, "TEXT/plain", b"x", 3, "<b>")), m.clipboard(1, "TEXT/plain", b"x", 3)),
    ("empty html is dropped", frames.TEXT, cbor2.dumps(m.text(1, "x", "")), m.text(1, "x")),
    ("html at the size limit is kept", frames.CLIPBOARD,
     cbor2.dumps(m.clipboard(1, "text/html", b"d" * 651264, 3, "h" * 393216)),
     m.clipboard(1, "text/html", b"d" * 651264, 3, "h" * 393216)),
    ("html one byte over the total is dropped", frames.CLIPBOARD,
     cbor2.dumps(m.clipboard(1, "text/html", b"d" * 651265, 3, "h" * 393216)),
     m.clipboard(1, "text/html", b"d" * 651265, 3)),
    ("pair record without caps", frames.PAIR_RECORD, cbor2.dumps({"role": 1, "name": "p"}),
     m.peer_config("p", 1, caps=0)),
    ("ack with extra key", frames.CLIPBOARD_ACK, cbor2.dumps({"id": 7, "ok": True}), m.id_map(7)),
]


@pytest.mark.parametrize("name,frame_type,payload,canonical", LENIENT, ids=[c[0] for c in LENIENT])
def test_pc_reads_other_forms(shared_peer, name, frame_type, payload, canonical):
    report = report_of(shared_peer, frame_type, payload)
    assert report["payload"] == cbor2.dumps(canonical)


def test_data_frames_both_ways(shared_peer):
    for flags in (0, FLAG_CBOR):
        payload = m.data_payload(FID, 2**40 + 5, os.urandom(262144))
        report = report_of(shared_peer, frames.DATA, payload, flags)
        assert report["kind"] == "Data"
        assert report["payload"] == payload
    empty = m.data_payload(FID, 2**64 - 1, b"")
    assert report_of(shared_peer, frames.DATA, empty, 0)["payload"] == empty


def big_offer(count):
    return m.offer(TID, [m.file_meta(FID, "f", 1)] * count)


# (name, frame type, flags, payload, code, message; "..." ends a prefix)
REFUSED = [
    ("offer without flag", frames.OFFER, 0, cbor2.dumps(m.offer(TID, [m.file_meta(FID, "a", 1)])), 101,
     "missing CBOR flag"),
    ("no files", frames.OFFER, 1, cbor2.dumps(m.offer(TID, [])), 101, "bad file count"),
    ("10001 files", frames.OFFER, 1, cbor2.dumps(big_offer(10001)), 101, "bad file count"),
    ("empty name", frames.OFFER, 1, cbor2.dumps(m.offer(TID, [m.file_meta(FID, "", 1)])), 101, "bad file name"),
    ("1025-byte name", frames.OFFER, 1, cbor2.dumps(m.offer(TID, [m.file_meta(FID, "n" * 1025, 1)])), 101,
     "bad file name"),
    ("NUL in name", frames.OFFER, 1, cbor2.dumps(m.offer(TID, [m.file_meta(FID, "a\x00b", 1)])), 101,
     "bad file name"),
    ("second file bad", frames.OFFER, 1,
     cbor2.dumps(m.offer(TID, [m.file_meta(FID, "ok", 1), m.file_meta(FID, "x", 1, chunk_size=1048576)])), 101,
     "unsupported chunk size"),
    ("chunk 2^32", frames.OFFER, 1, cbor2.dumps(m.offer(TID, [m.file_meta(FID, "a", 1, chunk_size=2**32)])), 101,
     "cbor: ..."),
    ("size 2^63", frames.OFFER, 1, cbor2.dumps(m.offer(TID, [m.file_meta(FID, "a", 2**63)])), 306, "size"),
    ("size 2^64 - 2", frames.OFFER, 1, cbor2.dumps(m.offer(TID, [m.file_meta(FID, "a", 2**64 - 2)])), 306, "size"),
    ("misaligned resume", frames.ACCEPT, 1, cbor2.dumps(m.accept(FID, 100, H)), 309,
     "resume offset not chunk aligned"),
    ("resume without hash", frames.ACCEPT, 1, cbor2.dumps(m.accept(FID, m.CHUNK)), 101,
     "last_chunk_hash must be present iff resume_offset > 0"),
    ("start with hash", frames.ACCEPT, 1, cbor2.dumps(m.accept(FID, 0, H)), 101,
     "last_chunk_hash must be present iff resume_offset > 0"),
    ("31-byte hash", frames.ACCEPT, 1, cbor2.dumps(m.accept(FID, m.CHUNK, H[:31])), 101,
     "last_chunk_hash must be present iff resume_offset > 0"),
    ("short DATA", frames.DATA, 0, bytes(23), 101, "short DATA"),
    ("offset overflow", frames.DATA, 0, m.data_payload(FID, 2**64 - 1, b"x"), 101, "offset overflow"),
    ("reject unknown code", frames.REJECT, 1, cbor2.dumps(m.file_result(FID, 310)), 101, "cbor: ..."),
    ("31-byte chunk hash", frames.CHUNK_HASH, 1, cbor2.dumps(m.chunk_hash(FID, 0, H[:31])), 101, "cbor: ..."),
    ("mime 128", frames.CLIPBOARD, 1, cbor2.dumps(m.clipboard(1, "t" * 128, b"x", 1)), 101, "mime"),
    ("clipboard missing ts_ms", frames.CLIPBOARD, 1, cbor2.dumps({"id": 1, "mime": "t", "data": b""}), 101,
     'cbor: missing field "ts_ms"'),
    ("text as bytes", frames.TEXT, 1, cbor2.dumps({"id": 1, "text": b"x"}), 101, "cbor: ..."),
    ("ack without id", frames.TEXT_ACK, 1, cbor2.dumps({}), 101, 'cbor: missing field "id"'),
    ("pake 31", frames.PAIR_PAKE, 1, cbor2.dumps(m.pair_pake(H[:31])), 101, "cbor: ..."),
    ("device name 64", frames.PAIR_RECORD, 1, cbor2.dumps(m.peer_config("n" * 64, 1)), 102, "device name too large"),
    ("pin 16", frames.PAIR_RECORD, 1, cbor2.dumps(m.peer_config("n", 1, H[:16])), 101, "pin must be 32 bytes"),
    ("port 70000", frames.PAIR_RECORD, 1, cbor2.dumps(m.peer_config("n", 1, http_port=70000)), 101, "cbor: ..."),
    ("duplicate key", frames.TEXT_ACK, 1, b"\xa2\x62id\x01\x62id\x02", 101, 'cbor: duplicate field "id"'),
    ("pairing frame without flag", frames.PAIR_CONFIRM, 0, cbor2.dumps(m.pair_mac(H)), 101, "missing CBOR flag"),
]


@pytest.mark.parametrize("name,frame_type,flags,payload,code,msg", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals_have_exact_codes_and_texts(shared_peer, name, frame_type, flags, payload, code, msg):
    shared_peer.send(frames.frame_bytes(frame_type, flags, payload))
    f = shared_peer.read()
    assert f.type == frames.ERROR, f
    body = f.body()
    assert body["code"] == code
    expected = f"protocol error {NAMES[code]}: {msg}"
    if msg.endswith("..."):
        assert body["msg"].startswith(expected[:-3]), body["msg"]
    else:
        assert body["msg"] == expected
    # The peer goes on after a body that does not decode.
    shared_peer.send(frames.ping(1))
    assert shared_peer.read().type == frames.PONG


def hello_report(peer, payload):
    peer.send(frames.cbor_frame(0xE2, {"hello": payload}))
    return peer.read()


@pytest.mark.parametrize("body", [
    m.hello("PC", 2, 1, 0xFFFF),
    m.hello("\u20ac" * 21, 1, 0, 0),
    m.hello("n" * 63, 4, 255, 2**32 - 1),
])
def test_hello_encoding_equals_cbor2(shared_peer, body):
    f = hello_report(shared_peer, cbor2.dumps(body))
    assert f.type == 0xE1
    assert f.body()["payload"] == cbor2.dumps(body)


@pytest.mark.parametrize("payload,msg", [
    (cbor2.dumps(m.hello("n" * 64, 1, 1, 0)), "hello name too long"),
    (cbor2.dumps(m.hello("\u20ac" * 22, 1, 1, 0)), "hello name too long"),
    (cbor2.dumps({"name": "p", "role": 1}), "hello: ..."),
    (cbor2.dumps({"name": "p", "role": 256, "minor": 1}), "hello: ..."),
])
def test_hello_refusals(shared_peer, payload, msg):
    f = hello_report(shared_peer, payload)
    assert f.type == frames.ERROR
    body = f.body()
    assert body["code"] == 101
    expected = "protocol error MalformedFrame: " + msg
    if msg.endswith("..."):
        assert body["msg"].startswith(expected[:-3])
    else:
        assert body["msg"] == expected


def test_hello_without_caps_and_with_extra_keys(shared_peer):
    payload = cbor2.dumps({"model": {"a": [1, {"b": None}]}, "minor": 3, b"name": "p", "role": 1})
    f = hello_report(shared_peer, payload)
    assert f.body()["payload"] == cbor2.dumps(m.hello("p", 1, 3, 0))
