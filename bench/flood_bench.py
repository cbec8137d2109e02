"""Connection-flood figures at full size: 5,000 idle or byte-trickling
connections to the session port and 1,000 to the HTTPS port from
127.0.0.2-127.0.0.51 for 30 s, then a burst from one address; then 1,000
strangers' HTTPS requests dripping their bodies (the phone's request times),
then a flood of valid first handshake messages with a phone whose every step
comes 200 ms late (its handshake times). Prints the host's threads and
resident memory (idle, peak, after) and the phone's probe times, then each
figure beside its goal (the bounds of tests/load) with the margin left;
reports, never fails. Runs the flood host of a built tree:
VELKRIN_BUILD_DIR, else build/dev (give a release tree for the figures).

    VELKRIN_BUILD_DIR=build/rel /usr/bin/python3 bench/flood_bench.py [--session N] [--https N] [--seconds S]
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "load"))

import flood  # noqa: E402
import test_floods  # noqa: E402  (the bounds the load test holds the host to)


def against_goals(fig, burst):
    """Each goal with the figure measured and whether it was met."""
    probes = fig["probes"]
    thread_growth = fig["peak"]["threads"] - fig["idle"]["threads"]
    rss_growth = round(fig["peak"]["rss_mb"] - fig["idle"]["rss_mb"], 1)
    back = fig["after"]["threads_back_at_idle_s"]
    return {
        "probes_answered_within_1s": {
            name: {"count": p["count"], "over_1s_or_failed": p["over_1s"], "max_s": p["max_s"],
                   "met": p["count"] > 0 and p["over_1s"] == 0}
            for name, p in probes.items()},
        "thread_growth": {"measured": thread_growth, "bound": test_floods.THREAD_ALLOWANCE,
                          "met": thread_growth <= test_floods.THREAD_ALLOWANCE},
        "rss_growth_mb": {"measured": rss_growth, "bound": test_floods.RSS_ALLOWANCE_MB,
                          "margin": round(test_floods.RSS_ALLOWANCE_MB - rss_growth, 1),
                          "met": rss_growth <= test_floods.RSS_ALLOWANCE_MB},
        "threads_back_at_idle_s": {"measured": back, "bound": flood.SNIFF_TIMEOUT,
                                   "met": back is not None and back <= flood.SNIFF_TIMEOUT},
        "rss_after_over_idle_mb": round(fig["after"]["rss_mb"] - fig["idle"]["rss_mb"], 1),
        "burst_refused_there_alone": {"burst_closed": f'{burst["burst_closed"]}/{burst["burst"]}',
                                      "others_closed": f'{burst["others_closed"]}/{burst["others"]}',
                                      "phone_s": burst["phone_s"], "phone_error": burst["phone_error"],
                                      "met": burst["burst_closed"] >= burst["burst"] // 2 and burst["others_closed"] == 0
                                      and burst["phone_error"] is None and burst["phone_s"] < 1.0},
    }


def main(argv):
    n_session, n_https, seconds = flood.flood_sizes(argv)
    flood.raise_fd_limit(n_session + n_https + 1024)
    fig = flood.run(n_session, n_https, seconds)
    print(json.dumps({"flood": fig}, indent=1), flush=True)
    burst = flood.burst_from_one_address()
    print(json.dumps({"burst": burst}, indent=1), flush=True)
    print(json.dumps({"goals": against_goals(fig, burst)}, indent=1), flush=True)
    requests = flood.run(0, n_https, seconds, https_kind="requests", probes=["https"])
    print(json.dumps({"request_flood": requests}, indent=1), flush=True)
    first = flood.run(n_https, 0, seconds, session_kind="first_messages", probes=["slow_xx", "slow_ik"])
    print(json.dumps({"first_message_flood": first}, indent=1), flush=True)
    print(json.dumps({"phone_under_each_flood": {
        name: {"count": p["count"], "failed": len(p["failures"]), "median_s": p["median_s"], "max_s": p["max_s"]}
        for fig_, names in ((fig, ("ik", "https")), (requests, ("https",)), (first, ("slow_xx", "slow_ik")))
        for name, p in ((f"{fig_['connections']['session_kind']}/{fig_['connections']['https_kind']}:{n}",
                         fig_["probes"][n]) for n in names)}}, indent=1), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
