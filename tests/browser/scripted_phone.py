"""What the browser tests' scripted phones share: the end-to-end tests'
phone library (tests/e2e) on the path, one JSON line on stdout for each
thing a phone says, pairing with the running program by the PIN its page
shows, and the commands read from stdin."""
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

from phone import frames, noise, stream  # noqa: E402
from program import pair_by_pin, wait_pairing_stored  # noqa: E402


def say(**fields):
    print(json.dumps(fields), flush=True)


def paired_keys(port, pin):
    """The keys of a new phone paired by PIN, once the PC has stored the
    pairing; its pairing session is closed."""
    keys = noise.new_keypair()
    client, _ = pair_by_pin(port, keys, pin)
    wait_pairing_stored(client)
    client.close()
    return keys


def open_stream(client, kind, width, height, timeout=10.0):
    """Asks the PC for a stream of that kind (H.264 at 30 pictures a second)
    and opens its stream socket: (the socket, None), or (None, the refusal)."""
    client.send(frames.cbor_frame(stream.STREAM_OPEN, {
        "req_id": 1, "kind": kind, "video": {"codecs": ["h264"], "width": width, "height": height, "fps": 30}}))
    while True:
        f = client.read()
        if f.type == stream.STREAM_REFUSAL:
            return None, f.body()
        if f.type == stream.STREAM_GRANT:
            break
    grant = stream.grant_from_payload(f.payload)
    socket = stream.StreamPhone(grant["port"], grant["stream_id"], grant["key"], timeout=timeout)
    socket.handshake()
    return socket, None


def commands():
    """The words of each line on stdin that has any, until stdin ends."""
    for line in sys.stdin:
        words = line.split()
        if words:
            yield words
