#!/usr/bin/env bash
# Tests run on loopback only. This takes a list of the machine's listening
# TCP and bound UDP sockets on any address but loopback before the suite,
# and after it fails on each one that was not there before, naming its
# program: a test left something listening on the machine's network.
#
#   check-listeners.sh snapshot FILE   write the list
#   check-listeners.sh check FILE      compare with the list in FILE
set -euo pipefail
. "$(dirname "$0")/snapshot-check.sh"

outside() {
  # "tcp LISTEN 0 128 0.0.0.0:41771 0.0.0.0:*": the protocol and the local
  # address; loopback in every spelling is left out.
  ss -H -ltun 2>/dev/null | awk '{ print $1, $5 }' |
    grep -Ev ' (127\.[0-9.]+(%[a-z0-9]+)?|\[::1\]|\[::ffff:127\.[0-9.]+\]):[0-9]+$' | sort -u
}

report() {
  echo "check-listeners: the tests left sockets open beyond loopback:"
  while read -r proto local; do
    ss -H -ltunp 2>/dev/null | awk -v p="$proto" -v l="$local" '$1 == p && $5 == l { print "  " $0 }'
  done
}

snapshot_or_check check-listeners outside report "no test left a socket open beyond loopback" "$@"
