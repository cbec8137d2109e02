#!/usr/bin/env bash
# The Windows program under wine, on a virtual display: its tray icon's menu
# opens on a right click (with the status entry disabled, where its texts
# can be read), and its "Quit" entry ends the program in order (the quit's
# steps are in the log) with exit code 0.
#
#   program_quits_from_tray.sh WINE_RUN VELKRIN_EXE TRAY_DRIVER_EXE
set -euo pipefail
wine_run="$1"
exe="$2"
driver="$3"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The program's log folder in the test prefix; the log lines this run adds
# are what is looked at.
logs="$VELKRIN_WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/app.velkrin.companion/logs"
count() { cat "$logs"/velkrin.log* 2>/dev/null | grep -c "$1" || true; }
before="$(count 'native endpoint stopped')"
listening_before="$(count 'velkrin host listening')"

# English texts; a browser that opens nothing (hostname.exe ignores its
# arguments); the phones' port and the HTTPS port on loopback, chosen freely.
LC_ALL=C.UTF-8 VELKRIN_TEST_LOOPBACK=0 VELKRIN_PORT=0 VELKRIN_BROWSER=hostname.exe \
  "$wine_run" "$exe" --minimized >"$work/out" 2>"$work/err" &
pid=$!

# The host must be up for the quit to have listeners to stop.
for _ in $(seq 1 600); do
  [ "$(count 'velkrin host listening')" -gt "$listening_before" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "velkrin.exe ended early:"; cat "$work/out" "$work/err"; exit 1; }
  sleep 0.1
done

# Quit is the menu's last entry: chosen as that where the menu's texts
# cannot be read from another process (wine); its texts are checked where
# they can be.
"$wine_run" "$driver" Quit 1 >"$work/menu" 2>"$work/driver-err" || {
  echo "the tray driver failed:"; cat "$work/menu" "$work/driver-err"; exit 1; }
tr -d '\r' <"$work/menu" >"$work/menu.txt"
if [ -s "$work/menu.txt" ]; then
  head -n 1 "$work/menu.txt" | grep -q ' \[disabled\]$' || { echo "the status entry is not first and disabled:"; cat "$work/menu.txt"; exit 1; }
  grep -qx 'Quit' "$work/menu.txt" || { echo "no Quit entry:"; cat "$work/menu.txt"; exit 1; }
fi

rc=0
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then echo "velkrin.exe still runs 30 s after Quit"; exit 1; fi
wait "$pid" || rc=$?
pid=""
[ "$rc" = 0 ] || { echo "velkrin.exe ended with $rc:"; cat "$work/out" "$work/err"; exit 1; }
[ "$(count 'native endpoint stopped')" -gt "$before" ] || { echo "the quit's steps did not run (no \"native endpoint stopped\" in the log)"; exit 1; }
echo "velkrin.exe quit from its tray menu with exit code 0; menu:"
if [ -s "$work/menu.txt" ]; then cat "$work/menu.txt"; else cat "$work/driver-err"; fi
