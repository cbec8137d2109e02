"""Noise handshakes for the test phone, over dissononce."""
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PATTERNS = {"XX": XXHandshakePattern, "IK": IKHandshakePattern}


def new_keypair():
    return X25519DH().generate_keypair()


def handshake_state():
    return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), X25519DH())


def start(pattern, initiator, prologue, s, rs=None):
    """Returns an initialised HandshakeState for pattern "XX" or "IK"."""
    hs = handshake_state()
    hs.initialize(PATTERNS[pattern](), initiator, prologue, s=s, rs=rs)
    return hs
