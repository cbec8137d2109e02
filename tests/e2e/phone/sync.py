"""The phone's sync peer: its replica's operation logs, and the three sync
messages (hello 0xA0, operations 0xA1, summary 0xA2) written with cbor2 from
the wire form alone.

An operation is a map with keys in the order d, n, w, c, r, f, then p and x
when present; a summary maps each namespace to a list of [device, count]
pairs in device order."""
import time

import cbor2

from . import frames

HELLO, OPS, SUMMARY = 0xA0, 0xA1, 0xA2
CLIP, NOTE = 0x20, 0x40


def op(d, n, w, c, r, f, p=None, x=None):
    body = {"d": d, "n": n, "w": w, "c": c, "r": r, "f": dict(sorted(f.items()))}
    if p is not None:
        body["p"] = [[wall, counter, device] for wall, counter, device in p]
    if x is not None:
        body["x"] = x
    return body


def summary_form(streams):
    return {ns: [[dev, count] for dev, count in sorted(devices.items())] for ns, devices in sorted(streams.items())}


def hello_frame(dev, streams):
    return frames.cbor_frame(HELLO, {"v": 1, "dev": dev, "streams": summary_form(streams)})


def ops_frame(ns, batch, ops):
    return frames.cbor_frame(OPS, {"s": ns, "b": batch, "ops": ops})


def summary_frame(batch, streams):
    return frames.cbor_frame(SUMMARY, {"b": batch, "streams": summary_form(streams)})


def read_summary(form):
    """{ns: {device: count}} from the pair-list form."""
    return {ns: {dev: count for dev, count in pairs} for ns, pairs in form.items()}


class SyncPeer:
    """One phone's replica, reduced to what the exchange needs: per namespace,
    per device, the operations held in sequence order."""

    def __init__(self, device, namespaces):
        self.device = device
        self.logs = {ns: {} for ns in namespaces}
        self.next_batch = 1

    def counts(self):
        return {ns: {dev: len(log) for dev, log in devices.items()} for ns, devices in self.logs.items()}

    def hello(self):
        return hello_frame(self.device, self.counts())

    def write(self, ns, record, fields):
        """A local operation; gives the frame that carries it."""
        log = self.logs[ns].setdefault(self.device, [])
        new = op(self.device, len(log) + 1, int(time.time() * 1000), 0, record, fields)
        log.append(new)
        frame = ops_frame(ns, self.next_batch, [new])
        self.next_batch += 1
        return frame

    def take(self, body):
        """Applies a received operations message in sequence order (repeats
        and early ones are left out) and gives the summary that answers it."""
        for o in body["ops"]:
            log = self.logs[body["s"]].setdefault(o["d"], [])
            if o["n"] == len(log) + 1:
                log.append(o)
        return summary_frame(body["b"], self.counts())
