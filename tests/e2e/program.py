"""The real program for the end-to-end tests (and the browser tests' scripted
phones): velkrin started in its loopback test mode (127.0.0.1 only, any
free ports, no discovery or mDNS) in folders of its own, what it printed
and logged so far, its main window's commands reached the way its page
reaches them, and a stop that asks it to quit and checks that it quit with
exit status 0. Every wait here is a bound for failure only: a busy machine
runs the sanitized program slowly."""
import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.parse

from conftest import build_dir
from phone import frames, noise, pairing, session
from test_stream_media import settle

# How long any one step may take before a test calls it failed.
PATIENCE = 120.0
LAUNCH = re.compile(r'velkrin: window "main" is at (http://127\.0\.0\.1:(\d+)/__velkrin/launch\?token=[\w-]+)')
LISTENING = re.compile(r'velkrin host listening tcp="127\.0\.0\.1:(\d+)" http="127\.0\.0\.1:(\d+)"')
PHONE_NAME = "Annas iPhone 15"
# What LeakSanitizer leaves out at the program's exit: system libraries' caches.
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan_suppressions.txt")
# The test build of the program that trusts the tests' update key (the program itself never does).
UPDATE_TEST_BUILD = ("tests", "velkrin_update_test")


def private_folders(root):
    """Home, configuration, data and temporary folders under root, and a
    runtime folder of its own: (environment naming them, runtime folder).
    The runtime folder is not under root: the single-instance guard's socket
    path must stay short. Whoever started the program removes it."""
    for name in ("home", "config", "data", "tmp"):
        (root / name).mkdir(parents=True, exist_ok=True)
    runtime = tempfile.mkdtemp(prefix="vkrt-")
    env = {
        "PATH": os.environ.get("PATH", ""),
        "HOME": str(root / "home"),
        "XDG_CONFIG_HOME": str(root / "config"),
        "XDG_DATA_HOME": str(root / "data"),
        "XDG_RUNTIME_DIR": runtime,
        "TMPDIR": str(root / "tmp"),
    }
    # CUPS_SERVER: the print tests' private CUPS server.
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "CUPS_SERVER"):
        if k in os.environ:
            env[k] = os.environ[k]
    return env, runtime


def known_phones(root, names):
    """Phones the program at root already trusts (its trusted.json, written
    before it starts): [(keys, device id)], one per name."""
    state = root / "config" / "app.velkrin.companion"
    state.mkdir(parents=True, exist_ok=True)
    phones, entries = [], []
    for name in names:
        keys = noise.new_keypair()
        entries.append({"device_id": pairing.device_id_text(pairing.device_id(keys.public.data)),
                        "static_pk": keys.public.data.hex(), "name": name, "role": 1,
                        "paired_at_ms": 1700000000000, "last_seen_ms": 1700000000000, "revoked": False})
        phones.append((keys, entries[-1]["device_id"]))
    (state / "trusted.json").write_text(json.dumps({"devices": entries}))
    return phones


class Program:
    """velkrin in private folders under root. Started as a user starts it,
    it prints its main window's address, which is followed the way the
    browser follows it (for the cookie and the ticket of the window's
    commands); started minimized (as at sign-in) it opens no window and
    prints none."""

    def __init__(self, root, extra_env=None, *, minimized=False, log="trace", loopback_port=0, binary=None,
                 command_prefix=()):
        self.root = root
        self.env, self.runtime = private_folders(root)
        self.env.update({
            "VELKRIN_LOG": log,
            # Loopback only: the session and HTTPS ports free, no discovery or mDNS.
            "VELKRIN_TEST_LOOPBACK": str(loopback_port),
            "VELKRIN_PORT": "0",
            # No browser window: the addresses are only printed.
            "VELKRIN_BROWSER": "",
            "COMPUTERNAME": "E2E PC",
            # Folders and files are never opened on the test machine.
            "VELKRIN_SHELL_RECORD": "1",
        })
        # Its exit status is checked: a leak of the sanitized program fails the test.
        self.env["LSAN_OPTIONS"] = ":".join(filter(None, [self.env.get("LSAN_OPTIONS"),
                                                          f"suppressions={LSAN_SUPPRESSIONS}"]))
        self.env.update(extra_env or {})
        self.binary = binary or os.path.join(build_dir(), "app", "velkrin")
        # A file of its own for every start: the next start in the same folders
        # leaves this one's output as it was.
        self.out = tempfile.NamedTemporaryFile("w+", dir=root, prefix="output-", suffix=".txt", delete=False)
        # command_prefix: a wrapper that execs the program (its pid stays the program's).
        self.proc = subprocess.Popen([*command_prefix, self.binary, *(["--minimized"] if minimized else [])],
                                     env=self.env, stdout=self.out, stderr=subprocess.STDOUT)
        self.stopped = False
        self.port = self.origin = self.cookie = self.ticket = None
        if not minimized:
            try:
                self._follow_launch()
            except BaseException:
                self.stop(check=False)
                raise

    def _follow_launch(self):
        launch = self.wait(lambda: LAUNCH.search(self.output()))
        self.port = int(launch.group(2))
        self.origin = f"http://127.0.0.1:{self.port}"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        target = launch.group(1)[len(self.origin):]
        conn.request("GET", target, headers={"Host": f"127.0.0.1:{self.port}"})
        r = conn.getresponse()
        r.read()
        assert r.status in (302, 303), r.status
        self.cookie = r.getheader("Set-Cookie").split(";", 1)[0]
        self.ticket = urllib.parse.unquote(r.getheader("Location").split("#vk=", 1)[1])
        conn.close()

    def output(self):
        """What the program printed so far (standard output and error)."""
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def logs_dir(self):
        return self.root / "data" / "app.velkrin.companion" / "logs"

    def log_text(self):
        return "".join(p.read_text(errors="replace") for p in sorted(self.logs_dir().glob("velkrin.log*")))

    def wait(self, found, timeout=PATIENCE):
        """found()'s first true answer, asked until the program ends or the time is up."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = found()
            if got:
                return got
            assert self.proc.poll() is None, f"velkrin ended:\n{self.output()}"
            time.sleep(0.05)
        raise AssertionError(f"timed out; output:\n{self.output()}\nlog:\n{self.log_text()}")

    def wait_log(self, pattern, timeout=PATIENCE):
        """The first match of pattern in the program's log, once it is there."""
        return self.wait(lambda: re.search(pattern, self.log_text()), timeout)

    def wait_listening(self):
        """The host's listening line, once the window's commands reach the host too."""
        found = self.wait_log(LISTENING)
        # The host logs it as it starts listening; start-up hands it to the
        # commands a moment later, and until then they answer "still starting".
        # (backup_state says so; sync_notes answers an empty list meanwhile.)
        self.wait(lambda: "ok" in self.invoke_answer("backup_state"))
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
        """A second start beside the running one, which hands its arguments over."""
        subprocess.run([self.binary, *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=PATIENCE)

    def stop(self, check=True):
        """Asks the program to quit (SIGTERM, as the system asks) and waits for
        it; with check, asserts that it quit with exit status 0. A program that
        ended already (a test quit it) is only checked."""
        if self.stopped:
            return
        self.stopped = True
        try:
            if self.proc.poll() is None:
                self.proc.terminate()
            try:
                # The quit waits for its steps and background tasks.
                status = self.proc.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                assert not check, f"velkrin still ran {PATIENCE:.0f} s after SIGTERM:\n{self.output()[-4000:]}"
                return
            assert not check or status == 0, f"velkrin quit with status {status}:\n{self.output()[-4000:]}"
        finally:
            self.out.close()
            shutil.rmtree(self.runtime, ignore_errors=True)


class Programs:
    """The programs one test started, each stopped (and checked) at its end."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.started = []

    def start(self, name="run", extra_env=None, **kw):
        p = Program(self.tmp_path / name, extra_env, **kw)
        self.started.append(p)
        return p

    def stop_all(self):
        problems = []
        for p in self.started:
            try:
                p.stop()
            except AssertionError as e:
                problems.append(str(e))
        assert not problems, "\n".join(problems)


def pair_by_pin(port, keys, pin, name=PHONE_NAME, hello=None, timeout=10.0):
    """A new phone of that name paired by PIN: (its pairing session, the PC's pairing record).
    hello: the Hello the phone sends in its handshake (a test phone's by default)."""
    client = session.SessionClient(port, keys, timeout=timeout).handshake_xx(session.PIN_PAIRING, hello_payload=hello)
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
    client.send(frames.cbor_frame(frames.PAIR_RECORD, {"name": name, "role": 1, "http_port": None, "caps": 0}))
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
