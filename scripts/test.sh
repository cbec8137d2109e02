#!/usr/bin/env bash
# What `make test` runs, each step timed: the seam check, the dev build
# (AddressSanitizer and UndefinedBehaviorSanitizer), every ctest (the fuzz
# seeds replayed among them), then the Windows cross build and its tests
# under wine, timed apart, and last the check that no test left a socket
# listening beyond loopback.
# With FUZZ_SECONDS set, the clang fuzz build and a bounded fuzz run of every
# target come before the Windows steps (`make fuzz` is that step alone).
# Ends with the step times and the slowest tests.
set -uo pipefail
cd "$(dirname "$0")/.."

JOBS="${JOBS:-$(nproc)}"
steps=()
rc=0

timed() {  # what command...
  local what="$1"
  shift
  local start=$(date +%s%N)
  local step_rc=0
  "$@" || step_rc=$?
  local ms=$((($(date +%s%N) - start) / 1000000))
  local line
  line=$(printf '%-34s %6d.%01d s%s' "$what" $((ms / 1000)) $((ms % 1000 / 100)) \
    "$([ $step_rc -ne 0 ] && echo "  FAILED (exit $step_rc)")")
  steps+=("$line")
  echo "test: $line" >&2
  return $step_rc
}

mkdir -p build
ctest_log=build/dev-ctest.log
# Tests run on loopback only: what listens beyond it now is the machine's own;
# anything more after the suite was left by a test, and fails the run.
listeners=build/listeners-before.txt
bash scripts/check-listeners.sh snapshot "$listeners"
# No source outside platform/ calls the system: a second's check, before the build.
timed "seam check" bash scripts/check-seam.sh || rc=1
if timed "configure (dev)" cmake --preset dev >/dev/null &&
  timed "build (dev, -j $JOBS)" cmake --build --preset dev -j "$JOBS"; then
  # Browser suites side by side (CHROMIUMS): three on eight processors, at
  # least one.
  chromiums="${CHROMIUMS:-$(((JOBS * 3 + 4) / 8))}"
  [ "$chromiums" -ge 1 ] || chromiums=1
  printf '{"version":{"major":1,"minor":0},"local":[{"chromium":[{"id":"0","slots":%d}]}]}\n' "$chromiums" \
    >build/ctest-resources.json
  timed "ctest (dev, -j $JOBS, $chromiums browsers)" bash -c \
    "ctest --preset dev -j $JOBS --resource-spec-file $PWD/build/ctest-resources.json 2>&1 | tee $ctest_log; exit \${PIPESTATUS[0]}" ||
    rc=1
else
  rc=1
fi
if [ -n "${FUZZ_SECONDS:-}" ]; then
  timed "fuzz (build and ${FUZZ_SECONDS} s run)" env JOBS="$JOBS" bash scripts/fuzz.sh || rc=1
fi
timed "windows build and wine tests" env JOBS="$JOBS" bash scripts/windows.sh test || rc=1
timed "listener check" bash scripts/check-listeners.sh check "$listeners" || rc=1

echo
echo "test: step times"
for s in "${steps[@]}"; do echo "  $s"; done
if [ -f "$ctest_log" ]; then
  echo "test: the ten slowest tests"
  # "  3/812 Test  #41: name ....   Passed    1.23 sec"
  sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$ctest_log" |
    sort -rn | head -n 10 | awk '{ printf "  %8.2f s  %s\n", $1, $2 }'
fi
exit $rc
