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


# Open on PC
OPEN_REQUEST, OPEN_RESULT = 0xCC, 0xCD


def open_request(req_id, url=None, file_id=None, name=None):
    body = {"req_id": req_id}
    _put(body, "url", url)
    _put(body, "file_id", file_id)
    return _put(body, "name", name)


# Clipboard pull
CLIP_PULL, CLIP_DATA, CLIP_ERROR = 0x80, 0x81, 0x82


def clip_data(req_id, kind, mime, size, data=None, blob_id=None, ts_ms=0, html=None):
    body = {"req_id": req_id, "kind": kind, "mime": mime, "size": size}
    _put(body, "data", data)
    _put(body, "blob_id", blob_id)
    body["ts_ms"] = ts_ms
    return _put(body, "html", html)


# Edit sessions
EDIT_OPEN, EDIT_OPENED, EDIT_UPDATE, EDIT_RESULT, EDIT_CLOSE, EDIT_ERROR, EDIT_SESSIONS = range(0x90, 0x97)


def edit_open(session_id, file_id, name, size, blake3, mime=None):
    return _put({"session_id": session_id, "file_id": file_id, "name": name, "size": size, "blake3": blake3},
                "mime", mime)


def edit_opened(session_id, name, app=None):
    body = {"session_id": session_id}
    _put(body, "app", app)
    body["name"] = name
    return body


def edit_update(session_id, version, file_id, size, blake3, base_blake3, mtime_ms=None):
    return _put({"session_id": session_id, "version": version, "file_id": file_id, "size": size, "blake3": blake3,
                 "base_blake3": base_blake3}, "mtime_ms", mtime_ms)


def edit_result(session_id, version, outcome, blake3):
    return {"session_id": session_id, "version": version, "outcome": outcome, "blake3": blake3}


def edit_error(session_id, code, detail=None):
    return _put({"session_id": session_id, "code": code}, "detail", detail)


# Photo backup
BACKUP_START, BACKUP_BATCH, BACKUP_NEED, BACKUP_DONE = range(0xC0, 0xC4)


def backup_start(run_id, phone_id, phone_name, items, nbytes, last_ms=None):
    return _put({"run_id": run_id, "phone_id": phone_id, "phone_name": phone_name, "items": items, "bytes": nbytes},
                "last_ms", last_ms)


def backup_start_reply(run_id, ok, items, nbytes, reason=None, free=None, last_ms=None, folder=None, sidecars=False):
    body = {"run_id": run_id, "ok": ok}
    _put(body, "reason", reason)
    body["items"] = items
    body["bytes"] = nbytes
    _put(body, "free", free)
    _put(body, "last_ms", last_ms)
    _put(body, "folder", folder)
    body["sidecars"] = sidecars
    return body


def have_item(fp, file_id, name, size, kind, created_ms, modified_ms=None, tz_min=None):
    body = {"fp": fp, "file_id": file_id, "name": name, "size": size, "kind": kind, "created_ms": created_ms}
    _put(body, "modified_ms", modified_ms)
    return _put(body, "tz_min", tz_min)


def backup_batch(run_id, batch, items):
    return {"run_id": run_id, "batch": batch, "items": list(items)}


def backup_need(run_id, batch, need, have, reason=None):
    return _put({"run_id": run_id, "batch": batch, "need": list(need), "have": have}, "reason", reason)


def backup_done(run_id, sent, failed, complete, items=None, nbytes=None, last_ms=None):
    body = {"run_id": run_id, "sent": sent, "failed": failed, "complete": complete}
    _put(body, "items", items)
    _put(body, "bytes", nbytes)
    return _put(body, "last_ms", last_ms)


# PC browse
(BROWSE_ROOTS_REQUEST, BROWSE_ROOTS_REPLY, BROWSE_LIST_REQUEST, BROWSE_LISTING_PAGE, BROWSE_SEARCH_REQUEST,
 BROWSE_FETCH_REQUEST, BROWSE_FETCH_ACCEPTED, BROWSE_ERROR) = range(0x98, 0xA0)


def root(id_, name, hidden=False):
    return {"id": id_, "name": name, "hidden": hidden}


def list_request(req_id, root_id, path="", offset=0, limit=200, sort="name", desc=False, thumbs=False):
    return {"req_id": req_id, "root": root_id, "path": path, "offset": offset, "limit": limit, "sort": sort,
            "desc": desc, "thumbs": thumbs}


def entry(name, kind, size=None, mtime_ms=None, children=None, thumb=None, root_id=None, dir_=None):
    body = {"name": name, "kind": kind}
    for key, value in (("size", size), ("mtime_ms", mtime_ms), ("children", children), ("thumb", thumb),
                       ("root", root_id), ("dir", dir_)):
        _put(body, key, value)
    return body


def listing_page(req_id, root_id, path, offset, total, truncated, entries):
    return {"req_id": req_id, "root": root_id, "path": path, "offset": offset, "total": total,
            "truncated": truncated, "entries": list(entries)}


def search_request(req_id, query, root_id=None, limit=100, thumbs=False):
    body = {"req_id": req_id}
    _put(body, "root", root_id)
    body["query"] = query
    body["limit"] = limit
    body["thumbs"] = thumbs
    return body


def fetch_request(req_id, root_id, paths, zip_=False):
    body = {"req_id": req_id, "root": root_id, "paths": list(paths)}
    if zip_:
        body["zip"] = True
    return body


def browse_error(req_id, code, detail=None):
    return _put({"req_id": req_id, "code": code}, "detail", detail)


# Media-stream control
STREAM_OPEN, STREAM_GRANT, STREAM_REFUSAL, STREAM_CLOSE = range(0xB0, 0xB4)


def stream_open(req_id, kind="camera", codecs=("h264",), width=1280, height=720, fps=30, audio=None):
    body = {"req_id": req_id, "kind": kind,
            "video": {"codecs": list(codecs), "width": width, "height": height, "fps": fps}}
    return _put(body, "audio", audio)


def stream_close(stream_id, reason=None):
    return _put({"stream_id": stream_id}, "reason", reason)
