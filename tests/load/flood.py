"""Connection floods against flood_host (the session listener and the HTTPS
server as the host runs them), loopback only.

A child process holds a flood of idle and byte-trickling TCP connections from
127.0.0.2-127.0.0.51 to both ports and reopens each one the host closes; the
main process meanwhile times a paired phone's IK reconnect, an HTTPS request
with its token and a bad preamble's reply, and samples the host's threads and
resident memory from /proc. Everything stops by itself.

The HTTPS flood is of one of two kinds: "tls" (idle connections and
ClientHellos sent a byte at a time) or "requests" (finished TLS handshakes,
then a request without a valid token whose body comes a byte at a time).
The session flood too: "trickle" (idle connections and preambles sent a byte
at a time) or "first_messages" (a valid XX first message at once, then
nothing: each holds a handshake place until the host gives it up).

    python3 flood.py [--session N] [--https N] [--seconds S]   # prints the figures
"""
import asyncio
import base64
import json
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from phone import frames, noise, session  # noqa: E402
from phone.https_client import Conn  # noqa: E402

def flood_addresses(count=50):
    """The strangers' source addresses: 127.0.0.2 onwards, at most 250."""
    return [f"127.0.0.{i}" for i in range(2, 2 + max(1, min(count, 250)))]


FLOOD_ADDRESSES = flood_addresses()
_new_addresses = iter(f"127.1.{i // 250}.{i % 250 + 1}" for i in range(62500))


def new_phone_address():
    """An address never used before, by a stranger or the phone: a phone
    that has moved, that nothing has proved yet."""
    return next(_new_addresses)
BAD_PREAMBLE = b"VKX\x00\x01\x09\x00\x00"        # mode 9
BAD_PREAMBLE_REPLY = b"VKX\x00\x01\xff\x00\x64"  # refused with 100
SNIFF_TIMEOUT = 10.0


def build_dir():
    return os.environ.get("VELKRIN_BUILD_DIR") or os.path.join(HERE, "..", "..", "build", "dev")


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class FloodHost:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velkrin_flood_")
        self.phone = noise.new_keypair()
        self.token = os.urandom(32)
        token_text = base64.urlsafe_b64encode(self.token).rstrip(b"=").decode()
        self.auth = "Velkrin " + token_text
        binary = os.path.join(build_dir(), "tests", "flood_host")
        # Under AddressSanitizer freed memory waits in a quarantine of up to
        # 256 MB before it is reused; with thousands of short connections that
        # alone would be the resident growth. A small one measures the host.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4",
                                                      "thread_local_quarantine_size_kb=64"]))
        self.proc = subprocess.Popen([binary, "--phone-pk", self.phone.public.data.hex(), "--token", token_text,
                                      "--data", self.tmp.name],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        ready = json.loads(self.proc.stdout.readline())
        self.session_port = ready["session_port"]
        self.https_port = ready["https_port"]
        self.pc_static_pk = bytes.fromhex(ready["pc_static_pk"])
        self.pin = ready["pin"]

    def figures(self):
        """(threads, resident KiB) of the host process."""
        threads = rss = 0
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
                elif line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return threads, rss

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
        self.tmp.cleanup()


# ---- probes: what a paired phone and a bad client do during the flood ----

def probe_ik(host):
    client = session.SessionClient(host.session_port, host.phone, timeout=10)
    try:
        client.reconnect_ik(host.pc_static_pk)
    finally:
        client.close()


def probe_https(host):
    conn = Conn(host.https_port, host.pin, timeout=10)
    try:
        conn.request("GET", "/v1/text", {"Authorization": host.auth})
        status = conn.read_response().status
        if status != 200:
            raise AssertionError(f"status {status}")
    finally:
        conn.close()


def probe_bad_preamble(host):
    s = socket.create_connection(("127.0.0.1", host.session_port), timeout=10)
    try:
        s.sendall(BAD_PREAMBLE)
        got = b""
        while True:
            chunk = s.recv(64)
            if not chunk:
                break
            got += chunk
        if got != BAD_PREAMBLE_REPLY:
            raise AssertionError(f"reply {got!r}")
    finally:
        s.close()


# A phone far away: each of its steps waits this long first.
PHONE_DELAY = 0.2


def _live(client, n):
    client.send(frames.ping(n))
    f = client.read()
    if f.type != frames.PONG:
        raise AssertionError(f"frame {f.type}")


def probe_slow_xx(host, source=None):
    """An XX reconnect whose messages each come a round trip late, then a Ping."""
    client = session.SessionClient(host.session_port, host.phone, timeout=10, source=source)
    try:
        pre = session.preamble(session.RECONNECT_XX)
        hs = noise.start("XX", True, session.PROLOGUE_LABEL + pre, client.keypair)
        buf = bytearray()
        hs.write_message(b"", buf)
        time.sleep(PHONE_DELAY)
        client.sock.sendall(pre + session.with_length(buf))
        client._reply()
        hs.read_message(client._message(), bytearray())
        buf = bytearray()
        ciphers = hs.write_message(session.hello(), buf)
        client._transport(ciphers, hs)
        time.sleep(PHONE_DELAY)
        client.sock.sendall(session.with_length(buf))
        _live(client, 7)
    finally:
        client.close()


def probe_slow_ik(host, source=None):
    """An IK reconnect sent a round trip after the connection opened, then a Ping."""
    client = session.SessionClient(host.session_port, host.phone, timeout=10, source=source)
    try:
        time.sleep(PHONE_DELAY)
        client.reconnect_ik(host.pc_static_pk)
        _live(client, 8)
    finally:
        client.close()


PROBES = {"ik": probe_ik, "https": probe_https, "bad_preamble": probe_bad_preamble,
          "slow_xx": probe_slow_xx, "slow_ik": probe_slow_ik,
          # The same from an address no phone has used: nothing proves it
          # before its first message.
          "slow_ik_new": lambda host: probe_slow_ik(host, new_phone_address()),
          "slow_xx_new": lambda host: probe_slow_xx(host, new_phone_address())}
DEFAULT_PROBES = ["ik", "https", "bad_preamble"]


def timed(fn, host):
    t0 = time.monotonic()
    try:
        fn(host)
        return time.monotonic() - t0, None
    except Exception as e:  # noqa: BLE001 - every failure is a figure
        return time.monotonic() - t0, f"{type(e).__name__}: {e}"


# ---- the flood (a child process, so that its work does not slow the probes) ----

async def _flood_one(port, source, trickle, stop_at, counts):
    # A session preamble of a reconnect and the start of an XX message, or the
    # start of a TLS ClientHello, one byte at a time.
    payload = (b"VKX\x00\x01\x04\x00\x00\x00\x20" + os.urandom(32)) if port[1] == "session" else \
        (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(32))
    while time.monotonic() < stop_at[0]:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port[0], local_addr=(source, 0))
        except OSError:
            counts["connect_failed"] += 1
            await asyncio.sleep(0.25)
            continue
        counts["opened"] += 1
        sent = 0
        try:
            while time.monotonic() < stop_at[0]:
                if trickle and sent < len(payload):
                    writer.write(payload[sent:sent + 1])
                    sent += 1
                try:
                    data = await asyncio.wait_for(reader.read(4096), timeout=0.5 if trickle else 1.0)
                except asyncio.TimeoutError:
                    continue
                if not data:
                    counts["closed_by_host"] += 1
                    break
        except (OSError, ConnectionError):
            counts["closed_by_host"] += 1
        finally:
            writer.transport.abort()
        await asyncio.sleep(0.25)


# Requests a stranger may send: the greeting (no token asked) and a refused
# token, each declaring a body that then comes a byte at a time.
DRIP_REQUESTS = [
    b"GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n",
    b"PUT /v1/text HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Velkrin " + b"A" * 43 +
    b"\r\nContent-Length: 4096\r\n\r\n",
]


def _client_tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


async def _drip_one(port, source, request, stop_at, counts, tls):
    """A stranger's request whose body drips; reopened whenever the host ends it."""
    while time.monotonic() < stop_at[0]:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, ssl=tls, local_addr=(source, 0)), timeout=15)
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            counts["connect_failed"] += 1
            await asyncio.sleep(0.25)
            continue
        counts["opened"] += 1
        try:
            writer.write(request)
            while time.monotonic() < stop_at[0]:
                writer.write(b"x")
                try:
                    data = await asyncio.wait_for(reader.read(4096), timeout=0.5)
                except asyncio.TimeoutError:
                    continue
                if not data:
                    counts["closed_by_host"] += 1
                    break
        except (OSError, ConnectionError, ssl.SSLError):
            counts["closed_by_host"] += 1
        finally:
            writer.transport.abort()
        await asyncio.sleep(0.25)


async def _first_message_one(port, source, stop_at, counts):
    """A valid XX first message, then silence; reopened whenever the host ends it."""
    while time.monotonic() < stop_at[0]:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            counts["connect_failed"] += 1
            await asyncio.sleep(0.25)
            continue
        counts["opened"] += 1
        try:
            writer.write(b"VKX\x00\x01\x04\x00\x00\x00\x20" + os.urandom(32))
            while time.monotonic() < stop_at[0]:
                try:
                    data = await asyncio.wait_for(reader.read(4096), timeout=0.5)
                except asyncio.TimeoutError:
                    continue
                if not data:
                    counts["closed_by_host"] += 1
                    break
        except (OSError, ConnectionError):
            counts["closed_by_host"] += 1
        finally:
            writer.transport.abort()
        await asyncio.sleep(0.25)


async def _flood(session_port, https_port, n_session, n_https, seconds, ready_fd, stop_fd, https_kind="tls",
                 session_kind="trickle", addresses=None):
    addresses = addresses or FLOOD_ADDRESSES
    counts = {"opened": 0, "closed_by_host": 0, "connect_failed": 0}
    # Held until the main process says stop (a byte or its end on stop_fd),
    # `seconds` at most.
    stop_at = [time.monotonic() + seconds]
    loop = asyncio.get_running_loop()

    def stop_now():
        stop_at[0] = time.monotonic()
        loop.remove_reader(stop_fd)

    loop.add_reader(stop_fd, stop_now)
    tasks = []
    tls = _client_tls()
    for i in range(n_session + n_https):
        port = (session_port, "session") if i < n_session else (https_port, "https")
        source = addresses[i % len(addresses)]
        if port[1] == "https" and https_kind == "requests":
            flood = _drip_one(https_port, source, DRIP_REQUESTS[i % len(DRIP_REQUESTS)], stop_at, counts, tls)
        elif port[1] == "session" and session_kind == "first_messages":
            flood = _first_message_one(session_port, source, stop_at, counts)
        else:
            flood = _flood_one(port, source, i % 2 == 1, stop_at, counts)
        tasks.append(asyncio.ensure_future(flood))
        if i % 200 == 199:
            await asyncio.sleep(0.01)  # the first round of connects, spread a little
    os.write(ready_fd, b"x")
    await asyncio.gather(*tasks, return_exceptions=True)
    return counts


def flood_main(argv):
    session_port, https_port, n_session, n_https = (int(a) for a in argv[:4])
    seconds, ready_fd, stop_fd, https_kind, session_kind = float(argv[4]), int(argv[5]), int(argv[6]), argv[7], argv[8]
    n_addresses = int(argv[9]) if len(argv) > 9 else len(FLOOD_ADDRESSES)
    raise_fd_limit(n_session + n_https + 256)
    counts = asyncio.run(_flood(session_port, https_port, n_session, n_https, seconds, ready_fd, stop_fd, https_kind,
                                session_kind, flood_addresses(n_addresses)))
    print(json.dumps(counts), flush=True)


# ---- one run ----

def run(n_session, n_https, seconds, probe_every=0.3, settle=SNIFF_TIMEOUT + 3, https_kind="tls",
        session_kind="trickle", probes=None, n_addresses=None, min_probes=0, bound=120.0):
    """Runs one flood and gives its figures (a dict); `probes` names the
    probes to time (DEFAULT_PROBES when None); the flood comes from
    n_addresses addresses (FLOOD_ADDRESSES when None). The flood lasts
    `seconds`, and longer until each probe has been timed `min_probes` times
    under it (a busy machine's probes take longer); `bound` seconds more at
    most."""
    n_addresses = n_addresses or len(FLOOD_ADDRESSES)
    chosen = {name: PROBES[name] for name in (probes or DEFAULT_PROBES)}
    host = FloodHost()
    try:
        samples = []
        stop_sampling = threading.Event()

        def sample():
            while not stop_sampling.is_set():
                samples.append((time.monotonic(),) + host.figures())
                time.sleep(0.1)

        # Idle figures: after one of each probe, so that first-use allocations
        # are part of idle.
        for fn in chosen.values():
            timed(fn, host)
        time.sleep(0.5)
        idle_threads, idle_rss = host.figures()
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        r, w = os.pipe()
        stop_r, stop_w = os.pipe()
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flood-child", str(host.session_port),
                                  str(host.https_port), str(n_session), str(n_https), str(seconds + bound), str(w),
                                  str(stop_r), https_kind, session_kind, str(n_addresses)],
                                 pass_fds=(w, stop_r), stdout=subprocess.PIPE, text=True)
        os.close(w)
        os.close(stop_r)
        os.read(r, 1)  # every flood connection has been started
        os.close(r)
        flood_start = time.monotonic()
        times = {name: [] for name in chosen}
        names = list(chosen)
        i = 0
        while child.poll() is None:
            now = time.monotonic()
            enough = all(len(t) >= min_probes for t in times.values())
            if (enough and now >= flood_start + seconds - 0.5) or now >= flood_start + seconds + bound:
                break
            name = names[i % len(names)]
            times[name].append(timed(chosen[name], host))
            i += 1
            time.sleep(probe_every)
        os.write(stop_w, b"x")  # the flood ends now
        os.close(stop_w)
        out, _ = child.communicate(timeout=seconds + bound + 60)
        flood_end = time.monotonic()
        counts = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}

        # After the flood: how long until the threads are back at idle.
        back_after = None
        while time.monotonic() < flood_end + settle:
            threads, _ = host.figures()
            if threads <= idle_threads:
                back_after = time.monotonic() - flood_end
                break
            time.sleep(0.1)
        after_threads, after_rss = host.figures()
        stop_sampling.set()
        sampler.join()
        during = [s for s in samples if flood_start <= s[0] <= flood_end]
        return {
            "connections": {"session": n_session, "https": n_https, "session_kind": session_kind,
                            "https_kind": https_kind, "seconds": seconds, "addresses": n_addresses},
            "flood": counts,
            "idle": {"threads": idle_threads, "rss_mb": round(idle_rss / 1024, 1)},
            "peak": {"threads": max((s[1] for s in during), default=idle_threads),
                     "rss_mb": round(max((s[2] for s in during), default=idle_rss) / 1024, 1)},
            "after": {"threads": after_threads, "rss_mb": round(after_rss / 1024, 1),
                      "threads_back_at_idle_s": None if back_after is None else round(back_after, 2)},
            "probes": {name: {"count": len(p), "failures": [e for _, e in p if e],
                              "median_s": round(sorted(t for t, _ in p)[len(p) // 2], 3) if p else None,
                              "max_s": round(max((t for t, _ in p), default=0.0), 3),
                              "over_1s": sum(1 for t, e in p if e or t > 1.0)}
                       for name, p in times.items()},
        }
    finally:
        host.close()


def burst_from_one_address(count=400, hold=1.5, enough=None):
    """Opens `count` connections from one address as fast as it can, then a few
    from another address and a phone's reconnect; gives how many of each the
    host closed within `hold` seconds (or once `enough` of the burst are), and
    whether the phone got in."""
    host = FloodHost()
    try:
        burst = []
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.60", 0))
            try:
                s.connect(("127.0.0.1", host.session_port))
            except OSError:
                s.close()
                burst.append(None)
                continue
            burst.append(s)
        others = []
        for _ in range(5):
            s = socket.socket()
            s.bind(("127.0.0.61", 0))
            s.connect(("127.0.0.1", host.session_port))
            others.append(s)
        phone_time, phone_error = timed(probe_ik, host)

        def closed(s):
            if s is None:
                return True
            s.setblocking(False)
            try:
                return s.recv(1) == b""
            except BlockingIOError:
                return False
            except OSError:
                return True

        seen = [False] * len(burst)
        until = time.monotonic() + hold
        while True:
            seen = [was or closed(s) for was, s in zip(seen, burst)]
            if sum(seen) >= (len(burst) if enough is None else enough) or time.monotonic() >= until:
                break
            time.sleep(0.1)
        burst_closed = sum(seen)
        others_closed = sum(1 for s in others if closed(s))
        for s in burst + others:
            if s is not None:
                s.close()
        return {"burst": count, "burst_closed": burst_closed, "others": len(others), "others_closed": others_closed,
                "phone_s": round(phone_time, 3), "phone_error": phone_error}
    finally:
        host.close()


def flood_sizes(argv):
    """(session connections, HTTPS connections, seconds) from --session N
    --https N --seconds S; the full size where not given."""
    n_session, n_https, seconds = 5000, 1000, 30.0
    it = iter(argv)
    for a in it:
        if a == "--session":
            n_session = int(next(it))
        elif a == "--https":
            n_https = int(next(it))
        elif a == "--seconds":
            seconds = float(next(it))
    return n_session, n_https, seconds


def main(argv):
    if argv and argv[0] == "--flood-child":
        return flood_main(argv[1:])
    n_session, n_https, seconds = flood_sizes(argv)
    raise_fd_limit(n_session + n_https + 1024)
    print(json.dumps({"flood": run(n_session, n_https, seconds)}, indent=1), flush=True)
    print(json.dumps({"request_flood": run(0, n_https, seconds, https_kind="requests", probes=["https"])}, indent=1),
          flush=True)
    print(json.dumps({"first_message_flood": run(n_https, 0, seconds, session_kind="first_messages",
                                                 probes=["slow_xx", "slow_ik"])}, indent=1), flush=True)
    print(json.dumps({"burst": burst_from_one_address()}, indent=1), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
