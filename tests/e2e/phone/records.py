"""Transport records of the test phone.

After the handshake each direction has a 32-byte ChaCha20-Poly1305 key and a
64-bit counter starting at 0. A record is a 2-byte big-endian length L (16 to
65535) followed by L - 16 bytes of ciphertext and the 16-byte tag; the nonce is
four zero bytes and the counter little-endian, the associated data is empty.
"""
import socket

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

TAG_LEN = 16
MAX_RECORD = 65535
MAX_PIECE = MAX_RECORD - TAG_LEN  # 65519 plaintext bytes per record
LAST_COUNTER = 2**64 - 1          # never used as a nonce


class Closed(Exception):
    """The peer ended the stream."""


class CryptoFailure(Exception):
    """A record could not be sealed or opened; str() is the failure text."""


def nonce_for(counter):
    return b"\x00" * 4 + counter.to_bytes(8, "little")


class CipherState:
    def __init__(self, key, counter=0):
        if len(key) != 32:
            raise ValueError("a transport key has 32 bytes")
        self.aead = ChaCha20Poly1305(bytes(key))
        self.counter = counter

    def next_nonce(self):
        if self.counter == LAST_COUNTER:
            raise CryptoFailure("nonce exhausted")
        n = nonce_for(self.counter)
        self.counter += 1
        return n

    def seal(self, piece):
        return self.aead.encrypt(self.next_nonce(), bytes(piece), None)

    def open(self, body):
        n = self.next_nonce()
        try:
            return self.aead.decrypt(n, bytes(body), None)
        except InvalidTag:
            raise CryptoFailure("record authentication failed") from None


def recv_exact(sock, n):
    """Receives exactly n bytes; raises Closed when the stream ends first."""
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise Closed()
        buf += chunk
    return bytes(buf)


class RecordWriter:
    def __init__(self, sock, key, counter=0):
        self.sock = sock
        self.cipher = CipherState(key, counter)

    def seal(self, plaintext, piece_sizes=None):
        """The records for plaintext: greedy pieces of at most 65,519 bytes, or
        the given piece sizes (which must add up to the plaintext's length)."""
        plaintext = bytes(plaintext)
        if piece_sizes is None:
            piece_sizes = []
            left = len(plaintext)
            while left > 0:
                piece_sizes.append(min(left, MAX_PIECE))
                left -= piece_sizes[-1]
        assert sum(piece_sizes) == len(plaintext)
        out = bytearray()
        at = 0
        for size in piece_sizes:
            assert 0 <= size <= MAX_PIECE
            sealed = self.cipher.seal(plaintext[at:at + size])
            out += len(sealed).to_bytes(2, "big") + sealed
            at += size
        return bytes(out)

    def write(self, plaintext, piece_sizes=None):
        self.sock.sendall(self.seal(plaintext, piece_sizes))

    def write_raw(self, data):
        """Bytes as they are, for records made wrong on purpose."""
        self.sock.sendall(bytes(data))


class RecordReader:
    def __init__(self, sock, key, counter=0):
        self.sock = sock
        self.cipher = CipherState(key, counter)
        self.plain = bytearray()

    def read_record(self):
        """Reads one record and appends its plaintext; gives the record length L."""
        length = int.from_bytes(recv_exact(self.sock, 2), "big")
        body = recv_exact(self.sock, length)
        if length < TAG_LEN:
            raise CryptoFailure("short record")
        self.plain += self.cipher.open(body)
        return length

    def take(self, n):
        data = bytes(self.plain[:n])
        del self.plain[:n]
        return data


def connect(port, send_key, recv_key, timeout=10.0):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock, RecordWriter(sock, send_key), RecordReader(sock, recv_key)
