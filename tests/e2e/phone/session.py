"""The phone's side of a session connection: the 8-byte preamble, the Noise
handshake that its mode selects (IK for a reconnect that knows the PC's key,
XX otherwise) with a Hello in each direction, then sealed records and frames.

The prologue binds the exact preamble bytes behind a fixed 19-byte label, so
both sides must agree on both.
"""
import socket

import cbor2
from dissononce.dh.x25519.public import PublicKey

from . import frames, noise, records

PROLOGUE_LABEL = b"velkrin prologue v1"
MAGIC = b"VKX"

QR_PAIRING, PIN_PAIRING, RECONNECT_IK, RECONNECT_XX, MEDIA_STREAM = 1, 2, 3, 4, 5
PHONE_ROLE = 1


class Rejected(Exception):
    """The PC answered the preamble or the first message with its rejection reply."""

    def __init__(self, code):
        super().__init__(f"rejected with {code}")
        self.code = code


def preamble(mode, minor=1, version=0, reserved=0):
    return MAGIC + bytes([version, minor, mode]) + reserved.to_bytes(2, "big")


def hello(name="Test phone", role=PHONE_ROLE, minor=1, caps=0):
    return cbor2.dumps({"name": name, "role": role, "minor": minor, "caps": caps})


def with_length(message):
    return len(message).to_bytes(2, "big") + bytes(message)


class SessionClient:
    """One connection to the PC's session port, handshake included."""

    def __init__(self, port, static_keypair=None, timeout=10.0, source=None):
        self.keypair = static_keypair or noise.new_keypair()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pc_hello = None
        self.handshake_hash = None
        self.writer = self.reader = self.frames = None

    @property
    def static_pk(self):
        return self.keypair.public.data

    def _reply(self):
        """Reads the PC's 8-byte reply; raises Rejected for a rejection."""
        reply = records.recv_exact(self.sock, 8)
        assert reply[:3] == MAGIC and reply[3] == 0 and reply[4] == 1, reply
        if reply[5] == 0xFF:
            raise Rejected(int.from_bytes(reply[6:8], "big"))
        return reply

    def _message(self):
        length = int.from_bytes(records.recv_exact(self.sock, 2), "big")
        return records.recv_exact(self.sock, length)

    def _transport(self, ciphers, hs):
        send, recv = ciphers  # initiator to responder, responder to initiator
        self.handshake_hash = hs.symmetricstate.get_handshake_hash()
        self.writer = records.RecordWriter(self.sock, send._key)
        self.reader = records.RecordReader(self.sock, recv._key)
        self.frames = frames.FrameReader(self.reader)

    def reconnect_ik(self, pc_static_pk, hello_payload=None, pre=None):
        """Mode 3: preamble and IK message 1 with our Hello; the PC's reply and message 2."""
        pre = pre or preamble(RECONNECT_IK)
        hs = noise.start("IK", True, PROLOGUE_LABEL + pre, self.keypair, rs=PublicKey(bytes(pc_static_pk)))
        buf = bytearray()
        hs.write_message(hello() if hello_payload is None else hello_payload, buf)
        self.sock.sendall(pre + with_length(buf))
        reply = self._reply()
        assert reply == preamble(RECONNECT_IK), reply
        payload = bytearray()
        ciphers = hs.read_message(self._message(), payload)
        self.pc_hello = cbor2.loads(bytes(payload))
        self._transport(ciphers, hs)
        return self

    def handshake_xx(self, mode=RECONNECT_XX, hello_payload=None, after_third=b""):
        """Modes 1, 2 and 4: XX with an empty first payload and our Hello in message 3.
        after_third is sent in the same write as message 3 (already sealed records)."""
        pre = preamble(mode)
        hs = noise.start("XX", True, PROLOGUE_LABEL + pre, self.keypair)
        buf = bytearray()
        hs.write_message(b"", buf)
        self.sock.sendall(pre + with_length(buf))
        reply = self._reply()
        assert reply == preamble(mode), reply
        payload = bytearray()
        hs.read_message(self._message(), payload)
        self.pc_hello = cbor2.loads(bytes(payload))
        self.pc_static_pk = hs.rs.data
        buf = bytearray()
        ciphers = hs.write_message(hello() if hello_payload is None else hello_payload, buf)
        self._transport(ciphers, hs)
        self.sock.sendall(with_length(buf) + self.writer.seal(after_third) if after_third else with_length(buf))
        return self

    def send(self, frame_bytes):
        self.writer.write(frame_bytes)

    def read(self):
        return self.frames.read_frame()

    def read_to_end(self):
        """Raw bytes until the PC closes the connection."""
        out = bytearray()
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return bytes(out)
            out += chunk

    def expect_closed(self):
        try:
            f = self.read()
        except (records.Closed, ConnectionResetError):
            return
        raise AssertionError(f"expected the end of the session, got {f!r}")

    def close(self):
        self.sock.close()
