"""The phone's sending side of a file transfer to the PC.

One file travels as: Offer (one or more file records), the PC's Accept (with
the offset to continue from) or Reject for each, then for each accepted file
Data slices in order (at most 256 KiB each, never across a 4 MiB chunk
boundary), a ChunkHash after every completed chunk and after the short last
one, and a FileEnd with the size and the whole-file BLAKE3; the PC answers
FileDone. Either side may Cancel a file. A file of unknown size is offered
with size 2^64 - 1 and its real size is first stated in its FileEnd.

Hashes come from b3sum, not from the PC's code."""
import os

from . import frames, messages
from .b3 import b3

CHUNK = messages.CHUNK
STREAM_SIZE = messages.STREAM_SIZE
SLICE = 256 * 1024
CANCELLED = 305


def new_id():
    return os.urandom(16)


class OutgoingFile:
    """A file the phone offers: its bytes and what the Offer says about them."""

    def __init__(self, name, content, file_id=None, size=None, mime=None, mtime_ms=None):
        self.name = name
        self.content = bytes(content)
        self.file_id = file_id or new_id()
        self.size = len(self.content) if size is None else size
        self.mime = mime
        self.mtime_ms = mtime_ms
        self._chunk_hashes = None

    def meta(self):
        return messages.file_meta(self.file_id, self.name, self.size, self.mime, self.mtime_ms)

    @property
    def chunk_count(self):
        return (len(self.content) + CHUNK - 1) // CHUNK

    def chunk_hash(self, index):
        if self._chunk_hashes is None:
            self._chunk_hashes = [b3(self.content[i * CHUNK:(i + 1) * CHUNK]) for i in range(self.chunk_count)]
        return self._chunk_hashes[index]

    def blake3(self):
        return b3(self.content)


def check_accept(body):
    """What the Accept decoder of the phone insists on."""
    offset = body["resume_offset"]
    assert offset % CHUNK == 0, f"resume offset {offset} not chunk aligned"
    has_hash = body.get("last_chunk_hash") is not None
    assert has_hash == (offset > 0), body
    if has_hash:
        assert len(body["last_chunk_hash"]) == 32, body
    return body


class FileSender:
    """Sends files over a SessionClient whose handshake is done."""

    def __init__(self, client):
        self.client = client

    def offer(self, files, transfer_id=None):
        transfer_id = transfer_id or new_id()
        self.client.send(frames.cbor_frame(frames.OFFER, messages.offer(transfer_id, [f.meta() for f in files])))
        return transfer_id

    def answers(self, files):
        """The PC's answer to each offered file, in offer order: ("accept" | "reject", body)."""
        out = []
        for f in files:
            frame = self.client.read()
            assert frame.flags == frames.FLAG_CBOR, frame
            body = frame.body()
            assert body["file_id"] == f.file_id, (body, f.name)
            if frame.type == frames.ACCEPT:
                out.append(("accept", check_accept(body)))
            elif frame.type == frames.REJECT:
                out.append(("reject", body))
            else:
                raise AssertionError(f"expected Accept or Reject for {f.name!r}, got {frame!r}")
        return out

    def offer_one(self, f):
        """Offers one file and gives its Accept body (fails on a Reject)."""
        self.offer([f])
        kind, body = self.answers([f])[0]
        assert kind == "accept", body
        return body

    def data(self, f, offset, data):
        self.client.send(frames.frame_bytes(frames.DATA, 0, messages.data_payload(f.file_id, offset, data)))

    def chunk_hash(self, f, index, digest=None):
        digest = f.chunk_hash(index) if digest is None else digest
        self.client.send(frames.cbor_frame(frames.CHUNK_HASH, messages.chunk_hash(f.file_id, index, digest)))

    def send_range(self, f, start, stop=None, wrong_chunk=None):
        """Data for the bytes [start, stop) with a ChunkHash after each chunk
        that ends inside the range; wrong_chunk gets a hash of other bytes."""
        stop = len(f.content) if stop is None else stop
        at = start
        while at < stop:
            chunk_end = min((at // CHUNK + 1) * CHUNK, len(f.content))
            end = min(at + SLICE, chunk_end, stop)
            self.data(f, at, f.content[at:end])
            at = end
            if at == chunk_end:
                index = (at - 1) // CHUNK
                self.chunk_hash(f, index, b3(b"not the chunk") if index == wrong_chunk else None)

    def file_end(self, f, size=None, digest=None):
        size = len(f.content) if size is None else size
        digest = f.blake3() if digest is None else digest
        self.client.send(frames.cbor_frame(frames.FILE_END, messages.file_end(f.file_id, size, digest)))

    def resume_from(self, f, accept):
        """Checks that the PC's kept prefix ends with the chunk we hold; gives the offset."""
        offset = accept["resume_offset"]
        if offset > 0:
            assert accept["last_chunk_hash"] == f.chunk_hash(offset // CHUNK - 1), "the PC holds another prefix"
        return offset

    def send_file(self, f, accept):
        """Everything after the Accept, up to the FileEnd."""
        self.send_range(f, self.resume_from(f, accept))
        self.file_end(f)

    def cancel(self, f, code=CANCELLED):
        self.client.send(frames.cbor_frame(frames.CANCEL, messages.file_result(f.file_id, code)))

    def result(self):
        """The next FileDone or Cancel: (frame type, body, raw payload)."""
        frame = self.client.read()
        assert frame.type in (frames.FILE_DONE, frames.CANCEL), frame
        assert frame.flags == frames.FLAG_CBOR, frame
        return frame.type, frame.body(), frame.payload
