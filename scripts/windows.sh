#!/usr/bin/env bash
# The Windows cross build and its tests, each step timed:
#
#   windows.sh libs    the libraries only (scripts/build-windows-deps.sh,
#                      cached outside the clone)
#   windows.sh build   the libraries, then build/windows
#   windows.sh test    build, then the unit tests under wine (label "wine"),
#                      when wine is installed
#   windows.sh wine    the unit tests under wine of an existing build/windows
#   windows.sh release the libraries, then build/windows-release: velkrin.exe
#                      as users get it, without tests or test programs
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="${JOBS:-$(nproc)}"

timed() {  # what command...
  local what="$1"
  shift
  local start=$(date +%s%N)
  local rc=0
  "$@" || rc=$?
  local ms=$((($(date +%s%N) - start) / 1000000))
  printf 'windows: %s took %d.%01d s\n' "$what" $((ms / 1000)) $((ms % 1000 / 100)) >&2
  return $rc
}

libs() {
  timed "the Windows libraries" bash scripts/build-windows-deps.sh >/dev/null
}

build() {  # [preset, default windows]
  local preset="${1:-windows}"
  libs
  # The prefix is named again at every configure: a build folder made with
  # older libraries must not keep their (stale) prefix.
  local deps
  deps="$(bash scripts/build-windows-deps.sh --print-prefix)"
  # The tests' build and the release build compile the program's libraries
  # with the same flags: through the compiler cache, rooted at the clone so
  # that the two build folders' commands match, the second build takes the
  # first one's objects instead of compiling them again.
  local configure=(cmake --preset "$preset" -DVELKRIN_WINDOWS_DEPS="$deps")
  local launch=()
  if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
    launch=(env CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}")
    configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  configure_and_build() {
    "${launch[@]}" "${configure[@]}" >/dev/null && "${launch[@]}" cmake --build --preset "$preset" -j "$JOBS"
  }
  timed "the Windows build ($preset)" configure_and_build
}

run_tests() {
  if ! command -v wine >/dev/null 2>&1; then
    echo "windows: wine is not installed; the Windows tests are built, not run"
    return 0
  fi
  local rc=0
  timed "the Windows tests under wine" ctest --preset windows -j "$JOBS" || rc=$?
  # A skipped test says why; the reasons are worth seeing on a green run too.
  local log=build/windows/Testing/Temporary/LastTest.log
  if [ -f "$log" ] && grep -q '^\[  SKIPPED \] [A-Za-z]' "$log"; then
    echo "windows: tests skipped under wine, with their reasons:"
    # gtest prints "file:line: Skipped", the reason, then "[  SKIPPED ] Name (n ms)".
    awk '/: Skipped$/ { getline reason; getline name; sub(/^\[  SKIPPED \] /, "", name); sub(/ \([0-9]+ ms\)$/, "", name);
                         print "  " name ": " reason }' "$log"
  fi
  return $rc
}

case "${1:-}" in
  libs) libs ;;
  build) build ;;
  wine) run_tests ;;
  release) build windows-release ;;
  test)
    build
    run_tests
    ;;
  *)
    echo "usage: windows.sh libs|build|test|wine|release" >&2
    exit 2
    ;;
esac
