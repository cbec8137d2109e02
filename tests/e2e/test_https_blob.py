"""The PC's HTTPS blob channel, driven by curl and by a hand-written HTTP/1.1
client over pinned TLS: uploads in pieces, heads, ranges, texts, links,
authorization, per-phone separation and the ways a request can go wrong."""
import base64
import hashlib
import json
import os
import socket
import ssl
import subprocess
import tempfile
import time

import pytest

from conftest import build_dir
from phone.https_client import HttpsHost

TEXT_ID = "0123456789abcdef0123456789ABCDEF"
MiB = 1024 * 1024


@pytest.fixture
def make_host(tmp_path):
    started = []

    def start(*args, env=None):
        # Its data under the test's own folder, which pytest clears: left to
        # itself the program makes one in the system's temporary folder and
        # leaves it there for the test to look into.
        data = tmp_path / f"https-host-{len(started)}"
        data.mkdir()
        h = HttpsHost(os.path.join(build_dir(), "tests", "https_host"), *args, "--data", str(data), env=env)
        started.append(h)
        return h

    yield start
    for h in started:
        assert h.close() == 0


@pytest.fixture
def host(make_host):
    return make_host("--dev-token", "dev-secret-1", "--development", "1")


class Curl:
    def __init__(self, status, headers, body, http_version):
        self.status = status
        self.headers = headers
        self.body = body
        self.http_version = http_version

    def header(self, name):
        for n, v in self.headers:
            if n == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)


def curl(host, method, path, *extra, auth=None, data=None, pin=None):
    """One request with curl against the pinned server; the last response
    (after any 100 Continue) with its headers and body."""
    with tempfile.TemporaryDirectory() as tmp:
        head_file = os.path.join(tmp, "head")
        body_file = os.path.join(tmp, "body")
        cmd = ["curl", "-sS", "-k", "--http1.1", "--pinnedpubkey", pin or host.pin,
               "-X", method, "-D", head_file, "-o", body_file, "-w", "%{http_version}",
               "--expect100-timeout", "20"]
        if method == "HEAD":
            cmd[cmd.index("-X"):cmd.index("-X") + 2] = ["-I"]
        for k, v in (auth or {}).items():
            cmd += ["-H", f"{k}: {v}"]
        if data is not None:
            data_file = os.path.join(tmp, "data")
            with open(data_file, "wb") as f:
                f.write(data)
            cmd += ["--data-binary", "@" + data_file]
        cmd += list(extra)
        cmd.append(f"https://127.0.0.1:{host.port}{path}")
        done = subprocess.run(cmd, capture_output=True, timeout=120)
        if done.returncode != 0:
            return done.returncode
        blocks = open(head_file, "rb").read().decode("latin-1").strip().split("\r\n\r\n")
        lines = blocks[-1].split("\r\n")
        headers = []
        for ln in lines[1:]:
            name, value = ln.split(":", 1)
            headers.append((name.strip().lower(), value.strip()))
        body = open(body_file, "rb").read() if os.path.exists(body_file) else b""
        return Curl(int(lines[0].split(" ")[1]), headers, body, done.stdout.decode())


def sha_hex(data):
    return hashlib.sha256(data).hexdigest()


def wait_for_length(host, auth, blob, pred, timeout=10):
    """Polls HEAD until the blob's length satisfies pred; the last length."""
    deadline = time.time() + timeout
    while True:
        head = curl(host, "HEAD", "/v1/blob/" + blob, auth=auth)
        length = int(head.header("x-velkrin-offset")) if head.status == 200 else None
        if (length is not None and pred(length)) or time.time() > deadline:
            return length
        time.sleep(0.05)


def test_greeting_tls_and_pin(host):
    r = curl(host, "GET", "/v1/hello")
    assert r.status == 200
    assert r.body == json.dumps({"fp": host.ready["fp"], "pv": ["0.1", "0.1"], "v": 1},
                                separators=(",", ":")).encode()
    assert r.header("content-type") == "application/json"
    assert r.http_version == "1.1"
    # A wrong pin makes curl give up before any request (exit 90).
    wrong = "sha256//" + "A" * 43 + "="
    assert curl(host, "GET", "/v1/hello", pin=wrong) == 90
    # Our own pin check agrees with curl's, and the TLS version is 1.3.
    c = host.connect()
    assert c.sock.version() == "TLSv1.3"
    assert c.sock.selected_alpn_protocol() == "http/1.1"
    c.close()


def test_tls_below_1_3_refused(host):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    raw = socket.create_connection(("127.0.0.1", host.port), timeout=5)
    with pytest.raises((ssl.SSLError, ConnectionResetError)):
        ctx.wrap_socket(raw)
    raw.close()


def test_unknown_tokens_refused(host):
    for auth in [None, {"Authorization": "Velkrin " + "A" * 43},
                 {"Authorization": "Velkrin " + host.phones[0]["token"] + "x"},
                 {"Authorization": "Bearer wrong"},
                 {"Authorization": "bearer dev-secret-1"}]:
        r = curl(host, "GET", "/v1/text", auth=auth)
        assert r.status == 401, auth
        assert r.json() == {"error": "unauthorized"}
        assert r.header("www-authenticate") == "Velkrin"
    assert curl(host, "GET", "/v1/text", auth={"Authorization": "Bearer dev-secret-1"}).status == 200
    assert curl(host, "GET", "/v1/text", auth={"Authorization": "velkrin  " + host.phones[1]["token"]}).status == 200


def test_dev_token_needs_the_development_switch(make_host):
    # Without the switch the development token is just another unknown token:
    # the same answer, byte for byte, as a wrong one, on every route.
    plain = make_host("--dev-token", "dev-secret-1")
    open_body = json.dumps({"id": TEXT_ID, "url": "https://example.com/"}).encode()
    text_body = json.dumps({"id": TEXT_ID, "text": "t", "sentAt": "s"}).encode()
    for method, path, data in [("GET", "/v1/text", None), ("POST", "/v1/open", open_body),
                               ("POST", "/v1/text", text_body), ("PUT", "/v1/blob/d?final=1", b"d"),
                               ("HEAD", "/v1/blob/d", None)]:
        r = curl(plain, method, path, auth={"Authorization": "Bearer dev-secret-1"}, data=data)
        wrong = curl(plain, method, path, auth={"Authorization": "Bearer dev-secret-2"}, data=data)
        assert r.status == 401, (method, path)
        assert (r.headers, r.body) == (wrong.headers, wrong.body), (method, path)
    assert not os.path.exists(os.path.join(plain.ready["data"], "blobs", "d"))
    assert plain.items(lambda i: "notice" in i or "progress" in i) == []


def test_trust_store_keeps_only_token_hashes(host):
    stored = json.load(open(os.path.join(host.ready["data"], "trusted.json")))
    if isinstance(stored, dict):
        stored = stored["devices"]
    by_id = {d["device_id"]: d for d in stored}
    for phone in host.phones:
        token = base64.urlsafe_b64decode(phone["token"] + "=")
        assert by_id[phone["id"]]["http_token"] == sha_hex(token)
        assert by_id[phone["id"]]["http_token"] != token.hex()


def test_resumable_upload_in_pieces(host):
    auth = host.auth(0)
    data = os.urandom(3 * MiB + 12345)
    a, b = data[:MiB + 7], data[MiB + 7:2 * MiB]
    r = curl(host, "PUT", "/v1/blob/photo-1?offset=0", "-H", "x-velkrin-sha256: " + sha_hex(a), auth=auth, data=a)
    assert r.status == 200, r.body
    assert r.json() == {"id": "photo-1", "offset": len(a)}
    assert r.header("x-velkrin-offset") == str(len(a))
    head = curl(host, "HEAD", "/v1/blob/photo-1", auth=auth)
    assert head.status == 200
    assert head.header("x-velkrin-offset") == str(len(a))
    assert head.header("accept-ranges") == "bytes"
    r = curl(host, "PUT", f"/v1/blob/photo-1?offset=%2B{len(a)}", auth=auth, data=b)
    assert r.status == 200
    rest = data[len(a) + len(b):]
    r = curl(host, "PUT", f"/v1/blob/photo-1?offset={len(a) + len(b)}&final=1", auth=auth, data=rest)
    assert r.status == 200
    assert r.header("x-velkrin-sha256") == sha_hex(data)
    notice = host.wait_for(lambda i: i.get("notice") == "upload")
    assert notice == {"notice": "upload", "id": "photo-1", "principal": host.phones[0]["id"], "len": len(data),
                      "sha256": sha_hex(data)}
    # Progress: the first append was reported and every request ended with one report.
    ends = host.wait_for(lambda i: "progress" in i and i["progress"]["done"] and i["progress"]["final"])
    assert ends["progress"]["status"] == 200 and ends["progress"]["stored"] == len(data)

    whole = curl(host, "GET", "/v1/blob/photo-1", auth=auth)
    assert whole.status == 200 and whole.body == data
    ranged = curl(host, "GET", "/v1/blob/photo-1", "-H", "Range: bytes=1000-2999999", auth=auth)
    assert ranged.status == 206
    assert ranged.header("content-range") == f"bytes 1000-2999999/{len(data)}"
    assert ranged.body == data[1000:3000000]
    tail = curl(host, "GET", "/v1/blob/photo-1", "-H", "Range: bytes=-10", auth=auth)
    assert tail.status == 206 and tail.body == data[-10:]
    for bad, word in [("bytes=0-1,3-4", "bad range"), ("bytes=x-", "bad range"),
                      (f"bytes={len(data)}-", "unsatisfiable")]:
        r = curl(host, "GET", "/v1/blob/photo-1", "-H", "Range: " + bad, auth=auth)
        assert r.status == 416 and r.json() == {"error": word}
        assert r.header("content-range") == f"bytes */{len(data)}"


def test_offsets_and_digests_refused(host):
    auth = host.auth(0)
    assert curl(host, "PUT", "/v1/blob/o?offset=0", auth=auth, data=b"12345").status == 200
    for q in ["offset=-0", "offset=", "offset=5x", "offset=99999999999999999999"]:
        r = curl(host, "PUT", "/v1/blob/o?" + q, auth=auth, data=b"zz")
        assert r.status == 400 and r.json() == {"error": "bad offset"}, q
    r = curl(host, "PUT", "/v1/blob/o?offset=3", auth=auth, data=b"zz")
    assert r.status == 409 and r.json() == {"error": "offset mismatch"}
    assert r.header("x-velkrin-offset") == "5"
    r = curl(host, "PUT", "/v1/blob/o?offset=5", "-H", "x-velkrin-sha256: " + sha_hex(b"other"), auth=auth,
             data=b"zz")
    assert r.status == 422 and r.json() == {"error": "sha256 mismatch"}
    assert curl(host, "HEAD", "/v1/blob/o", auth=auth).header("x-velkrin-offset") == "5"
    # Final with an empty body: nothing appended, the whole digest given.
    r = curl(host, "PUT", "/v1/blob/o?offset=5&final=1", auth=auth, data=b"")
    assert r.status == 200 and r.header("x-velkrin-sha256") == sha_hex(b"12345")


def test_texts_and_links(host):
    auth = host.auth(0)
    body = json.dumps({"id": TEXT_ID, "text": "héllo", "sentAt": "2024-05-01T00:00:00Z", "html": "<b>h</b>"})
    r = curl(host, "POST", "/v1/text", "-H", "Content-Type: application/json", auth=auth, data=body.encode())
    assert r.status == 200
    assert r.json()["id"] == TEXT_ID
    received = r.json()["receivedAt"]
    assert len(received) == 24 and received.endswith("Z")
    notice = host.wait_for(lambda i: i.get("notice") == "text")
    assert notice["text"] == "héllo" and notice["html"] == "<b>h</b>" and notice["principal"] == host.phones[0]["id"]
    listed = curl(host, "GET", "/v1/text", auth=auth)
    assert listed.body == json.dumps([{"formatted": True, "id": TEXT_ID, "receivedAt": received,
                                       "sentAt": "2024-05-01T00:00:00Z", "text": "héllo"}],
                                     separators=(",", ":"), ensure_ascii=False).encode()
    assert curl(host, "POST", "/v1/text", auth=auth, data=b'{"id":"x"}').json() == {"error": "expected {id,text,sentAt}"}

    r = curl(host, "POST", "/v1/open", auth=auth, data=json.dumps({"id": TEXT_ID, "url": "https://example.com/"}).encode())
    assert r.status == 200 and r.json() == {"id": TEXT_ID, "result": "accepted"}
    assert host.wait_for(lambda i: i.get("notice") == "open")["url"] == "https://example.com/"
    r = curl(host, "POST", "/v1/open", auth=auth, data=json.dumps({"id": TEXT_ID, "url": "file:///etc/passwd"}).encode())
    assert r.status == 422 and r.json() == {"id": TEXT_ID, "result": "scheme"}
    assert len(host.items(lambda i: i.get("notice") == "open")) == 1


def test_phones_are_kept_apart(host):
    a, b = host.auth(0), host.auth(1)
    assert curl(host, "PUT", "/v1/blob/shared-name?final=1", auth=a, data=b"AAAA").status == 200
    assert curl(host, "HEAD", "/v1/blob/shared-name", auth=b).status == 404
    r = curl(host, "GET", "/v1/blob/shared-name", auth=b)
    assert r.status == 404 and r.json() == {"error": "no such blob"}
    # B's blob of the same name is its own; A's stays as it was.
    assert curl(host, "PUT", "/v1/blob/shared-name?offset=0", auth=b, data=b"BB").status == 200
    assert curl(host, "GET", "/v1/blob/shared-name", auth=a).body == b"AAAA"
    assert curl(host, "GET", "/v1/blob/shared-name", auth=b).body == b"BB"

    for auth, text in [(a, "from a"), (b, "from b")]:
        body = json.dumps({"id": TEXT_ID, "text": text, "sentAt": "s"}).encode()
        assert curl(host, "POST", "/v1/text", auth=auth, data=body).status == 200
    texts_b = [t["text"] for t in curl(host, "GET", "/v1/text", auth=b).json()]
    assert texts_b == ["from b"]
    dev = {"Authorization": "Bearer dev-secret-1"}
    assert [t["text"] for t in curl(host, "GET", "/v1/text", auth=dev).json()] == ["from a", "from b"]
    # The development token keeps the flat folder of its own.
    assert curl(host, "HEAD", "/v1/blob/shared-name", auth=dev).status == 404
    assert curl(host, "PUT", "/v1/blob/dev-blob", auth=dev, data=b"d").status == 200
    assert os.path.exists(os.path.join(host.ready["data"], "blobs", "dev-blob"))


def test_revoked_phone_refused_from_next_request(host):
    auth = host.auth(0)
    assert curl(host, "GET", "/v1/text", auth=auth).status == 200
    host.command("revoke " + host.phones[0]["id"])
    host.wait_for(lambda i: i.get("revoked"))
    assert curl(host, "GET", "/v1/text", auth=auth).status == 401
    assert curl(host, "GET", "/v1/text", auth=host.auth(1)).status == 200


def test_conflict_is_drained_and_connection_kept(host):
    auth = host.auth(0)
    c = host.connect()
    body = os.urandom(10 * MiB)
    c.request("PUT", "/v1/blob/c?offset=7", {**auth, "Content-Length": str(len(body))}, body)
    r = c.read_response()
    assert r.status == 409 and r.json() == {"error": "offset mismatch"}
    assert r.header("x-velkrin-offset") == "0"
    assert r.header("connection") is None
    # The same connection carries the corrected upload.
    c.request("PUT", "/v1/blob/c?offset=0", {**auth, "Content-Length": "3"}, b"abc")
    r = c.read_response()
    assert r.status == 200 and r.json() == {"id": "c", "offset": 3}
    c.close()


def test_second_upload_of_a_blob_is_busy(host):
    auth = host.auth(0)
    first = host.connect()
    first.request("PUT", "/v1/blob/busy", {**auth, "Content-Length": "2000000"}, b"x" * 1000)
    assert wait_for_length(host, auth, "busy", lambda n: n == 0) == 0  # begun: the blob exists
    second = host.connect()
    second.request("PUT", "/v1/blob/busy", {**auth, "Content-Length": "4"}, b"yyyy")
    r = second.read_response()
    assert r.status == 409 and r.json() == {"error": "blob busy"}
    assert r.header("x-velkrin-offset") is not None
    first.send(b"x" * (2000000 - 1000))
    assert first.read_response().status == 200
    first.close()
    second.close()


def test_idle_upload_times_out_and_rolls_back(make_host):
    host = make_host("--idle-ms", "400")
    auth = host.auth(0)
    assert curl(host, "PUT", "/v1/blob/slow", auth=auth, data=b"12345").status == 200
    c = host.connect()
    c.request("PUT", "/v1/blob/slow?offset=5", {**auth, "Content-Length": str(3 * MiB)}, b"z" * (MiB + 100))
    r = c.read_response()
    assert r.status == 408 and r.json() == {"error": "body idle timeout"}
    assert r.header("connection") == "close"
    assert c.closed_by_peer()
    c.close()
    assert curl(host, "HEAD", "/v1/blob/slow", auth=auth).header("x-velkrin-offset") == "5"
    end = host.wait_for(lambda i: "progress" in i and i["progress"]["done"] and i["progress"]["status"] == 408)
    assert end["progress"]["start"] == 5


def test_abandoned_upload_rolled_back(host):
    auth = host.auth(0)
    assert curl(host, "PUT", "/v1/blob/gone", auth=auth, data=b"keep").status == 200
    c = host.connect()
    c.request("PUT", "/v1/blob/gone?offset=4", {**auth, "Content-Length": str(5 * MiB)}, b"q" * (2 * MiB + 10))
    assert wait_for_length(host, auth, "gone", lambda n: n > 4) > 4  # pieces were appended
    c.sock.close()
    assert wait_for_length(host, auth, "gone", lambda n: n == 4) == 4
    with open(os.path.join(host.ready["data"], "blobs", "device." + host.phones[0]["id"], "gone"), "rb") as f:
        assert f.read() == b"keep"
    # The id is free for the next upload.
    assert curl(host, "PUT", "/v1/blob/gone?offset=4", auth=auth, data=b"!").status == 200


def test_expect_continue(host):
    auth = host.auth(0)
    # Refused before the body: the reply comes at once, without 100 Continue,
    # and the connection ends.
    c = host.connect()
    c.request("PUT", "/v1/blob/e?offset=9", {**auth, "Content-Length": "5000000", "Expect": "100-continue"},
              send_body=False)
    r = c.read_response()
    assert r.status == 409 and r.header("connection") == "close"
    assert c.closed_by_peer()
    c.close()
    # Accepted: the server asks for the body, and curl does not wait its timeout.
    data = os.urandom(2 * MiB)
    started = time.time()
    r = curl(host, "PUT", "/v1/blob/e", "-H", "Expect: 100-continue", auth=auth, data=data)
    assert r.status == 200 and time.time() - started < 10
    c = host.connect()
    c.request("PUT", "/v1/blob/e?offset=" + str(len(data)), {**auth, "Content-Length": "3", "Expect": "100-continue"},
              send_body=False)
    assert c.read_response().status == 100
    c.send(b"abc")
    assert c.read_response().json() == {"id": "e", "offset": len(data) + 3}
    c.close()


def test_refusals_drain_or_close(host):
    auth = host.auth(0)
    # 401 that declared 2 MiB: at once, connection closed.
    c = host.connect()
    c.request("PUT", "/v1/blob/x", {"Content-Length": str(2 * MiB)}, send_body=False)
    r = c.read_response()
    assert r.status == 401 and r.header("connection") == "close"
    c.close()
    # 401 that declared 100 bytes: read first, then answered and closed.
    c = host.connect()
    c.request("POST", "/v1/text", {"Content-Length": "100"}, send_body=False)
    time.sleep(0.2)
    c.send(b"y" * 100)
    r = c.read_response()
    assert r.status == 401 and r.header("connection") == "close"
    assert c.closed_by_peer()
    c.close()
    # Declared lengths over the limits.
    c = host.connect()
    c.request("POST", "/v1/text", {**auth, "Content-Length": str(2 * MiB)}, send_body=False)
    r = c.read_response()
    assert r.status == 413 and r.json() == {"error": "too large"} and r.header("connection") == "close"
    c.close()
    c = host.connect()
    c.request("PUT", "/v1/blob/x", {**auth, "Content-Length": str(65 * MiB)}, send_body=False)
    r = c.read_response()
    assert r.status == 413 and r.json() == {"error": "chunk too large"}
    c.close()


def test_chunked_upload_over_the_request_limit(host):
    auth = host.auth(0)
    assert curl(host, "PUT", "/v1/blob/big", auth=auth, data=b"base").status == 200
    c = host.connect(timeout=60)
    c.request("PUT", "/v1/blob/big?offset=4", {**auth, "Transfer-Encoding": "chunked"}, send_body=False)
    piece = b"%x\r\n" % MiB + b"b" * MiB + b"\r\n"
    try:
        for _ in range(70):
            c.send(piece)
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
        pass
    r = c.read_response()
    assert r.status == 413 and r.json() == {"error": "chunk too large"}
    c.close()
    assert curl(host, "HEAD", "/v1/blob/big", auth=auth).header("x-velkrin-offset") == "4"
    # A chunked upload under the limit is stored.
    c = host.connect()
    c.request("PUT", "/v1/blob/big?offset=4", {**auth, "Transfer-Encoding": "chunked"},
              b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
    assert c.read_response().json() == {"id": "big", "offset": 9}
    c.close()


def test_malformed_requests_never_hurt_the_server(host):
    auth = host.auth(0)
    assert curl(host, "PUT", "/v1/blob/safe", auth=auth, data=b"0123456789").status == 200
    cases = [
        b"GARBAGE\r\n\r\n",
        b"GET /v1/hello HTTZ/1.1\r\n\r\n",
        b"GET /v1/hello HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 40000 + b"\r\n\r\n",
        b"PUT /v1/blob/safe?offset=10 HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
        b"PUT /v1/blob/safe?offset=10 HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        b"PUT /v1/blob/safe?offset=10 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    ]
    expected = [400, 400, 431, 400, 400, 400]  # the last: a broken upload body
    for raw, want in zip(cases, expected):
        c = host.connect()
        if b"chunked" in raw:
            raw = raw.replace(b"HTTP/1.1\r\n", b"HTTP/1.1\r\nAuthorization: " + auth["Authorization"].encode() + b"\r\n", 1)
        c.send(raw)
        assert c.read_response().status == want, raw[:60]
        assert c.closed_by_peer()
        c.close()
    # A body cut short by a closed connection.
    c = host.connect()
    c.request("PUT", "/v1/blob/safe?offset=10", {**auth, "Content-Length": "100"}, b"partial")
    c.close()
    # Bad ranges and paths.
    for rng in ["bytes=", "bytes=--1", "bytes=1-2-3", "bytes=99999999999999999999999-"]:
        r = curl(host, "GET", "/v1/blob/safe", "-H", "Range: " + rng, auth=auth)
        assert r.status == 416, rng
    for path in ["/v1/blob/../safe", "/v1/blob/%2e%2e", "/v1/blob/a/b", "/v1/blob/" + "a" * 129]:
        r = curl(host, "GET", path, "--path-as-is", auth=auth)
        assert r.status == 404, path
    time.sleep(0.3)
    assert curl(host, "GET", "/v1/blob/safe", auth=auth).body == b"0123456789"


def test_head_replies_carry_no_body(host):
    auth = host.auth(0)
    c = host.connect()
    c.request("HEAD", "/v1/blob/nothing", auth)
    r = c.read_response(head_request=True)
    assert r.status == 404 and int(r.header("content-length")) > 0
    c.request("GET", "/v1/hello")
    r = c.read_response()
    assert r.status == 200 and r.json()["v"] == 1
    c.close()


def test_pipelined_requests(host):
    c = host.connect()
    c.send(b"GET /v1/hello HTTP/1.1\r\nHost: a\r\n\r\nGET /v1/hello HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.read_response().status == 200
    assert c.read_response().status == 200
    c.close()


def test_connections_are_limited(make_host):
    host = make_host("--max-per-address", "3")
    # Connections that were authorized once have proved themselves: at the
    # limit a newcomer is refused.
    held = []
    for _ in range(3):
        c = host.connect()
        c.request("GET", "/v1/text", host.auth())
        assert c.read_response().status == 200
        held.append(c)
    with pytest.raises((ssl.SSLError, ConnectionResetError, EOFError, OSError)):
        extra = host.connect(timeout=3)
        extra.request("GET", "/v1/hello")
        extra.read_response()
    held.pop().close()
    # The server sees the close and admits a new connection.
    deadline = time.time() + 10
    while True:
        try:
            c = host.connect(timeout=3)
            c.request("GET", "/v1/hello")
            assert c.read_response().status == 200
            break
        except (ssl.SSLError, ConnectionResetError, EOFError, OSError):
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    for h in held + [c]:
        h.close()


def test_the_oldest_unproven_connection_gives_way(make_host):
    host = make_host("--max-per-address", "3")
    # Past their handshakes, but no request yet: nothing proved.
    idle = []
    for _ in range(3):
        idle.append(host.connect())
        time.sleep(0.05)
    newcomer = host.connect(timeout=30)
    newcomer.request("GET", "/v1/text", host.auth())
    assert newcomer.read_response().status == 200
    assert idle[0].closed_by_peer(wait=30)
    assert not idle[1].closed_by_peer(wait=0.3)
    assert not idle[2].closed_by_peer(wait=0.3)
    for c in idle + [newcomer]:
        c.close()


def test_idle_connection_closed_after_header_timeout(make_host):
    host = make_host("--header-ms", "300")
    c = host.connect()
    assert c.closed_by_peer(wait=30)
    c.close()
    # Sending a header slowly does not keep it open either: the trickle would
    # go on for a minute, and the server ends it long before.
    c = host.connect()
    trickle = b"GET /v1/hello HTTP/1.1\r\nX-Slow: " + b"a" * 1200
    cut_short = False
    try:
        for ch in trickle:
            c.send(bytes([ch]))
            if c.closed_by_peer(wait=0.05):
                cut_short = True
                break
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
        cut_short = True
    assert cut_short, "the trickle kept the connection open"
    assert c.closed_by_peer(wait=30)
    c.close()


def test_shutdown_ends_a_stalled_upload_and_rolls_it_back(make_host):
    host = make_host()
    auth = host.auth(0)
    assert curl(host, "PUT", "/v1/blob/s", auth=auth, data=b"base").status == 200
    idle = host.connect()
    c = host.connect()
    c.request("PUT", "/v1/blob/s?offset=4", {**auth, "Content-Length": str(4 * MiB)}, b"w" * (MiB + 5))
    assert wait_for_length(host, auth, "s", lambda n: n > 4) > 4
    started = time.time()
    assert host.close() == 0
    # Two seconds of grace for the upload, then everything is closed: well
    # before the upload's own 30 s idle limit would have ended it (the bound
    # tells the two apart, with room for a busy machine).
    assert time.time() - started < 20
    assert idle.closed_by_peer(wait=1)
    c.close()
    path = os.path.join(host.ready["data"], "blobs", "device." + host.phones[0]["id"], "s")
    with open(path, "rb") as f:
        assert f.read() == b"base"
