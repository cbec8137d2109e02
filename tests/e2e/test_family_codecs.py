"""Extension-family bodies between the test phone and the C++ family codecs.

The family_codec program decodes each frame the phone writes and reports the
message encoded again by our encoder: for bodies in the PC's own form that
must be cbor2's bytes exactly; other accepted forms must come back in that
form; refusals must carry their exact texts."""
import os
import subprocess

import cbor2
import pytest

from phone import families as fam

FID = bytes(range(16))
SHA = bytes(range(32))


class Codec:
    def __init__(self, binary):
        if not os.path.exists(binary):
            raise FileNotFoundError(f"{binary} is not built")
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = self.proc.stdout.readline()
        assert out, "family_codec ended"
        return out.rstrip("\n")

    def decode(self, frame_type, flags, payload, role="phone"):
        """("MSG", type, flags, payload) | ("NOTMINE",) | ("MALFORMED", code, text)"""
        out = self.ask(f"{frame_type:02x} {flags:02x} {payload.hex() or '-'} {role}")
        word, _, rest = out.partition(" ")
        if word == "MSG":
            t, f, p = rest.split(" ")
            return ("MSG", int(t, 16), int(f, 16), b"" if p == "-" else bytes.fromhex(p))
        if word == "MALFORMED":
            code, _, text = rest.partition(" ")
            return ("MALFORMED", int(code), text)
        return (word,)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def codec():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.environ.get("VELKRIN_BUILD_DIR") or os.path.join(here, "..", "..", "build", "dev")
    c = Codec(os.path.join(build, "tests", "family_codec"))
    yield c
    c.close()


def test_routing_of_every_type(codec):
    for t in range(256):
        out = codec.ask(f"route {t:02x}")
        name = fam.family_of(t)
        unclaimed = t < 0x80 or t in fam.UNCLAIMED
        assert out == "ROUTE " + name + (" unclaimed" if unclaimed else ""), hex(t)


def test_unclaimed_types_are_not_mine(codec):
    body = cbor2.dumps({"req_id": 1})
    for t in sorted(fam.UNCLAIMED):
        assert codec.decode(t, 1, body) == ("NOTMINE",), hex(t)


OPTIONS = fam.print_options("Office \u00e9", 2, "1-3,5", True, "long_edge", "A4", "landscape")

# Bodies as the PC writes them: our re-encoding must be cbor2's bytes.
CANONICAL = [
    ("remote open", fam.REMOTE_OPEN, {"open": False}),
    ("remote state", fam.REMOTE_STATE, fam.remote_state("denied")),
    ("remote state paused", fam.REMOTE_STATE, fam.remote_state("paused", 2**32 - 1)),
    ("remote button", fam.REMOTE_BUTTON, {"button": "middle", "action": "down"}),
    ("remote key bare", fam.REMOTE_KEY, fam.remote_key("enter")),
    ("remote key full", fam.REMOTE_KEY, fam.remote_key("a", 0x9, "double")),
    ("remote key action only", fam.REMOTE_KEY, fam.remote_key("esc", None, "up")),
    ("remote text", fam.REMOTE_TEXT, {"text": "h\u00e9llo \U0001f600" + "x" * 1013}),
    ("remote presenter", fam.REMOTE_PRESENTER, {"action": "laser_on"}),
    ("update offer", fam.UPDATE_OFFER, fam.update_offer(1, "1.2.3", "Velkrin-setup.exe", 2**40, SHA, "sig\nline")),
    ("update get", fam.UPDATE_GET, fam.update_get(2**64 - 1, "1.10", 3145728, 1048576)),
    ("update result", fam.UPDATE_RESULT, {"req_id": 24, "code": "no_update"}),
    ("printers request", fam.PRINTERS_REQUEST, {"req_id": 0}),
    ("printer list", fam.PRINTER_LIST, fam.printer_list(70000, [
        fam.printer_info("HP \u00e9", True, True, False, ["A4", "Letter"], "Ready"),
        fam.printer_info("PDF")], None)),
    ("printer list error", fam.PRINTER_LIST, fam.printer_list(1, [], "unavailable")),
    ("print job", fam.PRINT_JOB, fam.print_job(2**33, FID, "r\u00e9port.pdf", "application/pdf", 268435456, OPTIONS)),
    ("print job bare options", fam.PRINT_JOB, fam.print_job(1, FID, "a", "a/b", 0, fam.print_options("P", 99))),
    ("print status bare", fam.PRINT_STATUS, fam.print_status(1, "queued")),
    ("print status counts", fam.PRINT_STATUS, fam.print_status(9, "done", pages_done=2, pages_total=2)),
    ("print status full", fam.PRINT_STATUS, fam.print_status(9, "error", "disabled",
                                                             "Printing from iPhone is turned off on this PC.", 0,
                                                             2**32 - 1)),
    ("capture request", fam.CAPTURE_REQUEST, fam.capture_request(5, "photo")),
    ("capture request format", fam.CAPTURE_REQUEST, fam.capture_request(5, "scan", "images")),
    ("capture status", fam.CAPTURE_STATUS, fam.capture_status(5, "declined", "the user closed it")),
    ("capture result", fam.CAPTURE_RESULT, fam.capture_result(5, FID, "scan.pdf", "application/pdf", 12345, 200)),
    ("capture result no pages", fam.CAPTURE_RESULT, fam.capture_result(5, FID, "p.heic", "image/heic", 1)),
    ("capture cancel", fam.CAPTURE_CANCEL, {"req_id": 2**64 - 1}),
]


@pytest.mark.parametrize("name,frame_type,body", CANONICAL, ids=[c[0] for c in CANONICAL])
def test_pc_encoding_equals_cbor2(codec, name, frame_type, body):
    assert codec.decode(frame_type, 1, cbor2.dumps(body)) == ("MSG", frame_type, 1, cbor2.dumps(body))


def test_binary_bodies(codec):
    # The example scroll: kind 1, reserved -10, dt 0, a 10, b 20.
    scroll = bytes.fromhex("01fff600000a0014")
    assert fam.remote_pointer(1, -10, 0, 10, 20) == scroll
    assert codec.decode(fam.REMOTE_POINTER, 0, scroll) == ("MSG", fam.REMOTE_POINTER, 0, scroll)
    longer = fam.remote_pointer(3, 0, 255, -1, 10000) + b"tail"
    assert codec.decode(fam.REMOTE_POINTER, 0, longer) == ("MSG", fam.REMOTE_POINTER, 0, longer[:8])

    data = fam.update_data(7, 1048576, b"\x01\x02\x03")
    assert data.hex() == "0000000000000007" "0000000000100000" "010203"
    assert codec.decode(fam.UPDATE_DATA, 0, data) == ("MSG", fam.UPDATE_DATA, 0, data)
    for body in (fam.update_data(2**64 - 1, 0, b""), fam.update_data(1, 2**63, os.urandom(262144))):
        assert codec.decode(fam.UPDATE_DATA, 0, body) == ("MSG", fam.UPDATE_DATA, 0, body)


def indefinite_map(pairs):
    return b"\xbf" + b"".join(cbor2.dumps(k) + v for k, v in pairs) + b"\xff"


# Other forms the PC reads: what it writes back is the canonical body.
LENIENT = [
    ("state catch-all", fam.REMOTE_STATE, cbor2.dumps({"state": "hidden", "pause_ms": None}),
     fam.remote_state("unknown")),
    ("presenter catch-all", fam.REMOTE_PRESENTER, cbor2.dumps({"action": "zoom"}), {"action": "unknown"}),
    ("key defaults written out", fam.REMOTE_KEY, cbor2.dumps({"action": "click", "mods": 0, "key": "a"}),
     fam.remote_key("a")),
    ("key action as a byte string", fam.REMOTE_KEY, cbor2.dumps({"key": "a", "action": b"up"}),
     fam.remote_key("a", None, "up")),
    ("key action as a one-entry map", fam.REMOTE_KEY, cbor2.dumps({"key": "a", "action": {"down": None}}),
     fam.remote_key("a", None, "down")),
    ("tagged button word", fam.REMOTE_BUTTON,
     cbor2.dumps({"button": cbor2.CBORTag(55799, "left"), "action": "click"}), {"button": "left", "action": "click"}),
    ("update code catch-all", fam.UPDATE_RESULT, cbor2.dumps({"req_id": 1, "code": "teapot"}),
     {"req_id": 1, "code": "unknown"}),
    ("update offer extra key", fam.UPDATE_OFFER,
     cbor2.dumps({**fam.update_offer(1, "2.0", "a.exe", 5, b"", "m"), "extra": [{"deep": [1, 2, {"x": None}]}]}),
     fam.update_offer(1, "2.0", "a.exe", 5, b"", "m")),
    ("update offer bignum size and array sha", fam.UPDATE_OFFER,
     cbor2.dumps({"v": 1, "version": "2.0", "name": "a.exe", "size": cbor2.CBORTag(2, b"\x01\x00"),
                  "sha256": list(SHA), "minisig": "m"}),
     fam.update_offer(1, "2.0", "a.exe", 256, SHA, "m")),
    ("indefinite map and text", fam.UPDATE_GET,
     indefinite_map([("len", cbor2.dumps(5)), ("offset", cbor2.dumps(0)), ("version", b"\x7f\x621.\x610\xff"),
                     ("req_id", cbor2.dumps(3))]),
     fam.update_get(3, "1.0", 0, 5)),
    ("byte-string keys", fam.CAPTURE_CANCEL, cbor2.dumps({b"req_id": 4}), {"req_id": 4}),
    ("duplex and orientation catch-alls", fam.PRINT_JOB,
     cbor2.dumps(fam.print_job(1, FID, "a.pdf", "application/pdf", 1,
                               fam.print_options("P", 1, None, False, "booklet", None, "diagonal"))),
     fam.print_job(1, FID, "a.pdf", "application/pdf", 1,
                   fam.print_options("P", 1, None, False, "unknown", None, "unknown"))),
    ("options in another order with nulls", fam.PRINT_JOB,
     cbor2.dumps(fam.print_job(1, list(FID), "a.pdf", "application/pdf", 1,
                               {"orientation": "portrait", "paper": None, "duplex": "short_edge", "color": True,
                                "pages": None, "copies": 3, "printer": "P"})),
     fam.print_job(1, FID, "a.pdf", "application/pdf", 1,
                   fam.print_options("P", 3, None, True, "short_edge", None, "portrait"))),
    ("printer defaults", fam.PRINTER_LIST, cbor2.dumps({"req_id": 1, "printers": [{"name": "P", "status": None}]}),
     fam.printer_list(1, [fam.printer_info("P")])),
    ("printer status cut to 256 bytes", fam.PRINTER_LIST,
     cbor2.dumps(fam.printer_list(1, [fam.printer_info("P", status="s" * 255 + "\u00e9" + "t" * 43)])),
     fam.printer_list(1, [fam.printer_info("P", status="s" * 255)])),
    ("list error catch-all", fam.PRINTER_LIST, cbor2.dumps(fam.printer_list(1, [], "offline")),
     fam.printer_list(1, [], "unknown")),
    ("status catch-all and detail cut", fam.PRINT_STATUS,
     cbor2.dumps(fam.print_status(1, "paused", detail="d" * 300)), fam.print_status(1, "unknown", detail="d" * 256)),
    ("capture catch-alls", fam.CAPTURE_REQUEST, cbor2.dumps(fam.capture_request(1, "video", "raw")),
     fam.capture_request(1, "unknown", "unknown")),
    ("capture state catch-all", fam.CAPTURE_STATUS, cbor2.dumps({"req_id": 1, "state": "charging", "detail": None}),
     fam.capture_status(1, "unknown")),
    ("capture pages null", fam.CAPTURE_RESULT,
     cbor2.dumps({**fam.capture_result(1, FID, "a.jpg", "image/jpeg", 5), "pages": None}),
     fam.capture_result(1, FID, "a.jpg", "image/jpeg", 5)),
    ("capture cancel extra keys", fam.CAPTURE_CANCEL, cbor2.dumps({"why": {"deep": [[[]]]}, "req_id": 9, "x": b"y"}),
     {"req_id": 9}),
]


@pytest.mark.parametrize("name,frame_type,payload,canonical", LENIENT, ids=[c[0] for c in LENIENT])
def test_pc_reads_other_forms(codec, name, frame_type, payload, canonical):
    assert codec.decode(frame_type, 1, payload) == ("MSG", frame_type, 1, cbor2.dumps(canonical))


def job_with(**changes):
    opts = dict(fam.print_options("Office"))
    job = fam.print_job(1, FID, "doc.pdf", "application/pdf", 100, opts)
    for k, v in changes.items():
        if k.startswith("o_"):
            opts[k[2:]] = v
        else:
            job[k] = v
    return cbor2.dumps(job)


# (name, type, flags, payload, text; a text ending in "..." is a prefix)
REFUSED = [
    ("open without flag", fam.REMOTE_OPEN, 0, cbor2.dumps({"open": True}), "missing CBOR flag"),
    ("pointer with flag", fam.REMOTE_POINTER, 1, bytes(8), "REMOTE_POINTER is binary"),
    ("pointer of 7 bytes", fam.REMOTE_POINTER, 0, bytes(7), "REMOTE_POINTER: short"),
    ("text of 1025 bytes", fam.REMOTE_TEXT, 1, cbor2.dumps({"text": "\u00e9" * 512 + "x"}), "REMOTE_TEXT too long"),
    ("button back", fam.REMOTE_BUTTON, 1, cbor2.dumps({"button": "back", "action": "click"}), "cbor: ..."),
    ("action Click", fam.REMOTE_KEY, 1, cbor2.dumps({"key": "a", "action": "Click"}), "cbor: ..."),
    ("action as number", fam.REMOTE_KEY, 1, cbor2.dumps({"key": "a", "action": 0}), "cbor: ..."),
    ("mods 256", fam.REMOTE_KEY, 1, cbor2.dumps({"key": "a", "mods": 256}), "cbor: ..."),
    ("open twice", fam.REMOTE_OPEN, 1, b"\xa2" + cbor2.dumps("open") + b"\xf5" + cbor2.dumps("open") + b"\xf4",
     "cbor: ..."),
    ("key of 4097 bytes", fam.REMOTE_OPEN, 1, cbor2.dumps({"open": True, "k" * 4097: 1}), "cbor: ..."),
    ("nesting of 257", fam.REMOTE_OPEN, 1, b"\xa2" + cbor2.dumps("open") + b"\xf5" + cbor2.dumps("x")
     + b"\x81" * 256 + b"\x00", "cbor: ..."),
    ("update data with flags", fam.UPDATE_DATA, 1, bytes(20), "update data with flags"),
    ("update data of 15 bytes", fam.UPDATE_DATA, 0, bytes(15), "update data length"),
    ("update data of 262161 bytes", fam.UPDATE_DATA, 0, bytes(262161), "update data length"),
    ("offer without minisig", fam.UPDATE_OFFER, 1,
     cbor2.dumps({"v": 1, "version": "1", "name": "a", "size": 1, "sha256": SHA}), "cbor: ..."),
    ("offer v 256", fam.UPDATE_OFFER, 1, cbor2.dumps(fam.update_offer(256, "1", "a", 1, SHA, "m")), "cbor: ..."),
    ("result code as number", fam.UPDATE_RESULT, 1, cbor2.dumps({"req_id": 1, "code": 3}), "cbor: ..."),
    ("negative req_id", fam.UPDATE_GET, 1, cbor2.dumps(fam.update_get(-1, "1", 0, 1)), "cbor: ..."),
    ("print request without flag", fam.PRINTERS_REQUEST, 0, cbor2.dumps({"req_id": 1}), "missing CBOR flag"),
    ("65 printers", fam.PRINTER_LIST, 1, cbor2.dumps(fam.printer_list(1, [fam.printer_info("")] * 65)),
     "too many printers"),
    ("printer name with tab", fam.PRINTER_LIST, 1, cbor2.dumps(fam.printer_list(1, [fam.printer_info("a\tb")])),
     "print printer name"),
    ("65 papers", fam.PRINTER_LIST, 1, cbor2.dumps(fam.printer_list(1, [fam.printer_info("P", papers=["A4"] * 65)])),
     "too many papers"),
    ("empty paper", fam.PRINTER_LIST, 1, cbor2.dumps(fam.printer_list(1, [fam.printer_info("P", papers=[""])])),
     "print paper"),
    ("default null", fam.PRINTER_LIST, 1, cbor2.dumps({"req_id": 1, "printers": [{"name": "P", "default": None}]}),
     "cbor: ..."),
    ("no printers", fam.PRINTER_LIST, 1, cbor2.dumps({"req_id": 1}), "cbor: ..."),
    ("job mime empty", fam.PRINT_JOB, 1, job_with(mime=""), "print mime"),
    ("job mime 128", fam.PRINT_JOB, 1, job_with(mime="m" * 128), "print mime"),
    ("job name with slash", fam.PRINT_JOB, 1, job_with(name="docs/a.pdf"), "print name must be one component"),
    ("job name with colon", fam.PRINT_JOB, 1, job_with(name="a:b.pdf"), "bad character in file name"),
    ("job size", fam.PRINT_JOB, 1, job_with(size=268435457), "print file too large"),
    ("job printer empty", fam.PRINT_JOB, 1, job_with(o_printer=""), "print printer"),
    ("job copies 0", fam.PRINT_JOB, 1, job_with(o_copies=0), "print copies"),
    ("job copies 100", fam.PRINT_JOB, 1, job_with(o_copies=100), "print copies"),
    ("job copies 65536", fam.PRINT_JOB, 1, job_with(o_copies=65536), "cbor: ..."),
    ("job pages", fam.PRINT_JOB, 1, job_with(o_pages="1,,2"), "page range"),
    ("job pages 257 bytes", fam.PRINT_JOB, 1, job_with(o_pages="1" + " " * 256), "page range"),
    ("job paper", fam.PRINT_JOB, 1, job_with(o_paper="x\ny"), "print paper"),
    ("job mime and copies", fam.PRINT_JOB, 1, job_with(mime="", o_copies=0), "print mime"),
    ("job file id of 17", fam.PRINT_JOB, 1, job_with(file_id=bytes(17)), "cbor: ..."),
    ("job duplex as number", fam.PRINT_JOB, 1, job_with(o_duplex=1), "cbor: ..."),
    # Print and capture words are text strings only (the other families take bytes too).
    ("job duplex as bytes", fam.PRINT_JOB, 1, job_with(o_duplex=b"long_edge"), "cbor: ..."),
    ("job orientation as bytes", fam.PRINT_JOB, 1, job_with(o_orientation=b"portrait"), "cbor: ..."),
    ("list error as bytes", fam.PRINTER_LIST, 1, cbor2.dumps(fam.printer_list(1, [], b"unavailable")), "cbor: ..."),
    ("job state as bytes", fam.PRINT_STATUS, 1, cbor2.dumps(fam.print_status(1, b"queued")), "cbor: ..."),
    ("capture kind as bytes", fam.CAPTURE_REQUEST, 1, cbor2.dumps(fam.capture_request(1, b"photo")), "cbor: ..."),
    ("capture format as bytes", fam.CAPTURE_REQUEST, 1, cbor2.dumps(fam.capture_request(1, "scan", b"pdf")),
     "cbor: ..."),
    ("capture state as bytes", fam.CAPTURE_STATUS, 1, cbor2.dumps(fam.capture_status(1, b"shown")), "cbor: ..."),
    ("capture without flag", fam.CAPTURE_RESULT, 0, cbor2.dumps({"req_id": 1}), "missing CBOR flag"),
    ("capture without kind", fam.CAPTURE_REQUEST, 1, cbor2.dumps({"req_id": 1}), "cbor: ..."),
    ("capture pages 0", fam.CAPTURE_RESULT, 1, cbor2.dumps(fam.capture_result(1, FID, "a", "a/b", 1, 0)),
     "capture pages"),
    ("capture pages 201", fam.CAPTURE_RESULT, 1, cbor2.dumps(fam.capture_result(1, FID, "a", "a/b", 1, 201)),
     "capture pages"),
    ("capture too large", fam.CAPTURE_RESULT, 1,
     cbor2.dumps(fam.capture_result(1, FID, "a", "a/b", 268435457)), "capture result too large"),
    ("capture mime 128", fam.CAPTURE_RESULT, 1, cbor2.dumps(fam.capture_result(1, FID, "a", "m" * 128, 1, 0)),
     "capture mime"),
    ("capture name with slash", fam.CAPTURE_RESULT, 1,
     cbor2.dumps(fam.capture_result(1, FID, "a/b.jpg", "image/jpeg", 1)), "capture name must be one component"),
    ("capture name with colon", fam.CAPTURE_RESULT, 1,
     cbor2.dumps(fam.capture_result(1, FID, "a:b.jpg", "image/jpeg", 1)), "bad character in file name"),
]


@pytest.mark.parametrize("name,frame_type,flags,payload,text", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals(codec, name, frame_type, flags, payload, text):
    out = codec.decode(frame_type, flags, payload)
    assert out[0] == "MALFORMED", out
    assert out[1] == 101
    if text.endswith("..."):
        assert out[2].startswith(text[:-3]), out
    else:
        assert out[2] == text


# ---------------------------------------------------------------------------
# Open on PC, clipboard pull, edit sessions, photo backup, PC browse

SID = bytes([0x5A] * 16)
H2 = bytes(range(32, 64))
FP = bytes(range(100, 132))


def item(name="IMG_0001.HEIC", size=100, kind="photo", **extra):
    return fam.have_item(FP, FID, name, size, kind, extra.pop("created_ms", -86400000), **extra)


CANONICAL_2 = [
    ("open request url", fam.OPEN_REQUEST, fam.open_request(1, "https://example.com/\u00e9")),
    ("open request file", fam.OPEN_REQUEST, fam.open_request(2, None, FID, "a.pdf")),
    ("open request bare", fam.OPEN_REQUEST, fam.open_request(3)),
    ("open result", fam.OPEN_RESULT, {"req_id": 2**64 - 1, "code": "blocked"}),
    ("clip pull", fam.CLIP_PULL, {"req_id": 9}),
    ("clip text", fam.CLIP_DATA, fam.clip_data(9, "text", "text/plain;charset=utf-8", 6, "h\u00e9llo".encode(),
                                               ts_ms=1700000000000, html="<b>h\u00e9llo</b>")),
    ("clip url", fam.CLIP_DATA, fam.clip_data(9, "url", "text/uri-list", 9, b"https://x", ts_ms=1)),
    ("clip image inline", fam.CLIP_DATA, fam.clip_data(9, "image", "image/png", 4, b"\x89PNG", ts_ms=1)),
    ("clip image blob", fam.CLIP_DATA, fam.clip_data(9, "image", "image/png", 33554432, None, FID, 1)),
    ("clip error", fam.CLIP_ERROR, {"req_id": 9, "code": "unsupported_kind"}),
    ("edit open", fam.EDIT_OPEN, fam.edit_open(SID, FID, "notes.txt", 2**63 - 1, SHA, "text/plain")),
    ("edit open no mime", fam.EDIT_OPEN, fam.edit_open(SID, FID, "n\u00f6tes.txt", 0, SHA)),
    ("edit opened", fam.EDIT_OPENED, fam.edit_opened(SID, "notes.txt")),
    ("edit opened app", fam.EDIT_OPENED, fam.edit_opened(SID, "notes.txt", "Notepad")),
    ("edit update", fam.EDIT_UPDATE, fam.edit_update(SID, 2**40, FID, 12, SHA, H2, -1700000000000)),
    ("edit update no mtime", fam.EDIT_UPDATE, fam.edit_update(SID, 1, FID, 12, SHA, H2)),
    ("edit result", fam.EDIT_RESULT, fam.edit_result(SID, 3, "kept_both", SHA)),
    ("edit close", fam.EDIT_CLOSE, {"session_id": SID, "reason": "unknown"}),
    ("edit error", fam.EDIT_ERROR, fam.edit_error(SID, "busy", "at most 32 files can be open for editing")),
    ("edit error bare", fam.EDIT_ERROR, fam.edit_error(SID, "no_app")),
    ("edit sessions", fam.EDIT_SESSIONS, {"sessions": [SID, b"abc", b""]}),
    ("roots request", fam.BROWSE_ROOTS_REQUEST, {"req_id": 1}),
    ("roots reply", fam.BROWSE_ROOTS_REPLY, {"req_id": 1, "roots": [fam.root("docs", "Documents"),
                                                                     fam.root("a-Z_9", "\u00e9" * 127, True)]}),
    ("list request", fam.BROWSE_LIST_REQUEST, fam.list_request(2, "docs", "a/b", 400, 50, "date", True, True)),
    ("listing page", fam.BROWSE_LISTING_PAGE, fam.listing_page(2, "docs", "a", 0, 3, True, [
        fam.entry("sub", "dir", children=4, mtime_ms=0),
        fam.entry("x.jpg", "file", 2**40, -1, None, bytes(24576)),
        fam.entry("odd", "other")])),
    ("search page", fam.BROWSE_LISTING_PAGE, fam.listing_page(3, "", "", 0, 1, False, [
        fam.entry("tax.pdf", "file", 5, 1700000000000, root_id="docs", dir_="2023")])),
    ("search request", fam.BROWSE_SEARCH_REQUEST, fam.search_request(4, "tax")),
    ("search request root", fam.BROWSE_SEARCH_REQUEST, fam.search_request(4, "tax", "docs", 7, True)),
    ("fetch request", fam.BROWSE_FETCH_REQUEST, fam.fetch_request(5, "docs", ["a.txt", "b/c.txt"])),
    ("fetch request zip", fam.BROWSE_FETCH_REQUEST, fam.fetch_request(5, "docs", [], True)),
    ("fetch accepted", fam.BROWSE_FETCH_ACCEPTED, {"req_id": 5, "files": [{"name": "a.txt", "size": 3}], "bytes": 3}),
    ("browse error", fam.BROWSE_ERROR, fam.browse_error(6, "not_a_folder", "not a folder")),
    ("browse error bare", fam.BROWSE_ERROR, fam.browse_error(6, "denied")),
]


@pytest.mark.parametrize("name,frame_type,body", CANONICAL_2, ids=[c[0] for c in CANONICAL_2])
def test_pc_encoding_equals_cbor2_2(codec, name, frame_type, body):
    assert codec.decode(frame_type, 1, cbor2.dumps(body)) == ("MSG", frame_type, 1, cbor2.dumps(body))


# Photo backup: (name, sender role, type, body); the PC's answers come back in
# its own form, the phone's records in the phone's key order.
BACKUP = [
    ("start", "phone", fam.BACKUP_START, fam.backup_start(1, "phone-1", "Anna's phone", 10, 2**40, 1700000000000)),
    ("start bare", "phone", fam.BACKUP_START, fam.backup_start(1, "p" * 64, "n" * 63, 0, 0)),
    ("batch", "phone", fam.BACKUP_BATCH, fam.backup_batch(1, 2**32 - 1, [
        item(), item("clip.MOV", 2**63 - 1, "live_video", modified_ms=-5, tz_min=-2**31),
        item("x", 0, "sidecar", tz_min=2**31 - 1)])),
    ("batch of 256", "phone", fam.BACKUP_BATCH, fam.backup_batch(1, 0, [item()] * 256)),
    ("done from phone", "phone", fam.BACKUP_DONE, fam.backup_done(1, 5, 1, False)),
    ("start reply refused", "pc", fam.BACKUP_START, fam.backup_start_reply(1, False, 0, 0, reason="off")),
    ("start reply", "pc", fam.BACKUP_START,
     fam.backup_start_reply(1, True, 3, 300, None, 2**40, 1700000000000, "C:\\Users\\a\\Backup", True)),
    ("need", "pc", fam.BACKUP_NEED, fam.backup_need(1, 0, [0, 5, 255], 2, "no_space")),
    ("need empty", "pc", fam.BACKUP_NEED, fam.backup_need(1, 0, [], 0)),
    ("done", "pc", fam.BACKUP_DONE, fam.backup_done(1, 5, 1, True, 40, 4000, 1700000000000)),
]


@pytest.mark.parametrize("name,role,frame_type,body", BACKUP, ids=[c[0] for c in BACKUP])
def test_backup_records(codec, name, role, frame_type, body):
    assert codec.decode(frame_type, 1, cbor2.dumps(body), role) == ("MSG", frame_type, 1, cbor2.dumps(body))


def test_backup_direction(codec):
    assert codec.decode(fam.BACKUP_BATCH, 1, cbor2.dumps(fam.backup_batch(1, 0, [item()])), "pc") == ("NOTMINE",)
    assert codec.decode(fam.BACKUP_NEED, 1, cbor2.dumps(fam.backup_need(1, 0, [], 0)), "phone") == ("NOTMINE",)
    # 0xC0 is a Start from a phone: a reply body lacks phone_id.
    reply = cbor2.dumps(fam.backup_start_reply(1, True, 0, 0))
    assert codec.decode(fam.BACKUP_START, 1, reply, "phone")[0] == "MALFORMED"
    assert codec.decode(fam.BACKUP_START, 1, reply, "pc")[0] == "MSG"


LENIENT_2 = [
    ("open nulls", fam.OPEN_REQUEST, cbor2.dumps({"req_id": 1, "url": None, "file_id": None, "name": None}),
     fam.open_request(1)),
    ("open file id of 3 bytes", fam.OPEN_REQUEST, cbor2.dumps(fam.open_request(1, None, b"abc")),
     fam.open_request(1, None, b"abc")),
    ("open code catch-all", fam.OPEN_RESULT, cbor2.dumps({"req_id": 1, "code": "not_shared"}),
     {"req_id": 1, "code": "failed"}),
    ("clip pull extra keys", fam.CLIP_PULL, cbor2.dumps({"req_id": 1, "want": ["html"]}), {"req_id": 1}),
    ("clip code catch-all", fam.CLIP_ERROR, cbor2.dumps({"req_id": 1, "code": "quota"}),
     {"req_id": 1, "code": "unknown"}),
    ("clip html over the total dropped", fam.CLIP_DATA,
     cbor2.dumps(fam.clip_data(1, "text", "text/plain", 1000000, b"a" * 1000000, html="h" * 44481)),
     fam.clip_data(1, "text", "text/plain", 1000000, b"a" * 1000000)),
    ("clip html at the total kept", fam.CLIP_DATA,
     cbor2.dumps(fam.clip_data(1, "text", "text/plain", 1000000, b"a" * 1000000, html="h" * 44480)),
     fam.clip_data(1, "text", "text/plain", 1000000, b"a" * 1000000, html="h" * 44480)),
    ("clip html beside an image dropped", fam.CLIP_DATA,
     cbor2.dumps(fam.clip_data(1, "image", "image/png", 1, b"\x89", html="<img>")),
     fam.clip_data(1, "image", "image/png", 1, b"\x89")),
    ("clip empty html dropped", fam.CLIP_DATA, cbor2.dumps(fam.clip_data(1, "text", "text/plain", 1, b"a", html="")),
     fam.clip_data(1, "text", "text/plain", 1, b"a")),
    ("edit words catch-all", fam.EDIT_RESULT, cbor2.dumps(fam.edit_result(SID, 1, "merged", SHA)),
     fam.edit_result(SID, 1, "unknown", SHA)),
    ("edit reason catch-all", fam.EDIT_CLOSE, cbor2.dumps({"session_id": SID, "reason": "timeout"}),
     {"session_id": SID, "reason": "other"}),
    ("edit code catch-all", fam.EDIT_ERROR, cbor2.dumps(fam.edit_error(SID, "quota")), fam.edit_error(SID, "unknown")),
    ("edit mime null", fam.EDIT_OPEN, cbor2.dumps({**fam.edit_open(SID, FID, "a", 1, SHA), "mime": None}),
     fam.edit_open(SID, FID, "a", 1, SHA)),
    ("edit ids as arrays", fam.EDIT_CLOSE, cbor2.dumps({"session_id": list(SID), "reason": b"stopped"}),
     {"session_id": SID, "reason": "stopped"}),
    ("list defaults", fam.BROWSE_LIST_REQUEST, cbor2.dumps({"req_id": 1, "root": "r"}), fam.list_request(1, "r")),
    ("list nulls and sort case", fam.BROWSE_LIST_REQUEST,
     cbor2.dumps({"req_id": 1, "root": "r", "path": None, "limit": None, "sort": "Name", "desc": None}),
     fam.list_request(1, "r", sort="unknown")),
    ("search defaults", fam.BROWSE_SEARCH_REQUEST, cbor2.dumps({"req_id": 1, "query": "q", "root": None}),
     fam.search_request(1, "q")),
    ("fetch zip false", fam.BROWSE_FETCH_REQUEST, cbor2.dumps({"req_id": 1, "root": "r", "paths": [], "zip": False}),
     fam.fetch_request(1, "r", [])),
    ("entry kind and nulls", fam.BROWSE_LISTING_PAGE,
     cbor2.dumps(fam.listing_page(1, "r", "", 0, 1, False, [{"name": "l", "kind": "link", "size": None,
                                                              "thumb": None, "dir": None}])),
     fam.listing_page(1, "r", "", 0, 1, False, [fam.entry("l", "other")])),
    ("root hidden absent", fam.BROWSE_ROOTS_REPLY, cbor2.dumps({"req_id": 1, "roots": [{"id": "r", "name": "R"}]}),
     {"req_id": 1, "roots": [fam.root("r", "R")]}),
    ("browse code catch-all", fam.BROWSE_ERROR, cbor2.dumps(fam.browse_error(1, "gone", None)),
     fam.browse_error(1, "unknown")),
]


@pytest.mark.parametrize("name,frame_type,payload,canonical", LENIENT_2, ids=[c[0] for c in LENIENT_2])
def test_pc_reads_other_forms_2(codec, name, frame_type, payload, canonical):
    assert codec.decode(frame_type, 1, payload) == ("MSG", frame_type, 1, cbor2.dumps(canonical))


def test_unrecognised_item_kind(codec):
    body = cbor2.dumps(fam.backup_batch(1, 0, [item(kind="panorama")]))
    out = codec.decode(fam.BACKUP_BATCH, 1, body)
    assert out[0] == "MSG"
    assert cbor2.loads(out[3])["items"][0]["kind"] is None


def batch_of(*items):
    return cbor2.dumps(fam.backup_batch(1, 0, list(items)))


REFUSED_2 = [
    ("open without flag", fam.OPEN_REQUEST, 0, cbor2.dumps({"req_id": 1}), "missing CBOR flag"),
    ("open result without code", fam.OPEN_RESULT, 1, cbor2.dumps({"req_id": 1}), "cbor: ..."),
    ("clip without flag", fam.CLIP_DATA, 0, b"\xff", "missing CBOR flag"),
    ("clip inline over", fam.CLIP_DATA, 1,
     cbor2.dumps(fam.clip_data(1, "text", "text/plain", 1044481, b"a" * 1044481)), "clip inline size"),
    ("clip size off by one", fam.CLIP_DATA, 1, cbor2.dumps(fam.clip_data(1, "text", "text/plain", 3, b"ab")),
     "clip inline size"),
    ("clip text blob", fam.CLIP_DATA, 1, cbor2.dumps(fam.clip_data(1, "text", "text/plain", 5, None, FID)),
     "clip blob"),
    ("clip blob of 15", fam.CLIP_DATA, 1, cbor2.dumps(fam.clip_data(1, "image", "image/png", 5, None, FID[:15])),
     "clip blob"),
    ("clip blob too large", fam.CLIP_DATA, 1,
     cbor2.dumps(fam.clip_data(1, "image", "image/png", 33554433, None, FID)), "clip blob"),
    ("clip both", fam.CLIP_DATA, 1, cbor2.dumps(fam.clip_data(1, "image", "image/png", 1, b"a", FID)),
     "clip data xor blob_id"),
    ("clip neither", fam.CLIP_DATA, 1, cbor2.dumps(fam.clip_data(1, "text", "text/plain", 0)),
     "clip data xor blob_id"),
    ("clip mime 128 first", fam.CLIP_DATA, 1, cbor2.dumps(fam.clip_data(1, "image", "m" * 128, 1, b"a", FID)),
     "clip mime"),
    ("clip not utf-8", fam.CLIP_DATA, 1, cbor2.dumps(fam.clip_data(1, "text", "text/plain", 2, b"\xc3\x28")),
     "clip text not utf-8"),
    ("clip kind file", fam.CLIP_DATA, 1, cbor2.dumps(fam.clip_data(1, "file", "text/plain", 1, b"a")), "cbor: ..."),
    ("edit name with slash", fam.EDIT_OPEN, 1, cbor2.dumps(fam.edit_open(SID, FID, "notes/a.txt", 1, SHA)),
     "edit name must be one component"),
    ("edit name reserved", fam.EDIT_OPEN, 1, cbor2.dumps(fam.edit_open(SID, FID, "aux.txt", 1, SHA)),
     "reserved device name"),
    ("edit size", fam.EDIT_OPEN, 1, cbor2.dumps(fam.edit_open(SID, FID, "a", 2**63, SHA)), "edit size"),
    ("edit mime", fam.EDIT_OPEN, 1, cbor2.dumps(fam.edit_open(SID, FID, "a", 1, SHA, "m" * 128)), "mime too long"),
    ("edit app", fam.EDIT_OPENED, 1, cbor2.dumps(fam.edit_opened(SID, "a", "x" * 129)), "app too long"),
    ("edit opened name", fam.EDIT_OPENED, 1, cbor2.dumps(fam.edit_opened(SID, "n" * 256)), "name too long"),
    ("edit version 0", fam.EDIT_UPDATE, 1, cbor2.dumps(fam.edit_update(SID, 0, FID, 1, SHA, H2)),
     "edit update size/version"),
    ("edit detail", fam.EDIT_ERROR, 1, cbor2.dumps(fam.edit_error(SID, "io", "d" * 257)), "detail too long"),
    ("edit 257 sessions", fam.EDIT_SESSIONS, 1, cbor2.dumps({"sessions": [SID] * 257}), "too many edit sessions"),
    ("edit session id 17", fam.EDIT_CLOSE, 1, cbor2.dumps({"session_id": SID + b"x", "reason": "stopped"}),
     "cbor: ..."),
    ("edit result without blake3", fam.EDIT_RESULT, 1,
     cbor2.dumps({"session_id": SID, "version": 1, "outcome": "applied"}), "cbor: ..."),
    ("backup phone_id empty", fam.BACKUP_START, 1, cbor2.dumps(fam.backup_start(1, "", "n", 0, 0)), "empty phone_id"),
    ("backup phone_id 65", fam.BACKUP_START, 1, cbor2.dumps(fam.backup_start(1, "p" * 65, "n", 0, 0)),
     "phone_id too long"),
    ("backup phone_name 64", fam.BACKUP_START, 1, cbor2.dumps(fam.backup_start(1, "p", "n" * 64, 0, 0)),
     "phone_name too long"),
    ("backup 257 items", fam.BACKUP_BATCH, 1, batch_of(*[item()] * 257), "too many backup items"),
    ("backup name 256", fam.BACKUP_BATCH, 1, batch_of(item("n" * 256)), "bad backup item name"),
    ("backup name NUL", fam.BACKUP_BATCH, 1, batch_of(item("a\x00b")), "bad backup item name"),
    ("backup size first", fam.BACKUP_BATCH, 1, batch_of(item("a", 2**63), item("")), "backup item size"),
    ("backup tz_min 2^31", fam.BACKUP_BATCH, 1, batch_of(item("a", tz_min=2**31)), "cbor: ..."),
    ("backup kind missing", fam.BACKUP_BATCH, 1,
     cbor2.dumps(fam.backup_batch(1, 0, [{"fp": FP, "file_id": FID, "name": "a", "size": 1, "created_ms": 0}])),
     "cbor: ..."),
    ("backup batch not a map", fam.BACKUP_BATCH, 1, cbor2.dumps([1]), "cbor: ..."),
    ("backup done without complete", fam.BACKUP_DONE, 1,
     cbor2.dumps({"run_id": 1, "sent": 0, "failed": 0}), "cbor: ..."),
    ("browse without flag", fam.BROWSE_FETCH_ACCEPTED, 0, cbor2.dumps({"req_id": 1}), "missing CBOR flag"),
    ("browse 65 roots", fam.BROWSE_ROOTS_REPLY, 1, cbor2.dumps({"req_id": 1, "roots": [fam.root("r", "R")] * 65}),
     "browse roots"),
    ("browse root id dot", fam.BROWSE_ROOTS_REPLY, 1, cbor2.dumps({"req_id": 1, "roots": [fam.root("a.b", "R")]}),
     "browse roots"),
    ("browse root name 256", fam.BROWSE_ROOTS_REPLY, 1,
     cbor2.dumps({"req_id": 1, "roots": [fam.root("r", "n" * 256)]}), "browse roots"),
    ("browse 501 entries", fam.BROWSE_LISTING_PAGE, 1,
     cbor2.dumps(fam.listing_page(1, "r", "", 0, 501, False, [fam.entry("a", "file")] * 501)), "browse entries"),
    ("browse thumb 24577", fam.BROWSE_LISTING_PAGE, 1,
     cbor2.dumps(fam.listing_page(1, "r", "", 0, 1, False, [fam.entry("a", "file", thumb=bytes(24577))])),
     "browse entries"),
    ("browse req_id twice", fam.BROWSE_ROOTS_REQUEST, 1, b"\xa2" + cbor2.dumps("req_id") + b"\x01"
     + cbor2.dumps("req_id") + b"\x02", "cbor: ..."),
]


@pytest.mark.parametrize("name,frame_type,flags,payload,text", REFUSED_2, ids=[c[0] for c in REFUSED_2])
def test_refusals_2(codec, name, frame_type, flags, payload, text):
    test_refusals(codec, name, frame_type, flags, payload, text)


def test_backup_need_refusals(codec):
    cases = [([5, 5], "need indices must ascend and be < 256"), ([6, 2], "need indices must ascend and be < 256"),
             ([256], "need indices must ascend and be < 256"), (list(range(256)) + [1], "too many needed items")]
    for need, text in cases:
        body = cbor2.dumps(fam.backup_need(1, 0, need, 0))
        assert codec.decode(fam.BACKUP_NEED, 1, body, "pc") == ("MALFORMED", 101, text), need
    body = cbor2.dumps(fam.backup_need(1, 0, [1], 0, "r" * 256))
    assert codec.decode(fam.BACKUP_NEED, 1, body, "pc") == ("MALFORMED", 101, "reason too long")
    body = cbor2.dumps(fam.backup_start_reply(1, True, 0, 0, folder="f" * 1025))
    assert codec.decode(fam.BACKUP_START, 1, body, "pc") == ("MALFORMED", 101, "folder too long")
