"""What strangers and a greedy phone cost, loopback only:

  handshakes  strangers from 250 addresses (127.0.0.2-127.0.0.251) send valid
              XX first messages and then nothing, reopening what the host
              closes; a paired phone whose every step comes 400 ms late
              reconnects from its known address (IK, XX) and from addresses
              never seen before. Prints each probe's successes.
  log         the real program (loopback test mode) while strangers from 50
              addresses send Hellos whose role is a different number each
              time; prints the log's size after the run and that size
              extrapolated to 10 minutes.
  texts       1,200 texts of 1 MiB from the paired phone over HTTPS to the
              flood host; prints its resident memory before, after and after
              a pause.

Reports, never fails. Runs the binaries of a built tree: VELKRIN_BUILD_DIR,
else build/dev (give a release tree for the figures).

    /usr/bin/python3 bench/strangers_bench.py [handshakes] [log] [texts] [--seconds S] [--texts N]
"""
import base64
import concurrent.futures
import datetime
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "load"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import flood  # noqa: E402
from phone import noise, session  # noqa: E402
from phone.https_client import Conn  # noqa: E402


def handshakes(seconds):
    flood.raise_fd_limit(8192)
    flood.PHONE_DELAY = 0.4
    fig = flood.run(n_session=1000, n_https=0, seconds=seconds, session_kind="first_messages",
                    probes=["slow_ik", "slow_xx", "slow_ik_new", "slow_xx_new"], n_addresses=250, probe_every=0.2)
    opened = fig["flood"].get("opened", 0)
    return {
        "strangers": {"addresses": 250, "connections_opened": opened,
                      "per_second": round(opened / max(seconds, 1e-9)), "closed_by_host": fig["flood"].get("closed_by_host")},
        "phone_delay_s": flood.PHONE_DELAY,
        "phone": {name: {"ok": p["count"] - len(p["failures"]), "of": p["count"], "median_s": p["median_s"],
                         "first_failures": p["failures"][:3]}
                  for name, p in fig["probes"].items()},
        "threads": {"idle": fig["idle"]["threads"], "peak": fig["peak"]["threads"]},
    }


# ---- numbered errors against the real program ----

class Program:
    def __init__(self, root):
        self.root = root
        for name in ("home", "config", "data", "tmp"):
            (root / name).mkdir(parents=True, exist_ok=True)
        self.runtime = tempfile.mkdtemp(prefix="vkrt-")
        env = {"PATH": os.environ.get("PATH", ""), "HOME": str(root / "home"), "XDG_CONFIG_HOME": str(root / "config"),
               "XDG_DATA_HOME": str(root / "data"), "XDG_RUNTIME_DIR": self.runtime, "TMPDIR": str(root / "tmp"),
               "VELKRIN_LOG": "info", "VELKRIN_TEST_LOOPBACK": "0", "VELKRIN_PORT": "0", "COMPUTERNAME": "Bench PC",
               "VELKRIN_SHELL_RECORD": "1"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        self.proc = subprocess.Popen([os.path.join(flood.build_dir(), "app", "velkrin"), "--minimized"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log_path(self):
        day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        return self.root / "data" / "app.velkrin.companion" / "logs" / f"velkrin.log.{day}"

    def session_port(self, timeout=60):
        import re
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            p = self.log_path()
            if p.exists():
                m = re.search(r'velkrin host listening tcp="127\.0\.0\.1:(\d+)"', p.read_text())
                if m:
                    return int(m.group(1))
            time.sleep(0.1)
        raise RuntimeError("the program did not start")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def numbered_errors(port, stop_at, source, counter):
    while time.monotonic() < stop_at:
        try:
            client = session.SessionClient(port, timeout=5, source=source)
        except OSError:
            time.sleep(0.05)
            continue
        try:
            with counter[1]:
                counter[0] += 1
                n = counter[0]
            # A role out of range: the refusal's text carries the number.
            client.handshake_xx(session.RECONNECT_XX, hello_payload=session.hello(role=1000 + n))
        except Exception:  # noqa: BLE001 - refused, as wanted
            pass
        finally:
            client.close()


def log_size(seconds):
    with tempfile.TemporaryDirectory(prefix="velkrin_logbench_") as tmp:
        program = Program(pathlib.Path(tmp))
        try:
            port = program.session_port()
            before = program.log_path().stat().st_size
            counter = [0, threading.Lock()]
            stop_at = time.monotonic() + seconds
            sources = flood.flood_addresses(50)
            with concurrent.futures.ThreadPoolExecutor(len(sources)) as pool:
                for s in sources:
                    pool.submit(numbered_errors, port, stop_at, s, counter)
            time.sleep(1.0)
            size = program.log_path().stat().st_size
            text = program.log_path().read_text(errors="replace")
        finally:
            program.close()
    grown = size - before
    return {"run_s": seconds, "failed_handshakes": counter[0], "log_bytes": size, "grown_bytes": grown,
            "session_error_lines": text.count("session error"),
            "extrapolated_10_min_bytes": round(grown * 600 / seconds),
            "note": "strangers' lines stop at their share of the day (4 MiB); the extrapolation is linear, an upper bound"}


# ---- texts over HTTPS ----

def texts(count=1200):
    host = flood.FloodHost()
    try:
        def post(i, conn):
            body = json.dumps({"id": os.urandom(16).hex(), "text": ("%06d" % i) + "x" * (1024 * 1024 - 200),
                               "sentAt": "2026-01-01T00:00:00Z"}).encode()
            conn.request("POST", "/v1/text", {"Authorization": host.auth, "Content-Type": "application/json",
                                              "Content-Length": str(len(body))}, body)
            return conn.read_response().status

        _, idle = host.figures()
        conn = Conn(host.https_port, host.pin, timeout=30)
        statuses = {}
        t0 = time.monotonic()
        for i in range(count):
            try:
                st = post(i, conn)
            except OSError:
                conn.close()
                conn = Conn(host.https_port, host.pin, timeout=30)
                st = post(i, conn)
            statuses[st] = statuses.get(st, 0) + 1
            if i % 50 == 49:
                print(json.dumps({"posted": i + 1, "rss_mb": round(host.figures()[1] / 1024, 1)}), file=sys.stderr,
                      flush=True)
        took = time.monotonic() - t0
        conn.close()
        _, after = host.figures()
        time.sleep(5)
        _, later = host.figures()
        return {"texts": count, "statuses": statuses, "seconds": round(took, 1), "rss_idle_mb": round(idle / 1024, 1),
                "rss_after_mb": round(after / 1024, 1), "rss_5s_later_mb": round(later / 1024, 1),
                "growth_mb": round((later - idle) / 1024, 1)}
    finally:
        host.close()


def main(argv):
    seconds = 30.0
    count = 1200
    parts = []
    it = iter(argv)
    for a in it:
        if a == "--seconds":
            seconds = float(next(it))
        elif a == "--texts":
            count = int(next(it))
        else:
            parts.append(a)
    parts = parts or ["handshakes", "log", "texts"]
    if "handshakes" in parts:
        print(json.dumps({"handshakes": handshakes(seconds)}, indent=1), flush=True)
    if "log" in parts:
        print(json.dumps({"log": log_size(seconds)}, indent=1), flush=True)
    if "texts" in parts:
        print(json.dumps({"texts": texts(count)}, indent=1), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
