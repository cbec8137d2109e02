#!/usr/bin/env bash
# The Windows program under wine, on a virtual display: its tray icon's menu
# opens on a right click (with the status entry disabled, where its texts
# can be read), and its "Quit" entry ends the program in order (the quit's
# steps are in the log) with exit code 0.
#
#   program_quits_from_tray.sh WINE_RUN VELKRIN_EXE TRAY_DRIVER_EXE
set -euo pipefail
. "$(dirname "$0")/program.sh" "$1" "$2"
driver="$3"

start_program --minimized
# The host must be up for the quit to have listeners to stop.
wait_listening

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

quits_in_order Quit
echo "velkrin.exe quit from its tray menu with exit code 0; menu:"
if [ -s "$work/menu.txt" ]; then cat "$work/menu.txt"; else cat "$work/driver-err"; fi
