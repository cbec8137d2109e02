#!/usr/bin/env bash
# What `make test` runs, each step timed: the seam check, the dev build
# (AddressSanitizer and UndefinedBehaviorSanitizer), every ctest (the fuzz
# seeds replayed among them), the Windows cross build, the two release builds
# (velkrin.exe and the Linux program, each started once), the Windows tests
# under wine, and last the checks that no test left a socket listening beyond
# loopback or wrote into the user's home.
# The other builds run beside the dev side: the Windows libraries during the
# dev build, the rest during ctest, whose tests spend much of their time
# waiting on sockets, browsers and timers. They wait for the dev build's end,
# and follow one another, so that no two builds' compilers share memory. The
# wine tests come after ctest, once the Windows builds are done; the Linux
# release build, last of the side, runs beside them. The side keeps the normal
# priority: lowered, it got next to nothing on a machine busy with other work,
# and ran on long after the dev side.
# With FUZZ_SECONDS set, the clang fuzz build and a bounded fuzz run of every
# target come after ctest (`make fuzz` is that step alone).
# Ends with the step times and the slowest tests.
set -uo pipefail
cd "$(dirname "$0")/.."

JOBS="${JOBS:-$(nproc)}"
rc=0

mkdir -p build
# Step lines, from this shell and the side alike.
steps=build/test-steps.txt
: >"$steps"
timed() {  # what command...
  local what="$1"
  shift
  local start=$(date +%s%N)
  local step_rc=0
  "$@" || step_rc=$?
  local ms=$((($(date +%s%N) - start) / 1000000))
  local line
  line=$(printf '%-38s %6d.%01d s%s' "$what" $((ms / 1000)) $((ms % 1000 / 100)) \
    "$([ $step_rc -ne 0 ] && echo "  FAILED (exit $step_rc)")")
  echo "$line" >>"$steps"
  echo "test: $line" >&2
  return $step_rc
}

ctest_log=build/dev-ctest.log
# Tests run on loopback only: what listens beyond it now is the machine's own;
# anything more after the suite was left by a test, and fails the run.
listeners=build/listeners-before.txt
bash scripts/check-listeners.sh snapshot "$listeners"
# Nor do they write into the user's home: what is there now is the user's.
home_before=build/home-before.txt
bash scripts/check-home.sh snapshot "$home_before"
# No source outside platform/ calls the system: a second's check, before the build.
timed "seam check" bash scripts/check-seam.sh || rc=1

dev_built=build/dev-build.done
# The side's Windows builds' end: "ok" or "failed".
windows_built=build/windows-built.txt
windows_log=build/windows-side.log
rm -f "$dev_built" "$windows_built" "$windows_built.part"
windows_side() {
  local ok=failed
  if timed "windows libraries (beside)" env JOBS="$JOBS" bash scripts/windows.sh libs; then
    while [ ! -e "$dev_built" ]; do sleep 1; done
    # What users run: velkrin.exe (the wine tests start it too).
    timed "windows build (beside)" env JOBS="$JOBS" bash scripts/windows.sh build &&
      timed "windows release build (beside)" env JOBS="$JOBS" bash scripts/windows.sh release && ok=ok
  fi
  # Whole or not there: the main side reads it as soon as it exists.
  echo "$ok" >"$windows_built.part" && mv "$windows_built.part" "$windows_built"
  [ "$ok" = ok ] || return 1
  # The release build that `make run` builds, while the wine tests run.
  timed "configure (release, beside)" cmake --preset release >/dev/null &&
    timed "build (release, beside)" cmake --build --preset release -j "$JOBS"
}
# Its output is kept apart and shown when it ends.
windows_side >"$windows_log" 2>&1 &
windows_pid=$!

dev_ok=0
if timed "configure (dev)" cmake --preset dev >/dev/null &&
  timed "build (dev, -j $JOBS)" cmake --build --preset dev -j "$JOBS"; then
  dev_ok=1
fi
touch "$dev_built"
if [ $dev_ok -eq 1 ]; then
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
# The wine tests start once the Windows builds are done, the Linux release
# build beside them.
wait_windows_built() {
  while [ ! -e "$windows_built" ] && kill -0 "$windows_pid" 2>/dev/null; do sleep 1; done
  [ "$(cat "$windows_built" 2>/dev/null)" = ok ]
}
if timed "waiting for the windows builds" wait_windows_built; then
  timed "wine tests" env JOBS="$JOBS" bash scripts/windows.sh wine || rc=1
else
  rc=1
fi
echo "test: the Windows side's output" >&2
if timed "waiting for the windows side" wait "$windows_pid"; then
  grep -E '^(windows|build-windows-deps):' "$windows_log" >&2
  timed "release start and quit" bash scripts/smoke-release.sh || rc=1
else
  cat "$windows_log" >&2
  rc=1
fi
timed "listener check" bash scripts/check-listeners.sh check "$listeners" || rc=1
timed "home check" bash scripts/check-home.sh check "$home_before" || rc=1

echo
echo "test: step times (the windows side's overlap the dev side's)"
sed 's/^/  /' "$steps"
if [ -f "$ctest_log" ]; then
  echo "test: the ten slowest tests"
  # "  3/812 Test  #41: name ....   Passed    1.23 sec"
  sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$ctest_log" |
    sort -rn | head -n 10 | awk '{ printf "  %8.2f s  %s\n", $1, $2 }'
fi
exit $rc
