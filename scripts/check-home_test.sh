#!/usr/bin/env bash
# The home check on a home that had no cache folder: the build's caches made
# there pass, anything else written into the home or its cache folder fails
# and is named.
set -euo pipefail
check="$(dirname "$0")/check-home.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home/Documents"
run() { env -u XDG_CACHE_HOME HOME="$home" bash "$check" "$@"; }

run snapshot "$work/before.txt"
mkdir -p "$home/.cache/velkrin-mingw/key/lib" "$home/.cache/ccache/0" "$home/.npm/_cacache"
touch "$home/.cache/velkrin-mingw/key/lib/libsodium.a" "$home/.cache/ccache/0/entry"
run check "$work/before.txt" >/dev/null || { echo "the build's own caches failed the check"; exit 1; }

for stray in .cache/velkrin/state.json .local/share/velkrin/protect/protect.key Documents/Sub; do
  mkdir -p "$(dirname "$home/$stray")"
  touch "$home/$stray"
  rc=0
  run check "$work/before.txt" >"$work/out" || rc=$?
  [ "$rc" = 1 ] || { echo "$stray passed the check (exit $rc)"; exit 1; }
  grep -qF "$home/$stray" "$work/out" || grep -qF "$home/${stray%%/*}" "$work/out" ||
    { echo "the failure does not name $stray:"; cat "$work/out"; exit 1; }
  rm -rf "${home:?}/${stray%%/*}"
  [ "$stray" != Documents/Sub ] || mkdir -p "$home/Documents"
  mkdir -p "$home/.cache/velkrin-mingw" "$home/.cache/ccache"
done
echo "the home check passes the build's caches and names what else was written"
