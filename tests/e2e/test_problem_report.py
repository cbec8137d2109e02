"""Problem reports of the real program, read with python's zipfile and
unzip: a phone pairs by PIN, calls the HTTPS server with its token and the
PC sends it a file from the home folder; afterwards no log line holds the
PIN, the token or a key, and the report holds none of them, nor the phone's
name, the file's name or path, or an address."""
import base64
import datetime
import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import zipfile

import pytest

from conftest import build_dir
from phone import frames, https_client, noise, pairing, session
from phone.frames import FLAG_CBOR
from test_stream_media import settle

HTTP_TOKEN_LABEL = b"velkrin http token v1"
LAUNCH = re.compile(r'velkrin: window "main" is at (http://127\.0\.0\.1:(\d+)/__velkrin/launch\?token=[\w-]+)')
LISTENING = re.compile(r'velkrin host listening tcp="127\.0\.0\.1:(\d+)" http="127\.0\.0\.1:(\d+)"')
PHONE_NAME = "Annas iPhone 15"


class Program:
    """velkrin in private folders, its main window's commands reached the
    way its page reaches them."""

    def __init__(self, root, extra_env=None, command_prefix=(), binary=None):
        self.root = root
        for name in ("home", "config", "data", "tmp"):
            (root / name).mkdir(parents=True, exist_ok=True)
        self.runtime = tempfile.mkdtemp(prefix="vkrt-")
        self.env = {
            "PATH": os.environ.get("PATH", ""),
            "HOME": str(root / "home"),
            "XDG_CONFIG_HOME": str(root / "config"),
            "XDG_DATA_HOME": str(root / "data"),
            "XDG_RUNTIME_DIR": self.runtime,
            "TMPDIR": str(root / "tmp"),
            # Every line the program can write, to look for secrets in.
            "VELKRIN_LOG": "trace",
            "VELKRIN_TEST_LOOPBACK": "0",
            "VELKRIN_PORT": "0",
            "COMPUTERNAME": "E2E PC",
            "VELKRIN_SHELL_RECORD": "1",
        }
        # CUPS_SERVER: the print tests' private CUPS server.
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "CUPS_SERVER"):
            if k in os.environ:
                self.env[k] = os.environ[k]
        self.env.update(extra_env or {})
        self.binary = binary or os.path.join(build_dir(), "app", "velkrin")
        self.out = open(root / "stdout.txt", "w+")
        # command_prefix: a wrapper that execs the program (its pid stays the program's).
        self.proc = subprocess.Popen([*command_prefix, self.binary], env=self.env, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        launch = self.wait(lambda: LAUNCH.search(self.output()))
        self.port = int(launch.group(2))
        self.origin = f"http://127.0.0.1:{self.port}"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        target = launch.group(1)[len(self.origin):]
        conn.request("GET", target, headers={"Host": f"127.0.0.1:{self.port}"})
        r = conn.getresponse()
        r.read()
        assert r.status in (302, 303), r.status
        self.cookie = r.getheader("Set-Cookie").split(";", 1)[0]
        self.ticket = urllib.parse.unquote(r.getheader("Location").split("#vk=", 1)[1])
        conn.close()

    def output(self):
        self.out.flush()
        return (self.root / "stdout.txt").read_text(errors="replace")

    def logs_dir(self):
        return self.root / "data" / "app.velkrin.companion" / "logs"

    def log_text(self):
        return "".join(p.read_text(errors="replace") for p in sorted(self.logs_dir().glob("velkrin.log*")))

    def wait(self, found, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = found()
            if got:
                return got
            assert self.proc.poll() is None, f"velkrin ended:\n{self.output()}"
            time.sleep(0.05)
        raise AssertionError(f"timed out; output:\n{self.output()}\nlog:\n{self.log_text()}")

    def wait_listening(self):
        """The host's listening line, once the window's commands reach the host too."""
        found = self.wait(lambda: LISTENING.search(self.log_text()))
        # The host logs it as it starts listening; start-up hands it to the
        # commands a moment later, and until then they answer "still starting".
        self.wait(lambda: "ok" in self.invoke_answer("sync_notes"))
        return found

    def invoke(self, command, args=None):
        body = self.invoke_answer(command, args)
        assert "ok" in body, (command, body)
        return body["ok"]

    def invoke_answer(self, command, args=None):
        """The command's whole answer: {"ok": value} or {"error": text}."""
        # Failure bound only: a report over a large log takes a while in the
        # sanitised build (about 15 processor-seconds for 12 MiB), and on a
        # machine busy with other work it took more than two minutes.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=400)
        conn.request("POST", "/__velkrin/invoke", body=json.dumps(args or {}).encode(), headers={
            "Host": f"127.0.0.1:{self.port}", "Origin": self.origin, "Cookie": self.cookie,
            "Content-Type": "application/json", "x-velkrin-command": command, "x-velkrin-ticket": self.ticket})
        r = conn.getresponse()
        body = json.loads(r.read())
        conn.close()
        return body

    def later_start(self, *args):
        subprocess.run([self.binary, *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30)

    def close(self):
        self.proc.terminate()
        # Failure bound only: the quit waits for its steps and background tasks.
        self.proc.wait(timeout=60)
        self.out.close()
        shutil.rmtree(self.runtime, ignore_errors=True)


@pytest.fixture
def program(tmp_path):
    p = Program(tmp_path / "run")
    yield p
    p.close()


def pair_by_pin(port, keys, pin):
    client = session.SessionClient(port, keys).handshake_xx(session.PIN_PAIRING)
    cpace = pairing.CpaceInitiator(pin, client.handshake_hash)
    client.send(frames.cbor_frame(frames.PAIR_PAKE, {"y": cpace.share}))
    f = client.read()
    assert f.type == frames.PAIR_PAKE, f
    cpace.finish(f.body()["y"])
    client.send(frames.cbor_frame(frames.PAIR_CONFIRM, {"mac": cpace.tag_a()}))
    f = client.read()
    assert f.type == frames.PAIR_CONFIRM and f.body()["mac"] == cpace.expected_tag_b(), f
    f = client.read()
    assert f.type == frames.PAIR_RECORD, f
    pc_record = f.body()
    client.send(frames.cbor_frame(frames.PAIR_RECORD, {"name": PHONE_NAME, "role": 1, "http_port": None, "caps": 0}))
    return client, pc_record


def wait_pairing_stored(client):
    """Returns once the PC has stored the pairing: its session answers a Ping only
    after that. A phone that connects again sooner may be refused as unknown (the
    PC had not yet read its record), and would then talk into a closed session."""
    settle(client)


def opened_pairing(program):
    """open_pairing's answer, once the started host reaches the window's commands
    (the host listens a moment before they can reach it)."""
    return program.wait(lambda: program.invoke_answer("open_pairing").get("ok"))


def paired_to_program(program):
    """A phone paired by PIN with the running program: (session port, keys, its pairing client)."""
    m = program.wait_listening()
    port = int(m.group(1))
    keys = noise.new_keypair()
    client, _ = pair_by_pin(port, keys, opened_pairing(program)["pin"])
    program.wait(lambda: program.invoke("peers"))
    return port, keys, client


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
