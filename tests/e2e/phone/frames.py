"""Frames of the test phone: an 8-byte header (type, flags, two reserved zero
bytes, payload length as a big-endian 32-bit number) and the payload, cut from
the decrypted record stream."""
import cbor2

HEADER_LEN = 8
FLAG_CBOR = 0x01

PING, PONG, CLOSE, ERROR = 0x01, 0x02, 0x03, 0x0F
PAIR_PAKE, PAIR_CONFIRM, PAIR_QR_PROOF, PAIR_RECORD, REVOKE = 0x10, 0x11, 0x12, 0x13, 0x14
OFFER, ACCEPT, REJECT, DATA, CHUNK_HASH, FILE_END, FILE_DONE, CANCEL = range(0x20, 0x28)
CLIPBOARD, CLIPBOARD_ACK, TEXT, TEXT_ACK = 0x30, 0x31, 0x32, 0x33

CORE_TYPES = {PING, PONG, CLOSE, ERROR, PAIR_PAKE, PAIR_CONFIRM, PAIR_QR_PROOF, PAIR_RECORD, REVOKE,
              OFFER, ACCEPT, REJECT, DATA, CHUNK_HASH, FILE_END, FILE_DONE, CANCEL,
              CLIPBOARD, CLIPBOARD_ACK, TEXT, TEXT_ACK}


def max_len(frame_type):
    """The largest payload a receiver takes for the type; None for refused types."""
    if frame_type >= 0x80:
        return 1 << 20
    if frame_type in (PING, PONG, CLOSE):
        return 64
    if frame_type == DATA:
        return 24 + 256 * 1024
    if frame_type in CORE_TYPES:
        return 1 << 20
    return None


class FrameError(Exception):
    def __init__(self, code, msg):
        super().__init__(f"{code}: {msg}")
        self.code = code
        self.msg = msg


def header(frame_type, flags, length, reserved=0):
    return bytes([frame_type, flags]) + reserved.to_bytes(2, "big") + length.to_bytes(4, "big")


def frame_bytes(frame_type, flags, payload=b""):
    return header(frame_type, flags, len(payload)) + bytes(payload)


def check_header(h):
    frame_type, flags = h[0], h[1]
    reserved = int.from_bytes(h[2:4], "big")
    length = int.from_bytes(h[4:8], "big")
    if reserved:
        raise FrameError(101, "reserved header bits set")
    if flags & 0xFE:
        raise FrameError(101, "unknown flag bits")
    limit = max_len(frame_type)
    if limit is None:
        raise FrameError(104, f"unknown mandatory frame type 0x{frame_type:02x}")
    if length > limit:
        raise FrameError(102, f"frame len {length} > {limit}")
    return frame_type, flags, length


class Frame:
    def __init__(self, frame_type, flags, payload):
        self.type, self.flags, self.payload = frame_type, flags, bytes(payload)

    def body(self):
        return cbor2.loads(self.payload)

    def __repr__(self):
        return f"Frame(0x{self.type:02x}, {self.flags}, {len(self.payload)} bytes)"


class FrameReader:
    def __init__(self, records):
        self.records = records

    def read_frame(self):
        while True:
            buf = self.records.plain
            if len(buf) >= HEADER_LEN:
                frame_type, flags, length = check_header(buf[:HEADER_LEN])
                if len(buf) - HEADER_LEN >= length:
                    self.records.take(HEADER_LEN)
                    return Frame(frame_type, flags, self.records.take(length))
            self.records.read_record()


def cbor_frame(frame_type, body):
    """A frame with the CBOR flag; body is encoded with cbor2 unless it is bytes."""
    payload = body if isinstance(body, (bytes, bytearray)) else cbor2.dumps(body)
    return frame_bytes(frame_type, FLAG_CBOR, payload)


def ping(n):
    return cbor_frame(PING, {"n": n})


def close():
    return frame_bytes(CLOSE, 0)
