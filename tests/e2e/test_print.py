"""Printing from the phone on the PC's printers, the test phone against the
real program and a private CUPS server: the printers come from CUPS, jobs
land as PDFs from cups-pdf and are read back with pdfinfo, pdftotext and
pdftoppm; the job's options are read back from CUPS with ipptool
(Get-Job-Attributes)."""
import io
import os
import shutil
import subprocess
import tempfile

import pytest
from PIL import Image

from cups_rig import CupsRig
from phone import families as fam
from phone import frames, session
from phone.file_send import FileSender, OutgoingFile
from program import PHONE_NAME, opened_pairing, pair_by_pin

CAP_PRINT = 0x200


@pytest.fixture(scope="module")
def cups():
    # Not under pytest's folders: those are private to root, and cupsd runs
    # its filters as lp.
    root = tempfile.mkdtemp(prefix="vk-cups-")
    rig, why = CupsRig.start(root)
    if rig is None:
        shutil.rmtree(root, ignore_errors=True)
        pytest.skip(f"no private CUPS server: {why}")
    try:
        rig.add_queue("Office", duplex=True, default=True)
        rig.add_queue("Lobby", duplex=False)
        yield rig
    finally:
        rig.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def program(programs, cups, monkeypatch, request):
    # The program reaches the rig's cupsd, and no other, through CUPS_SERVER.
    monkeypatch.setenv("CUPS_SERVER", str(cups.socket))
    p = programs()
    yield p
    if getattr(request.node, "wire_failed", False):
        # What the program logged, for a failure seen only on a busy machine.
        print("program log (tail):\n" + p.log_text()[-6000:])


class PrintPhone:
    def __init__(self, program, hello_name=PHONE_NAME):
        m = program.wait_listening()
        port = int(m.group(1))
        from phone import noise
        keys = noise.new_keypair()
        pairing_client, _ = pair_by_pin(port, keys, opened_pairing(program)["pin"])
        program.wait(lambda: program.invoke("peers"))
        pairing_client.close()
        self.client = session.SessionClient(port, keys).handshake_xx(
            session.RECONNECT_XX, hello_payload=session.hello(name=hello_name, caps=CAP_PRINT))
        assert self.client.pc_hello["caps"] & CAP_PRINT, "the PC offers printing"
        self.statuses = []

    def read_print(self, timeout=60):
        """The next print-family frame (type, body); statuses are also kept."""
        self.client.sock.settimeout(timeout)
        while True:
            f = self.client.read()
            if fam.PRINTERS_REQUEST <= f.type <= fam.PRINT_STATUS:
                body = f.body()
                if f.type == fam.PRINT_STATUS:
                    self.statuses.append(body)
                return f.type, body

    def printers(self, req_id=1):
        self.client.send(frames.cbor_frame(fam.PRINTERS_REQUEST, {"req_id": req_id}))
        t, body = self.read_print()
        assert t == fam.PRINTER_LIST and body["req_id"] == req_id, body
        return body

    def print_file(self, job_id, name, mime, content, wrong_chunk=None, **options):
        """Sends the job and its file (with a chunk whose hash does not match
        when wrong_chunk is given); gives every status up to the final one."""
        f = OutgoingFile(name, content, mime=mime)
        self.client.send(frames.cbor_frame(fam.PRINT_JOB, fam.print_job(
            job_id, f.file_id, name, mime, len(content), fam.print_options(**options))))
        t, queued = self.read_print()
        assert t == fam.PRINT_STATUS and queued["state"] == "queued" and queued["job_id"] == job_id, queued
        sender = FileSender(self.client)
        sender.offer([f])
        accept = None
        while accept is None:
            frame = self.client.read()
            if frame.type == frames.ACCEPT:
                accept = frame.body()
            else:
                assert frame.type != frames.REJECT, frame.body()
        if wrong_chunk is None:
            sender.send_file(f, accept)
        else:
            sender.send_range(f, 0, wrong_chunk=wrong_chunk)
        got = [queued]
        while True:
            frame = self.client.read()
            if frame.type == fam.PRINT_STATUS:
                body = frame.body()
                assert body["job_id"] == job_id, body
                got.append(body)
                if body["state"] in ("done", "error"):
                    return got

    def close(self):
        self.client.close()


def states(statuses):
    return [(s["state"], s.get("pages_done"), s.get("pages_total")) for s in statuses]


def three_page_pdf(tmp_path):
    """Pages filled with red, green and blue (ghostscript's pdfwrite)."""
    ps = tmp_path / "three.ps"
    pages = "".join(f"%%Page: {i + 1} {i + 1}\n{c} setrgbcolor 0 0 595 842 rectfill showpage\n"
                    for i, c in enumerate(["1 0 0", "0 1 0", "0 0 1"]))
    ps.write_text("%!PS-Adobe-3.0\n%%Pages: 3\n<< /PageSize [595 842] >> setpagedevice\n" + pages + "%%EOF\n")
    pdf = tmp_path / "three.pdf"
    subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite", f"-sOutputFile={pdf}",
                    str(ps)], check=True, capture_output=True, timeout=60)
    return pdf.read_bytes()


def pdfinfo(path):
    out = subprocess.run(["pdfinfo", "-f", "1", "-l", "99", str(path)], capture_output=True, text=True,
                         check=True).stdout
    info = {}
    for line in out.splitlines():
        k, _, v = line.partition(":")
        info[k.strip()] = v.strip()
    return info


def page_sizes(info):
    """(width, height) in points, rounded, of every page pdfinfo listed, rotation applied."""
    sizes = []
    n = int(info["Pages"])
    for i in range(1, n + 1):
        w, _, h = info[f"Page {i:4d} size"].split(" pts")[0].partition(" x ")
        w, h = round(float(w)), round(float(h))
        if int(info.get(f"Page {i:4d} rot", "0")) % 180 == 90:
            w, h = h, w
        sizes.append((w, h))
    return sizes


def rendered_pages(path):
    """Each page drawn by pdftoppm at 10 dpi, as RGB pictures."""
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["pdftoppm", "-r", "10", "-png", str(path), f"{d}/page"], capture_output=True, check=True)
        pages = []
        for name in sorted(os.listdir(d)):
            with Image.open(os.path.join(d, name)) as img:
                pages.append(img.convert("RGB"))
        return pages


def page_colours(path):
    """The average colour of each page."""
    return [img.resize((1, 1), Image.BOX).getpixel((0, 0)) for img in rendered_pages(path)]


def red_box(img):
    """Width and height of the part of the page that is red."""
    px = img.load()
    xs, ys = [], []
    for y in range(img.height):
        for x in range(img.width):
            r, g, b = px[x, y]
            if r > 150 and g < 100 and b < 100:
                xs.append(x)
                ys.append(y)
    return (max(xs) - min(xs) + 1, max(ys) - min(ys) + 1) if xs else (0, 0)


def newest_job(cups, queue):
    return cups.jobs(queue)[-1]


def test_printers_come_from_cups_default_first(program, cups):
    phone = PrintPhone(program)
    reply = phone.printers()
    assert "error" not in reply or reply["error"] is None, reply
    names = [p["name"] for p in reply["printers"]]
    assert names[0] == "Office" and "Lobby" in names, names
    office, lobby = reply["printers"][0], reply["printers"][names.index("Lobby")]
    assert office["default"] is True and lobby["default"] is False
    assert office["duplex"] is True and lobby["duplex"] is False
    assert office["color"] is True
    # The queue's default paper comes first.
    assert office["papers"][0] == "A4" and "Letter" in office["papers"], office["papers"]
    assert office.get("status") is None
    phone.close()


def test_a_pdf_prints_the_chosen_pages_with_copies_and_sides(program, cups, tmp_path):
    phone = PrintPhone(program)
    before = cups.outputs("Office")
    got = phone.print_file(11, "three.pdf", "application/pdf", three_page_pdf(tmp_path), printer="Office",
                           copies=2, pages="2-9", duplex="long_edge", paper="A4", color=True)
    assert states(got) == [("queued", None, None), ("printing", None, None), ("printing", 1, 2),
                           ("printing", 2, 2), ("done", 2, 2)], got
    out = cups.wait_new_output("Office", before)
    info = pdfinfo(out)
    # The program hands CUPS one copy and the job's copies; cups-pdf's filters
    # then make the copies, collated: pages 2 and 3 (green, blue) twice.
    assert page_sizes(info) == [(595, 842)] * 4, info
    colours = page_colours(out)
    assert len(colours) == 4, colours
    for green, blue in (colours[0:2], colours[2:4]):
        assert green[1] > 200 and green[0] < 60 and green[2] < 60, colours
        assert blue[2] > 200 and blue[0] < 60 and blue[1] < 60, colours
    attrs = cups.job_attributes("Office", newest_job(cups, "Office"))
    assert attrs.get("copies") == "2", attrs
    assert attrs.get("sides") == "two-sided-long-edge", attrs
    assert attrs.get("print-color-mode") == "color", attrs
    # The print list of the main window.
    jobs = program.invoke("print_jobs")
    assert [(j["job_id"], j["name"], j["printer"], j["copies"], j["state"], j["pages_done"], j["pages_total"])
            for j in jobs] == [(11, "three.pdf", "Office", 2, "done", 2, 2)], jobs
    assert list(jobs[0]) == ["job_id", "peer_id", "peer", "name", "printer", "copies", "state", "reason", "detail",
                             "pages_done", "pages_total"]
    assert jobs[0]["peer"] == PHONE_NAME
    # Nothing is left in the spool folder.
    spool = program.root / "data" / "app.velkrin.companion" / "print-spool"
    assert not spool.exists() or not any(spool.iterdir())
    phone.close()


def test_a_text_file_prints_its_lines(program, cups):
    phone = PrintPhone(program)
    before = cups.outputs("Office")
    lines = ["Shopping list", "", "\tmilk and bread", "caf\u00e9 au lait"]
    got = phone.print_file(12, "list.txt", "text/plain", "\n".join(lines).encode(), printer="Office")
    assert got[-1]["state"] == "done" and (got[-1]["pages_done"], got[-1]["pages_total"]) == (1, 1), got
    out = cups.wait_new_output("Office", before)
    text = subprocess.run(["pdftotext", "-layout", str(out), "-"], capture_output=True, text=True,
                          check=True).stdout
    got_lines = [line.rstrip() for line in text.splitlines()]
    got_lines = [line for line in got_lines if line.strip()]
    # A tab is four blanks; the empty line is drawn as nothing.
    assert [line.strip() for line in got_lines[:3]] == ["Shopping list", "milk and bread", "caf\u00e9 au lait"], text
    assert page_sizes(pdfinfo(out)) == [(595, 842)]
    phone.close()


def test_a_wide_picture_prints_in_landscape(program, cups, tmp_path):
    phone = PrintPhone(program)
    before = cups.outputs("Office")
    buf = io.BytesIO()
    Image.new("RGB", (2000, 1000), (200, 30, 30)).save(buf, "PNG")
    got = phone.print_file(13, "wide.png", "image/png", buf.getvalue(), printer="Office")
    assert states(got)[-1] == ("done", 1, 1), got
    out = cups.wait_new_output("Office", before)
    # The page is drawn in landscape and CUPS turns it onto the portrait A4
    # sheet: the 2:1 picture, fitted to the 842 x 595 page (842 x 421), runs
    # along the sheet's long side and fills its length; printed in portrait
    # it would fill the width and a third of the length.
    assert page_sizes(pdfinfo(out)) == [(595, 842)]
    [page] = rendered_pages(out)
    w, h = red_box(page)
    assert h > 0.95 * page.height and 0.65 * page.width < w < 0.77 * page.width, (w, h, page.size)
    phone.close()


def test_refusals_end_with_the_reason(program, cups, tmp_path):
    phone = PrintPhone(program)
    pdf = three_page_pdf(tmp_path)
    cases = [
        ("no such printer", "a.pdf", "application/pdf", pdf, {"printer": "Nowhere"}, "no_printer",
         "Nowhere isn't installed on the PC any more."),
        ("two sides on a one-sided printer", "a.pdf", "application/pdf", pdf,
         {"printer": "Lobby", "duplex": "long_edge"}, "bad_options", None),
        ("pages beyond the document", "a.pdf", "application/pdf", pdf, {"printer": "Office", "pages": "5-9"},
         "bad_options", "The document has 3 pages."),
        ("an svg picture", "logo.svg", "image/svg+xml", b"<svg/>", {"printer": "Office"}, "unsupported_file",
         "This kind of file can't be printed from the PC."),
        ("not a PDF", "fake.pdf", "application/pdf", b"%PDF-1.4 nothing", {"printer": "Office"},
         "unsupported_file", None),
        ("a paper the printer lacks", "a.pdf", "application/pdf", pdf, {"printer": "Office", "paper": "Quarto-X"},
         "bad_options", None),
    ]
    jobs_before = len(cups.jobs("Office", "all")) + len(cups.jobs("Lobby", "all"))
    for i, (name, file_name, mime, content, options, reason, detail) in enumerate(cases):
        got = phone.print_file(100 + i, file_name, mime, content, **options)
        assert got[-1]["state"] == "error" and got[-1]["reason"] == reason, (name, got)
        if detail:
            assert got[-1]["detail"] == detail, (name, got)
    # Nothing reached CUPS.
    assert len(cups.jobs("Office", "all")) + len(cups.jobs("Lobby", "all")) == jobs_before
    phone.close()


def test_the_history_names_the_phone_as_paired_whatever_its_hello_says(program, cups, tmp_path):
    phone = PrintPhone(program, hello_name="Not the paired name")
    got = phone.print_file(150, "a.pdf", "application/pdf", three_page_pdf(tmp_path), printer="Nowhere")
    assert got[-1]["reason"] == "no_printer", got
    job = next(j for j in program.invoke("print_jobs") if j["job_id"] == 150)
    assert job["peer"] == PHONE_NAME, job
    phone.close()


def test_a_document_that_does_not_arrive_ends_the_job_with_file_failed(program, cups):
    phone = PrintPhone(program)
    jobs_before = len(cups.jobs("Office", "all"))
    got = phone.print_file(200, "notes.txt", "text/plain", b"line\n" * 10, wrong_chunk=0, printer="Office")
    assert [s["state"] for s in got] == ["queued", "error"], got
    assert got[-1]["reason"] == "file_failed", got
    assert got[-1]["detail"] == "The file didn't arrive (ChunkHashMismatch).", got
    job = program.wait(lambda: next((j for j in program.invoke("print_jobs")
                                     if j["job_id"] == 200 and j["state"] == "error"), None))
    assert job["reason"] == "file_failed", job
    assert len(cups.jobs("Office", "all")) == jobs_before
    phone.close()


def test_a_paused_printer_shows_paused_and_takes_the_job(program, cups, tmp_path):
    cups.lp(["cupsdisable", "Lobby"])
    try:
        phone = PrintPhone(program)
        reply = phone.printers()
        lobby = next(p for p in reply["printers"] if p["name"] == "Lobby")
        assert lobby.get("status") == "Paused", lobby
        held_before = cups.jobs("Lobby", "not-completed")
        got = phone.print_file(14, "note.txt", "text/plain", b"for later", printer="Lobby")
        assert got[-1]["state"] == "done", got
        held = cups.jobs("Lobby", "not-completed")
        assert len(held) == len(held_before) + 1, held
        attrs = cups.job_attributes("Lobby", held[-1])
        assert attrs.get("job-state") in ("pending", "pending-held", "processing-stopped"), attrs
        phone.close()
    finally:
        cups.lp(["cupsenable", "Lobby"])
