#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs them all at
# once, at most JOBS at a time (one per core), each for FUZZ_SECONDS, starting
# from its seeds in fuzz/seeds/<target>/ and its corpus in build/fuzz/corpus/.
# Prints the time of the build and of the run, then one line per target.
#
#   fuzz.sh           build and run; fails when a target crashed
#   fuzz.sh --merge   the same, then merges what the run found into
#                     fuzz/seeds/<target>/: only units that add coverage
#
# A crashing input is kept as build/fuzz/artifacts/<target>/crash-*; add it
# to the target's seeds with the fix, so the seed replay of the dev build
# (ctest label "fuzz") keeps it found.
#
# A target that needs libFuzzer options of its own (a larger -max_len for
# inputs that must pass 4,096 bytes, say) has them in
# fuzz/<module>/<target>.options, one per line; "#" starts a comment.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${FUZZ_SECONDS:-20}
jobs=${JOBS:-$(nproc)}
merge=0
[ "${1:-}" = "--merge" ] && merge=1

now_ms() { echo $(($(date +%s%N) / 1000000)); }
took() {  # what start_ms
  local ms=$(($(now_ms) - $2))
  printf 'fuzz: %s took %d.%01d s\n' "$1" $((ms / 1000)) $((ms % 1000 / 100))
}

start=$(now_ms)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzzers
took "the clang fuzz build" "$start"

shopt -s nullglob
targets=()
for t in build/fuzz/fuzzers/fuzz_*; do [ -x "$t" ] && targets+=("$(basename "$t")"); done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi

# The target's own libFuzzer options, into the array target_options.
read_options() {
  target_options=()
  local file line word
  for file in fuzz/*/"$1".options; do
    [ -f "$file" ] || continue
    while IFS= read -r line || [ -n "$line" ]; do
      line=${line%%#*}
      for word in $line; do target_options+=("$word"); done
    done <"$file"
  done
}

# One target: its log, its corpus and its artifacts under build/fuzz; the
# seeds are read, never written, while fuzzing.
run_one() {
  local name=$1
  local target_options
  read_options "$name"
  local corpus=build/fuzz/corpus/$name artifacts=build/fuzz/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  local seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  local before
  before=$(find "$artifacts" -type f | wc -l)
  local rc=0
  # A 16 MB quarantine, not the sanitizer's 256 MB: freed memory is still held
  # back long enough to catch a use after free within an input, and the
  # targets run up to 40 % faster when it does not cycle through cold pages.
  ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16}" \
    "build/fuzz/fuzzers/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "${target_options[@]}" -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1 || rc=$?
  local after
  after=$(find "$artifacts" -type f | wc -l)
  echo "$rc $((after - before))" >"build/fuzz/$name.result"
}

# Runs "$1 <target>" for every target, at most $jobs at a time.
each_target() {
  local running=0 name
  for name in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    "$1" "$name" &
    running=$((running + 1))
  done
  wait || true
}

start=$(now_ms)
each_target run_one
took "running ${#targets[@]} targets for ${secs} s each, ${jobs} at a time" "$start"

failed=0
printf '%-22s %12s %10s %10s %8s\n' target executions "exec/s" coverage crashes
for name in "${targets[@]}"; do
  log=build/fuzz/$name.log
  read -r rc crashes <"build/fuzz/$name.result"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  printf '%-22s %12s %10s %10s %8s\n' "$name" "${execs:--}" "${rate:--}" "${cov:--}" "$crashes"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then failed=1; fi
done
for name in "${targets[@]}"; do
  read -r rc crashes <"build/fuzz/$name.result"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    echo "fuzz: $name FAILED (exit $rc); its log build/fuzz/$name.log ends:"
    tail -n 40 "build/fuzz/$name.log"
  fi
done

if [ "$merge" -eq 1 ]; then
  merge_one() {
    local name=$1
    local target_options
    read_options "$name"
    mkdir -p "fuzz/seeds/$name"
    local n0
    n0=$(find "fuzz/seeds/$name" -type f | wc -l)
    # The seeds come first: only corpus units that add coverage to them join.
    "build/fuzz/fuzzers/$name" -merge=1 -timeout=10 -rss_limit_mb=2048 "${target_options[@]}" \
      "fuzz/seeds/$name" "build/fuzz/corpus/$name" >"build/fuzz/$name.merge.log" 2>&1 || true
    echo "fuzz: $name: $(($(find "fuzz/seeds/$name" -type f | wc -l) - n0)) new seeds"
  }
  start=$(now_ms)
  each_target merge_one
  took "merging into fuzz/seeds" "$start"
fi
exit $failed
