#!/usr/bin/env bash
# The Windows program under wine: it starts, serves the main window's page on
# 127.0.0.1 and lets in only the browser that came through its launch address.
#
#   program_serves_main_page.sh WINE_RUN VELKRIN_EXE
set -euo pipefail
# The release build's program is tested when it has been built.
[ -f "$2" ] || { echo "not built: $2"; exit 77; }
. "$(dirname "$0")/program.sh" "$1" "$2"

start_program
launch=""
for _ in $(seq 1 1200); do
  # Windows ends its lines with CR LF.
  launch="$(tr -d '\r' <"$work/out" | sed -n 's/^velkrin: window "main" is at \(http:\/\/127\.0\.0\.1:[0-9]*\/[^ ]*\)$/\1/p')"
  [ -n "$launch" ] && break
  running
  sleep 0.1
done
[ -n "$launch" ] || { echo "no launch address within 120 s:"; cat "$work/out" "$work/err"; exit 1; }
origin="${launch%%/__velkrin/*}"

# Without the run's secret the page is refused.
code="$(curl -s -o /dev/null -w '%{http_code}' "$origin/index.html")"
[ "$code" != 200 ] || { echo "the page was served without the secret"; exit 1; }

# Through the launch address the browser gets the secret and then the page.
curl -sS --fail -c "$work/jar" -b "$work/jar" -L -D "$work/headers" -o "$work/page" "$launch"
grep -qi '^content-security-policy:' "$work/headers" || { echo "no content security policy"; cat "$work/headers"; exit 1; }
grep -q '<html' "$work/page" || { echo "not the main page:"; head -c 400 "$work/page"; exit 1; }
echo "velkrin.exe served the main page at $origin"
