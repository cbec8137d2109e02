"""Media streams end to end: paired test phones ask the real host for stream
grants on their sessions, open stream sockets on the session port and push
clips that ffmpeg made (libx264, libx265); recordings are checked with
ffprobe and ffmpeg, the file's boxes with our own reading."""
import json
import os
import shutil
import struct
import subprocess
import time

import cbor2
import pytest

from conftest import build_dir
from phone import frames, noise, pairing, session, stream
from phone.session_host import SessionHost
from test_browse import paired_phone

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None,
                                reason="ffmpeg and ffprobe make and check the clips")


@pytest.fixture
def host(tmp_path):
    h = SessionHost(os.path.join(build_dir(), "tests", "incoming_host"), tmp_path / "data")
    yield h
    h.close()


def event(host, tag, pred=lambda b: True, timeout=60):
    while True:
        e = host.next_event(timeout=timeout)
        if e["event"] == tag and pred(e["body"]):
            return e["body"]


def stream_event(host, state, timeout=60):
    return event(host, "stream", lambda b: b["stream"]["state"] == state, timeout)["stream"]


def ask_stream(client, kind="mirror", codecs=("h264",), audio=None, req_id=1):
    """Sends a stream request; gives (frame type, raw payload, decoded body)."""
    body = {"req_id": req_id, "kind": kind,
            "video": {"codecs": list(codecs), "width": 1280, "height": 720, "fps": 30}}
    if audio is not None:
        body["audio"] = {"codecs": list(audio), "rate": 48000, "channels": 2}
    client.send(frames.cbor_frame(stream.STREAM_OPEN, body))
    while True:
        f = client.read()
        if f.type in (stream.STREAM_GRANT, stream.STREAM_REFUSAL):
            return f.type, f.payload, cbor2.loads(f.payload)


def granted(client, **kw):
    t, raw, body = ask_stream(client, **kw)
    assert t == stream.STREAM_GRANT, body
    return stream.grant_from_payload(raw)


def command(host, text):
    host.command(text)
    return host.answer()


def clip(tmp_path, name, codec="libx264", size="320x240", colours=("red",), seconds=1, extra=()):
    """An Annex B clip with one access unit delimiter per picture, a key frame
    every 10 pictures, solid colour segments one after the other."""
    out = tmp_path / name
    inputs = []
    for c in colours:
        inputs += ["-f", "lavfi", "-i", f"color=c={c}:s={size}:r=30:d={seconds}"]
    concat = "".join(f"[{i}:v]" for i in range(len(colours))) + f"concat=n={len(colours)}:v=1[v]"
    if codec == "libx264":
        params = ["-x264-params", "aud=1:keyint=10:min-keyint=10:scenecut=0:bframes=0", "-bsf:v", "h264_mp4toannexb",
                  "-f", "h264"]
    else:
        params = ["-x265-params", "aud=1:keyint=10:min-keyint=10:scenecut=0:bframes=0:log-level=error",
                  "-f", "hevc"]
    subprocess.run(["ffmpeg", "-v", "error", "-y", *inputs, "-filter_complex", concat, "-map", "[v]",
                    "-pix_fmt", "yuv420p", "-c:v", codec, *extra, *params, str(out)], check=True)
    return out.read_bytes()


def hevc_access_units(data):
    """(parameter sets, [(access unit, key)]) of an HEVC stream cut at its
    access unit delimiters (type 35)."""
    params, aus, current = [], [], None
    for u in stream.nal_units(data):
        t = (u[0] >> 1) & 0x3F
        if t == 35:
            current = []
            aus.append(current)
        elif t in (32, 33, 34):
            if u not in params:
                params.append(u)
        elif current is not None:
            current.append(u)
    out = [(stream.annexb(a), any(16 <= ((u[0] >> 1) & 0x3F) <= 21 for u in a)) for a in aus if a]
    return stream.annexb(params), out


def open_socket(host, grant):
    s = stream.StreamPhone(grant["port"], grant["stream_id"], grant["key"])
    s.handshake()
    return s


def feedback(s):
    """The next feedback record the PC sends on the stream socket."""
    while True:
        f = s.read()
        if f.type == stream.MEDIA_STATS:
            return f.payload, cbor2.loads(f.payload)


def poll_feedback(s):
    """Pings until the PC sends a feedback record (it sends one after a record
    once its half-second window has passed)."""
    while True:
        s.send(frames.cbor_frame(frames.PING, {"n": 1}))
        f = s.read()
        if f.type == stream.MEDIA_STATS:
            return cbor2.loads(f.payload)
        time.sleep(0.1)


def settle(s, n=77):
    """Returns once the PC has handled every record sent before: its Pong
    comes after them."""
    s.send(frames.cbor_frame(frames.PING, {"n": n}))
    while True:
        f = s.read()
        if f.type == frames.PONG and cbor2.loads(f.payload)["n"] == n:
            return


def shut(s):
    """True once the PC has shut the stream socket."""
    try:
        while True:
            s.read()
    except Exception:
        return True


def test_grants_and_refusals_follow_the_policy_in_order(host):
    a = paired_phone(host, "Phone A")
    b = paired_phone(host, "Phone B")

    # A grant: six entries without audio and rate cap, in their fixed order.
    t, raw, body = ask_stream(a, kind="camera", codecs=("other", "hevc", "h264"), audio=("opus",), req_id=7)
    assert t == stream.STREAM_GRANT
    assert list(body) == ["req_id", "stream_id", "key", "port", "ttl_s", "video_codec"]
    assert raw[0] == 0xA6  # a CBOR map of six entries
    assert (body["req_id"], body["port"], body["ttl_s"], body["video_codec"]) == (7, host.port, 600, "h264")
    first = stream_event(host, "granted")
    assert first == {"state": "granted", "stream_id": body["stream_id"].hex(), "kind": "camera",
                     "peer_id": first["peer_id"], "codec": "h264"}

    mirror = granted(a, kind="mirror", audio=("opus", "aac"), req_id=8)
    assert mirror["ttl_s"] == 43200 and mirror["audio_codec"] == "aac"

    # Phone A's camera goes live: phone B's camera request is busy, its mirror is not.
    cam = open_socket(host, body)
    stream_event(host, "started")
    cases = [
        (dict(kind="camera"), "busy"),
        (dict(kind="mirror", codecs=("hevc",)), "unsupported"),
    ]
    for kw, code in cases:
        t, raw, refusal = ask_stream(b, req_id=20, **kw)
        assert (t, refusal) == (stream.STREAM_REFUSAL, {"req_id": 20, "code": code}), kw
    assert granted(b, kind="mirror", req_id=21)["video_codec"] == "h264"

    # With the switches off a trusted phone hears "off"; off wins over busy.
    assert command(host, 'stream_policy {"camera": false, "mirror": false}') == {"policy": True}
    for kind in ("camera", "mirror"):
        assert ask_stream(b, kind=kind, req_id=30)[2] == {"req_id": 30, "code": "off"}
    assert command(host, 'stream_policy {"video": ["hevc", "h264"], "max_kbps": 4000}') == {"policy": True}
    g = granted(b, kind="mirror", codecs=("hevc", "h264"), req_id=31)
    assert (g["video_codec"], g["max_kbps"]) == ("hevc", 4000)

    # Phone A asking for its camera again replaces the live one: its socket is shut.
    again = granted(a, kind="camera", req_id=9)
    assert again["stream_id"] != body["stream_id"]
    assert shut(cam)
    ids = {x["stream_id"] for x in command(host, "streams")["streams"]}
    assert body["stream_id"].hex() not in ids
    # The old grant is gone: a reconnect with it is refused with 201.
    with pytest.raises(stream.Refused) as refused:
        open_socket(host, body)
    assert refused.value.raw == b"VKX\x00\x01\xff\x00\xc9"


def test_stream_socket_refusals_and_the_phone_ending_its_stream(host):
    a = paired_phone(host)
    g = granted(a)
    bad = stream.StreamPhone(g["port"], g["stream_id"], g["key"])
    bad.send_hello(b"VKX\x00\x02\x05\x00\x00")  # minor version 2
    assert stream.recv_all(bad.sock) == b"VKX\x00\x01\xff\x00\x64"

    s = open_socket(host, g)
    started = stream_event(host, "started")
    assert started["stream_id"] == g["stream_id"].hex() and started["kind"] == "mirror"
    s.send_config(1, "aac", b"\x12\x10")
    config = stream_event(host, "config")
    assert (config["track"], config["codec"], config["codec_string"], config["width"]) == (1, "aac", "mp4a.40.2", None)
    # The first record is answered by a feedback asking for a key frame.
    raw, fb = feedback(s)
    assert list(fb)[:6] == ["rx_pts_us", "late_ms", "queue_ms", "dropped", "kbps", "keyframe"]
    assert fb["keyframe"] is True and "viewers" not in fb
    s.send_config(1, "opus", b"\x01")
    assert stream_event(host, "config")["codec_string"] is None

    # Another phone cannot end it; its own end record without a reason can.
    b = paired_phone(host, "Other phone")
    b.send(frames.cbor_frame(stream.STREAM_CLOSE, {"stream_id": g["stream_id"]}))
    settle(b)  # the PC has read it
    assert [x["stream_id"] for x in command(host, "streams")["streams"]] == [g["stream_id"].hex()]
    s.send_control("end")
    ended = stream_event(host, "ended")
    assert (ended["stream_id"], ended["reason"]) == (g["stream_id"].hex(), "ended")
    with pytest.raises(stream.Refused) as refused:
        open_socket(host, g)
    assert refused.value.code == 201


def test_pc_stop_tells_the_phone_and_a_never_connected_grant_goes(host):
    a = paired_phone(host)
    g = granted(a)
    assert command(host, "stop_stream " + g["stream_id"].hex().upper()) == {"stopped": True}
    while True:
        f = a.read()
        if f.type == stream.STREAM_CLOSE:
            assert cbor2.loads(f.payload) == {"stream_id": g["stream_id"], "reason": "pc_closed"}
            break
    with pytest.raises(stream.Refused):
        open_socket(host, g)


def test_silence_loses_the_connection_and_the_grant_lets_the_phone_back(host):
    a = paired_phone(host)
    g = granted(a)
    s = open_socket(host, g)
    stream_event(host, "started")
    ended = stream_event(host, "ended")  # nothing sent for ten seconds
    assert ended["reason"] == "connection_lost"
    s.close()
    again = open_socket(host, g)
    assert stream_event(host, "started")["stream_id"] == g["stream_id"].hex()
    again.send_control("end", "done")
    assert stream_event(host, "ended")["reason"] == "done"


def ffprobe(path, *args):
    return json.loads(subprocess.run(["ffprobe", "-v", "error", "-of", "json", *args, str(path)],
                                     check=True, capture_output=True, text=True).stdout)


def boxes(data, start=0, end=None):
    """The top-level boxes of an ISO file: [(type, offset, size, header size)]."""
    out, i, end = [], start, len(data) if end is None else end
    while i < end:
        size, kind = struct.unpack(">I4s", data[i:i + 8])
        head = 8
        if size == 1:
            size = struct.unpack(">Q", data[i + 8:i + 16])[0]
            head = 16
        out.append((kind.decode(), i, size, head))
        i += size
    return out


def test_recording_is_a_playable_mp4_that_ffprobe_agrees_with(host, tmp_path):
    a = paired_phone(host)
    params, aus = stream.access_units(clip(tmp_path, "rot.h264", size="1920x1080", seconds=0.2))
    g = granted(a)
    s = open_socket(host, g)
    stream_event(host, "started")
    assert command(host, "record " + g["stream_id"].hex() + " " + str(tmp_path / "x.mp4")) == {"error": "no video yet"}
    s.send_config(0, "h264", params, rotation=90)
    config = stream_event(host, "config")
    assert (config["width"], config["height"], config["rotation"]) == (1920, 1080, 90)
    feedback(s)
    out = tmp_path / "videos" / "clip.mp4"
    out.parent.mkdir()
    out.write_bytes(b"earlier recording")
    made = command(host, "record " + g["stream_id"].hex() + " " + str(out))
    written = tmp_path / "videos" / "clip (2).mp4"
    assert made == {"recording": str(written)}
    assert out.read_bytes() == b"earlier recording"  # never replaced
    # A delta frame before the first key frame is not recorded; nor is a
    # repeated pts.
    delta = next(au for au, key, _ in aus if not key)
    s.send_media(0, 0, 1, delta)
    pts = [0, 33333, 66667]
    sent = 0
    for (au, key, _), t in zip(aus, pts):
        s.send_media(0, stream.KEY_FRAME if key else 0, t, params + au if key else au)
        sent += 1
    s.send_media(0, 0, pts[sent - 1], aus[sent][0])  # same pts as the last: skipped
    settle(s)
    assert command(host, "record_off " + g["stream_id"].hex()) == {"finished": True}
    rec = stream_event(host, "recording")
    assert rec == {"state": "recording", "stream_id": g["stream_id"].hex(), "path": str(written), "frames": sent,
                   "done": True, "error": None}

    probe = ffprobe(written, "-count_frames", "-show_streams", "-show_entries", "stream_side_data")
    st = probe["streams"][0]
    assert (st["codec_name"], st["width"], st["height"], int(st["nb_read_frames"])) == ("h264", 1920, 1080, sent)
    rotations = [d.get("rotation") for d in st.get("side_data_list", []) if "rotation" in d]
    assert rotations == [-90]
    packets = ffprobe(written, "-show_packets", "-select_streams", "v")["packets"]
    assert [int(p["duration"]) for p in packets[:3]] == [2999, 3001, 3001]
    assert packets[0]["flags"].startswith("K")
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", str(written), "-f", "null", "-"],
                             capture_output=True, text=True)
    assert decoded.returncode == 0 and decoded.stderr == ""

    data = written.read_bytes()
    top = boxes(data)
    assert [t for t, *_ in top] == ["ftyp", "mdat", "moov"]
    assert top[0][2] == 32 and top[1][1] == 32 and top[1][3] == 16
    # mdat holds the samples as length-prefixed NAL units: no parameter sets
    # or delimiters, and a key frame first.
    def nal_types(body):
        types, i = [], 0
        while i < len(body):
            n = struct.unpack(">I", body[i:i + 4])[0]
            types.append(body[i + 4] & 0x1F)
            i += 4 + n
        assert i == len(body)
        return types

    types = nal_types(data[48:top[1][1] + top[1][2]])
    assert not {7, 8, 9} & set(types)
    first = packets[0]
    assert int(first["pos"]) == 48 and 5 in nal_types(data[48:48 + int(first["size"])])
    sizes = sum(len(b"".join(len(u).to_bytes(4, "big") + u for u in stream.nal_units(au)
                             if u[0] & 0x1F not in (7, 8, 9)))
                for au, _, _ in aus[:sent])
    assert top[1][2] == 16 + sizes


def test_the_stream_end_finishes_a_recording(host, tmp_path):
    a = paired_phone(host)
    params, aus = stream.access_units(clip(tmp_path, "a.h264"))
    g = granted(a)
    s = open_socket(host, g)
    stream_event(host, "started")
    s.send_config(0, "h264", params)
    feedback(s)
    made = command(host, "record " + g["stream_id"].hex() + " " + str(tmp_path / "end.mp4"))
    assert "recording" in made
    # The recording asks the phone for a key frame in the next feedback.
    assert poll_feedback(s)["keyframe"] is True
    for n, (au, key, _) in enumerate(aus[:12]):
        s.send_media(0, stream.KEY_FRAME if key else 0, n * 33333, au)
    settle(s)
    s.send_control("end")
    rec = stream_event(host, "recording")
    assert rec["error"] is None and rec["frames"] == 12
    assert int(ffprobe(tmp_path / "end.mp4", "-count_frames", "-show_streams")["streams"][0]["nb_read_frames"]) == 12
    assert stream_event(host, "ended")["reason"] == "ended"


def test_recording_refuses_hevc_and_bad_ids(host, tmp_path):
    a = paired_phone(host)
    command(host, 'stream_policy {"video": ["hevc"]}')
    params, _ = hevc_access_units(clip(tmp_path, "c.hevc", codec="libx265", seconds=0.2))
    g = granted(a, codecs=("hevc",))
    s = open_socket(host, g)
    stream_event(host, "started")
    s.send_config(0, "hevc", params)
    stream_event(host, "config")
    feedback(s)
    cases = [
        (g["stream_id"].hex(), "only H.264 can be recorded"),
        (g["stream_id"].hex()[:-1], "bad stream id"),
        ("00" * 16, "not streaming"),
    ]
    for sid, error in cases:
        assert command(host, f"record {sid} {tmp_path / 'never.mp4'}") == {"error": error}
    assert not (tmp_path / "never.mp4").exists()


@pytest.mark.parametrize("size", ["320x232", "1920x1080", "330x186"])
def test_hevc_cropped_size_matches_ffprobe(host, tmp_path, size):
    a = paired_phone(host)
    command(host, 'stream_policy {"video": ["hevc"]}')
    # The clip is made first: a phone silent for ten seconds loses its stream.
    path = tmp_path / "s.hevc"
    params, _ = hevc_access_units(clip(tmp_path, "s.hevc", codec="libx265", size=size, seconds=0.2))
    st = ffprobe(path, "-show_streams")["streams"][0]
    g = granted(a, codecs=("hevc",))
    s = open_socket(host, g)
    stream_event(host, "started")
    s.send_config(0, "hevc", params)
    config = stream_event(host, "config")
    assert (config["width"], config["height"]) == (st["width"], st["height"])


def test_late_frames_are_dropped_until_a_key_frame(host, tmp_path):
    a = paired_phone(host)
    params, aus = stream.access_units(clip(tmp_path, "d.h264"))
    g = granted(a)
    s = open_socket(host, g)
    stream_event(host, "started")
    s.send_config(0, "h264", params)
    feedback(s)
    key, deltas = aus[0][0], [au for au, k, _ in aus if not k]
    s.send_media(0, stream.KEY_FRAME, 0, key)
    time.sleep(0.4)  # the next picture is at least 400 ms later than its pts says
    s.send_media(0, 0, 33333, deltas[0])
    raw, fb = feedback(s)
    assert fb["dropped"] >= 1 and fb["keyframe"] is True and fb["rx_pts_us"] == 0
    # A key frame is always handed on, and with it the pump stops waiting.
    s.send_media(0, stream.KEY_FRAME, 500000, key)
    s.send_media(0, 0, 533333, deltas[1])
    fb = poll_feedback(s)
    while fb["rx_pts_us"] != 533333:
        fb = poll_feedback(s)
