"""A test phone for the browser tests: pairs with the running program by
PIN, asks to steer the PC and, once allowed, points its laser at one spot
four times a second until its standard input ends (with "once": points
once, then only waits).

Usage: laser_phone.py <session port> <pin> <x> <y> [once]   (ten-thousandths of the screen)
Says, one JSON line each on stdout, every remote-control state the PC
reports ({"state": "asking"}, {"state": "allowed"} …).
"""
import select
import sys
import threading

from scripted_phone import say
from phone import families as fam
from phone import frames, noise
from program import pair_by_pin

LASER = 3


def main():
    port, pin, x, y = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    once = sys.argv[5:] == ["once"]
    pointed = False
    client, _ = pair_by_pin(port, noise.new_keypair(), pin)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    client.send(frames.cbor_frame(fam.REMOTE_OPEN, {"open": True}))
    allowed = False
    while not done.is_set():
        if select.select([client.sock], [], [], 0.25)[0]:
            f = client.read()
            if f.type == fam.REMOTE_STATE:
                state = f.body()["state"]
                allowed = state == "allowed"
                say(state=state)
        if allowed and not (once and pointed):
            client.send(frames.frame_bytes(fam.REMOTE_POINTER, 0, fam.remote_pointer(LASER, 0, 0, x, y)))
            pointed = True
    client.close()


if __name__ == "__main__":
    main()
