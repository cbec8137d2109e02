"""A test phone for the browser tests: pairs with the running program by PIN
and works out the four security words on its own side, then keeps its
session open and answers commands.

Usage: pairing_phone.py <session port> <pin> <phone name>
First line on stdout: {"words": [...], "device_id": "..."} once paired.
Commands, one a line on stdin; each answers one JSON line on stdout:
  ack_text            reads the session up to a Text, acknowledges it: {"text": ...}
  await_end           reads the paired session until the PC ends it: {"revoke": reason or null}
  reconnect           a new session as a known phone: {"connected": true} or {"refused": code}
  mirror              asks for a mirror stream and opens its stream socket: {"stream_id": hex}
  await_stream_close  reads the session up to the PC's end of a stream: {"stream_id": hex, "reason": ...}
  stream_alive        pings on the stream socket: {"alive": true} when the PC answers
  receive_file        takes the next file the PC sends, checking its chunk hashes and
                      whole hash with b3sum: {"name": ..., "size": n, "sha256": hex, "code": FileDone code}
  reject_file <code>  answers the next file the PC offers with Reject and that code, no reason
                      word: {"rejected": name}
  fail_file <code>    takes the next file whole and answers its end with FileDone and that code,
                      no reason word: {"failed": name}
  hold_file           takes the next file whole and leaves its end unanswered: {"held": name}
  await_cancel        reads on until the PC cancels the held file: {"cancel": code}
"""
import hashlib
import sys

import cbor2

from scripted_phone import commands, open_stream, say
from phone import frames, noise, pairing, records, session, stream
from phone.file_receive import FileReceiver, file_done, reject
from program import pair_by_pin

# Generous: the program may be one of many under a sanitizer.
SOCKET_TIMEOUT_S = 120.0


def ack_text(client):
    while True:
        f = client.read()
        if f.type == frames.TEXT:
            body = f.body()
            client.send(frames.cbor_frame(frames.TEXT_ACK, {"id": body["id"]}))
            return body["text"]


def await_end(client):
    """The Revoke frame's reason, if one came before the end."""
    reason = None
    while True:
        try:
            f = client.read()
        except (records.Closed, ConnectionResetError):
            return reason
        if f.type == frames.REVOKE:
            reason = f.body().get("reason")


def reconnect(port, keys, pc_static_pk):
    client = session.SessionClient(port, keys, timeout=SOCKET_TIMEOUT_S)
    try:
        client.reconnect_ik(pc_static_pk)
    except session.Rejected as refused:
        return {"refused": refused.code}
    finally:
        client.close()
    return {"connected": True}


def open_mirror(client):
    socket, refusal = open_stream(client, "mirror", 1280, 720, timeout=SOCKET_TIMEOUT_S)
    assert socket is not None, f"mirror refused: {refusal}"
    return socket


def await_stream_close(client):
    while True:
        f = client.read()
        if f.type == stream.STREAM_CLOSE:
            body = cbor2.loads(f.payload)
            return {"stream_id": bytes(body["stream_id"]).hex(), "reason": body.get("reason")}


def stream_alive(socket, n=7):
    try:
        socket.send(frames.cbor_frame(frames.PING, {"n": n}))
        while True:
            f = socket.read()
            if f.type == frames.PONG and cbor2.loads(f.payload)["n"] == n:
                return True
    except (records.Closed, ConnectionResetError, BrokenPipeError):
        return False


def receive_file(client):
    receiver = FileReceiver(client)
    receiver.run_until(lambda r: r.ended(1), timeout=SOCKET_TIMEOUT_S)
    f = next(iter(receiver.files.values()))
    return {"name": f.name, "size": len(f.data), "sha256": hashlib.sha256(bytes(f.data)).hexdigest(),
            "code": f.done_code, "faults": f.faults}


def reject_file(client, code):
    receiver = FileReceiver(client, on_offer=lambda meta: reject(meta["file_id"], code))
    receiver.run_until(lambda r: r.offers, timeout=SOCKET_TIMEOUT_S)
    return {"rejected": next(iter(receiver.files.values())).name}


def fail_file(client, code):
    receiver = FileReceiver(client, on_end=lambda f: file_done(f.file_id, code))
    receiver.run_until(lambda r: r.ended(1), timeout=SOCKET_TIMEOUT_S)
    return {"failed": next(iter(receiver.files.values())).name}


def hold_file(client):
    receiver = FileReceiver(client, on_end=lambda f: None)
    receiver.run_until(lambda r: any(f.end is not None for f in r.files.values()), timeout=SOCKET_TIMEOUT_S)
    return receiver, {"held": next(iter(receiver.files.values())).name}


def await_cancel(receiver):
    receiver.run_until(lambda r: any(f.cancel is not None for f in r.files.values()), timeout=SOCKET_TIMEOUT_S)
    return {"cancel": next(f.cancel for f in receiver.files.values() if f.cancel is not None)["code"]}


def main():
    port, pin, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    keys = noise.new_keypair()
    client, _ = pair_by_pin(port, keys, pin, name, hello=session.hello(name=name, caps=0), timeout=SOCKET_TIMEOUT_S)
    pc_static_pk = client.pc_static_pk
    words = pairing.security_words(pc_static_pk, keys.public.data, pairing.load_word_list())
    say(words=words, device_id=pairing.device_id_text(pairing.device_id(keys.public.data)))
    mirror = None
    held = None
    for command in (" ".join(each) for each in commands()):
        if command == "ack_text":
            say(text=ack_text(client))
        elif command == "await_end":
            say(revoke=await_end(client))
        elif command == "reconnect":
            say(**reconnect(port, keys, pc_static_pk))
        elif command == "mirror":
            mirror = open_mirror(client)
            say(stream_id=mirror.stream_id.hex())
        elif command == "await_stream_close":
            say(**await_stream_close(client))
        elif command == "stream_alive":
            say(alive=stream_alive(mirror))
        elif command == "receive_file":
            say(**receive_file(client))
        elif command.startswith("reject_file "):
            say(**reject_file(client, int(command.split()[1])))
        elif command == "hold_file":
            held, answer = hold_file(client)
            say(**answer)
        elif command == "await_cancel":
            say(**await_cancel(held))
        elif command.startswith("fail_file "):
            say(**fail_file(client, int(command.split()[1])))
        else:
            say(error=f"unknown command {command}")


if __name__ == "__main__":
    main()
