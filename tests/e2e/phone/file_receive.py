"""The phone's receiving side of files the PC sends.

The PC offers files (Offer: transfer id and a list of file descriptions), the
phone answers each with Accept (the offset to send from and, when resuming,
the BLAKE3 hash of the last chunk it holds) or Reject; then come Data frames
(16-byte file id, 8-byte big-endian offset, bytes), a ChunkHash after every
4 MiB chunk and after the last shorter one, and FileEnd with the size and the
BLAKE3 hash of the whole file. The phone checks every hash and answers
FileDone. Either end may Cancel a file.

Hashes come from b3sum (an implementation that is not ours); the checks of
one file run in one b3sum call at its FileEnd.
"""
import os
import select
import subprocess
import tempfile
import time

import cbor2

from . import frames, messages

CHUNK = 4 * 1024 * 1024
STREAM_SIZE = 2**64 - 1


def b3_many(pieces):
    """BLAKE3 of each byte string, from one b3sum run."""
    if not pieces:
        return []
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for i, p in enumerate(pieces):
            path = os.path.join(d, str(i))
            with open(path, "wb") as f:
                f.write(p)
            paths.append(path)
        out = subprocess.run(["b3sum", "--no-names", *paths], capture_output=True, check=True, text=True).stdout
    return [bytes.fromhex(line.strip()) for line in out.splitlines()]


def accept(file_id, resume_offset=0, last_chunk_hash=None):
    body = {"file_id": file_id, "resume_offset": resume_offset}
    if resume_offset:
        body["last_chunk_hash"] = last_chunk_hash
    return frames.cbor_frame(frames.ACCEPT, body)


def reject(file_id, code, reason=None, detail=None):
    return frames.cbor_frame(frames.REJECT, messages.file_result(file_id, code, reason, detail))


def file_done(file_id, code=0, reason=None, detail=None):
    return frames.cbor_frame(frames.FILE_DONE, messages.file_result(file_id, code, reason, detail))


def cancel(file_id, code, reason=None, detail=None):
    return frames.cbor_frame(frames.CANCEL, messages.file_result(file_id, code, reason, detail))


class Incoming:
    """One offered file as the phone sees it."""

    def __init__(self, meta, transfer_id):
        self.meta = meta
        self.transfer_id = transfer_id
        self.start = 0
        self.data = bytearray()
        self.chunk_hashes = []  # (index, hash) in arrival order
        self.end = None         # the FileEnd body
        self.faults = []
        self.done_code = None   # what the phone answered
        self.cancel = None      # the PC's Cancel body

    @property
    def file_id(self):
        return self.meta["file_id"]

    @property
    def name(self):
        return self.meta["name"]

    def verify(self, prefix=b""):
        """Checks the chunk hashes and the FileEnd against the bytes held
        (prefix: the bytes the phone kept from before a resume). Gives the
        FileDone code: 0, 302, 303 or 309."""
        return verify_many([self], {self.file_id: prefix})[self.file_id]

    def _checks(self, prefix):
        """The pieces to hash and what each must hash to."""
        whole = bytes(prefix[:self.start]) + bytes(self.data)
        pieces, expected = [], []
        for index, h in self.chunk_hashes:
            begin = index * CHUNK
            if begin < self.start or begin >= len(whole):
                self.faults.append(f"hash for chunk {index} that did not come")
                continue
            pieces.append(whole[begin:begin + CHUNK])
            expected.append(("chunk", index, h))
        pieces.append(whole)
        expected.append(("file", None, self.end["blake3"]))
        return whole, pieces, expected

    def _judge(self, whole, expected, got):
        code = 0
        for (kind, index, h), actual in zip(expected, got):
            if h != actual:
                self.faults.append(f"{kind} hash {index} differs")
                code = code or (302 if kind == "chunk" else 303)
        if self.end["size"] != len(whole):
            self.faults.append(f"FileEnd size {self.end['size']} for {len(whole)} bytes")
            code = code or 309
        # Every chunk of the stream has its hash, in order.
        wanted = list(range(self.start // CHUNK, (len(whole) + CHUNK - 1) // CHUNK))
        if [i for i, _ in self.chunk_hashes] != wanted:
            self.faults.append(f"chunk hashes {[i for i, _ in self.chunk_hashes]}, wanted {wanted}")
            code = code or 309
        return code


def verify_many(files, prefixes=None):
    """verify() for many ended files with one b3sum run; gives file id -> code."""
    prefixes = prefixes or {}
    jobs, pieces = [], []
    for f in files:
        whole, p, expected = f._checks(prefixes.get(f.file_id, b""))
        jobs.append((f, whole, expected, len(pieces), len(p)))
        pieces += p
    got = b3_many(pieces)
    return {f.file_id: f._judge(whole, expected, got[at:at + n]) for f, whole, expected, at, n in jobs}


class FileReceiver:
    """Reads what the PC sends on a session and answers as the test wants.

    on_offer(meta) gives the answer frame for one offered file (default:
    Accept at 0) or None to stay silent; on_end(incoming) gives the answer to
    FileEnd (default: FileDone with the verification's code) or None;
    on_frame(frame, receiver) sees every frame after it was taken in."""

    def __init__(self, client, on_offer=None, on_end=None, on_frame=None, prefixes=None):
        self.client = client
        self.on_offer = on_offer or (lambda meta: accept(meta["file_id"]))
        self.on_end = on_end or (lambda f: file_done(f.file_id, f.verify(self.prefixes.get(f.file_id, b""))))
        self.on_frame = on_frame
        self.prefixes = prefixes or {}
        self.offers = []   # each a list of file metas
        self.files = {}    # file id -> Incoming
        self.seen = []     # (type, file id or None, value)
        self.pings = {}    # n -> send instant
        self.rtts = []     # Ping round trips in seconds

    def send(self, frame_bytes):
        self.client.send(frame_bytes)

    def ping(self, n):
        self.pings[n] = time.monotonic()
        self.send(frames.ping(n))

    def pending(self):
        """True when a frame's bytes are already buffered or on the socket."""
        if self.client.reader.plain:
            return True
        r, _, _ = select.select([self.client.sock], [], [], 0)
        return bool(r)

    def step(self):
        f = self.client.read()
        self.take(f)
        if self.on_frame:
            self.on_frame(f, self)
        return f

    def run_until(self, done, timeout=30):
        """Takes frames until done(self) holds."""
        deadline = time.monotonic() + timeout
        while not done(self):
            assert time.monotonic() < deadline, "the PC did not get there in time"
            self.step()

    def quiet_for(self, seconds):
        """True when nothing arrives for that long."""
        if self.client.reader.plain:
            return False
        r, _, _ = select.select([self.client.sock], [], [], seconds)
        return not r

    def ended(self, count):
        return sum(1 for f in self.files.values() if f.end is not None or f.cancel is not None) >= count

    def take(self, f):
        t = f.type
        if t == frames.OFFER:
            body = f.body()
            metas = body["files"]
            self.offers.append(metas)
            self.seen.append((t, None, len(metas)))
            for meta in metas:
                inc = Incoming(meta, body["transfer_id"])
                self.files[meta["file_id"]] = inc
                answer = self.on_offer(meta)
                if answer is None:
                    continue
                if answer[0] == frames.ACCEPT:
                    inc.start = cbor2.loads(answer[8:])["resume_offset"]
                self.send(answer)
        elif t == frames.DATA:
            p = f.payload
            file_id, offset, data = p[:16], int.from_bytes(p[16:24], "big"), p[24:]
            self.seen.append((t, file_id, offset))
            inc = self.files[file_id]
            if offset != inc.start + len(inc.data):
                inc.faults.append(f"data at {offset}, expected {inc.start + len(inc.data)}")
            if data and offset // CHUNK != (offset + len(data) - 1) // CHUNK:
                inc.faults.append(f"data at {offset} crosses a chunk")
            inc.data += data
        elif t == frames.CHUNK_HASH:
            body = f.body()
            self.seen.append((t, body["file_id"], body["index"]))
            self.files[body["file_id"]].chunk_hashes.append((body["index"], body["hash"]))
        elif t == frames.FILE_END:
            body = f.body()
            self.seen.append((t, body["file_id"], body["size"]))
            inc = self.files[body["file_id"]]
            inc.end = body
            answer = self.on_end(inc)
            if answer is not None:
                inc.done_code = cbor2.loads(answer[8:])["code"]
                self.send(answer)
        elif t == frames.CANCEL:
            body = f.body()
            self.seen.append((t, body["file_id"], body["code"]))
            if body["file_id"] in self.files:
                self.files[body["file_id"]].cancel = body
        elif t == frames.PONG:
            n = f.body()["n"]
            self.seen.append((t, None, n))
            if n in self.pings:
                self.rtts.append(time.monotonic() - self.pings.pop(n))
        else:
            self.seen.append((t, None, None))

    def of_type(self, t):
        return [s for s in self.seen if s[0] == t]
