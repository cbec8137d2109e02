"""Problem reports of the real program, read with python's zipfile and
unzip: a phone pairs by PIN, calls the HTTPS server with its token and the
PC sends it a file from the home folder; afterwards no log line holds the
PIN, the token or a key, and the report holds none of them, nor the phone's
name, the file's name or path, or an address."""
import base64
import datetime
import json
import re
import subprocess
import time
import zipfile

from phone import https_client, noise, pairing
from program import PHONE_NAME, opened_pairing, pair_by_pin

HTTP_TOKEN_LABEL = b"velkrin http token v1"


def b64(data):
    return base64.b64encode(data).decode()


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def test_report_of_a_run_holds_no_secret_and_no_personal_data(program, tmp_path):
    m = program.wait_listening()
    session_port, https_port = int(m.group(1)), int(m.group(2))

    offer = opened_pairing(program)
    pin = offer["pin"]
    assert re.fullmatch(r"\d{6}", pin), offer
    keys = noise.new_keypair()
    client, pc_record = pair_by_pin(session_port, keys, pin)
    token = pairing.hkdf(b"", client.handshake_hash, HTTP_TOKEN_LABEL)
    program.wait(lambda: program.invoke("peers"))

    # The HTTPS server with the phone's token.
    pin_text = "sha256//" + b64(bytes(pc_record["http_spki_sha256"]))
    conn = https_client.Conn(https_port, pin_text)
    conn.request("GET", "/v1/hello", {"Authorization": "Velkrin " + b64url(token)})
    assert conn.read_response().status == 200
    conn.close()

    # A file from the home folder, handed over by a later start.
    secret_file = tmp_path / "run" / "home" / "Documents" / "secret-plan.pdf"
    secret_file.parent.mkdir(parents=True)
    secret_file.write_bytes(b"%PDF-1.4 plan")
    program.later_start(str(secret_file))
    # The phone is offered the file (it never answers; the delivery waits).
    deadline = time.monotonic() + 20
    while True:
        assert time.monotonic() < deadline, "no file offer reached the phone"
        f = client.read()
        if b"secret-plan.pdf" in f.payload:
            break

    report = program.invoke("report_problem")
    assert report.startswith(str(tmp_path / "run" / "data" / "app.velkrin.companion" / "reports" / "Velkrin-report-"))
    client.close()

    # The archive as two independent readers see it.
    assert subprocess.run(["unzip", "-t", report], capture_output=True).returncode == 0
    year = datetime.datetime.now(datetime.timezone.utc).year
    with zipfile.ZipFile(report) as z:
        assert z.testzip() is None
        infos = z.infolist()
        names = [i.filename for i in infos]
        assert names[0] == "summary.txt"
        assert all(n.startswith("logs/velkrin.log.") and n.endswith(".txt") for n in names[1:]), names
        assert len(names) >= 2
        for i in infos:
            assert i.flag_bits & 0x0800 and i.compress_type == zipfile.ZIP_STORED
            assert i.date_time[0] in (year, year - 1)  # a run across New Year's Eve
        summary = z.read("summary.txt").decode()
        texts = [z.read(n).decode() for n in names[1:]]
    assert "\nPaired iPhones: 1\nConnected now: " in summary
    assert summary.startswith("Velkrin for Windows problem report\n\nApp version: 1.0.0\nCore version: 0.2.6\n\n")

    link = json.loads(base64.urlsafe_b64decode(offer["qr"].split("?p=", 1)[1] + "=="))
    secrets = {
        "pin": pin, "pairing link": offer["qr"], "link secret": link["secret"],
        "token hex": token.hex(), "token base64": b64(token), "token base64url": b64url(token),
        "phone key hex": keys.private.data.hex(), "phone key base64": b64(keys.private.data),
        "phone key base64url": b64url(keys.private.data),
    }
    log = program.log_text()
    assert "Paired" in log or "paired" in log, log
    for what, value in secrets.items():
        assert value not in log, f"{what} in the log"
    personal = dict(secrets)
    personal.update({"phone name": PHONE_NAME, "file name": "secret-plan", "home": str(tmp_path),
                     "address": "127.0.0.1", "PC key": link["pubkey"],
                     "PC key hex": base64.urlsafe_b64decode(link["pubkey"] + "==").hex()})
    report_text = summary + "".join(texts)
    for what, value in personal.items():
        assert value not in report_text, f"{what} in the report"
    # The redaction left its marks: addresses and keyed values were there.
    assert "<ip>" in report_text or "<redacted>" in report_text


REPORT_LOG_BUDGET = 8 * 1024 * 1024


def test_a_log_larger_than_the_budget_comes_out_cut_and_redacted(program):
    """A 12 MiB log (the newest by name): the report keeps its last 8 MiB of
    redacted text, ending with the file's last line; no address or name of it
    is left, and every whole line is the redacted form of a line of the file."""
    program.wait_listening()
    big = program.logs_dir() / "velkrin.log.9999-12-31"
    lines = []
    size = 0
    k = 0
    while size < 12 * 1024 * 1024:
        line = f'line {k} peer at 10.1.{k % 250}.{k // 250 % 250} name="Ann{k}" ok\r\n'
        lines.append(line)
        size += len(line)
        k += 1
    big.write_text("".join(lines), newline="")
    last = k - 1

    report = program.invoke("report_problem")
    assert subprocess.run(["unzip", "-t", report], capture_output=True).returncode == 0
    with zipfile.ZipFile(report) as z:
        names = [i.filename for i in z.infolist()]
        assert names[1] == "logs/velkrin.log.9999-12-31.txt", names
        kept = z.read(names[1]).decode()
        # The budget is shared: the program's own log gets what is left.
        rest = sum(len(z.read(n)) for n in names[2:])
    assert len(kept.encode()) == REPORT_LOG_BUDGET
    assert rest == 0
    assert "\r" not in kept and "10.1." not in kept and "Ann" not in kept
    cut, *whole = kept.split("\n")
    numbers = []
    for text in whole:
        m = re.fullmatch(r'line (\d+) peer at <ip> name="<redacted>" ok', text)
        assert m, text
        numbers.append(int(m.group(1)))
    assert numbers == list(range(numbers[0], last + 1))
    # The cut line is the end of the line before the first whole one.
    assert f'line {numbers[0] - 1} peer at <ip> name="<redacted>" ok'.endswith(cut)
