#!/usr/bin/env bash
# The release build as users run it, started once: in its loopback test mode
# and private folders it prints its main window's address, and SIGTERM ends it
# in order with status 0.
#
#   smoke-release.sh [PROGRAM]   (default build/release/app/velkrin)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/release/app/velkrin}"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{home,config,data,runtime,tmp}
chmod 700 "$work/runtime"

env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" VELKRIN_TEST_LOOPBACK=0 VELKRIN_PORT=0 VELKRIN_BROWSER= \
  VELKRIN_SHELL_RECORD=1 "$bin" >"$work/out" 2>"$work/err" &
pid=$!
# A failure bound only: a busy machine starts it slowly.
for _ in $(seq 1 1200); do
  grep -q '^velkrin: window "main" is at http://127\.0\.0\.1:[0-9]*/' "$work/out" && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "smoke-release: $bin ended before it printed its window's address:"
    cat "$work/out" "$work/err"
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^velkrin: window "main" is at' "$work/out"; then
  echo "smoke-release: $bin printed no window address in 120 s:"
  cat "$work/out" "$work/err"
  exit 1
fi
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
if [ "$status" -ne 0 ]; then
  echo "smoke-release: $bin ended with status $status after SIGTERM:"
  cat "$work/out" "$work/err"
  exit 1
fi
echo "smoke-release: $bin printed its window's address and quit in order on SIGTERM"
