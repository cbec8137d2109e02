#!/usr/bin/env bash
# Starts the program from the release build. Its windows are pages it serves
# on 127.0.0.1: with a desktop and Chromium installed the main window opens
# as a Chromium application window; otherwise the program prints the
# address to open.
set -euo pipefail
bin=build/release/app/velkrin
if [ ! -x "$bin" ]; then
  echo "velkrin: $bin is missing; make run builds it" >&2
  exit 1
fi
if [ -z "${VELKRIN_BROWSER+set}" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  for b in chromium chromium-browser google-chrome; do
    if command -v "$b" >/dev/null 2>&1; then
      export VELKRIN_BROWSER="$(command -v "$b")"
      break
    fi
  done
fi
exec "$bin" "$@"
