"""Bodies of the extension families as the test phone writes them: dicts in
the order of their keys (absent optionals left out), encoded by cbor2, and
the binary bodies packed by struct."""
import struct

# Frame types
REMOTE_OPEN, REMOTE_STATE, REMOTE_POINTER, REMOTE_BUTTON, REMOTE_KEY, REMOTE_TEXT, REMOTE_PRESENTER = range(0xB8, 0xBF)
CAPTURE_REQUEST, CAPTURE_STATUS, CAPTURE_RESULT, CAPTURE_CANCEL = range(0xC4, 0xC8)
PRINTERS_REQUEST, PRINTER_LIST, PRINT_JOB, PRINT_STATUS = range(0xC8, 0xCC)
UPDATE_OFFER, UPDATE_GET, UPDATE_DATA, UPDATE_RESULT = range(0xD0, 0xD4)


def family_of(frame_type):
    """The owner of a type byte's range, from the table of ranges written out."""
    ranges = [
        (0xB0, 0xB3, "media-stream control"), (0xB8, 0xBF, "remote control"), (0x90, 0x96, "edit sessions"),
        (0xA0, 0xAF, "links and sync"), (0x98, 0x9F, "PC browse"), (0xCC, 0xCD, "open on PC"),
        (0xD0, 0xD7, "PC-app update"), (0xC4, 0xC7, "capture"), (0xC8, 0xCB, "print"), (0xC0, 0xC3, "photo backup"),
    ]
    if frame_type < 0x80:
        return "core"
    for first, last, name in ranges:
        if first <= frame_type <= last:
            return name
    return "clipboard pull"


UNCLAIMED = set(range(0x83, 0x90)) | {0x97} | set(range(0xB4, 0xB8)) | {0xBF, 0xCE, 0xCF} | set(range(0xD4, 0x100))


def _put(body, key, value):
    if value is not None:
        body[key] = value
    return body


# Remote control

def remote_state(state, pause_ms=None):
    return _put({"state": state}, "pause_ms", pause_ms)


def remote_key(key, mods=None, action=None):
    body = {"key": key}
    _put(body, "mods", mods)
    return _put(body, "action", action)


def remote_pointer(kind, reserved, dt, a, b):
    return struct.pack(">BhBhh", kind, reserved, dt, a, b)


# PC-app update

def update_offer(v, version, name, size, sha256, minisig):
    return {"v": v, "version": version, "name": name, "size": size, "sha256": sha256, "minisig": minisig}


def update_get(req_id, version, offset, length):
    return {"req_id": req_id, "version": version, "offset": offset, "len": length}


def update_data(req_id, offset, data):
    return struct.pack(">QQ", req_id, offset) + bytes(data)


# Print

def printer_info(name, default=False, color=False, duplex=False, papers=(), status=None):
    return _put({"name": name, "default": default, "color": color, "duplex": duplex, "papers": list(papers)},
                "status", status)


def printer_list(req_id, printers, error=None):
    return _put({"req_id": req_id, "printers": list(printers)}, "error", error)


def print_options(printer, copies=1, pages=None, color=False, duplex="one_sided", paper=None, orientation="auto"):
    body = {"printer": printer, "copies": copies}
    _put(body, "pages", pages)
    body["color"] = color
    body["duplex"] = duplex
    _put(body, "paper", paper)
    body["orientation"] = orientation
    return body


def print_job(job_id, file_id, name, mime, size, options):
    return {"job_id": job_id, "file_id": file_id, "name": name, "mime": mime, "size": size, "options": options}


def print_status(job_id, state, reason=None, detail=None, pages_done=None, pages_total=None):
    body = {"job_id": job_id, "state": state}
    _put(body, "reason", reason)
    _put(body, "detail", detail)
    _put(body, "pages_done", pages_done)
    return _put(body, "pages_total", pages_total)


# Capture

def capture_request(req_id, kind, fmt=None):
    return _put({"req_id": req_id, "kind": kind}, "format", fmt)


def capture_status(req_id, state, detail=None):
    return _put({"req_id": req_id, "state": state}, "detail", detail)


def capture_result(req_id, file_id, name, mime, size, pages=None):
    return _put({"req_id": req_id, "file_id": file_id, "name": name, "mime": mime, "size": size}, "pages", pages)
