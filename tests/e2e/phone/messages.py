"""Bodies of the core messages as the test phone writes them: plain dicts in
the order of their keys, encoded by cbor2 (definite lengths, shortest integers)."""
import struct

CHUNK = 4 * 1024 * 1024
STREAM_SIZE = 2**64 - 1


def file_meta(file_id, name, size, mime=None, mtime_ms=None, chunk_size=CHUNK):
    # Absent mime and mtime travel as null; the map always has six entries.
    return {"file_id": file_id, "name": name, "size": size, "mime": mime,
            "mtime_ms": mtime_ms, "chunk_size": chunk_size}


def offer(transfer_id, files):
    return {"transfer_id": transfer_id, "files": list(files)}


def accept(file_id, resume_offset, last_chunk_hash=None):
    body = {"file_id": file_id, "resume_offset": resume_offset}
    if last_chunk_hash is not None:
        body["last_chunk_hash"] = last_chunk_hash
    return body


def file_result(file_id, code, reason=None, detail=None):
    """The body of Reject, FileDone and Cancel."""
    body = {"file_id": file_id, "code": code}
    if reason is not None:
        body["reason"] = reason
    if detail is not None:
        body["detail"] = detail
    return body


def chunk_hash(file_id, index, digest):
    return {"file_id": file_id, "index": index, "hash": digest}


def file_end(file_id, size, digest):
    return {"file_id": file_id, "size": size, "blake3": digest}


def data_payload(file_id, offset, data):
    """The raw Data payload: file id, offset big-endian, then the bytes."""
    assert len(file_id) == 16
    return bytes(file_id) + struct.pack(">Q", offset) + bytes(data)


def clipboard(id_, mime, data, ts_ms, html=None):
    body = {"id": id_, "mime": mime, "data": data, "ts_ms": ts_ms}
    if html is not None:
        body["html"] = html
    return body


def text(id_, value, html=None):
    body = {"id": id_, "text": value}
    if html is not None:
        body["html"] = html
    return body


def id_map(id_):
    return {"id": id_}


def pair_pake(y):
    return {"y": y}


def pair_mac(mac):
    """PairConfirm and PairQrProof."""
    return {"mac": mac}


def peer_config(name, role, http_spki_sha256=None, http_port=None, caps=0):
    """A PairRecord body: the hash only when there is one, the port as null."""
    body = {"name": name, "role": role}
    if http_spki_sha256 is not None:
        body["http_spki_sha256"] = http_spki_sha256
    body["http_port"] = http_port
    body["caps"] = caps
    return body


def hello(name, role, minor, caps):
    return {"name": name, "role": role, "minor": minor, "caps": caps}
