#!/usr/bin/env bash
# The tests write nothing into the user's home: every test has a home of its
# own in the build folder (CMakeLists.txt), and wine's prefix one beside it
# (scripts/wine-run.sh). This lists what is in the home before the suite and,
# after it, fails on each path that was not there before. The build's own
# caches (compiler cache, the Windows libraries) are the build's, not a
# test's, and are left out.
#
#   check-home.sh snapshot FILE   write the list
#   check-home.sh check FILE      compare with the list in FILE
set -euo pipefail
. "$(dirname "$0")/snapshot-check.sh"

home="${HOME:?}"
cache="${XDG_CACHE_HOME:-$home/.cache}"

listing() {
  # Four levels show where a stray file went (~/.local/share/velkrin/protect)
  # without walking big trees. The cache folder itself is not listed: on a
  # machine that never had one, the build's caches make it; what else goes
  # into it is.
  find "$home" -xdev -mindepth 1 -maxdepth 4 \
    \( -path "$cache/ccache" -o -path "$home/.ccache" -o -path "$cache/velkrin-mingw" -o -path "$home/.npm" \) -prune \
    -o -path "$cache" -o -print 2>/dev/null | sort
}

report() {
  echo "check-home: the tests wrote into the user's home ($home):"
  sed 's/^/  /' | head -n 40
}

snapshot_or_check check-home listing report "no test wrote into the user's home" "$@"
