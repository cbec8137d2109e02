#!/usr/bin/env bash
# The Windows program under wine, closed from outside as `taskkill` without
# /F or an installer closes it (WM_CLOSE to its windows): it quits in order
# (the quit's steps are in the log) with exit code 0, rather than running on
# without its window.
#
#   program_quits_on_close.sh WINE_RUN VELKRIN_EXE
set -euo pipefail
wine_run="$1"
exe="$2"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

logs="$VELKRIN_WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/app.velkrin.companion/logs"
count() { cat "$logs"/velkrin.log* 2>/dev/null | grep -c "$1" || true; }
before="$(count 'native endpoint stopped')"
listening_before="$(count 'velkrin host listening')"

# English texts; a browser that opens nothing (hostname.exe ignores its
# arguments); the phones' port and the HTTPS port on loopback, chosen freely.
LC_ALL=C.UTF-8 VELKRIN_TEST_LOOPBACK=0 VELKRIN_PORT=0 VELKRIN_BROWSER=hostname.exe \
  "$wine_run" "$exe" --minimized >"$work/out" 2>"$work/err" &
pid=$!

for _ in $(seq 1 600); do
  [ "$(count 'velkrin host listening')" -gt "$listening_before" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "velkrin.exe ended early:"; cat "$work/out" "$work/err"; exit 1; }
  sleep 0.1
done

# Without /F: the close is asked for, not forced.
"$wine_run" taskkill /IM velkrin.exe >"$work/kill" 2>&1 || true

rc=0
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "velkrin.exe still runs 30 s after it was asked to close (taskkill said:)"; tr -d '\r' <"$work/kill"; exit 1
fi
wait "$pid" || rc=$?
pid=""
[ "$rc" = 0 ] || { echo "velkrin.exe ended with $rc:"; cat "$work/out" "$work/err"; exit 1; }
[ "$(count 'native endpoint stopped')" -gt "$before" ] || { echo "the quit's steps did not run (no \"native endpoint stopped\" in the log)"; exit 1; }
echo "velkrin.exe quit in order when closed from outside"
