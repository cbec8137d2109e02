"""The connection listener and media-stream sockets, driven by the test phone
over loopback against the stream_host test program."""
import hashlib
import json
import os
import queue
import socket
import subprocess
import tempfile
import threading
import time

import cbor2
import pytest

from conftest import build_dir
from phone import frames, records, stream
from phone.frames import FLAG_CBOR

# The listener's time-out for undecided peers in the tests that wait it out;
# the others run against one that nothing here waits for, so that a busy
# machine's slow client never meets it.
SNIFF_TIMEOUT = 0.5
ROOMY_SNIFF_TIMEOUT = 60.0
SESSION_LINE = b"VELKRIN-TEST-SESSION\n"


class StreamHost:
    def __init__(self, *args, sniff_timeout=ROOMY_SNIFF_TIMEOUT):
        binary = os.path.join(build_dir(), "tests", "stream_host")
        if not os.path.exists(binary):
            raise FileNotFoundError(f"{binary} is not built")
        self.sniff_timeout = sniff_timeout
        self.proc = subprocess.Popen([binary, "--sniff-timeout-ms", str(int(sniff_timeout * 1000)), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()
        ready = self.next_event("ready")
        self.port = ready["port"]

    def _pump(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def next_event(self, name, timeout=60.0):
        """The next event of that name; others seen on the way are kept."""
        for i, e in enumerate(self.seen):
            if e["event"] == name:
                return self.seen.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {name} event; seen {self.seen}")
            try:
                e = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if e["event"] == name:
                return e
            self.seen.append(e)

    def command(self, cmd, answer):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.next_event(answer)

    def grant(self, peer="PHONE-TRUSTED", ttl_ms=60000, req_id=1):
        e = self.command({"cmd": "grant", "peer": peer, "ttl_ms": ttl_ms, "req_id": req_id}, "grant")
        assert (e["type"], e["flags"]) == (stream.STREAM_GRANT, FLAG_CBOR)
        body = stream.grant_from_payload(bytes.fromhex(e["payload"]))
        assert body["req_id"] == req_id and body["port"] == self.port and body["video_codec"] == "h264"
        return body

    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def host():
    h = StreamHost()
    yield h
    h.close()
    assert h.proc.returncode == 0


@pytest.fixture(scope="module")
def quick_host():
    """A listener that closes undecided peers after SNIFF_TIMEOUT."""
    h = StreamHost(sniff_timeout=SNIFF_TIMEOUT)
    yield h
    h.close()
    assert h.proc.returncode == 0


def preamble(mode, minor=1, version=0):
    return b"VKX" + bytes([version, minor, mode, 0, 0])


def first_message(body=b"abc"):
    """A reconnect's first handshake message: 2-byte big-endian length, then the message."""
    return len(body).to_bytes(2, "big") + body


def closed_without_a_session(host, s):
    """The listener closes the peer itself: no bytes, and the responder never
    sees it. Returns when the close was seen."""
    try:
        assert s.recv(len(SESSION_LINE)) == b""
    except ConnectionResetError:
        pass
    seen = time.monotonic()
    with pytest.raises(AssertionError):
        host.next_event("session", timeout=0.3)
    return seen


@pytest.mark.parametrize("mode", [1, 2, 3, 4])
def test_session_preambles_reach_accept_session(host, mode):
    s = host.connect()
    start = time.monotonic()
    # A reconnect is handed on once its first handshake message is whole; a
    # pairing preamble at once.
    s.sendall(preamble(mode) + (first_message() if mode in (3, 4) else b""))
    assert records.recv_exact(s, len(SESSION_LINE)) == SESSION_LINE
    assert time.monotonic() - start < host.sniff_timeout  # handed on, not left to the time-out
    e = host.next_event("session")
    assert e["bytes"] == preamble(mode).hex() and e["error"] is None
    s.close()


def test_a_reconnect_waits_for_its_whole_first_message(host):
    s = host.connect()
    s.sendall(preamble(3) + first_message()[:-1])
    time.sleep(0.1)  # the last byte comes on its own
    s.sendall(first_message()[-1:])
    assert records.recv_exact(s, len(SESSION_LINE)) == SESSION_LINE
    assert host.next_event("session")["bytes"] == preamble(3).hex()
    s.close()


@pytest.mark.parametrize("sent", [b"", b"VKX", b"VKX\x00\x01\x05", b"VKX\x00\x01\x03", preamble(4) + b"\x00"],
                         ids=["silent", "three", "six-of-mode-5", "six-of-mode-3", "reconnect-without-message"])
def test_undecided_peer_is_closed_after_the_timeout(quick_host, sent):
    # The listener's clock starts at its accept, which comes after this. The
    # socket's own time-out bounds a listener that never closes it.
    start = time.monotonic()
    s = quick_host.connect(timeout=60)
    s.sendall(sent)
    waited = closed_without_a_session(quick_host, s) - start
    assert SNIFF_TIMEOUT <= waited, waited
    s.close()


def test_peer_that_closes_at_once_reaches_the_responder_at_once(host):
    s = host.connect()
    start = time.monotonic()
    s.shutdown(socket.SHUT_WR)
    assert records.recv_exact(s, len(SESSION_LINE)) == SESSION_LINE
    assert time.monotonic() - start < host.sniff_timeout  # handed on, not left to the time-out
    assert host.next_event("session")["error"] == "closed"
    s.close()


@pytest.mark.parametrize("pre", [preamble(5, minor=0), preamble(5, minor=2), preamble(5, version=3),
                                 b"VKX\x00\x01\x05\x00\x01"], ids=["minor0", "minor2", "version3", "reserved"])
def test_mode_5_goes_to_the_stream_handler_which_checks_the_whole_preamble(host, pre):
    s = host.connect()
    s.sendall(pre + os.urandom(48))
    assert stream.recv_all(s) == b"VKX\x00\x01\xff\x00\x64"
    e = host.next_event("stream_refused")
    assert (e["code"], e["error"]) == (100, "protocol error VersionUnsupported: stream: preamble")
    s.close()


@pytest.mark.parametrize("peer,ttl_ms", [("PHONE-TRUSTED", 0), ("PHONE-REVOKED", 60000), ("PHONE-MANUAL", 60000),
                                         ("PHONE-UNKNOWN", 60000)])
def test_expired_or_untrusted_grant_gets_the_refusal(host, peer, ttl_ms):
    g = host.grant(peer=peer, ttl_ms=ttl_ms)
    phone = stream.StreamPhone(host.port, g["stream_id"], g["key"])
    phone.send_hello()
    with pytest.raises(stream.Refused) as refused:
        phone.read_reply()
    assert refused.value.raw == b"VKX\x00\x01\xff\x00\xc9"
    assert stream.recv_all(phone.sock) == b""
    e = host.next_event("stream_refused")
    assert (e["code"], e["error"]) == (201, "protocol error UnknownPeer: stream: unknown or expired stream id")
    phone.close()


def test_unknown_stream_id_gets_the_refusal(host):
    phone = stream.StreamPhone(host.port, os.urandom(16), os.urandom(32))
    phone.send_hello()
    with pytest.raises(stream.Refused) as refused:
        phone.read_reply()
    assert refused.value.code == 201
    host.next_event("stream_refused")
    phone.close()


def flip_last_bit(proof, _server_proof):
    return proof[:-1] + bytes([proof[-1] ^ 1])


def responder_proof(_proof, server_proof):
    return server_proof


@pytest.mark.parametrize("tamper", [flip_last_bit, responder_proof])
def test_wrong_proof_closes_with_nothing_sent_and_the_grant_stays(host, tamper):
    g = host.grant()
    phone = stream.StreamPhone(host.port, g["stream_id"], g["key"])
    phone.handshake(proof_tamper=tamper)
    assert stream.recv_all(phone.sock) == b""
    e = host.next_event("stream_refused")
    assert (e["code"], e["error"]) == (200, "protocol error HandshakeFailed: stream: client proof")
    phone.close()

    again = stream.StreamPhone(host.port, g["stream_id"], g["key"])
    again.handshake()
    assert host.next_event("stream_open")["stream_id"] == g["stream_id"].hex()
    again.send(frames.close())
    assert host.next_event("stream_end")["error"] == "closed"
    again.close()


def test_phone_that_closes_during_the_handshake(host):
    g = host.grant()
    phone = stream.StreamPhone(host.port, g["stream_id"], g["key"])
    phone.send_hello()
    phone.read_reply()
    phone.sock.sendall(b"\x00" * 10)
    phone.sock.shutdown(socket.SHUT_WR)
    assert stream.recv_all(phone.sock) == b""
    e = host.next_event("stream_refused")
    assert (e["code"], e["error"]) == (200, "protocol error HandshakeFailed: stream: peer closed during handshake")
    phone.close()


@pytest.fixture(scope="module")
def h264_stream():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "clip.h264")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30",
                        "-frames:v", "12", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-g", "6", "-bf", "0",
                        "-x264-params", "aud=1", "-threads", "1", "-f", "h264", path], check=True)
        with open(path, "rb") as f:
            return f.read()


def test_h264_stream_over_an_encrypted_stream_socket(host, h264_stream):
    config, aus = stream.access_units(h264_stream)
    assert len(aus) == 12 and aus[0][1], "the first access unit is a key frame"
    sps = next(u for u in stream.nal_units(config) if u[0] & 0x1F == 7)

    g = host.grant(req_id=42)
    phone = stream.StreamPhone(host.port, g["stream_id"], g["key"])
    phone.handshake()
    opened = host.next_event("stream_open")
    assert opened == {"event": "stream_open", "peer": "PHONE-TRUSTED", "stream_id": g["stream_id"].hex()}

    # No width: the PC reads the picture size from the SPS (180 needs cropping).
    phone.send_config(0, "h264", config, fps=30, rotation=0, mirror=False)
    e = host.next_event("config")
    assert e["codec"] == "h264" and e["config_len"] == len(config)
    assert e["config_sha256"] == hashlib.sha256(config).hexdigest()
    assert e["nal_types"] == [u[0] & 0x1F for u in stream.nal_units(config)]
    assert e["sps"] == {"width": 320, "height": 180, "profile": sps[1], "level": sps[3]}
    assert e["codec_string"] == "avc1." + sps[1:4].hex()
    assert "width" not in e

    # The PC's stats record asks for a key frame, fields in its fixed order.
    f = phone.read()
    assert (f.type, f.flags) == (stream.MEDIA_STATS, FLAG_CBOR)
    body = f.body()
    assert list(body) == ["rx_pts_us", "late_ms", "queue_ms", "dropped", "kbps", "keyframe", "viewers"]
    assert body["keyframe"] is True and body["queue_ms"] == 0

    for i, (au, key, types) in enumerate(aus):
        phone.send_media(0, stream.KEY_FRAME if key else 0, i * 33333, au)
    for i, (au, key, types) in enumerate(aus):
        e = host.next_event("frame")
        assert (e["track"], e["flags"], e["pts"], e["size"]) == (0, 1 if key else 0, i * 33333, len(au))
        assert e["sha256"] == hashlib.sha256(au).hexdigest()
        assert e["nal_types"] == types

    # An audio frame, an empty one, and an extension type the stream ignores.
    phone.send_media(1, 0, 5, b"\x21\x10")
    phone.send_media(0, 2, 6, b"")
    phone.send(frames.cbor_frame(0xC5, {"later": 1}))
    assert host.next_event("frame")["track"] == 1
    assert host.next_event("frame")["size"] == 0
    assert host.next_event("ignored")["type"] == 0xC5

    for n in (0, 7, 2**64 - 1):
        phone.send(frames.ping(n))
        f = phone.read()
        assert (f.type, f.flags, f.body()) == (frames.PONG, FLAG_CBOR, {"n": n})

    phone.send_control("pause", "screen_off")
    assert host.next_event("control") == {"event": "control", "op": "pause", "reason": "screen_off"}
    phone.send_control("end", "user")
    assert host.next_event("control")["op"] == "end"
    assert host.next_event("stream_end")["error"] == "end"
    phone.close()


def test_bad_record_ends_the_stream(host):
    g = host.grant()
    phone = stream.StreamPhone(host.port, g["stream_id"], g["key"])
    phone.handshake()
    host.next_event("stream_open")
    # A media frame whose reserved bytes are set.
    phone.send(frames.frame_bytes(stream.MEDIA_FRAME, 0, bytes([0, 0, 0, 1]) + bytes(8)))
    e = host.next_event("stream_end")
    assert (e["code"], e["error"]) == (101, "protocol error MalformedFrame: media reserved bits")
    phone.close()

    # A record sealed with the wrong direction's key fails to open.
    phone = stream.StreamPhone(host.port, g["stream_id"], g["key"])
    phone.handshake()
    host.next_event("stream_open")
    phone.writer = records.RecordWriter(phone.sock, bytes(32))
    phone.send(frames.ping(1))
    assert host.next_event("stream_end")["code"] == 200
    phone.close()


def decode(host, frame_type, body, flags=FLAG_CBOR):
    payload = body if isinstance(body, bytes) else cbor2.dumps(body)
    return host.command({"cmd": "decode", "type": frame_type, "flags": flags, "payload": payload.hex()}, "decoded")


def test_stream_control_messages_from_the_phone(host):
    video = {"codecs": ["h264", "HEVC", "other"], "width": 8192, "height": 1, "fps": 240}
    e = decode(host, stream.STREAM_OPEN, {"kind": "mirror", "video": video, "req_id": 5, "extra": [1, [2]],
                                          "audio": {"codecs": ["aac"], "rate": 48000, "channels": 2}})
    assert e["msg"] == {"open": {"req_id": 5, "kind": "mirror",
                                 "video": {"codecs": ["h264", "other", "other"], "width": 8192, "height": 1,
                                           "fps": 240},
                                 "audio": {"codecs": ["aac"], "rate": 48000, "channels": 2}}}
    e = decode(host, stream.STREAM_OPEN, {"req_id": 1, "kind": "camera", "video": video, "audio": None})
    assert e["msg"]["open"]["audio"] is None

    bad = [
        ({"req_id": 1, "kind": "camera", "video": dict(video, width=8193)}, "stream open: video size"),
        ({"req_id": 1, "kind": "camera", "video": dict(video, fps=0)}, "stream open: video size"),
        ({"req_id": 1, "kind": "camera", "video": dict(video, codecs=["h264"] * 17)}, "stream open: codecs"),
        ({"req_id": 1, "kind": "Camera", "video": video}, None),
        ({"req_id": 1, "kind": "camera"}, None),
    ]
    for body, msg in bad:
        e = decode(host, stream.STREAM_OPEN, body)
        assert e["code"] == 101, e
        if msg:
            assert e["error"] == "protocol error MalformedFrame: " + msg
        else:
            assert e["error"].startswith("protocol error MalformedFrame: cbor: "), e

    e = decode(host, stream.STREAM_REFUSAL, {"req_id": 9, "code": "later"})
    assert e["msg"] == {"refusal": {"req_id": 9, "code": "unknown"}}
    e = decode(host, stream.STREAM_CLOSE, {"stream_id": bytes(range(16)), "reason": "done"})
    assert e["msg"] == {"close": {"stream_id": bytes(range(16)).hex(), "reason": "done"}}
    e = decode(host, stream.STREAM_CLOSE, {"stream_id": bytes(15)})
    assert e["error"] == "protocol error MalformedFrame: stream close: id length"
    e = decode(host, stream.STREAM_GRANT, {"req_id": 1, "stream_id": bytes(16), "key": bytes(31), "port": 1,
                                           "ttl_s": 1, "video_codec": "h264"})
    assert e["error"] == "protocol error MalformedFrame: stream grant: id or key length"
    e = decode(host, stream.STREAM_OPEN, {"req_id": 1}, flags=0)
    assert e["error"] == "protocol error MalformedFrame: missing CBOR flag"
    assert decode(host, stream.MEDIA_CONFIG, {})["family"] is False


def test_without_a_stream_handler_mode_5_is_a_session():
    h = StreamHost("--no-stream-handler")
    try:
        s = h.connect()
        s.sendall(preamble(5))
        assert records.recv_exact(s, len(SESSION_LINE)) == SESSION_LINE
        assert h.next_event("session")["bytes"] == preamble(5).hex()
        s.close()
    finally:
        h.close()
    assert h.proc.returncode == 0
