#!/usr/bin/env bash
# The program file imports only functions that Windows 10 (1809 and later)
# has: every DLL!function that `objdump -p` lists must be in the reviewed
# list. A new import fails here, named, until someone has checked that the
# oldest Windows we support exports it and added it to the list (no
# api-ms-win-* sets, nothing that came with Windows 11).
#
#   check_imports.sh OBJDUMP EXE LIST
#
# Exit 77 (skipped) when EXE has not been built.
set -euo pipefail
objdump="$1"
exe="$2"
list="$3"
[ -f "$exe" ] || { echo "not built: $exe"; exit 77; }
[ -f "$list" ] || { echo "no list of known imports: $list"; exit 1; }

headers="$(mktemp)"
trap 'rm -f "$headers"' EXIT
"$objdump" -p "$exe" >"$headers"

# Imports loaded on first use are in a table this check does not read.
if awk '$1 == "Entry" && $2 == "d" && $4 != "00000000" { found = 1 } END { exit !found }' "$headers"; then
  echo "$exe has delay-loaded imports, which this check does not read"
  exit 1
fi

# "\tDLL Name: KERNEL32.dll", then "\t<vma>\t <hint>  <name>" a function, or
# "\t<vma>\t <ordinal>  <none>" one imported by number. DLL names are
# compared in lower case, as Windows finds them.
imports="$(awk '
  /^\tDLL Name: / { dll = tolower($3); next }
  /^$/ { next }
  dll != "" && /^\t[0-9a-f]+\t/ { print dll "!" ($3 == "<none>" ? "#" $2 : $3); next }
  /^[^\t]/ { dll = "" }
' "$headers" | LC_ALL=C sort -u)"
# A program without imports means the table was not read: never a pass.
[ -n "$imports" ] || { echo "no imports read from $exe"; exit 1; }

# The list itself: comments, then one DLL!function a line, sorted, once each.
known="$(grep -v '^#' "$list" | grep -v '^$' || true)"
if [ "$known" != "$(LC_ALL=C sort -u <<<"$known")" ]; then
  echo "$list is not sorted (LC_ALL=C sort -u)"
  exit 1
fi

unknown="$(LC_ALL=C comm -23 <(printf '%s\n' "$imports") <(printf '%s\n' "$known"))"
if [ -n "$unknown" ]; then
  echo "$exe imports what the list of functions known on Windows 10 does not hold:"
  sed 's/^/  /' <<<"$unknown"
  echo "Check that Windows 10 1809 exports each, then add it to $list."
  exit 1
fi
echo "$(wc -l <<<"$imports") imports, each known on Windows 10"
