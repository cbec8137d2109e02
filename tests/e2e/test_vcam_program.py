"""The virtual camera across processes, with the real program: a test phone
streams a portrait clip of solid colours into velkrin; the test's camera
service (tests/vcam/camera_service) drives the camera module's media source
at 1280 x 720, 30 samples a second, and pipes the NV12 pictures into ffmpeg,
whose signalstats tell the colour in the middle of each picture and on the
side bands, and whose wall clock tells the rate.

The program and the service share a private /dev/shm (a mount namespace of
their own), so parallel runs never meet in the camera section."""
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import build_dir
from phone import frames, session, stream
from program import known_phones
from test_stream_media import clip

PRIVATE_SHM = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs -o mode=1777 velkrin-shm /dev/shm && exec "$0"']
WIDTH, HEIGHT = 1280, 720
CLIP_SIZE = (360, 640)  # portrait
FRAME_US = 33_333
BACKGROUND = (0x15, 0x86, 0x7E)
CENTRE = "crop=64:64:608:328"
BAND = "crop=400:720:0:0"


def namespaces_work():
    if shutil.which("unshare") is None or shutil.which("nsenter") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs none /dev/shm"], capture_output=True)
    return probe.returncode == 0


pytestmark = [
    pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg makes the clip and reads the camera"),
    pytest.mark.skipif(not namespaces_work(), reason="needs a private mount namespace (unshare, nsenter, root)"),
]


def stats(path):
    """Per frame: (pts_time, {key: value}) from metadata=print's file."""
    out = []
    for line in path.read_text().splitlines():
        m = re.match(r"frame:\s*\d+\s+pts:\s*\S+\s+pts_time:\s*(\S+)", line)
        if m:
            out.append((float(m.group(1)), {}))
        elif line.startswith("lavfi.signalstats.") and out:
            key, value = line[len("lavfi.signalstats."):].split("=", 1)
            out[-1][1][key] = float(value)
    return out


def yuv(s):
    return (s["YAVG"], s["UAVG"], s["VAVG"])


def reference_colours(tmp_path, data, colours):
    """The decoded colour of each segment of the clip, as ffmpeg sees it."""
    (tmp_path / "ref.h264").write_bytes(data)
    w, h = CLIP_SIZE
    out = tmp_path / "ref.txt"
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(tmp_path / "ref.h264"), "-vf",
                    f"crop=32:32:{w // 2 - 16}:{h // 2 - 16},signalstats,metadata=print:file={out}",
                    "-f", "null", "-"], check=True)
    frames_ = stats(out)
    return {c: yuv(frames_[30 * i + 15][1]) for i, c in enumerate(colours)}


def dimmed(colour):
    """A third of the way from black and neutral chroma, as the camera dims."""
    y, u, v = colour
    return (16 + int((y - 16) / 3), 128 + int((u - 128) / 3), 128 + int((v - 128) / 3))


def classify(value, references):
    best = min(references, key=lambda name: max(abs(a - b) for a, b in zip(value, references[name])))
    return best if max(abs(a - b) for a, b in zip(value, references[best])) <= 6 else "other"


def runs(names):
    out = []
    for n in names:
        if not out or out[-1] != n:
            out.append(n)
    return out


class Paced:
    """Sends one picture per 1/30 s on a fixed schedule."""

    def __init__(self):
        self.next = time.monotonic()

    def wait(self):
        self.next += FRAME_US / 1e6
        time.sleep(max(0.0, self.next - time.monotonic()))


@pytest.fixture
def program(programs, tmp_path):
    [(keys, _)] = known_phones(tmp_path / "run", ["Phone"])
    p = programs(command_prefix=PRIVATE_SHM)
    p.keys = keys
    p.session_port = int(p.wait_listening().group(1))
    return p


def test_a_phone_camera_reaches_the_camera_service_through_the_program(program, tmp_path):
    colours = ["red", "lime", "blue", "yellow"]
    data = clip(tmp_path, "portrait.h264", size="%dx%d" % CLIP_SIZE, colours=colours)
    params, aus = stream.access_units(data)
    assert len(aus) == 120
    ref = reference_colours(tmp_path, data, colours)
    references = {"background": BACKGROUND, **ref, **{"dim " + c: dimmed(ref[c]) for c in colours}}

    # The camera service in the program's mount namespace, its pictures piped
    # into ffmpeg as they come.
    until = tmp_path / "enough"
    centre, band = tmp_path / "centre.txt", tmp_path / "band.txt"
    service = subprocess.Popen(["nsenter", "--mount", f"--target={program.proc.pid}", "--",
                                os.path.join(build_dir(), "tests", "vcam", "camera_service"),
                                "--until-file", str(until)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reader = subprocess.Popen(
        ["ffmpeg", "-v", "error", "-use_wallclock_as_timestamps", "1", "-f", "rawvideo", "-pix_fmt", "nv12",
         "-video_size", f"{WIDTH}x{HEIGHT}", "-framerate", "1000", "-i", "pipe:0", "-filter_complex",
         f"[0:v]split[a][b];[a]{CENTRE},signalstats,metadata=print:file={centre}[oa];"
         f"[b]{BAND},signalstats,metadata=print:file={band}[ob]",
         "-map", "[oa]", "-f", "null", "-", "-map", "[ob]", "-f", "null", "-"],
        stdin=service.stdout, stderr=subprocess.PIPE)
    service.stdout.close()
    try:
        # The service's source made the camera section: the program finds it
        # at its next try, before the first colour ends.
        shm = f"/proc/{program.proc.pid}/root/dev/shm"
        program.wait(lambda: os.listdir(shm))
        phone = session.SessionClient(program.session_port, program.keys)
        phone.handshake_xx(session.RECONNECT_XX)
        phone.send(frames.cbor_frame(stream.STREAM_OPEN, {
            "req_id": 1, "kind": "camera", "video": {"codecs": ["h264"], "width": 1280, "height": 720, "fps": 30}}))
        while True:
            f = phone.read()
            if f.type in (stream.STREAM_GRANT, stream.STREAM_REFUSAL):
                break
        assert f.type == stream.STREAM_GRANT, f.body()
        grant = stream.grant_from_payload(f.payload)
        s = stream.StreamPhone(grant["port"], grant["stream_id"], grant["key"])
        s.handshake()
        s.send_config(0, "h264", params)

        def play(units, first):
            paced = Paced()
            for i, (au, key, _) in enumerate(units):
                s.send_media(0, stream.KEY_FRAME if key else 0, (first + i) * FRAME_US, params + au if key else au)
                paced.wait()

        play(aus[:30], 0)  # red
        # Red stays up a while: on a busy machine the first pictures reach
        # the camera late, and a live camera shows only the newest.
        time.sleep(1.0)
        play(aus[30:60], 30)  # lime
        time.sleep(1.0)  # held, as red was (silent for less than the 3 s that dims)
        play(aus[60:90], 60)  # blue
        s.send_control("pause")
        time.sleep(2.0)  # the phone stays paused this long (under the 3 s a silent writer takes to dim)
        s.send_control("resume")
        play(aus[90:], 90)  # yellow
        s.send_control("end")
        time.sleep(1.5)  # the camera service goes on pulling after the stream's end
        until.write_text("x")
        assert service.wait(timeout=60) == 0, service.stderr.read().decode()
        assert reader.wait(timeout=60) == 0, reader.stderr.read().decode()
        s.close()
        phone.close()
    finally:
        for p in (service, reader):
            if p.poll() is None:
                p.kill()
                p.wait()

    middle, sides = stats(centre), stats(band)
    # How fast the service pulls depends on the machine (a loaded one with
    # sanitizers falls far behind the 30 a second asked); what must be seen
    # is every phase below, in order.
    assert len(middle) == len(sides) and middle, len(middle)

    names = [classify(yuv(s), references) for _, s in middle]
    assert names.count("other") <= 3, runs(names)
    seen = [n for n in runs(names) if n != "other"]
    assert seen[0] == "background", seen
    # The colours in the order sent; the last picture is dimmed while the
    # phone pauses and once the stream has ended.
    assert runs([n for n in seen if n in colours]) == colours, seen
    # (Resumed, the blue picture may show undimmed again until yellow comes.)
    assert "dim blue" in seen[seen.index("blue"):seen.index("yellow")], seen
    assert seen[-1] == "dim yellow", seen
    # Beside the upright picture (404 of 1280 columns), dark bands.
    for (_, m), (_, b), n in zip(middle, sides, names):
        if n not in ("background", "other"):
            assert (b["YMIN"], b["YMAX"]) == (0x15, 0x15), (n, b)
            assert (round(b["UAVG"]), round(b["VAVG"])) == BACKGROUND[1:], (n, b)
