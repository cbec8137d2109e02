#!/usr/bin/env bash
# Runs every benchmark of the release build. Benchmarks report figures; they never fail.
set -uo pipefail
shopt -s nullglob
for b in build/release/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || echo "($(basename "$b") failed)"
done
