"""The PC's network presence seen from a phone on the same link: discovery
datagrams, the mDNS service as python3-zeroconf and avahi-browse find it,
and the pairing window's effect on both. Each test builds its own pair of
namespaces (conftest.py); nothing is sent anywhere else."""
import base64
import json
import re
import time

from conftest import next_line

PC, PHONE = "192.0.2.1", "192.0.2.2"
SERVICE = "_velkrin._tcp.local."


def announces(got, via="group"):
    return [p for p in got if p["kind"] == 1 and p["via"] == via]


def test_discovery_announces_replies_and_says_goodbye(netpair, presence_host):
    pair = netpair(PC, PHONE)
    # Announces at once, then every 5 s on the group, with the PC's record.
    # The watch ends at the second announce; its time only bounds a failure.
    watcher, lines = pair.phone_tool_background("watch", 60, "-", "announces=2")
    assert json.loads(next_line(lines))["listening"]
    host = presence_host(pair)
    device_id = host.ready["device_id"]
    got = json.loads(next_line(lines, 70))["got"]
    watcher.wait()
    ann = announces(got)
    assert len(ann) >= 2, got
    first = ann[0]
    assert first["from"] == PC + ":41771"
    assert (first["version"], first["minor_min"], first["minor_max"]) == (0, 0, 1)
    assert (first["flags"], first["role"]) == (2, 2)
    assert (first["tcp_port"], first["http_port"], first["name"]) == (41771, 41772, "Office PC")
    # A timer never fires early; a busy machine may make it late, so the
    # second announce is bounded at several periods.
    gap = ann[1]["t"] - ann[0]["t"]
    assert 4.0 <= gap <= 20.0, ann

    # A query is answered by unicast to the port it came from, and passed on
    # as a hint that names the claimed id and the source.
    q = pair.phone_tool("query", PC)
    reply = q["reply"]
    assert reply is not None
    assert reply["kind"] == 3 and reply["flags"] == 2 and reply["from"] == PC + ":41771"
    hint = host.wait_event("hint")
    assert hint["from"] == "%s:%d" % (PHONE, q["port"])
    assert hint["claimed_role"] == 1 and hint["claimed_name"] == "Test iPhone"
    assert hint["claimed_device_id"] != device_id

    # Opening a pairing window announces at once with flag bit 0 set.
    watcher, lines = pair.phone_tool_background("watch", 60, "-", "flags=3")
    assert json.loads(next_line(lines))["listening"]
    host.command("open_pairing")
    offer = host.wait_event("pairing_open")["pairing"]
    got = json.loads(next_line(lines, 70))["got"]
    watcher.wait()
    assert any(p["flags"] == 3 for p in announces(got)), got
    assert re.fullmatch(r"[0-9]{6}", offer["pin"])
    assert offer["hosts"] == [PC] and offer["port"] == 41771 and offer["expires_in_s"] == 300
    link = json.loads(base64.urlsafe_b64decode(offer["qr"][len("velkrin://pair?p="):] + "=="))
    assert link["hosts"] == [PC] and link["host"] == PC and link["port"] == 41771 and link["name"] == "Office PC"

    # Stopping sends a goodbye.
    watcher, lines = pair.phone_tool_background("watch", 60)
    assert json.loads(next_line(lines))["listening"]
    assert host.quit() == 0
    got = json.loads(next_line(lines, 70))["got"]
    watcher.wait()
    assert [p["kind"] for p in got if p["kind"] != 1] == [4], got


def test_on_a_personal_hotspot_announces_also_reach_the_phone(netpair, presence_host):
    # The phone's hotspot network: the phone is 172.20.10.1, the PC another
    # address of the /28.
    pair = netpair("172.20.10.2", "172.20.10.1", 28)
    watcher, lines = pair.phone_tool_background("watch", 60, "172.20.10.1")
    assert json.loads(next_line(lines))["listening"]
    host = presence_host(pair)
    time.sleep(1.0)
    assert host.quit() == 0
    got = json.loads(next_line(lines, 70))["got"]
    watcher.wait()
    assert announces(got, "group") and announces(got, "unicast"), got
    goodbyes = [p["via"] for p in got if p["kind"] == 4]
    assert goodbyes == ["group"], got


def expected_txt(device_id, name="Office PC", pw="0"):
    return {"v": "0.1", "vmin": "0.0", "id": device_id, "n": name, "r": "2", "hp": "41772", "pw": pw}


def test_mdns_service_found_by_zeroconf_and_withdrawn_at_stop(netpair, presence_host):
    pair = netpair(PC, PHONE)
    host = presence_host(pair)
    assert host.ready["mdns"] == "Office PC." + SERVICE

    services = pair.phone_tool("browse", 8)["services"]
    assert len(services) == 1, services
    s = services[0]
    assert s["name"] == "Office PC." + SERVICE and s["resolved"]
    assert s["server"] == "Office-PC.local."
    assert s["port"] == 41771
    assert s["addresses"] == [PC]
    assert s["txt"] == expected_txt(host.ready["device_id"])

    # An open pairing window is published as "pw" 1.
    host.command("open_pairing")
    host.wait_event("pairing_open")
    s = pair.phone_tool("browse", 8)["services"][0]
    assert s["txt"]["pw"] == "1"
    host.command("close_pairing")
    host.wait_event("pairing_closed")
    assert pair.phone_tool("browse", 8)["services"][0]["txt"]["pw"] == "0"

    # The goodbye at stop removes it from a browser that holds it.
    browser, lines = pair.phone_tool_background("browse_until_removed", 15)
    assert json.loads(next_line(lines, 15))["seen"]
    assert host.quit() == 0
    events = json.loads(next_line(lines, 20))["events"]
    browser.wait()
    assert ["Removed", "Office PC." + SERVICE] in [e[:2] for e in events], events


def test_one_shot_mdns_query_is_answered_at_its_own_port(netpair, presence_host):
    pair = netpair(PC, PHONE)
    presence_host(pair)
    reply = pair.phone_tool("legacy_query", 5)["reply"]
    assert reply is not None
    assert reply["id"] == 0x4B1D
    assert reply["from"] == PC + ":5353"
    assert reply["flags"] & 0x8000
    assert reply["questions"] == ["_velkrin._tcp.local"]
    assert reply["answers"] == 1
    assert all(r["ttl"] <= 10 for r in reply["records"]), reply
    assert all(not r["class"] & 0x8000 for r in reply["records"]), reply
    assert {r["type"] for r in reply["records"]} == {12, 33, 16, 1}


def test_long_utf8_name_is_cut_at_a_character_boundary(netpair, presence_host):
    # 62 bytes of "é", then "€" which would end past byte 63: the published
    # names stop before it.
    name = "\u00e9" * 31 + "\u20ac" + " PC"
    cut = "\u00e9" * 31
    pair = netpair(PC, PHONE)
    watcher, lines = pair.phone_tool_background("watch", 60)
    assert json.loads(next_line(lines))["listening"]
    host = presence_host(pair, name=name)
    s = pair.phone_tool("browse", 8)["services"]
    assert len(s) == 1, s
    assert s[0]["name"] == cut + "." + SERVICE
    assert s[0]["txt"]["n"] == cut
    assert host.quit() == 0
    got = json.loads(next_line(lines, 70))["got"]
    watcher.wait()
    assert [p["name"] for p in got] == [cut] * len(got) and got[-1]["kind"] == 4, got


def test_mdns_service_found_by_avahi_browse(netpair, presence_host, avahi):
    pair = netpair(PC, PHONE)
    daemon = avahi(pair)
    host = presence_host(pair)
    deadline = time.monotonic() + 60
    resolved = []
    out = err = ""
    while time.monotonic() < deadline and not resolved:
        out, err = daemon.browse("_velkrin._tcp")
        resolved = [line.split(";") for line in out.splitlines() if line.startswith("=")]
        if not resolved:
            time.sleep(1)
    assert resolved, (out, err, daemon.text())
    fields = resolved[0]
    # =;iface;IPv4;name;type;domain;host;address;port;txt...
    assert fields[2] == "IPv4"
    assert fields[3] == "Office\\032PC"
    assert (fields[4], fields[5]) == ("_velkrin._tcp", "local")
    assert fields[6] == "Office-PC.local"
    assert fields[7] == PC
    assert fields[8] == "41771"
    # Each TXT string is quoted; values may hold spaces.
    txt = dict(item.split("=", 1) for item in re.findall(r'"([^"]*)"', ";".join(fields[9:])))
    assert txt == expected_txt(host.ready["device_id"])
    host.quit()
