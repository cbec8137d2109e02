#!/usr/bin/env bash
# Runs cross-built Windows programs under wine for the tests: headless, quiet,
# in a private prefix that is made once and shared by every test of a run.
#
#   wine-run.sh PROGRAM [ARGS...]  run one program (ctest's emulator)
#   wine-run.sh --start            make the prefix when missing, start one
#                                  persistent wineserver for the run
#   wine-run.sh --stop             stop that wineserver
#
# VELKRIN_WINEPREFIX names the prefix (an absolute path; the Windows build
# sets <build>/wine). Every program of the run sees one virtual display
# (Xvfb, no TCP), started with the server: wine's desktop belongs to the
# first program that makes it, and a desktop made without a display takes no
# windows from a program that has one, so the notification area, menus and
# dialogs need all of them on the same display.
set -euo pipefail

if [ -z "${VELKRIN_WINEPREFIX:-}" ]; then
  echo "wine-run: VELKRIN_WINEPREFIX is not set" >&2
  exit 2
fi
export WINEPREFIX="$VELKRIN_WINEPREFIX"
# Wine links the prefix's Documents, Desktop, Downloads … to folders of the
# home, and writes its own state there: the tests get a home of their own
# beside the prefix, and the user's is never touched.
export HOME="$WINEPREFIX.home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installers, no desktop menu entries, no window.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

ready="$WINEPREFIX/.velkrin-ready"
# What wine said while making the prefix and starting the run's server.
log="$WINEPREFIX.log"
display_file="$WINEPREFIX.display"
xvfb_pid_file="$WINEPREFIX.xvfb-pid"

stop_display() {
  if [ -f "$xvfb_pid_file" ]; then
    kill "$(cat "$xvfb_pid_file")" 2>/dev/null || true
    rm -f "$xvfb_pid_file"
  fi
  rm -f "$display_file"
}

# Starts the run's display when xvfb is here; the programs find its number in
# $display_file.
start_display() {
  stop_display
  command -v Xvfb >/dev/null 2>&1 || return 0
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  setsid Xvfb -displayfd 9 -nolisten tcp -screen 0 1280x800x24 9>"$fifo" >/dev/null 2>&1 </dev/null &
  echo $! >"$xvfb_pid_file"
  local number
  if read -r -t 30 number <"$fifo"; then echo ":$number" >"$display_file"; fi
  rm -f "$fifo"
}

use_display() {
  if [ -f "$display_file" ]; then
    DISPLAY=$(cat "$display_file")
    export DISPLAY
  fi
}

# Runs a wine step with its output in the log; a failure says which step
# and shows the log's end.
logged() {  # what command...
  local what="$1"
  shift
  echo "== $what" >>"$log"
  local status=0
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    echo "== $what: exit $status" >>"$log"
    echo "wine-run: $what failed (exit $status); the end of $log:" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

# The shell folders of the prefix's user as plain folders inside the prefix.
plain_shell_folders() {
  local user
  for user in "$WINEPREFIX"/drive_c/users/*; do
    local name
    for name in Desktop Documents Downloads Music Pictures Videos Templates; do
      if [ -L "$user/$name" ]; then
        rm -f "$user/$name"
        mkdir -p "$user/$name"
      fi
    done
  done
}

ensure_prefix() {
  [ -f "$ready" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Parallel first users wait for the one that makes the prefix.
  exec 8>"$WINEPREFIX.lock"
  flock 8
  if [ ! -f "$ready" ]; then
    local start=$(date +%s%N)
    : >"$log"
    # A first wine start on a new machine has been seen to fail at once and
    # pass when tried again: the log keeps what each try said.
    local try
    for try in 1 2 3; do
      rm -rf "$WINEPREFIX"
      if logged "making the prefix (wineboot --init), try $try" wine wineboot --init &&
        logged "waiting for the prefix's server to end" wineserver -w; then
        break
      fi
      wineserver -k >/dev/null 2>&1 </dev/null || true
      [ "$try" -lt 3 ] || return 1
      sleep 2
    done
    plain_shell_folders
    touch "$ready"
    local ms=$((($(date +%s%N) - start) / 1000000))
    printf 'wine-run: made the wine prefix %s in %d.%01d s\n' "$WINEPREFIX" $((ms / 1000)) $((ms % 1000 / 100)) >&2
  fi
  flock -u 8
  exec 8>&-
}

case "${1:-}" in
  --start)
    ensure_prefix
    # A prefix made before its folders were made plain is mended too.
    plain_shell_folders
    # One server for the whole run spares every test program its start-up.
    # It and the prefix's own long-lived processes (services, device host)
    # start here without the caller's output: holding ctest's pipe, they
    # would keep it waiting for as long as the server runs.
    # A server left by an interrupted run would refuse the new one.
    wineserver -k >/dev/null 2>&1 </dev/null || true
    wineserver -w >/dev/null 2>&1 </dev/null || true
    start_display
    use_display
    logged "starting the run's server" wineserver -p
    logged "starting the prefix (wineboot)" wine wineboot
    # The desktop process too: wine starts it for the first program that
    # shows a window, with that program's stderr, and it lives as long as any
    # program runs. With a test's stderr (ctest's pipe) that test seemed to
    # run until the last test of the run ended, holding a ctest slot.
    setsid wine explorer.exe /desktop >/dev/null 2>&1 </dev/null &
    for _ in $(seq 300); do
      pgrep -u "$(id -u)" -f 'explorer\.exe /desktop' >/dev/null && break
      sleep 0.1
    done
    ;;
  --stop)
    wineserver -k 2>/dev/null || true
    stop_display
    ;;
  "")
    echo "usage: wine-run.sh PROGRAM [ARGS...] | --start | --stop" >&2
    exit 2
    ;;
  *)
    ensure_prefix
    use_display
    exec wine "$@"
    ;;
esac
