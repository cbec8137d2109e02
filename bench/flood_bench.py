"""Connection-flood figures at full size: 5,000 idle or byte-trickling
connections to the session port and 1,000 to the HTTPS port from
127.0.0.2-127.0.0.51 for 30 s, then a burst from one address. Prints the
host's threads and resident memory (idle, peak, after) and the phone's probe
times; reports, never fails. Needs a built tree (VELKRIN_BUILD_DIR or build/dev).

    /usr/bin/python3 bench/flood_bench.py [--session N] [--https N] [--seconds S]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "load"))

import flood  # noqa: E402

if __name__ == "__main__":
    flood.main(sys.argv[1:])
