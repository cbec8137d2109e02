#!/usr/bin/env bash
# The Windows program under wine, closed from outside as `taskkill` without
# /F or an installer closes it (WM_CLOSE to its windows): it quits in order
# (the quit's steps are in the log) with exit code 0, rather than running on
# without its window.
#
#   program_quits_on_close.sh WINE_RUN VELKRIN_EXE
set -euo pipefail
. "$(dirname "$0")/program.sh" "$1" "$2"

start_program --minimized
wait_listening

# Without /F: the close is asked for, not forced.
"$wine_run" taskkill /IM velkrin.exe >"$work/kill" 2>&1 || true

quits_in_order "it was asked to close (taskkill said:)" "$work/kill"
echo "velkrin.exe quit in order when closed from outside"
