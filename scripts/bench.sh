#!/usr/bin/env bash
# Runs every benchmark of the release build. Benchmarks report figures; they never fail.
# The transfer benchmarks print their speed beside ceilings measured in the same
# run (<ceiling>_MBps) and the ratio in per cent (<ceiling>_pct).
set -uo pipefail
shopt -s nullglob
# Benchmarks talk to 127.0.0.1 only, and are held to it (platform/net_reach.h).
export VELKRIN_TEST_LOOPBACK=0
for b in build/release/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || echo "($(basename "$b") failed)"
done
# The receive benchmark again with its inbox in memory, when there is a tmpfs:
# what the session itself can do, with no disk behind it.
if [ -x build/release/bench/receive_bench ] && [ -d /dev/shm ]; then
  echo "== receive_bench (inbox on tmpfs)"
  TMPDIR=/dev/shm build/release/bench/receive_bench --benchmark_counters_tabular=true || echo "(receive_bench failed)"
fi
# The window's first show: the release program's main page in headless
# Chromium, launch address to ready, over ten starts.
if [ -x build/release/app/velkrin ] && command -v node >/dev/null; then
  echo "== first_show"
  node bench/first_show.mjs build/release || echo "(first_show failed)"
fi
