"""The phone's own identity and pairing derivations against the PC's."""
import os
import subprocess

import pytest

from phone import pairing


def probe_path():
    build = os.environ.get("VELKRIN_BUILD_DIR")
    if not build:
        pytest.skip("VELKRIN_BUILD_DIR is not set (run through ctest)")
    path = os.path.join(build, "tests", "pairing_probe")
    assert os.path.exists(path), "build the tree first: " + path
    return path


def probe(*args):
    out = subprocess.run([probe_path(), *args], check=True, capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


class CpacePc:
    """The PC's CPace side, driven line by line."""

    def __init__(self, pin, sid):
        self.proc = subprocess.Popen([probe_path(), "cpace", pin, sid.hex()], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def send(self, data):
        self.proc.stdin.write(data.hex() + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0


# --- the phone's implementation against the published CPace vectors ----------

def test_phone_cpace_matches_draft_vectors():
    prs = b"Password"
    ci = bytes.fromhex("0b415f696e69746961746f720b425f726573706f6e646572")
    sid = bytes.fromhex("7e4b4791d6a8ef019b936c79fb7f2c57")
    g = pairing.calculate_generator(prs, ci, sid)
    assert g.hex() == "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56"
    ya = bytes.fromhex("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08")
    yb = bytes.fromhex("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d")
    Ya = pairing.ristretto_scalarmult(ya, g)
    Yb = pairing.ristretto_scalarmult(yb, g)
    k = pairing.ristretto_scalarmult(ya, Yb)
    assert k == pairing.ristretto_scalarmult(yb, Ya)
    assert pairing.isk(sid, k, Ya, b"ADa", Yb, b"ADb").hex() == (
        "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
        "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447")


# --- identities --------------------------------------------------------------

@pytest.mark.parametrize("seed", range(5))
def test_device_id_matches(seed):
    pk = os.urandom(32) if seed else bytes(32)
    dev = pairing.device_id(pk)
    assert probe("device-id", pk.hex()) == dev.hex() + " " + pairing.device_id_text(dev)


# --- security words ----------------------------------------------------------

def test_security_words_match_in_both_orders():
    words = pairing.load_word_list()
    assert words[0] == "abacus" and words[-1] == "zoom"
    for _ in range(10):
        a, b = os.urandom(32), os.urandom(32)
        expected = " ".join(pairing.security_words(a, b, words))
        assert probe("words", a.hex(), b.hex()) == expected
        assert probe("words", b.hex(), a.hex()) == expected


def test_security_words_first_word_is_the_most_significant_digit():
    words = pairing.load_word_list()
    # Keys whose derived value is known to the phone: pick any and check the
    # digits explicitly, so an order mistake on either side shows.
    a, b = bytes(range(32)), bytes(range(1, 33))
    v = int.from_bytes(pairing.hkdf(b"", a + b, pairing.SECURITY_WORDS_LABEL, 8), "big") % 7776 ** 4
    first = words[v // 7776 ** 3]
    last = words[v % 7776]
    got = probe("words", a.hex(), b.hex()).split(" ")
    assert got[0] == first and got[3] == last


# --- QR proof ----------------------------------------------------------------

def test_qr_proof_both_ways():
    secret, sid = os.urandom(16), os.urandom(32)
    mine = pairing.qr_proof(secret, sid, b"initiator")
    answer = probe("qr", secret.hex(), sid.hex(), mine.hex())
    assert answer == "ok " + pairing.qr_proof(secret, sid, b"responder").hex()


@pytest.mark.parametrize("case", ["other session", "other secret", "responder role"])
def test_qr_proof_refused(case):
    secret, sid = os.urandom(16), os.urandom(32)
    if case == "other session":
        proof = pairing.qr_proof(secret, os.urandom(32), b"initiator")
    elif case == "other secret":
        proof = pairing.qr_proof(os.urandom(16), sid, b"initiator")
    else:
        proof = pairing.qr_proof(secret, sid, b"responder")
    assert probe("qr", secret.hex(), sid.hex(), proof.hex()) == "bad"


# --- CPace exchange ----------------------------------------------------------

def test_cpace_same_pin_confirms_both_ways():
    sid = os.urandom(32)
    phone = pairing.CpaceInitiator("004271", sid)
    pc = CpacePc("004271", sid)
    reply = pc.send(phone.share)
    assert reply.startswith("share ")
    phone.finish(bytes.fromhex(reply.split(" ")[1]))
    final = pc.send(phone.tag_a())
    assert final == "ok " + phone.expected_tag_b().hex()
    pc.close()


def test_cpace_wrong_pin_is_refused_at_the_tag():
    sid = os.urandom(32)
    phone = pairing.CpaceInitiator("123456", sid)
    pc = CpacePc("123457", sid)
    reply = pc.send(phone.share)
    assert reply.startswith("share ")
    phone.finish(bytes.fromhex(reply.split(" ")[1]))
    assert pc.send(phone.tag_a()) == "error 203 wrong PIN"
    pc.close()


def test_cpace_tag_over_another_session_is_refused():
    sid = os.urandom(32)
    phone = pairing.CpaceInitiator("555555", sid)
    pc = CpacePc("555555", sid)
    phone.finish(bytes.fromhex(pc.send(phone.share).split(" ")[1]))
    phone.sid = os.urandom(32)
    assert pc.send(phone.tag_a()) == "error 203 wrong PIN"
    pc.close()


@pytest.mark.parametrize("share,message", [
    (bytes(32), "identity CPace share"),
    (bytes.fromhex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c"), "invalid CPace share"),
    (bytes.fromhex("6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b999"), "invalid CPace share"),
])
def test_cpace_bad_phone_share_gets_no_share_back(share, message):
    pc = CpacePc("000000", os.urandom(32))
    assert pc.send(share) == "error 203 " + message
    pc.close()
