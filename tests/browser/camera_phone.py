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
import sys
import time
from pathlib import Path

from scripted_phone import commands, open_stream, paired_keys, say
from phone import session, stream
from test_stream_media import clip

FRAME_US = 33_333


def open_camera(port, keys):
    client = session.SessionClient(port, keys).handshake_xx(session.RECONNECT_XX)
    s, refusal = open_stream(client, "camera", 320, 240)
    if s is None:
        client.close()
        return None, None, refusal
    return client, s, s.stream_id.hex()


def main():
    port, pin, work = int(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    keys = paired_keys(port, pin)
    say(ready=True)
    client = s = None
    sent = 0
    for words in commands():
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
