# What the wine tests of the Windows program share, sourced by each after
# `set -euo pipefail`:
#
#   . "$(dirname "$0")/program.sh" WINE_RUN VELKRIN_EXE
#
# gives $wine_run, $exe, a work folder $work removed at the end (a program
# still running is ended first), count PATTERN (lines of the program's log
# that hold it), and the functions below.
wine_run="$1"
exe="$2"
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
stopped_before="$(count 'native endpoint stopped')"
listening_before="$(count 'velkrin host listening')"

# start_program [ARGS...]: velkrin.exe in the background ($pid), its output in
# $work/out and $work/err. English texts; a browser that opens nothing
# (hostname.exe ignores the page it is handed); the program's loopback test
# mode: 127.0.0.1 only, any free ports, no discovery or mDNS (the test tree
# sets VELKRIN_TEST_LOOPBACK already; it is named here too, as every start of
# the program in a test must).
start_program() {
  LC_ALL=C.UTF-8 VELKRIN_TEST_LOOPBACK=0 VELKRIN_PORT=0 VELKRIN_BROWSER=hostname.exe \
    "$wine_run" "$exe" "$@" >"$work/out" 2>"$work/err" &
  pid=$!
}

# running: fails the test, with the program's output, when it has ended.
running() {
  kill -0 "$pid" 2>/dev/null || { echo "velkrin.exe ended early:"; cat "$work/out" "$work/err"; exit 1; }
}

# wait_listening: until the host logs that it listens (a minute at most).
wait_listening() {
  for _ in $(seq 1 600); do
    [ "$(count 'velkrin host listening')" -gt "$listening_before" ] && return 0
    running
    sleep 0.1
  done
}

# quits_in_order WHAT [FILE]: the program ends within 30 s of WHAT (FILE, when
# given, shown if it does not), with exit code 0 and the quit's steps in the log.
quits_in_order() {
  local rc=0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "velkrin.exe still runs 30 s after $1"
    if [ -n "${2:-}" ]; then tr -d '\r' <"$2"; fi
    exit 1
  fi
  wait "$pid" || rc=$?
  pid=""
  [ "$rc" = 0 ] || { echo "velkrin.exe ended with $rc:"; cat "$work/out" "$work/err"; exit 1; }
  [ "$(count 'native endpoint stopped')" -gt "$stopped_before" ] || {
    echo "the quit's steps did not run (no \"native endpoint stopped\" in the log)"; exit 1; }
}
