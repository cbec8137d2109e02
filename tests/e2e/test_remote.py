"""Remote control from the test phone against the real host service (the
remote host: its injector records every batch of input records, and it keeps
remote.json as the program does): nothing reaches the input until the user
allows the phone, each message becomes the records the system's input call
would take, local use and the secure desktop hold input back, and a stop is
remembered across a restart."""
import json
import os

import pytest

from conftest import build_dir
from phone import families as fam
from phone import frames, noise, pairing, session
from phone.session_host import SessionHost
from test_session import trusted_entry, write_trusted

MARK = 0x56454C4B
# Values of the system's input headers, written out here as the oracle.
VK_CONTROL, VK_MENU, VK_SHIFT, VK_TAB, VK_RETURN, VK_LEFT = 0x11, 0x12, 0x10, 0x09, 0x0D, 0x25
WHEEL, MOVE_ABS = 0x0800, 0xC001
UP, EXT, UNI = 0x2, 0x1, 0x4
OTHER = pairing.device_id_text(pairing.device_id(bytes(32)))


def key(vk, flags=0):
    return {"type": "key", "vk": vk, "scan": 0, "flags": flags, "time": 0, "extra": MARK}


def uni(unit, up=False):
    return {"type": "key", "vk": 0, "scan": unit, "flags": UNI | (UP if up else 0), "time": 0, "extra": MARK}


def mouse(flags, data=0, dx=0, dy=0):
    return {"type": "mouse", "dx": dx, "dy": dy, "data": data, "flags": flags, "time": 0, "extra": MARK}


def start(tmp_path):
    return SessionHost(os.path.join(build_dir(), "tests", "remote_host"), tmp_path)


@pytest.fixture
def phone_keys():
    return noise.new_keypair()


@pytest.fixture
def phone_id(phone_keys):
    return pairing.device_id_text(pairing.device_id(phone_keys.public.data))


@pytest.fixture
def trusted(tmp_path, phone_keys):
    write_trusted(tmp_path, trusted_entry(phone_keys.public.data))
    return tmp_path


class Phone:
    def __init__(self, host, keys):
        self.host = host
        self.client = session.SessionClient(host.port, keys)
        self.client.reconnect_ik(host.static_pk)
        self.n = 0

    def send(self, frame_type, body):
        self.client.send(frames.cbor_frame(frame_type, body))

    def pointer(self, kind, a, b=0, dt=200):
        self.client.send(frames.frame_bytes(fam.REMOTE_POINTER, 0, fam.remote_pointer(kind, 0, dt, a, b)))

    def states(self):
        """Every REMOTE_STATE the PC sent before answering a Ping, and what the
        host recorded meanwhile: the batches and laser requests."""
        self.n += 1
        self.client.send(frames.ping(self.n))
        got = []
        while True:
            f = self.client.read()
            if f.type == frames.PONG and f.body() == {"n": self.n}:
                break
            if f.type == fam.REMOTE_STATE:
                got.append(f.body())
        return got

    def recorded(self):
        """What reached the input since the last call, batch by batch."""
        self.states_seen = self.states()
        self.host.command("sync")
        self.host._take(lambda line: line.get("sync") is True, 10)
        out = [line for line in self.host.kept if "batch" in line or "laser" in line]
        self.host.kept = [line for line in self.host.kept if line not in out]
        return [line["batch"]["records"] if "batch" in line else {"laser": line["laser"]} for line in out]


def do(host, command):
    """Runs a host command and waits until the host has carried it out."""
    host.command(command)
    host.command("sync")
    host._take(lambda line: line.get("sync") is True, 10)


def event(host, tag):
    line = host._take(lambda line: line.get("event") == tag, 10)
    return {k: v for k, v in line["body"].items() if k != "ev"}


def every_input(phone):
    phone.pointer(0, 150, 0)
    phone.pointer(3, 2500, 5000)
    phone.send(fam.REMOTE_KEY, fam.remote_key("a"))
    phone.send(fam.REMOTE_TEXT, {"text": "hello"})
    phone.send(fam.REMOTE_PRESENTER, {"action": "next"})
    phone.send(fam.REMOTE_BUTTON, {"button": "left", "action": "click"})


def test_nothing_reaches_the_input_until_allowed_and_a_stop_survives_a_restart(trusted, phone_keys, phone_id):
    host = start(trusted)
    try:
        phone = Phone(host, phone_keys)
        every_input(phone)  # before any request
        assert phone.recorded() == []

        phone.send(fam.REMOTE_OPEN, {"open": True})
        assert phone.states() == [{"state": "asking"}]
        assert event(host, "remote_ask") == {"peer_id": phone_id, "peer": "Test phone"}
        every_input(phone)  # while the user is asked
        assert phone.recorded() == []

        # Another phone's Allow covers nothing of this one.
        do(host, f"allow {OTHER}")
        every_input(phone)
        assert phone.recorded() == []

        do(host, f"allow {phone_id}")
        assert phone.states() == [{"state": "allowed"}]
        assert event(host, "remote_ask_done") == {"peer_id": phone_id}
        phone.send(fam.REMOTE_KEY, fam.remote_key("a"))
        assert phone.recorded() == [[key(0x41), key(0x41, UP)]]
        first, second = sorted([OTHER, phone_id])
        assert (trusted / "remote.json").read_text() == f'{{\n  "{first}": "allowed",\n  "{second}": "allowed"\n}}'


        do(host, f"stop {phone_id}")
        assert phone.states() == [{"state": "paused", "pause_ms": 2000}, {"state": "closed"}]
        assert phone.recorded() == [{"laser": {"x": 0.0, "y": 0.0, "visible": False}}]
        every_input(phone)
        assert phone.recorded() == []
        assert json.loads((trusted / "remote.json").read_text())[phone_id] == "denied"
        assert not (trusted / "remote.json.tmp").exists()
    finally:
        host.close()

    host = start(trusted)
    try:
        phone = Phone(host, phone_keys)
        phone.send(fam.REMOTE_OPEN, {"open": True})
        assert phone.states() == [{"state": "denied"}]
        every_input(phone)
        assert phone.recorded() == []
        # Unpairing forgets the decision: the line goes, and the phone is asked again.
        do(host, f"forget {phone_id}")
        assert phone_id not in json.loads((trusted / "remote.json").read_text())
        phone.send(fam.REMOTE_OPEN, {"open": True})
        assert phone.states() == [{"state": "asking"}]
    finally:
        host.close()


@pytest.fixture
def allowed(trusted, phone_keys, phone_id):
    (trusted / "remote.json").write_text(json.dumps({phone_id: "allowed"}))
    host = start(trusted)
    phone = Phone(host, phone_keys)
    phone.send(fam.REMOTE_OPEN, {"open": True})
    assert phone.states() == [{"state": "allowed"}]
    yield host, phone
    host.close()


def zoom(a):
    return lambda p: p.pointer(2, a)


def keyed(name, **kw):
    return lambda p: p.send(fam.REMOTE_KEY, fam.remote_key(name, **kw))


def texted(text):
    return lambda p: p.send(fam.REMOTE_TEXT, {"text": text})


# (what, host commands first, phone steps, batches recorded)
CASES = [
    ("a move to the middle of a 1920 desktop", ["screen 0 0 1920 1080", "cursor 900 0"],
     [lambda p: p.pointer(0, 150, 0, dt=255)], [[mouse(MOVE_ABS, 0, 960 * 65535 // 1919, 0)]]),
    ("a move past the right edge", ["screen 0 0 1920 1080", "cursor 1919 1079"],
     [lambda p: p.pointer(0, 150, 150, dt=255)], [[mouse(MOVE_ABS, 0, 65535, 65535)]]),
    ("zoom out two steps", [], [zoom(-200)], [[key(VK_CONTROL), mouse(WHEEL, -240), key(VK_CONTROL, UP)]]),
    ("zoom 60 and 60 is one step, 20 kept", [], [zoom(60), zoom(60), zoom(79), zoom(1)],
     [[key(VK_CONTROL), mouse(WHEEL, 120), key(VK_CONTROL, UP)]] * 2),
    ("app_prev with Ctrl", [], [keyed("app_prev", mods=1)],
     [[key(VK_CONTROL), key(VK_MENU), key(VK_SHIFT), key(VK_TAB), key(VK_TAB, UP), key(VK_SHIFT, UP),
       key(VK_MENU, UP), key(VK_CONTROL, UP)]]),
    ("left down and up", [], [keyed("left", action="down"), keyed("left", action="up")],
     [[key(VK_LEFT, EXT)], [key(VK_LEFT, EXT | UP)]]),
    ("a, CR LF, b in one batch", [], [texted("a\r\nb")],
     [[uni(0x61), uni(0x61, True), key(VK_RETURN), key(VK_RETURN, UP), uni(0x62), uni(0x62, True)]]),
    ("an emoji", [], [texted("\U0001F600")],
     [[uni(0xD83D), uni(0xD83D, True), uni(0xDE00), uni(0xDE00, True)]]),
    ("refused names and lengths", [], [keyed("f13"), keyed("Left"), texted("x" * 1025)], []),
    ("the presenter's black", [], [lambda p: p.send(fam.REMOTE_PRESENTER, {"action": "black"})],
     [[key(0x42), key(0x42, UP)]]),
    ("a right double click", [], [lambda p: p.send(fam.REMOTE_BUTTON, {"button": "right", "action": "double"})],
     [[mouse(0x8), mouse(0x10), mouse(0x8), mouse(0x10)]]),
    ("the laser", [], [lambda p: p.pointer(3, 2500, 5000)], [{"laser": {"x": 0.25, "y": 0.5, "visible": True}}]),
]


@pytest.mark.parametrize("what,setup,steps,out", CASES, ids=[c[0] for c in CASES])
def test_each_message_becomes_the_records_of_the_input_call(allowed, what, setup, steps, out):
    host, phone = allowed
    for c in setup:
        do(host, c)
    for step in steps:
        step(phone)
    assert phone.recorded() == out


def test_local_use_and_the_secure_desktop_hold_input_back(allowed):
    host, phone = allowed
    do(host, "guard 2")  # two pixels in a window: ignored
    phone.send(fam.REMOTE_KEY, fam.remote_key("a"))
    assert phone.recorded() == [[key(0x41), key(0x41, UP)]]
    assert phone.states_seen == []

    do(host, "guard 3")
    phone.pointer(0, 150, 0)
    phone.pointer(3, 5000, 5000)
    # Paused: the move is dropped, the laser still shows.
    assert phone.recorded() == [{"laser": {"x": 0.5, "y": 0.5, "visible": True}}]
    assert phone.states_seen == [{"state": "paused", "pause_ms": 2000}]
    do(host, "hotkey")
    assert phone.states() == [{"state": "paused", "pause_ms": 2000}]

    do(host, "secure on")
    phone.send(fam.REMOTE_TEXT, {"text": "secret"})
    phone.pointer(3, 5000, 5000)
    assert phone.recorded() == []
    assert phone.states_seen == [{"state": "secure_desktop"}]


def test_the_phone_leaving_hides_its_laser(allowed):
    host, phone = allowed
    phone.pointer(3, 2500, 5000)
    assert phone.recorded() == [{"laser": {"x": 0.25, "y": 0.5, "visible": True}}]
    phone.client.close()
    line = host._take(lambda line: "laser" in line, 10)
    assert line["laser"] == {"x": 0.0, "y": 0.0, "visible": False}
