"""The phone's side of a media-stream socket.

A phone that holds a grant (stream id, 32-byte stream key) opens a TCP
connection to the PC's session port and sends a 56-byte hello: the stream
preamble "VKX" 00 01 05 00 00, the stream id and a random 32-byte client
nonce. The PC answers with 72 bytes (the same preamble, a 32-byte server nonce,
the server proof) or with an 8-byte refusal ("VKX" 00 01 FF and a big-endian
error code) and closes. The phone checks the server proof and sends its own
32-byte proof; then each direction speaks sealed records under its own key.

  transcript = preamble | stream id | client nonce | server nonce
  auth key   = HKDF-SHA256(salt none, stream key, AUTH_LABEL)
  server proof = HMAC-SHA256(auth key, b"responder" | transcript)
  client proof = HMAC-SHA256(auth key, b"initiator" | transcript)
  c2s / s2c  = HKDF-SHA256(salt client nonce | server nonce, stream key, label)

Media records on the socket are frames: 0xB4 config (CBOR), 0xB5 frame
(binary: track, flags, two zero bytes, pts as u64 big-endian, data), 0xB6
stats (CBOR), 0xB7 control (CBOR), with Ping, Pong and Close.
"""
import hashlib
import hmac
import os
import socket

import cbor2
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from . import frames, records

STREAM_PREAMBLE = b"VKX\x00\x01\x05\x00\x00"
AUTH_LABEL = b"velkrin stream auth v1"
C2S_LABEL = b"velkrin stream c2s v1"
S2C_LABEL = b"velkrin stream s2c v1"

REFUSAL_LEN = 8
REPLY_LEN = 72

MEDIA_CONFIG, MEDIA_FRAME, MEDIA_STATS, MEDIA_CONTROL = 0xB4, 0xB5, 0xB6, 0xB7
STREAM_OPEN, STREAM_GRANT, STREAM_REFUSAL, STREAM_CLOSE = 0xB0, 0xB1, 0xB2, 0xB3

KEY_FRAME = 0x01


class Refused(Exception):
    def __init__(self, code, raw):
        super().__init__(f"refused with {code}")
        self.code = code
        self.raw = raw


class ServerProofMismatch(Exception):
    pass


def hkdf32(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt or None, info=info).derive(bytes(ikm))


def hmac256(key, *parts):
    return hmac.new(bytes(key), b"".join(bytes(p) for p in parts), hashlib.sha256).digest()


def derive(stream_id, key, client_nonce, server_nonce):
    """(server proof, client proof, c2s key, s2c key)."""
    transcript = STREAM_PREAMBLE + bytes(stream_id) + bytes(client_nonce) + bytes(server_nonce)
    auth = hkdf32(None, key, AUTH_LABEL)
    salt = bytes(client_nonce) + bytes(server_nonce)
    return (hmac256(auth, b"responder", transcript), hmac256(auth, b"initiator", transcript),
            hkdf32(salt, key, C2S_LABEL), hkdf32(salt, key, S2C_LABEL))


def recv_all(sock):
    """Everything the PC sends until it closes."""
    out = bytearray()
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return bytes(out)
        out += chunk


class StreamPhone:
    """One stream socket, opened with connect() and established with handshake()."""

    def __init__(self, port, stream_id, key, timeout=10.0):
        self.port, self.stream_id, self.key = port, bytes(stream_id), bytes(key)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.client_nonce = os.urandom(32)
        self.writer = self.reader = self.frames = None

    def send_hello(self, preamble=STREAM_PREAMBLE):
        self.sock.sendall(bytes(preamble) + self.stream_id + self.client_nonce)

    def read_reply(self):
        """The 72-byte reply; raises Refused with the code for an 8-byte refusal."""
        head = records.recv_exact(self.sock, REFUSAL_LEN)
        if head[:6] == b"VKX\x00\x01\xff":
            raise Refused(int.from_bytes(head[6:8], "big"), head)
        return head + records.recv_exact(self.sock, REPLY_LEN - REFUSAL_LEN)

    def handshake(self, proof_tamper=None):
        """Runs the whole opening; gives the (server nonce, client proof sent)."""
        self.send_hello()
        reply = self.read_reply()
        assert reply[:8] == STREAM_PREAMBLE, reply[:8].hex()
        server_nonce, server_proof = reply[8:40], reply[40:72]
        expect_server, client_proof, c2s, s2c = derive(self.stream_id, self.key, self.client_nonce, server_nonce)
        if not hmac.compare_digest(expect_server, server_proof):
            raise ServerProofMismatch()
        if proof_tamper is not None:
            client_proof = proof_tamper(client_proof, server_proof)
        self.sock.sendall(client_proof)
        self.writer = records.RecordWriter(self.sock, c2s)
        self.reader = records.RecordReader(self.sock, s2c)
        self.frames = frames.FrameReader(self.reader)
        return server_nonce, client_proof

    def send(self, frame_bytes):
        self.writer.write(frame_bytes)

    def send_config(self, track, codec, config, **optional):
        body = {"track": track, "codec": codec, "config": bytes(config)}
        body.update(optional)
        self.send(frames.cbor_frame(MEDIA_CONFIG, body))

    def send_media(self, track, flags, pts_us, data):
        payload = bytes([track, flags, 0, 0]) + pts_us.to_bytes(8, "big") + bytes(data)
        self.send(frames.frame_bytes(MEDIA_FRAME, 0, payload))

    def send_control(self, op, reason=None):
        body = {"op": op}
        if reason is not None:
            body["reason"] = reason
        self.send(frames.cbor_frame(MEDIA_CONTROL, body))

    def read(self):
        return self.frames.read_frame()

    def close(self):
        self.sock.close()


# H.264 in Annex B form, cut with our own reading of the byte-stream format.

def nal_units(data):
    """The NAL units of an Annex B stream, each without its start code and
    without trailing zero bytes."""
    data = bytes(data)
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units = []
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        units.append(data[s:end].rstrip(b"\x00"))
    return units


def annexb(units):
    return b"".join(b"\x00\x00\x00\x01" + u for u in units)


def access_units(stream):
    """Splits a stream made with access unit delimiters into
    (parameter sets as Annex B, [(access unit as Annex B, key, NAL types)])."""
    params = []
    aus = []
    current = None
    for u in nal_units(stream):
        t = u[0] & 0x1F
        if t == 9:  # access unit delimiter: a new picture begins
            current = []
            aus.append(current)
            continue
        if t in (7, 8):
            if not any(p == u for p in params):
                params.append(u)
            continue
        if current is None:
            current = []
            aus.append(current)
        current.append(u)
    out = []
    for au in aus:
        if not au:
            continue
        types = [u[0] & 0x1F for u in au]
        out.append((annexb(au), 5 in types, types))
    return annexb(params), out


def grant_from_payload(payload):
    """The stream id, key, port and ttl of a grant body the PC wrote, checking
    its documented field order."""
    body = cbor2.loads(payload)
    keys = list(body.keys())
    assert keys[:6] == ["req_id", "stream_id", "key", "port", "ttl_s", "video_codec"], keys
    assert len(body["stream_id"]) == 16 and len(body["key"]) == 32
    return body
