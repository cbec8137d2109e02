"""The phone's side of the PC's HTTPS channel: a TLS connection that checks
the pinned public key, a small HTTP/1.1 reader and writer over it, and the
test program that runs the PC's server."""
import base64
import hashlib
import json
import os
import socket
import ssl
import subprocess
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import serialization


def spki_pin(cert_der):
    """sha256//<base64> of the certificate's SubjectPublicKeyInfo."""
    cert = x509.load_der_x509_certificate(cert_der)
    spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
    return "sha256//" + base64.b64encode(hashlib.sha256(spki).digest()).decode()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (lower-case name, value)
        self.body = body

    def header(self, name):
        for n, v in self.headers:
            if n == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)


class Conn:
    """One pinned TLS connection speaking HTTP/1.1 by hand, so that tests can
    send exactly the bytes they mean (partial bodies, pauses, bad framing)."""

    def __init__(self, port, pin, timeout=10):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the pin below is the check
        ctx.set_alpn_protocols(["http/1.1"])
        self.sock = ctx.wrap_socket(raw)
        got = spki_pin(self.sock.getpeercert(binary_form=True))
        if got != pin:
            self.sock.close()
            raise ssl.SSLError(f"pin mismatch: {got}")
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, path, headers=None, body=b"", send_body=True):
        lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode()
        self.send(head + (body if send_body else b""))

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def read_response(self, head_request=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = []
        for ln in lines[1:]:
            name, value = ln.split(":", 1)
            headers.append((name.strip().lower(), value.strip()))
        resp = Response(status, headers, b"")
        if status == 100:
            return resp
        length = int(resp.header("content-length") or 0)
        if head_request:
            length = 0
        while len(self.buf) < length:
            self._fill()
        resp.body, self.buf = self.buf[:length], self.buf[length:]
        return resp

    def closed_by_peer(self, wait=5):
        """True when the server ends the connection within `wait` seconds."""
        self.sock.settimeout(wait)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class HttpsHost:
    """The https_host test program: the PC's server with fresh keys and
    paired phones; collects what it prints."""

    def __init__(self, binary, *args, env=None):
        if not os.path.exists(binary):
            raise FileNotFoundError(f"{binary} is not built")
        full_env = dict(os.environ)
        full_env.pop("VELKRIN_DEV_TOKEN", None)
        full_env.update(env or {})
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=full_env)
        self.ready = json.loads(self.proc.stdout.readline())
        assert self.ready.get("ready"), self.ready
        self.port = self.ready["port"]
        self.pin = self.ready["pin"]
        self.phones = self.ready["phones"]
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(json.loads(line))
                self.cond.notify_all()

    def wait_for(self, pred, timeout=60):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for item in self.lines:
                    if pred(item):
                        return item
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError(f"nothing matched in {self.lines[-20:]}")
                self.cond.wait(left)

    def items(self, pred):
        with self.cond:
            return [i for i in self.lines if pred(i)]

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def auth(self, phone=0):
        return {"Authorization": "Velkrin " + self.phones[phone]["token"]}

    def connect(self, timeout=10):
        return Conn(self.port, self.pin, timeout)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=15)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        return self.proc.returncode
