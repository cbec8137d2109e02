"""Floods of idle and byte-trickling connections against the session listener
and the HTTPS server as the host runs them (flood.py). Smaller than the bench
(python3 flood.py) so that it stays fast under the sanitizers."""
import json

import flood

# The host's own threads besides the flood: up to one per handshake place
# (kHandshakeSlots, 64, in host/listener/listener.h), which a busy machine
# fills as handshakes wait longer for a processor, and 16 for the listener's
# and the HTTPS server's own.
THREAD_ALLOWANCE = 64 + 16
RSS_ALLOWANCE_MB = 64


def test_a_paired_phone_gets_in_through_a_flood():
    flood.raise_fd_limit(4096)
    # The flood lasts until each probe has run five times under it; the
    # threads' return to idle is waited for a minute at most.
    fig = flood.run(n_session=1000, n_https=300, seconds=15, min_probes=5, settle=60)
    print(json.dumps(fig, indent=1))
    assert fig["flood"]["opened"] >= 1300, fig["flood"]
    # The probes' own time-outs bound failure; their times (and how many took
    # over a second, the goal) are figures for the bench's report.
    for name, p in fig["probes"].items():
        assert p["count"] >= 5, (name, p)
        assert p["failures"] == [], (name, p)
    assert fig["peak"]["threads"] <= fig["idle"]["threads"] + THREAD_ALLOWANCE, fig
    assert fig["peak"]["rss_mb"] - fig["idle"]["rss_mb"] <= RSS_ALLOWANCE_MB, fig
    # The threads come back to idle (when is a figure).
    assert fig["after"]["threads_back_at_idle_s"] is not None, fig


def test_a_burst_from_one_address_is_refused_there_alone():
    # Waits until half the burst is closed (a minute at most); how fast is
    # the bench's figure.
    got = flood.burst_from_one_address(count=300, hold=60, enough=150)
    print(json.dumps(got))
    assert got["burst_closed"] >= got["burst"] // 2, got
    assert got["others_closed"] == 0, got
    assert got["phone_error"] is None, got


def test_a_paired_phone_is_served_while_strangers_drip_request_bodies():
    # Strangers from 50 addresses finish TLS and send a request without a
    # valid token, then its body a byte at a time. The probe's own time-out
    # (10 s) is the failure bound; its times are figures.
    flood.raise_fd_limit(4096)
    fig = flood.run(n_session=0, n_https=400, seconds=15, https_kind="requests", probes=["https"], min_probes=5)
    print(json.dumps(fig, indent=1))
    assert fig["flood"]["opened"] >= 400, fig["flood"]
    p = fig["probes"]["https"]
    assert p["count"] >= 5, p
    assert p["failures"] == [], p
    # Each stranger's connection costs small buffers while it holds a place.
    assert fig["peak"]["rss_mb"] - fig["idle"]["rss_mb"] <= RSS_ALLOWANCE_MB, fig


def test_a_far_phone_completes_its_handshakes_under_a_flood_of_first_messages():
    # Strangers from 50 addresses send valid XX first messages and then
    # nothing, each holding a handshake place while it can; the phone's
    # messages each come 200 ms late. The probes' time-outs bound failure.
    flood.raise_fd_limit(4096)
    fig = flood.run(n_session=400, n_https=0, seconds=15, session_kind="first_messages",
                    probes=["slow_xx", "slow_ik"], min_probes=3)
    print(json.dumps(fig, indent=1))
    assert fig["flood"]["opened"] >= 400, fig["flood"]
    for name, p in fig["probes"].items():
        assert p["count"] >= 3, (name, p)
        assert p["failures"] == [], (name, p)


def test_a_far_phone_gets_in_under_a_flood_from_many_addresses():
    # Strangers from 250 addresses, more than the handshake places, send
    # valid XX first messages and then nothing; the phone's steps each come
    # 400 ms late. Its IK and its XX from the address where it proved itself
    # before the flood both get in (from an address never seen, its figures
    # are the bench's); the probes' time-outs bound failure.
    flood.raise_fd_limit(4096)
    delay = flood.PHONE_DELAY
    flood.PHONE_DELAY = 0.4
    try:
        fig = flood.run(n_session=500, n_https=0, seconds=20, session_kind="first_messages",
                        probes=["slow_ik", "slow_xx"], n_addresses=250)
    finally:
        flood.PHONE_DELAY = delay
    print(json.dumps(fig, indent=1))
    assert fig["flood"]["opened"] >= 500, fig["flood"]
    for name, p in fig["probes"].items():
        assert p["count"] >= 1, (name, p)
        assert p["failures"] == [], (name, p)
