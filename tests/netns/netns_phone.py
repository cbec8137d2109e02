"""The phone's side of the namespace tests. Run inside the "phone" network
namespace (ip netns exec ... python3 netns_phone.py COMMAND ...); prints one
JSON object on standard output.

Commands:
  watch SECONDS [UNICAST_ADDR|-] [UNTIL]
      Collects discovery datagrams arriving on UDP 41771: through the group
      224.0.0.169, and, when UNICAST_ADDR is given, sent to that address.
      Stops early after a goodbye, or once UNTIL is met: "announces=N" (N
      announces through the group) or "flags=F" (an announce with flags F).
      SECONDS only bounds a failure. {"got": [{"via", "kind", "flags", ...}]}
  query PC_ADDR
      Sends one discovery query from an ephemeral port to PC_ADDR:41771 and
      waits for the reply. {"port": ours, "reply": {...} or null}
  browse SECONDS
      python3-zeroconf browses "_velkrin._tcp.local." and resolves what it
      finds. {"services": [{"name", "server", "port", "addresses", "txt"}]}
  browse_until_removed SECONDS
      Browses; prints once a service it saw is removed (or time runs out).
  legacy_query SECONDS
      Sends a one-shot DNS query (PTR _velkrin._tcp.local.) from an
      ephemeral port to 224.0.0.251:5353; reports the unicast reply.
"""
import json
import os
import select
import socket
import struct
import sys
import threading
import time

GROUP = "224.0.0.169"
PORT = 41771
PHONE_ID = bytes(range(16))


def decode(data):
    if len(data) < 33 or data[:4] != b"VKXA":
        return None
    n = data[32]
    return {
        "version": data[4], "minor_min": data[5], "minor_max": data[6], "kind": data[7],
        "flags": struct.unpack(">H", data[8:10])[0], "role": data[10],
        "device_id": data[12:28].hex(), "tcp_port": struct.unpack(">H", data[28:30])[0],
        "http_port": struct.unpack(">H", data[30:32])[0],
        "name": data[33:33 + n].decode("utf-8"), "size": len(data),
    }


def query_packet():
    name = b"Test iPhone"
    return (b"VKXA" + bytes([0, 0, 1, 2]) + struct.pack(">H", 0) + bytes([1, 0]) + PHONE_ID
            + struct.pack(">HH", 41771, 0) + bytes([len(name)]) + name)


def reuse_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    return s


def _until(spec):
    """The early stop that UNTIL names, over the datagrams got so far."""
    if not spec:
        return lambda got: False
    key, value = spec.split("=", 1)
    announced = lambda got: [p for p in got if p["kind"] == 1 and p["via"] == "group"]
    if key == "announces":
        return lambda got: len(announced(got)) >= int(value)
    if key == "flags":
        return lambda got: any(p["flags"] == int(value) for p in announced(got))
    raise SystemExit("unknown condition " + spec)


def watch(seconds, unicast_addr=None, until=None):
    done = _until(until)
    group = reuse_socket()
    group.bind((GROUP, PORT))  # bound to the group: only what was sent to it
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP) + socket.inet_aton("0.0.0.0"))
    socks = {group: "group"}
    if unicast_addr:
        uni = reuse_socket()
        uni.bind((unicast_addr, PORT))
        socks[uni] = "unicast"
    print(json.dumps({"listening": True}), flush=True)
    got = []
    start = time.monotonic()
    deadline = start + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select(list(socks), [], [], max(0.0, deadline - time.monotonic()))
        for s in ready:
            data, src = s.recvfrom(2048)
            p = decode(data)
            if p is None:
                continue
            p.update({"via": socks[s], "from": "%s:%d" % src, "t": round(time.monotonic() - start, 3)})
            got.append(p)
        if done(got):
            break
        if any(p["kind"] == 4 for p in got):
            time.sleep(0.3)  # anything else sent with the goodbye
            for s in socks:
                s.setblocking(False)
                try:
                    while True:
                        data, src = s.recvfrom(2048)
                        p = decode(data)
                        if p:
                            p.update({"via": socks[s], "from": "%s:%d" % src})
                            got.append(p)
                except BlockingIOError:
                    pass
            break
    return {"got": got}


def query(pc_addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    s.settimeout(3)
    s.sendto(query_packet(), (pc_addr, PORT))
    try:
        data, src = s.recvfrom(2048)
    except socket.timeout:
        return {"port": s.getsockname()[1], "reply": None}
    reply = decode(data)
    reply["from"] = "%s:%d" % src
    return {"port": s.getsockname()[1], "reply": reply}


def _zeroconf():
    from zeroconf import IPVersion, Zeroconf
    return Zeroconf(ip_version=IPVersion.V4Only)


def browse(seconds):
    from zeroconf import ServiceBrowser, ServiceStateChange
    zc = _zeroconf()
    found = []
    lock = threading.Lock()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            with lock:
                found.append(name)

    ServiceBrowser(zc, "_velkrin._tcp.local.", handlers=[on_change])
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not found:
        time.sleep(0.1)
    services = []
    for name in list(found):
        info = zc.get_service_info("_velkrin._tcp.local.", name, timeout=3000)
        if info is None:
            services.append({"name": name, "resolved": False})
            continue
        services.append({
            "name": name, "resolved": True, "server": info.server, "port": info.port,
            "addresses": info.parsed_addresses(),
            "txt": {k.decode("utf-8"): (v.decode("utf-8") if v is not None else None)
                    for k, v in info.properties.items()},
        })
    zc.close()
    return {"services": services}


def browse_until_removed(seconds):
    from zeroconf import ServiceBrowser, ServiceStateChange
    zc = _zeroconf()
    events = []

    def on_change(zeroconf, service_type, name, state_change):
        events.append([state_change.name, name, round(time.monotonic(), 3)])

    ServiceBrowser(zc, "_velkrin._tcp.local.", handlers=[on_change])
    deadline = time.monotonic() + seconds
    announced = False
    while time.monotonic() < deadline:
        if not announced and any(e[0] == "Added" for e in events):
            print(json.dumps({"seen": True}), flush=True)
            announced = True
        if any(e[0] == "Removed" for e in events):
            break
        time.sleep(0.05)
    zc.close()
    return {"events": events}


def _name(data, off):
    labels = []
    while True:
        n = data[off]
        if n & 0xC0 == 0xC0:
            labels += _name(data, ((n & 0x3F) << 8) | data[off + 1])[0]
            return labels, off + 2
        off += 1
        if n == 0:
            return labels, off
        labels.append(data[off:off + n].decode("utf-8"))
        off += n


def legacy_query(seconds):
    qid = 0x4B1D
    q = struct.pack(">HHHHHH", qid, 0, 1, 0, 0, 0)
    for label in (b"_velkrin", b"_tcp", b"local"):
        q += bytes([len(label)]) + label
    q += b"\x00" + struct.pack(">HH", 12, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    s.settimeout(seconds)
    s.sendto(q, ("224.0.0.251", 5353))
    try:
        data, src = s.recvfrom(9000)
    except socket.timeout:
        return {"reply": None}
    rid, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", data[:12])
    off = 12
    questions = []
    for _ in range(qd):
        name, off = _name(data, off)
        questions.append(".".join(name))
        off += 4
    records = []
    for _ in range(an + ns + ar):
        name, off = _name(data, off)
        rtype, rclass, ttl, rdlen = struct.unpack(">HHIH", data[off:off + 10])
        records.append({"name": ".".join(name), "type": rtype, "class": rclass, "ttl": ttl})
        off += 10 + rdlen
    return {"reply": {"id": rid, "flags": flags, "from": "%s:%d" % src, "questions": questions,
                      "answers": an, "records": records}}


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "watch":
        unicast = args[1] if len(args) > 1 and args[1] != "-" else None
        out = watch(float(args[0]), unicast, args[2] if len(args) > 2 else None)
    elif cmd == "query":
        out = query(args[0])
    elif cmd == "browse":
        out = browse(float(args[0]))
    elif cmd == "browse_until_removed":
        out = browse_until_removed(float(args[0]))
    elif cmd == "legacy_query":
        out = legacy_query(float(args[0]))
    else:
        raise SystemExit("unknown command " + cmd)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    main()
