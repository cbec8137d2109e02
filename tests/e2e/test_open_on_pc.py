"""A paired phone asks the real host to open links and files on the PC; the
answers come back on the session and the user sees each decision."""
import os
import time

import pytest

from conftest import build_dir
from phone import frames
from phone.file_send import FileSender, OutgoingFile
from phone.session_host import SessionHost
from test_browse import event, paired_phone

OPEN_REQUEST, OPEN_RESULT = 0xCC, 0xCD


@pytest.fixture
def host(tmp_path):
    h = SessionHost(os.path.join(build_dir(), "tests", "incoming_host"), tmp_path / "data")
    yield h
    h.close()


def answer(client, req_id):
    while True:
        f = client.read()
        if f.type == OPEN_RESULT:
            body = f.body()
            assert body["req_id"] == req_id
            return body["code"]


def ask(client, req_id, **body):
    client.send(frames.cbor_frame(OPEN_REQUEST, {"req_id": req_id, **body}))


def test_links_are_asked_refused_and_limited(host):
    client = paired_phone(host)
    ask(client, 1, url="https://example.org/page")
    assert answer(client, 1) == "asked"
    notice = event(host, "open_request")
    assert notice["kind"] == "url" and notice["target"] == "https://example.org/page"
    assert notice["result"] == "asked" and notice["via"] == "session" and notice["peer"] == "Test phone"

    ask(client, 2, url="ftp://files.example.org/secret/plan.txt")
    assert answer(client, 2) == "scheme"
    assert event(host, "open_request")["target"] == "ftp:"  # the refused link itself is never shown

    ask(client, 3, url="https://example.org", name="a.pdf")
    assert answer(client, 3) == "invalid"
    ask(client, 4, url="https://example.org/4")
    assert answer(client, 4) == "asked"
    ask(client, 5, url="https://example.org/5")
    assert answer(client, 5) == "asked"
    ask(client, 6, url="https://example.org/6")  # the sixth within ten seconds
    assert answer(client, 6) == "busy"

    # The user opens the first one; the Linux shell opens nothing and says so.
    host.command(f"open_pending {notice['id']}")
    assert "error" in host.answer()
    host.command(f"open_pending {notice['id']}")
    assert host.answer() == {"error": "this notice is no longer open"}
    client.close()


def test_automatic_opening_reaches_the_shell_for_links_only(host):
    client = paired_phone(host)
    host.command("auto_open on")
    assert host.answer() == {"auto_open": True}  # set before the phone asks, not racing it
    ask(client, 1, url="https://example.org/auto")
    assert answer(client, 1) == "failed"  # the stand-in shell has no application
    assert event(host, "open_request")["result"] == "failed"

    # A file is always asked, and one that arrives under a dangerous name is blocked.
    for req_id, name, sent_as, expected in ((2, "report.pdf", "report.pdf", "asked"),
                                            (3, "report.pdf", "report.pdf.exe", "blocked")):
        f = OutgoingFile(sent_as, os.urandom(1000))
        ask(client, req_id, file_id=f.file_id, name=name)
        sender = FileSender(client)
        sender.offer([f])
        for kind, body in sender.answers([f]):
            assert kind == "accept", body
        sender.send_range(f, 0)
        sender.file_end(f)
        # The answer to the open request is made on a thread of its own once the
        # file is in: it may pass the file's FileDone. Both come before the next Offer.
        got, done = None, None
        while got is None or done is None:
            frame = client.read()
            if frame.type == OPEN_RESULT:
                got = frame.body()
            elif frame.type == frames.FILE_DONE:
                done = frame.body()
        assert got == {"req_id": req_id, "code": expected}
        assert done["file_id"] == f.file_id and done["code"] == 0, done
        notice = event(host, "open_request")
        assert notice["kind"] == "file" and notice["result"] == expected
        assert notice["target"].endswith(sent_as)
    client.close()
