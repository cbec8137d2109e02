"""A test phone for the camera view's browser test: pairs with the running
program by PIN, asks for a camera stream on a new session and plays
ffmpeg's solid-colour clips into it as the page's test asks.

Usage: camera_phone.py <session port> <pin> <work folder>
Commands, one a line on stdin; each answers one JSON line on stdout:
  open                 asks for a camera stream and opens its socket (or says why it was refused)
  play <colour> <s>    plays a 320x240 clip of that colour, s seconds long, at 30 frames a second
  pause | resume       the camera paused (a call) and back
  end                  ends the stream
"""
import json
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

from phone import frames, noise, session, stream  # noqa: E402
from test_problem_report import pair_by_pin, wait_pairing_stored  # noqa: E402
from test_stream_media import clip  # noqa: E402

FRAME_US = 33_333


def say(**fields):
    print(json.dumps(fields), flush=True)


def open_camera(port, keys):
    client = session.SessionClient(port, keys).handshake_xx(session.RECONNECT_XX)
    client.send(frames.cbor_frame(stream.STREAM_OPEN, {
        "req_id": 1, "kind": "camera", "video": {"codecs": ["h264"], "width": 320, "height": 240, "fps": 30}}))
    while True:
        f = client.read()
        if f.type == stream.STREAM_REFUSAL:
            client.close()
            return None, None, f.body()
        if f.type == stream.STREAM_GRANT:
            break
    grant = stream.grant_from_payload(f.payload)
    s = stream.StreamPhone(grant["port"], grant["stream_id"], grant["key"])
    s.handshake()
    return client, s, grant["stream_id"].hex()


def main():
    port, pin, work = int(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    keys = noise.new_keypair()
    pairing_client, _ = pair_by_pin(port, keys, pin)
    wait_pairing_stored(pairing_client)
    pairing_client.close()
    say(ready=True)
    client = s = None
    sent = 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "open":
            client, s, answer = open_camera(port, keys)
            if s is None:
                say(refused=answer)
            else:
                say(opened=answer)
        elif words[0] == "play":
            colour, seconds = words[1], float(words[2])
            params, aus = stream.access_units(clip(work, f"{colour}.h264", colours=(colour,), seconds=seconds))
            s.send_config(0, "h264", params)
            due = time.monotonic()
            for au, key, _ in aus:
                s.send_media(0, stream.KEY_FRAME if key else 0, sent * FRAME_US, params + au if key else au)
                sent += 1
                due += FRAME_US / 1e6
                time.sleep(max(0.0, due - time.monotonic()))
            say(played=len(aus))
        elif words[0] in ("pause", "resume"):
            s.send_control(words[0], "call" if words[0] == "pause" else None)
            say(sent=words[0])
        elif words[0] == "end":
            s.send_control("end", "done")
            say(sent="end")
    if s is not None:
        s.close()
    if client is not None:
        client.close()


if __name__ == "__main__":
    main()
