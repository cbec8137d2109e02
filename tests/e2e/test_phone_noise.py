"""Proves the phone's own Noise stack works before it is used as an oracle."""
from phone import noise


def run_xx(prologue):
    a_static, b_static = noise.new_keypair(), noise.new_keypair()
    a = noise.start("XX", True, prologue, a_static)
    b = noise.start("XX", False, prologue, b_static)
    buf = bytearray()
    a.write_message(b"", buf)
    b.read_message(bytes(buf), bytearray())
    buf = bytearray()
    b.write_message(b"", buf)
    a.read_message(bytes(buf), bytearray())
    buf = bytearray()
    a_pair = a.write_message(b"", buf)
    b_pair = b.read_message(bytes(buf), bytearray())
    assert a.rs.data == b_static.public.data
    assert b.rs.data == a_static.public.data
    return a_pair, b_pair


def test_xx_handshake_between_two_phone_objects():
    (a_send, a_recv), (b_recv, b_send) = run_xx(b"prologue")
    msg = a_send.encrypt_with_ad(b"", b"ping")
    assert b_recv.decrypt_with_ad(b"", msg) == b"ping"
    reply = b_send.encrypt_with_ad(b"", b"pong")
    assert a_recv.decrypt_with_ad(b"", reply) == b"pong"


def test_mismatched_prologue_fails():
    a_static, b_static = noise.new_keypair(), noise.new_keypair()
    a = noise.start("XX", True, b"one", a_static)
    b = noise.start("XX", False, b"two", b_static)
    buf = bytearray()
    a.write_message(b"", buf)
    b.read_message(bytes(buf), bytearray())
    buf = bytearray()
    b.write_message(b"", buf)
    try:
        a.read_message(bytes(buf), bytearray())
    except Exception:
        return
    raise AssertionError("a different prologue must break the handshake")
