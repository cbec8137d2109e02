"""Two network namespaces joined by a veth pair: "pc" runs our presence
host, "phone" plays the phone. Everything multicast happens on that pair
only: the namespaces have nothing but loopback and their end of the pair,
and both are deleted when the test ends, whatever happened.

Tests that cannot create namespaces (no root, no CAP_NET_ADMIN) are skipped
with the reason."""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VELKRIN_BUILD_DIR", os.path.join(HERE, "..", "..", "build", "dev"))
HOST_BIN = os.path.join(BUILD, "tests", "presence_host")
PYTHON = "/usr/bin/python3"
PHONE_TOOL = os.path.join(HERE, "netns_phone.py")

_counter = [0]


def _inside(ns):
    """The start of a command run inside namespace ns. Tests are held to
    loopback (VELKRIN_TEST_LOOPBACK); inside a namespace of their own, which
    has nothing but loopback and its end of the veth pair, that rule is
    lifted for the programs started there, and only there."""
    return ["ip", "netns", "exec", ns, "env", "-u", "VELKRIN_TEST_LOOPBACK"]


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=20)


def _namespace_reason():
    if shutil.which("ip") is None:
        return "iproute2's ip is not installed"
    if os.geteuid() != 0:
        return "creating network namespaces needs root (CAP_NET_ADMIN)"
    probe = "vkprobe%d" % os.getpid()
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return "cannot create a network namespace: " + r.stderr.strip()
    _ip("netns", "del", probe, check=False)
    return None


def _remove_stale_pairs():
    """Namespaces of an earlier run that was killed before its teardown:
    the processes left in them (ours, started by that run) end and the
    namespaces go."""
    listing = _ip("netns", "list", check=False).stdout
    for line in listing.splitlines():
        m = re.match(r"(vk(?:pc|ph)-(\d+)-\d+)\b", line)
        if not m or _alive(int(m.group(2))):
            continue
        for pid in _ip("netns", "pids", m.group(1), check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        _ip("netns", "del", m.group(1), check=False)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


_REASON = _namespace_reason()
if _REASON is None:
    _remove_stale_pairs()


def pytest_collection_modifyitems(config, items):
    if _REASON is None:
        return
    for item in items:
        item.add_marker(pytest.mark.skip(reason=_REASON))


class NetPair:
    """pc and phone namespaces, each with one end of a veth pair."""

    def __init__(self, pc_addr, phone_addr, prefix):
        _counter[0] += 1
        tag = "%d-%d" % (os.getpid(), _counter[0])
        self.pc = "vkpc-" + tag
        self.phone = "vkph-" + tag
        self.pc_addr, self.phone_addr = pc_addr, phone_addr
        self.pc_if, self.phone_if = "vkpc0", "vkph0"
        _ip("netns", "add", self.pc)
        try:
            _ip("netns", "add", self.phone)
            # Made inside pc with its peer straight in phone: the pair never
            # exists in the machine's own namespace.
            _ip("-n", self.pc, "link", "add", self.pc_if, "type", "veth", "peer", "name", self.phone_if,
                "netns", self.phone)
            for ns, ifname, addr in ((self.pc, self.pc_if, pc_addr), (self.phone, self.phone_if, phone_addr)):
                self.run(ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
                self.run(ns, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1")
                _ip("-n", ns, "link", "set", "lo", "up")
                _ip("-n", ns, "addr", "add", "%s/%d" % (addr, prefix), "dev", ifname)
                _ip("-n", ns, "link", "set", ifname, "up")
                _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", ifname)
        except BaseException:
            self.close()
            raise

    def run(self, ns, *cmd, **kw):
        return subprocess.run([*_inside(ns), *cmd], check=True, capture_output=True, text=True,
                              timeout=kw.pop("timeout", 30), **kw)

    def phone_tool(self, *args, timeout=30):
        r = subprocess.run([*_inside(self.phone), PYTHON, PHONE_TOOL, *map(str, args)],
                           capture_output=True, text=True, timeout=timeout)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout.strip().splitlines()[-1])

    def phone_tool_background(self, *args):
        """Starts the tool; returns (process, line queue). The first line is
        read by the caller (a readiness line), the last is the result."""
        p = subprocess.Popen([*_inside(self.phone), PYTHON, PHONE_TOOL, *map(str, args)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return p, _line_queue(p.stdout)

    def close(self):
        for ns in (self.phone, self.pc):
            _ip("netns", "del", ns, check=False)


def _line_queue(stream):
    q = queue.Queue()

    def pump():
        for line in stream:
            q.put(line.rstrip("\n"))
        q.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return q


def next_line(q, timeout=10.0):
    try:
        line = q.get(timeout=timeout)
    except queue.Empty:
        raise AssertionError("no output within %.0f s" % timeout)
    assert line is not None, "the program ended"
    return line


class PresenceHost:
    """tests/presence_host inside the pc namespace, driven through stdin."""

    def __init__(self, pair, name="Office PC"):
        assert os.path.exists(HOST_BIN), HOST_BIN + " is not built"
        self.proc = subprocess.Popen([*_inside(pair.pc), HOST_BIN, "--name", name],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, encoding="utf-8")
        self.lines = _line_queue(self.proc.stdout)
        self.events = []
        self.ready = self.wait_event("ready")

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def wait_event(self, ev, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e["ev"] == ev:
                    self.events.remove(e)
                    return e
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s event; stderr: %s" % (ev, self._stderr()))
            self.events.append(json.loads(next_line(self.lines, left)))

    def quit(self):
        if self.proc.poll() is None:
            self.command("quit")
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def _stderr(self):
        if self.proc.poll() is None:
            return "(running)"
        return self.proc.stderr.read()


@pytest.fixture
def netpair():
    pairs = []

    def make(pc_addr="192.0.2.1", phone_addr="192.0.2.2", prefix=24):
        pair = NetPair(pc_addr, phone_addr, prefix)
        pairs.append(pair)
        return pair

    yield make
    for pair in pairs:
        pair.close()


@pytest.fixture
def presence_host():
    hosts = []

    def start(pair, **kw):
        h = PresenceHost(pair, **kw)
        hosts.append(h)
        return h

    yield start
    for h in hosts:
        if h.proc.poll() is None:
            h.proc.kill()
            h.proc.wait()


AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces={iface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
publish-addresses=no
publish-hinfo=no
publish-workstation=no
"""

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={bus}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# Runs inside the phone namespace, in a mount namespace of its own: /run and
# /etc/avahi are private tmpfs there (the daemon's pid file, socket and
# configuration never touch the machine's), and the daemon talks to a bus of
# its own whose socket lives in the test's temporary folder.
AVAHI_RUN = """set -e
mount -n -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon
mount -n -t tmpfs tmpfs /etc/avahi
mkdir /etc/avahi/services
cp "$1/avahi-daemon.conf" /etc/avahi/avahi-daemon.conf
dbus-daemon --config-file="$1/bus.conf" --nofork --nopidfile &
i=0; while [ ! -S "$1/bus" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/bus"
exec avahi-daemon -f /etc/avahi/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title
"""


class Avahi:
    def __init__(self, pair):
        self.dir = tempfile.mkdtemp(prefix="velkrin-avahi-")
        self.bus = os.path.join(self.dir, "bus")
        with open(os.path.join(self.dir, "avahi-daemon.conf"), "w") as f:
            f.write(AVAHI_CONF.format(iface=pair.phone_if))
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(BUS_CONF.format(bus=self.bus))
        with open(os.path.join(self.dir, "run.sh"), "w") as f:
            f.write(AVAHI_RUN)
        self.log = open(os.path.join(self.dir, "avahi.log"), "w+")
        # A session of its own: teardown ends exactly this process group.
        self.proc = subprocess.Popen(
            [*_inside(pair.phone), "unshare", "--mount", "--propagation", "private",
             "sh", os.path.join(self.dir, "run.sh"), self.dir],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if "Server startup complete" in self.text():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        text = self.text()
        self.close()
        raise AssertionError("avahi-daemon did not start:\n" + text)

    def text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def browse(self, service_type, timeout=15):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.bus)
        r = subprocess.run(["avahi-browse", "--resolve", "--terminate", "--parsable", "--no-db-lookup",
                            service_type], capture_output=True, text=True, timeout=timeout, env=env)
        return r.stdout, r.stderr

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def avahi():
    daemons = []

    def start(pair):
        if shutil.which("avahi-daemon") is None or shutil.which("avahi-browse") is None:
            pytest.skip("avahi-daemon and avahi-utils are not installed (scripts/install-deps.sh)")
        a = Avahi(pair)
        daemons.append(a)
        return a

    yield start
    for a in daemons:
        a.close()
