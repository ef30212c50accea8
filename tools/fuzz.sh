#!/usr/bin/env bash
# Builds the converter's libFuzzer targets with clang and runs each for a
# bounded time on a freshly made seed corpus.
#
#   tools/fuzz.sh [seconds-per-target]     (default 30)
#
# Exits non-zero when a target crashes (or times out); the input is kept
# under build-fuzz/fuzz-run/artifacts and printed in hex.
set -euo pipefail

secs=${1:-30}
case $secs in '' | *[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
run=$build/fuzz-run

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVQ_FUZZ=ON -DVQ_TESTS=OFF -DVQ_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target fuzz_vbk fuzz_wav fuzz_seeds

rm -rf "$run/seeds" "$run/artifacts"
"$build/fuzz/fuzz_seeds" "$run/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets run side by side, each on one core.
pids=()
for t in vbk wav; do
  corpus=$run/corpus/$t artifacts=$run/artifacts/$t log=$run/fuzz_$t.log
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzz_$t for ${secs}s (log: $log)"
  "$build/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" "$run/seeds/$t" >"$log" 2>&1 &
  pids+=($!)
done
status=0
i=0
for t in vbk wav; do
  artifacts=$run/artifacts/$t log=$run/fuzz_$t.log
  if wait "${pids[$i]}"; then
    echo "== fuzz_$t"
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    status=1
    echo "fuzz_$t FAILED:"
    tail -n 60 "$log"
    for f in "$artifacts"/*; do
      [ -e "$f" ] || continue
      echo "-- $f ($(stat -c %s "$f") bytes):"
      od -An -tx1 -v "$f" | head -n 64
    done
  fi
  i=$((i + 1))
done
exit $status
