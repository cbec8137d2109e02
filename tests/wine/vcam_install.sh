#!/usr/bin/env bash
# The Windows program installs the camera module it ships, under wine: the
# copy in Program Files is byte for byte the built module, the class is
# registered with that copy's path, a second install succeeds too, and the
# uninstall removes both.
#
#   vcam_install.sh WINE_RUN VELKRIN_EXE
set -euo pipefail
wine_run="$1"
exe="$2"
module="$(dirname "$exe")/velkrin_vcam.dll"
installed="$VELKRIN_WINEPREFIX/drive_c/Program Files/Velkrin/Camera/velkrin_vcam.dll"
key='HKLM\Software\Classes\CLSID\{6F3A2C51-8B1D-4E7A-9C42-2B5D0E6A9F13}\InprocServer32'

run() {  # expected status, switch
  local rc=0
  "$wine_run" "$exe" "$2" >/dev/null 2>&1 || rc=$?
  [ "$rc" = "$1" ] || { echo "velkrin.exe $2 answered $rc, not $1"; exit 1; }
}

[ -f "$module" ] || { echo "no module beside the program: $module"; exit 1; }
run 0 --vcam-install
run 0 --vcam-install
cmp "$module" "$installed" || { echo "the installed module differs from the built one"; exit 1; }
registered="$("$wine_run" reg.exe query "$key" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^ *(Default) *REG_SZ *//p')"
[ "$registered" = 'C:\Program Files\Velkrin\Camera\velkrin_vcam.dll' ] || { echo "registered: '$registered'"; exit 1; }

run 0 --vcam-uninstall
[ ! -e "$installed" ] || { echo "the module is still installed"; exit 1; }
if "$wine_run" reg.exe query "$key" >/dev/null 2>&1; then echo "the class is still registered"; exit 1; fi
echo "velkrin.exe installed and removed its camera module"
