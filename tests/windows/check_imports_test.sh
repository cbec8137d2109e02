#!/usr/bin/env bash
# The import check catches what it should: an import the list lacks is named
# and fails the check, and so does a list out of order.
#
#   check_imports_test.sh OBJDUMP EXE LIST
set -euo pipefail
objdump="$1"
exe="$2"
list="$3"
check="$(dirname "$0")/check_imports.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bash "$check" "$objdump" "$exe" "$list" >/dev/null || { echo "the reviewed list fails the check"; exit 1; }

# One import the program has, taken out of the list. awk reads the whole
# list itself: a reader that stops at its first match ends the writer of a
# pipe with SIGPIPE, which pipefail makes a failure when it loses that race.
dropped="$(awk '/^kernel32\.dll!/ { print; exit }' "$list")"
[ -n "$dropped" ] || { echo "the list names no kernel32.dll import"; exit 1; }
grep -vxF "$dropped" "$list" >"$work/lacking.txt"
rc=0
bash "$check" "$objdump" "$exe" "$work/lacking.txt" >"$work/out" || rc=$?
[ "$rc" = 1 ] || { echo "a list without $dropped passed (exit $rc)"; exit 1; }
grep -qxF "  $dropped" "$work/out" || { echo "the failure does not name $dropped:"; cat "$work/out"; exit 1; }

# The same names out of order.
{ grep '^#' "$list"; grep -v '^#' "$list" | LC_ALL=C sort -r; } >"$work/unsorted.txt"
rc=0
bash "$check" "$objdump" "$exe" "$work/unsorted.txt" >"$work/out" || rc=$?
[ "$rc" = 1 ] || { echo "an unsorted list passed (exit $rc)"; exit 1; }
echo "the check names a missing import and refuses an unsorted list"
