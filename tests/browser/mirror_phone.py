"""A test phone for the browser tests: pairs with the running program by
PIN, asks for a mirror stream and plays an H.264 clip that ffmpeg made into
it at real-time pace, over and over, until told to stop. Whenever the PC's
feedback asks for a key frame, the next picture sent is one.

Usage: mirror_phone.py <session port> <pin>
Says, one JSON line each on stdout:
  {"ready": true, "stream_id": hex}   the stream socket is open, the configuration sent
  {"keyframe": n}                     the n-th key-frame request was heard
  {"stopped": pictures sent}          after "stop" on stdin (or its end)
"""
import os
import select
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import cbor2

from scripted_phone import open_stream, say
from phone import noise, stream
from program import pair_by_pin

FRAME_US = 33_333


def make_clip():
    """Red, lime and blue, a second each, 320x240 at 30 pictures a second, a
    key frame every 10 pictures, one access unit delimiter per picture."""
    colours = ("red", "lime", "blue")
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "clip.h264")
        inputs = []
        for c in colours:
            inputs += ["-f", "lavfi", "-i", f"color=c={c}:s=320x240:r=30:d=1"]
        concat = "".join(f"[{i}:v]" for i in range(len(colours))) + f"concat=n={len(colours)}:v=1[v]"
        subprocess.run(["ffmpeg", "-v", "error", "-y", *inputs, "-filter_complex", concat, "-map", "[v]",
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-x264-params",
                        "aud=1:keyint=10:min-keyint=10:scenecut=0:bframes=0", "-bsf:v", "h264_mp4toannexb",
                        "-f", "h264", out], check=True)
        return stream.access_units(Path(out).read_bytes())


def main():
    port, pin = int(sys.argv[1]), sys.argv[2]
    params, aus = make_clip()
    keys = noise.new_keypair()
    client, _ = pair_by_pin(port, keys, pin)
    s, refusal = open_stream(client, "mirror", 320, 240, timeout=60)
    if s is None:
        raise SystemExit(f"refused: {refusal}")
    s.send_config(0, "h264", params)
    say(ready=True, stream_id=s.stream_id.hex())

    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
    requests = 0
    sent = 0
    at = 0  # index into the clip
    start = time.monotonic()
    while not stop.is_set():
        # Feedback the PC sent meanwhile; a key-frame request moves the clip
        # on to its next key frame.
        while select.select([s.sock], [], [], 0)[0]:
            f = s.read()
            if f.type == stream.MEDIA_STATS and cbor2.loads(f.payload).get("keyframe"):
                requests += 1
                say(keyframe=requests)
                while not aus[at][1]:
                    at = (at + 1) % len(aus)
        au, key, _ = aus[at]
        s.send_media(0, stream.KEY_FRAME if key else 0, sent * FRAME_US, params + au if key else au)
        sent += 1
        at = (at + 1) % len(aus)
        delay = start + sent * FRAME_US / 1e6 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    s.send_control("end")
    say(stopped=sent)
    s.close()
    client.close()


if __name__ == "__main__":
    main()
